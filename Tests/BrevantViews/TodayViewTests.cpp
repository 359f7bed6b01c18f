// Today: the welcome, the briefing card in its three forms with its header,
// earlier-briefings menu and running count, the groups with their stored
// folding, the item rows (due labels, Trash confirmation, "Ask about this"),
// the pins, the topic findings and the earlier briefing sheet, on a real
// model.

#include "ChatTestSupport.h"

#include "CleanupReviewSheet.h"
#include "Components/Markdown.h"
#include "Components/Palette.h"
#include "Components/SourceChips.h"
#include "ContextRail.h"
#include "ItemRow.h"
#include "PastBriefingView.h"
#include "TodaySide.h"
#include "TodayView.h"

#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>

using namespace brevant;
using namespace brevant::testing;
using namespace brevant::views;

namespace {

// The fixture's clock: Thursday, May 28, 2026, 4:26:40 PM in New York.
constexpr double kNow = 1780000000;

// Counts in seconds from the fixture's clock, negative for the past: at(0) is 4:26:40 PM on May 28
// and at(-3600) is 3:26:40 PM. Expected labels with a clock time further down follow from this
// sum, so changing kNow means working them out again.
Date at(double secondsFromNow) {
    return Date::fromUnix(kNow + secondsFromNow);
}

// Makes an item that cites one message, so its row has a source to open and an email to move to
// Trash. Tests that need a row without those clear the sources afterwards. With no added time, an
// item sorts behind the dated ones of its group and its row offers "Watch topic".
BriefingItem item(std::string title, BriefingItem::Kind kind = BriefingItem::Kind::action, bool done = false,
                  std::optional<Date> added = std::nullopt) {
    // The source carries the id "m-1", which is also the first message someMail() makes, so the
    // citation points at mail the model really holds.
    BriefingItem made(kind, std::move(title), "Detail of the item [1].", std::nullopt, std::nullopt,
                      {Source("m-1", 1, "Budget review", "Ann Lee", at(-3600))});
    made.done = done;
    made.added = added;
    return made;
}

// The long-day test deals its items over these with index % 3 and walks the groups in the same
// order.
constexpr BriefingItem::Kind kKindsInOrder[] = {BriefingItem::Kind::action, BriefingItem::Kind::deadline,
                                                BriefingItem::Kind::update};

// Reduces items to their titles, so that one comparison checks which items a list holds and in
// what order, and a failure prints readable names.
std::vector<std::string> titles(const std::vector<BriefingItem>& items) {
    std::vector<std::string> out;
    for (const auto& each : items)
        out.push_back(each.title);
    return out;
}

// Messages m-1, m-2 and so on, newest first and an hour apart: with the default count they date
// from 3:26, 2:26 and 1:26 PM. Most page tests pass them because an empty message list brings up
// the welcome instead of the briefing.
std::vector<MailMessage> someMail(int count = 3) {
    std::vector<MailMessage> mail;
    for (int index = 0; index < count; ++index)
        mail.push_back(brevant::testing::mail("m-" + std::to_string(index + 1), "ann@example.com",
                                              "Subject " + std::to_string(index + 1), "Body.",
                                              at(-3600.0 * (index + 1))));
    return mail;
}

// Adds the Today page to the chat fixture. A test first hands its workspace to startWith(), then
// calls showToday(), which builds the window on that model.
struct TodayViewTest : ChatViewFixture {
    // Builds a new window each time and drops the one before, so a page, section or row taken from
    // an earlier call must not be used after the next one.
    TodayView& showToday(QSize size = {1320, 880}) {
        root = std::make_unique<RootView>(*model, notice, [] {});
        model->setDestination(Destination::today);
        present(root.get(), size);
        auto* today = dynamic_cast<TodayView*>(root->screen());
        EXPECT_NE(today, nullptr);
        // The page makes its rows over several turns of the event loop. Without this wait a test
        // that looks up a row by its id could find null for an item that is merely not drawn yet.
        if (today) EXPECT_TRUE(waitUntil([&] { return !today->isMakingRows(); }));
        return *today;
    }
    QString collapsedGroups() {
        // The fallback "done" stands for a setting that was never written, where only "Done today"
        // is folded. A stored empty text is different: it folds nothing.
        return model->userDefaults().value(TodayView::kCollapsedGroups, "done").toString();
    }
};

// ---- What the page shows, as plain functions ----

TEST(TodayText, TheRunningCountCountsEveryItemOfTheBriefing) {
    // One briefing by its numbers of done and open items, with the caption they should give. The
    // total is the sum of both: 2 done and 3 open read "2 of 5 done". With no items the caption
    // drops the count instead of saying "0 of 0".
    struct Case {
        int done;
        int open;
        QString caption;
    };
    const Case cases[] = {
        {0, 0, "Today’s running list"},
        {2, 3, "Today’s running list · 2 of 5 done"},
        {0, 1, "Today’s running list · 0 of 1 done"},
        {12, 0, "Today’s running list · 12 of 12 done"},
    };
    for (const auto& c : cases) {
        std::vector<BriefingItem> items;
        for (int index = 0; index < c.done; ++index)
            items.push_back(item("done", BriefingItem::Kind::action, true));
        for (int index = 0; index < c.open; ++index)
            items.push_back(item("open"));
        // Only the done flag differs between these items, so the caption can depend on nothing
        // else here.
        EXPECT_EQ(TodayView::runningCount(items), c.caption);
    }
}

// Briefings are stored oldest first, and the menu gets their indices counted down from the last.
// For 75 stored, the first index offered is 74 and the last is 75 - 60 = 15.
TEST(TodayText, TheEarlierMenuOffersTheSixtyStoredLastNewestFirst) {
    EXPECT_TRUE(TodayView::earlierBriefings(0).empty());
    EXPECT_EQ(TodayView::earlierBriefings(3), (std::vector<std::size_t>{2, 1, 0}));
    auto offered = TodayView::earlierBriefings(75);
    ASSERT_EQ(offered.size(), 60u);
    EXPECT_EQ(offered.front(), 74u); // the 75th stored
    EXPECT_EQ(offered.back(), 15u);  // down to the 16th
    // With exactly sixty stored nothing is cut off, so the list still reaches the oldest, index 0.
    EXPECT_EQ(TodayView::earlierBriefings(60).back(), 0u);
}

TEST(TodayText, FoldingRewritesTheStoredKeysSortedWithoutEmptyPieces) {
    // A header that is clicked and the text that should be stored afterwards. The text lists the
    // folded groups by key, separated by commas.
    struct Step {
        QString key;
        QString stored;
    };
    // From the default: fold "Needs you", fold "Coming up", open "Done
    // today", open the other two.
    QString stored = "done";
    // The keys come out in alphabetical order whatever the order of the clicks: "deadline" folded
    // after "action" and "done" lands between them.
    const Step steps[] = {{"action", "action,done"},
                          {"deadline", "action,deadline,done"},
                          {"done", "action,deadline"},
                          {"action", "deadline"},
                          {"deadline", ""}};
    for (const auto& step : steps) {
        // Each result is the input of the next step, so the steps can't be reordered. The last
        // argument is the state the header is drawn in: true takes the key out, false puts it in.
        stored = TodayView::toggled(stored, step.key, TodayView::isFolded(stored, step.key));
        EXPECT_EQ(stored, step.stored) << step.key.toStdString();
    }
    // The empty text the last step left behind means that every group is open, "done" included.
    // Only a missing setting falls back to the default fold.
    for (QString key : {"action", "deadline", "update", "done"})
        EXPECT_FALSE(TodayView::isFolded("", key));

    // Empty pieces are dropped; a piece that is no key of the page survives.
    EXPECT_TRUE(TodayView::isFolded(",,update,", "update"));
    // The empty pieces between the commas must not count as a match for some other key.
    EXPECT_FALSE(TodayView::isFolded(",,update,", "action"));
    EXPECT_FALSE(TodayView::isFolded(",,update,", "done"));
    // The pieces are "", "", "update" and "". The empty ones go, "action" joins because its header
    // was open, and sorting gives "action,update".
    EXPECT_EQ(TodayView::toggled(",,update,", "action", false), "action,update");
    // "zeta" belongs to no group, yet it stays when "update" is taken out, so rewriting the
    // setting doesn't lose keys written by something else.
    EXPECT_EQ(TodayView::toggled("zeta,,update", "update", true), "zeta");
    // Foreign keys are sorted in with the page's own, hence "done" before "zeta".
    EXPECT_EQ(TodayView::toggled("zeta", "done", false), "done,zeta");
    // A header drawn open that is found folded in the text is added once.
    EXPECT_EQ(TodayView::toggled("done,done", "done", false), "done");
}

// The last argument is the folded state. A folded header tells a screen reader how many items it
// hides, an open one only what a click will do. "items" stays plural for a count of 1.
TEST(TodayText, GroupHeadersNameTheirCountWhileFolded) {
    EXPECT_EQ(TodayView::headerName("Needs you", 3, true), "Show 3 Needs you items");
    EXPECT_EQ(TodayView::headerName("Needs you", 3, false), "Collapse Needs you");
    EXPECT_EQ(TodayView::headerName("Done today", 1, true), "Show 1 Done today items");
    // The title is the text people see, while the key is what the fold setting stores. Changing a
    // title is harmless to stored folds; changing a key would leave old ones without effect.
    EXPECT_EQ(TodayView::groupTitle(BriefingItem::Kind::deadline), "Coming up");
    EXPECT_EQ(TodayView::groupKey(BriefingItem::Kind::update), "update");
}

// Both lists are worked out from the state alone. Open items of one kind are sorted by their added
// time, ties keep the briefing's order and items without a time come last. Done items keep the
// briefing's order across all kinds.
TEST(TodayText, OpenItemsAreNewestAddedFirstAndLeaveOutDoneAndPinnedOnes) {
    Date nine = at(-7 * 3600);
    Date eleven = at(-5 * 3600);
    WorkspaceState state;
    state.briefing = ProfileSummary("Headline.", {}, FixedClock(at(0)));
    // Added at the clock's own time, this is the newest action of all. It would head the list if
    // pinned items weren't left out.
    BriefingItem pinned = item("pinned", BriefingItem::Kind::action, false, at(0));
    // Done and pinned at once: it must show neither in its group nor under "Done today", because
    // the pinned section already has it.
    BriefingItem donePinned = item("done pinned", BriefingItem::Kind::update, true);
    // The order is mixed on purpose. "no time" stands before "eleven" and the two items of nine
    // o'clock stand apart, so the expected order can only come from sorting by time and keeping
    // ties as they were.
    state.briefing->items = std::vector<BriefingItem>{
        item("first nine", BriefingItem::Kind::action, false, nine),
        item("no time", BriefingItem::Kind::action, false, std::nullopt),
        item("eleven", BriefingItem::Kind::action, false, eleven),
        item("second nine", BriefingItem::Kind::action, false, nine),
        pinned,
        item("done one", BriefingItem::Kind::deadline, true),
        item("a deadline", BriefingItem::Kind::deadline),
        donePinned,
        item("done two", BriefingItem::Kind::action, true),
    };
    // The pins are copies of the very items in the briefing, not new items with the same titles.
    state.pinned = std::vector<BriefingItem>{pinned, donePinned};
    EXPECT_EQ(titles(TodayView::openItems(state, BriefingItem::Kind::action)),
              (std::vector<std::string>{"eleven", "first nine", "second nine", "no time"}));
    EXPECT_EQ(titles(TodayView::openItems(state, BriefingItem::Kind::deadline)),
              (std::vector<std::string>{"a deadline"}));
    // The only update is both done and pinned, so nothing is left for its group.
    EXPECT_TRUE(TodayView::openItems(state, BriefingItem::Kind::update).empty());
    EXPECT_EQ(titles(TodayView::doneItems(state)), (std::vector<std::string>{"done one", "done two"}));

    // Without pins nothing is left out for being pinned; a plain briefing has no items.
    state.pinned.reset();
    // "done pinned" comes back between the other two, where the briefing has it, since the done
    // items are not sorted by time.
    EXPECT_EQ(titles(TodayView::doneItems(state)),
              (std::vector<std::string>{"done one", "done pinned", "done two"}));
    // Without an item list the briefing is plain text. Both functions have to give an empty list
    // then rather than read the missing value.
    state.briefing->items.reset();
    EXPECT_TRUE(TodayView::openItems(state, BriefingItem::Kind::action).empty());
    EXPECT_TRUE(TodayView::doneItems(state).empty());
}

// The label depends on three things: the due text as written, the date understood from it, and the
// current time. If there is a date, the label is made from it; the bare text is used only when no
// date is known.
TEST(TodayText, DueLabelsFollowTheDueTextAndDate) {
    Date now = at(0);                               // Thursday, 4:26:40 PM
    Date startOfToday = Date::fromUnix(1779940800); // May 28, 0:00 in New York
    // A missing label means that the row shows no due badge at all, which is the case when neither
    // text nor date is given.
    struct Case {
        std::optional<std::string> due;
        std::optional<Date> dueDate;
        std::optional<ItemRow::DueLabel> label;
    };
    // Midnight of May 28 is more than sixteen hours before the clock, yet "2026-05-28" isn't
    // overdue, because a date without a time lasts the whole day. "by Friday" shows that the date
    // wins over the text. For the timed cases, 100 seconds before 4:26:40 is 4:25:00 and 2000
    // seconds after it is 5:00:00. The space before PM is the narrow no-break one, so a plain
    // space would not match.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {"next week sometime", std::nullopt, ItemRow::DueLabel{"Due next week sometime", false}},
        // Date-only: overdue only from the day after.
        {"2026-05-28", startOfToday, ItemRow::DueLabel{"Due Thu, May 28", false}},
        {"2026-05-27", startOfToday.adding(-86400), ItemRow::DueLabel{"Was due Wed, May 27", true}},
        {std::nullopt, startOfToday, ItemRow::DueLabel{"Due Thu, May 28", false}},
        {"by Friday", startOfToday.adding(-86400), ItemRow::DueLabel{"Was due Wed, May 27", true}},
        // Timed: overdue a minute after.
        {"2026-05-28T16:25", now.adding(-100), ItemRow::DueLabel{"Was due Thu, May 28, 4:25\u202fPM", true}},
        {"2026-05-28T17:00", now.adding(2000), ItemRow::DueLabel{"Due Thu, May 28, 5:00\u202fPM", false}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ItemRow::dueLabel(c.due, c.dueDate, now), c.label) << c.due.value_or("(none)");
}

TEST(TodayText, RowTexts) {
    // The chip and due texts are measured against this time; a source from another year than this
    // one gets its year added.
    Date now = at(0);
    EXPECT_EQ(ItemRow::chipText(Source("a", 1, "Budget", "Ann Lee", at(-86400)), now),
              "1 · Ann Lee · May 27");
    // Without a date the chip ends after the sender, with no trailing separator.
    EXPECT_EQ(ItemRow::chipText(Source("b", 2, "Budget", "Bob", std::nullopt), now), "2 · Bob");
    // An empty sender keeps its place, which is why two separators stand next to each other.
    EXPECT_EQ(ItemRow::chipText(Source("c", 3, "Budget", "", at(-86400)), now), "3 ·  · May 27");
    // The year appears only when it isn't the current one: 2023 here, but none for May 27.
    EXPECT_EQ(ItemRow::chipText(Source("d", 4, "Budget", "Cy", Date::fromUnix(1700000000)), now),
              "4 · Cy · Nov 14, 2023");
    // One message has its own wording without a number; from there on the title states the count.
    EXPECT_EQ(ItemRow::trashTitle(1), "Move this email to Trash?");
    EXPECT_EQ(ItemRow::trashTitle(3), "Move these 3 emails to Trash?");
    // The citation marker of the title is kept, and the text ends in a colon and a space so the
    // question can be typed straight after it.
    EXPECT_EQ(ItemRow::askText("Sign the form [2]"), "About “Sign the form [2]”: ");

    BriefingItem three = item("x");
    // The senders are listed once each and sorted with capitals before small letters. B, a, B
    // therefore gives "B, a"; sorting that ignored case would give "a, B".
    three.sources = {Source("1", 1, "t", "B"), Source("2", 2, "t", "a"), Source("3", 3, "t", "B")};
    EXPECT_EQ(PastBriefingView::sendersLine(three), "B, a");
    // With no sources the line is empty, not a placeholder.
    three.sources.clear();
    EXPECT_EQ(PastBriefingView::sendersLine(three), "");
}

// ---- The page ----

TEST_F(TodayViewTest, AnEmptyMessageListShowsTheWelcomeWhateverTheWorkspaceHolds) {
    // The state has an account, a briefing and a pin, but no messages are passed to startWith().
    // It shows that the message list alone decides between the welcome and the page.
    WorkspaceState state;
    state.accounts = {account("me@example.com")};
    state.briefing = ProfileSummary("Stale headline.", {}, FixedClock(at(0)));
    state.briefing->items = std::vector<BriefingItem>{item("Old item")};
    state.pinned = std::vector<BriefingItem>{item("Pinned item")};
    startWith(state);
    TodayView& today = showToday();
    ASSERT_TRUE(today.showsWelcome());
    for (const QString& text : {QString("Connect your email"), TodayView::kWelcomeNote})
        EXPECT_TRUE(shows(&today, text)) << text.toStdString();
    EXPECT_FALSE(shows(&today, "Stale headline."));
    EXPECT_TRUE(showsButton(&today, "Add account"));
    picture(root.get(), "welcome");

    // The click raises a request on the model that the window answers. The request has to be
    // cleared again, or it would still be pending after Settings had opened.
    click(button(&today, "Add account"));
    // The window opened Settings and gave the request back.
    EXPECT_FALSE(model->settingsRequested());

    // The sample workspace replaces the welcome once its messages are published.
    click(button(&today, "Try sample workspace"));
    // Demo mode alone isn't enough to wait for: the welcome stays until there are messages, so
    // both are checked together.
    ASSERT_TRUE(waitUntil([&] { return model->isDemo() && !model->messages().empty(); }, 60));
    settle();
    // The screen is asked for again instead of reusing the earlier reference, so the checks hold
    // whether or not the switch made a new page.
    auto* shown = dynamic_cast<TodayView*>(root->screen());
    ASSERT_NE(shown, nullptr);
    EXPECT_FALSE(shown->showsWelcome());
    EXPECT_TRUE(shown->headline()->isVisibleTo(root.get()));
    // Compared with the model's own briefing rather than a fixed text, so the sample's wording can
    // change without touching this test.
    EXPECT_EQ(shown->headline()->text().toStdString(), model->state().briefing->text);
    picture(root.get(), "sample");
}

TEST_F(TodayViewTest, WithoutABriefingTheCardOffersToGenerateOneUnlessBusy) {
    // The answer to the briefing request is kept back until release(). That leaves the model busy
    // for as long as the test needs to look at the page.
    ai.hold("brevant-briefing", "No block here.");
    startWith(WorkspaceState{}, someMail());
    TodayView& today = showToday();
    ASSERT_FALSE(today.showsWelcome());
    EXPECT_EQ(today.dateLabel()->text(), "Thursday, May 28");
    EXPECT_TRUE(shows(&today, "No briefing yet"));
    EXPECT_TRUE(shows(&today, "BRIEFING"));
    // What belongs to a briefing is hidden while there is none: the time, the menu of earlier
    // ones, the running count and the findings.
    EXPECT_FALSE(today.updatedLabel()->isVisibleTo(&today));
    EXPECT_FALSE(today.earlierButton()->isVisibleTo(&today));
    EXPECT_FALSE(today.runningCountLabel()->isVisibleTo(&today));
    EXPECT_FALSE(today.topicFindings()->isVisibleTo(&today));
    EXPECT_TRUE(today.generateButton()->isEnabled());
    EXPECT_TRUE(today.updateButton()->isEnabled());
    EXPECT_EQ(today.updateButton()->toolTip(), "Add anything new to today’s briefing");
    EXPECT_EQ(today.updateButton()->accessibleName(), "Update briefing");

    click(today.generateButton());
    // A held request shows that the work has got as far as asking the AI, so the page is looked at
    // in the middle of the operation and not before it starts.
    ASSERT_TRUE(waitUntil([&] { return ai.held() == 1; }, 60));
    settle();
    EXPECT_EQ(model->busy(), "Checking for new mail to brief");
    // Both buttons start the same kind of work, so both have to be off while it runs.
    EXPECT_FALSE(today.generateButton()->isEnabled());
    EXPECT_FALSE(today.updateButton()->isEnabled());
    picture(root.get(), "busy");

    // Cancelling comes before the release, so the operation is already called off when the held
    // answer comes free. The wait below then covers the winding down, after which the buttons
    // return.
    model->cancel();
    ai.release();
    ASSERT_TRUE(waitUntil([&] { return !model->busy(); }, 60));
    settle();
    EXPECT_TRUE(today.generateButton()->isEnabled());
    EXPECT_TRUE(today.updateButton()->isEnabled());
}

TEST_F(TodayViewTest, AnItemizedBriefingShowsItsHeadlineGroupsAndRunningCount) {
    WorkspaceState state;
    ProfileSummary briefing("Two things need you before Friday.", {}, FixedClock(at(0)));
    // The date is 11:26 AM and the update 3:26 PM. The header has to show the later one, so the
    // two differ on purpose.
    briefing.date = at(-5 * 3600);
    briefing.updated = at(-3600);
    // Kept in a variable because the same item goes into the briefing and the pins. It counts in
    // the running count but shows only in the pinned section.
    BriefingItem pinnedDone = item("Pinned and done", BriefingItem::Kind::action, true);
    briefing.items = std::vector<BriefingItem>{
        item("Sign the lease", BriefingItem::Kind::action, false, at(-7200)),
        item("Reply to the landlord", BriefingItem::Kind::action, false, at(-600)),
        item("Rent is due", BriefingItem::Kind::deadline),
        item("Read the newsletter", BriefingItem::Kind::update, true),
        pinnedDone,
    };
    state.briefing = briefing;
    state.pinned = std::vector<BriefingItem>{pinnedDone};
    startWith(state, someMail());
    TodayView& today = showToday();

    EXPECT_EQ(today.headline()->text(), "Two things need you before Friday.");
    EXPECT_EQ(today.updatedLabel()->text(), "Updated 3:26\u202fPM");
    // Five items, two of them done: the newsletter and the pinned one. Pins are not left out of
    // this count, though they are left out of the groups.
    EXPECT_EQ(today.runningCountLabel()->text(), "Today’s running list · 2 of 5 done");
    EXPECT_FALSE(shows(&today, "No briefing yet"));
    EXPECT_FALSE(today.markdown()->isVisibleTo(&today));

    // What one group should look like: whether it is visible, the count beside its title and the
    // name its header has for screen readers.
    struct GroupCase {
        BriefingItem::Kind kind;
        bool shown;
        QString count;
        QString name;
    };
    const GroupCase groups[] = {
        {BriefingItem::Kind::action, true, "2", "Collapse Needs you"},
        {BriefingItem::Kind::deadline, true, "1", "Collapse Coming up"},
        {BriefingItem::Kind::update, false, "0", "Collapse FYI"}, // its one item is done
    };
    for (const auto& g : groups) {
        // A group without open items is hidden, not removed, so its count and name can be read all
        // the same.
        Accordion* group = today.group(g.kind);
        EXPECT_EQ(group->isVisibleTo(&today), g.shown) << g.name.toStdString();
        EXPECT_EQ(group->shownCount(), g.count) << g.name.toStdString();
        EXPECT_EQ(group->header()->accessibleName(), g.name);
        // The turn is in degrees: 0 for an open group, -90 for a folded one.
        EXPECT_EQ(group->chevronTurn(), 0);
    }
    // Newest added first.
    Accordion* action = today.group(BriefingItem::Kind::action);
    // Three items are actions, but the pinned one has no row here.
    ASSERT_EQ(action->rows().size(), 2u);
    // Added ten minutes before the clock, the reply comes ahead of the lease from two hours
    // before, although the briefing lists the lease first.
    EXPECT_EQ(action->rows().row(action->rows().keys()[0])->fields().title, "Reply to the landlord");
    EXPECT_TRUE(shows(&today, "NEEDS YOU"));

    // "Done today" holds the done item that is not pinned, folded by default.
    Accordion* done = today.doneSection();
    EXPECT_TRUE(done->isVisibleTo(&today));
    EXPECT_TRUE(done->isFolded());
    EXPECT_EQ(done->header()->accessibleName(), "Show 1 Done today items");
    EXPECT_EQ(done->chevronTurn(), -90);
    // Folding hides the holder of the rows while the header stays, so the group can be opened
    // again.
    EXPECT_FALSE(done->rowsHolder()->isVisibleTo(&today));
    EXPECT_TRUE(today.pinnedSection()->isVisibleTo(&today));
    picture(root.get(), "briefing");

    // A click on a done box ticks the item through the model; the count follows.
    ItemRow* row = action->rows().row(action->rows().keys()[0]);
    // Ticking moves the item: one action remains, "Done today" grows from one to two and the
    // running count from 2 to 3 of 5. The row leaves its group with that, so its pointer isn't
    // used again below.
    click(find<QAbstractButton>(row, "Mark Reply to the landlord as done"));
    EXPECT_EQ(today.runningCountLabel()->text(), "Today’s running list · 3 of 5 done");
    EXPECT_EQ(action->shownCount(), "1");
    EXPECT_EQ(done->header()->accessibleName(), "Show 2 Done today items");

    // The error banner over the page.
    model->setError("The AI tool could not be reached. Check that it is installed and signed in.");
    settle();
    picture(root.get(), "error");
}

TEST_F(TodayViewTest, HeadersFoldTheirGroupsAndStoreTheKeys) {
    WorkspaceState state;
    state.briefing = ProfileSummary("Headline.", {}, FixedClock(at(0)));
    // Three actions give the folded header a count to name, and the done update puts something
    // under "Done today", so that its header is there to click.
    state.briefing->items = std::vector<BriefingItem>{
        item("Act", BriefingItem::Kind::action), item("Act too", BriefingItem::Kind::action),
        item("Act three", BriefingItem::Kind::action), item("Deadline", BriefingItem::Kind::deadline),
        item("Done", BriefingItem::Kind::update, true)};
    startWith(state, someMail());
    TodayView& today = showToday();
    Accordion* action = today.group(BriefingItem::Kind::action);
    Accordion* deadline = today.group(BriefingItem::Kind::deadline);
    Accordion* done = today.doneSection();

    struct Step {
        Accordion* clicked;
        QString stored;
    };
    // The same walk as in the test of the stored text, this time through real clicks, so the page
    // and the plain function are held to one result.
    const Step steps[] = {{action, "action,done"},
                          {deadline, "action,deadline,done"},
                          {done, "action,deadline"},
                          {action, "deadline"},
                          {deadline, ""}};
    for (const auto& step : steps) {
        click(step.clicked->header());
        EXPECT_EQ(collapsedGroups(), step.stored);
        // Looking for the key inside the whole text is enough, since no group's key is part of
        // another's.
        EXPECT_EQ(action->isFolded(), step.stored.contains("action"));
        EXPECT_EQ(action->rowsHolder()->isVisibleTo(&today), !step.stored.contains("action"));
        EXPECT_EQ(deadline->isFolded(), step.stored.contains("deadline"));
        EXPECT_EQ(done->isFolded(), step.stored.split(',').contains("done"));
    }
    // The walk ended with every group open, so this click folds the actions again.
    click(action->header());
    EXPECT_EQ(action->header()->accessibleName(), "Show 3 Needs you items");
    // The chevron turns over time. The fold itself holds at once, but the angle only reaches -90
    // when the movement is over.
    ASSERT_TRUE(waitUntil([&] { return action->chevronTurn() == -90; }, 5));
    picture(root.get(), "folded");

    // A text written elsewhere: only "FYI" folds, and a foreign piece stays.
    model->userDefaults().setValue(TodayView::kCollapsedGroups, ",,update,later");
    // The briefing's only update so far is done, so "FYI" had no row to show. An open one makes
    // its group appear, and setting the state has the page read the stored folds anew.
    state.briefing->items->push_back(item("News", BriefingItem::Kind::update));
    model->setState(state);
    settle();
    EXPECT_TRUE(today.group(BriefingItem::Kind::update)->isFolded());
    // This group was folded by the click above. It opens because the text written from outside
    // doesn't name it, so the stored text wins over what the page showed before.
    EXPECT_FALSE(action->isFolded());
    EXPECT_FALSE(done->isFolded());
    click(deadline->header());
    // "Coming up" was open, so its key is added to "update" and "later"; the empty pieces go and
    // the rest is sorted.
    EXPECT_EQ(collapsedGroups(), "deadline,later,update");
}

TEST_F(TodayViewTest, APlainTextBriefingShowsItsMarkdownAndSourcesWithoutGroups) {
    WorkspaceState state;
    // No item list is set, which makes this a plain-text briefing: the card shows the Markdown and
    // its sources in place of headline, count and groups.
    state.briefing = ProfileSummary("**Quiet day.** Nothing needs you.",
                                    {Source("m-1", 1, "Subject 1", "Ann Lee")}, FixedClock(at(0)));
    startWith(state, someMail());
    TodayView& today = showToday();
    EXPECT_TRUE(today.markdown()->isVisibleTo(&today));
    EXPECT_EQ(today.markdown()->text(), "**Quiet day.** Nothing needs you.");
    EXPECT_TRUE(today.rule()->isVisibleTo(&today));
    EXPECT_TRUE(today.sourceChips()->isVisibleTo(&today));
    EXPECT_FALSE(today.headline()->isVisibleTo(&today));
    EXPECT_FALSE(today.runningCountLabel()->isVisibleTo(&today));
    EXPECT_FALSE(today.doneSection()->isVisibleTo(&today));
    for (BriefingItem::Kind kind : {BriefingItem::Kind::action, BriefingItem::Kind::deadline})
        EXPECT_FALSE(today.group(kind)->isVisibleTo(&today));
    EXPECT_EQ(today.updatedLabel()->text(), "Updated 4:26\u202fPM"); // its date: it has no updated time

    // An empty item list: the headline and the bare caption.
    state.briefing->items = std::vector<BriefingItem>{};
    // The list is now present but empty, and that is a different thing from having none: the same
    // page changes over to the headline form, and the Markdown goes.
    model->setState(state);
    settle();
    EXPECT_TRUE(today.headline()->isVisibleTo(&today));
    EXPECT_EQ(today.runningCountLabel()->text(), "Today’s running list");
    EXPECT_FALSE(today.markdown()->isVisibleTo(&today));
    EXPECT_FALSE(today.doneSection()->isVisibleTo(&today));
}

TEST_F(TodayViewTest, TheEarlierMenuListsSixtyNewestFirstAndOpensTheSheet) {
    WorkspaceState state;
    state.briefing = ProfileSummary("Today.", {}, FixedClock(at(0)));
    state.briefing->items = std::vector<BriefingItem>{};
    std::vector<ProfileSummary> past;
    // Builds the list oldest first, as it is stored: day 75 back becomes "Day 1." and yesterday
    // becomes "Day 75.". The earliest falls on March 14, after the change to daylight time, so
    // whole days of 86400 seconds keep each one at 4:26 PM.
    for (int day = 75; day >= 1; --day) {
        ProfileSummary earlier("Day " + std::to_string(76 - day) + ".", {}, FixedClock(at(0)));
        earlier.date = at(-86400.0 * day);
        // An empty list, not a missing one, so the sheet has to say that nothing was added instead
        // of showing Markdown.
        earlier.items = std::vector<BriefingItem>{};
        past.push_back(earlier);
    }
    // The newest stored one has items to show.
    BriefingItem done = item("Paid the invoice [2]", BriefingItem::Kind::action, true);
    // The sheet takes the markers out of the detail, leaving "Paid on time.", but keeps the one in
    // the title.
    done.detail = "Paid on time [1, 2].";
    // Bob is cited twice and comes first, so "Ann, Bob" on the sheet shows both the sorting and
    // the removal of repeats.
    done.sources = {Source("1", 1, "t", "Bob"), Source("2", 2, "t", "Ann"), Source("3", 3, "t", "Bob")};
    BriefingItem open = item("Call the bank");
    open.sources.clear();
    // The last element is the newest briefing, the one behind the first menu entry.
    past.back().items = std::vector<BriefingItem>{done, open};
    state.pastBriefings = past;
    startWith(state, someMail());
    TodayView& today = showToday();

    ASSERT_TRUE(today.earlierButton()->isVisibleTo(&today));
    EXPECT_EQ(today.earlierButton()->toolTip(), "Earlier briefings");
    // The entries are kept for the second opening further down, after the first sheet has closed.
    QList<QAction*> entries = today.earlierMenu()->actions();
    ASSERT_EQ(entries.size(), 60);
    // Entries are named by the briefing's date, so yesterday's comes first.
    EXPECT_EQ(entries.front()->text(), "Wed, May 27"); // the 75th stored
    EXPECT_EQ(entries.back()->text(), "Sun, Mar 29");  // the 16th stored (60 days back)

    entries.front()->trigger();
    settle();
    PastBriefingView* sheet = today.pastBriefingSheet();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(today.pastBriefing());
    EXPECT_EQ(today.pastBriefing()->text, "Day 75.");
    EXPECT_TRUE(shows(sheet, "Wednesday, May 27"));
    EXPECT_TRUE(shows(sheet, "Day 75."));
    EXPECT_TRUE(shows(sheet, "Paid the invoice [2]"));
    EXPECT_TRUE(shows(sheet, "Paid on time."));
    EXPECT_TRUE(shows(sheet, "Ann, Bob"));
    EXPECT_TRUE(shows(sheet, "Done"));
    EXPECT_TRUE(shows(sheet, "Not done"));
    EXPECT_FALSE(shows(sheet, "Nothing was added that day."));
    picture(sheet, "sheet");

    // Return closes it, and the page forgets the briefing.
    QTest::keyClick(sheet, Qt::Key_Return);
    // Closing takes a moment, so the test waits for the page to let go of the briefing before it
    // looks for the sheet.
    ASSERT_TRUE(waitUntil([&] { return !today.pastBriefing(); }, 10));
    EXPECT_EQ(today.pastBriefingSheet(), nullptr);

    // An empty day says so.
    entries[1]->trigger();
    // The second entry is "Day 74.", whose item list is empty.
    settle();
    ASSERT_NE(today.pastBriefingSheet(), nullptr);
    EXPECT_TRUE(shows(today.pastBriefingSheet(), "Nothing was added that day."));
    click(find<QPushButton>(today.pastBriefingSheet(), "Done"));
    ASSERT_TRUE(waitUntil([&] { return !today.pastBriefing(); }, 10));
}

TEST_F(TodayViewTest, AnEarlierPlainTextBriefingShowsOnlyItsMarkdown) {
    startWith(WorkspaceState{}, someMail());
    ProfileSummary plain("# Monday\nAll quiet.", {}, FixedClock(at(0)));
    plain.date = at(-3 * 86400);
    // The sheet is made on its own here, without the page and its menu, because only its content
    // matters.
    PastBriefingView sheet(*model, plain);
    present(&sheet, {560, 520});
    EXPECT_TRUE(shows(&sheet, "Monday, May 25"));
    // Exactly one Markdown block means that the text isn't split up or shown a second time as an
    // item.
    EXPECT_EQ(sheet.findChildren<MarkdownText*>().size(), 1);
    // The notice belongs to an empty item list. This briefing has no list at all, so the notice
    // would be wrong.
    EXPECT_FALSE(shows(&sheet, "Nothing was added that day."));
    picture(&sheet, "plain");
}

TEST_F(TodayViewTest, RowsOfferTheirActionsAndAskBeforeMovingMailToTrash) {
    WorkspaceState state;
    state.briefing = ProfileSummary("Headline.", {}, FixedClock(at(0)));
    BriefingItem one = item("Sign the form [2]", BriefingItem::Kind::action);
    // Both forms of marker, a single number and several in one bracket, are to disappear together
    // with the space before them.
    one.detail = "Sign and return the form [1] by Friday [1, 3].";
    one.due = "2026-05-28T16:25";
    // 100 seconds before the clock is 4:25 PM, the time written in the due text.
    one.dueDate = at(-100);
    BriefingItem three = item("Quarterly numbers", BriefingItem::Kind::update);
    // Three different messages, so that the confirmation has a count above one to name.
    three.sources = {Source("m-1", 1, "a", "Ann"), Source("m-2", 2, "b", "Bob"), Source("m-3", 3, "c", "Cy")};
    // One minute before the clock is 4:25:40, shown as "Found 4:25 PM".
    three.added = at(-60);
    BriefingItem none = item("Nothing cited", BriefingItem::Kind::update);
    none.sources.clear();
    state.briefing->items = std::vector<BriefingItem>{one, three, none};
    startWith(state, someMail());
    TodayView& today = showToday();
    // Rows are found by the id of their item, which stays the same when the text or the order
    // changes.
    ItemRow* first = today.group(BriefingItem::Kind::action)->rows().row(one.id.string());
    ItemRow* second = today.group(BriefingItem::Kind::update)->rows().row(three.id.string());
    ItemRow* bare = today.group(BriefingItem::Kind::update)->rows().row(none.id.string());
    ASSERT_TRUE(first && second && bare);

    // The detail loses its markers, the title keeps them; a timed due a
    // minute past reads "Was due" in the error colour.
    EXPECT_EQ(first->detailLabel()->text(), "Sign and return the form by Friday.");
    ASSERT_TRUE(first->shownDue());
    EXPECT_EQ(first->shownDue()->text, "Was due Thu, May 28, 4:25\u202fPM");
    EXPECT_TRUE(first->shownDue()->overdue);
    EXPECT_EQ(first->dueBadge()->palette().color(QPalette::WindowText), Palette::error());
    EXPECT_TRUE(shows(first, "Add to Calendar"));
    EXPECT_TRUE(shows(first, "Watch topic"));
    EXPECT_TRUE(shows(first, "Open source 1: Budget review"));
    // An item with an added time shows when it was found and no "Watch topic".
    EXPECT_TRUE(shows(second, "Found 4:25\u202fPM"));
    // Its missing "Watch topic" comes from the added time, its missing "Add to Calendar" from
    // having nothing due.
    EXPECT_FALSE(shows(second, "Watch topic"));
    EXPECT_FALSE(shows(second, "Add to Calendar"));
    // No sources: no trash button, but the action line stays.
    EXPECT_FALSE(shows(bare, "Move the emails for Nothing cited to Trash"));
    EXPECT_TRUE(shows(bare, "Ask about this"));
    EXPECT_TRUE(shows(bare, "Pin Nothing cited"));

    // The confirmation counts the cited messages; Cancel moves nothing.
    struct Case {
        ItemRow* row;
        std::string title;
        QString question;
    };
    const Case cases[] = {{first, one.title, "Move this email to Trash?"},
                          {second, three.title, "Move these 3 emails to Trash?"}};
    for (const auto& c : cases) {
        click(find<QAbstractButton>(c.row,
                                    QString::fromStdString("Move the emails for " + c.title + " to Trash")));
        // The click returns while the box is still open, which is what lets the test read its
        // texts and press its buttons.
        QMessageBox* box = c.row->confirmation();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), c.question);
        EXPECT_EQ(box->informativeText(), ItemRow::kTrashMessage);
        picture(box, "confirmation");
        // Return takes Cancel; so does the Cancel button.
        pressReturn(box);
        // The row forgets the box once it is answered, so the next click has to make a new one.
        EXPECT_FALSE(c.row->confirmation());
        click(find<QAbstractButton>(c.row,
                                    QString::fromStdString("Move the emails for " + c.title + " to Trash")));
        ASSERT_NE(c.row->confirmation(), nullptr);
        c.row->confirmation()->button(QMessageBox::Cancel)->click();
        settle();
        EXPECT_FALSE(c.row->confirmation());
    }
    // Both rows were cancelled twice. No work may have started and all three items must still be
    // there.
    EXPECT_FALSE(model->busy());
    EXPECT_EQ(model->state().briefing->items->size(), 3u);

    // Pinning moves the item into the pinned section.
    click(find<QAbstractButton>(bare, "Pin Nothing cited"));
    ASSERT_TRUE(model->state().pinned && model->state().pinned->size() == 1u);
    EXPECT_TRUE(today.pinnedSection()->isVisibleTo(&today));
    // The item's row is gone from its group after pinning, so "bare" must not be used past this
    // point.
    EXPECT_FALSE(today.group(BriefingItem::Kind::update)->rows().row(none.id.string()));
    EXPECT_TRUE(shows(today.pinnedSection(), "Unpin Nothing cited"));

    // "Ask about this" fills the composer, markers kept, and shows the chat.
    click(find<QAbstractButton>(first, "Ask about this"));
    // The text only waits in the composer. That the chat is still empty shows that nothing was
    // sent on the user's behalf.
    EXPECT_EQ(model->composer(), "About “Sign the form [2]”: ");
    EXPECT_EQ(model->destination(), Destination::ask);
    EXPECT_TRUE(model->state().chat.empty());
}

