/*
 * Lists the model's scheduled sends as cards and hands Edit and cancel on to the model.
 * ScheduledView::sync reads the state, orders it with items and lets KeyedRows match cards to
 * sends by id; each card then takes its send through ScheduledCard::show. A card keeps a copy of
 * the send for its buttons, and the body's text and last width, so the body is laid out again only
 * when one of those changes. A resize of the body label comes back through eventFilter to
 * showBody, which cuts the text anew.
 */
#include "ScheduledView.h"

#include "Components/Buttons.h"
#include "Components/DateFormats.h"
#include "Components/Fonts.h"
#include "Components/Palette.h"
#include "Components/Surfaces.h"
#include "SettingsControls.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace brevant::views {

namespace {

constexpr int kScheduledViewSide = 38;
// The side margins lie inside this width, so the cards get at most 1000 - 2 * 38 = 924 pixels.
constexpr int kScheduledViewColumnWidth = 1000;
constexpr int kBodyLines = 6;

const QString kEmpty =
    "Nothing scheduled. Use the clock next to Send email to pick a time; it goes out in your local time.";
const QString kLocalNote =
    "Brevant sends this while it’s open and your computer is awake. If the time passes while "
    "it’s closed, it sends at the next launch.";
const QString kHostedNote = "Veltro sends this from its server, even if your computer is off.";

QString scheduledViewQ(const std::string& text) {
    return QString::fromStdString(text);
}

// A column at most `width` wide, centred in whatever width it is given.
QWidget* scheduledViewCentred(QWidget* column, int width) {
    // Made without a parent: the caller must place it in something that takes ownership, as the
    // scroll area does.
    auto* holder = new QWidget();
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    column->setParent(holder);
    column->setMaximumWidth(width);
    column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    row->addStretch(1);
    // The large stretch gives the column nearly all the width until it reaches its maximum; what
    // is left is then shared by the two sides. A holder 1200 wide leaves 100 on each side of a
    // column of 1000.
    row->addWidget(column, 1000);
    row->addStretch(1);
    return holder;
}

// The rich text of a paragraph with `extra` pixels between its lines.
QString scheduledViewSpaced(const QString& text, const QFont& font, double extra) {
    double natural = QFontMetricsF(font).lineSpacing();
    // Rich text takes the line height as a percentage: a natural spacing of 16 with 4 extra gives
    // 20 / 16, so 125.
    int percent = static_cast<int>(std::lround((natural + extra) / natural * 100));
    // Escaping must come before the line breaks are put in, or the br tags would be escaped too
    // and show as text.
    QString escaped = text.toHtmlEscaped();
    escaped.replace('\n', "<br>");
    return QString("<div style=\"line-height: %1%\">%2</div>").arg(percent).arg(escaped);
}

void setPlain(QLabel* label, const QString& text) {
    // Unchanged text is not set again, which spares a layout on each publish.
    if (label->text() != text) label->setText(text);
    label->setAccessibleName(text);
}

// The start of `text` that fills at most `lines` lines of `width` in `font`,
// the last of them cut with an ellipsis when more follows.
QString firstLines(const QString& text, const QFont& font, int width, int lines) {
    QString laidOut = text;
    // A text layout handles one paragraph and breaks at line separators. One character replaces
    // one, so positions in the layout are also positions in `text`.
    laidOut.replace('\n', QChar::LineSeparator);
    QTextLayout layout(laidOut, font);
    layout.beginLayout();
    int count = 0;
    int lastStart = 0;
    bool more = false;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        // The width can be zero before the label has been laid out.
        line.setLineWidth(std::max(1, width));
        // One line past the limit is created just to learn whether more follows: with a limit of
        // 6, a valid seventh line sets `more`, and lastStart still marks the sixth.
        if (count == lines) {
            more = true;
            break;
        }
        lastStart = line.textStart();
        ++count;
    }
    layout.endLayout();
    if (!more) return text;
    // The last shown line: its paragraph's rest, cut to the width.
    QString rest = text.mid(lastStart);
    // Stops at the paragraph's end, so the next paragraph isn't pulled up into the last line.
    rest = rest.left(rest.indexOf('\n') < 0 ? rest.size() : rest.indexOf('\n'));
    // Always ends in an ellipsis, right after the last word that fits.
    QString cut = QFontMetrics(font).elidedText(rest.trimmed() + QChar(0x2026), Qt::ElideRight, width);
    if (!cut.endsWith(QChar(0x2026))) cut += QChar(0x2026);
    return text.left(lastStart) + cut;
}

} // namespace

