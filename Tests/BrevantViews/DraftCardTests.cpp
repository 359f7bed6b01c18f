// The draft card: its From line, picker and warning, the draft as it goes
// out, its notes and its three states, the From choice kept across
// publishes, Edit handing the draft to the compose sheet, and a draft the
// chat wrote sent through a real SMTP server and another scheduled.

#include "ChatTestSupport.h"
#include "MailActionsTestSupport.h"

#include "ComposeSheet.h"
#include "DraftCard.h"
#include "SendLaterButton.h"

#include "DovecotServer.h"
#include "MailTransport.h"
#include "ProcessRunner.h"
#include "SMTPPeer.h"

#include "Keychain.h"

#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

using namespace brevant;
using namespace brevant::testing;
using namespace brevant::views;

namespace {

// A card shows at most one of these two notes in the table below, kConnect without an account and
// in the sample, kInvalid without a recipient. The cases with no note check that neither is there,
// so when the card's wording changes, these must change with it or that check no longer guards
// anything.
const QString kConnect = "Connect a personal mail account to send this draft.";
const QString kInvalid = "Enter one valid recipient, a single-line subject, and a message before sending.";

// The subject is fixed because the first test looks for it on each card it shows. Leaving out
// `from` gives a draft that names no sender, and an empty `to` gives one without a recipient.
MailDraft draftTo(std::string to, std::optional<std::string> from = std::nullopt,
                  std::string body = "Shall we meet at noon?") {
    return MailDraft{std::move(to), "Lunch on Friday", std::move(body), std::move(from)};
}

// Puts a copy of the draft in an assistant entry. showCard dereferences entry.draft without
// asking, so an entry shown through it needs its draft set, as it is here.
ChatEntry entryWith(const MailDraft& draft) {
    ChatEntry entry("assistant", "Here is a draft.");
    entry.draft = draft;
    return entry;
}

struct DraftCardTest : ChatViewFixture {
    // A card of the entry in a window of its own, as wide as the chat's column.
    DraftCard& showCard(const ChatEntry& entry) {
        // A new holder deletes the window before it together with its card. A reference returned
        // by an earlier showCard is therefore dead after the next call, and a test must finish
        // with one card before it shows another.
        holder = std::make_unique<QWidget>();
        auto* column = new QVBoxLayout(holder.get());
        // The holder is the card's parent and deletes it, so the plain `new` needs no matching
        // delete in a test.
        auto* card = new DraftCard(*model, holder.get());
        card->setEntry(entry, *entry.draft);
        column->addWidget(card);
        // The stretch takes the height that is left in the window, so the card keeps its own
        // height at the top instead of growing to 560.
        column->addStretch(1);
        present(holder.get(), {720, 560});
        return *card;
    }
};

// One table covers how the sender is chosen and when the draft may go out. Each case starts the
// model with its own accounts and shows one card. The sample also runs through the table, but with
// looser checks on its sender, because its accounts are not the case's.
TEST_F(DraftCardTest, TheCardSaysWhoSendsWhatAndWhyItCannotYet) {
    MailAccount me = account("me@example.com");
    MailAccount work = account("Work@Example.com");
    // Each row lists its values in this order and may stop early, which leaves formatNote false.
    // An empty warning or note means that its text must be absent, and an empty `picked` means
    // that the picker must be hidden.
    struct Case {
        std::string name;
        std::vector<MailAccount> accounts;
        MailDraft draft;
        bool demo = false;
        std::optional<QString> fromLine;
        std::optional<QString> picked; // the picker's address when it shows
        std::optional<QString> warning;
        QString to;
        bool ready = false;
        std::optional<QString> note;
        bool formatNote = false;
    };
    const std::vector<Case> cases = {
        {"one account",
         {me},
         draftTo("bob@example.com"),
         false,
         "From: me@example.com",
         std::nullopt,
         std::nullopt,
         "To: bob@example.com",
         true,
         std::nullopt},
        {"no account",
         {},
         draftTo("bob@example.com"),
         false,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         "To: bob@example.com",
         false,
         kConnect},
        {"the draft names the second",
         {me, work},
         draftTo("bob@example.com", "work@example.com"),
         false,
         std::nullopt,
         "Work@Example.com",
         std::nullopt,
         "To: bob@example.com",
         true,
         std::nullopt},
        {"an unknown address",
         {me},
         draftTo("bob@example.com", "old@example.com"),
         false,
         "From: me@example.com",
         std::nullopt,
         "old@example.com isn’t a connected account, so this would send from me@example.com. Choose From "
         "above, or connect that address.",
         "To: bob@example.com",
         true,
         std::nullopt},
        {"an unknown address and no account",
         {},
         draftTo("bob@example.com", "old@example.com"),
         false,
         std::nullopt,
         std::nullopt,
         "old@example.com isn’t a connected account, so this would send from another account. Choose From "
         "above, or connect that address.",
         "To: bob@example.com",
         false,
         kConnect},
        {"no recipient",
         {me},
         draftTo(""),
         false,
         "From: me@example.com",
         std::nullopt,
         std::nullopt,
         "To: Add a recipient with Edit",
         false,
         kInvalid},
        {"a formatted body",
         {me},
         draftTo("bob@example.com", std::nullopt, "See [the plan](https://x.example)."),
         false,
         "From: me@example.com",
         std::nullopt,
         std::nullopt,
         "To: bob@example.com",
         true,
         std::nullopt,
         true},
        {"the sample",
         {me},
         draftTo("bob@example.com", "old@example.com"),
         true,
         "From: me@example.com",
         std::nullopt,
         std::nullopt,
         "To: bob@example.com",
         false,
         kConnect},
    };
    for (const auto& c : cases) {
        WorkspaceState state;
        state.accounts = c.accounts;
        startWith(state, {}, c.demo);
        DraftCard& card = showCard(entryWith(c.draft));
        // Names the case in each failure reported until the end of this pass, since the checks
        // themselves look alike for all rows.
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(shows(&card, "Email draft"));
        // (What the sample's own accounts are is the sample's business.)
        if (!c.demo) {
            EXPECT_EQ(c.fromLine.has_value(), c.fromLine && shows(&card, *c.fromLine));
        }
        // isVisibleTo asks whether the picker would show inside the card, whatever the state of
        // the window around it. Only the row with two accounts expects it; with one account there
        // is a plain From line instead.
        EXPECT_EQ(card.fromPicker()->isVisibleTo(&card), c.picked.has_value());
        if (c.picked) {
            EXPECT_EQ(card.fromPicker()->currentText(), *c.picked);
        }
        if (c.warning) {
            EXPECT_TRUE(shows(&card, *c.warning));
        } else {
            // Searches all the shown text for the part that both forms of the warning share, so a
            // warning about any address is caught. The curly apostrophe has to be the same
            // character as in the card's text, or the search could not match.
            EXPECT_FALSE(shownTexts(&card).join("\n").contains("isn’t a connected account"));
        }
        EXPECT_TRUE(shows(&card, c.to));
        EXPECT_TRUE(shows(&card, "Lunch on Friday"));
        // Sending now and sending later share one condition: a draft that cannot go out at once
        // cannot be scheduled either.
        EXPECT_EQ(card.sendButton()->isEnabled(), c.ready);
        EXPECT_EQ(card.sendLaterButton()->isEnabled(), c.ready);
        EXPECT_TRUE(showsButton(&card, "Edit"));
        EXPECT_FALSE(showsButton(&card, "Edit in chat"));
        if (c.note) {
            EXPECT_TRUE(shows(&card, *c.note));
        } else {
            EXPECT_FALSE(shows(&card, kConnect) || shows(&card, kInvalid));
        }
        // Only the row whose body holds a Markdown link sets formatNote. The other bodies are
        // plain, and for them the note must stay away.
        EXPECT_EQ(
            shows(&card, "Links and styling are formatted when sent. Link targets show here as written."),
            c.formatNote);
        // In the sample the picker may be hidden, or shown but disabled. Only a picker that is
        // both visible and enabled fails.
        if (c.demo) {
            EXPECT_FALSE(card.fromPicker()->isEnabled() && card.fromPicker()->isVisibleTo(&card));
        }
        picture(holder.get(), c.name);
    }
}

// Each of the three states comes from a different place: a receipt on the entry itself, a
// ScheduledSend in the workspace that carries the entry's id, and an entry kept among the replies
// instead of in the chat. The card is handed only an entry and its draft, so it has to find the
// last two through the model.
TEST_F(DraftCardTest, TheCardShowsAnAcceptedOrScheduledDraftInsteadOfItsButtons) {
    MailAccount me = account("me@example.com");
    ChatEntry accepted = entryWith(draftTo("bob@example.com"));
    // The receipt takes its time from the fixture's clock, and the check below formats that clock
    // again, so both must print the same date and minute.
    accepted.sendReceipt = SendReceipt(time->now(), "me@example.com");
    ChatEntry scheduled = entryWith(draftTo("carol@example.com"));
    ChatEntry reply = entryWith(draftTo("dan@example.com"));
    WorkspaceState state;
    state.accounts = {me};
    state.chat = {accepted, scheduled};
    state.replies = std::vector<ChatEntry>{reply};
    // The last argument ties the send to its chat entry. Without that id nothing would connect the
    // waiting mail with the card of `scheduled`.
    ScheduledSend later(me.id, me.email, *scheduled.draft, time->now().adding(86400), scheduled.id);
    later.failure = "The server refused it.";
    state.scheduled = std::vector<ScheduledSend>{later};
    startWith(state);

    DraftCard& sent = showCard(accepted);
    EXPECT_TRUE(shows(&sent, "Accepted by mail server"));
    EXPECT_TRUE(shows(&sent, "From: me@example.com"));
    EXPECT_TRUE(shows(&sent, QString::fromStdString(formatMediumDateShortTime(time->now()))));
    // The accessor still returns the button, since it is hidden and not removed. That is why the
    // test asks for visibility and not for null.
    EXPECT_FALSE(sent.sendButton()->isVisibleTo(&sent));
    EXPECT_FALSE(showsButton(&sent, "Edit"));
    picture(holder.get(), "accepted");

    DraftCard& waiting = showCard(scheduled);
    QString when = "Scheduled for " + QString::fromStdString(formatMediumDateShortTime(later.sendAt));
    EXPECT_TRUE(shows(&waiting, when)) << "also after a failed delivery";
    EXPECT_FALSE(waiting.sendButton()->isVisibleTo(&waiting));
    picture(holder.get(), "scheduled");
    click(button(&waiting, "View"));
    EXPECT_EQ(model->destination(), Destination::scheduled);

    // A reply draft of Today moves into the chat instead of opening compose.
    DraftCard& replying = showCard(reply);
    // The reply stands in state.replies and not in the chat, and that is what makes this card
    // offer "Edit in chat" where the cards of the first test offer "Edit".
    EXPECT_TRUE(showsButton(&replying, "Edit in chat"));
    EXPECT_FALSE(showsButton(&replying, "Edit"));
    EXPECT_EQ(button(&replying, "Edit in chat")->toolTip(), "Move this draft to chat and ask for changes");
    // Text is put in the composer first, so that the empty composer below proves the move clears
    // it and did not merely find it empty.
    model->setComposer("half-typed");
    click(button(&replying, "Edit in chat"));
    // The reply is moved and not copied: the list still exists but is empty, and the entry is now
    // last in the chat under its old id.
    EXPECT_TRUE(model->state().replies->empty());
    EXPECT_EQ(model->state().chat.back().id, reply.id);
    EXPECT_EQ(model->composer(), "");
    EXPECT_EQ(model->destination(), Destination::ask);
}

// The card is taken from its row in the chat here and not from showCard, because the question is
// what the chat does with an existing card when the model publishes. The second half follows the
// choice through Edit into the compose sheet.
TEST_F(DraftCardTest, TheFromChoiceSurvivesPublishesAndEditTakesItToTheComposeSheet) {
    MailAccount me = account("me@example.com");
    MailAccount work = account("work@example.com");
    ChatEntry entry = entryWith(draftTo("bob@example.com", "work@example.com"));
    WorkspaceState state;
    state.accounts = {me, work};
    state.chat = {entry};
    startWith(state);
    ChatView& chat = showChat();
    auto* card = chat.row(entry.id)->findChild<DraftCard*>();
    ASSERT_NE(card, nullptr);
    // The picker starts at the sender the draft names, the second account. Choosing the first one
    // below is thus a real change that a rebuilt card would lose.
    EXPECT_EQ(card->fromPicker()->currentText(), "work@example.com");
    card->fromPicker()->setCurrentIndex(0);
    Q_EMIT card->fromPicker()->activated(0);
    EXPECT_EQ(card->selectedFrom(), "me@example.com");

    // Publishes of the entry, the accounts and the chat keep the card and its choice.
    model->updateState(Aspect::chat,
                       [](WorkspaceState& now) { now.chat[0].text = "Here is a better draft."; });
    // Only the account's name changes, not its address, so the choice made above stays valid.
    model->updateState(Aspect::accounts, [](WorkspaceState& now) { now.accounts[1].name = "Office"; });
    model->updateState(Aspect::chat,
                       [](WorkspaceState& now) { now.chat.push_back(ChatEntry("user", "Thanks")); });
    settle();
    EXPECT_EQ(chat.row(entry.id)->findChild<DraftCard*>(), card);
    EXPECT_EQ(card->fromPicker()->currentText(), "me@example.com");
    picture(root.get(), "draft");

    click(button(card, "Edit"));
    settle();
    EXPECT_EQ(model->composeFrom(), "me@example.com");
    EXPECT_EQ(model->composeDraft(), entry.draft);
    EXPECT_EQ(model->composeChatEntryID(), entry.id);
    EXPECT_EQ(model->composeAccountID(), me.id);
    ASSERT_TRUE(model->showCompose());
    ASSERT_NE(root->composeSheet(), nullptr);
    EXPECT_TRUE(shows(root->composeSheet(), "Edit email"));
}

// ---- Through a real mail server ----

struct DraftSendingTest : ChatViewFixture {
    // Declared before smtp, so it is destroyed after it. The SMTP peer is built from certificate
    // files in this server's folder.
    std::unique_ptr<DovecotServer> dovecot;
    std::unique_ptr<SMTPPeer> smtp;
    MailAccount ada;

