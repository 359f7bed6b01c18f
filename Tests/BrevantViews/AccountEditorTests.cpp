// The account editor with its sync filters and connection feedback: the
// checks before connecting and their order, presets, the Gmail and iCloud
// help, the hosted-service form, the sheet while a connection runs, and a
// connection end to end through the widgets to a real Dovecot and SMTP peer.

#include "SettingsTestSupport.h"

#include "ConnectionFeedback.h"
#include "ConnectionsView/AccountEditor.h"
#include "ConnectionsView/AccountsSettings.h"
#include "SettingsControls.h"
#include "SyncFilterFields.h"
#include "SyncTestSupport.h"

#include "DovecotServer.h"
#include "Keychain.h"
#include "SMTPPeer.h"

#include <QLabel>
#include <QProgressBar>

using namespace brevant;
using namespace brevant::testing;
using namespace brevant::views;

namespace {

// Drives one editor at a time through its real widgets. The tests call startModel() first, because
// openEditor() dereferences the model, and fields(), failure() and connect() need an editor to be
// open.
struct AccountEditorTest : SettingsFixture {
    // The editor the helpers act on. Deleting an editor does not reset this pointer, so the
    // helpers may be used again only after openEditor() or a new assignment.
    AccountEditor* editor = nullptr;

    // Replaces the pointer without deleting the previous editor, so a test that opens several
    // deletes each one before opening the next. A default account stands for adding a new one.
    AccountEditor& openEditor(MailAccount account = MailAccount()) {
        editor = new AccountEditor(*model, std::move(account));
        present(editor, editor->size());
        return *editor;
    }
    const AccountEditor::Fields& fields() const { return editor->fields(); }
    // What the feedback area shows as the failure, or "".
    QString failure() const {
        auto* box = fields().feedback->failureBox();
        // A hidden box counts as no failure whatever text its labels still hold. Since isVisible()
        // also depends on the parents, the editor itself must be showing.
        if (!box->isVisible()) return {};
        for (auto* label : box->findChildren<QLabel*>())
            if (!label->text().isEmpty()) return label->text();
        return {};
    }
    // Presses the button and lets the resulting events run, so the outcome of the form's own
    // checks can be read straight after. A connection that has started may still be running when
    // this returns, so tests then wait for busy() to clear.
    void connect() {
        click(fields().connect);
        settle();
    }
    // Fills the form with a plain account that passes every check.
    void fillGoodAccount() {
        type(fields().email, "ann@example.com");
        type(fields().imapHost, "imap.example.com");
        type(fields().smtpHost, "smtp.example.com");
    }
};

// A valid account with one thing changed.
MailAccount goodAccount() {
    // Carries no password, and leaves ports, security, mailbox and sync limits at their defaults.
    // As a new account it therefore passes each check up to the password, which is what the case
    // with an empty change relies on.
    MailAccount made;
    made.email = "ann@example.com";
    made.imapHost = "imap.example.com";
    made.imapUser = "ann";
    made.smtpHost = "smtp.example.com";
    made.smtpUser = "ann";
    return made;
}

TEST_F(AccountEditorTest, ChecksStopAtTheFirstProblemInTheirOrder) {
    startModel();
    // One faulty form. Where change breaks two things, the sentence tells which of the two checks
    // ran first.
    struct Case {
        const char* what;
        std::function<void(MailAccount&)> change;
        std::string sentence;
    };
    // One byte over the limit of 2,000, as each letter is one byte.
    const std::string longText(2001, 'a');
    const std::vector<Case> cases = {
        {"a filter over 2,000 bytes before a bad address",
         [&](MailAccount& a) {
             MailSyncFilter filter;
             filter.subject = longText;
             a.syncFilter = filter;
             a.email = "not an address";
         },
         "Keep each sync filter on one line, under 2,000 bytes."},
        {"a bad address before bad limits",
         [](MailAccount& a) {
             a.email = "ann@example";
             a.syncLimit = 0;
         },
         "Enter a valid email address."},
        {"limits before the hosts",
         [](MailAccount& a) {
             a.lookbackDays = 4000;
             a.imapHost = "";
         },
         "Choose 1–1,000 messages per sync and a history of 1–3,650 days."},
        {"the incoming host before the outgoing one",
         [](MailAccount& a) {
             a.imapHost = "";
             a.smtpHost = "";
         },
         "Enter the incoming IMAP server, or choose the Gmail or iCloud preset."},
        {"both rows of the incoming host first",
         [](MailAccount& a) {
             a.imapHost = "https://imap.example.com";
             a.smtpHost = "";
         },
         "Use a hostname for the incoming IMAP server, without https://, a port, or a path."},
        {"an empty outgoing host", [](MailAccount& a) { a.smtpHost = ""; },
         "Enter the outgoing SMTP server, or choose the Gmail or iCloud preset."},
        {"a leading hyphen",
         [](MailAccount& a) {
             a.smtpHost = "-smtp.example.com";
             a.imapPort = 0;
         },
         "Use a hostname for the outgoing SMTP server, without https://, a port, or a path."},
        {"a port out of range before the user names",
         [](MailAccount& a) {
             a.smtpPort = 70000;
             a.imapUser = "a:b";
         },
         "Server ports must be between 1 and 65535."},
        {"a user name with a colon", [](MailAccount& a) { a.imapUser = "a:b"; },
         "Enter valid usernames and a mailbox folder."},
        {"an empty mailbox", [](MailAccount& a) { a.mailbox = ""; },
         "Enter valid usernames and a mailbox folder."},
        {"no password for a new account", [](MailAccount&) {},
         "Enter the incoming password or app password before connecting."},
        {"no password for a new Gmail account", [](MailAccount& a) { a.imapHost = " IMAP.GMAIL.COM "; },
         "Enter a Google app password. Your normal Google sign-in password will not work here."},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh good account, so no change carries over into the next one.
        MailAccount account = goodAccount();
        c.change(account);
        openEditor(account);
        connect();
        // The sentence is checked twice: as the editor's own state and as the text the user sees
        // in the feedback area.
        EXPECT_EQ(editor->localError(), c.sentence) << c.what;
        EXPECT_EQ(failure(), QString::fromStdString(c.sentence)) << c.what;
        EXPECT_FALSE(model->busy()) << c.what << ": nothing was started";
        if (std::string(c.what) == "limits before the hosts") picture(editor, "failure");
        // Done here because the next openEditor() overwrites the only pointer to this editor.
        delete editor;
    }
}

TEST_F(AccountEditorTest, ConnectTrimsTheFormFillsEmptyUserNamesAndKeepsWhatTheUserTyped) {
    startModel();
    openEditor();
    type(fields().name, " Work ");
    type(fields().email, "  ann@example.com ");
    type(fields().imapHost, " imap.example.com");
    type(fields().smtpHost, "smtp.example.com ");
    type(fields().smtpUser, " ann-smtp ");
    type(fields().password, "  secret  ");
    // The port field takes digits only.
    type(fields().imapPort, "99x3");
    // The letter is dropped while the digits around it stay, so 99x3 becomes 993.
    EXPECT_EQ(fields().imapPort->text(), "993");
    // An empty mailbox makes Connect stop at a late check. By then the form has been trimmed and
    // filled in, yet no connection starts, so the result can be examined at rest.
    type(fields().mailbox, "");
    connect();
    EXPECT_EQ(editor->localError(), "Enter valid usernames and a mailbox folder.");
    // The account holds the tidied values, and the field checks further down show that the same
    // values were written back into the form.
    const MailAccount& edited = editor->account();
    EXPECT_EQ(edited.email, "ann@example.com");
    EXPECT_EQ(edited.imapHost, "imap.example.com");
    EXPECT_EQ(edited.smtpHost, "smtp.example.com");
    // The address was typed with spaces around it and the user name has none, so trimming must
    // come before the address is copied.
    EXPECT_EQ(edited.imapUser, "ann@example.com") << "an empty user name becomes the address";
    EXPECT_EQ(edited.smtpUser, "ann-smtp") << "a typed one stays, trimmed";
    EXPECT_EQ(edited.name, " Work ") << "the name is not trimmed";
    EXPECT_EQ(fields().email->text(), "ann@example.com");
    EXPECT_EQ(fields().imapUser->text(), "ann@example.com");
    EXPECT_EQ(fields().password->text(), "  secret  ") << "passwords are never trimmed or dropped";
    // Passwords show as dots, offer nothing to copy and are marked sensitive.
    EXPECT_EQ(fields().password->echoMode(), QLineEdit::Password);
    EXPECT_EQ(fields().smtpPassword->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(fields().password->inputMethodHints() & Qt::ImhSensitiveData);
    picture(editor, "");
}

TEST_F(AccountEditorTest, PresetsFillServersAndOnlyTheChosenICloudShowsItsNote) {
    startModel();
    // The ports and security modes all differ from Gmail's: 143 with STARTTLS against 993 with
    // TLS, and 465 with TLS against 587 with STARTTLS. Each check after the click therefore proves
    // that the preset wrote that field.
    MailAccount custom = goodAccount();
    custom.imapPort = 143;
    custom.imapSecurity = MailSecurity::startTLS;
    custom.smtpPort = 465;
    custom.smtpSecurity = MailSecurity::tls;
    openEditor(custom);
    // Segment 0 is Custom, 1 is Gmail and 2 is iCloud.
    EXPECT_EQ(fields().preset->current(), 0);
    EXPECT_FALSE(fields().iCloudNote->isVisible());
    EXPECT_FALSE(fields().gmailHelp->isVisible());

    click(fields().preset->segment(1)); // Gmail
    EXPECT_EQ(fields().imapHost->text(), "imap.gmail.com");
    EXPECT_EQ(fields().smtpHost->text(), "smtp.gmail.com");
    EXPECT_EQ(fields().imapPort->text(), "993");
    EXPECT_EQ(fields().smtpPort->text(), "587");
    EXPECT_EQ(fields().imapSecurity->currentText(), "TLS");
    EXPECT_EQ(fields().smtpSecurity->currentText(), "STARTTLS");
    EXPECT_TRUE(fields().gmailHelp->isVisible());
    EXPECT_TRUE(shows(editor, "Paste all four groups. Spaces and line breaks are removed automatically."));
    EXPECT_TRUE(shows(editor, "Promotions"));
    // The name, address and users stay.
    EXPECT_EQ(editor->account().email, "ann@example.com");
    EXPECT_EQ(editor->account().imapUser, "ann");
    picture(editor, "gmail");

    click(fields().preset->segment(0)); // Custom keeps Gmail's hosts
    EXPECT_EQ(fields().imapHost->text(), "imap.gmail.com");
    // Gmail and iCloud both use 993 for incoming mail, so the port is changed first. Otherwise the
    // check after the iCloud click would pass even if the preset left the port alone.
    type(fields().imapPort, "143");
    click(fields().preset->segment(2)); // iCloud
    EXPECT_EQ(fields().imapHost->text(), "imap.mail.me.com");
    EXPECT_EQ(fields().imapPort->text(), "993");
    EXPECT_TRUE(fields().iCloudNote->isVisible());
    EXPECT_FALSE(fields().gmailHelp->isVisible());
    // The category filters follow the incoming host, so they leave with Gmail's host and not only
    // with its help text.
    EXPECT_FALSE(shows(editor, "Promotions"));
    auto* help = find<QAbstractButton>(editor, "iCloud mail settings ↗");
    ASSERT_TRUE(help && help->isVisible());
    click(help);
    EXPECT_EQ(opener->opened.back(), AccountEditor::kICloudMailSettings);
    picture(editor, "icloud");
    delete editor;

    // An iCloud account edited later opens on "Custom", without the note.
    MailAccount iCloud = goodAccount();
    // Gives the account iCloud's servers before the editor sees it. The note depends on the preset
    // being clicked in this editor, not on the host the account already has.
    iCloud.preset("iCloud");
    openEditor(iCloud);
    EXPECT_EQ(fields().preset->current(), 0);
    EXPECT_FALSE(fields().iCloudNote->isVisible());
}

// The server, port and security columns of each row line up: captions on
// one line, controls of one height on the next.
TEST_F(AccountEditorTest, TheSecurityPickerLinesUpWithTheServerAndPortFields) {
    startModel();
    openEditor(goodAccount());
    // Positions are final only after the layout has run, so this must come before anything is
    // measured.
    settle();
    // Holds the three controls of one server row as plain widgets, since only their geometry is
    // compared.
    struct Row {
        const char* name;
        QWidget *host, *port, *security;
    };
    const Row rows[] = {{"incoming", fields().imapHost, fields().imapPort, fields().imapSecurity},
                        {"outgoing", fields().smtpHost, fields().smtpPort, fields().smtpSecurity}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A widget's own y() is relative to its parent, and the controls sit in separate columns.
        // Mapping to the editor gives them a common origin.
        auto top = [&](QWidget* widget) { return widget->mapTo(editor, QPoint(0, 0)).y(); };
        // Relies on each control sharing a direct parent with its caption and on the caption being
        // the first visible label there. Wrapping a control in another container would break the
        // lookup, which returns -1 when it finds no caption.
        auto captionTop = [&](QWidget* control) {
            // The caption is the label above the control in its column.
            for (auto* label : control->parentWidget()->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
                if (label->isVisible()) return top(label);
            return -1;
        };
        EXPECT_EQ(captionTop(row.security), captionTop(row.host));
        EXPECT_EQ(captionTop(row.port), captionTop(row.host));
        EXPECT_EQ(top(row.security), top(row.host));
        // Equal tops alone would still allow a picker taller or shorter than the text field beside
        // it.
        EXPECT_EQ(row.security->height(), row.host->height());
    }
    picture(editor, "rows lined up");
}

TEST_F(AccountEditorTest, AGmailHostTypedInCapitalsWithSpacesIsGmail) {
    startModel();
    openEditor();
    type(fields().imapHost, "  IMAP.Gmail.COM ");
    // Holds as soon as the host is typed, before Connect trims anything, so the comparison itself
    // must ignore case and outer spaces.
    EXPECT_TRUE(editor->isGmail());
    EXPECT_TRUE(fields().gmailHelp->isVisible());
    EXPECT_TRUE(shows(editor, "Gmail search syntax ↗"));
    click(find<QAbstractButton>(editor, "Google app password help ↗"));
    EXPECT_EQ(opener->opened.back(), AccountEditor::kGoogleAppPasswordHelp);
    // The address and outgoing host are filled in so that the missing password is the first check
    // left to fail.
    type(fields().email, "ann@gmail.com");
    type(fields().smtpHost, "smtp.gmail.com");
    connect();
    // Connect removes the spaces but keeps the capitals, and the Gmail wording of the password
    // message still applies.
    EXPECT_EQ(fields().imapHost->text(), "IMAP.Gmail.COM");
    EXPECT_EQ(editor->localError(),
              "Enter a Google app password. Your normal Google sign-in password will not work here.");
}

TEST_F(AccountEditorTest, AnExistingAccountConnectsWithItsSavedPasswordAndAPasswordOfSpacesIsNotEmpty) {
    startModel();
    MailAccount stored = goodAccount();
    // An account counts as existing when the model's state holds it. Without this step the editor
    // would ask for a password, as it does for a new account.
    model->updateState(Aspect::accounts, [&](WorkspaceState& state) { state.accounts = {stored}; });
    openEditor(stored);
    connect();
    // The editor's own check passed: the model's connection started (and
    // fails here, there being no server), and reports in the feedback area.
    EXPECT_FALSE(editor->localError());
    ASSERT_TRUE(waitUntil([&] { return !model->busy(); }));
    settle();
    // This failure belongs to the model, while localError() stays empty. The feedback area shows
    // failures from either source, so failure() must match the model's sentence here.
    ASSERT_TRUE(model->error());
    EXPECT_EQ(failure(), QString::fromStdString(*model->error()));
    delete editor;

    openEditor(goodAccount());
    // Follows from passwords not being trimmed: three spaces are still three characters, so the
    // check for an empty password passes.
    type(fields().password, "   ");
    connect();
    EXPECT_FALSE(editor->localError()) << "spaces are a password to the editor";
    // Only the editor's check matters here, not how the connection ends. The wait keeps the
    // operation from running on into the fixture's teardown.
    ASSERT_TRUE(waitUntil([&] { return !model->busy(); }));
}

TEST_F(AccountEditorTest, AHostedAccountEditsOnlyItsNameAndSyncChoices) {
    startModel();
    MailAccount veltro;
    veltro.name = "Veltro";
    veltro.email = "me@veltro.example";
    // The provider selects the shorter form. Host, port and password are left unset and none of
    // the server checks applies to them.
    veltro.provider = MailProvider::veltro;
    veltro.addresses = std::vector<VeltroAddress>{{"a1", "me@veltro.example", std::nullopt},
                                                  {"a2", "team@veltro.example", std::nullopt}};
    openEditor(veltro);
    // Controls that the hosted form lacks are null in Fields, not merely hidden. Code that handles
    // both kinds of account must test these pointers before using them.
    EXPECT_EQ(fields().preset, nullptr);
    EXPECT_EQ(fields().imapHost, nullptr);
    EXPECT_EQ(fields().password, nullptr);
    EXPECT_EQ(fields().mailbox, nullptr);
    EXPECT_EQ(fields().filters, nullptr);
    EXPECT_FALSE(shows(editor, "Sync filters"));
    // Both addresses appear, joined by a comma in the order of the account's list.
    EXPECT_EQ(fields().addresses->accessibleName(),
              "me@veltro.example, team@veltro.example · signed in to Veltro. Received and sent mail for "
              "every address "
              "are indexed together; Reconnect picks up new addresses.");
    EXPECT_EQ(fields().connect->text(), "Save & sync");
    EXPECT_EQ(fields().footnote->text(), "Checks your Veltro sign-in, then imports mail.");
    EXPECT_TRUE(fields().reconnect->isVisible());
    picture(editor, "");
}

TEST_F(AccountEditorTest, WhileConnectingTheFormIsLockedAndStopShowsItsProgress) {
    startModel();
    openEditor(goodAccount());
    // Set after the editor opens, because opening clears any banner and the notice would be gone
    // before the operation starts.
    model->setNotice("Left from earlier.");
    // Keeps an operation running until hold->release(), so the locked form can be examined without
    // a server and without racing a real connection.
    auto hold = holdOperation("Checking your mail settings…", false);
    EXPECT_FALSE(fields().form->isEnabled());
    EXPECT_FALSE(fields().cancel->isEnabled());
    // Connect and Stop take turns: Connect is hidden during the operation and comes back once it
    // has ended.
    EXPECT_FALSE(fields().connect->isVisible());
    ASSERT_TRUE(fields().stop->isVisible());
    // Escape does not close the sheet either.
    QTest::keyClick(editor, Qt::Key_Escape);
    settle();
    EXPECT_TRUE(editor->isVisible());

    ConnectionFeedback* feedback = fields().feedback;
    EXPECT_TRUE(feedback->progressBox()->isVisible());
    EXPECT_EQ(feedback->busyLabel()->text(), "Checking your mail settings…");
    EXPECT_EQ(feedback->elapsedLabel()->text(), "0s elapsed");
    EXPECT_TRUE(feedback->waitingRow()->isVisible());
    EXPECT_TRUE(shownTexts(feedback).contains("You can stop this attempt at any time."));
    EXPECT_FALSE(feedback->noticeLabel()->isVisible()) << "the earlier notice gave way";
    // The counter counts from the operation's start, once a second.
    time->advance(12.6);
    // The test clock jumps at once, but the label changes only at its next tick, hence the wait.
    // Elapsed time is cut to whole seconds, so 12.6 reads 12.
    ASSERT_TRUE(waitUntil([&] { return feedback->elapsedLabel()->text() == "12s elapsed"; }, 5));
    // Progress with counts shows a bar.
    model->mailProgressHandler(false)(MailProgress::importing(5, 20));
    settle();
    EXPECT_EQ(feedback->busyLabel()->text(), "Importing messages: 5 of 20");
    ASSERT_TRUE(feedback->bar()->isVisible());
    // The bar runs to 1000, so 5 of 20 gives 5 / 20 × 1000 = 250.
    EXPECT_EQ(feedback->bar()->value(), 250);
    // The bar and the waiting row exclude each other: the row stands in only while there are no
    // counts to show.
    EXPECT_FALSE(feedback->waitingRow()->isVisible());
    picture(editor, "importing");

    // Stop only requests the end. The held operation runs on until it is released below, which
    // keeps the stopping state in place long enough to check it.
    click(fields().stop);
    EXPECT_EQ(fields().stop->text(), "Stopping…");
    EXPECT_FALSE(fields().stop->isEnabled());
    EXPECT_EQ(feedback->busyLabel()->text(), "Stopping…");
    picture(editor, "stopping");
    hold->release();
    ASSERT_TRUE(waitUntil([&] { return !model->busy(); }));
    settle();
    EXPECT_TRUE(editor->isVisible()) << "stopping leaves the sheet open";
    // The notice label was hidden during the operation and returns with the new text, so the
    // notice from before the operation does not come back.
    EXPECT_TRUE(feedback->noticeLabel()->isVisible());
    EXPECT_EQ(feedback->noticeLabel()->text(), "Stopped. You can retry when you’re ready.");
    EXPECT_TRUE(fields().connect->isVisible());
    EXPECT_TRUE(fields().cancel->isEnabled());
    picture(editor, "stopped");
}

TEST_F(AccountEditorTest, OpeningTheEditorClearsAnEarlierBanner) {
    startModel();
    // Both banners are set before the editor exists, so it is the opening that has to remove them.
    model->setError("An earlier failure.");
    model->setNotice("An earlier notice.");
    openEditor();
    settle();
    EXPECT_FALSE(model->error());
    EXPECT_FALSE(model->notice());
    EXPECT_FALSE(fields().feedback->isVisible()) << "nothing to show takes no space";
}

// ---- Connection feedback on its own ----

using ConnectionFeedbackTest = SettingsFixture;

TEST(ConnectionFeedbackElapsed, WholeSecondsFromTheStartNeverBelowZero) {
    // The offset is the clock's distance from the start in seconds, negative when the start lies
    // ahead of the clock.
    struct Case {
        double offset;
        long long seconds;
    };
    // Fractions are cut, not rounded: 0.99 gives 0 and 12.7 gives 12. Cutting alone would turn -3
    // into -3, so that case proves the floor at zero, and 3601 shows that the count does not wrap
    // at an hour.
    const Case cases[] = {{0, 0}, {0.99, 0}, {1, 1}, {12.7, 12}, {-3, 0}, {-0.2, 0}, {3601.5, 3601}};
    Date start = Date::fromUnix(1780000000);
    for (const auto& c : cases)
        EXPECT_EQ(ConnectionFeedback::elapsedSeconds(start, start.adding(c.offset)), c.seconds) << c.offset;
}

TEST_F(ConnectionFeedbackTest, TheFailureAndTheProgressCanShowTogetherAndAnIdleErrorHidesTheNotice) {
    startModel();
    // There is no editor around it here, so the test calls sync() itself with the aspects that
    // changed.
    ConnectionFeedback feedback(*model);
    present(&feedback, {600, 200});
    feedback.sync(Aspect::operation | Aspect::banner);
    EXPECT_FALSE(feedback.isVisible()) << "nothing to show takes no space";

    model->setNotice("Connected. 3 messages from this account are ready to explore.");
    settle();
    feedback.sync(Aspect::banner);
    EXPECT_TRUE(feedback.noticeLabel()->isVisible());
    // Sets a failure on the widget alone, without touching the model's error. The model's notice
    // is still there but gives way to the failure.
    feedback.setError("Sign-in failed.");
    EXPECT_TRUE(feedback.failureBox()->isVisible());
    EXPECT_FALSE(feedback.noticeLabel()->isVisible());
    // The accessible name puts "Connection failed:" before the sentence, so a screen reader also
    // says what kind of message it is.
    EXPECT_EQ(feedback.failureBox()->findChild<QLabel*>()->accessibleName(),
              "Connection failed: Sign-in failed.");

    auto hold = holdOperation("Checking your mail settings…");
    feedback.sync(Aspect::operation);
    // A failure set earlier is not removed by a new operation, so both boxes have to fit on screen
    // together.
    EXPECT_TRUE(feedback.failureBox()->isVisible());
    EXPECT_TRUE(feedback.progressBox()->isVisible());
    struct Case {
        MailProgress progress;
        bool bar;
        int value;
    };
    // A total of 0 gives no bar, as there is no fraction to compute. With 30 of 20 the value stops
    // at the full 1000 instead of reaching 1500. Signing in comes last to show that a bar already
    // on screen goes away again.
    const Case cases[] = {
        {MailProgress::importing(0, 0), false, 0},
        {MailProgress::importing(30, 20), true, 1000},
        {MailProgress::signingIn(), false, 0},
    };
    for (const auto& c : cases) {
        model->mailProgressHandler(false)(c.progress);
        settle();
        feedback.sync(Aspect::operation);
        EXPECT_EQ(feedback.bar()->isVisible(), c.bar) << c.progress.title();
        EXPECT_EQ(feedback.waitingRow()->isVisible(), !c.bar) << c.progress.title();
        // The value in rows without a bar is only a filler and is not compared.
        if (c.bar) {
            EXPECT_EQ(feedback.bar()->value(), c.value);
        }
    }
    picture(&feedback, "");
    release(hold);
}

TEST_F(ConnectionFeedbackTest, AStartJustAheadOfTheClockReadsZeroAndTheCounterEndsWithTheOperation) {
    startModel();
    ConnectionFeedback feedback(*model);
    present(&feedback, {600, 200});
    // A start slightly in the future still reads 0.
    auto hold = holdOperation("Checking your mail settings…");
    // The operation took its start from the clock before this step back, so the raw difference is
    // -0.5 seconds.
    time->advance(-0.5);
    feedback.sync(Aspect::operation);
    EXPECT_EQ(feedback.elapsedLabel()->text(), "0s elapsed");
    release(hold);
    // Once the operation is over, this sync must hide the counter instead of leaving its last
    // value on screen.
    feedback.sync(Aspect::operation);
    EXPECT_FALSE(feedback.elapsedLabel()->isVisible());
}

// ---- Sync filter fields ----

TEST(SyncFilterFieldsSection, GmailPartsLeftOversAndClearing) {
    // Needs no model: setFilter() puts a filter in, and each change by the user comes out through
    // the edited signal. The last entry in edits is therefore the filter as it stands after the
    // latest action.
    SyncFilterFields fields;
    fields.resize(600, 500);
    fields.show();
    std::vector<MailSyncFilter> edits;
    QObject::connect(&fields, &SyncFilterFields::edited,
                     [&](const MailSyncFilter& filter) { edits.push_back(filter); });
    // Looked up once while still hidden and used to the end of the test, so the widget must keep
    // this button and only show or hide it.
    auto* clearAll = find<QAbstractButton>(&fields, "Clear all filters");

    // Gmail: categories, the one-click exclusion (Forums untouched), the query.
    fields.setFilter(MailSyncFilter(), true);
    EXPECT_TRUE(shows(&fields, "Promotions"));
    EXPECT_TRUE(shows(&fields, "Additional Gmail search (optional)"));
    EXPECT_TRUE(shows(&fields, "Gmail search syntax ↗"));
    EXPECT_FALSE(clearAll->isVisible());
    click(find<QAbstractButton>(&fields, "Exclude Promotions, Social & Updates"));
    // Stops the test here if the click reported nothing, because back() on an empty vector is
    // undefined.
    ASSERT_FALSE(edits.empty());
    EXPECT_TRUE(edits.back().excludePromotions && edits.back().excludeSocial && edits.back().excludeUpdates);
    EXPECT_FALSE(edits.back().excludeForums);
    // The widget updates its own buttons after an edit, without the owner calling setFilter()
    // again.
    EXPECT_TRUE(clearAll->isVisible());
    picture(&fields, "gmail");

    // Not Gmail, but Gmail settings left: the warning, and clearing only those.
    MailSyncFilter leftOver;
    // The query is the only Gmail setting here. The unread switch and the sender apply to any
    // server, so they must survive clearing the Gmail part.
    leftOver.gmailQuery = "   ";
    leftOver.unreadOnly = true;
    leftOver.sender = "boss@example.com";
    fields.setFilter(leftOver, false);
    EXPECT_FALSE(shows(&fields, "Promotions"));
    EXPECT_FALSE(shows(&fields, "Additional Gmail search (optional)"));
    // Appears although the query is only spaces, since the categories are all at their defaults
    // and nothing else here belongs to Gmail.
    EXPECT_TRUE(shows(&fields, "Clear Gmail filters"));
    EXPECT_TRUE(clearAll->isVisible()) << "a query of spaces counts as set";
    picture(&fields, "left-over");
    click(find<QAbstractButton>(&fields, "Clear Gmail filters"));
    EXPECT_EQ(edits.back().gmailQuery, "");
    EXPECT_TRUE(edits.back().unreadOnly);
    EXPECT_EQ(edits.back().sender, "boss@example.com");
    EXPECT_FALSE(shows(&fields, "Clear Gmail filters"));

    // Each text or the unread switch alone shows "Clear all filters".
    fields.setFilter(MailSyncFilter(), false);
    EXPECT_FALSE(clearAll->isVisible());
    auto* subject = find<QLineEdit>(&fields, "Subject contains");
    subject->setFocus();
    // Sends keys instead of setting the text, so the change takes the same path as a user's
    // typing. The last report holds the whole word.
    QTest::keyClicks(subject, "Invoice");
    EXPECT_EQ(edits.back().subject, "Invoice");
    EXPECT_TRUE(clearAll->isVisible());
    click(clearAll);
    // Clearing reports a filter equal to a new one, and the emptied text field shows that the
    // controls follow as well.
    EXPECT_EQ(edits.back(), MailSyncFilter());
    EXPECT_EQ(subject->text(), "");
    EXPECT_FALSE(clearAll->isVisible());
    // Starts from the cleared state, so the unread switch by itself has to bring the button back.
    click(find<QAbstractButton>(&fields, "Only unread messages"));
    EXPECT_TRUE(edits.back().unreadOnly);
    EXPECT_TRUE(clearAll->isVisible());
    EXPECT_TRUE(shows(
        &fields, "All filters apply together within the selected folder and history. On successful "
                 "sync, excluded mail leaves the active knowledge base. Old citations still open; server "
                 "mail stays unchanged."));
}

// ---- End to end ----

struct AccountEditorEndToEnd : AccountEditorTest {
    // Must stay declared before smtp, whose initializer reads this server's folder for its
    // certificate and key. Members are built in declaration order and destroyed in reverse, so the
    // folder's owner outlives the peer.
    std::unique_ptr<DovecotServer> dovecot = std::make_unique<DovecotServer>();
    // Accepts the same user and password as Dovecot, so a single password typed into the editor
    // can serve both directions.
    std::unique_ptr<SMTPPeer> smtp =
        std::make_unique<SMTPPeer>(dovecot->folder() / "server.crt", dovecot->folder() / "server.key",
                                   DovecotServer::user, DovecotServer::password);

    // Hands the transport the CA certificate of the test server, so TLS verification can succeed
    // against it. It runs before the test body, and so before startModel().
    AccountEditorEndToEnd() {
        transport = std::make_shared<MailTransport>(ProcessRunner::shared(), dovecot->caCertificate());
    }
};

TEST_F(AccountEditorEndToEnd, AnAccountTypedIntoTheEditorConnectsImportsAndSends) {
    // Three messages are in place before the account connects, which is the number the notice and
    // the message list must show later.
    dovecot->put("INBOX", syncMailMessages(1, 3));
    startModel();
    auto& settings = openSettings();
    auto& page = tab<AccountsSettings>("accounts");
    click(find<QAbstractButton>(&page, "Add account"));
    ASSERT_NE(page.editor(), nullptr);
    // The settings page created this editor, not openEditor(). Pointing the fixture at it makes
    // fields() work, and the test must not delete it.
    editor = page.editor();
    settle();

    type(fields().name, "Work");
    type(fields().email, "test@example.com");
    type(fields().imapHost, "localhost");
    type(fields().imapPort, QString::number(dovecot->imapsPort()));
    type(fields().imapUser, DovecotServer::user);
    type(fields().password, DovecotServer::password);
    type(fields().smtpHost, "localhost");
    type(fields().smtpPort, QString::number(smtp->tlsPort()));
    fields().smtpSecurity->setCurrentIndex(0); // TLS
    // No separate outgoing password is typed. The keychain check further down shows the incoming
    // one stored for both.
    type(fields().smtpUser, DovecotServer::user);
    fields().limit->setCurrentIndex(1); // 100
    EXPECT_EQ(editor->account().smtpSecurity, MailSecurity::tls);
    EXPECT_EQ(editor->account().syncLimit, 100);
    picture(editor, "filled");

    // Becomes null when the sheet is deleted, which is how the test sees that it closed. The plain
    // editor pointer would dangle then, so neither it nor fields() may be used after the import.
    QPointer<AccountEditor> sheet = editor;
    // Clicks directly instead of calling connect(), whose settle() would let the operation move on
    // before its running state is checked.
    click(fields().connect);
    // The feedback follows the operation while it runs.
    ASSERT_TRUE(model->busy());
    EXPECT_TRUE(fields().feedback->progressBox()->isVisible());
    picture(sheet, "connecting");
    // If the wait runs out, the title of the operation still in progress is printed with the
    // failure.
    ASSERT_TRUE(waitUntil([&] { return !model->busy(); }, 120)) << model->busy().value_or("");
    settle();
    ASSERT_FALSE(model->error()) << *model->error();
    EXPECT_FALSE(sheet) << "the sheet closes once the import is done";
    EXPECT_FALSE(page.editing());
    EXPECT_EQ(model->notice(), "Connected. 3 messages from this account are ready to explore.");
    EXPECT_EQ(settings.bannerText()->textLabel()->text(),
              "Connected. 3 messages from this account are ready to explore.");

    ASSERT_EQ(model->state().accounts.size(), 1u);
    // A copy, because it is used again for the row, the keychain and the send, while the model's
    // state may change in between.
    const MailAccount stored = model->state().accounts[0];
    EXPECT_EQ(model->messages().size(), 3u);
    QStringList row;
    for (auto* label : page.accountRow(stored.id)->findChildren<QLabel*>())
        row << label->text();
    // Guards the indexing below. The row's labels are read in this order: name, address with
    // folders, sync status.
    ASSERT_EQ(row.size(), 3);
    EXPECT_EQ(row[0], "Work");
    EXPECT_EQ(row[1], "test@example.com · INBOX + Sent");
    EXPECT_TRUE(row[2].startsWith("Synced ")) << row[2].toStdString();
    EXPECT_EQ(MailKeychain::read(stored.id, "imap", *secrets), DovecotServer::password);
    EXPECT_EQ(MailKeychain::read(stored.id, "smtp", *secrets), DovecotServer::password);
    // The password went to the keyring only, never into the workspace file.
    EXPECT_EQ(readFile(personal() / "workspace.json").find(DovecotServer::password), std::string::npos);
    picture(&settings, "connected");

    // The outgoing settings typed into the editor reach the SMTP peer.
    MailDraft draft;
    draft.to = "bob@example.com";
    draft.subject = "Hello";
    draft.body = "Sent through the settings typed into the editor.";
    // Sends with the stored account rather than the typed form, so this also covers what was
    // saved.
    model->send(SendReview{stored, draft}, std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return !model->busy(); }, 120));
    ASSERT_FALSE(model->error()) << *model->error();
    auto envelopes = smtp->envelopes();
    ASSERT_EQ(envelopes.size(), 1u);
    // The peer records who signed in and how, which shows that the outgoing user and the TLS
    // choice were both used.
    EXPECT_EQ(envelopes[0]["user"], DovecotServer::user);
    EXPECT_EQ(envelopes[0]["security"], "tls");
}

TEST_F(AccountEditorEndToEnd, AWrongPasswordShowsTheServersAnswerInTheSheet) {
    startModel();
    openEditor();
    type(fields().email, "test@example.com");
    type(fields().imapHost, "localhost");
    type(fields().imapPort, QString::number(dovecot->imapsPort()));
    type(fields().imapUser, DovecotServer::user);
    type(fields().password, "wrong");
    // Needed only to get past the form, which would otherwise stop at the empty outgoing host
    // before contacting any server. The empty outgoing user name is filled in from the address.
    type(fields().smtpHost, "localhost");
    connect();
    ASSERT_TRUE(waitUntil([&] { return !model->busy(); }, 120));
    settle();
    ASSERT_TRUE(model->error());
    EXPECT_TRUE(editor->isVisible());
    // The form's own checks passed, so this text comes from the model's connection attempt and not
    // from localError().
    EXPECT_EQ(failure(), QString::fromStdString(*model->error()));
    EXPECT_EQ(fields().password->text(), "wrong") << "the input stays for another try";
    // An account whose sign-in failed is not added, so a retry still starts as a new account.
    EXPECT_TRUE(model->state().accounts.empty());
    picture(editor, "");
}

} // namespace

namespace {

// Keyboard-only use of the editor: every control Tab reaches, presets, menus
// and buttons included, shows that it has the focus.
TEST_F(AccountEditorTest, EveryControlTabReachesShowsThatItHasTheFocus) {
    startModel();
    auto& shown = openEditor();
    // Walks the focus from control to control, counts the stops and lists those whose look does
    // not show the focus.
    TabStops stops = walkTabStops(&shown);
    picture(&shown, "editor");
    // Keeps the next check from passing emptily: a walk that reached few or no controls would also
    // leave the unmarked list empty.
    EXPECT_GT(stops.count, 10);
    EXPECT_TRUE(stops.unmarked.isEmpty()) << stops.unmarked.join("\n").toStdString();
}

} // namespace