// ---- The page ----

std::vector<ScheduledSend> ScheduledView::items(const std::optional<std::vector<ScheduledSend>>& scheduled) {
    // Sorts a copy; the model's own list keeps its order.
    std::vector<ScheduledSend> out = scheduled.value_or(std::vector<ScheduledSend>{});
    std::stable_sort(out.begin(), out.end(),
                     [](const ScheduledSend& a, const ScheduledSend& b) { return a.sendAt < b.sendAt; });
    return out;
}

ScheduledView::ScheduledView(AppModel& model, QWidget* parent) : Screen(model, parent), cards_(nullptr) {
    setObjectName("scheduledView");
    setAccessibleName("Scheduled");
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    scroll_ = new QScrollArea(this);
    scroll_->setObjectName("scheduledScroll");
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setStyleSheet("QScrollArea#scheduledScroll, QScrollArea#scheduledScroll > QWidget > "
                           "QWidget#scheduledContent { background: transparent; }");
    auto* columnWidget = new QWidget();
    column_ = new QVBoxLayout(columnWidget);
    column_->setContentsMargins(kScheduledViewSide, kScheduledViewSide, kScheduledViewSide,
                                kScheduledViewSide);
    column_->setSpacing(28);
    QWidget* content = scheduledViewCentred(columnWidget, kScheduledViewColumnWidth);
    content->setObjectName("scheduledContent");
    scroll_->setWidget(content);
    scroll_->viewport()->setAutoFillBackground(false);
    // Both fills are turned off after setWidget, because setWidget turns the content's background
    // fill on.
    content->setAutoFillBackground(false);
    page->addWidget(scroll_);

    column_->addWidget(new PageTitle("Scheduled", std::nullopt, columnWidget));
    QFont emptyFont = Fonts::ui(13);
    empty_ = paragraph(kEmpty, emptyFont, Palette::muted(), 5, columnWidget);
    column_->addWidget(empty_);
    // Replaces the empty value from the initialiser, now that the column exists. The column holds
    // two items here, the title and the empty text, and 2 is the index after them; a widget added
    // above must move it.
    cards_ = KeyedRows<UUID, ScheduledCard>(column_, 2);
    // Takes the spare height, so that a short list stays at the top.
    column_->addStretch(1);
}

void ScheduledView::sync(Aspects aspects) {
    if (!(aspects & (Aspect::scheduled | Aspect::operation | Aspect::workspace))) return;
    std::vector<ScheduledSend> shown = items(model_.state().scheduled);
    bool busy = model_.busy().has_value();
    std::optional<UUID> sending = model_.deliveringScheduledID();
    empty_->setVisible(shown.empty());
    cards_.sync(
        shown, [](const ScheduledSend& send) { return send.id; },
        [this](const ScheduledSend&) { return new ScheduledCard(model_, column_->parentWidget()); },
        [busy, sending](ScheduledCard* card, const ScheduledSend& send) {
            // A send counts as on its way when the model is delivering it now, or when it has a
            // sendingSince mark and no failure. Without a delivery `sending` is empty and equals
            // no id.
            card->show(send, busy, sending == send.id || (send.sendingSince && !send.failure));
        });
}

// ---- A card ----

