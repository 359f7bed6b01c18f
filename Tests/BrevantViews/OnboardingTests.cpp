// The first-run sheet: its three steps and their buttons, Return, finishing
// (the user default first, then what a button names), the AI tool's line and
// the connection check against the stand-in tool.

#include "SettingsTestSupport.h"

#include "Components/Palette.h"
#include "Components/Surfaces.h"
#include "FakeAITool.h"
#include "OnboardingView.h"
#include "RootView.h"
#include "SettingsControls.h"

#include <QCloseEvent>
#include <QLabel>
#include <QSettings>
#include <QWindow>
#include <QtTest/qtestspontaneevent.h>

#include <sys/stat.h>

using namespace brevant;
using namespace brevant::testing;
using namespace brevant::views;

namespace {

struct OnboardingTest : SettingsFixture {
    // The sheet opened last. It may be deleted when it closes, so tests that press a way out watch
    // it through a QPointer instead.
    OnboardingView* sheet = nullptr;

    // Needs startModel() first, because the sheet is built on the current model.
    OnboardingView& openSheet() {
        sheet = new OnboardingView(*model);
        present(sheet, sheet->size());
        return *sheet;
    }
    // Lists the accessible names of the current step's buttons. isVisibleTo() leaves out those
    // hidden within the sheet, whether or not the sheet itself is on screen. findChildren()
    // follows the object tree and not the layout, so the names are sorted before they are
    // compared.
    QStringList shownButtons() const {
        QStringList names;
        for (QAbstractButton* button : sheet->findChildren<QAbstractButton*>())
            // The provider picker's segments are not buttons of the step.
            if (button->isVisibleTo(sheet) && !button->accessibleName().isEmpty() &&
                button->accessibleName() != "Codex" && button->accessibleName() != "Claude")
                names << button->accessibleName();
        names.sort();
        return names;
    }
    // Sets provider and path in a single update, so the pair belongs together, then lets events
    // run so that the sheet's tool line can follow before a test reads it.
    void usePath(const std::string& path, AIProvider provider) {
        model->updateState(Aspect::preferences, [&](WorkspaceState& state) {
            state.preferences.provider = provider;
            state.preferences.executablePath = path;
        });
        settle();
    }
};

TEST_F(OnboardingTest, ThreeStepsWithTheirButtonsTheEyebrowAndTheIndicator) {
    startModel();
    auto& view = openSheet();
    EXPECT_EQ(view.size(), QSize(640, 700));
    struct Step {
        QString eyebrow;
        QStringList buttons;
    };
    const Step steps[] = {
        {"WELCOME · 1 OF 3", {"Continue", "Skip"}},
        {"WELCOME · 2 OF 3", {"Back", "Check connection", "Continue", "Skip"}},
        {"WELCOME · 3 OF 3",
         {"Add account", "Back", "Connect Veltro", "Later", "Skip", "Try sample workspace"}},
    };
    for (int index = 0; index < 3; ++index) {
        EXPECT_EQ(view.step(), index);
        EXPECT_EQ(view.eyebrow()->text(), steps[index].eyebrow);
        QStringList expected = steps[index].buttons;
        // Sorted like the result of shownButtons(), which lets the table above list the buttons in
        // any order.
        expected.sort();
        EXPECT_EQ(shownButtons(), expected) << index;
        picture(&view, "step-" + std::to_string(index + 1));
        // The third step has no Continue, so the loop presses it twice and ends on step index 2,
        // where the checks below pick up.
        if (index < 2) click(find<QAbstractButton>(&view, "Continue"));
    }
    EXPECT_TRUE(shows(&view, "Passwords stay in your computer’s keyring."));
    click(find<QAbstractButton>(&view, "Back"));
    // Back is pressed twice, one step at a time, to show that it returns through the middle step
    // and doesn't jump to the start.
    EXPECT_EQ(view.step(), 1);
    click(find<QAbstractButton>(&view, "Back"));
    EXPECT_EQ(view.step(), 0);
    EXPECT_TRUE(shows(&view, "Today"));
    EXPECT_TRUE(shows(&view, "Watch topics"));
}

TEST_F(OnboardingTest, ReturnContinuesOnTheFirstTwoStepsOnly) {
    startModel();
    auto& view = openSheet();
    // Three presses, two moves: the first goes from 0 to 1, the second from 1 to 2, and the third
    // must leave the sheet on 2.
    for (int expected : {1, 2, 2}) {
        QTest::keyClick(&view, Qt::Key_Return);
        ASSERT_TRUE(waitUntil([&] { return view.step() == expected; }, 5)) << expected;
        // On the third press the wait above is true at once, so only this pause and the second
        // check would catch a step that changes late.
        settle(150);
        EXPECT_EQ(view.step(), expected);
    }
    EXPECT_TRUE(view.isVisible()) << "Return on the mail step presses nothing";
    // Escape does not close the sheet.
    QTest::keyClick(&view, Qt::Key_Escape);
    settle();
    EXPECT_TRUE(view.isVisible());
}

TEST_F(OnboardingTest, TheDesktopsCloseButtonKeepsTheSheetButQuittingClosesIt) {
    startModel();
    auto& view = openSheet();
    picture(&view, "open");
    // The window manager's close button (a close event from the desktop).
    QWindow* window = view.windowHandle();
    ASSERT_NE(window, nullptr);
    // Qt marks events from the window system as spontaneous, and that flag tells this close from
    // one the program asks for. Code can't normally set it; QSpontaneKeyEvent is the Qt Test
    // helper that can.
    QCloseEvent fromDesktop;
    QSpontaneKeyEvent::setSpontaneous(&fromDesktop);
    // Sent to the QWindow and not to the widget, since that is where the platform's close events
    // enter Qt.
    QCoreApplication::sendEvent(window, &fromDesktop);
    settle();
    EXPECT_FALSE(fromDesktop.isAccepted());
    EXPECT_TRUE(view.isVisible()) << "the desktop closed the welcome sheet";
    // Quitting closes every window; the sheet does not hold the app open.
    EXPECT_TRUE(view.close());
    settle();
    EXPECT_FALSE(view.isVisible());
    // The flag stays unset, so leaving by quitting doesn't count as having finished the welcome.
    EXPECT_FALSE(defaults->value(OnboardingView::kCompleteKey).toBool()) << "quitting is no way through";
}

TEST_F(OnboardingTest, EveryWayOutMarksOnboardingDoneBeforeItsOwnAction) {
    struct Case {
        const char* button;
        int step;
        // Runs after the sheet has closed and checks what the button itself set off. It is empty
        // where the checks shared by all cases are enough.
        std::function<void(AppModel&)> expect;
    };
    const std::vector<Case> cases = {
        {"Skip", 0, [](AppModel& model) { EXPECT_FALSE(model.isDemo()); }},
        {"Skip", 1, [](AppModel&) {}},
        {"Later", 2, [](AppModel& model) { EXPECT_FALSE(model.settingsRequested()); }},
        {"Add account", 2, [](AppModel& model) { EXPECT_TRUE(model.settingsRequested()); }},
        {"Try sample workspace", 2,
         [](AppModel& model) {
             // The sample workspace loads asynchronously, so being in demo mode isn't enough;
             // loading has to have ended too.
             EXPECT_TRUE(waitUntil([&] { return model.isDemo() && !model.isLoading(); }));
         }},
    };
    for (const auto& c : cases) {
        // The previous round wrote this default, and with it still set the new model would not
        // count as a first start.
        defaults->remove("onboardingComplete");
        startModel();
        ASSERT_TRUE(model->showOnboarding()) << "a new user's first start";
        auto& view = openSheet();
        // Turns null if the sheet is deleted on closing, so the check below can accept either a
        // deleted or a hidden sheet.
        QPointer<OnboardingView> alive(&view);
        for (int i = 0; i < c.step; ++i)
            click(find<QAbstractButton>(&view, "Continue"));
        bool completeAtPress = false;
        // The default is written before the button's own action starts.
        QObject::connect(model.get(), &AppModel::changed, [&] {
            // Latches at the first change signal that finds the default already true. Were the
            // default written only after the last signal raised by the press, the flag would stay
            // false and the test would fail.
            if (!completeAtPress) completeAtPress = defaults->value("onboardingComplete").toBool();
        });
        click(find<QAbstractButton>(&view, c.button));
        EXPECT_TRUE(defaults->value("onboardingComplete").toBool()) << c.button;
        EXPECT_TRUE(completeAtPress) << c.button;
        EXPECT_FALSE(model->showOnboarding()) << c.button;
        EXPECT_TRUE(!alive || !alive->isVisible()) << c.button << ": the sheet closed";
        c.expect(*model);
        // A window with a parent (a pop-up list) goes with that parent.
        std::vector<QPointer<QWidget>> windows;
        // A copy taken before anything is deleted. Deleting one window can take others with it,
        // and their QPointers then turn null and are skipped instead of being deleted twice.
        for (QWidget* window : QApplication::topLevelWidgets())
            windows.emplace_back(window);
        for (const QPointer<QWidget>& window : windows)
            if (window && !window->parentWidget()) delete window.data();
        // Lets what the deleted windows left in the event queue run out before the next round
        // starts a new model.
        settle();
    }
    // Once done, a later start raises no sheet.
    startModel();
    // No default is removed this time, so the new model finds the one that the last case wrote.
    EXPECT_FALSE(model->showOnboarding());
}

TEST_F(OnboardingTest, ConnectVeltroClosesTheSheetThenStartsTheSignIn) {
    startModel();
    auto& view = openSheet();
    QPointer<OnboardingView> alive(&view);
    click(find<QAbstractButton>(&view, "Continue"));
    click(find<QAbstractButton>(&view, "Continue"));
    // The first two presses only reach the mail step; this third one both finishes onboarding and
    // starts the sign-in.
    click(find<QAbstractButton>(&view, "Connect Veltro"));
    EXPECT_TRUE(defaults->value("onboardingComplete").toBool());
    EXPECT_TRUE(!alive || !alive->isVisible());
    // The sign-in started after the sheet closed: it runs, or has already
    // failed against the service that this test does not start.
    EXPECT_TRUE(model->busy() == "Connecting Veltro…" || model->error());
    model->cancel();
    // cancel() need not end the work at once, so the wait is for busy() to clear, whichever way
    // the sign-in ended.
    ASSERT_TRUE(waitUntil([&] { return !model->busy(); }, 60));
    // Cancelled or failed, the attempt has to leave a message; a sign-in that stops without a word
    // fails here.
    EXPECT_TRUE(model->error() || model->notice());
}

TEST_F(OnboardingTest, TheToolLineFollowsTheProviderAndTheCustomPath) {
    FakeAITool tool;
    startModel();
    auto& view = openSheet();
    click(find<QAbstractButton>(&view, "Continue"));
    // A custom path that is not executable is "not found", whatever the search path holds.
    std::string notExecutable = (tool.folder() / "codex-copy").string();
    // The content is a valid script, so the file mode of 0644, which has no execute bit, is all
    // that makes it unusable.
    writeFile(notExecutable, "#!/bin/sh\n");
    ::chmod(notExecutable.c_str(), 0644);
    usePath(notExecutable, AIProvider::codex);
    EXPECT_FALSE(view.toolFound());
    EXPECT_EQ(view.toolLine()->textLabel()->text(), "Codex CLI not found");
    EXPECT_EQ(view.toolLine()->icon()->symbolName(), std::string("exclamationmark.circle"));
    EXPECT_EQ(view.hintLead()->text(), "Install the Codex CLI, then run");
    EXPECT_EQ(view.hintCommand()->text(), "codex login");
    EXPECT_TRUE(shownTexts(&view).contains("in a terminal."));
    picture(&view, "not-found");

    // The other outcome: a tool that can run gives "found", and the hint turns from installing to
    // signing in, with the command of the chosen provider.
    usePath(tool.path("claude"), AIProvider::claude);
    EXPECT_TRUE(view.toolFound());
    EXPECT_EQ(view.toolLine()->textLabel()->text(), "Claude CLI found");
    EXPECT_EQ(view.hintLead()->text(), "If you haven’t signed in, run");
    EXPECT_EQ(view.hintCommand()->text(), "claude auth login");

    // Choosing the other provider clears the path and saves.
    click(view.providerPicker()->segment(0));
    EXPECT_EQ(model->state().preferences.provider, AIProvider::codex);
    // The old path led to the Claude tool. If it were kept, Codex would be looked for at another
    // provider's executable.
    EXPECT_EQ(model->state().preferences.executablePath, "");
    // Reads the written preferences, not the model's memory, so a change that was never saved
    // fails here.
    EXPECT_EQ(writtenPreferences().provider, AIProvider::codex);
    EXPECT_TRUE(view.hintCommand()->text() == "codex login");
}

TEST_F(OnboardingTest, TheCheckRunsTheToolShowsCheckingAndKeepsTheEarlierLineUntilItEnds) {
    FakeAITool tool;
    startModel();
    auto& view = openSheet();
    click(find<QAbstractButton>(&view, "Continue"));
    usePath(tool.path("claude"), AIProvider::claude);

    struct Case {
        nlohmann::json scenario;
        bool ok;
        std::string line;
    };
    // Signed out takes clear evidence: a readable loggedIn of false, or a failing exit code.
    // Output that can't be parsed still counts as signed in when the tool exits normally, as the
    // second case shows.
    const Case cases[] = {
        {{{"stdout", R"({"loggedIn":true,"authMethod":"claude.ai"})"}},
         true,
         "Claude is installed and signed in."},
        {{{"stdout", "not json at all"}}, true, "Claude is installed and signed in."},
        {{{"stdout", R"({"loggedIn":false})"}},
         false,
         "Claude is installed but signed out. Run claude auth login in a terminal."},
        {{{"exit", 1}}, false, "Sign in to Claude in a terminal, then check the connection again."},
    };
    for (const auto& c : cases) {
        nlohmann::json scenario = c.scenario;
        // The delay keeps the check running long enough for the assertions just after the click to
        // see the sheet in its checking state.
        scenario["sleep"] = 0.6;
        tool.scenario("claude", scenario);
        click(view.checkButton());
        // Read straight after the click, with no wait, so the button must already be disabled and
        // can't start a second check.
        EXPECT_TRUE(view.checking());
        EXPECT_EQ(view.checkButton()->text(), "Checking…");
        EXPECT_FALSE(view.checkButton()->isEnabled());
        // The provider picker stays usable while a check runs.
        EXPECT_TRUE(view.providerPicker()->isEnabled());
        ASSERT_TRUE(waitUntil([&] { return !view.checking(); }, 30)) << c.line;
        // Has to be an ASSERT, as the lines below dereference the status.
        ASSERT_TRUE(view.status());
        EXPECT_EQ(view.status()->ok, c.ok) << c.line;
        EXPECT_EQ(view.status()->text, c.line);
        // The model and the sheet each hold the result, and both must carry the same sentence.
        EXPECT_EQ(model->aiStatus(), c.line);
        EXPECT_EQ(view.statusLine()->textLabel()->text(), QString::fromStdString(c.line));
        EXPECT_EQ(view.statusLine()->icon()->symbolName(),
                  std::string(c.ok ? "checkmark.circle.fill" : "xmark.circle"));
        EXPECT_EQ(view.checkButton()->text(), "Check connection");
        if (c.ok) picture(&view, "signed-in");
    }
    // The last case in the table is a failing one, so the sheet now shows its signed-out line.
    picture(&view, "signed-out");

    // No tool at all.
    click(view.providerPicker()->segment(0));
    EXPECT_FALSE(view.status()) << "a provider change clears the line";
    EXPECT_EQ(model->state().preferences.executablePath, "") << "and the custom path";
    // This path names a file that was never created, so the check ends with "not found" and not
    // with a sign-in message.
    usePath((tool.folder() / "missing").string(), AIProvider::codex);
    click(view.checkButton());
    ASSERT_TRUE(waitUntil([&] { return !view.checking(); }, 30));
    EXPECT_EQ(view.status()->text,
              "Codex CLI was not found. Install it, sign in, then choose its executable in Connections.");
}

TEST_F(OnboardingTest, ACheckThatOutlivesTheSheetStillSetsTheModelsStatus) {
    FakeAITool tool;
    startModel();
    usePath(tool.path("codex"), AIProvider::codex);
    // The delay of 0.8 lets Skip close the sheet while the tool is still running. No output is
    // set, so the normal exit alone has to count as signed in.
    tool.scenario("codex", {{"sleep", 0.8}});
    auto& view = openSheet();
    click(find<QAbstractButton>(&view, "Continue"));
    click(view.checkButton());
    click(find<QAbstractButton>(&view, "Skip"));
    // Only the model is asked, because the sheet that started the check may no longer exist.
    ASSERT_TRUE(waitUntil([&] { return model->aiStatus() == "Codex is installed and signed in."; }, 30));
    // One check ran; the sheet's usage meter may also have read the Codex plan.
    int checks = 0;
    // Sorts the recorded runs by their arguments: "login status" is a check, "app-server" is the
    // one other call allowed, and anything else fails with its arguments printed.
    for (const auto& run : tool.records("codex")) {
        if (run["arguments"] == nlohmann::json({"login", "status"}))
            ++checks;
        else
            EXPECT_TRUE(run["arguments"] == nlohmann::json({"app-server"})) << run["arguments"].dump();
    }
    EXPECT_EQ(checks, 1);
}

TEST_F(OnboardingTest, TheMainWindowPresentsTheSheetAndSkipClosesIt) {
    startModel();
    // The notice and the counter are declared before the main window, so they are destroyed after
    // it; the window is given the notice, and its callback refers to the counter.
    UpdateNotice notice;
    int settingsOpened = 0;
    RootView root(*model, notice, [&] { ++settingsOpened; });
    present(&root, {1320, 880});
    ASSERT_TRUE(model->showOnboarding());
    ASSERT_NE(root.onboardingSheet(), nullptr);
    // dynamic_cast gives null for any other kind of widget, so this proves the type on which the
    // static_cast further down relies.
    EXPECT_NE(dynamic_cast<OnboardingView*>(root.onboardingSheet()), nullptr);
    // "Add account" asks the main window for Settings.
    auto* sheet = root.onboardingSheet();
    click(find<QAbstractButton>(sheet, "Continue"));
    click(find<QAbstractButton>(sheet, "Continue"));
    click(find<QAbstractButton>(sheet, "Add account"));
    settle();
    EXPECT_EQ(root.onboardingSheet(), nullptr);
    // Exactly 1: the request has to reach the main window's callback, and only once.
    EXPECT_EQ(settingsOpened, 1);
    // "Show welcome" brings it back, on the first step.
    model->setShowOnboarding(true);
    // The main window puts the sheet up in answer to the model's change, so events have to run
    // before it can be found.
    settle();
    ASSERT_NE(root.onboardingSheet(), nullptr);
    // The earlier sheet was left on its third step, so 0 shows that the position isn't carried
    // over.
    EXPECT_EQ(static_cast<OnboardingView*>(root.onboardingSheet())->step(), 0);
    click(find<QAbstractButton>(root.onboardingSheet(), "Skip"));
    settle();
    EXPECT_EQ(root.onboardingSheet(), nullptr);
    // Skip has to clear the model's flag as well as remove the sheet, or the two would disagree
    // about whether the welcome is showing.
    EXPECT_FALSE(model->showOnboarding());
}

} // namespace
