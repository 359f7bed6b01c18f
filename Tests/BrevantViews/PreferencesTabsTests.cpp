// The AI, Prompts and Automation tabs: the controls over the preferences,
// what a switch stores, the prompt overrides, the connection check, and what
// a running operation disables.

#include "SettingsTestSupport.h"

#include "Components/Disclosure.h"
#include "ConnectionsView/AISettings.h"
#include "ConnectionsView/AutomationSettings.h"
#include "FakeAITool.h"
#include "SettingsControls.h"

#include <QLabel>
#include <QPlainTextEdit>

using namespace brevant;
using namespace brevant::testing;
using namespace brevant::views;

namespace {

using PreferencesTabsTest = SettingsFixture;

// ---- AI ----

TEST_F(PreferencesTabsTest, SwitchingTheProviderClearsThePathAndTheStatusAndChangesTheCommand) {
    startModel();
    // The path is stored before the tab opens, so that the provider switch has something to clear.
    model->updateState(Aspect::preferences,
                       [](WorkspaceState& state) { state.preferences.executablePath = "/opt/tools/codex"; });
    model->setAIStatus("Codex is installed and signed in.");
    openSettings();
    auto& ai = tab<AISettings>("ai");
    // Segment 0 is Codex and segment 1 is Claude.
    EXPECT_EQ(ai.providerPicker()->current(), 0);
    EXPECT_EQ(ai.signInCommand()->text(), "codex login");
    EXPECT_EQ(ai.statusLabel()->text(), "Codex is installed and signed in.");
    // The executable and model fields sit under this disclosure.
    click(ai.advanced()->header());
    EXPECT_EQ(ai.executableField()->text(), "/opt/tools/codex");
    EXPECT_EQ(ai.executableField()->placeholderText(), "Auto-detect codex");
    EXPECT_EQ(ai.modelField()->placeholderText(), "Provider default");
    EXPECT_TRUE(shownTexts(&ai).contains("Sign in from a terminal:"));
    picture(window, "codex");

    // One click has to change the provider and drop what belonged to the old one. The path named
    // the Codex program, and the status sentence spoke of Codex, so neither holds for Claude.
    click(ai.providerPicker()->segment(1));
    EXPECT_EQ(model->state().preferences.provider, AIProvider::claude);
    EXPECT_EQ(model->state().preferences.executablePath, "");
    EXPECT_EQ(ai.executableField()->text(), "");
    EXPECT_EQ(ai.executableField()->placeholderText(), "Auto-detect claude");
    EXPECT_EQ(model->aiStatus(), "Check your CLI connection");
    EXPECT_EQ(ai.statusLabel()->text(), "Check your CLI connection");
    EXPECT_EQ(ai.signInCommand()->text(), "claude auth login");
    // The command is meant for a terminal, so its label must let the mouse select the text.
    EXPECT_TRUE(ai.signInCommand()->textInteractionFlags() & Qt::TextSelectableByMouse);
    // The state in memory was checked above; this reads what was stored.
    EXPECT_EQ(writtenPreferences().provider, AIProvider::claude);
    picture(window, "claude");
}

// The preference has three states: absent, off and on. Absent shows as on, so the first click
// stores false and the second stores true.
TEST_F(PreferencesTabsTest, SmartSearchShowsOnUntilSetAndAlwaysStoresWhatWasChosen) {
    startModel();
    openSettings();
    auto& ai = tab<AISettings>("ai");
    // Nothing is stored yet, although the switch shows on in the next check.
    ASSERT_FALSE(model->state().preferences.smartSearch);
    EXPECT_TRUE(ai.smartSearch()->isChecked());
    click(ai.smartSearch());
    // Compared with false itself, because an absent value would also pass EXPECT_FALSE.
    EXPECT_EQ(model->state().preferences.smartSearch, false);
    click(ai.smartSearch());
    EXPECT_EQ(model->state().preferences.smartSearch, true) << "it does not become absent again";
    EXPECT_EQ(writtenPreferences().smartSearch, true);
}

// The refusal is a sentence under the field, not a change to the input: the text is stored as
// typed, and the sentence shows for as long as the name starts with a dash.
TEST_F(PreferencesTabsTest, AModelNameThatWouldReadAsAnOptionIsRefusedInPlainWords) {
    startModel();
    openSettings();
    auto& ai = tab<AISettings>("ai");
    click(ai.advanced()->header());
    EXPECT_FALSE(ai.modelProblem()->isVisible());
    type(ai.modelField(), "--yolo");
    EXPECT_EQ(model->state().preferences.model, "--yolo") << "kept as typed";
    ASSERT_TRUE(ai.modelProblem()->isVisible());
    EXPECT_EQ(ai.modelProblem()->text(),
              "A model name can’t start with “-”. Enter the name as the provider writes "
              "it, or leave Model empty for the provider’s default.");
    picture(window, "");
    type(ai.modelField(), "gpt-5");
    EXPECT_FALSE(ai.modelProblem()->isVisible());
}

TEST_F(PreferencesTabsTest, CheckConnectionAsksTheToolAndShowsItsAnswer) {
    FakeAITool tool;
    startModel();
    // The stored path leads the check to the fake program, so no installed CLI is needed.
    model->updateState(Aspect::preferences, [&](WorkspaceState& state) {
        state.preferences.provider = AIProvider::claude;
        state.preferences.executablePath = tool.path("claude");
    });
    // The fake prints this JSON on its standard output, and the check turns a true loggedIn into
    // the "signed in" sentence.
    tool.scenario("claude", {{"stdout", R"({"loggedIn":true})"}});
    openSettings();
    auto& ai = tab<AISettings>("ai");
    click(find<QAbstractButton>(&ai, "Check connection"));
    // The check runs as an operation. Once it is over, settle() lets the label and the banner
    // catch up with the model.
    ASSERT_TRUE(waitUntil([&] { return !model->busy(); }));
    settle();
    EXPECT_EQ(ai.statusLabel()->text(), "Claude is installed and signed in.");
    EXPECT_EQ(window->bannerText()->textLabel()->text(), "Claude is installed and signed in.");
    // The answer alone would not show which command was run, so the recorded arguments are
    // compared too.
    EXPECT_EQ(tool.record("claude")["arguments"], nlohmann::json({"auth", "status"}));

    // A tool that cannot be found: the model's sentence is the error.
    model->updateState(Aspect::preferences, [&](WorkspaceState& state) {
        state.preferences.executablePath = (tool.folder() / "missing").string();
    });
    click(find<QAbstractButton>(&ai, "Check connection"));
    ASSERT_TRUE(waitUntil([&] { return !model->busy(); }));
    settle();
    EXPECT_EQ(window->bannerText()->textLabel()->text(),
              "Claude CLI was not found. Install it, sign in, then choose its executable in Connections.");
    picture(window, "");
}

// ---- Prompts ----

TEST(PromptBinding, AnOverrideExistsOnlyWhileItDiffersFromTheDefault) {
    Preferences preferences;
    const std::string builtIn(defaultText(PromptKey::briefing));
    // With no table of overrides at all, the built-in text is what is read.
    EXPECT_EQ(PromptsSettings::promptText(preferences, PromptKey::briefing), builtIn);

    // The first override creates the table and is stored under the name of its key, "briefing".
    PromptsSettings::writePrompt(preferences, PromptKey::briefing, builtIn + " Keep it short.");
    ASSERT_TRUE(preferences.prompts);
    EXPECT_EQ(preferences.prompts->at("briefing"), builtIn + " Keep it short.");
    // Typing the default back removes the override, and the table with it.
    PromptsSettings::writePrompt(preferences, PromptKey::briefing, builtIn);
    EXPECT_FALSE(preferences.prompts);
    // An emptied editor is an (empty) override.
    PromptsSettings::writePrompt(preferences, PromptKey::replies, "");
    ASSERT_TRUE(preferences.prompts);
    // The presence of an entry decides, not its content: an empty override reads as empty and does
    // not fall back to the built-in text.
    EXPECT_EQ(PromptsSettings::promptText(preferences, PromptKey::replies), "");
    // Reset keeps an emptied table.
    PromptsSettings::resetPrompt(preferences, PromptKey::replies);
    ASSERT_TRUE(preferences.prompts);
    EXPECT_TRUE(preferences.prompts->empty());
    // An empty table reads like an absent one: the built-in text comes back in both cases.
    EXPECT_EQ(PromptsSettings::promptText(preferences, PromptKey::replies),
              std::string(defaultText(PromptKey::replies)));
    // No trimming: the default with a trailing space is an override.
    PromptsSettings::writePrompt(preferences, PromptKey::profile,
                                 std::string(defaultText(PromptKey::profile)) + " ");
    EXPECT_TRUE(preferences.prompts->count("profile"));
}

// Follows one prompt through the editor: typing "!" creates an override, deleting it removes the
// override with its table, emptying the text stores an empty override, and Reset restores the
// default but leaves an empty table.
TEST_F(PreferencesTabsTest, EditingAPromptMarksItEditedAndTypingTheDefaultBackUndoesThat) {
    startModel();
    openSettings();
    auto& prompts = tab<PromptsSettings>("prompts");
    // Titles and captions, in order.
    const std::vector<std::pair<PromptKey, QString>> captions = {
        {PromptKey::assistant, "Used for every answer, briefing, and check."},
        {PromptKey::briefing, "What the briefing picks out of recent mail."},
        {PromptKey::replies, "Which new mail gets a suggested reply draft."},
        {PromptKey::profile, "What a person’s profile covers."},
    };
    // A fresh workspace has no overrides, so no caption carries the "Edited." suffix and no Reset
    // button shows.
    for (const auto& [key, caption] : captions) {
        EXPECT_EQ(prompts.section(key).caption->text(), caption);
        EXPECT_FALSE(prompts.section(key).reset->isVisible());
    }
    EXPECT_TRUE(shows(&prompts, "Assistant voice"));
    EXPECT_TRUE(shows(&prompts, "People profiles"));

    auto& replies = prompts.section(PromptKey::replies);
    click(replies.disclosure->header());
    ASSERT_TRUE(replies.editor->isVisible());
    EXPECT_EQ(replies.editor->toPlainText().toStdString(), std::string(defaultText(PromptKey::replies)));
    replies.editor->setFocus();
    // The caret goes to the end so that the "!" is appended, which the stored text is compared
    // with below.
    replies.editor->moveCursor(QTextCursor::End);
    QTest::keyClicks(replies.editor, "!");
    settle();
    EXPECT_EQ(replies.caption->text(), "Which new mail gets a suggested reply draft. Edited.");
    EXPECT_TRUE(replies.reset->isVisible());
    ASSERT_TRUE(model->state().preferences.prompts);
    EXPECT_EQ(writtenPreferences().prompts->at("replies"),
              std::string(defaultText(PromptKey::replies)) + "!");
    picture(window, "edited");

    // Deleting the character again restores the default text exactly.
    QTest::keyClick(replies.editor, Qt::Key_Backspace);
    settle();
    EXPECT_EQ(replies.caption->text(), "Which new mail gets a suggested reply draft.");
    EXPECT_FALSE(replies.reset->isVisible());
    // The table is absent again, not merely empty, because the text equals the default character
    // for character.
    EXPECT_FALSE(model->state().preferences.prompts);

    // An emptied editor keeps an empty override; Reset brings the default back.
    replies.editor->selectAll();
    QTest::keyClick(replies.editor, Qt::Key_Delete);
    settle();
    EXPECT_EQ(replies.caption->text(), "Which new mail gets a suggested reply draft. Edited.");
    // The stored value is the empty string; the entry itself must exist, or at() would throw.
    EXPECT_EQ(model->state().preferences.prompts->at("replies"), "");
    click(replies.reset);
    // Reset has to refill the editor as well as drop the override, or the text on screen would
    // differ from the prompt in use.
    EXPECT_EQ(replies.editor->toPlainText().toStdString(), std::string(defaultText(PromptKey::replies)));
    EXPECT_FALSE(replies.reset->isVisible());
    ASSERT_TRUE(model->state().preferences.prompts);
    // The table stays, empty, as resetPrompt leaves it in the binding test above.
    EXPECT_TRUE(model->state().preferences.prompts->empty());
    EXPECT_TRUE(writtenPreferences().prompts->empty());
}

// ---- Automation ----

TEST_F(PreferencesTabsTest, AFreshWorkspaceShowsTheDefaultsAndEachSwitchStoresAnExplicitValue) {
    startModel();
    openSettings();
    auto& automation = tab<AutomationSettings>("automation");
    // Nothing has been chosen yet, so these are the values shown for a new workspace: monitoring,
    // the update for important mail and the watch checks are on, and the switches that use
    // background AI or change mail on the server are off.
    EXPECT_TRUE(automation.monitoring()->isChecked());
    EXPECT_EQ(automation.interval()->currentText(), "15 minutes");
    EXPECT_TRUE(automation.briefImportant()->isChecked());
    EXPECT_TRUE(automation.autoWatches()->isChecked());
    EXPECT_FALSE(automation.backgroundAI()->isChecked());
    EXPECT_FALSE(automation.markBriefedRead()->isChecked());
    EXPECT_FALSE(automation.moveSpamToJunk()->isChecked());
    EXPECT_EQ(automation.notificationsButton()->text(), "Enable notifications");
    // Each switch is looked up by its sentence, so a reworded label fails here and the message
    // names it.
    for (const char* label :
         {"Get new mail as it arrives", "Update right away for mail from people I usually act on",
          "When new mail arrives, check it against your watch topics",
          "When new mail arrives, also update the briefing, draft replies, and refresh top profiles",
          "Mark mail as read on the server after it goes into a briefing",
          "Move mail I mark as spam to the server’s Junk folder"})
        EXPECT_NE(find<ToggleSwitch>(&automation, label), nullptr) << label;
    picture(window, "");

    // Pairs a switch with a reader of the preference behind it. The readers return an optional so
    // that plain and optional preferences go through the same loop.
    struct Case {
        ToggleSwitch* control;
        std::function<std::optional<bool>(const Preferences&)> stored;
    };
    const Case cases[] = {
        {automation.briefImportant(), [](const Preferences& p) { return p.briefImportant; }},
        {automation.autoWatches(), [](const Preferences& p) { return p.autoWatches; }},
        {automation.markBriefedRead(), [](const Preferences& p) { return p.markBriefedRead; }},
        {automation.moveSpamToJunk(), [](const Preferences& p) { return p.moveSpamToJunk; }},
        {automation.backgroundAI(), [](const Preferences& p) { return std::optional<bool>(p.backgroundAI); }},
        {automation.monitoring(), [](const Preferences& p) { return std::optional<bool>(p.monitoring); }},
    };
    for (const auto& c : cases) {
        // The starting value is read from the switch, because the preference may still be absent
        // while the switch shows its default.
        bool before = c.control->isChecked();
        click(c.control);
        // An absent optional equals neither true nor false, so this fails if the click stored
        // nothing.
        EXPECT_EQ(c.stored(model->state().preferences), !before) << c.control->accessibleName().toStdString();
        // The second click returns to the starting value, which must now be stored even where it
        // equals the default.
        click(c.control);
        EXPECT_EQ(c.stored(model->state().preferences), before) << "an explicit value, never absent again";
    }
    // This switch began as on, so after two clicks true must be in the stored preferences too.
    EXPECT_EQ(writtenPreferences().briefImportant, true);
}

// Below an hour the label counts minutes, 60 is plain "hour" without a number, and longer values
// are whole hours: 120 gives 2 and 180 gives 3. The picker does not offer 180, but it still has a
// label.
TEST(IntervalLabels, MinutesTheHourAndHours) {
    const std::pair<qint64, QString> cases[] = {{5, "5 minutes"}, {15, "15 minutes"}, {30, "30 minutes"},
                                                {60, "hour"},     {120, "2 hours"},   {180, "3 hours"}};
    for (const auto& [minutes, label] : cases)
        EXPECT_EQ(AutomationSettings::intervalLabel(minutes), label) << minutes;
}

TEST_F(PreferencesTabsTest, TheIntervalPickerOffersFiveChoicesAndLeavesAnOtherStoredValueAlone) {
    startModel();
    // 45 is not among the five choices, so the picker has nothing to select for it.
    model->updateState(Aspect::preferences,
                       [](WorkspaceState& state) { state.preferences.intervalMinutes = 45; });
    // Saved before the tab opens, so that the later check compares against a value that was really
    // stored.
    model->save();
    openSettings();
    auto& automation = tab<AutomationSettings>("automation");
    QStringList choices;
    for (int i = 0; i < automation.interval()->count(); ++i)
        choices << automation.interval()->itemText(i);
    EXPECT_EQ(choices, QStringList({"5 minutes", "15 minutes", "30 minutes", "hour", "2 hours"}));
    // Qt uses index -1 for a combo box with nothing selected. Falling back to the nearest choice
    // would misstate the stored value.
    EXPECT_EQ(automation.interval()->currentIndex(), -1) << "no choice shows for 45";
    // Gives a write caused by merely opening the tab time to happen before the stored value is
    // read.
    idle();
    EXPECT_EQ(writtenPreferences().intervalMinutes, 45) << "showing the tab changes nothing";
    // Index 3 is "hour", so 60 replaces the 45. An actual choice is what may overwrite an unusual
    // value.
    automation.interval()->setCurrentIndex(3);
    settle();
    EXPECT_EQ(model->state().preferences.intervalMinutes, 60);
    EXPECT_EQ(writtenPreferences().intervalMinutes, 60);
}

// Turning notifications off is a plain change of the preference. The sign that no permission was
// asked for is that the model has no notice afterwards.
TEST_F(PreferencesTabsTest, TurnOffAsksNothingOfTheDesktop) {
    startModel();
    model->updateState(Aspect::preferences,
                       [](WorkspaceState& state) { state.preferences.notifications = true; });
    // The preference is set before the tab opens, so the button starts as "Turn off" without going
    // through the enabling step.
    openSettings();
    auto& automation = tab<AutomationSettings>("automation");
    EXPECT_EQ(automation.notificationsButton()->text(), "Turn off");
    click(automation.notificationsButton());
    EXPECT_FALSE(model->state().preferences.notifications);
    EXPECT_EQ(automation.notificationsButton()->text(), "Enable notifications");
    EXPECT_FALSE(model->notice()) << "no permission flow ran";
}

TEST_F(PreferencesTabsTest, WhileAnOperationRunsEveryControlOfTheThreeTabsIsDisabled) {
    startModel();
    openSettings();
    // The three tabs are fetched before the operation starts, so the same widgets are seen
    // enabled, disabled and enabled again.
    auto& ai = tab<AISettings>("ai");
    auto& prompts = tab<PromptsSettings>("prompts");
    auto& automation = tab<AutomationSettings>("automation");
    auto hold = holdOperation("Syncing your knowledge base");
    // In Qt a disabled widget disables its children, so checking a card covers the controls inside
    // it. One button and one picker segment are then checked directly.
    for (QWidget* card : {ai.card(), prompts.card(), automation.card()})
        EXPECT_FALSE(card->isEnabled());
    EXPECT_FALSE(automation.notificationsButton()->isEnabled());
    EXPECT_FALSE(ai.providerPicker()->segment(1)->isEnabled());
    picture(window, "busy");
    // The cards must come back when the operation ends, without the tabs being opened again.
    release(hold);
    for (QWidget* card : {ai.card(), prompts.card(), automation.card()})
        EXPECT_TRUE(card->isEnabled());
}

} // namespace