TEST_F(TodayViewTest, WhileWorkRunsOnlyTheMatchingRowControlsAreDisabled) {
    ai.hold("", "No block here.");
    WorkspaceState state;
    BriefingItem one = item("Sign the form");
    // Only a pin and no briefing: the pinned section shows its row all the same.
    state.pinned = std::vector<BriefingItem>{one};
    startWith(state, someMail());
    TodayView& today = showToday();
    ItemRow* row = today.pinnedSection()->rows().row(one.id.string());
    ASSERT_NE(row, nullptr);
    // The lambda holds "row" by reference, so it looks at the new row once the variable is set
    // again further down. A control that isn't found is reported as a failure of its own;
    // otherwise a missing button would pass for a disabled one.
    auto enabled = [&](const QString& name) {
        auto* control = find<QAbstractButton>(row, name);
        EXPECT_NE(control, nullptr) << name.toStdString();
        return control && control->isEnabled();
    };
    const QString trash = "Move the emails for Sign the form to Trash";
    // Controls that have to stay usable during both kinds of work. Those that depend on the kind
    // are added where they are checked.
    const QStringList always = {"Mark Sign the form as done", "Unpin Sign the form",
                                "Open source 1: Budget review"};
    EXPECT_TRUE(enabled(trash));

    // A foreground operation: only the trash button.
    model->refreshBriefing();
    // The row is only looked at once the request is held, so that the operation is sure to be
    // still running.
    ASSERT_TRUE(waitUntil([&] { return ai.held() == 1; }, 60));
    settle();
    EXPECT_TRUE(model->busy());
    EXPECT_FALSE(enabled(trash));
    for (const QString& name : always + QStringList{"Ask about this", "Watch topic"})
        EXPECT_TRUE(enabled(name)) << name.toStdString();
    model->cancel();
    ai.release();
    ASSERT_TRUE(waitUntil([&] { return !model->busy(); }, 60));
    settle();
    EXPECT_TRUE(enabled(trash));

    // A chat request: only "Watch topic" and "Ask about this".
    ai.reset();
    ai.hold("", "An answer.");
    model->ask("What is due this week?");
    ASSERT_TRUE(waitUntil([&] { return model->asking().has_value(); }, 60));
    // Asking shows the chat; back on Today the page is made afresh.
    model->setDestination(Destination::today);
    settle();
    // The old page and its row are gone after the change of screen, so both are looked up again
    // before anything is checked.
    auto* again = dynamic_cast<TodayView*>(root->screen());
    ASSERT_NE(again, nullptr);
    row = again->pinnedSection()->rows().row(one.id.string());
    ASSERT_NE(row, nullptr);
    EXPECT_FALSE(enabled("Ask about this"));
    EXPECT_FALSE(enabled("Watch topic"));
    for (const QString& name : always + QStringList{trash})
        EXPECT_TRUE(enabled(name)) << name.toStdString();
    // Stopping comes before the release, as with the cancelled briefing above, and the wait ends
    // when the model has no open question any more.
    model->stopAsking();
    ai.release();
    ASSERT_TRUE(waitUntil([&] { return !model->asking(); }, 60));
    settle();
    EXPECT_TRUE(enabled("Ask about this"));
}

