/*
 * Fills two blocks of cards and rows from the model and sends the user's clicks back to it. Each
 * block's `sync` first checks whether a relevant aspect changed, then lets KeyedRows match widgets
 * to ids, and each card or row takes its new value through `setEntry` or `setMessage`. Those
 * setters compare most texts before writing, so repeated syncs disturb little. Clicks act on the
 * copy of the entry or message stored last, and the display changes when the model's next change
 * is synced, not in the handler.
 */
#include "TodaySide.h"

#include "Components/Buttons.h"
#include "Components/DateFormats.h"
#include "Components/Fonts.h"
#include "Components/Palette.h"
#include "Components/Surfaces.h"
#include "DraftCard.h"

#include "AIClient.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace brevant::views {

namespace {

QString todaySideQ(const std::string& text) {
    return QString::fromStdString(text);
}

// What the blocks show: the replies and the accounts and sends of their
// draft cards; the follow-ups, derived from the messages, the own addresses
// and the dismissals (published with the briefing), and whether a chat
// request runs.
constexpr Aspects kReplyAspects = Aspect::briefing | Aspect::accounts | Aspect::operation | Aspect::chat |
                                  Aspect::scheduled | Aspect::messages;
constexpr Aspects kFollowUpAspects = Aspect::messages | Aspect::accounts | Aspect::briefing | Aspect::people |
                                     Aspect::workspace | Aspect::chat;

// Fills the widget's whole rectangle with a rounded, partly transparent surface colour.
// Antialiasing keeps the corners smooth.
void paintTile(QWidget* widget, double radius) {
    QPainter painter(widget);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(widget->rect()), radius, radius);
    painter.fillPath(shape, Palette::at(Palette::surface(), 0.6));
}

// A borderless button showing one line of text, cut with an ellipsis when
// the row is too narrow for it.
class ElidedButton final : public QAbstractButton {
public:
    // The label covers the button, so it is made transparent for mouse events; otherwise it would
    // be the widget under the pointer in place of the button. With tab focus only, a click does
    // not take the focus away from a field being typed in.
    ElidedButton(const QFont& font, QWidget* parent) : QAbstractButton(parent) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        label_ = new ElidedLabel({}, font, Palette::ink(), Qt::ElideRight, this);
        label_->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(label_);
    }
    // The text goes to the button as well as to the label, and the accessible name carries the
    // full line even when the label shows it cut. `updateGeometry` is needed because `sizeHint`
    // comes from the label, and the layout would otherwise keep the old width.
    void setLine(const QString& text) {
        if (label_->text() == text) return;
        setText(text);
        label_->setText(text);
        setAccessibleName(text);
        updateGeometry();
    }
    ElidedLabel* label() const { return label_; }
    QSize sizeHint() const override { return label_->sizeHint(); }
    // A minimum width of zero lets the layout squeeze the button below its text, which is what
    // makes the ellipsis appear. The height never falls below one label line.
    QSize minimumSizeHint() const override { return {0, label_->sizeHint().height()}; }

protected:
    // Draws no text or background: the child label paints the line itself, and only the focus ring
    // is left to the button.
    void paintEvent(QPaintEvent*) override {
        if (showsFocusRing(this)) {
            // Reached with Tab: the same ring as the plain buttons.
            QPainter painter(this);
            drawFocusRing(painter, rect());
        }
    }

private:
    ElidedLabel* label_;
};

} // namespace

// ---- Replies to review ----

ReplyCard::ReplyCard(AppModel& model, QWidget* parent) : QFrame(parent), model_(model) {
    setObjectName("replyCard");
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    stack_ = new QVBoxLayout(this);
    stack_->setContentsMargins(16, 16, 16, 16);
    stack_->setSpacing(10);

    auto* top = new QHBoxLayout();
    // Kept in the member as a plain QAbstractButton, while `setEntry` casts it back to
    // ElidedButton. The type made here must therefore not change without that cast.
    auto* answered = new ElidedButton(Fonts::ui(12, QFont::Medium), this);
    answered->setToolTip("Open the original email");
    source_ = answered;
    sourceText_ = answered->label();
    top->addWidget(source_);
    received_ = makeLabel({}, Fonts::ui(10), Palette::muted(), this);
    top->addWidget(received_);
    top->addStretch(1);
    dismiss_ = new QuietButton("Dismiss", this);
    dismiss_->setAccessibleName("Dismiss");
    top->addWidget(dismiss_);
    stack_->addLayout(top);

    note_ = new TextLabel(this);
    note_->setFont(Fonts::ui(12));
    note_->setTextFormat(Qt::RichText);
    note_->setWordWrap(true);
    note_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    setTextColor(note_, Palette::muted());
    stack_->addWidget(note_);

    // Reads `entry_` at the time of the click, so a card whose entry was replaced opens the
    // current source. Only the first source counts, the same one the button names.
    QObject::connect(source_, &QAbstractButton::clicked, this, [this] {
        if (!entry_.sources.empty()) model_.openSource(entry_.sources.front());
    });
    QObject::connect(dismiss_, &QPushButton::clicked, this, [this] { model_.dismissReply(entry_.id); });
}

