// The blocks beside Today's briefing, each in a window of the test's own over
// a real model: the reply queue with its draft cards, the follow-ups, the
// context rail with what each of its controls writes, and the clean-up
// review from the rail's button to the mail the model moves.

#include "ChatTestSupport.h"

#include "CleanupReviewSheet.h"
#include "ContextRail.h"
#include "DraftCard.h"
#include "TodaySide.h"

#include "Components/DateFormats.h"
#include "Components/Surfaces.h"
#include "Screen.h"

#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>

using namespace brevant;
using namespace brevant::testing;
using namespace brevant::views;

namespace {

// Times in these tests are counted in seconds, which Date::adding takes. Both constants are
// doubles, so negated and fractional multiples work, as in topic's age of half a day.
constexpr double kDay = 86400;
constexpr double kHour = 3600;

// Shared setup for all blocks beside the briefing. A test first calls startWith, then host,
// because host hands the model to the widget's constructor and connects to its signal. Changes
// made later through the model reach the widget by that signal, and settle gives them time to
// arrive before the test looks.
struct TodaySideTest : ChatViewFixture {
    // The user's sent mail lies in the account's Sent mailbox.
    MailAccount me = [] {
        // The initializer is a lambda called on the spot, since the account needs a field set
        // after it is made and a member initializer has room for one expression only.
        MailAccount made = account("me@example.com");
        made.sentMailbox = "Sent";
        return made;
    }();
    // Builds an id from the account's id, the mailbox name and a number. The mailbox part repeats
    // the name set on the account above, so keep the two in step.
    std::string sentID(int number) const { return me.id.string() + "/Sent/1/" + std::to_string(number); }

    // The widget in a window of its own on the workspace backdrop, kept in
    // step with the model as the page keeps it.
    template <class W> W& host(QSize size, std::optional<int> width = std::nullopt) {
        // Replacing the holder deletes the earlier window together with the widgets in it, so a
        // reference from an earlier call to host must not be used after a new one.
        holder = std::make_unique<WorkspaceBackground>();
        auto* column = new QVBoxLayout(holder.get());
        column->setContentsMargins(24, 24, 24, 24);
        auto* widget = new W(*model, holder.get());
        if (width) widget->setFixedWidth(*width);
        column->addWidget(widget);
        column->addStretch(1);
        // The widget is also the context object of the connection, so Qt drops the connection when
        // the widget is destroyed and the lambda never runs with a dangling pointer.
        QObject::connect(model.get(), &AppModel::changed, widget,
                         [widget](Aspects changed) { widget->sync(changed); });
        // What startWith put into the model was published before the connection existed, so the
        // widget has to be brought up to date once with every aspect. Doing it before the window
        // is presented means the first layout already has the content.
        widget->sync(kAllAspects);
        present(holder.get(), size);
        return *widget;
    }

    Date now() const { return time->now(); }

    // Replaces the whole queue in the state and publishes it under the briefing aspect. The list
    // is moved into the state, so callers that go on changing an entry work on their own copy and
    // call this again to publish the change.
    void setReplies(std::vector<ChatEntry> replies) {
        model->updateState(Aspect::briefing,
                           [&](WorkspaceState& state) { state.replies = std::move(replies); });
        settle();
    }

