// The send-later control: the ready-made times around their boundaries
// (17:00, Sunday, Monday before and after 08:00, Saturday, clock changes at
// the preset hours), the menu's titles, the disabled control, and the
// popover's picker, time-zone line, Cancel and Schedule.

#include "ViewTestSupport.h"

#include "SendLaterButton.h"

#include "Components/Fonts.h"

#include <QAccessible>
#include <QAction>
#include <QCalendarWidget>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QTableView>
#include <QTimeEdit>
#include <QVBoxLayout>

#include <unicode/simpletz.h>

using namespace brevant;
using namespace brevant::testing;
using namespace brevant::views;

namespace {

const std::string kZone = "America/New_York";

Date local(int year, int month, int day, int hour, int minute) {
    return dateFromComponents({year, month, day, hour, minute, 0}, kZone);
}

Date utc(int year, int month, int day, int hour, int minute) {
    return dateFromComponents({year, month, day, hour, minute, 0}, "UTC");
}

struct Expected {
    std::string label;
    Date at;
};

void expectPresets(const std::vector<SendLaterButton::Preset>& got, const std::vector<Expected>& wanted) {
    ASSERT_EQ(got.size(), wanted.size());
    for (std::size_t index = 0; index < got.size(); ++index) {
        EXPECT_EQ(got[index].label.toStdString(), wanted[index].label) << index;
        EXPECT_EQ(got[index].date, wanted[index].at)
            << wanted[index].label << ": " << formatDate(got[index].date, "EEE yyyy-MM-dd HH:mm:ss", kZone);
    }
}

TEST(SendLaterPresets, TheReadyMadeTimesFollowTheClockAndTheWeekday) {
    // 2026-05-28 is a Thursday; 30 May a Saturday, 31 May a Sunday, 1 June a Monday.
    struct Case {
        std::string name;
        Date now;
        std::vector<Expected> wanted;
    };
    const std::vector<Case> cases = {
        {"Thursday 16:59",
         local(2026, 5, 28, 16, 59),
         {{"This evening", local(2026, 5, 28, 18, 0)},
          {"Tomorrow morning", local(2026, 5, 29, 8, 0)},
          {"Tomorrow afternoon", local(2026, 5, 29, 13, 0)},
          {"Monday morning", local(2026, 6, 1, 8, 0)}}},
        {"Thursday 17:00",
         local(2026, 5, 28, 17, 0),
         {{"Tomorrow morning", local(2026, 5, 29, 8, 0)},
          {"Tomorrow afternoon", local(2026, 5, 29, 13, 0)},
          {"Monday morning", local(2026, 6, 1, 8, 0)}}},
        {"Thursday just after midnight",
         local(2026, 5, 28, 0, 5),
         {{"This evening", local(2026, 5, 28, 18, 0)},
          {"Tomorrow morning", local(2026, 5, 29, 8, 0)},
          {"Tomorrow afternoon", local(2026, 5, 29, 13, 0)},
          {"Monday morning", local(2026, 6, 1, 8, 0)}}},
        {"Saturday: Monday is two days later",
         local(2026, 5, 30, 12, 0),
         {{"This evening", local(2026, 5, 30, 18, 0)},
          {"Tomorrow morning", local(2026, 5, 31, 8, 0)},
          {"Tomorrow afternoon", local(2026, 5, 31, 13, 0)},
          {"Monday morning", local(2026, 6, 1, 8, 0)}}},
        {"Sunday morning: Monday is tomorrow morning",
         local(2026, 5, 31, 10, 0),
         {{"This evening", local(2026, 5, 31, 18, 0)},
          {"Tomorrow morning", local(2026, 6, 1, 8, 0)},
          {"Tomorrow afternoon", local(2026, 6, 1, 13, 0)}}},
        {"Sunday evening",
         local(2026, 5, 31, 20, 0),
         {{"Tomorrow morning", local(2026, 6, 1, 8, 0)}, {"Tomorrow afternoon", local(2026, 6, 1, 13, 0)}}},
        {"Monday 07:30: Monday morning is today",
         local(2026, 6, 1, 7, 30),
         {{"This evening", local(2026, 6, 1, 18, 0)},
          {"Tomorrow morning", local(2026, 6, 2, 8, 0)},
          {"Tomorrow afternoon", local(2026, 6, 2, 13, 0)}}},
        {"Monday 08:00: a week later",
         local(2026, 6, 1, 8, 0),
         {{"This evening", local(2026, 6, 1, 18, 0)},
          {"Tomorrow morning", local(2026, 6, 2, 8, 0)},
          {"Tomorrow afternoon", local(2026, 6, 2, 13, 0)},
          {"Monday morning", local(2026, 6, 8, 8, 0)}}},
        {"Monday 09:00: a week later",
         local(2026, 6, 1, 9, 0),
         {{"This evening", local(2026, 6, 1, 18, 0)},
          {"Tomorrow morning", local(2026, 6, 2, 8, 0)},
          {"Tomorrow afternoon", local(2026, 6, 2, 13, 0)},
          {"Monday morning", local(2026, 6, 8, 8, 0)}}},
        {"the last day of the year",
         local(2026, 12, 31, 23, 59),
         {{"Tomorrow morning", local(2027, 1, 1, 8, 0)},
          {"Tomorrow afternoon", local(2027, 1, 1, 13, 0)},
          {"Monday morning", local(2027, 1, 4, 8, 0)}}},
        // New York's spring-forward night: 02:00 jumps to 03:00, later times keep their hours.
        {"the day before the clocks go forward",
         local(2026, 3, 7, 12, 0),
         {{"This evening", local(2026, 3, 7, 18, 0)},
          {"Tomorrow morning", local(2026, 3, 8, 8, 0)},
          {"Tomorrow afternoon", local(2026, 3, 8, 13, 0)},
          {"Monday morning", local(2026, 3, 9, 8, 0)}}},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        expectPresets(SendLaterButton::presets(each.now, kZone), each.wanted);
    }
}

TEST(SendLaterPresets, ALocalTimeAClockChangeSkipsOrRepeatsIsTheNextOrTheFirstThatExists) {
    // A zone at GMT whose summer time starts on 2 June at 08:00 (08:00 becomes
    // 09:00) and ends on 6 October at 08:30 (08:30 goes back to 07:30).
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleTimeZone zone(
        0, "Test/EightOClock", UCAL_JUNE, 2, 0, 8 * 3600 * 1000, icu::SimpleTimeZone::WALL_TIME, UCAL_OCTOBER,
        6, 0, 8 * 3600 * 1000 + 30 * 60 * 1000, icu::SimpleTimeZone::WALL_TIME, 3600 * 1000, status);
    ASSERT_TRUE(U_SUCCESS(status));

    // Monday 1 June, noon: tomorrow's 08:00 does not exist; 09:00 summer time is 08:00 GMT.
    expectPresets(SendLaterButton::presets(utc(2026, 6, 1, 12, 0), zone),
                  {{"This evening", utc(2026, 6, 1, 18, 0)},
                   {"Tomorrow morning", utc(2026, 6, 2, 8, 0)},
                   {"Tomorrow afternoon", utc(2026, 6, 2, 12, 0)},
                   {"Monday morning", utc(2026, 6, 8, 7, 0)}});

    // Monday 5 October, noon summer time: tomorrow's 08:00 comes twice; the first is summer time.
    expectPresets(SendLaterButton::presets(utc(2026, 10, 5, 11, 0), zone),
                  {{"This evening", utc(2026, 10, 5, 17, 0)},
                   {"Tomorrow morning", utc(2026, 10, 6, 7, 0)},
                   {"Tomorrow afternoon", utc(2026, 10, 6, 13, 0)},
                   {"Monday morning", utc(2026, 10, 12, 8, 0)}});
}

TEST(SendLaterPresets, TheTimeZoneLineNamesTheZoneGenerically) {
    struct Case {
        std::string zone;
        std::string locale;
        QString line;
    };
    const std::vector<Case> cases = {
        {"", "", "Time zone: Eastern Time"}, // the pinned zone and locale
        {"America/New_York", "en_US", "Time zone: Eastern Time"},
        {"Europe/Berlin", "en_US", "Time zone: Central European Time"},
        {"Europe/Berlin", "de_DE", "Time zone: Mitteleuropäische Zeit"},
        {"America/Los_Angeles", "en_GB", "Time zone: Pacific Time"},
        // A zone without a name of its own is written by its identifier.
        {"Etc/GMT+3", "en_US", "Time zone: Etc/GMT+3"},
        {"Etc/GMT-11", "fr_FR", "Time zone: Etc/GMT-11"},
    };
    for (const Case& each : cases)
        EXPECT_EQ(SendLaterButton::timeZoneLine(each.zone, each.locale), each.line)
            << each.zone << " " << each.locale;
}

// ---- The control ----

struct SendLaterTest : ::testing::Test {
    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>(local(2026, 5, 28, 16, 59));
    std::unique_ptr<QWidget> holder;
    SendLaterButton* button = nullptr;
    std::vector<Date> chosen;

