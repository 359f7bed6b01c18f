// The Scheduled page: the empty text, the cards in send-time order (ties in
// stored order) with their status, failure, addresses, draft and delivery
// note, cards kept across publishes, the buttons resting while an operation
// runs, Edit handing the send to the compose sheet, cancelling, and the tick
// delivering one send through a real SMTP server while another fails.

#include "ChatTestSupport.h"
#include "MailActionsTestSupport.h"

#include "ScheduledView.h"
#include "SettingsControls.h"

#include "Components/DateFormats.h"
#include "Components/Palette.h"

#include "Timing.h"

#include <QFontMetrics>
#include <QScrollArea>
#include <QTextDocument>

using namespace brevant;
using namespace brevant::testing;
using namespace brevant::views;

namespace {

// The page's wording is typed out here in full, so a change to it in the view has to be made here
// as well before the tests pass.
const QString kEmpty =
    "Nothing scheduled. Use the clock next to Send email to pick a time; it goes out in your local time.";
// Expected on cards whose send has no remoteDraftID, including one that has already failed.
const QString kLocalNote =
    "Brevant sends this while it’s open and your computer is awake. If the time passes while "
    "it’s closed, it sends at the next launch.";
const QString kHostedNote = "Veltro sends this from its server, even if your computer is off.";

// The strings are taken by value and moved into the draft, whose fourth field stays empty. The
// default body is the text a later check expects to find uncut on the card.
MailDraft draftTo(std::string to, std::string subject, std::string body = "See you there.") {
    return MailDraft{std::move(to), std::move(subject), std::move(body), std::nullopt};
}

// The label holds rich text, so comparing its text() directly would compare markup. Parsing it as
// HTML and reading it back gives the plain words, with line breaks as '\n' that the tests can
// count.
QString plainText(QLabel* label) {
    QTextDocument document;
    document.setHtml(label->text());
    return document.toPlainText();
}

// Tests fill a WorkspaceState, pass it to startWith and only then call showPage, because the page
// is built over the model's state.
struct ScheduledViewTest : ChatViewFixture {
    MailAccount ada = account("ada@example.com");

    // The time counts from the fixture's clock at the moment of the call. Two sends made with the
    // same offset therefore tie exactly, as long as the clock is not advanced between the two
    // calls.
    ScheduledSend send(const std::string& to, const std::string& subject, double inSeconds) {
        return ScheduledSend(ada.id, ada.email, draftTo(to, subject), time->now().adding(inSeconds));
    }

    // The main window's content on Scheduled, and its page.
    ScheduledView& showPage(QSize size = {1320, 880}) {
        // Assigning to root deletes the RootView of an earlier call, so a page reference from that
        // call must not be used afterwards.
        root = std::make_unique<RootView>(*model, notice, [] {});
        model->setDestination(Destination::scheduled);
        present(root.get(), size);
        auto* page = dynamic_cast<ScheduledView*>(root->screen());
        EXPECT_NE(page, nullptr);
        return *page;
    }

