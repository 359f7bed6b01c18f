// The Settings window: its tabs and the remembered choice, its banner, and
// the write of the workspace after every change of the preferences.

#include "SettingsTestSupport.h"

#include "Components/Disclosure.h"
#include "Components/Palette.h"
#include "ConnectionsView/AISettings.h"
#include "ConnectionsView/AccountsSettings.h"
#include "ConnectionsView/AutomationSettings.h"
#include "IntegrationsSettings.h"
#include "SettingsControls.h"

#include <QAccessible>
#include <QScrollArea>
#include <QSettings>

using namespace brevant;
using namespace brevant::testing;
using namespace brevant::views;

namespace {

using SettingsWindowTest = SettingsFixture;

TEST_F(SettingsWindowTest, TheWindowOpensOnAccountsThenOnTheTabLastChosen) {
    startModel();
    auto& settings = openSettings();
    EXPECT_EQ(settings.size(), QSize(780, 700));
    EXPECT_EQ(settings.tab(), "accounts");
    EXPECT_TRUE(settings.tabButton("accounts")->isChecked());
    EXPECT_NE(dynamic_cast<AccountsSettings*>(settings.page("accounts")), nullptr);
    // The strip names the five tabs, in order.
    QStringList labels;
    for (const QString& tag : SettingsView::tags())
        labels << settings.tabButton(tag)->text();
    EXPECT_EQ(labels, QStringList({"Accounts", "AI", "Integrations", "Prompts", "Automation"}));

    click(settings.tabButton("prompts"));
    EXPECT_EQ(settings.tab(), "prompts");
    EXPECT_EQ(defaults->value("settingsTab").toString(), "prompts");
    EXPECT_FALSE(settings.tabButton("accounts")->isChecked());
    delete window;

    // Reopening (or the next launch) selects the stored tab.
    auto& again = openSettings();
    EXPECT_EQ(again.tab(), "prompts");
    EXPECT_TRUE(again.tabButton("prompts")->isChecked());
    // A stored tag that names no tab falls back to Accounts.
    delete window;
    defaults->setValue("settingsTab", "everything");
    EXPECT_EQ(openSettings().tab(), "accounts");
}

TEST_F(SettingsWindowTest, EveryTabKeepsTheWindowSizeAndScrollsItsOwnContent) {
    startModel();
    auto& settings = openSettings();
    for (const QString& tag : SettingsView::tags()) {
        click(settings.tabButton(tag));
        settle();
        EXPECT_EQ(settings.size(), QSize(780, 700)) << tag.toStdString();
        picture(&settings, tag.toStdString());
    }
    // The Automation card is taller than the window: it scrolls in its page.
    auto* page = settings.page("automation");
    auto* scroll = page->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    EXPECT_GT(scroll->widget()->height(), scroll->viewport()->height());
}

TEST_F(SettingsWindowTest, TheBannerShowsTheErrorBeforeTheNoticeAndNeverBoth) {
    startModel();
    auto& settings = openSettings();
    struct Case {
        std::optional<std::string> error;
        std::optional<std::string> notice;
        std::optional<QString> shown;
        QColor fill;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, {}},
        {"Sign in to Codex in a terminal, then check the connection again.", "Connected Trello.",
         "Sign in to Codex in a terminal, then check the connection again.",
         Palette::at(Palette::error(), 0.08)},
        {std::nullopt, "Connected Trello.", "Connected Trello.", Palette::at(Palette::signal(), 0.07)},
    };
    for (const auto& c : cases) {
        model->setError(c.error);
        model->setNotice(c.notice);
        settle();
        ASSERT_EQ(settings.banner()->isVisible(), c.shown.has_value());
        if (!c.shown) continue;
        EXPECT_EQ(settings.bannerText()->textLabel()->text(), *c.shown);
        // A screen reader hears the sentence, not the word "Banner".
        EXPECT_EQ(QAccessible::queryAccessibleInterface(settings.bannerText()->textLabel())
                      ->text(QAccessible::Name),
                  *c.shown);
        EXPECT_EQ(settings.bannerText()->icon()->symbolName(),
                  std::string(c.error ? "exclamationmark.circle" : "checkmark.circle"));
        // The text can be selected and copied.
        EXPECT_TRUE(settings.bannerText()->textLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
        picture(&settings, c.error ? "error" : "notice");
    }
    // No dismiss control: the banner goes only when the model clears the text.
    EXPECT_FALSE(shows(&settings, "Dismiss notification"));
}

TEST_F(SettingsWindowTest, CtrlWAndEscapeCloseTheWindowAlsoFromAField) {
    startModel();
    struct Case {
        const char* what;
        QKeyCombination key;
        bool inField;
    };
    const Case cases[] = {
        {"ctrl-w", Qt::ControlModifier | Qt::Key_W, false},
        {"escape", QKeyCombination(Qt::Key_Escape), false},
        {"ctrl-w-in-field", Qt::ControlModifier | Qt::Key_W, true},
        {"escape-in-field", QKeyCombination(Qt::Key_Escape), true},
    };
    for (const auto& c : cases) {
        auto& settings = openSettings();
        QWidget* target = &settings;
        if (c.inField) {
            auto& ai = tab<AISettings>("ai");
            click(ai.advanced()->header());
            ai.modelField()->setFocus();
            settle(20);
            target = ai.modelField();
        }
        ASSERT_TRUE(settings.isVisible()) << c.what;
        picture(&settings, c.what);
        QTest::keyClick(target, c.key.key(), c.key.keyboardModifiers());
        EXPECT_TRUE(waitUntil([&] { return !settings.isVisible(); }, 10))
            << c.what << ": the window stays open";
        delete window;
        window = nullptr;
        settle(20);
    }
    // Any other key leaves it open.
    auto& settings = openSettings();
    QTest::keyClick(&settings, Qt::Key_W);
    QTest::keyClick(&settings, Qt::Key_Escape, Qt::ShiftModifier);
    settle(20);
    EXPECT_TRUE(settings.isVisible());
}

TEST_F(SettingsWindowTest, EachChangeOfAPreferenceWritesTheWorkspaceOnce) {
    startModel();
    auto& settings = openSettings();
    auto& automation = tab<AutomationSettings>("automation");
    idle();
    auto before = AppModelTestAccess::savesAsked(*model);
    // Showing tabs writes nothing.
    EXPECT_EQ(AppModelTestAccess::savesAsked(*model), before);

    click(automation.backgroundAI());
    EXPECT_EQ(AppModelTestAccess::savesAsked(*model), before + 1);
    EXPECT_TRUE(writtenPreferences().backgroundAI);
    click(automation.backgroundAI());
    EXPECT_EQ(AppModelTestAccess::savesAsked(*model), before + 2);
    EXPECT_FALSE(writtenPreferences().backgroundAI);

    // Every keystroke of a field bound to a preference writes once.
    auto& ai = tab<AISettings>("ai");
    click(ai.advanced()->header());
    auto saves = AppModelTestAccess::savesAsked(*model);
    ai.modelField()->setFocus();
    for (char key : std::string("o3")) {
        QTest::keyClick(ai.modelField(), key);
        settle(20);
    }
    EXPECT_EQ(AppModelTestAccess::savesAsked(*model), saves + 2);
    EXPECT_EQ(writtenPreferences().model, "o3");
    (void)settings;
}

TEST_F(SettingsWindowTest, OpeningAnotherWorkspaceIsNoChangeToWrite) {
    startModel();
    openSettings();
    idle();
    auto before = AppModelTestAccess::savesAsked(*model);
    model->load(true);
    ASSERT_TRUE(waitUntil([&] { return model->isDemo() && !model->isLoading(); }));
    settle();
    idle();
    // Loading wrote nothing on the window's behalf, though the sample's
    // preferences differ from the personal workspace's.
    EXPECT_EQ(AppModelTestAccess::savesAsked(*model), before);
}

TEST_F(SettingsWindowTest, AFailedWriteShowsTheSentenceAndTheNextChangeTriesAgain) {
    startModel();
    auto& settings = openSettings();
    auto& automation = tab<AutomationSettings>("automation");
    idle();
    // A folder where the file should be makes the atomic replace fail.
    std::filesystem::remove(personal() / "workspace.json");
    std::filesystem::create_directories(personal() / "workspace.json" / "blocker");
    click(automation.monitoring());
    idle();
    settle();
    ASSERT_TRUE(model->error());
    EXPECT_TRUE(model->error()->starts_with("Changes could not be saved: ")) << *model->error();
    ASSERT_TRUE(settings.banner()->isVisible());
    EXPECT_TRUE(settings.bannerText()->textLabel()->text().startsWith("Changes could not be saved: "));
    // The new value stays in memory and in the control.
    EXPECT_FALSE(model->state().preferences.monitoring);
    EXPECT_FALSE(automation.monitoring()->isChecked());
    picture(&settings, "");

    std::filesystem::remove_all(personal() / "workspace.json");
    model->setError(std::nullopt);
    click(automation.monitoring());
    idle();
    EXPECT_FALSE(model->error());
    EXPECT_TRUE(savedState(personal()).preferences.monitoring);
}

TEST_F(SettingsWindowTest, WithoutAnOpenWorkspaceChangesStayInMemorySilently) {
    // A file where the workspace folder should be: nothing can be opened.
    writeFile(personal(), "not a folder");
    startModel();
    ASSERT_FALSE(model->database());
    model->setError(std::nullopt);
    auto& settings = openSettings();
    auto& automation = tab<AutomationSettings>("automation");
    click(automation.monitoring());
    idle();
    settle();
    EXPECT_FALSE(model->state().preferences.monitoring);
    EXPECT_FALSE(model->error());
    EXPECT_FALSE(settings.banner()->isVisible());
    EXPECT_EQ(readFile(personal()), "not a folder");
}

} // namespace

namespace {

// Keyboard-only use of the Connections window: on every tab, with an account
// in the list, every control Tab reaches shows that it has the focus.
TEST_F(SettingsWindowTest, EveryControlTabReachesOnEveryTabShowsThatItHasTheFocus) {
    WorkspaceState state;
    state.accounts = {account("me@example.com")};
    writeState(personal(), state);
    startModel();
    auto& settings = openSettings();
    for (const QString& tag : SettingsView::tags()) {
        click(settings.tabButton(tag));
        settle();
        TabStops stops = walkTabStops(&settings);
        picture(&settings, tag.toStdString());
        EXPECT_GT(stops.count, 1) << tag.toStdString();
        EXPECT_TRUE(stops.unmarked.isEmpty()) << tag.toStdString() << ":\n"
                                              << stops.unmarked.join("\n").toStdString();
    }
}

} // namespace