    // A foreground operation that runs until released.
    std::shared_ptr<Wakeup> holdOperation() {
        // A default stop token has no stop state behind it, so no stop request can reach this
        // wakeup; only fire() is used to end the wait. The pointer is shared because the coroutine
        // and the test both need the wakeup. The caller fires it and waits until the model is no
        // longer busy before checking what follows.
        auto release = std::make_shared<Wakeup>(std::stop_token());
        model->run("Syncing your knowledge base",
                   [release](TaskHandle) -> QCoro::Task<void> { co_await release->wait(); });
        settle();
        return release;
    }
};

// Makes an assistant entry as the queue holds it. The draft is optional and set after
// construction; an entry without one gets a card with no draft card.
ChatEntry reply(std::string text, std::vector<Source> sources,
                std::optional<MailDraft> draft = std::nullopt) {
    ChatEntry entry("assistant", std::move(text), std::move(sources));
    entry.draft = std::move(draft);
    return entry;
}

// ---- Replies to review ----

TEST_F(TodaySideTest, EachReplyCardNamesItsMessageAndShowsTheNoteWithoutCitations) {
    // Three entries cover the combinations a card can show: lunch has a source with a date and a
    // draft, budget has a source without a date and no draft, and sent has no source but a send
    // receipt. Each absent part must hide its own widget, not leave an empty one.
    WorkspaceState state;
    state.accounts = {me};
    Date received = now().adding(-2 * kHour);
    ChatEntry lunch =
        reply("Ann asks whether Friday works [1]. Suggest noon [2, 3].",
              {Source("lunch-1", 1, "Lunch on Friday", "Ann Lee", received)},
              MailDraft{"ann@example.com", "Re: Lunch on Friday", "Noon works for me.", std::nullopt});
    ChatEntry budget = reply("Bob wants the numbers.", {Source("budget-1", 1, "Budget", "Bob Stone")});
    ChatEntry sent = reply("Sent already; see [1, 3]", {});
    // The receipt is what turns this card's action from Dismiss to Clear; nothing else about the
    // entry says it was sent.
    sent.sendReceipt = SendReceipt(now(), "me@example.com");
    state.replies = {lunch, budget, sent};
    startWith(state);
    ReplyQueue& queue = host<ReplyQueue>({860, 900});

    EXPECT_TRUE(queue.isVisible());
    EXPECT_EQ(queue.shownIDs(), (std::vector<UUID>{lunch.id, budget.id, sent.id}))
        << "stored order, no sorting";
    EXPECT_TRUE(shows(&queue, "Nothing sends until you click Send email"));
    EXPECT_TRUE(shownTexts(&queue).contains("REPLIES TO REVIEW"));

    // An empty optional means that the widget must be hidden, so its text is not compared. The
    // entry is held by reference, which works because the three entries outlive the table.
    struct Case {
        const ChatEntry& entry;
        std::optional<QString> answered;
        std::optional<QString> received;
        QString note;
        QString action;
        bool draft;
    };
    const std::vector<Case> cases = {
        {lunch, "Ann Lee · “Lunch on Friday”", "received " + DateFormats::shortStamp(received, now()),
         "Ann asks whether Friday works. Suggest noon.", "Dismiss", true},
        {budget, "Bob Stone · “Budget”", std::nullopt, "Bob wants the numbers.", "Dismiss", false},
        {sent, std::nullopt, std::nullopt, "Sent already; see", "Clear", false},
    };
    for (const auto& c : cases) {
        ReplyCard* card = queue.card(c.entry.id);
        ASSERT_NE(card, nullptr) << c.note.toStdString();
        // isVisibleTo(card) asks whether the button would show if the card did, so the answer
        // doesn't depend on the window or on any parent above the card.
        EXPECT_EQ(card->sourceButton()->isVisibleTo(card), c.answered.has_value()) << c.note.toStdString();
        if (c.answered) {
            EXPECT_EQ(card->sourceButton()->text(), *c.answered);
            EXPECT_EQ(card->sourceButton()->toolTip(), "Open the original email");
        }
        EXPECT_EQ(card->receivedLabel()->isVisibleTo(card), c.received.has_value()) << c.note.toStdString();
        if (c.received) {
            EXPECT_EQ(card->receivedLabel()->text(), *c.received);
        }
        EXPECT_EQ(card->noteLabel()->accessibleName(), c.note);
        EXPECT_EQ(card->dismissButton()->text(), c.action);
        EXPECT_EQ(card->draftCard() != nullptr, c.draft) << c.note.toStdString();
    }
    picture(holder.get(), "reply-queue");
}

// Publishes one entry again and again with new text under the same id, so the test checks two
// things: what counts as a citation, and that a text change updates the card in place instead of
// building a new one.
TEST_F(TodaySideTest, OnlyBracketedNumbersAreTakenOutOfTheNote) {
    WorkspaceState state;
    ChatEntry entry = reply("First.", {});
    state.replies = {entry};
    startWith(state);
    ReplyQueue& queue = host<ReplyQueue>({760, 400});
    ReplyCard* card = queue.card(entry.id);
    ASSERT_NE(card, nullptr);

    // A citation is a bracket that starts with a digit and has numbers separated by a comma, with
    // a space allowed after it. It goes together with the white space before it, so "thing [2]."
    // becomes "thing." and a line break before "[7]" disappears, leaving the space after it to
    // join the words. "[5 ,6 ]" and "[ 1]" have spaces in other places and stay as they are.
    const std::vector<std::pair<std::string, QString>> cases = {
        {"Sure thing [2].", "Sure thing."},
        {"Worth a look; see [1, 3]", "Worth a look; see"},
        {"Noted[4] and filed [5 ,6 ].", "Noted and filed [5 ,6 ]."},
        {"Section [a] stays.", "Section [a] stays."},
        {"A space [ 1] stays.", "A space [ 1] stays."},
        {"Two lines\n[7] joined.", "Two lines joined."},
    };
    for (const auto& [text, shown] : cases) {
        entry.text = text;
        setReplies({entry});
        EXPECT_EQ(queue.card(entry.id), card) << "the card of a staying entry is kept";
        EXPECT_EQ(card->noteLabel()->accessibleName(), shown) << text;
    }
}

// Cards are matched to entries by id, so a card, its draft card and the choice made in it must
// live through publishes that change the entries around it. The test compares pointers, because a
// rebuilt card with equal text would have lost the user's choice.
TEST_F(TodaySideTest, CardsFollowTheQueueAndADraftCardBeingUsedSurvivesPublishes) {
    MailAccount work = account("work@example.com");
    WorkspaceState state;
    // With two accounts there is a sender to choose, and the From picker is visible. The second
    // account, index 1, is the choice made below.
    state.accounts = {me, work};
    MailMessage original =
        mail("lunch-1", "ann@example.com", "Lunch on Friday", "Shall we?", now().adding(-kDay));
    ChatEntry lunch = reply("Ann asks about Friday.", {Source(original, 1)},
                            MailDraft{"ann@example.com", "Re: Lunch on Friday", "Noon works.", std::nullopt});
    ChatEntry other = reply("Bob asks about the budget.", {});
    state.replies = {lunch, other};
    startWith(state, {original});
    ReplyQueue& queue = host<ReplyQueue>({860, 900});
    ReplyCard* lunchCard = queue.card(lunch.id);
    ASSERT_NE(lunchCard, nullptr);
    DraftCard* draft = lunchCard->draftCard();
    ASSERT_NE(draft, nullptr);
    ASSERT_TRUE(draft->fromPicker()->isVisibleTo(holder.get()));
    draft->fromPicker()->setCurrentIndex(1);
    // QComboBox emits activated only when the user picks an item, not when setCurrentIndex is
    // called, so the test emits it by hand to stand for the user's pick.
    Q_EMIT draft->fromPicker()->activated(1);
    ASSERT_EQ(draft->selectedFrom(), "work@example.com");

    // Another entry changes and a new one arrives in front: the card, its
    // draft card and the From choice stay.
    ChatEntry newer = reply("Cleo wants a date.", {});
    // Only the text of the local copy changes; its id stays, so the queue must take it for the
    // same entry.
    other.text = "Bob asks about the budget again.";
    setReplies({newer, lunch, other});
    EXPECT_EQ(queue.shownIDs(), (std::vector<UUID>{newer.id, lunch.id, other.id}));
    EXPECT_EQ(queue.card(lunch.id), lunchCard);
    EXPECT_EQ(lunchCard->draftCard(), draft);
    EXPECT_EQ(draft->selectedFrom(), "work@example.com");
    EXPECT_EQ(queue.card(other.id)->noteLabel()->accessibleName(), "Bob asks about the budget again.");

    // The answered message opens in the source view.
    click(lunchCard->sourceButton());
    ASSERT_TRUE(waitUntil([&] { return model->source().has_value(); }));
    EXPECT_EQ(model->source()->id, "lunch-1");
    // Closes the source view again before the cards are dismissed.
    model->setSource(std::nullopt);

    // Dismiss drops the entry; its card goes, and the last one takes the block with it.
    click(queue.card(other.id)->dismissButton());
    settle();
    // The replies are optional in the state, so this has to hold before the size is read on the
    // next line.
    ASSERT_TRUE(model->state().replies);
    EXPECT_EQ(model->state().replies->size(), 2u);
    EXPECT_EQ(queue.card(other.id), nullptr);
    click(queue.card(newer.id)->dismissButton());
    settle();
    click(queue.card(lunch.id)->dismissButton());
    settle();
    // An absent list and an empty list both count as an empty queue here.
    EXPECT_TRUE(!model->state().replies || model->state().replies->empty());
    EXPECT_TRUE(queue.shownIDs().empty());
    EXPECT_FALSE(queue.isVisible());
}

// A sent reply isn't removed by itself: the receipt is written into the state and the same card
// stays, with its button renamed. Only the click on Clear takes the entry out. The accessible name
// has to change with the text, or a screen reader would still announce Dismiss.
TEST_F(TodaySideTest, ASentDraftStaysInTheQueueAndItsButtonReadsClear) {
    WorkspaceState state;
    state.accounts = {me};
    ChatEntry entry =
        reply("Reply to Ann.", {}, MailDraft{"ann@example.com", "Re: Lunch", "Noon works.", std::nullopt});
    state.replies = {entry};
    startWith(state);
    ReplyQueue& queue = host<ReplyQueue>({760, 700});
    ReplyCard* card = queue.card(entry.id);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->dismissButton()->text(), "Dismiss");
    entry.sendReceipt = SendReceipt(now(), "me@example.com");
    setReplies({entry});
    EXPECT_EQ(queue.card(entry.id), card);
    EXPECT_EQ(card->dismissButton()->text(), "Clear");
    EXPECT_EQ(card->dismissButton()->accessibleName(), "Clear");
    click(card->dismissButton());
    settle();
    EXPECT_TRUE(!model->state().replies || model->state().replies->empty());
}