    std::vector<UUID> shown(const ScheduledView& page) const { return page.shownIDs(); }
};

TEST(ScheduledItems, SendsAreListedSoonestFirstAndTiesKeepTheirStoredOrder) {
    // Any fixed moment would do: items() is given no clock, so only the offsets between the sends
    // decide the order. That is also why "early", 30 seconds in the past, is listed like the
    // others.
    Date now = Date::fromUnix(1780000000);
    auto at = [&](const std::string& subject, double seconds) {
        return ScheduledSend(UUID::random(), "ada@example.com", draftTo("bob@example.com", subject),
                             now.adding(seconds));
    };
    // "first" and "second" share the offset of 60 seconds, which makes them the tie.
    ScheduledSend late = at("late", 7200), first = at("first", 60), second = at("second", 60),
                  early = at("early", -30);
    // The list is optional because a workspace may have none at all; that has to give the same
    // empty result as a list without entries.
    struct Case {
        std::string name;
        std::optional<std::vector<ScheduledSend>> stored;
        std::vector<std::string> wanted;
    };
    // The tied pair is stored in both orders. A sort that broke ties by subject would pass with
    // {late, first, second} but fail with {second, late, first}, where "second" has to stay ahead
    // of "first".
    const std::vector<Case> cases = {
        {"absent", std::nullopt, {}},
        {"empty", std::vector<ScheduledSend>{}, {}},
        {"one", std::vector<ScheduledSend>{late}, {"late"}},
        {"sorted by time", std::vector<ScheduledSend>{late, first, early}, {"early", "first", "late"}},
        {"a tie in stored order",
         std::vector<ScheduledSend>{late, first, second},
         {"first", "second", "late"}},
        {"the tie the other way",
         std::vector<ScheduledSend>{second, late, first},
         {"second", "first", "late"}},
    };
    for (const Case& each : cases) {
        std::vector<std::string> subjects;
        for (const ScheduledSend& item : ScheduledView::items(each.stored))
            subjects.push_back(item.draft.subject);
        EXPECT_EQ(subjects, each.wanted) << each.name;
    }
}

TEST_F(ScheduledViewTest, AnEmptyListShowsOnlyTheTitleAndTheText) {
    // The order matters: the pass with an empty list comes last, so the state left after the loop
    // has a list. The updates below reach through state.scheduled and would dereference an empty
    // optional if "absent" came last.
    for (bool absent : {true, false}) {
        SCOPED_TRACE(absent ? "absent" : "empty");
        WorkspaceState state;
        state.accounts = {ada};
        if (!absent) state.scheduled = std::vector<ScheduledSend>{};
        startWith(state);
        ScheduledView& page = showPage();
        EXPECT_TRUE(page.emptyText()->isVisibleTo(&page));
        EXPECT_TRUE(shows(&page, kEmpty));
        EXPECT_TRUE(shownTexts(&page).contains("Scheduled"));
        // The title and the empty text were both found above, so a count of two means that nothing
        // else is shown, such as text left over from a card.
        EXPECT_EQ(shownTexts(&page).size(), 2) << shownTexts(&page).join(" | ").toStdString();
        EXPECT_TRUE(page.shownIDs().empty());
        EXPECT_EQ(page.findChildren<ScheduledCard*>().size(), 0);
        if (absent) picture(root.get(), "empty");
    }

    // A send arriving hides the text; its going shows it again.
    ScheduledView& page = *dynamic_cast<ScheduledView*>(root->screen());
    ScheduledSend later = send("bob@example.com", "Agenda", 3600);
    // The page is not rebuilt here: the change goes through the model, and the page already on
    // screen has to follow it.
    model->updateState(Aspect::scheduled, [&](WorkspaceState& state) { state.scheduled->push_back(later); });
    settle();
    EXPECT_FALSE(page.emptyText()->isVisibleTo(&page));
    EXPECT_EQ(page.shownIDs(), std::vector<UUID>{later.id});
    model->updateState(Aspect::scheduled, [&](WorkspaceState& state) { state.scheduled->clear(); });
    settle();
    EXPECT_TRUE(page.emptyText()->isVisibleTo(&page));
    EXPECT_TRUE(page.shownIDs().empty());
}

TEST_F(ScheduledViewTest, EachCardSaysWhenFromWhereAndWhoSendsIt) {
    // Named after its subject, not its day: two days ahead is Saturday, May 30, as the check of
    // fridayWhen shows. The hosted send below gets the same offset, so the two tie and keep their
    // stored order.
    ScheduledSend friday = send("bob@example.com", "Agenda for Friday", 2 * 86400);
    ScheduledSend failed = send("carol@example.com", "Invoice 2041", 600);
    failed.failure = "The server refused the message: 554 Rejected.";
    ScheduledSend hosted = send("dan@example.com", "Board notes", 2 * 86400);
    // Having a remote draft is what makes this card carry kHostedNote instead of kLocalNote.
    hosted.remoteDraftID = "draft-9";
    std::string longBody;
    // Fourteen lines here and one more below make fifteen, well past the six a card shows.
    for (int line = 1; line <= 14; ++line)
        longBody += "Line " + std::to_string(line) + " of the notes for the board.\n";
    longBody += "The very last line.";
    hosted.draft.body = longBody;
    WorkspaceState state;
    state.accounts = {ada};
    state.scheduled = std::vector<ScheduledSend>{friday, failed, hosted};
    startWith(state);
    ScheduledView& page = showPage();

    EXPECT_FALSE(page.emptyText()->isVisibleTo(&page));
    // Soonest first; the two of Friday in stored order.
    EXPECT_EQ(shown(page), (std::vector<UUID>{failed.id, friday.id, hosted.id}));

    // An empty failure means that the card's failure label has to be hidden, not merely blank.
    struct Expected {
        UUID id;
        QString status;
        QColor colour;
        std::optional<QString> failure;
        QString addresses;
        QString subject;
        QString note;
        QString trashTip;
    };
    QString fridayWhen = DateFormats::fullDateShortTime(friday.sendAt);
    // The expected status comes from DateFormats, so comparing the card with it alone would not
    // notice a wrong format. The literal start pins the day and its wording; the time of day after
    // it is left open.
    EXPECT_TRUE(fridayWhen.startsWith("Saturday, May 30, 2026 at ")) << fridayWhen.toStdString();
    // In the order of the page. A failure replaces the send time with "Not sent" in the error
    // colour and turns the trash button's tip from cancelling into "Remove".
    const std::vector<Expected> cards = {
        {failed.id, "Not sent", Palette::error(), "The server refused the message: 554 Rejected.",
         "From ada@example.com · To carol@example.com", "Invoice 2041", kLocalNote, "Remove"},
        {friday.id, fridayWhen, Palette::accent(), std::nullopt, "From ada@example.com · To bob@example.com",
         "Agenda for Friday", kLocalNote, "Cancel this scheduled message"},
        {hosted.id, fridayWhen, Palette::accent(), std::nullopt, "From ada@example.com · To dan@example.com",
         "Board notes", kHostedNote, "Cancel this scheduled message"},
    };
    for (const Expected& wanted : cards) {
        ScheduledCard* card = page.card(wanted.id);
        ASSERT_NE(card, nullptr);
        SCOPED_TRACE(wanted.subject.toStdString());
        EXPECT_EQ(card->status(), wanted.status);
        EXPECT_EQ(card->statusLabel()->textLabel()->palette().color(QPalette::WindowText), wanted.colour);
        // isVisibleTo asks whether the label would show if the card did, so the answer does not
        // depend on where the card is in the window.
        EXPECT_EQ(card->failureLabel()->isVisibleTo(card), wanted.failure.has_value());
        if (wanted.failure) {
            EXPECT_TRUE(shows(card, *wanted.failure));
            EXPECT_EQ(card->failureLabel()->palette().color(QPalette::WindowText), Palette::error());
        }
        EXPECT_TRUE(shows(card, wanted.addresses));
        EXPECT_TRUE(shows(card, wanted.subject));
        EXPECT_TRUE(shows(card, wanted.note));
        EXPECT_EQ(card->trashButton()->toolTip(), wanted.trashTip);
        EXPECT_EQ(card->trashButton()->accessibleName(), wanted.trashTip);
        EXPECT_TRUE(card->editButton()->isEnabled());
        EXPECT_TRUE(card->trashButton()->isEnabled());
    }
    EXPECT_EQ(plainText(page.card(friday.id)->bodyLabel()), "See you there.");

    // The long body is cut after six lines, with an ellipsis; all of it still goes out.
    QLabel* body = page.card(hosted.id)->bodyLabel();
    QString cut = plainText(body);
    EXPECT_TRUE(cut.endsWith(QChar(0x2026))) << cut.toStdString();
    // With the ellipsis and any space before it taken off, what remains must be an unaltered
    // beginning of the body.
    EXPECT_TRUE(QString::fromStdString(longBody).startsWith(cut.left(cut.size() - 1).trimmed()));
    EXPECT_EQ(cut.count('\n'), 5) << cut.toStdString();
    // Allows five pixels per line on top of the font's spacing: with a spacing of 17, for example,
    // at most 6 * 22 = 132 pixels.
    EXPECT_LE(body->height(), 6 * (QFontMetrics(body->font()).lineSpacing() + 5));
    // The accessible name carries the whole body, so a screen reader is not limited to the six
    // lines on show.
    EXPECT_EQ(body->accessibleName().toStdString(), longBody);
    // Index 2 is the stored position. It matches the page only by chance, since the first two
    // sends are listed the other way round.
    EXPECT_EQ(model->state().scheduled->at(2).draft.body, longBody);
    picture(root.get(), "sends");
    // The hosted card is the last on the page, so it is scrolled into view before the picture is
    // taken.
    page.scrollArea()->ensureWidgetVisible(page.card(hosted.id), 0, 0);
    settle();
    picture(root.get(), "long body");

    // Publishes keep every card; a failure turns its card red in place.
    std::vector<ScheduledCard*> before = {page.card(failed.id), page.card(friday.id), page.card(hosted.id)};
    // Stored index 0 is the Friday send, although its card is second on the page.
    model->updateState(Aspect::scheduled, [](WorkspaceState& now) {
        now.scheduled->at(0).failure = "This account needs a password. Open Connections to add it.";
    });
    settle();
    // Compares pointers, not contents: the page has to update the same widgets rather than build
    // new ones.
    EXPECT_EQ((std::vector<ScheduledCard*>{page.card(failed.id), page.card(friday.id), page.card(hosted.id)}),
              before);
    EXPECT_EQ(page.card(friday.id)->status(), "Not sent");
    EXPECT_TRUE(shows(page.card(friday.id), "This account needs a password. Open Connections to add it."));
    EXPECT_EQ(page.card(friday.id)->trashButton()->toolTip(), "Remove");
    // A narrower window cuts the body again at its new width, still to six lines.
    root->resize(1080, 880);
    settle(60);
    // The body pointer was taken before the publish and the resize; it can still be read because
    // the cards are kept.
    EXPECT_EQ(plainText(body).count('\n'), 5);
}

TEST_F(ScheduledViewTest, EditOpensTheSendInTheComposeSheet) {
    ScheduledSend later = send("bob@example.com", "Agenda", 3600);
    WorkspaceState state;
    state.accounts = {ada};
    state.scheduled = std::vector<ScheduledSend>{later};
    startWith(state);
    ScheduledView& page = showPage();
    click(page.card(later.id)->editButton());
    settle();
    ASSERT_TRUE(model->showCompose());
    // Stops the test here when there is no send being replaced, because the next line dereferences
    // it.
    ASSERT_TRUE(model->composeReplacing());
    EXPECT_EQ(model->composeReplacing()->id, later.id);
    EXPECT_EQ(model->composeDraft(), later.draft);
    EXPECT_EQ(model->composeFrom(), "ada@example.com");
    ASSERT_NE(root->composeSheet(), nullptr);
    EXPECT_TRUE(shows(root->composeSheet(), "Edit email"));
}

// A free function on purpose: a coroutine keeps copies of its parameters in its frame, so the gate
// lives as long as the wait does. Captures of a lambda that is itself a coroutine would go with
// the lambda object.
QCoro::Task<void> waitFor(std::shared_ptr<Wakeup> gate) {
    co_await gate->wait();
}

TEST_F(ScheduledViewTest, TheButtonsRestWhileAnOperationRunsAndTheTrashCancels) {
    ScheduledSend later = send("bob@example.com", "Agenda", 3600);
    ScheduledSend failed = send("carol@example.com", "Invoice", 600);
    failed.failure = "The server refused the message.";
    // Held by the hosted service for an account that was removed since.
    ScheduledSend orphan = send("dan@example.com", "Board notes", 7200);
    // A random id matches no account in the state, which makes the send an orphan although its
    // address is still ada's.
    orphan.accountID = UUID::random();
    orphan.remoteDraftID = "draft-3";
    orphan.failure = "The account it was sending from was removed.";
    WorkspaceState state;
    state.accounts = {ada};
    state.scheduled = std::vector<ScheduledSend>{later, failed, orphan};
    startWith(state);
    ScheduledView& page = showPage();

    // Another operation holds the foreground: no card can be edited or cancelled.
    auto gate = std::make_shared<Wakeup>(std::stop_token());
    // The operation stays in the foreground until the gate fires. The gate's default stop_token
    // can never have a stop requested, so the test alone decides when it ends.
    model->run("Holding", [gate](TaskHandle) { return waitFor(gate); });
    settle();
    for (const UUID& id : page.shownIDs()) {
        EXPECT_FALSE(page.card(id)->editButton()->isEnabled());
        EXPECT_FALSE(page.card(id)->trashButton()->isEnabled());
    }
    picture(root.get(), "busy");
    // The click on a resting button must have no effect: all three sends are still stored.
    click(page.card(later.id)->trashButton());
    EXPECT_EQ(model->state().scheduled->size(), 3u);
    gate->fire();
    ASSERT_TRUE(waitUntil([&] { return !model->busy(); }, 30));
    settle();
    for (const UUID& id : page.shownIDs())
        EXPECT_TRUE(page.card(id)->trashButton()->isEnabled());

    // One click cancels, without asking; the card goes once the workspace is saved.
    struct Step {
        // The steps build on each other, and "left" lists what remains in page order. The page
        // starts as failed, later, orphan, so cancelling "later" first leaves {failed, orphan}.
        UUID id;
        std::vector<UUID> left;
    };
    const std::vector<Step> steps = {
        {later.id, {failed.id, orphan.id}},
        {orphan.id, {failed.id}}, // no server to ask: removed here
        {failed.id, {}},
    };
    for (const Step& step : steps) {
        ScheduledCard* card = page.card(step.id);
        ASSERT_NE(card, nullptr);
        click(card->trashButton());
        ASSERT_TRUE(waitUntil([&] { return !model->busy(); }, 30));
        idle();
        settle();
        // Also holds for the orphan: its missing account must not turn the cancelling into an
        // error.
        EXPECT_EQ(model->error(), std::nullopt);
        EXPECT_EQ(model->notice(), "Scheduled message cancelled.");
        EXPECT_EQ(page.shownIDs(), step.left);
        std::vector<UUID> saved;
        // value_or yields a vector of its own, so the loop does not hang on the state that
        // savedState returned, and a saved workspace without a list counts as empty.
        for (const ScheduledSend& each :
             savedState(personal()).scheduled.value_or(std::vector<ScheduledSend>{}))
            saved.push_back(each.id);
        EXPECT_EQ(ScheduledView::items(savedState(personal()).scheduled).size(), step.left.size());
        EXPECT_EQ(saved.size(), step.left.size());
    }
    EXPECT_TRUE(page.emptyText()->isVisibleTo(&page));
    picture(root.get(), "cancelled");
}

// ---- Through a real mail server ----

struct ScheduledDeliveryTest : ScheduledViewTest {
    // Declared before the SMTP peer and so destroyed after it: the peer is given its certificate
    // and key from Dovecot's folder.
    std::unique_ptr<DovecotServer> dovecot;
    std::unique_ptr<SMTPPeer> smtp;

