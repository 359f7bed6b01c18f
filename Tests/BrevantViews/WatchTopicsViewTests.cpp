// Watch topics: the list page (Check now, Describe a topic, the cards with
// their switches, removal, last result, sources, actions and meta line, the
// settings link), the rule editor (what it stores, when it saves, and that a
// publish never overwrites a rule being typed) and a topic's detail page
// (its emails, findings and empty texts), on a real model whose checks are
// answered by the scripted AI.

#include "ChatTestSupport.h"

#include "Components/SourceChips.h"
#include "RuleEditor.h"
#include "WatchDetailView.h"
#include "WatchesView.h"

#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QPointer>

using namespace brevant;
using namespace brevant::testing;
using namespace brevant::views;

namespace {

constexpr const char* kMe = "me@example.com";
// U+202F, the narrow no-break space that can stand between a time and its AM or PM. It looks like
// a space but does not compare equal to one.
const QString kNarrowSpace = QString(QChar(0x202F));

// Swaps the narrow spaces for ordinary ones so that expected times can be typed plainly, as in
// "3:26 PM". Compare shown times through this, or two texts that look alike will differ.
QString plain(QString text) {
    return text.replace(kNarrowSpace, " ");
}

// Wraps JSON in the fenced block that the scripted answers use to report findings. The label after
// the backticks is part of the format and has to stay on the opening line.
std::string findingsBlock(const std::string& json) {
    return "```brevant-watch-findings\n" + json + "\n```";
}

// The instruction is derived from the title, so "Roof" gives "Anything about Roof", a text the
// page tests look for. No creation date is set, so a card made from this shows no "Added" part
// unless the test fills it in.
Watch topic(std::string title, std::optional<Date> lastRun = std::nullopt,
            std::optional<std::string> rule = std::nullopt) {
    Watch made;
    made.title = title;
    made.instruction = "Anything about " + title;
    made.lastRun = lastRun;
    made.rule = std::move(rule);
    return made;
}

// The title is derived from the id: "quote" becomes "Subject of quote", which is also the name by
// which the detail page test finds the email's button. Leaving out the date makes an undated
// source, which the sorting and the meta line treat differently.
Source cited(std::string id, std::optional<Date> date, std::int64_t number = 1) {
    return Source(id, number, "Subject of " + id, "Sender of " + id, date);
}

// The watchID ties a finding to its topic. Without one the title decides, so an untagged finding
// called "Roof" still belongs to the topic "Roof"; the detail page tests rely on both ways.
Insight finding(std::string title, std::vector<Source> sources, std::optional<UUID> watchID, Date date,
                std::string detail = "Something new [1].") {
    Insight made;
    made.title = std::move(title);
    made.detail = std::move(detail);
    made.kind = "Watch";
    made.date = date;
    made.sources = std::move(sources);
    made.watchID = watchID;
    return made;
}

std::vector<std::string> ids(const std::vector<Source>& sources) {
    std::vector<std::string> out;
    for (const auto& source : sources)
        out.push_back(source.id);
    return out;
}

// Puts a window with the Watch topics page on top of the chat fixture. A test calls startTopics
// first and showWatches second, because the window is built on the model the first call made.
struct WatchViewTest : ChatViewFixture {
    int settingsOpened = 0;

    Date now() const { return time->now(); }

    // The adjust hook runs after the topics are in the state, so it can reach them by index or add
    // insights that refer to their ids, all before the model starts.
    AppModel& startTopics(std::vector<Watch> watches, std::vector<MailMessage> mailbox = {},
                          const std::function<void(WorkspaceState&)>& adjust = {}) {
        WorkspaceState state;
        state.accounts = {account(kMe)};
        state.watches = std::move(watches);
        if (adjust) adjust(state);
        return startWith(state, mailbox);
    }

    // The main window's content on Watch topics, and its page.
    WatchesView& showWatches(QSize size = {1320, 880}) {
        // A second call replaces the window, so page and card pointers from an earlier one must
        // not be used afterwards. The callback counts requests to open the settings instead of
        // opening anything.
        root = std::make_unique<RootView>(*model, notice, [this] { ++settingsOpened; });
        model->setDestination(Destination::watches);
        present(root.get(), size);
        auto* page = dynamic_cast<WatchesView*>(root->screen());
        EXPECT_NE(page, nullptr);
        return *page;
    }

    // A running count of the saves asked for. Tests compare it before and after an action, since
    // starting a model or an earlier step may have asked for some already.
    std::uint64_t saves() const { return AppModelTestAccess::savesAsked(*model); }

    // The pointer leads into the model's own list of topics. Use it at once: adding, removing or
    // reordering topics can leave it dangling or naming another topic. Null means that the topic
    // is gone.
    const Watch* stored(const UUID& id) const {
        for (const auto& watch : model->state().watches)
            if (watch.id == id) return &watch;
        return nullptr;
    }

    std::vector<std::string> titles() const {
        std::vector<std::string> out;
        for (const auto& watch : model->state().watches)
            out.push_back(watch.title);
        return out;
    }