// ---- Waiting on others ----

TEST_F(TodaySideTest, DaysWaitingAreWholeDaysCutTowardZero) {
    // One second short of three days gives 2, and 3 days 23 hours still gives 3, so nothing is
    // rounded up. The last case has a sent date one hour in the future: cutting toward zero gives
    // 0, where rounding down would give -1.
    const std::vector<std::pair<double, long long>> cases = {
        {3 * kDay + 23 * kHour, 3}, {3 * kDay, 3}, {3 * kDay - 1, 2}, {14 * kDay, 14}, {0, 0}, {-kHour, 0},
    };
    Date sent = now();
    for (const auto& [elapsed, days] : cases)
        EXPECT_EQ(FollowUpRow::daysWaiting(sent, sent.adding(elapsed)), days) << elapsed;
}

struct FollowUpsTest : TodaySideTest {
    // Seven sent messages 3 days 23 hours to 10 days old, none answered.
    std::vector<MailMessage> sent() const {
        std::vector<MailMessage> out;
        // Message number n was sent 3 days 23 hours plus n days ago, so whole days waiting run
        // from 3 for number 0 to 9 for number 6. The 23 hours make a rounding mistake visible,
        // since rounding would give 4 to 10.
        for (int index = 0; index < 7; ++index) {
            std::string to = "person" + std::to_string(index) + "@example.com";
            out.push_back(mail(sentID(index), "me@example.com", "Proposal " + std::to_string(index),
                               "Any thoughts?", now().adding(-(3 * kDay + 23 * kHour) - index * kDay), to));
        }
        return out;
    }
    // Starts the model with the seven messages and returns once the section has rows. The wait
    // uses EXPECT because ASSERT returns without a value and can't be used in a function that
    // returns a reference; after a timeout the test goes on and its own checks fail.
    FollowUpsSection& showFollowUps() {
        WorkspaceState state;
        state.accounts = {me};
        startWith(state, sent());
        auto& section = host<FollowUpsSection>({860, 760});
        // The follow-ups are computed off the main thread: the section shows them once published.
        EXPECT_TRUE(waitUntil([&] { return model->followUpsUpToDate() && !section.shownIDs().empty(); }));
        return section;
    }
};