    SendLaterTest() {
        holder = std::make_unique<QWidget>();
        auto* column = new QVBoxLayout(holder.get());
        button = new SendLaterButton(
            *time, [this](Date at) { chosen.push_back(at); }, holder.get());
        column->addWidget(button, 0, Qt::AlignLeft);
        column->addStretch(1);
        present(holder.get(), {420, 200});
    }
    ~SendLaterTest() override {
        holder.reset();
        settle(20);
    }

    QAbstractButton* menuButton() const { return find<QAbstractButton>(button, "Send later"); }
    QMenu* openMenu() {
        click(menuButton());
        return button->menu();
    }
    // The menu's items as it shows them and names them to a screen reader
    // (separators as "—").
    static QStringList shownTitles(QMenu* menu) {
        QStringList titles;
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(menu);
        for (int index = 0; face && index < face->childCount(); ++index) {
            QAccessibleInterface* item = face->child(index);
            titles << (item->role() == QAccessible::Separator ? QString("—") : item->text(QAccessible::Name));
        }
        return titles;
    }
    QAction* action(const QString& title) {
        QMenu* menu = button->menu();
        if (!menu) return nullptr;
        QStringList titles = shownTitles(menu);
        if (titles.size() != menu->actions().size()) return nullptr;
        for (int index = 0; index < titles.size(); ++index)
            if (titles[index] == title) return menu->actions()[index];
        return nullptr;
    }
    QFrame* pick() {
        if (!openMenu()) return nullptr;
        QAction* picking = action("Pick date & time…");
        if (!picking) return nullptr;
        picking->trigger();
        settle(20);
        return button->popover();
    }
    SendTimePicker* picker() const { return button->popover()->findChild<SendTimePicker*>(); }
};

TEST_F(SendLaterTest, TheMenuOffersTheTimesWithTheirDatesAndThePicker) {
    QAbstractButton* control = menuButton();
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->toolTip(), "Schedule this message in your local time");
    QMenu* menu = openMenu();
    ASSERT_NE(menu, nullptr);
    QStringList titles = shownTitles(menu);
    auto presets = SendLaterButton::presets(time->now());
    ASSERT_EQ(presets.size(), 4u);
    EXPECT_EQ(titles,
              (QStringList{SendLaterButton::itemTitle(presets[0]), SendLaterButton::itemTitle(presets[1]),
                           SendLaterButton::itemTitle(presets[2]), SendLaterButton::itemTitle(presets[3]),
                           "—", "Pick date & time…"}));
    // The abbreviated date and the short time of the locale, after " · ".
    EXPECT_TRUE(titles[0].startsWith("This evening · May 28, 2026, 6:00")) << titles[0].toStdString();
    EXPECT_TRUE(titles[0].endsWith("PM"));
    EXPECT_TRUE(titles[3].startsWith("Monday morning · Jun 1, 2026, 8:00")) << titles[3].toStdString();
    picture(menu, "menu");