    // One message, dated half an hour before the test's clock. Its id "quote" is the one the
    // sources cite, which is what lets a click on a chip or an email row open a real message.
    std::vector<MailMessage> mailbox() const {
        return {mail("quote", "dana@roofs.example", "Roof repair quote",
                     "The quote for the roof is attached.", now().adding(-1800))};
    }
};

// ---- What the page shows, as plain functions ----

TEST(WatchTopics, TheMetaLineNamesWhenATopicWasAddedCheckedAndItsLatestSource) {
    // A fixed moment keeps the expected texts stable. One hour less is 3:26 PM on the same day,
    // two days less is May 26, and 200 days less falls on November 9 of the year before, which
    // brings out the year in the text.
    Date now = Date::fromUnix(1780000000); // Thursday, May 28, 2026, 4:26 PM in New York
    Date earlierToday = now.adding(-3600);
    Date twoDaysAgo = now.adding(-2 * 86400);
    Date lastYear = now.adding(-200 * 86400);
    struct Case {
        const char* what;
        std::optional<Date> created;
        std::optional<Date> lastRun;
        std::optional<std::vector<Source>> sources;
        QString line;
    };
    // Parts that have no value are left out along with their separator. A check made today shows
    // the time alone, one on another day the date as well. Undated sources are passed over, so a
    // list holding nothing else reads the same as no list.
    const Case cases[] = {
        {"neither added nor checked", std::nullopt, std::nullopt, std::nullopt, "Not checked yet"},
        {"added, never checked", twoDaysAgo, std::nullopt, std::nullopt, "Added May 26 · Not checked yet"},
        {"checked today", twoDaysAgo, earlierToday, std::nullopt, "Added May 26 · Last checked 3:26 PM"},
        {"checked another day", std::nullopt, twoDaysAgo, std::nullopt, "Last checked May 26, 4:26 PM"},
        {"the newest of the dated sources", twoDaysAgo, earlierToday,
         std::vector<Source>{cited("a", twoDaysAgo), cited("b", std::nullopt), cited("c", lastYear)},
         "Added May 26 · Last checked 3:26 PM · Latest source May 26"},
        {"a source of another year", std::nullopt, earlierToday, std::vector<Source>{cited("c", lastYear)},
         "Last checked 3:26 PM · Latest source Nov 9, 2025"},
        {"sources without dates", std::nullopt, earlierToday,
         std::vector<Source>{cited("a", std::nullopt), cited("b", std::nullopt)}, "Last checked 3:26 PM"},
        {"an empty source list", std::nullopt, earlierToday, std::vector<Source>{}, "Last checked 3:26 PM"},
    };
    for (const auto& c : cases) {
        Watch watch = topic("Roof", c.lastRun);
        watch.created = c.created;
        watch.lastSources = c.sources;
        EXPECT_EQ(plain(WatchesView::metaLine(watch, now)), c.line) << c.what;
    }
}

// Characters here are what a reader sees as one, not bytes or code points. The order matters too:
// white space is trimmed first, then the text is cut, and the cut end is not trimmed again.
TEST(WatchTopics, ARuleIsStoredTrimmedAndCutTo1000CharactersNeverInsideOne) {
    const std::string family =
        "\U0001F469\u200D\U0001F469\u200D\U0001F467"; // one character, five code points
    // A cut that counted code points would keep the letter and drop the combining accent behind
    // it, changing the text instead of just shortening it.
    const std::string accented = "e\u0301";           // one character, two code points
    struct Case {
        const char* what;
        std::string typed;
        std::optional<std::string> stored;
    };
    // With three leading spaces, 1000 times "c" and "dd", trimming first leaves 1000 "c"; cutting
    // first would leave 997. With 999 times "d" and " tail", the space is character 1000 and
    // stays. The emoji is likewise character 1000 after 999 letters, so it is kept with all its
    // code points while "xyz" goes.
    const Case cases[] = {
        {"as typed", "Pin it", "Pin it"},
        {"trimmed at both ends", " \n\tDraft a reply\n  ", "Draft a reply"},
        {"inner line breaks kept", "Pin it\nand notify me", "Pin it\nand notify me"},
        {"blank", " \n\t \u2029", std::nullopt},
        {"empty", "", std::nullopt},
        {"1200 characters", std::string(1200, 'a'), std::string(1000, 'a')},
        {"exactly 1000", std::string(1000, 'b'), std::string(1000, 'b')},
        {"trimmed before the cut", "   " + std::string(1000, 'c') + "dd", std::string(1000, 'c')},
        {"a cut may end in white space", std::string(999, 'd') + " tail", std::string(999, 'd') + " "},
        {"a joined emoji at the cut stays whole", std::string(999, 'e') + family + "xyz",
         std::string(999, 'e') + family},
        {"an accent at the cut stays with its letter", std::string(999, 'f') + accented + "g",
         std::string(999, 'f') + accented},
        {"multi-byte characters count once", std::string() + "\u00E9" + std::string(1000, 'h'),
         "\u00E9" + std::string(999, 'h')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RuleEditor::stored(c.typed), c.stored) << c.what;
}

// The list is built from the findings first and the last check's sources after them, dropping ids
// already seen. It is then ordered by date, newest first, with undated sources at the end and ties
// left in the order they were met.
TEST(WatchTopics, TheEmailsOfATopicAreEachCitedMessageOnceNewestFirst) {
    Date now = Date::fromUnix(1780000000);
    Watch watch = topic("Roof", now);
    struct Case {
        const char* what;
        std::vector<std::vector<Source>> findings;
        std::optional<std::vector<Source>> lastSources;
        std::vector<std::string> listed;
    };
    // In the third case the ids are met as m, n, m, m, o, which leaves m, n, o. Their ages are 50,
    // 10 and 30 seconds, so the list reads n, o, m. In the undated case u0 comes after u1 and u2
    // because it is from the last check.
    const Case cases[] = {
        {"nothing", {}, std::nullopt, {}},
        {"last sources alone",
         {},
         std::vector<Source>{cited("a", now.adding(-10)), cited("b", now)},
         {"b", "a"}},
        {"a message cited by two findings and the last check is listed once",
         {{cited("m", now.adding(-50)), cited("n", now.adding(-10))}, {cited("m", now.adding(-50))}},
         std::vector<Source>{cited("m", now.adding(-50)), cited("o", now.adding(-30))},
         {"n", "o", "m"}},
        {"undated sources come last in their first-seen order",
         {{cited("u1", std::nullopt), cited("d1", now.adding(-100))}, {cited("u2", std::nullopt)}},
         std::vector<Source>{cited("u0", std::nullopt), cited("d2", now.adding(-5))},
         {"d2", "d1", "u1", "u2", "u0"}},
        {"equal dates keep their order",
         {{cited("x", now), cited("y", now)}},
         std::vector<Source>{cited("z", now)},
         {"x", "y", "z"}},
    };
    // One topic serves all the cases, so its last sources are set anew each time, to nothing where
    // the case has none. The findings carry its id and therefore count as its own.
    for (const auto& c : cases) {
        std::vector<Insight> found;
        for (const auto& sources : c.findings)
            found.push_back(finding("Roof", sources, watch.id, now));
        watch.lastSources = c.lastSources;
        EXPECT_EQ(ids(WatchDetailView::emails(found, watch)), c.listed) << c.what;
    }
    // The fields shown are those of the first citation.
    Source first = cited("m", now.adding(-50));
    first.title = "First title";
    Source again = cited("m", now.adding(-50));
    again.title = "Later title";
    // The same id now has two titles, one from a finding and one from the last check. The finding
    // is met first, so its title has to win over the later one.
    watch.lastSources = std::vector<Source>{again};
    auto listed = WatchDetailView::emails({finding("Roof", {first}, watch.id, now)}, watch);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].title, "First title");
}

