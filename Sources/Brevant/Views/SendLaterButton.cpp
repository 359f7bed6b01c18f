#include "SendLaterButton.h"

#include "Components/Buttons.h"
#include "Components/Fonts.h"
#include "Components/Palette.h"
#include "Components/Surfaces.h"

#include <QCalendarWidget>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/tzfmt.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

namespace brevant::views {

namespace {

constexpr double kPickerRange = 365 * 86400.0;

// A month calendar that draws the days it cannot pick faint. The toolkit's own
// calendar draws every day of the months before and after the shown one in one
// colour of its palette, over any format given to the day, so a day before the
// first that can be picked looked like any other when it fell in the month
// before.
class PickerCalendar : public QCalendarWidget {
  public:
    using QCalendarWidget::QCalendarWidget;

  protected:
    void paintCell(QPainter* painter, const QRect& rect, QDate date) const override {
        if (date >= minimumDate() && date <= maximumDate()) {
            QCalendarWidget::paintCell(painter, rect, date);
            return;
        }
        painter->save();
        painter->fillRect(rect, palette().brush(QPalette::Window));
        painter->setFont(font());
        painter->setPen(Palette::at(Palette::muted(), 0.35));
        painter->drawText(rect, Qt::AlignCenter, QString::number(date.day()));
        painter->restore();
    }
};

QString sendLaterButtonToQString(const icu::UnicodeString& text) {
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

QDateTime toQDateTime(Date date) {
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(date.unix() * 1000.0)));
}

Date fromQDateTime(const QDateTime& time) {
    return Date::fromUnix(static_cast<double>(time.toMSecsSinceEpoch()) / 1000.0);
}

// The zone of an identifier, or the user's when it is empty.
std::unique_ptr<icu::TimeZone> zoneNamed(std::string_view timeZone) {
    if (timeZone.empty()) return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createDefault());
    return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(
        icu::StringPiece(timeZone.data(), static_cast<int32_t>(timeZone.size())))));
}

// A Gregorian calendar in the zone that moves a local time a clock change
// skips to the next one that exists, and takes the first of a repeated one.
std::unique_ptr<icu::Calendar> calendarIn(const icu::TimeZone& zone) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(zone.clone(), status));
    if (U_FAILURE(status)) return nullptr;
    calendar->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
    calendar->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
    return calendar;
}

// `hour`:00:00 on the day `days` calendar days after `now`, or none.
std::optional<Date> atHour(icu::Calendar& calendar, Date now, int days, int hour) {
    UErrorCode status = U_ZERO_ERROR;
    calendar.setTime(now.unix() * 1000.0, status);
    if (days != 0) calendar.add(UCAL_DATE, days, status);
    if (U_FAILURE(status)) {
        // The day cannot be computed: today stands in.
        status = U_ZERO_ERROR;
        calendar.setTime(now.unix() * 1000.0, status);
    }
    calendar.set(UCAL_HOUR_OF_DAY, hour);
    calendar.set(UCAL_MINUTE, 0);
    calendar.set(UCAL_SECOND, 0);
    calendar.set(UCAL_MILLISECOND, 0);
    UDate time = calendar.getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return Date::fromUnix(time / 1000.0);
}

} // namespace

// ---- The times ----

std::vector<SendLaterButton::Preset> SendLaterButton::presets(Date now, std::string_view timeZone) {
    return presets(now, *zoneNamed(timeZone));
}

std::vector<SendLaterButton::Preset> SendLaterButton::presets(Date now, const icu::TimeZone& zone) {
    std::vector<Preset> out;
    auto calendar = calendarIn(zone);
    if (!calendar) return out;
    UErrorCode status = U_ZERO_ERROR;
    calendar->setTime(now.unix() * 1000.0, status);
    int hour = calendar->get(UCAL_HOUR_OF_DAY, status);
    if (U_FAILURE(status)) return out;

    if (hour <= 16)
        if (auto evening = atHour(*calendar, now, 0, 18)) out.push_back({"This evening", *evening});
    if (auto morning = atHour(*calendar, now, 1, 8)) out.push_back({"Tomorrow morning", *morning});
    auto afternoon = atHour(*calendar, now, 1, 13);
    if (afternoon) out.push_back({"Tomorrow afternoon", *afternoon});

    // The first Monday 08:00 strictly after now, within the coming week.
    std::optional<Date> monday;
    for (int days = 0; days <= 7 && !monday; ++days) {
        auto candidate = atHour(*calendar, now, days, 8);
        if (!candidate || *candidate <= now) continue;
        status = U_ZERO_ERROR;
        calendar->setTime(candidate->unix() * 1000.0, status);
        if (U_SUCCESS(status) && calendar->get(UCAL_DAY_OF_WEEK, status) == UCAL_MONDAY && U_SUCCESS(status))
            monday = candidate;
    }
    if (!monday) return out;
    Date afterTomorrowAfternoon = afternoon.value_or(now);
    if (*monday > afterTomorrowAfternoon) out.push_back({"Monday morning", *monday});
    return out;
}

