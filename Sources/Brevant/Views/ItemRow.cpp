/*
 * Shows one item as a rounded card: a done box, the title, a due pill, pin and trash, and beneath
 * them the detail, the source chips and the action links. The constructor builds the fixed widgets
 * once; setFields() then stores new fields and updates those widgets in place, adding chips when
 * there are more sources than before. Clicks look up their callback or text in the stored fields
 * when they happen, so one set of connections serves whatever the row shows. The trash question is
 * the exception and keeps the action it was asked about. The static functions at the end work out
 * texts from their arguments alone.
 */
#include "ItemRow.h"

#include "Components/Buttons.h"
#include "Components/Confirm.h"
#include "Components/DateFormats.h"
#include "Components/Fonts.h"
#include "Components/Palette.h"
#include "Components/Surfaces.h"

#include "AIClient.h"
#include "CalendarEvent.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <unicode/calendar.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <map>
#include <memory>
#include <string>

namespace brevant::views {

namespace TodayDates {

QString withFields(const char* skeleton, Date date) {
    return DateFormats::withSkeleton(skeleton, date);
}

// Gives the midnight that began the date's day in the default time zone: 15:40:12 becomes 00:00:00
// of the same day. ICU counts in milliseconds and Date in seconds, hence the factor of 1000 each
// way. If ICU fails, the date comes back unchanged.
Date startOfDay(Date date) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(status));
    if (U_FAILURE(status)) return date;
    // ICU functions do nothing once the status holds a failure, so an error here is still caught
    // by the single check after getTime.
    calendar->setTime(date.unix() * 1000.0, status);
    calendar->set(UCAL_HOUR_OF_DAY, 0);
    calendar->set(UCAL_MINUTE, 0);
    calendar->set(UCAL_SECOND, 0);
    calendar->set(UCAL_MILLISECOND, 0);
    UDate start = calendar->getTime(status);
    if (U_FAILURE(status)) return date;
    return Date::fromUnix(start / 1000.0);
}

} // namespace TodayDates

namespace {

QString itemRowQ(const std::string& text) {
    return QString::fromStdString(text);
}

// The title: a plain button of wrapping text.
class TitleLabel final : public TextLabel {
public:
    explicit TitleLabel(QWidget* parent) : TextLabel(parent) {
        setWordWrap(true);
        setCursor(Qt::PointingHandCursor);
        setAlignment(Qt::AlignLeading | Qt::AlignTop);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }
    // May be left empty; the release handler tests it before calling.
    std::function<void()> clicked;

protected:
    // Acts on release, and only if the pointer is still over the label, so a press can be
    // cancelled by dragging away as with an ordinary button.
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && clicked)
            clicked();
    }
};

// The due label: a capsule tinted with its text colour.
class Pill final : public TextLabel {
public:
    explicit Pill(QWidget* parent) : TextLabel(parent) {
        setFont(Fonts::ui(10, QFont::Medium));
        setContentsMargins(7, 3, 7, 3);
        setAttribute(Qt::WA_TranslucentBackground);
    }
    void setTint(const QColor& colour) {
        tint_ = colour;
        setTextColor(this, colour);
        update();
    }

protected:
    // The capsule is painted first so that the text lies on top. A radius of half the height
    // rounds the ends fully: a pill 20 high gets a radius of 10.
    void paintEvent(QPaintEvent* event) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QRectF box = rect();
        painter.setPen(Qt::NoPen);
        painter.setBrush(Palette::at(tint_, 0.1));
        painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
        // Only one painter may be active on a widget at a time, so this one has to end before
        // QLabel opens its own.
        painter.end();
        QLabel::paintEvent(event);
    }

private:
    QColor tint_ = Palette::accent();
};

// A source chip: one line of text on a faint accent fill.
class Chip final : public QAbstractButton {
public:
    explicit Chip(QWidget* parent) : QAbstractButton(parent) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
        setFont(Fonts::ui(10));
    }
    QSize sizeHint() const override {
        // The added 14 and 6 are the 7 at each side and 3 above and below that paintEvent() takes
        // off around the text. Change them together, or the text is clipped.
        QFontMetrics metrics(font());
        return {metrics.horizontalAdvance(text()) + 14, metrics.height() + 6};
    }
    // Equal to the size hint, so a layout does not squeeze a chip until its text is cut.
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setOpacity(isDown() ? 0.7 : 1);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Palette::at(Palette::accent(), 0.08));
        painter.drawRoundedRect(QRectF(rect()), 5, 5);
        painter.setPen(Palette::ink());
        painter.setFont(font());
        painter.drawText(rect().adjusted(7, 3, -7, -3), Qt::AlignCenter, text());
        if (showsFocusRing(this)) {
            // Reached with Tab: a ring in the chip's own shape.
            painter.setOpacity(1);
            painter.setPen(QPen(Palette::at(Palette::accent(), 0.6), 1));
            painter.setBrush(Qt::NoBrush);
            // A pen one unit wide is centred on its path, so the half-unit inset keeps the whole
            // ring inside the chip.
            painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
        }
    }
};