// ---- The list page ----

TEST_F(WatchViewTest, WithoutTopicsThePageHasTheHeaderTheNewTopicCardAndTheSettingsLink) {
    // With an empty list the page still has to offer a way to begin: the header, the card for a
    // new topic and the link to the settings stay, while checking is disabled.
    startTopics({}, mailbox());
    WatchesView& page = showWatches();
    EXPECT_EQ(page.accessibleName(), "Watch topics");
    EXPECT_TRUE(shownTexts(&page).contains("Watch topics"));
    EXPECT_TRUE(shownTexts(&page).contains("New topic"));
    EXPECT_TRUE(shows(
        &page, "Describe what to keep an eye on in your own words, like “anything about the Aurora launch "
               "date.” The assistant turns it into a topic for you to confirm."));
    EXPECT_TRUE(showsButton(&page, "Describe a topic"));
    EXPECT_TRUE(showsButton(&page, "Configure automatic checks"));
    EXPECT_TRUE(page.cardIDs().empty());
    EXPECT_FALSE(page.checkNow()->isEnabled()) << "no topic to check";
    picture(root.get(), "empty");

    click(button(&page, "Configure automatic checks"));
    settle();
    EXPECT_EQ(settingsOpened, 1) << "the link opens the Settings window";
    // No request may stay pending in the model once the window has been asked for.
    EXPECT_FALSE(model->settingsRequested());
}

// Each failing case breaks one condition, so a failure names the rule that was lost. The button
// and canCheck are compared with the same expectation, which keeps the page from drifting away
// from the function.
TEST_F(WatchViewTest, CheckNowNeedsIndexedMailAnEnabledTopicAndNothingRunning) {
    struct Case {
        const char* what;
        std::vector<bool> enabled;
        bool mail;
        bool can;
    };
    // (The mail indexed by one case stays for the next.)
    const Case cases[] = {
        {"no indexed mail", {true}, false, false},
        {"no topics", {}, true, false},
        {"every topic switched off", {false, false}, true, false},
        {"one topic on", {false, true}, true, true},
    };
    for (const auto& c : cases) {
        std::vector<Watch> watches;
        // The number is the list's size before the topic is added, so the titles are "Topic 0",
        // "Topic 1" and so on.
        for (bool on : c.enabled) {
            watches.push_back(topic("Topic " + std::to_string(watches.size())));
            watches.back().enabled = on;
        }
        startTopics(watches, c.mail ? mailbox() : std::vector<MailMessage>{});
        WatchesView& page = showWatches();
        EXPECT_EQ(page.checkNow()->isEnabled(), c.can) << c.what;
        EXPECT_EQ(WatchesView::canCheck(*model), c.can) << c.what;
    }

    // Switching a topic on enables it.
    startTopics({topic("Roof")}, mailbox(), [](WorkspaceState& state) { state.watches[0].enabled = false; });
    WatchesView& page = showWatches();
    EXPECT_FALSE(page.checkNow()->isEnabled());
    // The button was created disabled. It has to follow the switch through the model's publish,
    // with no new page being built.
    click(page.card(model->state().watches[0].id)->enableSwitch());
    settle();
    EXPECT_TRUE(page.checkNow()->isEnabled());
}