QString SendLaterButton::itemTitle(const Preset& preset) {
    return preset.label + " · " + QString::fromStdString(formatMediumDateShortTime(preset.date));
}

QString SendLaterButton::timeZoneLine(std::string_view timeZone, std::string_view locale) {
    std::unique_ptr<icu::TimeZone> zone = zoneNamed(timeZone);
    icu::Locale where = locale.empty() ? icu::Locale::getDefault() : icu::Locale(std::string(locale).c_str());
    icu::UnicodeString name;
    zone->getDisplayName(false, icu::TimeZone::LONG_GENERIC, where, name);
    // Without a name of its own the zone is written as an offset from GMT
    // (in the locale's words): its identifier says more.
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::TimeZoneFormat> format(icu::TimeZoneFormat::createInstance(where, status));
    bool named = !name.isEmpty();
    if (named && U_SUCCESS(status)) {
        int32_t raw = 0;
        int32_t daylight = 0;
        zone->getOffset(icu::Calendar::getNow(), false, raw, daylight, status);
        for (int32_t offset : {raw, raw + daylight}) {
            icu::UnicodeString gmt;
            format->formatOffsetLocalizedGMT(offset, gmt, status);
            if (U_SUCCESS(status) && gmt == name) named = false;
        }
    }
    if (!named) {
        name.remove();
        zone->getID(name);
    }
    return "Time zone: " + sendLaterButtonToQString(name);
}

// ---- The control ----

SendLaterButton::SendLaterButton(const Clock& clock, std::function<void(Date)> schedule, QWidget* parent)
    : QWidget(parent), clock_(clock), schedule_(std::move(schedule)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    button_ =
        new PlainButton(Symbol{"clock"}, "Send later", Fonts::ui(12, QFont::Medium), Palette::ink(), this);
    button_->setAccessibleName("Send later");
    button_->setToolTip("Schedule this message in your local time");
    row->addWidget(button_);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName("Send later");
    QObject::connect(button_, &QAbstractButton::clicked, this, &SendLaterButton::openMenu);
}

void SendLaterButton::setDisabledControl(bool disabled) {
    setEnabled(!disabled);
    if (disabled && menu_) menu_->close();
}

void SendLaterButton::openMenu() {
    if (!isEnabled()) return;
    if (menu_) menu_->deleteLater();
    menu_ = new QMenu(this);
    menu_->setAttribute(Qt::WA_DeleteOnClose);
    menu_->setObjectName("sendLaterMenu");
    for (const Preset& preset : presets(clock_.now())) {
        QAction* item = menu_->addAction(itemTitle(preset));
        QObject::connect(item, &QAction::triggered, this, [this, at = preset.date] {
            if (schedule_) schedule_(at);
        });
    }
    menu_->addSeparator();
    // "&&": a lone ampersand would mark the next letter as the item's shortcut.
    QAction* pick = menu_->addAction("Pick date && time…");
    QObject::connect(pick, &QAction::triggered, this, &SendLaterButton::openPopover);
    menu_->popup(button_->mapToGlobal(QPoint(0, button_->height() + 4)));
}

QPoint SendLaterButton::popoverPosition(const QRect& anchor, const QSize& size, const QRect& available) {
    constexpr int gap = 4;
    int x = anchor.left();
    int y = anchor.bottom() + 1 + gap;
    // Below runs off the screen and above has more room: above.
    if (y + size.height() > available.bottom() + 1) {
        int above = anchor.top() - gap - size.height();
        if (above >= available.top() || anchor.top() - available.top() > available.bottom() - anchor.bottom())
            y = above;
    }
    // Moved in from the right and bottom edges, then from the left and top
    // (a popover larger than the screen keeps its top-left corner on it).
    x = std::max(std::min(x, available.right() + 1 - size.width()), available.left());
    y = std::max(std::min(y, available.bottom() + 1 - size.height()), available.top());
    return {x, y};
}