// Stores the entry first, as the click handlers use it. Can be called any number of times: parts
// the entry lacks are hidden or removed, and come back when a later entry has them.
void ReplyCard::setEntry(const ChatEntry& entry) {
    entry_ = entry;
    bool cited = !entry.sources.empty();
    source_->setVisible(cited);
    // `cited` is tested first because `front()` on an empty list is undefined. A cited source
    // without a date shows the button alone.
    received_->setVisible(cited && entry.sources.front().date.has_value());
    if (cited) {
        const Source& first = entry.sources.front();
        static_cast<ElidedButton*>(source_)->setLine(todaySideQ(first.sender) + " · “" +
                                                     todaySideQ(first.title) + "”");
        if (first.date) {
            QString received = "received " + DateFormats::shortStamp(*first.date, model_.clock().now());
            if (received_->text() != received) received_->setText(received);
        }
    }

    // Only the wording differs for an entry with a send receipt; both words lead to
    // `dismissReply`.
    QString action = entry.sendReceipt ? "Clear" : "Dismiss";
    if (dismiss_->text() != action) {
        dismiss_->setText(action);
        dismiss_->setAccessibleName(action);
        dismiss_->updateGeometry();
    }

    // Citation marks are taken out before the note is formatted. The label gets the formatted
    // version, while the accessible name gets the plain note, so that no markup is read aloud.
    QString note = todaySideQ(AIClient::removingCitations(entry.text));
    QString shown = spacedPlainText(note, 4, 12);
    if (note_->text() != shown) {
        note_->setText(shown);
        note_->setAccessibleName(note);
    }

    // The draft card is made the first time an entry has a draft and reused afterwards; making a
    // new one for each entry would lose what the user chose in it.
    if (entry.draft) {
        if (!draft_) {
            draft_ = new DraftCard(model_, this);
            stack_->addWidget(draft_);
        }
        draft_->setEntry(entry, *entry.draft);
    } else if (draft_) {
        stack_->removeWidget(draft_);
        draft_->hide();
        // Deletion waits for the event loop, because this can run while one of the draft card's
        // own handlers is still on the stack. Hiding it and clearing the pointer take effect at
        // once, so `draftCard()` returns null and a later draft gets a new card.
        draft_->deleteLater();
        draft_ = nullptr;
    }
}

void ReplyCard::paintEvent(QPaintEvent*) {
    paintTile(this, 12);
}

// `cards_` is built from `stack_`, so `stack_` has to stay declared before it in the class.
ReplyQueue::ReplyQueue(AppModel& model, QWidget* parent)
    : QWidget(parent), model_(model), stack_(new QVBoxLayout(this)), cards_(stack_, 1) {
    setObjectName("replyQueue");
    setAccessibleName("Replies to review");
    stack_->setContentsMargins(0, 0, 0, 0);
    stack_->setSpacing(13);
    auto* header = new QHBoxLayout();
    header->addWidget(new Eyebrow("Replies to review", this));
    header->addStretch(1);
    auto* note = makeLabel("Nothing sends until you click Send email", Fonts::ui(10), Palette::muted(), this);
    note->setAccessibleName(note->text());
    header->addWidget(note);
    stack_->addLayout(header);
    setVisible(false);
}

// Without a relevant aspect it returns true before looking at the cards. A caller going on with a
// sync that ran out of budget must therefore pass such an aspect again, or it is told the work is
// complete.
bool ReplyQueue::sync(Aspects changed, int* budget) {
    if (!(changed & kReplyAspects)) return true;
    static const std::vector<ChatEntry> none;
    // Replies that are not there yet count as an empty list, which hides the block.
    const auto& replies = model_.state().replies ? *model_.state().replies : none;
    bool complete = cards_.sync(
        replies, [](const ChatEntry& entry) { return entry.id; },
        [&](const ChatEntry&) { return new ReplyCard(model_, this); },
        [](ReplyCard* card, const ChatEntry& entry) { card->setEntry(entry); }, budget);
    // Depends on the replies, not on the cards made, so the block already shows while the budget
    // has left some cards for a later call.
    setVisible(!replies.empty());
    return complete;
}