// The scripted answer is held back, which freezes the check halfway. The test can then look at the
// page while the model is busy, and let the answer through to see the result.
TEST_F(WatchViewTest, CheckNowChecksTheTopicsAndTheCardsShowWhatItFound) {
    // In the answer, topic 1 ends up on the card for Roof, and the [1] in its text leads to the
    // chip for the message "quote". The asterisks are markup, so the shown text is searched for
    // the bare word.
    ai.hold("My watch topics",
            findingsBlock(R"({"findings":[{"topic":1,"finding":"Dana sent the **roof** quote [1]."}]})"));
    Watch roof = topic("Roof", now().adding(-3600), "Pin it");
    Watch off = topic("Rates", now().adding(-3600));
    off.enabled = false;
    startTopics({roof, off}, mailbox());
    // Moves the clock from 4:26 to 4:27 PM, so the time in the meta line at the end can come from
    // this check and not from the hour-old run the topic started with.
    time->set(now().adding(60));
    WatchesView& page = showWatches();
    WatchTopicCard* card = page.card(roof.id);
    ASSERT_NE(card, nullptr);
    // Visibility is asked relative to the card, so the answer depends on whether the part was
    // hidden in it and not on the state of the window or on scrolling.
    EXPECT_FALSE(card->findChild<QWidget*>("lastResult")->isVisibleTo(card));
    EXPECT_FALSE(card->findChild<QWidget*>("lastActions")->isVisibleTo(card));

    click(page.checkNow());
    // The request is sent asynchronously. Waiting until one is held proves that the check has
    // begun; settling afterwards gives the page time to show it.
    ASSERT_TRUE(waitUntil([&] { return ai.held() == 1; }));
    settle();
    EXPECT_EQ(model->busy(), "Checking your watch topics");
    // While the check runs nothing on the page can change the topics.
    EXPECT_FALSE(page.checkNow()->isEnabled());
    for (const UUID& id : {roof.id, off.id}) {
        EXPECT_FALSE(page.card(id)->enableSwitch()->isEnabled());
        EXPECT_FALSE(page.card(id)->removeButton()->isEnabled());
        EXPECT_FALSE(page.card(id)->ruleEditor()->field()->isEnabled());
    }
    EXPECT_TRUE(page.describe()->isEnabled()) << "describing a topic is a chat request, not an operation";

    ai.release();
    ASSERT_TRUE(waitUntil([&] { return !model->busy(); }, 60));
    idle();
    settle();
    EXPECT_EQ(model->notice(), "Found 1 new topic finding.");
    // One request covers the whole check, and its text is searched for the switched-off title to
    // prove that the topic was left out before anything was sent.
    auto requests = ai.requests("My watch topics");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].question.find("Rates"), std::string::npos) << "a switched-off topic is not checked";

    EXPECT_TRUE(card->findChild<QWidget*>("lastResult")->isVisibleTo(card));
    EXPECT_TRUE(shownTexts(card).join("\n").contains("roof"));
    // The card pointer taken before the check is used again here: new results update an existing
    // card in place.
    SourceChips* chips = card->findChild<SourceChips*>();
    ASSERT_NE(chips, nullptr);
    ASSERT_NE(chips->chip("quote"), nullptr);
    EXPECT_TRUE(chips->chip("quote")->isVisibleTo(card));
    EXPECT_EQ(plain(card->findChild<QLabel*>("meta")->text()), "Last checked 4:27 PM · Latest source May 28");
    EXPECT_TRUE(page.card(roof.id)->enableSwitch()->isEnabled());
    EXPECT_TRUE(page.checkNow()->isEnabled());
}

// The button replaces whatever is in the composer with an opening phrase and moves to the chat.
// The phrase ends in a space for the user to continue, so nothing is sent yet.
TEST_F(WatchViewTest, DescribeATopicHandsTheRequestToTheChatAndWaitsForARunningOne) {
    startTopics({}, mailbox());
    WatchesView& page = showWatches();
    model->setComposer("half a question");
    settle();
    click(page.describe());
    settle();
    EXPECT_EQ(model->composer(), "Start monitoring a topic for me: ");
    EXPECT_EQ(model->destination(), Destination::ask);

    // While a chat request runs the button waits.
    ai.hold("roof", "Sure.");
    // The held answer keeps this request running while the test goes back to the topics page.
    model->ask(std::string("Anything about the roof?"));
    ASSERT_TRUE(waitUntil([&] { return ai.held() == 1; }));
    model->setDestination(Destination::watches);
    settle();
    // The page is fetched again because the destination has changed twice since the first
    // reference was taken.
    WatchesView& asking = *dynamic_cast<WatchesView*>(root->screen());
    EXPECT_FALSE(asking.describe()->isEnabled());
    std::string composer = model->composer();
    // A click on the disabled button must not reach the composer, whose text is compared with a
    // copy taken just before.
    click(asking.describe());
    EXPECT_EQ(model->composer(), composer);
    ai.release();
    waitForAnswer();
    EXPECT_TRUE(asking.describe()->isEnabled());
}