    action(titles[1])->trigger();
    settle(20);
    EXPECT_EQ(chosen, std::vector<Date>{local(2026, 5, 29, 8, 0)});
    EXPECT_EQ(button->popover(), nullptr);

    // A minute later the evening is gone from a menu built afresh.
    time->advance(60);
    ASSERT_NE(openMenu(), nullptr);
    EXPECT_EQ(action(titles[0]), nullptr);
    EXPECT_EQ(button->menu()->actions().size(), 5);
}

TEST_F(SendLaterTest, ADisabledControlOpensNothing) {
    button->setDisabledControl(true);
    settle(20);
    EXPECT_FALSE(menuButton()->isEnabled());
    picture(holder.get(), "disabled");
    click(menuButton());
    EXPECT_EQ(button->menu(), nullptr);
    EXPECT_TRUE(chosen.empty());

    button->setDisabledControl(false);
    EXPECT_TRUE(menuButton()->isEnabled());
    EXPECT_NE(openMenu(), nullptr);
}

TEST_F(SendLaterTest, ThePopoverStartsAnHourAheadAndHandsOverWhatWasPicked) {
    QFrame* popover = pick();
    ASSERT_NE(popover, nullptr);
    EXPECT_TRUE(popover->isVisible());
    EXPECT_EQ(popover->width(), 320);
    QStringList texts = shownTexts(popover);
    EXPECT_TRUE(texts.contains("Send later"));
    EXPECT_TRUE(texts.contains("Time zone: Eastern Time"));
    ASSERT_NE(picker(), nullptr);
    EXPECT_EQ(picker()->date(), time->now().adding(3600));
    picture(popover, "popover");

    // The picker keeps within the coming year from the moment it opened.
    Date opened = time->now();
    picker()->setDate(opened.adding(-86400));
    EXPECT_EQ(picker()->date(), opened);
    picker()->setDate(opened.adding(400 * 86400.0));
    EXPECT_EQ(picker()->date(), opened.adding(365 * 86400.0));

    // Cancel closes it and schedules nothing.
    click(find<QAbstractButton>(popover, "Cancel"));
    EXPECT_EQ(button->popover(), nullptr);
    EXPECT_TRUE(chosen.empty());

    // Reopened later, it starts from an hour after that, whatever was picked before.
    time->advance(600);
    popover = pick();
    ASSERT_NE(popover, nullptr);
    EXPECT_EQ(picker()->date(), time->now().adding(3600));
    // The calendar picks the day, the field the time of day.
    picker()->calendar()->setSelectedDate(QDate(2026, 6, 3));
    EXPECT_EQ(picker()->date(), local(2026, 6, 3, 18, 9)); // the time an hour after 17:09 kept
    picker()->timeField()->setTime(QTime(9, 30));
    Date wanted = local(2026, 6, 3, 9, 30);
    EXPECT_EQ(picker()->date(), wanted);
    // Earlier than the moment it opened is not offered: back on today, it stops there.
    picker()->calendar()->setSelectedDate(QDate(2026, 5, 28));
    EXPECT_EQ(picker()->date(), time->now());
    picker()->setDate(wanted);
    click(find<QAbstractButton>(popover, "Schedule"));
    EXPECT_EQ(button->popover(), nullptr);
    EXPECT_EQ(chosen, std::vector<Date>{wanted});

    // A time that passed while the popover stayed open goes to the owner unchanged.
    popover = pick();
    ASSERT_NE(popover, nullptr);
    Date picked = picker()->date();
    time->advance(2 * 3600);
    click(find<QAbstractButton>(popover, "Schedule"));
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen[1], picked);
    EXPECT_LT(chosen[1], time->now());
}