TEST_F(FollowUpsTest, FiveOfSevenShowAndStoppingOneBringsTheSixth) {
    FollowUpsSection& section = showFollowUps();
    // Reads the model afresh on each call, so the same lambda gives the order before and after one
    // is stopped. The expected rows are taken from the model's order, not written out here.
    auto ids = [&] {
        std::vector<std::string> out;
        for (const auto& message : model->followUps())
            out.push_back(message.id);
        return out;
    };
    std::vector<std::string> all = ids();
    ASSERT_EQ(all.size(), 7u);
    EXPECT_TRUE(section.isVisible());
    EXPECT_TRUE(shownTexts(&section).contains("WAITING ON OTHERS"));
    EXPECT_EQ(section.shownIDs(), std::vector<std::string>(all.begin(), all.begin() + 5));

    for (const auto& message : model->followUps()) {
        FollowUpRow* row = section.row(message.id);
        // Only five of the seven have a row, so the two beyond the limit are skipped.
        if (!row) continue;
        EXPECT_EQ(row->subjectButton()->text(), QString::fromStdString(message.subject));
        // The wording below is always plural, which holds because the youngest message has already
        // waited 3 days.
        long long days = FollowUpRow::daysWaiting(message.date, now());
        EXPECT_EQ(row->detailLabel()->text(), "Sent " + DateFormats::shortDay(message.date, now()) + " to " +
                                                  QString::fromStdString(message.recipients) +
                                                  " · no reply for " + QString::number(days) + " days");
        EXPECT_EQ(row->stopButton()->accessibleName(),
                  "Stop tracking " + QString::fromStdString(message.subject));
        EXPECT_EQ(row->stopButton()->toolTip(), "Stop tracking this");
    }
    // Number 0 is the youngest, 3 days 23 hours old. This check uses a fixed number, while the
    // loop above computes its expected days with the same function the row may use.
    FollowUpRow* newest = section.row(sentID(0));
    ASSERT_NE(newest, nullptr);
    EXPECT_TRUE(newest->detailLabel()->text().endsWith(" · no reply for 3 days"))
        << newest->detailLabel()->text().toStdString();
    picture(holder.get(), "follow-ups");

    // Stopping one brings the sixth into view; the others keep their rows.
    FollowUpRow* second = section.row(all[1]);
    click(section.row(all[0])->stopButton());
    settle();
    std::vector<std::string> left = ids();
    ASSERT_EQ(left.size(), 6u);
    EXPECT_EQ(section.shownIDs(), std::vector<std::string>(left.begin(), left.begin() + 5));
    // The first five of the remaining six are the old second to sixth, so the newcomer comes in at
    // the end of the list.
    EXPECT_EQ(section.shownIDs().back(), all[5]);
    EXPECT_EQ(section.row(all[1]), second);

    // The subject opens the sent message.
    click(second->subjectButton());
    ASSERT_TRUE(waitUntil([&] { return model->source().has_value(); }));
    EXPECT_EQ(model->source()->id, all[1]);
}

// The model has two separate states: busy for a foreground operation and asking for a chat
// request. The draft buttons must follow asking alone. The test brings about each state by itself
// and holds it open while it looks at the buttons.
TEST_F(FollowUpsTest, DraftFollowUpWaitsOnlyForAChatRequest) {
    ai.hold("", "Here is a gentle follow-up.");
    FollowUpsSection& section = showFollowUps();
    // Collects the buttons anew each time, so that the checks still see the current rows if a
    // publish has changed them.
    auto drafts = [&] {
        std::vector<QPushButton*> out;
        for (const auto& id : section.shownIDs())
            out.push_back(section.row(id)->draftButton());
        return out;
    };
    ASSERT_EQ(drafts().size(), 5u);

    // A foreground operation leaves the buttons alone.
    auto release = holdOperation();
    ASSERT_TRUE(model->busy());
    for (QPushButton* each : drafts())
        EXPECT_TRUE(each->isEnabled());
    release->fire();
    ASSERT_TRUE(waitUntil([&] { return !model->busy(); }));
    settle();

    // A chat request disables every one of them until it ends.
    click(section.row(sentID(2))->draftButton());
    // The held request keeps the model asking for as long as the test needs. Without this wait the
    // buttons could be checked before the request had started.
    ASSERT_TRUE(waitUntil([&] { return ai.held() == 1; }));
    settle();
    ASSERT_TRUE(model->asking());
    for (QPushButton* each : drafts())
        EXPECT_FALSE(each->isEnabled());
    picture(holder.get(), "asking");
    ASSERT_EQ(ai.requests().size(), 1u);
    // The question carries the subject of the clicked row, which shows that the request is about
    // that message and not another of the five.
    EXPECT_EQ(ai.requests().front().question.find("Proposal 2") != std::string::npos, true);
    ai.release();
    waitForAnswer();
    for (QPushButton* each : drafts())
        EXPECT_TRUE(each->isEnabled());
}

// ---- The context rail ----

struct RailTest : TodaySideTest {
    // The window width is the rail's fixed 218 plus the 24 pixel margins that host sets on both
    // sides: 218 + 48 = 266.
    ContextRail& showRail(QSize size = {266, 900}) { return host<ContextRail>(size, 218); }
};

TEST_F(RailTest, TheFirstFourContactsShowWithTheirReplySignalAndOpenContacts) {
    WorkspaceState state;
    state.accounts = {me};
    std::vector<MailMessage> messages;
    const std::vector<std::pair<std::string, std::string>> people = {
        {"ann@example.com", "Ann Lee"},  {"bob@example.com", "Bob Stone"}, {"cleo@example.com", "Cleo Park"},
        {"dan@example.com", "Dan Ruiz"}, {"eve@example.com", "Eve Moss"},  {"fay@example.com", "Fay Lin"},
    };
    for (std::size_t index = 0; index < people.size(); ++index) {
        // The index is turned into a double before the negation; negating an unsigned index would
        // wrap to a huge positive number. Ann's mail is 1 day old, Bob's 2, and so on to Fay's 6.
        MailMessage received = mail("in-" + std::to_string(index), people[index].first, "Hello", "Hi there.",
                                    now().adding(-(static_cast<double>(index) + 1) * kDay));
        received.senderName = people[index].second;
        messages.push_back(received);
    }
    // The user wrote to Bob before his latest mail: Bob waits on a reply.
    messages.push_back(
        mail(sentID(1), "me@example.com", "Numbers", "Here.", now().adding(-10 * kDay), "bob@example.com"));
    startWith(state, messages);
    ContextRail& rail = showRail();

    // The expected contacts are the first four the model lists, in its order. The size check in
    // the loop guards against a shorter list, which the assertion after it then reports.
    std::vector<std::string> expected;
    for (std::size_t index = 0; index < 4 && index < model->contacts().people.size(); ++index)
        expected.push_back(model->contacts().people[index].email);
    ASSERT_EQ(expected.size(), 4u);
    EXPECT_EQ(rail.shownContacts(), expected);
    for (std::size_t index = 0; index < 4; ++index) {
        const Person& person = model->contacts().people[index];
        QAbstractButton* row = rail.contactRow(person.email);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->accessibleName(), QString::fromStdString(person.name));
        // Bob is the only one of these people the user has written to, ten days ago, and his own
        // mail of two days ago came later, so the next word is the user's. The others show the day
        // of their latest mail.
        QString line = person.email == "bob@example.com"
                           ? QString("Waiting on you")
                           : "Last " + DateFormats::shortDay(person.latest, now());
        EXPECT_TRUE(shows(row, line)) << person.email << ": " << line.toStdString();
    }
    // This counts on Bob being second in the model's list, between Ann and Cleo by the date of the
    // latest mail.
    EXPECT_TRUE(model->owesReply(model->contacts().people[1]));
    picture(holder.get(), "rail");

    click(rail.contactRow("cleo@example.com"));
    settle();
    EXPECT_EQ(model->selectedPerson(), "cleo@example.com");
    EXPECT_EQ(model->destination(), Destination::people);

    // Goes back to Today with nobody selected, so the checks after the next click can't pass on
    // what the click on Cleo left behind.
    model->setDestination(Destination::today);
    model->selectPerson(std::nullopt);
    settle();
    click(rail.allContactsButton());
    settle();
    EXPECT_EQ(model->destination(), Destination::people);
    EXPECT_EQ(model->selectedPerson(), std::nullopt) << "the link selects nobody";
}