// Follows one topic between two neighbours, so a change that hits the wrong index shows up. Each
// press has to add exactly one to the save count, and the neighbours must stay as they were.
TEST_F(WatchViewTest, ASwitchOrARemovalChangesOneTopicAndSavesOnce) {
    Watch roof = topic("Roof");
    Watch rates = topic("Rates");
    Watch taxes = topic("Taxes");
    UUID stale = UUID::random();
    startTopics({roof, rates, taxes}, mailbox(), [&](WorkspaceState& state) {
        state.insights = {finding("Rates", {cited("quote", now())}, rates.id, now())};
    });
    model->selectWatch(stale); // a selection that names no topic shows the list
    WatchesView& page = showWatches();
    ASSERT_EQ(page.cardIDs(), (std::vector<UUID>{roof.id, rates.id, taxes.id}));
    WatchTopicCard* card = page.card(rates.id);
    EXPECT_EQ(card->enableSwitch()->accessibleName(), "Enable Rates");
    EXPECT_EQ(card->removeButton()->toolTip(), "Remove watch topic");
    EXPECT_EQ(card->titleButton()->toolTip(), "Show this topic’s emails");

    // The later checks count from this one value: two presses of the switch bring it to +2 and the
    // removal to +3. The stored topic is read right after each press, since the change is made
    // before the click returns.
    std::uint64_t before = saves();
    click(card->enableSwitch());
    EXPECT_EQ(saves(), before + 1);
    EXPECT_FALSE(stored(rates.id)->enabled);
    EXPECT_TRUE(stored(roof.id)->enabled);
    EXPECT_TRUE(stored(taxes.id)->enabled);
    settle();
    EXPECT_FALSE(card->enableSwitch()->isChecked());
    click(card->enableSwitch());
    EXPECT_EQ(saves(), before + 2);
    EXPECT_TRUE(stored(rates.id)->enabled);
    settle();

    click(card->removeButton());
    EXPECT_EQ(saves(), before + 3) << "removed at once, without a question";
    EXPECT_EQ(titles(), (std::vector<std::string>{"Roof", "Taxes"}));
    // Removing a topic touches neither its findings nor the selection, even though the finding
    // carries the removed topic's id.
    EXPECT_EQ(model->state().insights.size(), 1u) << "its findings stay";
    EXPECT_EQ(model->selectedWatch(), stale);
    settle();
    EXPECT_EQ(page.cardIDs(), (std::vector<UUID>{roof.id, taxes.id}));
    idle();
    // The save is finished by now, so this reads what was written: Roof and Taxes.
    EXPECT_EQ(savedState(personal()).watches.size(), 2u);

    // A card whose topic went meanwhile changes and saves nothing.
    // (Both presses arrive before the removal is published.)
    WatchTopicCard* taxesCard = page.card(taxes.id);
    // Taxes is last in the list, so this drops it from the model while its card is still on the
    // page, as no event has been handled yet.
    model->updateState(Aspect::watches, [&](WorkspaceState& state) { state.watches.pop_back(); });
    // Taken after the removal, so that only saves asked for by the two presses would count.
    before = saves();
    // The buttons are clicked directly because the shared click helper settles afterwards. That
    // would publish the removal between the presses and could delete the card before the second
    // one.
    taxesCard->enableSwitch()->click();
    taxesCard->removeButton()->click();
    EXPECT_EQ(saves(), before);
    EXPECT_EQ(titles(), std::vector<std::string>{"Roof"});
}

// Sets one topic with every part filled beside one with almost none, so the same page shows both
// what a card displays and what it hides when there is nothing to say.
TEST_F(WatchViewTest, ACardShowsItsInstructionRuleResultSourcesActionsAndMetaLine) {
    Watch roof = topic("Roof repair", now().adding(-3600), "Draft a reply and pin it");
    roof.created = now().adding(-2 * 86400);
    roof.lastResult = "Dana sent a **quote** of $4,200 [1].";
    // The source is 30 minutes old, so it is from the same day. The meta line names its day
    // without a time, whereas the check an hour ago shows its time without a day.
    roof.lastSources = std::vector<Source>{cited("quote", now().adding(-1800))};
    roof.lastActions = std::vector<std::string>{"Drafted a reply to Dana", "Pinned to Today"};
    Watch quiet = topic("Rates");
    quiet.enabled = false;
    startTopics({roof, quiet}, mailbox());
    WatchesView& page = showWatches({1320, 1000});
    WatchTopicCard* card = page.card(roof.id);
    ASSERT_NE(card, nullptr);
    EXPECT_TRUE(showsButton(card, "Roof repair"));
    EXPECT_TRUE(shows(card, "Anything about Roof repair"));
    EXPECT_EQ(card->ruleEditor()->field()->toPlainText(), "Draft a reply and pin it");
    EXPECT_EQ(card->ruleEditor()->field()->placeholderText(),
              "When found… e.g. draft a reply, pin it, or add a task in @CRM");
    EXPECT_EQ(
        card->ruleEditor()->toolTip(),
        "Runs on its own when this topic finds something. Tag an integration with @Name to let it use that "
        "integration’s enabled tools. Replies are drafted for you to send.");
    EXPECT_TRUE(card->findChild<QWidget*>("lastResult")->isVisibleTo(card));
    EXPECT_TRUE(shows(card, "Drafted a reply to Dana · Pinned to Today"));
    EXPECT_EQ(plain(card->findChild<QLabel*>("meta")->text()),
              "Added May 26 · Last checked 3:26 PM · Latest source May 28");
    EXPECT_TRUE(card->enableSwitch()->isChecked());

    // The empty topic must not leave gaps: its result and action parts are hidden instead of being
    // shown blank, and the meta line falls back to its shortest form.
    WatchTopicCard* off = page.card(quiet.id);
    EXPECT_FALSE(off->enableSwitch()->isChecked());
    EXPECT_FALSE(off->findChild<QWidget*>("lastResult")->isVisibleTo(off));
    EXPECT_FALSE(off->findChild<QWidget*>("lastActions")->isVisibleTo(off));
    EXPECT_EQ(off->findChild<QLabel*>("meta")->text(), "Not checked yet");
    EXPECT_EQ(off->ruleEditor()->field()->toPlainText(), "");
    picture(root.get(), "topics");

    // The source chip opens the cited message.
    click(card->findChild<SourceChips*>()->chip("quote"));
    // The message is opened asynchronously, so the test waits for it to appear in the model before
    // comparing its id.
    ASSERT_TRUE(waitUntil([&] { return model->source().has_value(); }));
    EXPECT_EQ(model->source()->id, "quote");
}

// ---- The rule editor ----

