// The compose sheet: its title and prefill from the compose inputs, the one
// address rule of To, the validation sentence, the sheet held open while an
// operation runs, and the sample workspace.

#include "ChatTestSupport.h"

#include "ComposeSheet.h"
#include "SendLaterButton.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

using namespace brevant;
using namespace brevant::testing;
using namespace brevant::views;

namespace {

// Drives the compose sheet through the model and the window rather than building it alone. A test
// first writes a workspace with startWith, then open asks the model to present the sheet and takes
// the widget from root. After that the test sets fields or changes the model and reads back
// buttons, hint and sentence. The sheet, its window and the model's error and busy state are
// shared, so the order of steps within a test matters. close goes through the close button and
// expects root to have dropped the sheet, so a sheet reference is finished with once close
// returns.
struct ComposeSheetTest : ChatViewFixture {
    MailAccount me = account("me@example.com");
    MailAccount work = account("work@example.com");

    // The window on Ask anything with the compose sheet opened the way openers do.
    ComposeSheet& open(std::optional<std::string> from = std::nullopt,
                       std::optional<MailDraft> draft = std::nullopt,
                       std::optional<UUID> accountID = std::nullopt) {
        // The window is made on the first open and kept, so a test that opens several sheets in
        // turn gets them in the same window.
        if (!root) showChat();
        // The request goes to the model, and the sheet is read from root after settle, so what is
        // tested includes the way from the compose inputs to the widget.
        model->presentCompose(std::move(from), std::move(draft), std::nullopt, accountID);
        settle();
        auto* sheet = dynamic_cast<ComposeSheet*>(root->composeSheet());
        EXPECT_NE(sheet, nullptr);
        return *sheet;
    }
    void close(ComposeSheet& sheet) {
        click(sheet.closeButton());
        settle();
        EXPECT_EQ(root->composeSheet(), nullptr);
    }
};

TEST_F(ComposeSheetTest, TheSheetTakesItsTitleSenderAndFieldsFromTheOpener) {
    WorkspaceState state;
    state.accounts = {me, work};
    startWith(state);
    MailDraft draft{"bob@example.com", "Lunch on Friday", "Shall we meet at noon?",
                    std::string("me@example.com")};
    struct Case {
        std::string name;
        std::optional<std::string> from;
        std::optional<MailDraft> draft;
        std::optional<UUID> accountID;
        QString title;
        QString selected;
    };
    const Case cases[] = {
        {"new", std::nullopt, std::nullopt, std::nullopt, "New message", "me@example.com"},
        {"by address", "work@example.com", draft, me.id, "Edit email", "work@example.com"},
        {"by account", "gone@example.com", draft, work.id, "Edit email", "work@example.com"},
        {"neither", "gone@example.com", draft, UUID::random(), "Edit email", "me@example.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ComposeSheet& sheet = open(c.from, c.draft, c.accountID);
        EXPECT_EQ(sheet.size(), QSize(700, 600));
        EXPECT_TRUE(shows(&sheet, c.title));
        EXPECT_EQ(sheet.fromPicker()->currentText(), c.selected);
        EXPECT_EQ(sheet.fromPicker()->count(), 2);
        EXPECT_EQ(sheet.recipientField()->placeholderText(), "To · one email address");
        EXPECT_EQ(sheet.messageField()->accessibleName(), "Message body");
        QString to = c.draft ? "bob@example.com" : "";
        EXPECT_EQ(sheet.recipientField()->text(), to);
        EXPECT_EQ(sheet.subjectField()->text(), c.draft ? "Lunch on Friday" : "");
        EXPECT_EQ(sheet.messageField()->toPlainText(), c.draft ? "Shall we meet at noon?" : "");
        // The draft fills To, subject and message, so Send starts enabled with it and disabled for
        // a new, empty message.
        EXPECT_EQ(sheet.sendButton()->isEnabled(), c.draft.has_value());
        EXPECT_EQ(sheet.sendLaterButton()->isEnabled(), c.draft.has_value());
        picture(&sheet, c.name);
        close(sheet);
        // Read after the close, so closing must not clear or rewrite the draft either.
        EXPECT_EQ(model->composeDraft(), c.draft) << "the sheet never writes the compose inputs";
    }
}

// One sheet serves all the rows, with subject and message filled beforehand, so To alone decides
// whether Send is on.
TEST_F(ComposeSheetTest, ToTakesExactlyOneAddress) {
    WorkspaceState state;
    state.accounts = {me};
    startWith(state);
    ComposeSheet& sheet = open();
    sheet.subjectField()->setText("Hello");
    sheet.messageField()->setPlainText("A line.");
    struct Case {
        QString to;
        bool sendable;
    };
    // Blanks and a line break around the address are ignored. A plus sign and a subdomain are
    // fine, but the last label needs more than one letter: "mail.example.co" passes and
    // "example.c" does not. Two addresses fail whether a comma or a blank parts them.
    const Case cases[] = {
        {"bob@example.com", true},
        {"  bob@example.com \n", true},
        {"bob+news@mail.example.co", true},
        {"Bob <bob@example.com>", false},
        {"bob@example.com, carol@example.com", false},
        {"bob@example.com carol@example.com", false},
        {"bob@example.c", false},
        {"bob@", false},
        {"", false},
    };
    for (const auto& c : cases) {
        sheet.recipientField()->setText(c.to);
        EXPECT_EQ(sheet.sendButton()->isEnabled(), c.sendable) << c.to.toStdString();
        EXPECT_EQ(sheet.sendLaterButton()->isEnabled(), c.sendable) << c.to.toStdString();
        // Send is never off without a word about To, unless To is empty.
        EXPECT_EQ(sheet.recipientHintLabel()->isVisible(), !c.sendable && !c.to.isEmpty())
            << c.to.toStdString();
    }

    // What the sentence says: the name case names the address to keep.
    struct Hint {
        QString to;
        QString sentence;
    };
    const Hint hints[] = {
        {"Bob <bob@example.com>",
         "Send is off: To takes the address alone, without a name (bob@example.com)."},
        {"\"Archer, Ann\" < ann@example.org >",
         "Send is off: To takes the address alone, without a name (ann@example.org)."},
        {"Bob <bob@example>", "Send is off: To takes one email address, such as sam@example.com."},
        {"bob@example.com, carol@example.com",
         "Send is off: To takes one email address, such as sam@example.com."},
        {"   ", ""},
        {"bob@example.com", ""},
    };
    // Checks the wording from recipientHint on its own, then that the label in the sheet shows
    // exactly when that wording is not empty. Three blanks count as an empty To here.
    for (const auto& h : hints) {
        EXPECT_EQ(recipientHint(h.to), h.sentence) << h.to.toStdString();
        sheet.recipientField()->setText(h.to);
        EXPECT_EQ(sheet.recipientHintLabel()->isVisible(), !h.sentence.isEmpty()) << h.to.toStdString();
    }
    sheet.recipientField()->setText("Bob <bob@example.com>");
    EXPECT_TRUE(shows(&sheet, "Send is off: To takes the address alone, without a name (bob@example.com)."));
    picture(&sheet, "named");

    // An empty subject or message keeps Send off; a subject of blanks does not,
    // and pressing Send then shows the validation sentence and sends nothing.
    sheet.recipientField()->setText("bob@example.com");
    // One field is emptied at a time and filled again before the next, so each refusal comes from
    // that field alone.
    sheet.subjectField()->setText("");
    EXPECT_FALSE(sheet.sendButton()->isEnabled());
    sheet.subjectField()->setText("Hello");
    sheet.messageField()->setPlainText("");
    EXPECT_FALSE(sheet.sendButton()->isEnabled());
    sheet.messageField()->setPlainText("A line.");
    sheet.subjectField()->setText("   ");
    // A click on a disabled button does nothing, so without this stop the checks below would fail
    // for an unrelated reason.
    ASSERT_TRUE(sheet.sendButton()->isEnabled());
    click(sheet.sendButton());
    EXPECT_EQ(model->error(),
              "Enter one valid recipient, a single-line subject, and a message before sending.");
    // Not busy means that the press was turned down before an operation began.
    EXPECT_FALSE(model->busy());
    EXPECT_TRUE(
        shows(&sheet, "Enter one valid recipient, a single-line subject, and a message before sending."));
    EXPECT_TRUE(sheet.isVisible()) << "the sheet stays open with the text";
    EXPECT_EQ(sheet.messageField()->toPlainText(), "A line.");
    picture(&sheet, "invalid");

    // Closing the sheet takes its sentence with it; another one stays.
    close(sheet);
    EXPECT_EQ(model->error(), std::nullopt);
    ComposeSheet& again = open();
    again.recipientField()->setText("bob@example.com");
    again.subjectField()->setText("   ");
    again.messageField()->setPlainText("A line.");
    click(again.sendButton());
    ASSERT_TRUE(model->error());
    // Puts another error in place of the sheet's own, so the close below has to tell the two apart
    // and must not clear whatever error is there.
    model->setError("The connection was lost.");
    close(again);
    EXPECT_EQ(model->error(), "The connection was lost.");
}

TEST_F(ComposeSheetTest, WhileAnOperationRunsTheSheetCannotBeClosedOrUsed) {
    WorkspaceState state;
    state.accounts = {me};
    startWith(state);
    ComposeSheet& sheet = open(std::nullopt, MailDraft{"bob@example.com", "Hi", "Text", std::nullopt});
    // The operation waits until fire is called, which keeps the model busy for as long as the
    // checks need. A default stop_token has no stop state, so no stop request can arrive through
    // it.
    auto release = std::make_shared<Wakeup>(std::stop_token());
    model->run("Syncing your knowledge base",
               [release](TaskHandle) -> QCoro::Task<void> { co_await release->wait(); });
    settle();
    // The label says "Sending…" although the running operation is a sync: it follows the model
    // being busy, not what is being done.
    EXPECT_EQ(sheet.sendButton()->text(), "Sending…");
    EXPECT_FALSE(sheet.sendButton()->isEnabled());
    EXPECT_FALSE(sheet.sendLaterButton()->isEnabled());
    EXPECT_FALSE(sheet.closeButton()->isEnabled());
    for (QWidget* field :
         {static_cast<QWidget*>(sheet.recipientField()), static_cast<QWidget*>(sheet.subjectField()),
          static_cast<QWidget*>(sheet.messageField()), static_cast<QWidget*>(sheet.fromPicker())})
        EXPECT_FALSE(field->isEnabled());
    picture(&sheet, "busy");
    // Escape and a direct reject() are ways out that pass by the disabled close button, so both
    // have to be refused as well.
    QTest::keyClick(&sheet, Qt::Key_Escape);
    sheet.reject();
    settle();
    EXPECT_TRUE(sheet.isVisible());
    // The model must still regard the sheet as open, or the window and the model would disagree.
    EXPECT_TRUE(model->showCompose());

    release->fire();
    ASSERT_TRUE(waitUntil([&] { return !model->busy(); }));
    settle();
    EXPECT_EQ(sheet.sendButton()->text(), "Send email");
    EXPECT_TRUE(sheet.sendButton()->isEnabled());
    EXPECT_TRUE(sheet.closeButton()->isEnabled());
    close(sheet);
    EXPECT_FALSE(model->showCompose());
}

TEST_F(ComposeSheetTest, WithoutAPersonalAccountTheSheetCannotSend) {
    // The first round has no account at all; the second has one, but in the sample workspace,
    // where it does not count for sending. The draft is complete in both, so empty fields are not
    // what keeps Send off.
    for (bool demo : {false, true}) {
        WorkspaceState state;
        if (demo) state.accounts = {me};
        startWith(state, {}, demo);
        ComposeSheet& sheet = open(std::nullopt, MailDraft{"bob@example.com", "Hi", "Text", std::nullopt});
        EXPECT_TRUE(shows(&sheet, "Connect a personal mail account to send this draft."));
        EXPECT_FALSE(sheet.fromPicker()->isVisibleTo(&sheet));
        EXPECT_FALSE(sheet.sendButton()->isEnabled());
        EXPECT_FALSE(sheet.sendLaterButton()->isEnabled());
        picture(&sheet, demo ? "sample" : "no-account");
        close(sheet);
    }
}

} // namespace

namespace {

// Keyboard-only use of the sheet: with a draft in it (so Send and Send later
// are enabled), every control Tab reaches shows that it has the focus.
TEST_F(ComposeSheetTest, EveryControlTabReachesShowsThatItHasTheFocus) {
    WorkspaceState state;
    state.accounts = {me, work};
    startWith(state);
    ComposeSheet& sheet = open(std::nullopt, MailDraft{"bob@example.com", "Hi", "Text", std::nullopt});
    QWidget* window = sheet.window();
    TabStops stops = walkTabStops(window);
    picture(window, "sheet");
    // A walk that reached nothing would also leave `unmarked` empty, so the number of stops is
    // checked first.
    EXPECT_GT(stops.count, 3);
    EXPECT_TRUE(stops.unmarked.isEmpty()) << stops.unmarked.join("\n").toStdString();
}

} // namespace