ScheduledCard::ScheduledCard(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* card = new SurfaceCard(this);
    outer->addWidget(card);
    QVBoxLayout* column = card->content();
    column->setSpacing(12);

    // Status, Edit and trash share one widget, so show can disable them in one call while the body
    // stays selectable.
    header_ = new QWidget(card);
    auto* header = new QHBoxLayout(header_);
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(10);
    status_ = new IconLabel(Symbol{"clock"}, {}, Fonts::ui(13, QFont::Medium), Palette::accent(), header_);
    header->addWidget(status_, 0, Qt::AlignVCenter);
    header->addStretch(1);
    auto* edit = new QuietButton("Edit", header_);
    edit->setAccessibleName("Edit");
    edit_ = edit;
    header->addWidget(edit_, 0, Qt::AlignVCenter);
    trash_ = new PlainButton(Symbol{"trash"}, {}, Fonts::ui(14), Palette::muted(), header_);
    trash_->setSymbolPixels(16);
    trash_->setCursor(Qt::PointingHandCursor);
    header->addWidget(trash_, 0, Qt::AlignVCenter);
    column->addWidget(header_);

    failure_ = makeLabel({}, Fonts::ui(12), Palette::error(), card);
    failure_->setWordWrap(true);
    failure_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(failure_);
    addresses_ = makeLabel({}, Fonts::ui(12), Palette::muted(), card);
    addresses_->setWordWrap(true);
    column->addWidget(addresses_);
    subject_ = makeLabel({}, Fonts::ui(16, QFont::Medium), Palette::ink(), card);
    subject_->setWordWrap(true);
    column->addWidget(subject_);
    body_ = makeLabel({}, Fonts::ui(13), Palette::ink(), card);
    body_->setWordWrap(true);
    // showBody hands over HTML, so the format is fixed rather than guessed from the text.
    body_->setTextFormat(Qt::RichText);
    body_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    body_->setCursor(Qt::IBeamCursor);
    body_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    body_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    body_->installEventFilter(this);
    column->addWidget(body_);
    note_ = makeLabel({}, Fonts::ui(10), Palette::muted(), card);
    note_->setWordWrap(true);
    column->addWidget(note_);

    // Both handlers read send_ at the click, so a card that was given a newer copy of its send
    // acts on that one.
    QObject::connect(edit_, &QAbstractButton::clicked, this, [this] { model_.editScheduled(send_); });
    QObject::connect(trash_, &QAbstractButton::clicked, this, [this] { model_.cancelScheduled(send_); });
}

void ScheduledCard::show(const ScheduledSend& send, bool busy, bool sending) {
    send_ = send;
    bool failed = send.failure.has_value();
    header_->setEnabled(!busy && !sending);
    // A failure wins over `sending` in the status line, though either `busy` or `sending` still
    // disables the header.
    if (failed)
        status_->set(Symbol{"exclamationmark.circle"}, "Not sent", Palette::error());
    else if (sending)
        status_->set(Symbol{"arrow.up"}, "Sending…", Palette::accent());
    else
        status_->set(Symbol{"clock"}, DateFormats::fullDateShortTime(send.sendAt), Palette::accent());
    QString tip = failed ? "Remove" : "Cancel this scheduled message";
    trash_->setToolTip(tip);
    trash_->setAccessibleName(tip);

    failure_->setVisible(failed);
    if (failed) setPlain(failure_, scheduledViewQ(*send.failure));
    setPlain(addresses_, "From " + scheduledViewQ(send.from) + " · To " + scheduledViewQ(send.draft.to));
    setPlain(subject_, scheduledViewQ(send.draft.subject));
    setPlain(note_, send.remoteDraftID ? kHostedNote : kLocalNote);
    QString body = scheduledViewQ(send.draft.body);
    if (body != bodyText_) {
        bodyText_ = body;
        // No widget has a negative width, so -1 makes showBody run even though the label's size is
        // the same.
        bodyWidth_ = -1;
        showBody();
    }
}

QString ScheduledCard::status() const {
    return status_->accessibleName();
}

bool ScheduledCard::eventFilter(QObject* watched, QEvent* event) {
    if (watched == body_ && event->type() == QEvent::Resize) showBody();
    // The event is only observed; the label still handles its own resize.
    return QWidget::eventFilter(watched, event);
}

void ScheduledCard::showBody() {
    // Cut to six lines at the width the body has; the whole body stays its
    // accessible name (and is what goes out).
    int width = body_->width();
    // New text can cause another resize; at the same width it ends here. If the first call came
    // before the label had its final width, the resize that follows cuts the text again.
    if (width == bodyWidth_) return;
    bodyWidth_ = width;
    QString shown = firstLines(bodyText_, body_->font(), width, kBodyLines);
    QString rich = scheduledViewSpaced(shown, body_->font(), 4);
    if (body_->text() != rich) body_->setText(rich);
    body_->setAccessibleName(bodyText_);
}

} // namespace brevant::views