TEST_F(WatchViewTest, ReturnStoresWhatTheRuleFieldHoldsAndSavesOnlyAChange) {
    const std::string longRule = std::string(600, 'x') + std::string(600, 'y');
    struct Case {
        const char* what;
        std::optional<std::string> before;
        std::string typed;
        std::optional<std::string> after;
        std::uint64_t saved;
    };
    // The last column is the number of saves expected. "Pin it" over a stored "Pin it" gives 0
    // even with white space around it, because the comparison is made after trimming.
    const Case cases[] = {
        {"a new rule", std::nullopt, "Pin it", "Pin it", 1},
        {"a new rule, trimmed", std::nullopt, "  Pin it \n", "Pin it", 1},
        {"a changed rule", "Pin it", "Notify me", "Notify me", 1},
        {"the same rule", "Pin it", "Pin it", "Pin it", 0},
        {"the same rule after trimming", "Pin it", "\n Pin it  ", "Pin it", 0},
        {"a blank rule removes the stored one", "Pin it", " \n ", std::nullopt, 1},
        {"an emptied field removes the stored one", "Pin it", "", std::nullopt, 1},
        {"a blank rule where there was none", std::nullopt, "   ", std::nullopt, 0},
        {"1200 characters store 1000", std::nullopt, longRule, longRule.substr(0, 1000), 1},
    };
    Watch roof = topic("Roof");
    // The second topic has a rule of its own, checked after each case, so a write that reaches the
    // wrong topic is noticed.
    Watch rates = topic("Rates", std::nullopt, "Keep me");
    startTopics({roof, rates}, mailbox());
    WatchesView& page = showWatches();
    QPlainTextEdit* field = page.card(roof.id)->ruleEditor()->field();
    for (const auto& c : cases) {
        // Puts the stored rule back to the case's starting point. The save count is read after
        // this, so the reset itself is not counted.
        model->updateState(Aspect::watches, [&](WorkspaceState& state) { state.watches[0].rule = c.before; });
        field->setFocus();
        // The text is set as a whole because some cases contain line breaks, which would trigger a
        // save if they were typed as Return.
        field->setPlainText(QString::fromStdString(c.typed));
        std::uint64_t before = saves();
        QTest::keyClick(field, Qt::Key_Return);
        EXPECT_EQ(stored(roof.id)->rule, c.after) << c.what;
        EXPECT_EQ(saves() - before, c.saved) << c.what;
        // Trimming and cutting affect what is stored, not what is on screen, so the user's text
        // does not change under the cursor when it is saved.
        EXPECT_EQ(field->toPlainText().toStdString(), c.typed)
            << c.what << ": the field keeps the text as typed";
        EXPECT_EQ(stored(rates.id)->rule, "Keep me") << c.what;
        settle(5);
    }
    idle();
    // The last case leaves its rule behind: of 600 "x" and 600 "y", the first 1000 characters are
    // all the "x" and 400 of the "y".
    EXPECT_EQ(savedState(personal()).watches[0].rule, longRule.substr(0, 1000));
}

