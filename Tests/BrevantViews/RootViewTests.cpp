// The main window's content: the sidebar, the top bar with its status line
// and controls, the banners, the ask bubble, and the sheets and Settings
// requests it presents, on a real model.

#include "ViewTestSupport.h"

#include "Placeholders.h"
#include "RootView.h"
#include "Sidebar.h"
#include "SourceView.h"
#include "TopBar.h"
#include "Components/Palette.h"

#include <QAccessible>
#include <QApplication>
#include <QMessageBox>
#include <QProgressBar>

using namespace brevant;
using namespace brevant::testing;
using namespace brevant::views;

namespace {

// Puts a real model behind the main window and checks that the two follow each other: a test
// changes the model and reads the widgets, or clicks a widget and reads the model. Changes reach
// the widgets at a later turn of the event loop, so settle() or waitUntil() stands between an
// action and its check. show() comes first in each test, since the other helpers use the model and
// window it makes. A held operation keeps the model busy until the test fires the Wakeup it was
// given.
struct RootViewTest : ViewFixture {
    UpdateNotice notice;
    int settingsOpened = 0;
    std::unique_ptr<RootView> root;

    // The model has to exist before the window, which is built on a reference to it. The callback
    // given to the window just counts, so settingsOpened tells how often Settings was asked for.
    // Arguments such as "--demo" go to the model's start. Call it once per test: a second
    // startModel would run while the old window still refers to the model.
    RootView& show(QStringList arguments = {}) {
        startModel(std::move(arguments));
        root = std::make_unique<RootView>(*model, notice, [this] { ++settingsOpened; });
        present(root.get(), {1320, 880});
        return *root;
    }
    // The window refers to the model, a member of the base fixture, so it has to go first.
    ~RootViewTest() override { root.reset(); }