    void SetUp() override {
        // Has to come first, since the peer and the transport below both take files from this
        // server. SetUp runs before the test's body, so the transport is in place when startWith
        // is called.
        dovecot = std::make_unique<DovecotServer>();
        smtp = std::make_unique<SMTPPeer>(dovecot->folder() / "server.crt", dovecot->folder() / "server.key",
                                          DovecotServer::user, DovecotServer::password);
        transport = std::make_shared<MailTransport>(ProcessRunner::shared(), dovecot->caCertificate());
    }
    // An account of the test servers, with its SMTP password unless told.
    MailAccount serverAccount(std::string email, bool withPassword) {
        MailAccount made;
        made.name = "Work";
        made.email = std::move(email);
        made.imapHost = "localhost";
        made.imapPort = dovecot->imapsPort();
        made.imapUser = DovecotServer::user;
        made.imapSecurity = MailSecurity::tls;
        made.smtpHost = "localhost";
        made.smtpPort = smtp->tlsPort();
        made.smtpUser = DovecotServer::user;
        made.smtpSecurity = MailSecurity::tls;
        // Passwords are filed under the account's id, so the state must hold this very account or
        // a copy of it, not another one with the same address.
        MailKeychain::save(DovecotServer::password, made.id, "imap", *secrets);
        // Without this entry a send from the account fails with the message that it needs a
        // password.
        if (withPassword) MailKeychain::save(DovecotServer::password, made.id, "smtp", *secrets);
        return made;
    }
};

TEST_F(ScheduledDeliveryTest, TheTickSendsADueMessageAndAFailedOneTurnsIntoNotSent) {
    MailAccount work = serverAccount("ada@example.com", true);
    MailAccount locked = serverAccount("eve@example.com", false);
    ScheduledSend going(work.id, work.email, draftTo("bob@example.com", "Standup notes"),
                        time->now().adding(60));
    ScheduledSend stuck(locked.id, locked.email, draftTo("carol@example.com", "Invoice"),
                        time->now().adding(60));
    ScheduledSend waiting(work.id, work.email, draftTo("dan@example.com", "Next week"),
                          time->now().adding(86400));
    WorkspaceState state;
    state.accounts = {work, locked};
    state.preferences.monitoring = false;
    // Stored with the latest first, while the page has to list going, stuck, waiting: the first
    // two tie at 60 seconds and keep their stored order.
    state.scheduled = std::vector<ScheduledSend>{waiting, going, stuck};
    startWith(state);
    ScheduledView& page = showPage();
    EXPECT_EQ(shown(page), (std::vector<UUID>{going.id, stuck.id, waiting.id}));
    // Kept to show later that the failure changes this same card instead of replacing it.
    ScheduledCard* stuckCard = page.card(stuck.id);
    EXPECT_EQ(stuckCard->status(), DateFormats::fullDateShortTime(stuck.sendAt));

    // The next tick after their time delivers them.
    time->advance(AppModel::kTickSeconds * 3);
    settle();
    // Both conditions are needed. Delivery may not have begun when the flag is first read, and the
    // list may shrink to two before the failing send has been dealt with.
    ASSERT_TRUE(waitUntil([&] { return !model->deliveringScheduled() && page.shownIDs().size() == 2; }, 60));
    idle();
    settle();
    // One message for two due sends: the one without a password was not delivered. The test stops
    // here otherwise, because the next line reads the first entry.
    ASSERT_EQ(smtp->delivered().size(), 1u);
    EXPECT_EQ(deliveredHeader(smtp->delivered()[0], "Subject"), "Standup notes");
    EXPECT_EQ(shown(page), (std::vector<UUID>{stuck.id, waiting.id}));
    EXPECT_EQ(page.card(stuck.id), stuckCard);
    EXPECT_EQ(stuckCard->status(), "Not sent");
    EXPECT_TRUE(shows(stuckCard, "This account needs a password. Open Connections to add it."));
    EXPECT_EQ(stuckCard->trashButton()->toolTip(), "Remove");
    EXPECT_EQ(page.card(waiting.id)->status(), DateFormats::fullDateShortTime(waiting.sendAt));
    picture(root.get(), "delivered");
}

// A card whose message is on its way: it says so, and Edit and cancel rest
// until the server answered.
TEST_F(ScheduledDeliveryTest, TheCardOfASendOnItsWaySaysSoAndItsButtonsRest) {
    MailAccount work = serverAccount("ada@example.com", true);
    ScheduledSend going(work.id, work.email, draftTo("bob@example.com", "Standup notes"),
                        time->now().adding(60));
    ScheduledSend waiting(work.id, work.email, draftTo("dan@example.com", "Next week"),
                          time->now().adding(86400));
    WorkspaceState state;
    state.accounts = {work};
    state.preferences.monitoring = false;
    state.scheduled = std::vector<ScheduledSend>{waiting, going};
    startWith(state);
    ScheduledView& page = showPage();
    auto reached = folder.path() / "reached";
    // Set before the clock moves, or the message could be through before the hold applies. The
    // marker file is how the test learns that the server has been reached.
    smtp->control({{"hold", "DATA"}, {"marker", reached.string()}});

    time->advance(AppModel::kTickSeconds * 3);
    settle();
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(reached); }, 120));
    // The marker tells only about the server, so the card's own change is awaited separately.
    ASSERT_TRUE(waitUntil([&] { return page.card(going.id)->status() == "Sending…"; }, 60));
    ScheduledCard* card = page.card(going.id);
    EXPECT_FALSE(card->editButton()->isEnabled());
    EXPECT_FALSE(card->trashButton()->isEnabled());
    // Delivery rests only the card being sent, unlike a foreground operation, which rests the
    // buttons of every card.
    EXPECT_TRUE(page.card(waiting.id)->editButton()->isEnabled());
    picture(root.get(), "sending");

    // Empty instructions take the place of the hold, so the message can go through and its card
    // can leave the page.
    smtp->control(nlohmann::json::object());
    ASSERT_TRUE(waitUntil([&] { return !model->deliveringScheduled() && page.shownIDs().size() == 1; }, 120));
    idle();
    // Exactly one: the hold must not have led to a second copy being sent.
    EXPECT_EQ(smtp->delivered().size(), 1u);
    EXPECT_EQ(shown(page), std::vector<UUID>{waiting.id});
}

} // namespace