// At 23:55 the hour ahead is tomorrow: the picker opens on tomorrow's
// 00:55, and the field's and the calendar's own keys take it back to today's
// 23:58 (the hour up, the minutes on, the calendar a day back), at a year's
// end; the seconds it opened at stay hidden in the moment picked.
TEST_F(SendLaterTest, AtFiveToMidnightTheKeysStepBackFromTomorrowToToday) {
    const Date opened = local(2026, 12, 31, 23, 55).adding(40);
    time->set(opened);
    QFrame* popover = pick();
    ASSERT_NE(popover, nullptr);
    EXPECT_EQ(picker()->date(), local(2027, 1, 1, 0, 55).adding(40));
    EXPECT_EQ(picker()->calendar()->selectedDate(), QDate(2027, 1, 1));
    QTimeEdit* field = picker()->timeField();
    EXPECT_EQ(field->time().toString("HH:mm"), "00:55") << field->text().toStdString();

    // The hour section, stepped up one key at a time: every hour of tomorrow
    // is taken as it is shown.
    field->setFocus();
    field->setCurrentSection(QDateTimeEdit::HourSection);
    for (int hour = 1; hour <= 23; ++hour) {
        QTest::keyClick(field, Qt::Key_Up);
        ASSERT_EQ(picker()->date(), local(2027, 1, 1, hour, 55).adding(40)) << field->text().toStdString();
    }
    field->setCurrentSection(QDateTimeEdit::MinuteSection);
    for (int step = 0; step < 3; ++step)
        QTest::keyClick(field, Qt::Key_Up);
    EXPECT_EQ(picker()->date(), local(2027, 1, 1, 23, 58).adding(40));
    // The calendar's Left: the same time today, which is still ahead.
    QWidget* days = picker()->calendar()->focusProxy();
    ASSERT_NE(days, nullptr);
    days->setFocus();
    QTest::keyClick(days, Qt::Key_Left);
    EXPECT_EQ(picker()->calendar()->selectedDate(), QDate(2026, 12, 31));
    EXPECT_EQ(field->time().toString("HH:mm"), "23:58");
    const Date wanted = local(2026, 12, 31, 23, 58).adding(40);
    EXPECT_EQ(picker()->date(), wanted);
    picture(popover, "popover-at-midnight");
    click(find<QAbstractButton>(popover, "Schedule"));
    EXPECT_EQ(chosen, std::vector<Date>{wanted});

    // Two days back would be before the moment it opened: the calendar does not go there.
    time->set(opened);
    popover = pick();
    ASSERT_NE(popover, nullptr);
    days = picker()->calendar()->focusProxy();
    days->setFocus();
    QTest::keyClick(days, Qt::Key_Left);
    QTest::keyClick(days, Qt::Key_Left);
    EXPECT_EQ(picker()->calendar()->selectedDate(), QDate(2026, 12, 31));
    EXPECT_EQ(picker()->date(), opened);
}