// Leaving the field saves like Return does. Two editors are used so that the focus has somewhere
// to go, and the second one is later edited while its topic disappears.
TEST_F(WatchViewTest, TheRuleIsSavedWhenTheFieldLosesFocusAndATopicGoneMeanwhileIsLeftAlone) {
    Watch roof = topic("Roof");
    Watch rates = topic("Rates");
    startTopics({roof, rates}, mailbox());
    WatchesView& page = showWatches();
    QPlainTextEdit* field = page.card(roof.id)->ruleEditor()->field();
    QPlainTextEdit* other = page.card(rates.id)->ruleEditor()->field();

    std::uint64_t before = saves();
    field->setFocus();
    // The focus is waited for because leaving the field can trigger a save only if the field
    // really had it.
    ASSERT_TRUE(waitUntil([&] { return field->hasFocus(); }, 10));
    QTest::keyClicks(field, "Draft a reply");
    // Shift with Return breaks the line instead of saving.
    QTest::keyClick(field, Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(field->toPlainText(), "Draft a reply\n");
    EXPECT_EQ(stored(roof.id)->rule, std::nullopt) << "typing alone saves nothing";
    EXPECT_EQ(saves(), before);
    other->setFocus();
    ASSERT_TRUE(waitUntil([&] { return other->hasFocus(); }, 10));
    // The field held "Draft a reply" and a line break; the stored rule has lost the break through
    // trimming. That is also why the next round of leaving finds no difference and saves nothing.
    EXPECT_EQ(stored(roof.id)->rule, "Draft a reply");
    EXPECT_EQ(saves(), before + 1);
    // Leaving the unchanged field again saves nothing.
    field->setFocus();
    other->setFocus();
    ASSERT_TRUE(waitUntil([&] { return other->hasFocus(); }, 10));
    EXPECT_EQ(saves(), before + 1);

    // The topic is removed while its rule is edited (Return arrives before
    // the removal is published): nothing is written.
    QTest::keyClicks(other, "Pin it");
    // Rates is last in the list, so its topic goes while its editor still has the focus and
    // unsaved text.
    model->updateState(Aspect::watches, [&](WorkspaceState& state) { state.watches.pop_back(); });
    before = saves();
    // Sending the event directly delivers the key at once, without running the event loop, so the
    // editor handles it while it still exists on the page.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
    QApplication::sendEvent(other, &press);
    EXPECT_EQ(saves(), before);
    EXPECT_EQ(titles(), std::vector<std::string>{"Roof"});
}

// A publish may change everything else on a card but must leave a field alone while its text is
// being edited. When the user then saves, the typed text replaces whatever was stored in the
// meantime.
TEST_F(WatchViewTest, ARuleBeingTypedIsNeverOverwrittenByAPublish) {
    Watch roof = topic("Roof", std::nullopt, "Pin it");
    Watch rates = topic("Rates");
    startTopics({roof, rates}, mailbox());
    WatchesView& page = showWatches();
    // The guarded pointer turns null if the editor is deleted, so a card that was rebuilt fails a
    // check further down instead of leaving a dangling pointer.
    QPointer<RuleEditor> editor = page.card(roof.id)->ruleEditor();
    QPlainTextEdit* field = editor->field();
    field->setFocus();
    ASSERT_TRUE(waitUntil([&] { return field->hasFocus(); }, 10));
    // Moves to the end first, so the typed words follow "Pin it" instead of landing wherever the
    // cursor was.
    field->moveCursor(QTextCursor::End);
    QTest::keyClicks(field, " and notify me");

    // The topic changes elsewhere, the topics are reordered and a check's
    // results arrive: the card follows, the field keeps what is typed.
    model->updateState(Aspect::watches | Aspect::workspace, [&](WorkspaceState& state) {
        state.watches[0].rule = "Changed elsewhere";
        state.watches[0].instruction = "Roofs and gutters";
        state.watches[0].lastResult = "A quote arrived.";
        // The swap comes after the edits, while index 0 still means Roof. Afterwards the order is
        // Rates, Roof, and the card has to move along with its topic without losing its editor or
        // the focus.
        std::swap(state.watches[0], state.watches[1]);
    });
    settle();
    EXPECT_EQ(page.cardIDs(), (std::vector<UUID>{rates.id, roof.id}));
    ASSERT_TRUE(editor) << "the card keeps its editor";
    EXPECT_EQ(page.card(roof.id)->ruleEditor(), editor.data());
    EXPECT_EQ(field->toPlainText(), "Pin it and notify me");
    EXPECT_TRUE(shows(page.card(roof.id), "Roofs and gutters"));
    EXPECT_TRUE(field->hasFocus());
    QTest::keyClick(field, Qt::Key_Return);
    // "Changed elsewhere" was stored in between and is overwritten: the later save wins.
    EXPECT_EQ(stored(roof.id)->rule, "Pin it and notify me");
}

// ---- The detail page ----

TEST_F(WatchViewTest, ADetailPageWithoutEmailsSaysWhetherTheTopicWasChecked) {
    struct Case {
        const char* what;
        std::optional<Date> lastRun;
        QString line;
    };
    const Case cases[] = {
        {"never checked", std::nullopt, "Not checked yet."},
        {"checked without matches", Date::fromUnix(1779990000), "No emails have matched this topic yet."},
    };
    for (const auto& c : cases) {
        Watch roof = topic("Roof", c.lastRun);
        // Neither finding may appear: the first has no id and another title, the second has the
        // right title but carries another topic's id. A title counts only when a finding has no
        // id.
        startTopics({roof}, mailbox(), [&](WorkspaceState& state) {
            // Another topic's finding and a finding of the same title that belongs to another topic.
            state.insights = {finding("Rates", {cited("quote", now())}, std::nullopt, now()),
                              finding("Roof", {cited("quote", now())}, UUID::random(), now())};
        });
        WatchesView& page = showWatches();
        // The title is the way into the detail page: clicking it selects the topic in the model,
        // and the page swaps the list for the detail once that is published.
        click(page.card(roof.id)->titleButton());
        settle();
        EXPECT_EQ(model->selectedWatch(), roof.id) << c.what;
        WatchDetailView* detail = page.detail();
        ASSERT_NE(detail, nullptr) << c.what;
        EXPECT_FALSE(page.listPage()->isVisible()) << c.what;
        EXPECT_TRUE(shownTexts(detail).contains("EMAILS · 0")) << c.what;
        EXPECT_TRUE(shows(detail, c.line)) << c.what;
        EXPECT_FALSE(detail->findChild<QWidget*>("findings")->isVisibleTo(detail)) << c.what;
        EXPECT_TRUE(detail->emailIDs().empty()) << c.what;
        // The two cases run in one test, so they need different names or the second picture would
        // replace the first.
        picture(root.get(), c.lastRun ? "checked" : "never-checked");
    }
}

// Follows the detail page from the emails it gathers to the message one of them opens, and back to
// the list. The other topic's finding is there to be left out.
TEST_F(WatchViewTest, ADetailPageListsTheTopicsEmailsAndFindingsAndOpensThem) {
    // The local value hides the fixture's function of the same name, which is why the call goes
    // through this.
    Date now = this->now();
    Watch roof = topic("Roof", now.adding(-600), "Draft a reply and pin it");
    roof.lastActions = std::vector<std::string>{"Drafted a reply to Dana"};
    // "quote" is cited here and in a finding but must be listed once, and "old" has no date, so it
    // belongs at the end.
    roof.lastSources = std::vector<Source>{cited("quote", now.adding(-1800)), cited("old", std::nullopt)};
    Watch other = topic("Rates", now.adding(-600));
    Insight first = finding("Roof", {cited("quote", now.adding(-1800)), cited("invoice", now.adding(-7200))},
                            roof.id, now.adding(-600), "Dana sent the **quote** [1].");
    // This finding carries no id and is three days old; it is listed because its title equals the
    // topic's.
    Insight untagged = finding("Roof", {cited("visit", now.adding(-900))}, std::nullopt,
                               now.adding(-3 * 86400), "A visit [1].");
    Insight elsewhere = finding("Rates", {cited("rates", now)}, other.id, now);
    startTopics({roof, other}, mailbox(), [&](WorkspaceState& state) {
        state.insights = {first, elsewhere, untagged};
    });
    // Selecting before the window is built makes the page open straight on the detail, a path that
    // clicking a title does not cover.
    model->selectWatch(roof.id);
    WatchesView& page = showWatches({1320, 1100});
    WatchDetailView* detail = page.detail();
    ASSERT_NE(detail, nullptr);
    EXPECT_TRUE(showsButton(detail, "All topics"));
    EXPECT_TRUE(shownTexts(detail).contains("Roof"));
    EXPECT_TRUE(shows(detail, "Anything about Roof"));
    EXPECT_EQ(detail->ruleEditor()->field()->toPlainText(), "Draft a reply and pin it");
    EXPECT_TRUE(shows(detail, "Drafted a reply to Dana"));
    EXPECT_TRUE(shownTexts(detail).contains("EMAILS · 4"));
    // The ages are 900 seconds for visit, 1800 for quote and 7200 for invoice, and old is undated.
    // That makes four emails, with "rates" missing because it belongs to the other topic.
    EXPECT_EQ(detail->emailIDs(), (std::vector<std::string>{"visit", "quote", "invoice", "old"}));
    EXPECT_TRUE(detail->findChild<QWidget*>("findings")->isVisibleTo(detail));
    EXPECT_EQ(detail->findingIDs(), (std::vector<UUID>{first.id, untagged.id}));
    QStringList texts = shownTexts(detail);
    for (QString& text : texts)
        text = plain(text);
    EXPECT_TRUE(texts.contains("FINDINGS"));
    // The newer finding was made 600 seconds before 4:26 PM, so it shows the time alone. The other
    // is three days older and needs its date as well.
    EXPECT_TRUE(texts.contains("Found 4:16 PM"));
    EXPECT_TRUE(texts.contains("Found May 25, 4:26 PM"));
    EXPECT_TRUE(texts.contains("May 28")) << "an email's day";
    EXPECT_FALSE(shows(detail, "Something new [1].")) << "the last result is not shown here";
    EXPECT_TRUE(detail->checkNow()->isEnabled());
    picture(root.get(), "detail");

    // An email opens the message it names.
    QAbstractButton* row = button(detail, "Subject of quote");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->toolTip(), "Open this email");
    click(row);
    ASSERT_TRUE(waitUntil([&] { return model->source().has_value(); }));
    EXPECT_EQ(model->source()->id, "quote");
    // Closes the message again, so the step back to the list starts from the plain detail page.
    model->setSource(std::nullopt);
    settle();

    // All topics returns to the list.
    click(button(detail, "All topics"));
    settle();
    EXPECT_EQ(model->selectedWatch(), std::nullopt);
    // The detail exists just while a topic is selected, so pointers into it are no longer valid
    // after going back.
    EXPECT_EQ(page.detail(), nullptr);
    EXPECT_TRUE(page.listPage()->isVisible());
}