TEST_F(RailTest, WithoutContactsOrTopicsTheHeadingsAndLinksRemain) {
    startWith({});
    ContextRail& rail = showRail();
    EXPECT_TRUE(rail.shownContacts().empty());
    EXPECT_TRUE(rail.shownTopicIDs().empty());
    QStringList shown = shownTexts(&rail);
    EXPECT_TRUE(shown.contains("CONTACTS"));
    EXPECT_TRUE(shown.contains("WATCHING"));
    EXPECT_TRUE(rail.noTopicsLabel()->isVisibleTo(holder.get()));
    for (QString link : {"All contacts  ↗", "All topics  ↗", "Clear unimportant mail"})
        EXPECT_TRUE(shows(&rail, link)) << link.toStdString();
    EXPECT_EQ(rail.cleanupButton()->toolTip(), "Review up to 20 emails that look safe to move to Trash");
    picture(holder.get(), "rail-empty");
}

TEST_F(RailTest, TheNewestEnabledTopicsShowAndOpenTheirPage) {
    // Makes a topic created the given number of days ago, fractions allowed. Without an age the
    // creation date is cleared, whatever the constructor put there.
    auto topic = [&](std::string title, std::optional<double> age, bool enabled = true) {
        Watch watch(std::move(title), "Anything about it.", std::nullopt, *time);
        watch.created = age ? std::optional<Date>(now().adding(-*age * kDay)) : std::nullopt;
        watch.enabled = enabled;
        return watch;
    };
    // Topic 0 is 7 days old and Topic 6 is 1 day old, so stored order is oldest first, the reverse
    // of the order the rail shows.
    std::vector<Watch> seven;
    for (int index = 0; index < 7; ++index)
        seven.push_back(topic("Topic " + std::to_string(index), 7 - index));
    Watch newestOff = topic("Switched off", 0, false);
    Watch a = topic("No date A", std::nullopt), b = topic("Two days", 2),
          c = topic("No date C", std::nullopt), d = topic("One day", 1);
    // The switched-off topic is the newest and also stands first in the list, so it would appear
    // in front if the enabled flag were not looked at.
    std::vector<Watch> withNewestOff = seven;
    withNewestOff.insert(withNewestOff.begin(), newestOff);

    struct Case {
        std::string name;
        std::vector<Watch> watches;
        std::vector<UUID> shown;
    };
    // In the first case seven topics are enabled but only five show, so Topic 1 and Topic 0 drop
    // out. In the second the dated ones lead, one day before two days, and A and C keep the order
    // they are stored in, since there is no date to sort them by.
    const std::vector<Case> cases = {
        {"seven enabled, the newest switched off",
         withNewestOff,
         {seven[6].id, seven[5].id, seven[4].id, seven[3].id, seven[2].id}},
        {"topics without a date come last, in stored order", {a, b, c, d}, {d.id, b.id, a.id, c.id}},
        {"all switched off", {topic("Off 1", 1, false), topic("Off 2", 2, false)}, {}},
        {"none", {}, {}},
    };
    WorkspaceState state;
    startWith(state);
    ContextRail& rail = showRail();
    // Each case is checked twice: first the choice made by the static function alone, then the
    // rows of the rail after the model has published the same topics. A failure in the second
    // check only points to the rail's update.
    for (const auto& c : cases) {
        std::vector<UUID> expected;
        for (const auto& watch : ContextRail::shownTopics(c.watches))
            expected.push_back(watch.id);
        EXPECT_EQ(expected, c.shown) << c.name;
        model->updateState(Aspect::watches, [&](WorkspaceState& changed) { changed.watches = c.watches; });
        settle();
        EXPECT_EQ(rail.shownTopicIDs(), c.shown) << c.name;
        EXPECT_EQ(rail.noTopicsLabel()->isVisibleTo(holder.get()), c.shown.empty()) << c.name;
    }

    // A topic's second line: never checked, or when it was.
    Watch checked = topic("Invoices from Acme", 1);
    checked.lastRun = now().adding(-kHour);
    // Created half a day ago, so it comes before the other topic, which is a day old but was
    // checked an hour ago. The order follows the creation date, not the last check.
    Watch fresh = topic("Flight changes", 0.5);
    model->updateState(Aspect::watches, [&](WorkspaceState& changed) { changed.watches = {checked, fresh}; });
    settle();
    ASSERT_EQ(rail.shownTopicIDs(), (std::vector<UUID>{fresh.id, checked.id}));
    QAbstractButton* row = rail.topicRow(checked.id);
    EXPECT_TRUE(shows(row, "Checked " + DateFormats::shortStamp(*checked.lastRun, now())));
    EXPECT_EQ(row->toolTip(), "Open Invoices from Acme");
    EXPECT_TRUE(shows(rail.topicRow(fresh.id), "Not checked yet"));
    EXPECT_FALSE(rail.noTopicsLabel()->isVisibleTo(holder.get()));
    picture(holder.get(), "rail-topics");

    click(row);
    settle();
    EXPECT_EQ(model->selectedWatch(), checked.id);
    EXPECT_EQ(model->destination(), Destination::watches);
    model->setDestination(Destination::today);
    settle();
    click(rail.allTopicsButton());
    settle();
    EXPECT_EQ(model->destination(), Destination::watches);
}