TEST_F(TodayViewTest, PinnedItemsFoldAwayAndCountEveryPin) {
    WorkspaceState state;
    state.briefing = ProfileSummary("Headline.", {}, FixedClock(at(0)));
    BriefingItem donePin = item("Done pin", BriefingItem::Kind::action, true);
    // Of the three pins only the done one is also in the briefing, so the two counts can't be
    // confused: the section has 3 items and the running count has 2.
    state.briefing->items = std::vector<BriefingItem>{item("Open"), donePin};
    state.pinned = std::vector<BriefingItem>{item("First pin"), donePin, item("Third pin")};
    startWith(state, someMail());
    TodayView& today = showToday();
    Accordion* pinned = today.pinnedSection();
    // A first launch shows the pins unfolded.
    EXPECT_FALSE(pinned->isFolded());
    // An open pinned section shows no count, unlike the groups. The number appears only while it
    // is folded.
    EXPECT_EQ(pinned->shownCount(), "");
    EXPECT_EQ(pinned->header()->accessibleName(), "Collapse pinned items");
    EXPECT_EQ(pinned->header()->toolTip(), "Collapse pinned items");
    EXPECT_EQ(pinned->rows().size(), 3u);
    EXPECT_TRUE(shows(pinned, "PINNED"));
    // The done pin counts as done, though it shows in no group.
    EXPECT_EQ(today.runningCountLabel()->text(), "Today’s running list · 1 of 2 done");
    EXPECT_FALSE(today.doneSection()->isVisibleTo(&today));

    click(pinned->header());
    // The pins keep their fold in a setting of their own, apart from the text with the keys of the
    // other groups.
    EXPECT_TRUE(model->userDefaults().value(TodayView::kPinnedCollapsed).toBool());
    EXPECT_TRUE(pinned->isFolded());
    // Every pin counts here, the done one too.
    EXPECT_EQ(pinned->shownCount(), "3");
    EXPECT_EQ(pinned->header()->accessibleName(), "Show 3 pinned items");
    EXPECT_EQ(pinned->header()->toolTip(), "Show pinned items");
    EXPECT_FALSE(pinned->rowsHolder()->isVisibleTo(&today));
    ASSERT_TRUE(waitUntil([&] { return pinned->chevronTurn() == -90; }, 5));
    picture(root.get(), "folded");

    // The fold outlives the page.
    model->setDestination(Destination::ask);
    settle();
    // This makes a whole new window, so the fold can only come from the stored setting. "today"
    // and "pinned" belong to the old window and are not used from here on.
    TodayView& again = showToday();
    EXPECT_TRUE(again.pinnedSection()->isFolded());
    click(again.pinnedSection()->header());
    EXPECT_FALSE(model->userDefaults().value(TodayView::kPinnedCollapsed).toBool());
    EXPECT_TRUE(again.pinnedSection()->rowsHolder()->isVisibleTo(&again));

    // A pin's done box goes to the pins.
    ItemRow* first = again.pinnedSection()->rows().row(state.pinned->front().id.string());
    // This pin isn't in the briefing, so the tick has to change the list of pins itself.
    click(find<QAbstractButton>(first, "Mark First pin as done"));
    EXPECT_TRUE(model->state().pinned->front().done);
}