    // Goes through updateState with the accounts aspect, the model's own way of telling its views
    // what changed, and settles so that the top bar is current on return.
    void addAccount(MailAccount account) {
        model->updateState(Aspect::accounts, [&](WorkspaceState& state) { state.accounts.push_back(account); });
        settle();
    }
    // A foreground operation that runs until released.
    std::shared_ptr<Wakeup> holdOperation(std::string title, std::optional<MailProgress> progress = std::nullopt) {
        // Made with an empty stop token, so pressing Stop does not end the wait; only fire() does.
        // That keeps the "Stopping…" state on screen long enough to be checked.
        auto release = std::make_shared<Wakeup>(std::stop_token());
        model->run(std::move(title), [release, progress, shown = model.get()](TaskHandle) -> QCoro::Task<void> {
            // The operation's own progress callback, as the mail transport gets it.
            if (progress) shown->mailProgressHandler(false)(*progress);
            co_await release->wait();
        });
        // Lets the operation start and the top bar show it before the test goes on.
        settle();
        return release;
    }
    QString status() const { return root->topBar()->statusLabel()->text(); }
};

TEST_F(RootViewTest, TheSidebarListsTheDestinationsWithTheirBadgesAndTheStoreCard) {
    auto& view = show({"--demo"});
    Sidebar* sidebar = view.sidebar();
    // Compared with the model's own count, so the sample mail can grow without breaking this.
    EXPECT_EQ(sidebar->storeCount()->text(), QString::number(model->messages().size()) + " messages");
    EXPECT_TRUE(sidebar->item(Destination::today)->isSelected());
    EXPECT_EQ(sidebar->item(Destination::scheduled)->badgeText(), "");

    WorkspaceState changed = model->state();
    // The badge counts entries, so two default-made ones are enough to give "2".
    changed.scheduled = std::vector<ScheduledSend>(2);
    model->setState(changed);
    settle();
    EXPECT_EQ(sidebar->item(Destination::scheduled)->badgeText(), "2");
    // Scheduled mail must not leak into the badges of the other destinations.
    for (Destination other : {Destination::ask, Destination::people, Destination::watches})
        EXPECT_EQ(sidebar->item(other)->badgeText(), "") << rawValue(other);
    picture(&view, "today");

    click(find<NavigationItem>(&view, "Contacts"));
    settle();
    EXPECT_EQ(model->destination(), Destination::people);
    EXPECT_TRUE(sidebar->item(Destination::people)->isSelected());
    EXPECT_FALSE(sidebar->item(Destination::today)->isSelected());
    ASSERT_NE(view.screen(), nullptr);
    // The accessible name tells which screen is up, so this checks the screen itself and not just
    // the selected row in the sidebar.
    EXPECT_EQ(view.screen()->accessibleName(), "Contacts");
    // The screen of a destination is made afresh each time it is chosen.
    QPointer<Screen> contacts = view.screen();
    // The pointer taken above is a QPointer, which Qt clears when its object is destroyed. It can
    // therefore watch the old screen go without dangling.
    model->setDestination(Destination::today);
    // The old screen goes at a later turn, after the new one is built.
    EXPECT_TRUE(waitUntil([&] { return !contacts; }, 10));

    changed.scheduled = std::vector<ScheduledSend>{};
    model->setState(changed);
    settle();
    // A list that is present but empty shows no badge, not "0".
    EXPECT_EQ(sidebar->item(Destination::scheduled)->badgeText(), "");
}

TEST_F(RootViewTest, AnEmptyStoreReadsZeroMessages) {
    auto& view = show();
    EXPECT_EQ(view.sidebar()->storeCount()->text(), "0 messages");
}

// The bubble and the shortcut are two ways to the same destination, and both are withdrawn once
// the user is there.
TEST_F(RootViewTest, TheAskBubbleAndCtrlKLeadToAskAnythingWhichHasNoBubble) {
    auto& view = show();
    QWidget* host = view.findChild<QWidget*>("screenHost");
    ASSERT_TRUE(view.askBubble()->isVisible());
    EXPECT_EQ(view.askBubble()->toolTip(), "Ask anything (Ctrl+K)");
    // The bottom margin keeps the screen's content clear of the bubble. It falls to 0 on Ask
    // anything, where the bubble is hidden.
    EXPECT_EQ(host->layout()->contentsMargins().bottom(), 72);
    click(view.askBubble());
    settle();
    EXPECT_EQ(model->destination(), Destination::ask);
    EXPECT_FALSE(view.askBubble()->isVisible());
    EXPECT_EQ(host->layout()->contentsMargins().bottom(), 0);
    // press() reports whether the shortcut did anything: false here, and true below from another
    // screen.
    EXPECT_FALSE(press(&view, QKeySequence("Ctrl+K"))) << "Ctrl+K does nothing on Ask anything";
    picture(&view, "ask");

    // Leaves Ask anything first, so that the shortcut has somewhere to come from.
    model->setDestination(Destination::watches);
    settle();
    EXPECT_TRUE(press(&view, QKeySequence("Ctrl+K")));
    settle();
    EXPECT_EQ(model->destination(), Destination::ask);
}

TEST_F(RootViewTest, TheStatusLineFollowsAccountsLiveSyncAndTheClock) {
    auto& view = show();
    TopBar* bar = view.topBar();
    EXPECT_EQ(status(), "No accounts connected");
    EXPECT_EQ(bar->dotColour(), Palette::at(Palette::muted(), 0.5));
    EXPECT_FALSE(shows(&view, "New message"));
    // Without an account the Sync button is there but disabled, while "New message" is not shown
    // at all.
    EXPECT_FALSE(find<QAbstractButton>(&view, "Sync")->isEnabled());
    picture(&view, "no-accounts");

    MailAccount work = account("me@example.com");
    addAccount(work);
    EXPECT_EQ(status(), "Live sync on");
    EXPECT_EQ(bar->dotColour(), Palette::signal());
    EXPECT_TRUE(shows(&view, "New message"));
    EXPECT_TRUE(find<QAbstractButton>(&view, "Sync")->isEnabled());

    // One account synced three minutes ago, another never: that one date counts.
    model->updateState(Aspect::accounts | Aspect::preferences, [&](WorkspaceState& state) {
        // With monitoring off the line reads "Manual sync" and adds the time of the last sync. 180
        // seconds before the test clock gives "3 minutes ago", and the second account, which has
        // no date, does not hide it.
        state.preferences.monitoring = false;
        state.accounts[0].lastSync = time->now().adding(-180);
        state.accounts.push_back(account("other@example.com"));
    });
    settle();
    EXPECT_EQ(status(), "Manual sync · synced 3 minutes ago");
    EXPECT_EQ(bar->dotColour(), Palette::at(Palette::muted(), 0.5));
    // A minute later the phrase moves on without any change in the model.
    time->advance(60);
    // The test clock moved, not real time, so the bar's minute tick is called by hand. 180 + 60 =
    // 240 seconds, hence "4 minutes ago".
    bar->minutePassed();
    EXPECT_EQ(status(), "Manual sync · synced 4 minutes ago");
    picture(&view, "manual-sync");
}

// Runs one held operation per kind of progress. The bar can show a share only if there is a total
// to divide by; otherwise it shows just that something is going on.
TEST_F(RootViewTest, MailProgressShowsABarThatIsDeterminateOnlyWhileImportingACount) {
    auto& view = show();
    addAccount(account("me@example.com"));
    QProgressBar* bar = view.topBar()->progressBar();
    // Values are in thousandths: 5 of 20 is 250. 30 of 20 stops at 1000 instead of running past
    // the end, and 0 of 0 has no share, so it counts as indeterminate.
    struct Case {
        MailProgress progress;
        bool determinate;
        int value; // of 1000
    };
    const Case cases[] = {
        {MailProgress::importing(5, 20), true, 250},
        {MailProgress::importing(0, 0), false, 0},
        {MailProgress::importing(30, 20), true, 1000},
        {MailProgress::connecting(), false, 0},
        {MailProgress::searching(), false, 0},
    };
    for (const auto& c : cases) {
        auto release = holdOperation("Syncing your knowledge base", c.progress);
        EXPECT_TRUE(bar->isVisible()) << c.progress.title();
        EXPECT_TRUE(shows(&view, "Stop"));
        // A Qt progress bar whose range is 0 to 0 shows a busy indicator, so a maximum above 0
        // marks the determinate form.
        EXPECT_EQ(bar->maximum() > 0, c.determinate) << c.progress.title();
        // An indeterminate bar has no meaningful value to compare.
        if (c.determinate) {
            EXPECT_EQ(bar->value(), c.value) << c.progress.title();
        }
        EXPECT_EQ(bar->toolTip(), QString::fromStdString(c.progress.title()));
        if (c.value == 250) picture(&view, "quarter");
        release->fire();
        // The operation has to be over before the next case starts its own, and the bar must hide
        // in between.
        ASSERT_TRUE(waitUntil([&] { return !model->busy(); }));
        settle();
        EXPECT_FALSE(bar->isVisible());
    }
}

// The foreground operation ignores the stop request until it is released, which shows the waiting
// state of the button. The background check obeys the request at once, which shows the return to
// the normal status line.
TEST_F(RootViewTest, StopBecomesStoppingAndTheBackgroundHasItsOwnStop) {
    auto& view = show();
    addAccount(account("me@example.com"));
    auto release = holdOperation("Syncing your knowledge base");
    EXPECT_EQ(status(), "Syncing your knowledge base");
    // While an operation runs, Stop takes the place of both Sync and New message.
    EXPECT_FALSE(shows(&view, "Sync"));
    EXPECT_FALSE(shows(&view, "New message"));
    auto* stop = find<QPushButton>(&view, "Stop");
    ASSERT_TRUE(stop && stop->isVisible());
    click(stop);
    settle();
    EXPECT_EQ(stop->text(), "Stopping…");
    // Disabled after the first click, since asking a second time would add nothing.
    EXPECT_FALSE(stop->isEnabled());
    picture(&view, "stopping");
    release->fire();
    ASSERT_TRUE(waitUntil([&] { return !model->busy(); }));
    settle();

    auto background = std::make_shared<Wakeup>(std::stop_token());
    model->runBackground("Reading new mail", [background](TaskHandle task) -> QCoro::Task<void> {
        // Unlike the held operation above, this wait is tied to the task's stop token, so the
        // request to stop is what ends it.
        Wakeup stopped(task->stopToken());
        co_await stopped.wait();
    });
    settle();
    EXPECT_EQ(status(), "Reading new mail");
    // Found by its accessible name, which tells it apart from the foreground Stop, although the
    // text on both is "Stop".
    auto* stopBackground = find<QPushButton>(&view, "Stop background check");
    ASSERT_TRUE(stopBackground && stopBackground->isVisible());
    EXPECT_EQ(stopBackground->text(), "Stop");
    EXPECT_EQ(stopBackground->toolTip(), "Stop this background check");
    click(stopBackground);
    settle();
    EXPECT_FALSE(model->backgroundStatus());
    // With an account present and monitoring on, the line falls back to live sync once nothing
    // runs.
    EXPECT_EQ(status(), "Live sync on");
}

TEST_F(RootViewTest, OnlyTheErrorBannerShowsAndItsDismissClearsBoth) {
    auto& view = show();
    Banner* banner = view.banner();
    EXPECT_FALSE(banner->isVisible());
    model->setNotice("Synced 3 messages.");
    settle();
    EXPECT_TRUE(banner->isVisible());
    EXPECT_FALSE(banner->isError());
    EXPECT_EQ(banner->textLabel()->text(), "Synced 3 messages.");
    // A screen reader hears the sentence, not the word "Banner".
    auto spoken = [&] {
        return QAccessible::queryAccessibleInterface(banner->textLabel())->text(QAccessible::Name);
    };
    EXPECT_EQ(spoken(), "Synced 3 messages.");
    picture(&view, "notice");
    // The notice is still set at this point, so the model holds both and the banner has to prefer
    // the error.
    model->setError("Your workspace could not be opened: disk full");
    settle();
    EXPECT_TRUE(banner->isError());
    EXPECT_EQ(banner->textLabel()->text(), "Your workspace could not be opened: disk full");
    EXPECT_EQ(spoken(), "Your workspace could not be opened: disk full");
    picture(&view, "error");
    click(find<QAbstractButton>(&view, "Dismiss notification"));
    settle();
    // Both must be cleared: if the notice stayed, it would appear in the banner as soon as the
    // error was gone.
    EXPECT_FALSE(model->error());
    EXPECT_FALSE(model->notice());
    EXPECT_FALSE(banner->isVisible());
}

// In the sample workspace "Connect email" stands where Sync would be. Using it leaves the sample,
// loads the user's own workspace and opens Settings, where an account can be added.
TEST_F(RootViewTest, TheSampleWorkspaceSaysSoAndOffersToConnectEmail) {
    auto& view = show({"--demo"});
    ASSERT_TRUE(model->isDemo());
    EXPECT_TRUE(shows(&view, "Connect email"));
    QStringList texts = shownTexts(view.topBar());
    EXPECT_TRUE(texts.contains("Sample workspace"));
    EXPECT_TRUE(texts.contains("· Fictional mail"));
    EXPECT_FALSE(shows(&view, "Sync"));
    picture(&view, "sample");

    auto release = holdOperation("Checking your AI connection");
    texts = shownTexts(view.topBar());
    // The operation's title takes the place of "Sample workspace", but the words about fictional
    // mail stay, so the mail is never presented as real while something runs.
    EXPECT_FALSE(texts.contains("Sample workspace"));
    EXPECT_EQ(status(), "Checking your AI connection");
    EXPECT_TRUE(texts.contains("· Fictional mail"));
    EXPECT_TRUE(shows(&view, "Stop"));
    EXPECT_FALSE(shows(&view, "Connect email"));
    release->fire();
    ASSERT_TRUE(waitUntil([&] { return !model->busy(); }));
    settle();

    click(find<QAbstractButton>(&view, "Connect email"));
    // Leaving the sample starts another load, so the test waits for the end of loading as well as
    // for the sample to be gone.
    ASSERT_TRUE(waitUntil([&] { return !model->isLoading() && !model->isDemo(); }));
    EXPECT_EQ(settingsOpened, 1);
}

TEST_F(RootViewTest, NewMessageOpensTheComposeSheetOnlyWhenNothingRunsAndClosingItWritesBack) {
    auto& view = show();
    addAccount(account("me@example.com"));
    auto release = holdOperation("Syncing your knowledge base");
    model->setShowCompose(false);
    // Asked for through the model, because the New message button is not shown while an operation
    // runs. The request must open nothing.
    model->presentCompose(std::nullopt);
    settle();
    EXPECT_EQ(view.composeSheet(), nullptr);
    release->fire();
    ASSERT_TRUE(waitUntil([&] { return !model->busy(); }));
    settle();

    click(find<QAbstractButton>(&view, "New message"));
    settle();
    ASSERT_NE(view.composeSheet(), nullptr);
    EXPECT_TRUE(view.composeSheet()->isVisible());
    // Window-modal blocks the window the sheet belongs to, not the rest of the application.
    EXPECT_EQ(view.composeSheet()->windowModality(), Qt::WindowModal);
    click(find<QAbstractButton>(view.composeSheet(), "Close"));
    settle();
    // Closing has to reach the model. Otherwise it would still say that a sheet is open while the
    // window has none.
    EXPECT_FALSE(model->showCompose());
    EXPECT_FALSE(model->composeReplacing());
    EXPECT_EQ(view.composeSheet(), nullptr);
}

TEST_F(RootViewTest, EachSettingsRequestOpensSettingsOnceAndIsReset) {
    show();
    // The second request comes as soon as the first has opened Settings,
    // before the view has seen the model's reset published.
    for (int request = 1; request <= 2; ++request) {
        model->setSettingsRequested(true);
        EXPECT_TRUE(waitUntil([&] { return settingsOpened == request; })) << "request " << request;
        // The request is already withdrawn in the model when the count goes up, so the next round
        // can raise a new one at once.
        EXPECT_FALSE(model->settingsRequested());
    }
    // Gives late publications time to arrive: the reset of the second request must not count as a
    // third.
    settle();
    EXPECT_EQ(settingsOpened, 2);
}

TEST_F(RootViewTest, TheSourceSheetFollowsTheModelAndClosingItClearsTheSource) {
    auto& view = show({"--demo"});
    // The sample mail has to hold at least two messages for the switch from one source to the
    // other.
    MailMessage first = model->messages()[0];
    MailMessage second = model->messages()[1];
    model->setSource(first);
    settle();
    ASSERT_NE(view.sourceSheet(), nullptr);
    EXPECT_EQ(view.sourceSheet()->message().id, first.id);
    // Another message replaces the sheet.
    model->setSource(second);
    settle();
    ASSERT_NE(view.sourceSheet(), nullptr);
    EXPECT_EQ(view.sourceSheet()->message().id, second.id);
    click(find<QAbstractButton>(view.sourceSheet(), "Done"));
    settle();
    // The source has to be cleared along with the sheet, or the model would still name a message
    // that is no longer shown.
    EXPECT_FALSE(model->source());
    EXPECT_EQ(view.sourceSheet(), nullptr);
}

// The sheet offers a spam button, and a key meant for something else must not press it. Letters,
// Space and Return are sent to wherever the focus is, and afterwards the sheet and its message
// must be unchanged.
TEST_F(RootViewTest, KeysTypedRightAfterTheSourceSheetOpensPressNothing) {
    WorkspaceState state;
    // The account is stored before the model starts, so the workspace opens with it already there.
    state.accounts = {account("me@example.com")};
    writeState(personal(), state);
    auto& view = show();
    // The full name is needed: inside its own initializer the variable message already hides the
    // function of the same name.
    MailMessage message = brevant::testing::message("m1", "spam@example.net", time->now());
    model->setSource(message);
    settle();
    SourceView* sheet = view.sourceSheet();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(sheet->spamButton()->isVisible());
    // The focus is settled only once the sheet is the active window; checking earlier could read
    // the main window's focus.
    ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == sheet; }));
    // These three checks cover the ways a key can press a button in Qt: Space presses the focused
    // one, and Return in a dialog presses the default or an auto-default one.
    EXPECT_NE(QApplication::focusWidget(), sheet->spamButton());
    EXPECT_FALSE(sheet->spamButton()->isDefault());
    EXPECT_FALSE(sheet->spamButton()->autoDefault());
    // A user who starts typing, then presses Space and Return, where the focus is.
    auto typeAt = [&](auto send) {
        // Looked up anew for each key, since an earlier key may have moved the focus. With no
        // focused widget the key goes to the active window.
        QWidget* target =
            QApplication::focusWidget() ? QApplication::focusWidget() : QApplication::activeWindow();
        // A failed ASSERT leaves the lambda, not the test, but it still keeps a null target from
        // reaching send().
        ASSERT_NE(target, nullptr);
        send(target);
        settle(20);
    };
    typeAt([](QWidget* target) { QTest::keyClicks(target, "a b"); });
    typeAt([](QWidget* target) { QTest::keyClick(target, Qt::Key_Space); });
    typeAt([](QWidget* target) { QTest::keyClick(target, Qt::Key_Return); });
    settle();
    EXPECT_EQ(sheet->findChild<QMessageBox*>("confirmation"), nullptr)
        << "no spam confirmation was asked for";
    EXPECT_FALSE(model->busy());
    EXPECT_EQ(view.sourceSheet(), sheet);
    ASSERT_TRUE(model->source());
    EXPECT_EQ(model->source()->id, message.id);
    picture(sheet, "typed");
}

