// The Accounts tab: account rows and their texts, the actions and what
// disables them, the removal question, the workspace row, and the spam list
// with "Not spam".

#include "SettingsTestSupport.h"

#include "Components/Disclosure.h"
#include "ConnectionsView/AccountEditor.h"
#include "ConnectionsView/AccountsSettings.h"

#include "Database.h"

#include <QLabel>

using namespace brevant;
using namespace brevant::testing;
using namespace brevant::views;

namespace {

// Drives the accounts page of the settings window and compares what it shows with the account data
// behind it. The text functions are tested on plain MailAccount values; the other tests start a
// model, open the page through accountsTab() and read rows, buttons and labels back from the
// widgets. Tests change accounts through updateState(), and a page that is already open needs
// settle() or waitUntil() before it shows the change. Tests that need spam write it to the mail
// database before startModel(), inside a block that ends the database object first.
struct AccountsTabTest : SettingsFixture {
    AccountsSettings& accountsTab() {
        openSettings();
        return tab<AccountsSettings>("accounts");
    }
    // Collects the texts of all labels below the row, at any depth, so one comparison covers the
    // title, subtitle and sync line together. A missing row gives an empty list, which fails the
    // comparison instead of crashing on a null widget.
    QStringList rowTexts(AccountsSettings& page, const UUID& id) {
        QStringList texts;
        QWidget* row = page.accountRow(id);
        if (!row) return texts;
        for (QLabel* label : row->findChildren<QLabel*>())
            texts << label->text();
        return texts;
    }
};

// Builds an account with one or more addresses; the list must not be empty, because front() is
// read unconditionally. The first address doubles as the account's own email, and the ids count up
// from zero, so three emails give addr-0, addr-1 and addr-2.
MailAccount hosted(std::vector<std::string> emails) {
    MailAccount made;
    made.name = "Veltro";
    made.email = emails.front();
    made.provider = MailProvider::veltro;
    std::vector<VeltroAddress> addresses;
    for (std::size_t i = 0; i < emails.size(); ++i)
        addresses.push_back({"addr-" + std::to_string(i), emails[i], std::nullopt});
    made.addresses = addresses;
    return made;
}

// Each variant is a copy of `named` with one field changed, so a wrong text points to that field
// alone.
TEST(AccountRowTexts, TitleSubtitleAndSyncLineFollowTheAccount) {
    MailAccount named = brevant::testing::account("ann@example.com");
    named.name = "Work";
    named.mailbox = "INBOX";
    MailAccount unnamed = named;
    unnamed.name = "";
    // An unset Sent folder and an empty one mean different things: unset adds nothing to the
    // subtitle, while the empty name set below for `sentMissing` adds "no Sent folder found".
    MailAccount sentFound = named;
    sentFound.sentMailbox = "Sent Items";
    MailAccount sentMissing = named;
    sentMissing.sentMailbox = "";
    MailAccount synced = named;
    // This is 20:26:40 UTC, and New York is four hours behind in May, which gives 16:26; the
    // expected line drops the 40 seconds. The expectation therefore holds only when the tests run
    // in that time zone.
    synced.lastSync = Date::fromUnix(1780000000); // 4:26 PM on May 28, 2026 in New York

    struct Case {
        const char* what;
        MailAccount account;
        QString title;
        QString subtitle;
        QString syncLine;
    };
    // One hosted address is shown as it is, while three are replaced by their count. The synced
    // line has a narrow no-break space (U+202F) before PM, so an ordinary space there would not
    // match.
    const Case cases[] = {
        {"named, Sent not looked up", named, "Work", "ann@example.com · INBOX", "Ready to sync"},
        {"no name: the address", unnamed, "ann@example.com", "ann@example.com · INBOX", "Ready to sync"},
        {"Sent found", sentFound, "Work", "ann@example.com · INBOX + Sent Items", "Ready to sync"},
        {"Sent missing", sentMissing, "Work", "ann@example.com · INBOX · no Sent folder found",
         "Ready to sync"},
        {"synced", synced, "Work", "ann@example.com · INBOX", "Synced May 28, 2026, 4:26\u202fPM"},
        {"hosted, one address", hosted({"me@veltro.example"}), "Veltro",
         "me@veltro.example · Veltro Inbox and Sent", "Ready to sync"},
        {"hosted, three addresses", hosted({"a@veltro.example", "b@veltro.example", "c@veltro.example"}),
         "Veltro", "3 addresses · Veltro Inbox and Sent", "Ready to sync"},
    };
    // The checks are EXPECT and carry the row's label, so one failing account does not hide the
    // results of the others.
    for (const auto& c : cases) {
        EXPECT_EQ(AccountsSettings::title(c.account), c.title) << c.what;
        EXPECT_EQ(AccountsSettings::subtitle(c.account), c.subtitle) << c.what;
        EXPECT_EQ(AccountsSettings::syncLine(c.account), c.syncLine) << c.what;
    }
}

TEST_F(AccountsTabTest, WithoutAccountsTheTabExplainsAndOffersOnlyConnecting) {
    startModel();
    auto& page = accountsTab();
    EXPECT_TRUE(shows(&page,
                      "Veltro Inbox, Gmail, iCloud, or custom IMAP / SMTP. Passwords and sign-ins are stored "
                      "in the keyring."));
    EXPECT_TRUE(shows(&page, "Connect Veltro"));
    EXPECT_TRUE(shows(&page, "Add account"));
    // Syncing and writing need an account, so these buttons are absent here and not merely
    // disabled; compare the busy test, where they exist but are disabled.
    EXPECT_FALSE(shows(&page, "Sync now"));
    EXPECT_FALSE(shows(&page, "Write a message"));
    EXPECT_FALSE(page.spamList()->isVisible()) << "nothing is marked as spam";
    EXPECT_TRUE(shows(&page, "Stored on this computer"));
    EXPECT_TRUE(shows(&page, "Show welcome"));
    EXPECT_TRUE(shows(&page, "Try sample workspace"));

    // The details fold open under their title.
    const QString details =
        "IMAP accounts use a password or app password and index one folder plus Sent; add another "
        "connection for Archive. Veltro signs in through your browser and indexes received and "
        "sent mail for each Inbox mailbox. Revoke it anytime under Integrations in Veltro.";
    EXPECT_FALSE(shows(&page, details));
    // The text was checked as not shown just before, so finding it after this click proves that
    // the click unfolded it.
    click(find<QAbstractButton>(&page, "Connection details"));
    EXPECT_TRUE(shows(&page, details));
    settle(200); // the chevron's turn
    picture(window, "");
}

TEST_F(AccountsTabTest, AccountsAreListedInStoredOrderWithTheirActions) {
    startModel();
    MailAccount work = brevant::testing::account("work@example.com");
    MailAccount home = brevant::testing::account("home@example.com");
    // Without a name the title falls back to the address, so the expected texts of this row hold
    // the address twice, once as title and once in the subtitle.
    home.name = "";
    home.sentMailbox = "Sent";
    // The accounts are in the state before accountsTab() opens the page, so the first rows need no
    // settle(). The order given here is the order that the page has to keep.
    model->updateState(Aspect::accounts, [&](WorkspaceState& state) { state.accounts = {work, home}; });
    auto& page = accountsTab();
    EXPECT_FALSE(shows(&page,
                       "Veltro Inbox, Gmail, iCloud, or custom IMAP / SMTP. Passwords and sign-ins are "
                       "stored in the keyring."));
    EXPECT_EQ(rowTexts(page, work.id), QStringList({"Work", "work@example.com · INBOX", "Ready to sync"}));
    EXPECT_EQ(rowTexts(page, home.id),
              QStringList({"home@example.com", "home@example.com · INBOX + Sent", "Ready to sync"}));
    EXPECT_TRUE(shows(&page, "Sync now"));
    EXPECT_TRUE(shows(&page, "Write a message"));
    picture(window, "");

    // A row keeps its widget when the list changes around it.
    QPointer<QWidget> homeRow = page.accountRow(home.id);
    model->updateState(Aspect::accounts, [&](WorkspaceState& state) {
        // The sync time is set before the swap because index 1 is still the home account here;
        // after the swap the same index would be the work account.
        state.accounts[1].lastSync = time->now();
        std::swap(state.accounts[0], state.accounts[1]);
    });
    settle();
    // A QPointer becomes null when its widget is deleted, so a row that was destroyed and built
    // again cannot pass by landing at the same address.
    EXPECT_EQ(page.accountRow(home.id), homeRow.data());
    // Only the seven characters of "Synced " are compared, since the rest depends on the fixture's
    // clock. The earlier text, "Ready to sync", would give "Ready t".
    EXPECT_EQ(rowTexts(page, home.id).last().left(7), "Synced ");

    // "Write a message" opens the compose sheet for a new message.
    AppModelTestAccess::setComposeFrom(*model, "old@example.com");
    model->setError("Left over.");
    click(find<QAbstractButton>(&page, "Write a message"));
    EXPECT_TRUE(model->showCompose());
    EXPECT_FALSE(model->composeFrom());
    EXPECT_FALSE(model->error());
}

TEST_F(AccountsTabTest, TabReachesEachAccountAndItsButtonsWhereTheListShowsThem) {
    startModel();
    auto& page = accountsTab();
    // Accounts added after the tab was built.
    MailAccount first = brevant::testing::account("first@example.com");
    MailAccount second = brevant::testing::account("second@example.com");
    // The rows come into being after the page's fixed buttons. Qt puts a new widget at the end of
    // the focus chain by default, so the page has to set the order itself for the rows to come
    // before "Sync now".
    model->updateState(Aspect::accounts, [&](WorkspaceState& state) { state.accounts = {first, second}; });
    settle();
    ASSERT_NE(page.accountRow(second.id), nullptr);
    std::vector<QWidget*> stops;
    window->setFocus();
    // Presses Tab from widget to widget and records each stop. The walk ends when the focus is
    // lost or a widget comes up a second time, which means the chain has gone round; 200 steps
    // bound it in case neither happens.
    for (int step = 0; step < 200; ++step) {
        // Before anything has taken the focus there is no focus widget, so the key press goes to
        // the window itself.
        QWidget* from = QApplication::focusWidget() ? QApplication::focusWidget() : window;
        QTest::keyClick(from, Qt::Key_Tab);
        QWidget* focused = QApplication::focusWidget();
        if (!focused || std::find(stops.begin(), stops.end(), focused) != stops.end()) break;
        stops.push_back(focused);
    }
    // Where in the walk a control is: the first stop inside `part`.
    auto reached = [&](QWidget* part) -> int {
        // A row is a container whose buttons take the focus, so a stop counts when it is the part
        // itself or lies anywhere inside it. A part that is never reached gives -1.
        for (std::size_t index = 0; index < stops.size(); ++index)
            if (stops[index] == part || part->isAncestorOf(stops[index])) return static_cast<int>(index);
        return -1;
    };
    int add = reached(find<QAbstractButton>(&page, "Add account"));
    int firstRow = reached(page.accountRow(first.id));
    int secondRow = reached(page.accountRow(second.id));
    int syncNow = reached(find<QAbstractButton>(&page, "Sync now"));
    ASSERT_GE(add, 0);
    ASSERT_GE(firstRow, 0) << "the first account's buttons are never reached";
    EXPECT_LT(add, firstRow);
    // No separate check for -1 is needed on the second row: firstRow is at least 0 by now, so -1
    // fails here. In the same way a missed "Sync now" fails the last comparison.
    EXPECT_LT(firstRow, secondRow);
    EXPECT_LT(secondRow, syncNow);
}

TEST_F(AccountsTabTest, RemovalAsksFirstAndOnlyTheActionRemoves) {
    startModel();
    MailAccount work = brevant::testing::account("work@example.com");
    // With no name set, the question has to name the account by its address, which the expected
    // text below relies on.
    work.name = "";
    model->updateState(Aspect::accounts, [&](WorkspaceState& state) { state.accounts = {work}; });
    model->save();
    auto& page = accountsTab();
    auto* trash = find<QAbstractButton>(page.accountRow(work.id), "Disconnect and remove local mail");
    ASSERT_NE(trash, nullptr);
    EXPECT_EQ(trash->toolTip(), "Disconnect and remove local mail");

    click(trash);
    QMessageBox* box = confirmation(window);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Disconnect work@example.com?");
    EXPECT_EQ(box->informativeText(),
              "This removes the account’s local messages and credentials, plus derived "
              "chats, profiles, and briefings. Server mail stays unchanged.");
    // The page remembers a pending removal as long as the question is open. Every answer must
    // clear it, and only the removing one may touch the accounts.
    ASSERT_TRUE(page.removing());
    picture(box, "question");
    answer(box, "Cancel");
    EXPECT_FALSE(page.removing());
    EXPECT_EQ(model->state().accounts.size(), 1u);
    // Return takes Cancel.
    click(trash);
    // The dialog's default button is the harmless one, so a Return pressed out of habit closes the
    // question and leaves the account in place.
    pressReturn(confirmation(window));
    EXPECT_EQ(confirmation(window), nullptr);
    EXPECT_FALSE(page.removing());
    EXPECT_EQ(model->state().accounts.size(), 1u);

    click(trash);
    answer(confirmation(window), "Disconnect and remove local data");
    // The removal finishes some time after the answer, so the test waits for the state to change.
    // The row is checked only after a further settle(), because the page follows the state with a
    // delay.
    ASSERT_TRUE(waitUntil([&] { return model->state().accounts.empty(); }));
    EXPECT_FALSE(page.removing());
    settle();
    EXPECT_EQ(page.accountRow(work.id), nullptr);
}

TEST_F(AccountsTabTest, WhileAnOperationRunsOnlyShowWelcomeStaysUsable) {
    {
        // The block destroys this database object before startModel() runs, so the message and its
        // mark are already stored when the model starts.
        MailDatabase base(personal());
        MailMessage spam = brevant::testing::message("spam-1", "offers@shop.example", time->now());
        base.upsert({spam});
        // Marks by message id, with no sender given. One marked message is enough to make the spam
        // list visible, which the test needs in order to see the list being disabled.
        base.setSpam(std::nullopt, {"spam-1"}, true);
    }
    startModel();
    MailAccount work = brevant::testing::account("work@example.com");
    model->updateState(Aspect::accounts, [&](WorkspaceState& state) { state.accounts = {work}; });
    auto& page = accountsTab();
    // The list appears only once the marks have been read, which happens after the page is built;
    // checking it at once could find it still hidden.
    ASSERT_TRUE(waitUntil([&] { return page.spamList()->isVisible(); }));
    // Keeps the model busy until release(hold), so everything between the two calls sees the page
    // as it is during a sync.
    auto hold = holdOperation("Syncing your knowledge base");
    for (const char* name :
         {"Connect Veltro", "Add account", "Sync now", "Write a message", "Try sample workspace"})
        EXPECT_FALSE(find<QAbstractButton>(&page, name)->isEnabled()) << name;
    EXPECT_FALSE(page.accountRow(work.id)->isEnabled());
    EXPECT_FALSE(page.spamList()->isEnabled());
    EXPECT_TRUE(find<QAbstractButton>(&page, "Show welcome")->isEnabled());
    picture(window, "busy");
    // The click is made while the operation is still held, which proves that the button works and
    // does not only look enabled.
    click(find<QAbstractButton>(&page, "Show welcome"));
    EXPECT_TRUE(model->showOnboarding());
    release(hold);
    EXPECT_TRUE(find<QAbstractButton>(&page, "Add account")->isEnabled());
    EXPECT_TRUE(page.spamList()->isEnabled());
}

TEST_F(AccountsTabTest, AddingFromTheSampleOpensThePersonalWorkspaceFirst) {
    startModel({"--demo"});
    ASSERT_TRUE(model->isDemo());
    auto& page = accountsTab();
    // The same place offers the opposite workspace: "Open personal workspace" while the sample is
    // open, and "Try sample workspace" once the personal one is.
    EXPECT_TRUE(shows(&page, "Open personal workspace"));
    click(find<QAbstractButton>(&page, "Add account"));
    ASSERT_NE(page.editor(), nullptr);
    EXPECT_TRUE(page.editing());
    // The editor is open straight after the click, but the change of workspace goes on behind it.
    // Both conditions are needed: the sample must be gone and the personal workspace must have
    // finished loading.
    ASSERT_TRUE(waitUntil([&] { return !model->isDemo() && !model->isLoading(); }));
    settle();
    EXPECT_TRUE(shows(&page, "Try sample workspace"));
    // The editor starts from a new account.
    EXPECT_EQ(page.editor()->account().imapPort, 993);
    EXPECT_EQ(page.editor()->account().email, "");
    click(page.editor()->fields().cancel);
    settle();
    EXPECT_FALSE(page.editing());
    EXPECT_EQ(page.editor(), nullptr);

    // The workspace button switches back.
    click(find<QAbstractButton>(&page, "Try sample workspace"));
    ASSERT_TRUE(waitUntil([&] { return model->isDemo() && !model->isLoading(); }));
}

TEST_F(AccountsTabTest, TheSpamListShowsSendersThenMessagesAndNotSpamRestoresThem) {
    {
        MailDatabase base(personal());
        // Dated 86400 seconds, one day, before the fixture's now. That puts it on May 27 and the
        // other message on May 28, which fixes both the expected order and the dates in the row
        // texts.
        MailMessage named =
            brevant::testing::message("m-named", "deals@shop.example", time->now().adding(-86400));
        named.senderName = "Shop Deals";
        named.subject = "Half price today";
        MailMessage bare = brevant::testing::message("m-bare", "noreply@tracker.example", time->now());
        bare.subject = "Your parcel";
        MailMessage fromSender = brevant::testing::message("m-sender", "news@lists.example", time->now());
        base.upsert({named, bare, fromSender});
        // A mark on a sender takes an address and no message ids; the call below does the reverse.
        // The two kinds end up as different rows in the list.
        base.setSpam(std::string("news@lists.example"), {}, true);
        base.setSpam(std::nullopt, {"m-named", "m-bare"}, true);
    }
    startModel();
    auto& page = accountsTab();
    views::SpamList* spam = page.spamList();
    ASSERT_TRUE(waitUntil([&] { return spam->isVisible(); }));
    EXPECT_TRUE(shows(spam, "Marked as spam"));
    EXPECT_TRUE(shows(spam,
                      "Hidden from your briefing, contacts, search, and chat. Not spam brings them back in "
                      "Brevant."));
    // Row keys carry their kind as a prefix, "sender:" before an address and "message:" before a
    // message id.
    ASSERT_NE(spam->row("sender:news@lists.example"), nullptr);
    EXPECT_TRUE(shownTexts(spam->row("sender:news@lists.example")).contains("all mail"));
    // Messages newest first; a message without a sender name shows the address.
    ASSERT_EQ(spam->list().messages.size(), 2u);
    EXPECT_EQ(spam->list().messages[0].id, "m-bare");
    EXPECT_TRUE(shownTexts(spam->row("message:m-bare")).contains("noreply@tracker.example · May 28, 2026"));
    EXPECT_TRUE(shownTexts(spam->row("message:m-named")).contains("Shop Deals · May 27, 2026"));
    picture(window, "");

    // The card is disabled while an operation runs and enabled again by the
    // model's next publish, one event-loop turn after `busy` clears: the test
    // waits for what the user sees (a read may remove the restored row before
    // the operation has ended), and a click on a disabled button would be lost.
    auto ready = [&](const char* gone) {
        return waitUntil([&] { return !model->busy() && !spam->row(gone) && spam->isEnabled(); });
    };
    // Looks the button up inside the row of the given key. An ASSERT in a lambda leaves only the
    // lambda, so after a failure the test goes on to the ready() check that follows.
    auto notSpam = [&](const char* key) {
        auto* button = find<QAbstractButton>(spam->row(key), "Not spam");
        ASSERT_NE(button, nullptr) << key;
        ASSERT_TRUE(button->isEnabled()) << key;
        click(button);
    };
    notSpam("sender:news@lists.example");
    ASSERT_TRUE(ready("sender:news@lists.example"));
    EXPECT_TRUE(model->notice()->starts_with("news@lists.example is back in Brevant")) << *model->notice();
    // The restores run one after another, each waiting for ready(), because a running operation
    // disables the list and would swallow the next click.
    notSpam("message:m-bare");
    ASSERT_TRUE(ready("message:m-bare"));
    notSpam("message:m-named");
    // With nothing left the list takes no space.
    ASSERT_TRUE(waitUntil([&] { return !model->busy() && !spam->isReading() && !spam->isVisible(); }));
}

} // namespace