// The detail's button depends on the topic it shows, unlike the list's, which needs any enabled
// topic. The rest of the test follows one topic through a check, an edit and its removal.
TEST_F(WatchViewTest, TheDetailsCheckNowFollowsItsOwnTopicAndTheListReturnsWhenTheTopicGoes) {
    Watch off = topic("Roof", now().adding(-3600));
    off.enabled = false;
    Watch on = topic("Rates", now().adding(-3600));
    startTopics({off, on}, mailbox());
    model->selectWatch(off.id);
    WatchesView& page = showWatches();
    ASSERT_NE(page.detail(), nullptr);
    EXPECT_FALSE(page.detail()->checkNow()->isEnabled()) << "this topic is off, another is on";

    // Changing the selection while a detail is open has to show the other topic, so the detail is
    // fetched from the page again instead of being kept in a variable.
    model->selectWatch(on.id);
    settle();
    ASSERT_NE(page.detail(), nullptr);
    EXPECT_EQ(page.detail()->watchID(), on.id);
    EXPECT_TRUE(page.detail()->checkNow()->isEnabled());

    // Check now there checks every enabled topic.
    ai.reply("My watch topics", findingsBlock(R"({"findings":[]})"));
    time->set(now().adding(60));
    click(page.detail()->checkNow());
    ASSERT_TRUE(waitUntil([&] { return !model->busy(); }, 60));
    idle();
    settle();
    EXPECT_EQ(model->notice(), "No new findings for your topics.");
    EXPECT_EQ(stored(on.id)->lastRun, now());
    ASSERT_NE(page.detail(), nullptr);
    EXPECT_TRUE(shows(page.detail(), "No emails have matched this topic yet."));

    // A rule typed on the detail page is saved when the page goes.
    QPlainTextEdit* field = page.detail()->ruleEditor()->field();
    field->setFocus();
    ASSERT_TRUE(waitUntil([&] { return field->hasFocus(); }, 10));
    QTest::keyClicks(field, "Notify me");
    // Return is never pressed here, so the rule reaches the model only because leaving the page
    // saves it.
    click(button(page.detail(), "All topics"));
    settle();
    EXPECT_EQ(stored(on.id)->rule, "Notify me");

    // The selected topic removed: the list returns, the selection stays.
    model->selectWatch(on.id);
    settle();
    ASSERT_NE(page.detail(), nullptr);
    // Drops Rates, the last topic and the selected one. The selection then names no topic, which
    // the page treats like no selection, so the list is shown while the model keeps the id.
    model->updateState(Aspect::watches, [&](WorkspaceState& state) { state.watches.pop_back(); });
    settle();
    EXPECT_EQ(page.detail(), nullptr);
    EXPECT_TRUE(page.listPage()->isVisible());
    EXPECT_EQ(model->selectedWatch(), on.id);
}

} // namespace