TEST_F(TodayViewTest, TopicFindingsShowWithoutCitationsAndTickAsRead) {
    WorkspaceState state;
    state.briefing = ProfileSummary("Headline.", {}, FixedClock(at(0)));
    state.briefing->items = std::vector<BriefingItem>{};
    Watch watch;
    watch.title = "Lease renewal";
    state.watches = {watch};
    // The finding names its topic by the watch's id, so the watch has to exist first. The
    // fixture's clock gives the time behind "Found 4:26 PM".
    Insight finding("Landlord replied", "The landlord agreed to renew [2] for a year [1, 3].", "Watch",
                    {Source("m-2", 2, "Subject 2", "Ann Lee", at(-7200))}, watch.id, *time);
    state.insights = {finding};
    startWith(state, someMail());
    TodayView& today = showToday();
    // The findings have a section of their own and show even though the briefing has no items.
    ASSERT_TRUE(today.topicFindings()->isVisibleTo(&today));
    EXPECT_TRUE(shows(today.topicFindings(), "FROM YOUR TOPICS"));
    // Findings have the same kind of row as briefing items, but are found by the finding's id and
    // not through a group.
    ItemRow* row = today.findingRow(finding.id);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->detailLabel()->text(), "The landlord agreed to renew for a year.");
    EXPECT_TRUE(shows(row, "Found 4:26\u202fPM"));
    // A finding cites a message, yet its row offers neither Trash nor pinning, and no second watch
    // on a topic already watched.
    for (QString absent : {"Watch topic", "Add to Calendar", "Pin Landlord replied",
                           "Move the emails for Landlord replied to Trash"})
        EXPECT_FALSE(shows(row, absent)) << absent.toStdString();
    picture(root.get(), "findings");

    // The done box is the same as on an item, but here it marks the finding as read.
    click(find<QAbstractButton>(row, "Mark Landlord replied as done"));
    EXPECT_TRUE(model->state().insights.front().isRead);
}