TEST_F(RootViewTest, TheFirstRunSheetClosesOnlyThroughItsOwnButton) {
    auto& view = show();
    model->setShowOnboarding(true);
    settle();
    ASSERT_NE(view.onboardingSheet(), nullptr);
    // Qt dialogs close on Escape unless told otherwise, so the sheet has to refuse the key itself.
    QTest::keyClick(view.onboardingSheet(), Qt::Key_Escape);
    settle();
    EXPECT_TRUE(model->showOnboarding());
    EXPECT_TRUE(view.onboardingSheet()->isVisible());
    picture(view.onboardingSheet(), "");
    click(find<QAbstractButton>(view.onboardingSheet(), "Skip"));
    settle();
    // Skip writes back to the model, so the sheet is not asked for again by the same flag.
    EXPECT_FALSE(model->showOnboarding());
}

// The version in the notice drives the row: a value shows it with that version in the text, and no
// value hides it. A click calls the install handler once.
TEST_F(RootViewTest, TheUpdateRowShowsWhileAnUpdateWaits) {
    auto& view = show();
    int installs = 0;
    notice.install = [&] { ++installs; };
    EXPECT_FALSE(shows(&view, "Update available"));
    notice.setVersion(QString("1.2"));
    settle();
    // Found by the start of its text; the version is appended to the visible label.
    auto* row = find<PlainButton>(&view, "Update available");
    ASSERT_TRUE(row && row->isVisible());
    EXPECT_EQ(row->text(), "Update available · 1.2");
    EXPECT_EQ(row->toolTip(), "See what's new and install the update");
    picture(&view, "");
    click(row);
    EXPECT_EQ(installs, 1);
    notice.setVersion(std::nullopt);
    settle();
    // The row is hidden rather than destroyed, so the pointer found above is still good here.
    EXPECT_FALSE(row->isVisible());
}

} // namespace

namespace {

// Keyboard-only use: on every screen of the sample workspace, every control
// that Tab reaches looks different while it has the focus, so that a person
// without a mouse can see where the next Space or Return goes.
TEST_F(RootViewTest, EveryControlTabReachesShowsThatItHasTheFocus) {
    // The sample workspace fills the screens, so that there are controls for Tab to reach.
    auto& view = show({"--demo"});
    for (Destination destination : {Destination::today, Destination::ask, Destination::people,
                                    Destination::watches, Destination::scheduled}) {
        std::string name(rawValue(destination));
        model->setDestination(destination);
        // The new screen has to be built before the walk starts, or the stops of the previous one
        // would be counted.
        settle();
        TabStops stops = walkTabStops(&view);
        picture(&view, name);
        // Guards the next check: a walk that reached nothing would have no unmarked stops and
        // would pass without testing anything.
        EXPECT_GT(stops.count, 5) << name;
        // Lists the controls that looked the same with and without the focus, under the name of
        // their screen.
        EXPECT_TRUE(stops.unmarked.isEmpty()) << name << ":\n" << stops.unmarked.join("\n").toStdString();
    }
}

} // namespace