TEST(SendLaterPlacement, ThePopoverStaysInsideTheAvailableScreen) {
    // A 1040×720 screen less a 32-pixel panel at the top; a 320×430 popover.
    const QRect screen(0, 32, 1040, 688);
    const QSize size(320, 430);
    struct Case {
        const char* where;
        QRect anchor;
        QPoint expected;
    };
    const Case cases[] = {
        {"room below", QRect(100, 80, 90, 24), QPoint(100, 108)},
        // The compose sheet's and the draft card's send row near the bottom.
        {"bottom: above", QRect(100, 660, 90, 24), QPoint(100, 226)},
        {"bottom right: above, moved in", QRect(900, 660, 90, 24), QPoint(720, 226)},
        {"left of the screen: moved in", QRect(-40, 80, 90, 24), QPoint(0, 108)},
        // Too little room either way: the side with more, moved in.
        {"middle of a short screen", QRect(100, 300, 90, 24), QPoint(100, 290)},
    };
    for (const Case& c : cases) {
        QPoint at = SendLaterButton::popoverPosition(c.anchor, size, screen);
        EXPECT_EQ(at, c.expected) << c.where;
        EXPECT_TRUE(screen.contains(QRect(at, size))) << c.where;
    }
    // Larger than the screen: its top-left corner stays on it.
    EXPECT_EQ(SendLaterButton::popoverPosition(QRect(100, 80, 90, 24), QSize(1200, 800), screen),
              QPoint(0, 32));
}