TEST_F(TodayViewTest, TheWholePagePlacesRepliesFollowUpsAndTheRailInOrder) {
    WorkspaceState state;
    MailAccount me = account("me@example.com");
    // The account has to name its sent mailbox, the one that also appears in the id of the sent
    // message below.
    me.sentMailbox = "Sent";
    state.accounts = {me};
    state.briefing = ProfileSummary("Headline.", {}, FixedClock(at(0)));
    state.briefing->items =
        std::vector<BriefingItem>{item("Open"), item("Done", BriefingItem::Kind::update, true)};
    state.pinned = std::vector<BriefingItem>{item("Pinned")};
    ChatEntry reply("assistant", "Ann asks about Friday [1].", {Source("m-1", 1, "Subject 1", "Ann Lee")});
    // The reply carries a draft addressed to Ann, and the page shows it as a card in the reply
    // queue.
    reply.draft =
        MailDraft{"ann@example.com", "Re: Subject 1", "Friday works.", std::string("me@example.com")};
    state.replies = std::vector<ChatEntry>{reply};
    std::vector<MailMessage> mail = someMail();
    // Sent mail four days old that nobody answered: a follow-up.
    const std::string sentID = me.id.string() + "/Sent/1/1";
    // Addressed to Bob, from whom no message in the list comes, so it counts as unanswered.
    mail.push_back(brevant::testing::mail(sentID, "me@example.com", "Proposal", "Any thoughts?",
                                          at(-4 * 86400.0), "bob@example.com"));
    startWith(state, mail);
    TodayView& today = showToday({1320, 1400});
    // The follow-ups are computed off the main thread: the page shows them once published.
    ASSERT_TRUE(waitUntil([&] { return model->followUpsUpToDate() && today.followUps()->isVisibleTo(&today); }));
    ASSERT_FALSE(model->followUps().empty());

    // The main column, top to bottom: date, pins, briefing, replies, follow-ups, "Done today".
    QWidget* column = today.mainColumn()->widget();
    // Listed in the order they should appear. To move a section of the page, move it here as well.
    std::vector<QWidget*> order = {today.dateLabel(),  today.pinnedSection(), today.briefingCard(),
                                   today.replyQueue(), today.followUps(),     today.doneSection()};
    // Starts below zero so that a first part at the very top of the column passes.
    int last = -1;
    for (QWidget* part : order) {
        ASSERT_TRUE(part->isVisibleTo(&today)) << part->objectName().toStdString();
        // Measured within the column's content, so the scroll position doesn't matter.
        int top = part->mapTo(column, QPoint(0, 0)).y();
        EXPECT_GT(top, last) << part->objectName().toStdString();
        last = top;
    }
    EXPECT_NE(today.replyQueue()->card(reply.id), nullptr);
    EXPECT_EQ(today.followUps()->shownIDs(), (std::vector<std::string>{sentID}));

    // The rail: 218 wide, in its own scroll area, beside the column.
    EXPECT_EQ(today.railArea()->width(), 218);
    EXPECT_TRUE(today.rail()->isVisibleTo(&today));
    // The rail has to begin to the right of the column's right edge, without overlap.
    EXPECT_GT(today.railArea()->mapTo(&today, QPoint(0, 0)).x(),
              today.mainColumn()->mapTo(&today, QPoint(0, 0)).x() + today.mainColumn()->width());
    picture(root.get(), "page");

    // Tab reads the page: every control of the column top to bottom (the
    // rows made after the page was built among them), then the rail's.
    QWidget* railContent = today.railArea()->widget();
    std::vector<QWidget*> stops;
    // Starts from the window itself, so the first Tab goes to the first control of the whole
    // window.
    today.dateLabel()->window()->setFocus();
    // Ends when the focus comes back to a control already seen or is lost. The limit of 300 only
    // keeps a focus chain that never closes from running on.
    for (int step = 0; step < 300; ++step) {
        QWidget* from = QApplication::focusWidget() ? QApplication::focusWidget() : root.get();
        QTest::keyClick(from, Qt::Key_Tab);
        QWidget* focused = QApplication::focusWidget();
        if (!focused || std::find(stops.begin(), stops.end(), focused) != stops.end()) break;
        stops.push_back(focused);
    }
    QStringList inColumn;
    QStringList inRail;
    int lastTop = -1;
    bool railReached = false;
    for (QWidget* stop : stops) {
        QString name = QString("%1 \"%2\"").arg(stop->metaObject()->className(), stop->accessibleName());
        // Stops outside both the column and the rail, such as other parts of the window, are
        // passed over.
        if (column->isAncestorOf(stop)) {
            EXPECT_FALSE(railReached) << name.toStdString() << " after the rail";
            int top = stop->mapTo(column, QPoint(0, 0)).y();
            // (Controls of one line may sit a little higher or lower.)
            EXPECT_GE(top, lastTop - 16) << name.toStdString() << " above the control before it";
            lastTop = top;
            inColumn << name;
        } else if (railContent->isAncestorOf(stop)) {
            // From here on a stop in the column is an error, since the column has to be finished
            // before the rail begins.
            railReached = true;
            inRail << name;
        }
    }
    EXPECT_GE(inColumn.size(), 6) << inColumn.join(", ").toStdString();
    EXPECT_FALSE(inRail.isEmpty());
    // The pinned row, the briefing's rows and the reply card are all reached.
    EXPECT_TRUE(inColumn.join(",").contains("Pin")) << inColumn.join(", ").toStdString();

    // Without replies and follow-ups their places stay empty.
    model->updateState(Aspect::briefing, [](WorkspaceState& changed) { changed.replies.reset(); });
    // The mail holds one unanswered message, so dismissing the first follow-up empties the
    // section. The replies went in the update before, and one settle() covers both changes.
    model->dismissFollowUp(model->followUps().front());
    settle();
    EXPECT_FALSE(today.replyQueue()->isVisibleTo(&today));
    EXPECT_FALSE(today.followUps()->isVisibleTo(&today));
}

} // namespace