PlainButton* textButton(const QString& text, QWidget* parent) {
    auto* button = new PlainButton(std::nullopt, text, Fonts::ui(10), Palette::accent(), parent);
    button->setAccessibleName(text);
    return button;
}

// Sets no accessible name, unlike textButton(), because the names of pin and trash include the
// item's title and are given in setFields().
PlainButton* iconButton(Symbol symbol, QWidget* parent) {
    auto* button = new PlainButton(symbol, {}, Fonts::ui(11), Palette::muted(), parent);
    button->setSymbolPixels(11);
    button->setFixedWidth(16);
    return button;
}

// Writes only values that differ, so refreshing a row with the same fields does not cause needless
// layout work or announcements.
void itemRowSetShown(QLabel* label, const QString& text) {
    if (label->text() != text) label->setText(text);
    if (label->accessibleName() != text) label->setAccessibleName(text);
}

} // namespace

const QString ItemRow::kTrashMessage =
    "They move to Trash in each account’s mail, where you can restore them. Mail you sent stays put.";

// Builds the widgets without an item in them; setFields() has to run before the row shows anything
// useful. The model is kept by reference and must outlive the row.
ItemRow::ItemRow(AppModel& model, QWidget* parent) : QFrame(parent), model_(model) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* card = new QHBoxLayout(this);
    card->setContentsMargins(12, 12, 12, 12);
    card->setSpacing(12);

    doneBox_ = new PlainButton(Symbol{"circle"}, {}, Fonts::ui(15), Palette::muted(), this);
    doneBox_->setSymbolPixels(15);
    connect(doneBox_, &QAbstractButton::clicked, this, [this] {
        // An empty std::function throws when called, so a row without this action has to be tested
        // for it. The same holds for the pin and calendar handlers.
        if (fields_.toggle) fields_.toggle();
    });
    card->addWidget(doneBox_, 0, Qt::AlignTop);

    auto* column = new QVBoxLayout;
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    card->addLayout(column, 1);

    auto* titleLine = new QHBoxLayout;
    titleLine->setContentsMargins(0, 0, 0, 0);
    auto* title = new TitleLabel(this);
    title->setFont(Fonts::ui(13, QFont::Medium));
    setTextColor(title, Palette::ink());
    title->clicked = [this] {
        if (fields_.toggle) fields_.toggle();
    };
    titleText_ = title;
    title_ = title;
    titleLine->addWidget(title, 1, Qt::AlignTop);
    due_ = new Pill(this);
    titleLine->addWidget(due_, 0, Qt::AlignTop);
    pin_ = iconButton(Symbol{"pin"}, this);
    connect(pin_, &QAbstractButton::clicked, this, [this] {
        if (fields_.pin) fields_.pin();
    });
    titleLine->addWidget(pin_, 0, Qt::AlignTop);
    trash_ = iconButton(Symbol{"trash"}, this);
    trash_->setToolTip("Move this item’s emails to Trash");
    connect(trash_, &QAbstractButton::clicked, this, &ItemRow::confirmTrash);
    titleLine->addWidget(trash_, 0, Qt::AlignTop);
    column->addLayout(titleLine);

    detail_ = makeLabel({}, Fonts::ui(12), Palette::muted(), this);
    detail_->setWordWrap(true);
    // Without this, QLabel guesses the format, and a detail that looks like markup would be
    // rendered instead of shown as written.
    detail_->setTextFormat(Qt::PlainText);
    detail_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(detail_);

    // Holds the chips, the found stamp and the links together, so that a done item can hide them
    // with one call.
    actions_ = new QWidget(this);
    auto* actionLine = new QHBoxLayout(actions_);
    actionLine->setContentsMargins(0, 0, 0, 0);
    actionLine->setSpacing(6);
    chipsRow_ = new QHBoxLayout;
    chipsRow_->setContentsMargins(0, 0, 0, 0);
    chipsRow_->setSpacing(6);
    actionLine->addLayout(chipsRow_);
    found_ = makeLabel({}, Fonts::ui(10), Palette::muted(), actions_);
    actionLine->addWidget(found_);
    actionLine->addStretch(1);
    calendar_ = textButton("Add to Calendar", actions_);
    connect(calendar_, &QAbstractButton::clicked, this, [this] {
        if (fields_.calendar) fields_.calendar();
    });
    actionLine->addWidget(calendar_);
    watch_ = textButton("Watch topic", actions_);
    watch_->setToolTip("Ask the assistant to propose a watch topic for this");
    connect(watch_, &QAbstractButton::clicked, this,
            [this] { model_.watchTopic(fields_.title, fields_.detail); });
    actionLine->addWidget(watch_);
    ask_ = textButton("Ask about this", actions_);
    connect(ask_, &QAbstractButton::clicked, this, [this] {
        // Only prepares the question: the composer gets the opening words and the view changes to
        // Ask, where the user completes it.
        model_.setComposer(askText(fields_.title));
        model_.setDestination(Destination::ask);
    });
    actionLine->addWidget(ask_);
    column->addWidget(actions_);

    fade_ = new QGraphicsOpacityEffect(this);
    fade_->setOpacity(1);
    // An enabled effect draws the row through an offscreen image even at full opacity, so it stays
    // off until an item is done.
    fade_->setEnabled(false);
    setGraphicsEffect(fade_);
}