// The counterpart of the draft buttons' rule: this button follows busy and ignores asking. Each
// state is again brought about by itself.
TEST_F(RailTest, TheCleanUpButtonWaitsForTheForegroundOperationOnly) {
    ai.hold("", "A follow-up.");
    WorkspaceState state;
    state.accounts = {me};
    MailMessage sent =
        mail("sent-1", "me@example.com", "Proposal", "Thoughts?", now().adding(-4 * kDay), "bob@example.com");
    startWith(state, {sent});
    ContextRail& rail = showRail();
    EXPECT_TRUE(rail.cleanupButton()->isEnabled());

    auto release = holdOperation();
    EXPECT_FALSE(rail.cleanupButton()->isEnabled());
    // A click on a disabled button must do nothing: no search for candidates starts and no sheet
    // opens.
    click(rail.cleanupButton());
    settle();
    EXPECT_FALSE(rail.isFindingCandidates());
    EXPECT_EQ(rail.cleanupSheet(), nullptr);
    release->fire();
    ASSERT_TRUE(waitUntil([&] { return !model->busy(); }));
    settle();
    EXPECT_TRUE(rail.cleanupButton()->isEnabled());

    // Asks the model directly instead of through a follow-up row, because this window holds only
    // the rail.
    model->draftFollowUp(sent);
    ASSERT_TRUE(waitUntil([&] { return ai.held() == 1; }));
    settle();
    ASSERT_TRUE(model->asking());
    EXPECT_TRUE(rail.cleanupButton()->isEnabled()) << "a chat request alone does not disable it";
    ai.release();
    waitForAnswer();
}

// ---- The clean-up review ----

std::vector<MailCleanup::Candidate> candidates(std::size_t count, Date now) {
    std::vector<MailCleanup::Candidate> out;
    for (std::size_t index = 0; index < count; ++index) {
        MailMessage made = message("news-" + std::to_string(index), "news@lists.example",
                                   now.adding(-static_cast<double>(index + 2) * kDay));
        made.senderName = "Weekly News";
        made.subject = "Issue " + std::to_string(index + 1);
        out.push_back({made, index % 2 ? "Automated" : "Mailing list"});
    }
    return out;
}

struct CleanupSheetTest : TodaySideTest {
    // One element for each time the sheet hands over a choice: the messages to move, then the ids
    // to keep. An empty list therefore means that the sheet moved nothing.
    std::vector<std::pair<std::vector<MailMessage>, std::vector<std::string>>> cleared;

    // Opens the sheet over an empty window, with a callback that only records the choice, so no
    // model takes part in the move. The sheet belongs to the window, so a second call deletes the
    // sheet opened before it and its reference must not be used any more.
    CleanupReviewSheet& openSheet(std::vector<MailCleanup::Candidate> list) {
        holder = std::make_unique<WorkspaceBackground>();
        present(holder.get(), {700, 760});
        auto* sheet = new CleanupReviewSheet(
            std::move(list), now(),
            [this](std::vector<MailMessage> messages, std::vector<std::string> kept) {
                cleared.emplace_back(std::move(messages), std::move(kept));
            },
            holder.get());
        sheet->open();
        settle();
        return *sheet;
    }
};