TEST_F(TodayViewTest, ALongDayShowsItsFirstRowsAtOnceAndTheRestInTheTurnsAfter) {
    WorkspaceState state;
    state.briefing = ProfileSummary("A long day.", {}, FixedClock(at(0)));
    state.briefing->items = std::vector<BriefingItem>{};
    // Index modulo three gives each kind 8 of the 24 items, and each is a minute older than the
    // one before, so the sorted order is the order in which they are made.
    for (int index = 0; index < 24; ++index)
        state.briefing->items->push_back(item("Item " + std::to_string(index + 1), kKindsInOrder[index % 3], false,
                                              at(-60.0 * index)));
    // The first three items are one of each kind. Pinned, they leave their groups, so the page has
    // 3 + 7 + 7 + 7 = 24 rows when it is finished.
    state.pinned = std::vector<BriefingItem>(state.briefing->items->begin(), state.briefing->items->begin() + 3);
    startWith(state, someMail());
    // The destination is set before the window exists, unlike in showToday(), so the Today page is
    // made inside the window's constructor and no turn of the event loop comes between.
    model->setDestination(Destination::today);
    settle();
    // The page is made in one call: what it shows before the next turn.
    root = std::make_unique<RootView>(*model, notice, [] {});
    auto* today = dynamic_cast<TodayView*>(root->screen());
    ASSERT_NE(today, nullptr);
    // Counts the rows made so far in the pins and the three groups. "Done today" is left out
    // because no item here is done.
    auto made = [&] {
        std::size_t rows = today->pinnedSection()->rows().size();
        for (BriefingItem::Kind kind : kKindsInOrder)
            rows += today->group(kind)->rows().size();
        return rows;
    };
    // Exactly one turn's worth of rows: fewer would leave the first view short, more would hold up
    // the window for longer than the limit allows.
    EXPECT_EQ(made(), static_cast<std::size_t>(TodayView::kRowsPerTurn));
    EXPECT_TRUE(today->isMakingRows());
    // The top of the page first: the pins, then the first group.
    EXPECT_EQ(today->pinnedSection()->rows().size(), 3u);

    // Showing the window and waiting let the event loop run, and the remaining rows are made in
    // those turns.
    present(root.get(), {1320, 880});
    ASSERT_TRUE(waitUntil([&] { return !today->isMakingRows(); }));
    settle();
    // The same rows, in the same order, as the lists they show.
    EXPECT_EQ(made(), 24u);
    std::vector<std::string> pinnedIDs;
    for (const auto& pin : *model->state().pinned)
        pinnedIDs.push_back(pin.id.string());
    // Rows made in several turns must still end up in the order of the list, so the keys are
    // compared as a sequence and not just counted.
    EXPECT_EQ(today->pinnedSection()->rows().keys(), pinnedIDs);
    for (BriefingItem::Kind kind : kKindsInOrder) {
        std::vector<std::string> ids;
        // The expected order comes from the same function that was tested by itself above, applied
        // to the model's current state.
        for (const auto& open : TodayView::openItems(model->state(), kind))
            ids.push_back(open.id.string());
        EXPECT_EQ(today->group(kind)->rows().keys(), ids) << TodayView::groupKey(kind).toStdString();
        for (const auto& id : ids)
            EXPECT_TRUE(today->group(kind)->rows().row(id)->isVisibleTo(today));
    }
    picture(root.get(), "made");
}