// Takes over the new fields first, then brings each widget in line with them. It can be called any
// number of times, and the handlers see the new fields from the first line on.
void ItemRow::setFields(Fields fields) {
    fields_ = std::move(fields);
    const bool done = fields_.done;
    const QString title = itemRowQ(fields_.title);
    if (titleText_->text() != title) titleText_->setText(title);
    QFont titleFont = titleText_->font();
    if (titleFont.strikeOut() != done) {
        titleFont.setStrikeOut(done);
        titleText_->setFont(titleFont);
    }

    doneBox_->setSymbol(done ? Symbol{"checkmark.circle.fill"} : Symbol{"circle"});
    doneBox_->setColor(done ? Palette::signal() : Palette::muted());
    doneBox_->setToolTip(done ? "Mark as not done" : "Mark as done");
    doneBox_->setAccessibleName(itemRowQ("Mark " + fields_.title + (done ? " as not done" : " as done")));

    // Read once, so the due label, the chip dates and the found stamp are all worked out against
    // the same moment.
    Date now = model_.clock().now();
    shownDue_ = dueLabel(fields_.due, fields_.dueDate, now);
    // Without a due label the pill keeps its old text and is merely hidden. The cast holds because
    // the constructor makes due_ a Pill.
    if (shownDue_) {
        itemRowSetShown(due_, shownDue_->text);
        static_cast<Pill*>(due_)->setTint(shownDue_->overdue ? Palette::error() : Palette::accent());
    }
    due_->setVisible(shownDue_.has_value());

    // The presence of the callback decides whether the button is shown, so a row that cannot be
    // pinned is given an empty one.
    pin_->setVisible(static_cast<bool>(fields_.pin));
    pin_->setSymbol(fields_.pinned ? Symbol{"pin.slash"} : Symbol{"pin"});
    pin_->setColor(fields_.pinned ? Palette::accent() : Palette::muted());
    pin_->setToolTip(fields_.pinned ? "Unpin" : "Pin to keep this above the briefing");
    pin_->setAccessibleName(itemRowQ((fields_.pinned ? "Unpin " : "Pin ") + fields_.title));

    // Needs sources as well as the action, since the question counts the emails to be moved.
    trash_->setVisible(static_cast<bool>(fields_.trash) && !fields_.sources.empty());
    trash_->setAccessibleName(itemRowQ("Move the emails for " + fields_.title + " to Trash"));

    // A done item shrinks to its title line.
    detail_->setVisible(!done);
    actions_->setVisible(!done);
    QString detail = itemRowQ(AIClient::removingCitations(fields_.detail));
    itemRowSetShown(detail_, detail);

    // One chip per source, in order; chips are reused by position.
    while (chips_.size() < fields_.sources.size()) {
        auto* chip = new Chip(actions_);
        // Taken before push_back, so it is the position this chip is about to have. The handler
        // keeps the position and not the source, because the chip will show other sources after
        // later calls.
        std::size_t index = chips_.size();
        connect(chip, &QAbstractButton::clicked, this, [this, index] {
            // A chip can outlast its source, so the position is checked against the current list.
            if (index < fields_.sources.size()) model_.openSource(fields_.sources[index]);
        });
        chipsRow_->addWidget(chip);
        chips_.push_back(chip);
    }
    for (std::size_t index = 0; index < chips_.size(); ++index) {
        QAbstractButton* chip = chips_[index];
        bool used = index < fields_.sources.size();
        chip->setVisible(used);
        if (!used) continue;
        const Source& source = fields_.sources[index];
        QString text = chipText(source, now);
        // The chip's width follows from its text, so only a changed text calls for a new size.
        if (chip->text() != text) {
            chip->setText(text);
            chip->updateGeometry();
        }
        chip->setToolTip(itemRowQ(source.title));
        chip->setAccessibleName(
            itemRowQ("Open source " + std::to_string(source.number) + ": " + source.title));
    }

    // The stamp and the Watch topic link exclude each other: an item with a found date shows the
    // one, an item without it the other.
    if (fields_.found) itemRowSetShown(found_, "Found " + DateFormats::shortStamp(*fields_.found, now));
    found_->setVisible(fields_.found.has_value());
    calendar_->setVisible(static_cast<bool>(fields_.calendar));
    watch_->setVisible(!fields_.found);

    fade_->setOpacity(done ? 0.6 : 1);
    fade_->setEnabled(done);
    syncEnabled();
    update();
}