TEST_F(SendLaterTest, ThePopoverOfAControlAtTheScreensBottomIsWhollyOnIt) {
    QScreen* shown = holder->screen();
    ASSERT_NE(shown, nullptr);
    const QRect available = shown->availableGeometry();
    // The window's bottom right at the screen's bottom right, the control
    // at its bottom.
    auto* column = static_cast<QVBoxLayout*>(holder->layout());
    column->insertStretch(0, 1);
    column->setStretch(2, 0);
    holder->setGeometry(QRect(available.right() - 419, available.bottom() - 199, 420, 200));
    settle(20);
    QFrame* popover = pick();
    ASSERT_NE(popover, nullptr);
    settle(20);
    EXPECT_TRUE(available.contains(popover->frameGeometry()))
        << "popover at " << popover->frameGeometry().x() << "," << popover->frameGeometry().y() << " size "
        << popover->frameGeometry().width() << "x" << popover->frameGeometry().height();
    for (const char* name : {"Cancel", "Schedule"}) {
        auto* control = find<QAbstractButton>(popover, name);
        ASSERT_NE(control, nullptr);
        EXPECT_TRUE(available.contains(QRect(control->mapToGlobal(QPoint(0, 0)), control->size()))) << name;
    }
    // The days before today cannot be picked and look it, also those of the
    // month before that the page shows (April 30); the days after today are
    // drawn in ink.
    auto* days = picker()->calendar()->findChild<QTableView*>("qt_calendar_calendarview");
    ASSERT_NE(days, nullptr);
    const QImage drawn = days->viewport()->grab().toImage();
    // How far the day's number stands out from its cell's background (grey
    // levels), in the page's first week (the month before) or after it.
    auto ink = [&](bool firstWeek, int day) {
        QAbstractItemModel* cells = days->model();
        for (int r = 1; r < cells->rowCount(); ++r) {
            if ((r == 1) != firstWeek) continue;
            for (int c = 0; c < cells->columnCount(); ++c) {
                QModelIndex index = cells->index(r, c);
                if (cells->data(index).toInt() != day) continue;
                QRect cell = days->visualRect(index).intersected(drawn.rect());
                const int background = qGray(drawn.pixel(cell.topLeft()));
                int contrast = 0;
                for (int y = cell.top(); y <= cell.bottom(); ++y)
                    for (int x = cell.left(); x <= cell.right(); ++x)
                        contrast = std::max(contrast, std::abs(qGray(drawn.pixel(x, y)) - background));
                return contrast;
            }
        }
        ADD_FAILURE() << "no cell for day " << day;
        return 0;
    };
    const int tomorrow = ink(false, 29);
    for (auto [firstWeek, day] : {std::pair{true, 30}, std::pair{false, 27}})
        EXPECT_LT(2 * ink(firstWeek, day), tomorrow) << "day " << day << " is drawn as if it could be picked";
    picture(popover, "popover");
}

TEST_F(SendLaterTest, ClosingThePopoverOtherwiseSchedulesNothing) {
    QFrame* popover = pick();
    ASSERT_NE(popover, nullptr);
    popover->close();
    settle(20);
    EXPECT_EQ(button->popover(), nullptr);
    EXPECT_TRUE(chosen.empty());
}

} // namespace