TEST_F(CleanupSheetTest, TheMoveButtonCountsTheCheckedCandidatesAndHandsOverTheChoice) {
    startWith({});
    auto list = candidates(12, now());
    // The sheet gets its own copy of the list, so the test can go on using the list to look up ids
    // and expected messages.
    CleanupReviewSheet& sheet = openSheet(list);
    ASSERT_NE(sheet.moveButton(), nullptr);
    EXPECT_TRUE(shows(&sheet, "Clear unimportant mail"));
    EXPECT_TRUE(shows(&sheet,
                      "Mailing lists and automated mail from senders you never write to. Uncheck anything "
                      "to keep; it won’t be suggested again."));
    EXPECT_TRUE(shows(&sheet, "Moves to each account’s Trash; nothing is deleted."));
    EXPECT_TRUE(shows(&sheet, "Weekly News · " + DateFormats::shortDay(list[0].message.date, now()) +
                                  " · Mailing list"));
    picture(&sheet, "cleanup-sheet");

    // Each step: the box flipped, then the title and whether it can be clicked.
    struct Step {
        std::size_t index;
        bool checked;
        QString title;
        bool enabled;
    };
    EXPECT_EQ(sheet.moveButton()->text(), "Move 12 to Trash");
    // The count goes 12, 11, 10, 9, then back to 10 when number 4 is checked again, and to 9 when
    // it is unchecked. At the end 1, 4 and 9 are unchecked; the expected lists further down rely
    // on exactly these three.
    const std::vector<Step> steps = {
        {1, false, "Move 11 to Trash", true}, {4, false, "Move 10 to Trash", true},
        {9, false, "Move 9 to Trash", true},  {4, true, "Move 10 to Trash", true},
        {4, false, "Move 9 to Trash", true},
    };
    for (const auto& step : steps) {
        QCheckBox* box = sheet.checkbox(list[step.index].id());
        ASSERT_NE(box, nullptr);
        click(box);
        EXPECT_EQ(box->isChecked(), step.checked);
        EXPECT_EQ(sheet.moveButton()->text(), step.title);
        EXPECT_EQ(sheet.moveButton()->isEnabled(), step.enabled);
    }
    picture(&sheet, "cleanup-three-kept");
    // Checked or not, each box shows its square: its edge stands out from the row around it.
    for (std::size_t index : {std::size_t(0), std::size_t(1)}) {
        QCheckBox* box = sheet.checkbox(list[index].id());
        SCOPED_TRACE(box->isChecked() ? "checked" : "unchecked");
        QWidget* row = box->parentWidget();
        // The row is drawn into an image and read with widget coordinates as pixel positions,
        // which match when the device pixel ratio is 1.
        QImage shown = row->grab().toImage();
        QRect square(box->mapTo(row, QPoint(0, 0)), box->size());
        // The colour to compare with is taken from the row itself, four pixels to the right of the
        // box at mid height.
        QColor around = shown.pixelColor(square.right() + 4, square.center().y());
        // Adds up the differences in red, green and blue, so the result lies between 0 for the
        // same colour and 765 for black against white.
        auto contrast = [&](QPoint at) {
            QColor edge = shown.pixelColor(at);
            return std::abs(edge.red() - around.red()) + std::abs(edge.green() - around.green()) +
                   std::abs(edge.blue() - around.blue());
        };
        // The left edge at its middle, and the top edge at its centre.
        int left = 0, top = 0;
        // Takes the strongest of three neighbouring pixels, so the edge may lie a pixel or two
        // further in. The left edge is sought from the widget's left side, the top edge 7 to 5
        // pixels above the centre, so extra height in the widget around the square doesn't matter.
        for (int step = 0; step <= 2; ++step) {
            left = std::max(left, contrast({square.left() + step, square.center().y()}));
            top = std::max(top, contrast({square.center().x(), square.center().y() - 7 + step}));
        }
        EXPECT_GT(left, 60);
        EXPECT_GT(top, 60);
    }

    click(sheet.moveButton());
    ASSERT_EQ(cleared.size(), 1u);
    std::vector<std::string> moved;
    for (const auto& each : cleared[0].first)
        moved.push_back(each.id);
    std::vector<std::string> expected;
    for (std::size_t index = 0; index < list.size(); ++index)
        if (index != 1 && index != 4 && index != 9) expected.push_back(list[index].id());
    EXPECT_EQ(moved, expected) << "the checked messages, in list order";
    std::vector<std::string> kept = cleared[0].second;
    // Messages to move are compared in list order, but no order is required of the kept ids, so
    // both sides are sorted before they are compared.
    std::sort(kept.begin(), kept.end());
    std::vector<std::string> skipped = {list[1].id(), list[4].id(), list[9].id()};
    std::sort(skipped.begin(), skipped.end());
    EXPECT_EQ(kept, skipped);
    EXPECT_TRUE(sheet.isVisible()) << "the owner closes the sheet";

    // Unchecking everything leaves nothing to move.
    for (const auto& candidate : list)
        if (sheet.checkbox(candidate.id())->isChecked()) click(sheet.checkbox(candidate.id()));
    // With every box unchecked the button stays in place with a count of 0 and is disabled. This
    // differs from a sheet opened without candidates, which has no move button at all.
    EXPECT_EQ(sheet.moveButton()->text(), "Move 0 to Trash");
    EXPECT_FALSE(sheet.moveButton()->isEnabled());
    picture(&sheet, "cleanup-none-checked");
}

TEST_F(CleanupSheetTest, RowsFallBackToPlaceholdersAndALongListScrollsUnderAFixedFrame) {
    startWith({});
    auto list = candidates(20, now());
    // The first candidate has no subject and the second no sender name, so the sheet must show a
    // placeholder for one and the address for the other. The changed reason shows that the sheet
    // prints the reason it is given.
    list[0].message.subject = "";
    list[1].message.senderName = "";
    list[1].reason = "You usually skip this sender";
    CleanupReviewSheet& sheet = openSheet(list);
    EXPECT_TRUE(shows(&sheet, "(no subject)"));
    EXPECT_EQ(sheet.checkbox(list[0].id())->accessibleName(), "(no subject)");
    EXPECT_TRUE(shows(&sheet, "news@lists.example · " + DateFormats::shortDay(list[1].message.date, now()) +
                                  " · You usually skip this sender"));
    EXPECT_LE(sheet.list()->height(), CleanupReviewSheet::kListHeight);
    // A scroll bar's maximum above 0 means the rows are taller than the view. Together with the
    // height limit this shows that twenty rows scroll and don't stretch the sheet.
    EXPECT_GT(sheet.list()->verticalScrollBar()->maximum(), 0) << "the list scrolls";
    EXPECT_EQ(sheet.width(), 520);
    for (QString fixed : {"Clear unimportant mail", "Cancel", "Move 20 to Trash"})
        EXPECT_TRUE(shows(&sheet, fixed)) << fixed.toStdString();
    picture(&sheet, "cleanup-long");
}

TEST_F(CleanupSheetTest, CancelEscapeAndAnEmptyListMoveNothing) {
    startWith({});
    for (bool escape : {false, true}) {
        cleared.clear();
        CleanupReviewSheet& sheet = openSheet(candidates(3, now()));
        // Unchecks one first, so there is a choice that could be handed over. Leaving the sheet
        // must drop it: the callback isn't called, not even with the unchecked id.
        click(sheet.checkbox("news-1"));
        if (escape)
            QTest::keyClick(&sheet, Qt::Key_Escape);
        else
            click(sheet.cancelButton());
        settle();
        EXPECT_FALSE(sheet.isVisible()) << escape;
        EXPECT_TRUE(cleared.empty()) << escape;
    }

    CleanupReviewSheet& empty = openSheet({});
    // Without candidates the button isn't created, so callers have to check for null before using
    // it.
    EXPECT_EQ(empty.moveButton(), nullptr);
    EXPECT_TRUE(shows(&empty, "Nothing looks safe to clear right now."));
    EXPECT_FALSE(shownTexts(&empty).contains("Mailing lists and automated mail from senders you never write "
                                             "to. Uncheck anything to keep; it won’t be "
                                             "suggested again."));
    EXPECT_TRUE(shows(&empty, "Cancel"));
    EXPECT_TRUE(shows(&empty, "Moves to each account’s Trash; nothing is deleted."));
    picture(&empty, "cleanup-empty");
    click(empty.cancelButton());
    settle();
    EXPECT_TRUE(cleared.empty());
}