// Follows the model's busy and asking states, which can change while the fields stay the same, so
// it can be run without a full setFields().
void ItemRow::syncEnabled() {
    trash_->setEnabled(!model_.busy());
    watch_->setEnabled(!model_.asking());
    ask_->setEnabled(!model_.asking());
}

QWidget* ItemRow::titleButton() const {
    return title_;
}

void ItemRow::confirmTrash() {
    // A question already held blocks a second one, and a row without the action has nothing to ask
    // about.
    if (confirmation_ || !fields_.trash) return;
    // The action captured now: the row may show other fields by the time
    // the user answers, but the question was about these sources.
    confirmation_ = confirm(this, trashTitle(fields_.sources.size()), kTrashMessage, "Move to Trash",
                            fields_.trash, ConfirmRole::destructive);
}

void ItemRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 10, 10);
    painter.fillPath(shape, Palette::at(Palette::surface(), fields_.done ? 0.3 : 0.6));
}

// With no date, the due text is shown as written and is not marked overdue; with neither, there is
// no label. A date is written out in the user's format and compared with now.
std::optional<ItemRow::DueLabel> ItemRow::dueLabel(const std::optional<std::string>& due,
                                                   const std::optional<Date>& dueDate, Date now) {
    if (!dueDate) {
        if (!due) return std::nullopt;
        return DueLabel{"Due " + itemRowQ(*due), false};
    }
    // Stays false when the due text is missing or cannot be parsed, so the date then counts as a
    // whole day.
    bool hasTime = false;
    if (due) {
        auto parsed = BriefingItem::parseDue(*due);
        hasTime = parsed && parsed->second;
    }
    // A timed item is late as soon as its moment has passed; a whole-day item only once its day is
    // over. At 15:00, something due today at 14:00 is overdue, while something due today without a
    // time is not until midnight.
    bool overdue =
        hasTime ? dueDate->seconds < now.seconds : dueDate->seconds < TodayDates::startOfDay(now).seconds;
    // These are ICU skeletons: they name the fields wanted, and the locale decides their order and
    // punctuation. The j stands for the hour in the locale's own 12 or 24 hour style.
    QString written = TodayDates::withFields(hasTime ? "EEEMMMdjmm" : "EEEMMMd", *dueDate);
    return DueLabel{(overdue ? "Was due " : "Due ") + written, overdue};
}

// A source numbered 2 from "Bank" reads "2 · Bank", with the short day added as a third part when
// the source has a date.
QString ItemRow::chipText(const Source& source, Date now) {
    QString text = QString::number(source.number) + " · " + itemRowQ(source.sender);
    if (source.date) text += " · " + DateFormats::shortDay(*source.date, now);
    return text;
}

// One source gives "Move this email to Trash?" and three give "Move these 3 emails to Trash?".
// Zero is not phrased specially, as the trash button is hidden without sources.
QString ItemRow::trashTitle(std::size_t sources) {
    QString phrase = sources == 1 ? QString("this email") : "these " + QString::number(sources) + " emails";
    return "Move " + phrase + " to Trash?";
}

// Ends in a colon and a space so that the user can type on directly.
std::string ItemRow::askText(const std::string& title) {
    return "About “" + title + "”: ";
}

// Does nothing when the item has no due text or it cannot be parsed, since an invite needs a date.
// The second part of the parsed value, passed on to the invite, says whether the due text includes
// a time.
void ItemRow::addToCalendar(AppModel& model, const BriefingItem& item) {
    if (!item.due) return;
    auto parsed = BriefingItem::parseDue(*item.due);
    if (!parsed) return;
    // Citations are taken out as in the row's own detail text, so the calendar notes read the
    // same.
    std::string notes = AIClient::removingCitations(item.detail);
    std::string invite = CalendarInvite::ics(item.title, notes, parsed->first, parsed->second, std::nullopt,
                                             "", model.clock());
    (void)model.openInvite(invite);
}

} // namespace brevant::views