// ---- Waiting on others ----

long long FollowUpRow::daysWaiting(Date sent, Date now) {
    // Counts full spans of 86400 seconds, not calendar days: 250000 seconds is about 2.89 and
    // gives 2, and mail sent at 23:00 gives 0 at 01:00. A `sent` ten hours ahead of `now` gives
    // about -0.42, which is cut to 0.
    return static_cast<long long>(std::trunc(now.timeIntervalSince(sent) / 86400));
}

FollowUpRow::FollowUpRow(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName("followUpRow");
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 14, 14, 14);
    row->setSpacing(12);
    row->addWidget(new SymbolView(Symbol{"hourglass"}, 13, Palette::muted(), this), 0, Qt::AlignTop);

    auto* texts = new QVBoxLayout();
    texts->setSpacing(5);
    auto* subject = new ElidedButton(Fonts::ui(13, QFont::Medium), this);
    subject_ = subject;
    texts->addWidget(subject_);
    detail_ = new ElidedLabel({}, Fonts::ui(11), Palette::muted(), Qt::ElideRight, this);
    texts->addWidget(detail_);
    row->addLayout(texts, 1);

    draft_ = new QuietButton("Draft follow-up", this);
    draft_->setAccessibleName("Draft follow-up");
    row->addWidget(draft_, 0, Qt::AlignTop);
    auto* stop = new PlainButton(Symbol{"xmark"}, {}, Fonts::ui(13), Palette::muted(), this);
    stop->setToolTip("Stop tracking this");
    stop_ = stop;
    row->addWidget(stop_, 0, Qt::AlignTop);

    QObject::connect(subject_, &QAbstractButton::clicked, this, [this] { model_.setSource(message_); });
    QObject::connect(draft_, &QPushButton::clicked, this, [this] { model_.draftFollowUp(message_); });
    QObject::connect(stop_, &QAbstractButton::clicked, this, [this] { model_.dismissFollowUp(message_); });
}

void FollowUpRow::setMessage(const MailMessage& message) {
    message_ = message;
    // Read once, so the day shown and the number of days waited come from the same moment.
    Date now = model_.clock().now();
    static_cast<ElidedButton*>(subject_)->setLine(todaySideQ(message.subject));
    QString detail = "Sent " + DateFormats::shortDay(message.date, now) + " to " +
                     todaySideQ(message.recipients) + " · no reply for " +
                     QString::number(daysWaiting(message.date, now)) + " days";
    if (detail_->text() != detail) detail_->setText(detail);
    stop_->setAccessibleName("Stop tracking " + todaySideQ(message.subject));
    // No new follow-up can be started while a chat request runs. This is why `kFollowUpAspects`
    // includes `chat`: without it the button would keep its old state when a request starts or
    // ends.
    draft_->setEnabled(!model_.asking());
}

void FollowUpRow::paintEvent(QPaintEvent*) {
    paintTile(this, 11);
}

FollowUpsSection::FollowUpsSection(AppModel& model, QWidget* parent)
    : QWidget(parent), model_(model), stack_(new QVBoxLayout(this)), rows_(stack_, 1) {
    setObjectName("followUps");
    setAccessibleName("Waiting on others");
    stack_->setContentsMargins(0, 0, 0, 0);
    stack_->setSpacing(13);
    stack_->addWidget(new Eyebrow("Waiting on others", this));
    setVisible(false);
}

bool FollowUpsSection::sync(Aspects changed, int* budget) {
    if (!(changed & kFollowUpAspects)) return true;
    const auto& all = model_.followUps();
    // Copies the first `kShown` messages in the model's order: 8 follow-ups give 5 rows, 3 give 3.
    // Without the `min`, a shorter list would be read past its end.
    std::vector<MailMessage> shown(all.begin(),
                                   all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), kShown)));
    bool complete = rows_.sync(
        shown, [](const MailMessage& message) { return message.id; },
        [&](const MailMessage&) { return new FollowUpRow(model_, this); },
        [](FollowUpRow* row, const MailMessage& message) { row->setMessage(message); }, budget);
    // An empty list hides the heading along with the rows.
    setVisible(!shown.empty());
    return complete;
}

} // namespace brevant::views