// Follows the whole path: the rail finds candidates, opens the sheet, and passes the choice to the
// model, which records what is kept and removes the rest. The test reads the offered ids from the
// sheet and derives all later numbers from them.
TEST_F(RailTest, TheRailOpensTheReviewAndTheMoveGoesToTheModel) {
    WorkspaceState state;
    std::vector<MailMessage> messages;
    for (int index = 0; index < 3; ++index) {
        MailMessage made =
            mail("digest-" + std::to_string(index), "digest@news.example",
                 "Digest " + std::to_string(index + 1), "This week.", now().adding(-(index + 3) * kDay));
        made.senderName = "News Digest";
        // The three digests are marked as automated, while the note from Ann is not and must never
        // be offered.
        made.automated = true;
        messages.push_back(made);
    }
    messages.push_back(mail("note-1", "ann@example.com", "Dinner", "Tonight?", now().adding(-2 * kDay)));
    startWith(state, messages, true);
    ASSERT_TRUE(model->isDemo());
    // Counted before the review, as the number the final count is measured against.
    std::size_t before = model->messages().size();
    ContextRail& rail = showRail();

    click(rail.cleanupButton());
    // The sheet doesn't have to be there when the click returns, so the test waits for it to exist
    // and be visible before it uses the pointer.
    ASSERT_TRUE(waitUntil([&] { return rail.cleanupSheet() && rail.cleanupSheet()->isVisible(); }));
    CleanupReviewSheet* sheet = rail.cleanupSheet();
    ASSERT_TRUE(rail.cleanup());
    std::vector<std::string> offered;
    for (const auto& candidate : sheet->candidates())
        offered.push_back(candidate.id());
    // Must hold before front() is used below, and keeps the subtraction of one from wrapping
    // around.
    ASSERT_FALSE(offered.empty());
    EXPECT_EQ(std::count(offered.begin(), offered.end(), "note-1"), 0);
    EXPECT_EQ(*rail.cleanup(), sheet->candidates());
    EXPECT_EQ(sheet->moveButton()->text(), CleanupReviewSheet::moveTitle(offered.size()));
    picture(sheet, "rail-cleanup");

    // Keep the first; move the rest.
    click(sheet->checkbox(offered.front()));
    // The rail lets go of the sheet when the choice is handed over, and the sheet may be deleted
    // after that. A QPointer turns null in that case, so the wait below can ask about the sheet
    // without touching freed memory.
    QPointer<CleanupReviewSheet> watched(sheet);
    click(sheet->moveButton());
    // Checked straight after the click, without settling: the rail must have dropped its review by
    // the time the click returns, not only when the move is done.
    EXPECT_FALSE(rail.cleanup()) << "the review closes first";
    EXPECT_EQ(rail.cleanupSheet(), nullptr);
    ASSERT_TRUE(waitUntil([&] { return !watched || !watched->isVisible(); }));
    ASSERT_TRUE(model->state().keptMail);
    EXPECT_EQ(model->state().keptMail->back(), offered.front());
    ASSERT_TRUE(waitUntil([&] { return !model->busy(); }));
    settle();
    // Every offered message but the kept one is gone. If all three digests were offered, two of
    // them leave the count.
    EXPECT_EQ(model->messages().size(), before - (offered.size() - 1));
    // Each message left is either the one kept or one that was never offered, so the right ones
    // went and not just the right number.
    for (const auto& message : model->messages())
        EXPECT_TRUE(message.id == offered.front() ||
                    std::find(offered.begin(), offered.end(), message.id) == offered.end())
            << message.id;

    // Asked again, the kept one is not offered; closing the review forgets it.
    click(rail.cleanupButton());
    ASSERT_TRUE(waitUntil([&] { return rail.cleanupSheet() && rail.cleanupSheet()->isVisible(); }));
    for (const auto& candidate : rail.cleanupSheet()->candidates())
        EXPECT_NE(candidate.id(), offered.front());
    click(rail.cleanupSheet()->cancelButton());
    settle();
    EXPECT_FALSE(rail.cleanup());
    EXPECT_EQ(rail.cleanupSheet(), nullptr);
}

// An empty result still opens the sheet. The rail's review then holds an empty list, which is not
// the same as no value: that means no review is open, as the check after Escape shows.
TEST_F(RailTest, WithNothingToClearTheReviewSaysSo) {
    WorkspaceState state;
    state.accounts = {me};
    startWith(state, {mail("note-1", "ann@example.com", "Dinner", "Tonight?", now().adding(-2 * kDay))});
    ContextRail& rail = showRail();
    click(rail.cleanupButton());
    ASSERT_TRUE(waitUntil([&] { return rail.cleanupSheet() && rail.cleanupSheet()->isVisible(); }));
    ASSERT_TRUE(rail.cleanup());
    EXPECT_TRUE(rail.cleanup()->empty());
    EXPECT_TRUE(shows(rail.cleanupSheet(), "Nothing looks safe to clear right now."));
    EXPECT_EQ(rail.cleanupSheet()->moveButton(), nullptr);
    QTest::keyClick(rail.cleanupSheet(), Qt::Key_Escape);
    settle();
    EXPECT_FALSE(rail.cleanup());
    // Passes when the list of kept mail is absent or empty, since closing the review without a
    // choice must not record anything.
    EXPECT_FALSE(model->state().keptMail && !model->state().keptMail->empty());
}

} // namespace