    // The order counts: the SMTP peer needs Dovecot's folder, and the account needs the ports of
    // both. The tests call startWith only after this, when the transport, the account and its
    // passwords are in place.
    void SetUp() override {
        dovecot = std::make_unique<DovecotServer>();
        // The peer shares Dovecot's certificate, key and login, so one CA certificate and one
        // password serve both servers.
        smtp = std::make_unique<SMTPPeer>(dovecot->folder() / "server.crt", dovecot->folder() / "server.key",
                                          DovecotServer::user, DovecotServer::password);
        transport = std::make_shared<MailTransport>(ProcessRunner::shared(), dovecot->caCertificate());
        ada.name = "Work";
        ada.email = "ada@example.com";
        ada.imapHost = "localhost";
        ada.imapPort = dovecot->imapsPort();
        ada.imapUser = DovecotServer::user;
        ada.imapSecurity = MailSecurity::tls;
        ada.smtpHost = "localhost";
        ada.smtpPort = smtp->tlsPort();
        ada.smtpUser = DovecotServer::user;
        ada.smtpSecurity = MailSecurity::tls;
        // Passwords are filed under the account's id, once for each protocol. The tests copy `ada`
        // into their state, and the copy finds them because it keeps the id.
        MailKeychain::save(DovecotServer::password, ada.id, "imap", *secrets);
        MailKeychain::save(DovecotServer::password, ada.id, "smtp", *secrets);
    }
};

// Follows two drafts from the scripted answer to their end. The first is sent at once and must
// reach the SMTP peer; the second gets a later time and must not reach it.
TEST_F(DraftSendingTest, ADraftTheChatWroteIsSentFromItsCardAndAnotherIsScheduled) {
    ai.reply("lunch",
             "Here is a draft [1].\n\n```brevant-draft\n"
             R"({"to":"bob@example.com","subject":"Lunch on Friday","body":"Shall we meet at noon?"})"
             "\n```");
    ai.reply("dinner", "Here is another.\n\n```brevant-draft\n"
                       R"({"to":"carol@example.com","subject":"Dinner","body":"Seven o'clock?"})"
                       "\n```");
    WorkspaceState state;
    state.accounts = {ada};
    state.preferences.monitoring = false;
    startWith(state, {mail("lunch-1", "bob@example.com", "Lunch?", "Are you free for lunch on Friday?",
                           time->now().adding(-600), "ada@example.com")});
    ChatView& chat = showChat();

    QTest::keyClicks(chat.composerField(), "Draft a reply to Bob about lunch");
    // Ctrl+Return sends the message here, while the second one goes out through the send button,
    // so both ways are covered.
    QTest::keyClick(chat.composerField(), Qt::Key_Return, Qt::ControlModifier);
    waitForAnswer();
    // A copy, because the chat grows with the next question and a reference into its list could
    // then dangle.
    const ChatEntry answer = model->state().chat.back();
    ASSERT_TRUE(answer.draft) << answer.text;
    auto* card = chat.row(answer.id)->findChild<DraftCard*>();
    ASSERT_NE(card, nullptr);
    EXPECT_TRUE(shows(card, "From: ada@example.com"));
    // Stops the test here if the button is disabled: the click would do nothing, and the wait for
    // the model to finish would be over at once.
    ASSERT_TRUE(card->sendButton()->isEnabled());
    picture(root.get(), "drafted");

    click(card->sendButton());
    // Checked straight after the click, without waiting, so the card has to change as part of the
    // press and not when the server answers.
    EXPECT_EQ(card->sendButton()->text(), "Sending…");
    EXPECT_FALSE(card->sendButton()->isEnabled());
    picture(root.get(), "sending");
    ASSERT_TRUE(waitUntil([&] { return !model->busy(); }, 60));
    settle();
    EXPECT_EQ(model->error(), std::nullopt);
    // An ASSERT, because the next lines read the first element.
    ASSERT_EQ(smtp->delivered().size(), 1u);
    EXPECT_EQ(deliveredHeader(smtp->delivered()[0], "Subject"), "Lunch on Friday");
    EXPECT_NE(deliveredHeader(smtp->delivered()[0], "To").find("bob@example.com"), std::string::npos);
    // The pointer from before the send is still used: the same card turns from its buttons to the
    // receipt.
    EXPECT_TRUE(shows(card, "Accepted by mail server"));
    EXPECT_TRUE(shows(card, "From: ada@example.com"));
    EXPECT_FALSE(card->sendButton()->isVisibleTo(card));
    picture(root.get(), "accepted");

    // The second draft goes out later: the first of the ready-made times.
    model->setComposer("And one for Carol about dinner");
    // The text was set on the model and not typed, so the view gets time to take it over before
    // its button is pressed.
    settle();
    click(chat.sendButton());
    waitForAnswer();
    const ChatEntry second = model->state().chat.back();
    ASSERT_TRUE(second.draft);
    auto* later = chat.row(second.id)->findChild<DraftCard*>();
    ASSERT_NE(later, nullptr);
    click(button(later->sendLaterButton(), "Send later"));
    ASSERT_NE(later->sendLaterButton()->menu(), nullptr);
    QAction* first = later->sendLaterButton()->menu()->actions().front();
    // The expected times are worked out from the fixture's clock before the action runs, and the
    // first menu entry is taken to be the first of them.
    auto presets = SendLaterButton::presets(time->now());
    ASSERT_FALSE(presets.empty());
    first->trigger();
    ASSERT_TRUE(waitUntil([&] { return !model->busy(); }, 60));
    settle();
    // Looks the send up by the id of the chat entry, the same link the card uses to show its date.
    auto scheduled = model->scheduled(second.id);
    ASSERT_TRUE(scheduled);
    EXPECT_EQ(scheduled->sendAt, presets.front().date);
    EXPECT_EQ(model->notice(), "Scheduled for " + formatMediumDateShortTime(presets.front().date) + ".");
    EXPECT_TRUE(shows(later, "Scheduled for " +
                                 QString::fromStdString(formatMediumDateShortTime(scheduled->sendAt))));
    // The one message is the lunch draft from above; the dinner draft must not have been added to
    // it.
    EXPECT_EQ(smtp->delivered().size(), 1u) << "nothing more went out yet";
    click(button(later, "View"));
    EXPECT_EQ(model->destination(), Destination::scheduled);
    ASSERT_TRUE(model->state().scheduled);
    EXPECT_EQ(model->state().scheduled->size(), 1u);
}

// Here the draft takes the longer way, through the sheet. The edited text must be what the server
// gets and what the chat entry keeps, and the card the edit began from must show the receipt.
TEST_F(DraftSendingTest, ADraftEditedInTheComposeSheetIsSentOnItsEntryAndTheSheetCloses) {
    ChatEntry entry("assistant", "Here is a draft.");
    entry.draft = MailDraft{"bob@example.com", "Lunch on Friday", "Shall we meet at noon?", std::nullopt};
    WorkspaceState state;
    state.accounts = {ada};
    state.preferences.monitoring = false;
    state.chat = {entry};
    startWith(state);
    ChatView& chat = showChat();
    auto* card = chat.row(entry.id)->findChild<DraftCard*>();
    ASSERT_NE(card, nullptr);
    click(button(card, "Edit"));
    settle();
    // The cast gives null both when no sheet is open and when it is of another type, so the one
    // ASSERT below covers both.
    auto* sheet = dynamic_cast<ComposeSheet*>(root->composeSheet());
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->fromPicker()->currentText(), "ada@example.com");
    sheet->subjectField()->setText("Lunch on Friday, at noon");
    sheet->recipientField()->setText("  bob@example.com\n");
    ASSERT_TRUE(sheet->sendButton()->isEnabled());
    // The server takes a moment to accept the message, so the sheet is seen
    // while it sends; it closes by itself when the send has ended.
    smtp->delay(3.0);
    // A QPointer turns null when its widget is deleted, so the check after the click can tell a
    // closed sheet from an open one without touching freed memory. The plain `sheet` pointer could
    // not.
    QPointer<ComposeSheet> sending(sheet);
    click(sheet->sendButton());
    ASSERT_TRUE(sending) << "the sheet stays open while the message is on its way";
    EXPECT_EQ(sending->sendButton()->text(), "Sending…");
    EXPECT_FALSE(sending->closeButton()->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return !model->busy(); }, 60));
    settle();
    EXPECT_EQ(model->error(), std::nullopt);
    // The window and the model each keep their own record of the sheet, and both have to say that
    // it is gone.
    EXPECT_EQ(root->composeSheet(), nullptr) << "a successful send closes the sheet";
    EXPECT_FALSE(model->showCompose());
    ASSERT_EQ(smtp->delivered().size(), 1u);
    EXPECT_EQ(deliveredHeader(smtp->delivered()[0], "Subject"), "Lunch on Friday, at noon");
    EXPECT_EQ(deliveredHeader(smtp->delivered()[0], "To"), "<bob@example.com>")
        << "the recipient is sent trimmed";
    // The edit is written back to the entry: its draft now has the new subject and not the one it
    // was built with.
    const ChatEntry& sent = model->state().chat.front();
    ASSERT_TRUE(sent.sendReceipt);
    EXPECT_EQ(sent.draft->subject, "Lunch on Friday, at noon");
    EXPECT_TRUE(shows(card, "Accepted by mail server"));
    picture(root.get(), "sent");
}

} // namespace
