#pragma once

// "Send later": the small menu beside every send button (the draft card and
// the compose sheet). It offers a few ready-made times and a popover with a
// date-and-time picker, and hands the chosen instant to its owner; it neither
// checks nor schedules anything itself (the model's scheduling does).

#include "AppModel.h"

#include <QDateTime>
#include <QDateTimeEdit>
#include <QFrame>
#include <QMenu>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <unicode/timezone.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

class QCalendarWidget;

namespace brevant::views {

class PlainButton;

class SendLaterButton final : public QWidget {
    Q_OBJECT

public:
    struct Preset {
        QString label;
        Date date;
        friend bool operator==(const Preset&, const Preset&) = default;
    };

    // `now` is the clock the presets and the picker start from; `schedule`
    // receives the chosen send time.
    SendLaterButton(const Clock& clock, std::function<void(Date)> schedule, QWidget* parent = nullptr);

    // The whole control is off (its menu cannot open).
    void setDisabledControl(bool disabled);

    // The ready-made times after `now`, in the zone (empty: the user's):
    // "This evening" (before 17:00), "Tomorrow morning", "Tomorrow afternoon"
    // and "Monday morning" when that comes after tomorrow afternoon.
    static std::vector<Preset> presets(Date now, std::string_view timeZone = {});
    // The same in a zone of any rules.
    static std::vector<Preset> presets(Date now, const icu::TimeZone& zone);
    // A menu item's title: the label, " · " and the time in the user's locale.
    static QString itemTitle(const Preset& preset);
    // "Time zone: " and the zone's generic name in the locale (empty: the
    // user's zone and locale), or its identifier when it has no such name.
    static QString timeZoneLine(std::string_view timeZone = {}, std::string_view locale = {});

    // Where a popover of `size` goes for a control at `anchor` (both in
    // screen coordinates): below it, else above it when below runs off the
    // screen, moved in to lie wholly within `available` where it fits.
    static QPoint popoverPosition(const QRect& anchor, const QSize& size, const QRect& available);

    // The menu while it is open, and the popover while it is shown (tests).
    QMenu* menu() const { return menu_; }
    QFrame* popover() const { return popover_; }

private:
    void openMenu();
    void openPopover();

    const Clock& clock_;
    std::function<void(Date)> schedule_;
    PlainButton* button_;
    QPointer<QMenu> menu_;
    QPointer<QFrame> popover_;
};

// The custom time: a month calendar and a time field over one instant, kept
// between two bounds.
class SendTimePicker final : public QWidget {
    Q_OBJECT

public:
    SendTimePicker(Date start, Date earliest, Date latest, QWidget* parent = nullptr);
    Date date() const;
    void setDate(Date date);

    QCalendarWidget* calendar() const { return calendar_; }
    QTimeEdit* timeField() const { return time_; }

private:
    // The day of the calendar at the time of the field, within the bounds.
    void combine();
    // Shows `value` in both parts without hearing it back.
    void showValue();

    QCalendarWidget* calendar_;
    QTimeEdit* time_;
    QDateTime value_;
    QDateTime earliest_;
    QDateTime latest_;
};

} // namespace brevant::views