void SendLaterButton::openPopover() {
    if (popover_) popover_->close();
    Date now = clock_.now();
    auto* popover = new QFrame(this, Qt::Popup);
    popover_ = popover;
    popover->setAttribute(Qt::WA_DeleteOnClose);
    popover->setObjectName("sendLaterPopover");
    popover->setFixedWidth(320);
    popover->setStyleSheet(
        QString("QFrame#sendLaterPopover { background: %1; border: 1px solid %2; border-radius: "
                "10px; }")
            .arg(Palette::elevated().name(), Palette::line().name()));
    auto* column = new QVBoxLayout(popover);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(14);
    column->addWidget(makeLabel("Send later", Fonts::ui(15, QFont::Medium), Palette::ink(), popover));
    // Each opening starts from an hour from now, within the coming year.
    auto* picker = new SendTimePicker(now.adding(3600), now, now.adding(kPickerRange), popover);
    column->addWidget(picker);
    column->addWidget(makeLabel(timeZoneLine(), Fonts::ui(11), Palette::muted(), popover));
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* cancel = new QuietButton("Cancel", popover);
    cancel->setAccessibleName("Cancel");
    auto* confirm = new PrimaryButton("Schedule", popover);
    confirm->setAccessibleName("Schedule");
    buttons->addWidget(cancel);
    buttons->addWidget(confirm);
    column->addLayout(buttons);
    QObject::connect(cancel, &QAbstractButton::clicked, popover, &QWidget::close);
    QObject::connect(confirm, &QAbstractButton::clicked, this, [this, popover, picker] {
        Date chosen = picker->date();
        popover->close();
        if (schedule_) schedule_(chosen);
    });
    popover->adjustSize();
    QRect anchor(mapToGlobal(QPoint(0, 0)), size());
    QScreen* shown = screen();
    QRect available = shown ? shown->availableGeometry() : QRect(anchor.topLeft(), popover->size());
    popover->move(popoverPosition(anchor, popover->size(), available));
    popover->show();
}

// ---- The picker ----

SendTimePicker::SendTimePicker(Date start, Date earliest, Date latest, QWidget* parent)
    : QWidget(parent), earliest_(toQDateTime(earliest)), latest_(toQDateTime(latest)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    setAccessibleName("Send at");
    calendar_ = new PickerCalendar(this);
    calendar_->setAccessibleName("Send at");
    calendar_->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
    calendar_->setGridVisible(false);
    calendar_->setDateRange(earliest_.date(), latest_.date());
    column->addWidget(calendar_);
    time_ = new QTimeEdit(this);
    time_->setAccessibleName("Time");
    // The locale's short time; the field cannot read a narrow no-break space.
    QString format = QLocale().timeFormat(QLocale::ShortFormat);
    format.replace(QChar(0x202F), ' ');
    time_->setDisplayFormat(format);
    column->addWidget(time_);
    setDate(start);
    // The calendar chooses the day, the field the time of day; the instant
    // they make is kept within the bounds.
    QObject::connect(calendar_, &QCalendarWidget::selectionChanged, this, &SendTimePicker::combine);
    QObject::connect(time_, &QTimeEdit::timeChanged, this, &SendTimePicker::combine);
}

Date SendTimePicker::date() const {
    return fromQDateTime(value_);
}

void SendTimePicker::setDate(Date date) {
    value_ = std::clamp(toQDateTime(date), earliest_, latest_);
    showValue();
}

void SendTimePicker::combine() {
    QDateTime made(calendar_->selectedDate(), time_->time());
    if (!made.isValid()) return;
    value_ = std::clamp(made, earliest_, latest_);
    showValue();
}

void SendTimePicker::showValue() {
    QSignalBlocker quietCalendar(calendar_);
    QSignalBlocker quietTime(time_);
    if (calendar_->selectedDate() != value_.date()) calendar_->setSelectedDate(value_.date());
    if (time_->time() != value_.time()) time_->setTime(value_.time());
}

} // namespace brevant::views
