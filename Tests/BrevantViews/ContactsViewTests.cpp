// The Contacts page: the count, the search (case ignored, accents not, taken
// exactly as typed), paging 30 at a time, the cards, the empty states, and
// the profile: its texts, "Ask about", the attachments, recent context, the
// unsubscribe and spam confirmations carried out by the model against real
// peers, and the unsubscribe lookup that never lands on another contact.

#include "ViewTestSupport.h"

#include "AssistantTestSupport.h"

#include "AttachmentRow.h"
#include "Components/Buttons.h"
#include "Components/Surfaces.h"
#include "ContactProfile.h"
#include "PeopleView.h"
#include "RootView.h"
#include "UpdateNotice.h"

#include "OneClickPeer.h"
#include "VeltroPeer.h"

#include "Database.h"
#include "Keychain.h"
#include "MailTransport.h"
#include "ProcessRunner.h"
#include "VeltroMail.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QScrollArea>
#include <QScrollBar>

using namespace brevant;
using namespace brevant::testing;
using namespace brevant::views;

namespace {

// Drives the Contacts page and its profile in a RootView over a model started on a workspace
// written to disk. startWith writes state and mail and starts the model, showPeople builds the
// window and waits for its cards, and open selects a contact through the model and waits for the
// profile. AI answers are scripted, and the servers are peers run by the test. Mail dates are
// counted back from the fixture's clock, which is what lets the tests expect fixed dates. Page and
// profile references belong to the current root, so they end when startWith or showPeople replaces
// it.
const std::string kMe = "me@example.com";

// With neither url nor mailto this gives an offer that has no method. That is not the same as a
// message without an offer: the lookup test uses the first to keep a contact from needing a
// download.
Unsubscribe offer(std::optional<std::string> url, std::optional<std::string> mailto, bool oneClick) {
    Unsubscribe made;
    made.url = std::move(url);
    made.mailto = std::move(mailto);
    made.oneClick = oneClick;
    return made;
}

// A message from a contact, `hoursAgo` before the fixture's now.
MailMessage from(const std::string& id, const std::string& sender, const std::string& name, double hoursAgo,
                 Date now) {
    // The clock counts in seconds, hence the 3600: hoursAgo 26 lies 93,600 seconds back. The user
    // is the recipient, so these are received messages; the tests build sent ones with message()
    // directly.
    MailMessage made = message(id, sender, now.adding(-hoursAgo * 3600), kMe);
    made.senderName = name;
    return made;
}

// Holds what the model and the window lean on while they run: the scripted AI, the update notice
// and, for some tests, the hosted service's peer. A test may fill `more` or the transport, but it
// must do so before startWith, since the model takes its environment when it starts.
struct ContactsViewTest : ViewFixture {
    // The user's sent mail lies in the account's Sent mailbox.
    MailAccount me = [] {
        MailAccount made = account(kMe);
        made.sentMailbox = "Sent";
        return made;
    }();
    // The mailbox part repeats the sentMailbox set on `me`, which is how a message counts as sent
    // by the user. sentID(2) is the account's id followed by /Sent/1/2.
    std::string sentID(int number) const { return me.id.string() + "/Sent/1/" + std::to_string(number); }
    ScriptedAI ai;
    // A test's own change of the model's environment.
    std::function<void(AppModel::Environment&)> more;
    UpdateNotice notice;
    std::unique_ptr<RootView> root;
    std::unique_ptr<VeltroPeer> veltro;

    ContactsViewTest() {
        // The hook is installed once, but it looks at `more` only when it runs. A test can
        // therefore set `more` in its body, after this constructor, and still have it applied.
        adjustEnvironment = [this](AppModel::Environment& environment) {
            environment.answerAI = ai.seam();
            if (more) more(environment);
        };
    }
    // The model's workers call the seam: the model ends before it does.
    ~ContactsViewTest() override {
        // The window goes first because it was built on the model and would otherwise outlive it.
        root.reset();
        closeWindows();
        // A reply still on hold would keep a request waiting in the seam, so held replies are let
        // go before the model is ended.
        ai.release();
        endModel();
    }

    // Writes the workspace and then starts a model on it. It may be called several times in a
    // test; each call ends the earlier window, and the caller needs showPeople again to get a
    // page.
    AppModel& startWith(WorkspaceState state, const std::vector<MailMessage>& messages, bool demo = false) {
        // The old window refers to the old model, so it has to be gone before startModel puts
        // another in its place.
        root.reset();
        // A state without accounts gets `me`, so a test that passes {} still has a mail account,
        // also in the sample.
        if (state.accounts.empty()) state.accounts = {me};
        state.preferences.monitoring = false;
        // The folder written here and the --demo argument below have to agree, or the model would
        // start on a workspace other than the one just prepared.
        std::filesystem::path workspace = demo ? sample() : personal();
        writeState(workspace, state);
        // With no messages the database is left as it is. The sample test relies on this and finds
        // the sample's own contacts.
        if (!messages.empty()) {
            // The block closes the database before the model starts and opens the workspace
            // itself.
            MailDatabase database(workspace);
            database.upsert(messages);
        }
        return startModel(demo ? QStringList{"--demo"} : QStringList{});
    }

    // Builds a new window on the running model. A second call without startWith is allowed, as in
    // the test of two window sizes, but it destroys the earlier RootView together with its page
    // and profiles.
    PeopleView& showPeople(QSize size = {1320, 880}) {
        root = std::make_unique<RootView>(*model, notice, [] {});
        // The destination is set before the screen is read, since root->screen() is a PeopleView
        // only while the model is on Contacts.
        model->setDestination(Destination::people);
        present(root.get(), size);
        auto* page = dynamic_cast<PeopleView*>(root->screen());
        EXPECT_NE(page, nullptr);
        settle();
        // Cards are made over several turns of the event loop. Waiting here lets the tests compare
        // the list of cards without seeing a half-made one.
        if (page) EXPECT_TRUE(waitUntil([&] { return !page->isMakingCards(); }));
        return *page;
    }

    // Changing the text rebuilds the list, again over several turns, so the cards are complete
    // when this returns. With a profile open no cards are made and the wait ends at once.
    void search(PeopleView& page, const QString& text) {
        page.searchField()->setText(text);
        settle();
        EXPECT_TRUE(waitUntil([&] { return !page.isMakingCards(); }));
    }

    ContactProfile& open(PeopleView& page, const std::string& email) {
        // Selects through the model instead of clicking a card, so a contact can be opened that
        // has no card on screen, for example from another contact's profile.
        model->selectPerson(email);
        // The address is compared because the previous contact's profile may still be there when
        // the wait begins.
        EXPECT_TRUE(waitUntil([&] { return page.profile() && page.profile()->person().email == email; }));
        settle();
        return *page.profile();
    }

    // The confirmation shown now (a closed one may wait for its deletion).
    QMessageBox* confirmation() {
        for (QMessageBox* box : root->findChildren<QMessageBox*>("confirmation"))
            if (box->isVisible()) return box;
        return nullptr;
    }

    // `count` contacts, the newest first: c00@people.example, c01@…
    std::vector<MailMessage> crowd(int count) {
        std::vector<MailMessage> out;
        for (int i = 0; i < count; ++i) {
            char email[64];
            // Two digits keep the addresses equally long up to 100 contacts: c07, c42. The address
            // and the name "Person 7" both hold a "p", which the paging test uses for a search
            // that matches everybody.
            std::snprintf(email, sizeof email, "c%02d@people.example", i);
            out.push_back(
                from("crowd-" + std::to_string(i), email, "Person " + std::to_string(i), i + 1, time->now()));
        }
        return out;
    }
};

// ---- The list ----

TEST(ContactSearch, NameSpaceAddressIgnoringCaseButNotAccents) {
    Person ada("ada@math.example", "Ada Lovelace", {});
    Person zoe("zpark@example.net", "Zoë Park", {});
    // Case folding turns ß into ss on both sides, so "STRASSE" finds "Straße". Lower-casing alone
    // would leave ß as it is and miss it.
    Person plain("straße@example.de", "Straße", {});
    struct Case {
        const Person* person;
        QString search;
        bool matches;
    };
    const Case cases[] = {
        {&ada, "", true},
        {&ada, " ", true},
        {&ada, "ada", true},
        {&ada, "ADA LOVE", true},
        {&ada, "Lovelace ada@", true},  // across the joining space
        {&ada, "ada@ Lovelace", false}, // not in the other order
        {&ada, "Lovelace ", true},      // a space follows in the joined text
        {&ada, "math.example ", false}, // nothing follows the address
        {&ada, " Ada Lovelace", false}, // used exactly as typed, not trimmed
        {&zoe, "zoe", false},           // accents count
        {&zoe, "ZOË", true},
        {&zoe, "zoe\u0308", true}, // the same letter written in two code points
        {&plain, "STRASSE", true}, // full case folding
        {&plain, "strasse", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PeopleView::matches(*c.person, c.search), c.matches)
            << c.person->name << " / \"" << c.search.toStdString() << "\"";
}

TEST_F(ContactsViewTest, TheCountAndTheEmptyStatesFollowTheSearch) {
    auto& model = startWith({}, {});
    auto& page = showPeople();
    EXPECT_EQ(page.countLabel()->text(), "0 contacts");
    EXPECT_TRUE(shows(&page, "No contacts yet"));
    EXPECT_TRUE(shows(&page, "Connect email to see your contacts here."));
    picture(root.get(), "empty");
    // The same empty workspace now says "No matches": with no cards to show, the text in the
    // search field decides which empty state appears.
    search(page, "ada");
    EXPECT_TRUE(shows(&page, "No matches"));
    EXPECT_TRUE(shows(&page, "Try a different name or email address."));
    EXPECT_FALSE(shows(&page, "No contacts yet"));
    (void)model;

    Date now = time->now();
    // Starts over with three contacts. The page made above went with its window, so only `full`
    // may be used from here on.
    startWith({}, {from("a1", "ada@math.example", "Ada Lovelace", 1, now),
                   from("z1", "zpark@example.net", "Zoë Park", 2, now),
                   from("b1", "bob@example.org", "Bob", 3, now)});
    auto& full = showPeople();
    struct Case {
        QString search;
        QString count;
        std::vector<std::string> cards;
        std::optional<QString> empty;
    };
    // The contacts wrote 1, 2 and 3 hours ago, and the cards keep that order, newest first. The
    // count stays plural for one contact. "example.org " with its trailing blank finds nobody, as
    // the address ends the searched text.
    const Case cases[] = {
        {"", "3 contacts", {"ada@math.example", "zpark@example.net", "bob@example.org"}, std::nullopt},
        {" ", "3 contacts", {"ada@math.example", "zpark@example.net", "bob@example.org"}, std::nullopt},
        {"BOB", "1 contacts", {"bob@example.org"}, std::nullopt},
        {"Lovelace ada", "1 contacts", {"ada@math.example"}, std::nullopt},
        {"zoe", "0 contacts", {}, "No matches"},
        {"Zoë", "1 contacts", {"zpark@example.net"}, std::nullopt},
        {"example.org ", "0 contacts", {}, "No matches"},
    };
    for (const auto& c : cases) {
        search(full, c.search);
        EXPECT_EQ(full.countLabel()->text(), c.count) << c.search.toStdString();
        EXPECT_EQ(full.shownCards(), c.cards) << c.search.toStdString();
        // An empty optional is unequal to the text, so the rows without an empty state expect "No
        // matches" to be absent.
        EXPECT_EQ(shows(&full, "No matches"), c.empty == "No matches") << c.search.toStdString();
        EXPECT_FALSE(shows(&full, "No contacts yet"));
    }
}

TEST_F(ContactsViewTest, ContactsArrivingAfterThePageWasMadeAreShown) {
    startWith({}, {});
    auto& page = showPeople();
    EXPECT_TRUE(shows(&page, "No contacts yet"));
    // New mail in the knowledge base, published by a reload.
    {
        // A second connection writes to the knowledge base while the model is running, and the
        // block closes it before the reload. The page hears nothing of the new mail until the
        // model loads again.
        MailDatabase database(personal());
        database.upsert({from("a1", "ada@math.example", "Ada Lovelace", 1, time->now())});
    }
    model->load(false);
    // The reload finishes later, so the count is polled. It also shows that the page follows the
    // model without being built again.
    ASSERT_TRUE(waitUntil([&] { return page.countLabel()->text() == "1 contacts"; }))
        << page.countLabel()->text().toStdString();
    EXPECT_EQ(page.shownCards(), std::vector<std::string>{"ada@math.example"});
    EXPECT_FALSE(shows(&page, "No contacts yet"));
}

TEST_F(ContactsViewTest, ThePageShowsThirtyAtATimeAndASearchChangeStartsAgain) {
    struct Case {
        int contacts;
        std::size_t first;
        std::optional<QString> button;
    };
    // The edges of a page of 30: exactly 30 needs no button, 31 leaves 1 over and 65 leaves 35.
    // The 65 row has to stay last, because the steps after the loop go on with its window and
    // model.
    const Case cases[] = {
        {30, 30, std::nullopt},
        {31, 30, "Show more · 1 more contacts"},
        {65, 30, "Show more · 35 more contacts"},
    };
    for (const auto& c : cases) {
        startWith({}, crowd(c.contacts));
        auto& page = showPeople();
        EXPECT_EQ(page.countLabel()->text(), QString("%1 contacts").arg(c.contacts));
        EXPECT_EQ(page.shownCards().size(), c.first) << c.contacts;
        EXPECT_EQ(page.showMoreButton()->isVisibleTo(&page), c.button.has_value()) << c.contacts;
        if (c.button) {
            EXPECT_EQ(page.showMoreButton()->text(), *c.button);
        }
        if (c.contacts == 31) picture(root.get(), "list");
    }

    // 65: one click shows 60; one more character in the search starts at 30
    // again although every contact still matches.
    auto& page = *dynamic_cast<PeopleView*>(root->screen());
    // Adds a second page of 30 to the first, which gives 60 cards and leaves 65 - 60 = 5 for the
    // button.
    click(page.showMoreButton());
    ASSERT_TRUE(waitUntil([&] { return !page.isMakingCards(); }));
    EXPECT_EQ(page.shownCards().size(), 60u);
    EXPECT_EQ(page.showMoreButton()->text(), "Show more · 5 more contacts");
    // "p" matches all 65, so the count stays while the cards fall back to 30. The restart follows
    // from the changed search, not from a shorter result.
    search(page, "p");
    EXPECT_EQ(page.countLabel()->text(), "65 contacts");
    EXPECT_EQ(page.shownCards().size(), 30u);
    EXPECT_EQ(page.shown(), 30);
    // Opening and closing a profile keeps the search and the page.
    click(page.showMoreButton());
    open(page, "c03@people.example");
    click(page.profile()->backButton());
    // Both conditions are needed: the profile closes first, and the list is then filled again over
    // several turns.
    ASSERT_TRUE(waitUntil([&] { return !page.profile() && !page.isMakingCards(); }));
    EXPECT_EQ(page.searchField()->text(), "p");
    // Back at 60 and not 30: the number of contacts shown survives the profile, and only a changed
    // search resets it.
    EXPECT_EQ(page.shownCards().size(), 60u);

    // Scrolling to the end of the list brings the next page without a click.
    QScrollBar* bar = page.scroller()->verticalScrollBar();
    // The scroll is repeated inside the polled condition because the maximum grows while cards are
    // laid out. A single setValue could stop short of the final end and never ask for the last 5
    // cards.
    ASSERT_TRUE(waitUntil([&] {
        bar->setValue(bar->maximum());
        return page.shownCards().size() == 65u;
    })) << page.shownCards().size()
        << " shown, scrolled to " << bar->value() << " of " << bar->maximum();
    EXPECT_FALSE(page.showMoreButton()->isVisibleTo(&page));
}

TEST_F(ContactsViewTest, CardsShowTheSubjectTheCountAndTheConversation) {
    Date now = time->now();
    WorkspaceState state;
    // Three days before the fixture's May 28, 2026, which gives the badge its tooltip
    // "Unsubscribed May 25, 2026".
    state.unsubscribed = std::map<std::string, Date>{{"news@shop.example", now.adding(-86400 * 3)}};
    // Ada wrote last (the user answered earlier); Bob wrote twice and was
    // answered; the shop wrote once.
    MailMessage toAda = message(sentID(1), kMe, now.adding(-7200), "ada@math.example");
    MailMessage toBob = message(sentID(2), kMe, now.adding(-1800), "bob@example.org");
    MailMessage adaNew = from("a1", "ada@math.example", "Ada Lovelace", 1, now);
    adaNew.subject = "The analytical engine";
    startWith(state, {adaNew, from("b1", "bob@example.org", "Bob", 5, now),
                      from("b2", "bob@example.org", "Bob", 4, now), toAda, toBob,
                      from("n1", "news@shop.example", "Shop", 26, now.adding(-86400 * 400))});
    auto& page = showPeople();
    struct Case {
        std::string email;
        QString count;
        QString status;
        bool badge;
    };
    // The count covers what the contact wrote: Bob has 2 messages although the answer makes three
    // between them. The shop's mail is 400 days and 26 hours old, which lands on Apr 22, 2025, and
    // its date carries the year, unlike Bob's from the current one. Nobody wrote to the shop, and
    // it is not shown as waiting.
    const Case cases[] = {
        {"ada@math.example", "1 message", "Waiting on you", false},
        {"bob@example.org", "2 messages", "Last contact May 28", false},
        {"news@shop.example", "1 message", "Last contact Apr 22, 2025", true},
    };
    for (const auto& c : cases) {
        auto* card = page.card(c.email);
        ASSERT_NE(card, nullptr) << c.email;
        auto texts = shownTexts(card);
        EXPECT_TRUE(texts.contains(c.count)) << c.email << ": " << texts.join(" | ").toStdString();
        EXPECT_TRUE(texts.contains(c.status)) << c.email << ": " << texts.join(" | ").toStdString();
        // The waiting note takes the place of the date; the card does not show both.
        EXPECT_FALSE(c.status == "Waiting on you" && texts.join(" ").contains("Last contact"));
        // A badge that is missing and one that is merely hidden both count as no badge.
        auto* badge = find<QWidget>(card, "Unsubscribed");
        EXPECT_EQ(badge && badge->isVisibleTo(card), c.badge) << c.email;
        if (c.badge) {
            EXPECT_EQ(badge->toolTip(), "Unsubscribed May 25, 2026");
        }
    }
    EXPECT_TRUE(shownTexts(page.card("ada@math.example")).contains("The analytical engine"));
    picture(root.get(), "cards");

    // A click opens the profile under the still visible search bar.
    search(page, "a");
    // Goes through the card itself, unlike the open helper, so the click has to set the model's
    // selection and bring up the profile.
    click(page.card("ada@math.example"));
    EXPECT_EQ(model->selectedPerson(), "ada@math.example");
    ASSERT_NE(page.profile(), nullptr);
    EXPECT_TRUE(page.shownCards().empty());
    EXPECT_TRUE(page.searchField()->isVisibleTo(&page));
    // A search change changes the count and keeps the profile.
    search(page, "bob");
    EXPECT_EQ(page.countLabel()->text(), "1 contacts");
    EXPECT_NE(page.profile(), nullptr);
    search(page, "nobody at all");
    EXPECT_NE(page.profile(), nullptr);
    // The empty state belongs to the list, so it stays away while a profile covers the list, even
    // with nothing found.
    EXPECT_FALSE(shows(&page, "No matches"));

    // A selection that names nobody leaves the list on screen, selection kept.
    search(page, "");
    model->selectPerson("gone@example.org");
    settle();
    EXPECT_EQ(page.profile(), nullptr);
    EXPECT_EQ(page.shownCards().size(), 3u);
    EXPECT_EQ(model->selectedPerson(), "gone@example.org");
}

// A subject longer than a card's two lines is cut with an ellipsis inside its
// box (the whole subject stays its tooltip and name); a short one shows as it
// is. Its profile cuts the same subject to the page's width instead of
// widening the page past the window, so the row's time and arrow stay in view.
TEST_F(ContactsViewTest, ALongSubjectStaysInsideItsCardAndItsProfile) {
    Date now = time->now();
    struct Case {
        std::string email;
        QString subject;
        bool cut;
    };
    // The long rows are cut for different reasons: one has many words, the link has no blank to
    // break at and can wrap only inside the word, and the Greek one has letters beyond ASCII,
    // where cutting has to go by characters and not by bytes.
    const Case cases[] = {
        {"short@example.org", "Lunch on Friday", false},
        {"long@example.org",
         "This is an extraordinarily long subject line that keeps going and going well past what any "
         "reasonable card can show in two rows of text, and then longer still than a whole row of the "
         "widest window, to see how every screen that shows it copes",
         true},
        {"link@example.org",
         "https://tracking.example.com/campaign/2026/spring/newsletter/issue-42/read-online?utm=abcdefghij",
         true},
        {"greek@example.org",
         "Ενημέρωση για τη συνάντηση της επόμενης εβδομάδας σχετικά με τον προϋπολογισμό και τα "
         "χρονοδιαγράμματα",
         true},
    };
    std::vector<MailMessage> messages;
    double hours = 1;
    for (const auto& c : cases) {
        MailMessage made = from(c.email, c.email, "Sender", hours++, now);
        made.subject = c.subject.toStdString();
        messages.push_back(made);
    }
    startWith(WorkspaceState(), messages);
    auto& page = showPeople();
    picture(root.get(), "cards");
    for (const auto& c : cases) {
        auto* card = page.card(c.email);
        ASSERT_NE(card, nullptr) << c.email;
        auto* subject = find<QLabel>(card, c.subject);
        ASSERT_NE(subject, nullptr) << c.email;
        EXPECT_EQ(subject->toolTip(), c.subject);
        QRect box = subject->contentsRect();
        // Lays out the text actually shown once more at the label's width. The 100000 leaves the
        // height open, so the result is what the text needs and not what the label happens to give
        // it.
        int needed =
            subject->fontMetrics()
                .boundingRect(QRect(0, 0, box.width(), 100000),
                              Qt::AlignLeft | Qt::TextWordWrap | Qt::TextWrapAnywhere, subject->text())
                .height();
        // Two line heights and one pixel for rounding: with a spacing of 18 pixels up to 37 are
        // accepted, while a third line would need about 54.
        EXPECT_LE(needed, 2 * subject->fontMetrics().lineSpacing() + 1)
            << c.email << " shows more than two lines: " << subject->text().toStdString();
        EXPECT_LE(needed, box.height()) << c.email;
        if (c.cut) {
            EXPECT_TRUE(subject->text().endsWith(QChar(0x2026))) << subject->text().toStdString();
            // Takes off the ellipsis and compares the first two words, "This is" for the long
            // subject, so the cut text has to be the beginning of the subject. The link has no
            // blank, so everything kept of it is compared.
            EXPECT_TRUE(c.subject.startsWith(subject->text().chopped(1).section(' ', 0, 1)))
                << subject->text().toStdString();
        } else {
            EXPECT_EQ(subject->text(), c.subject);
        }
    }

    auto& profile = open(page, "long@example.org");
    picture(root.get(), "profile");
    auto* scroller = root->findChild<QScrollArea*>("peoplePage");
    ASSERT_NE(scroller, nullptr);
    // The scrolled page must fit the visible part. One long line that insisted on its full width
    // would push this width past the window.
    EXPECT_LE(scroller->widget()->width(), scroller->viewport()->width())
        << "the profile made the page wider than the window";
    auto* row = find<QAbstractButton>(&profile, cases[1].subject);
    ASSERT_NE(row, nullptr);
    QRect shown = scroller->viewport()->rect();
    // The row lies deep inside the page, so its corner is mapped to the viewport before its right
    // edge is compared with the visible one.
    QRect rowOnPage(row->mapTo(scroller->viewport(), QPoint(0, 0)), row->size());
    EXPECT_LE(rowOnPage.right(), shown.right()) << "the row's time and arrow are cut off";
}

// ---- The profile ----

TEST_F(ContactsViewTest, ALongNameAndAddressAreShortenedAndTheButtonsStay) {
    Date now = time->now();
    // 77 characters, and an address as long.
    const std::string name = "Maximiliana Alexandrina Konstantinopoulou-Vanderbilt-Featherstonehaugh Junior";
    // Fails at once if the name is edited, as the check at the narrow size needs a name too long
    // for the window.
    ASSERT_EQ(name.size(), 77u);
    const std::string email = "maximiliana.konstantinopoulou.featherstonehaugh@research.department.example";
    startWith(WorkspaceState{}, {from("m1", email, name, 2, now)});
    // Each size gets a new window on the same model, so the labels are laid out afresh and nothing
    // is carried over from the other width.
    for (QSize size : {QSize(1040, 720), QSize(1600, 1000)}) {
        SCOPED_TRACE(size.width());
        auto& page = showPeople(size);
        auto& profile = open(page, email);
        settle();
        auto* nameLabel = find<QLabel>(&profile, QString::fromStdString(name));
        auto* emailLabel = find<QLabel>(&profile, QString::fromStdString(email));
        ASSERT_NE(nameLabel, nullptr);
        ASSERT_NE(emailLabel, nullptr);
        for (QLabel* label : {nameLabel, emailLabel}) {
            // Cut with an ellipsis inside its own width, the full text in the tooltip.
            if (label->text() != label->accessibleName()) {
                // The ellipsis may stand anywhere in the text, so a cut in the middle is accepted
                // as well as one at the end.
                EXPECT_TRUE(label->text().contains(QChar(0x2026))) << label->text().toStdString();
                EXPECT_EQ(label->toolTip(), label->accessibleName());
            }
            EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->contentsRect().width())
                << label->text().toStdString();
        }
        // The loop above accepts a label that is not cut. At the narrow width the name must be, so
        // the ellipsis and tooltip checks are known to have run.
        if (size.width() == 1040) {
            EXPECT_NE(nameLabel->text(), nameLabel->accessibleName());
        }
        // The buttons keep their size and lie inside the window.
        for (QWidget* button :
             {static_cast<QWidget*>(profile.profileButton()), static_cast<QWidget*>(profile.spamButton())}) {
            ASSERT_TRUE(button->isVisibleTo(root.get()));
            // A long name may not win its room by squeezing the buttons below the width they ask
            // for.
            EXPECT_GE(button->width(), button->sizeHint().width());
            QRect box(button->mapTo(root.get(), QPoint(0, 0)), button->size());
            EXPECT_TRUE(root->rect().contains(box)) << box.x() << "+" << box.width();
        }
        picture(root.get(), std::to_string(size.width()));
    }
}

TEST_F(ContactsViewTest, TheProfileShowsWhoTheyAreTheSummaryAndRecentContext) {
    Date now = time->now();
    WorkspaceState state;
    Source cited;
    cited.id = "a1";
    cited.number = 1;
    cited.title = "The analytical engine";
    cited.sender = "Ada Lovelace";
    ProfileSummary summary;
    summary.text = "Ada writes about **engines**.";
    summary.sources = {cited};
    summary.date = now.adding(-3600);
    // Stored summaries are found by the contact's address, so the key has to equal the sender of
    // the messages below.
    state.profiles["ada@math.example"] = summary;
    std::vector<MailMessage> messages;
    // Seven messages, 26 to 32 hours old. They all fall on May 27, which makes the last contact
    // "yesterday", and a1 is the newest.
    for (int i = 0; i < 7; ++i)
        messages.push_back(
            from("a" + std::to_string(i + 1), "ada@math.example", "Ada Lovelace", 26 + i, now));
    // Ties the newest message to the title of the cited source and gives the row clicked below a
    // text to be found by.
    messages[0].subject = "The analytical engine";
    // The user wrote three days ago and Ada after that, so the ball is with the user. The message
    // does not count among the "7 sources", which are Ada's own.
    messages.push_back(message(sentID(1), kMe, now.adding(-86400 * 3), "ada@math.example"));
    messages.push_back(from("p1", "plato@academy.example", "Plato", 50, now));
    startWith(state, messages);
    auto& page = showPeople();
    auto& profile = open(page, "ada@math.example");
    auto texts = shownTexts(&profile).join(" | ");
    // The summary is dated one hour before now, hence 3:26 PM on May 28. A narrow no-break space,
    // U+202F, stands before PM, and an ordinary space in the expected text would not match.
    for (const QString& text :
         {QString("Ada Lovelace"), QString("ada@math.example"), QString("Last contact yesterday"),
          QString("· They’re waiting on your reply"), QString("7 sources · latest May 27, 2026"),
          QString("Profile updated May 28, 2026, 3:26\u202FPM")})
        EXPECT_TRUE(texts.contains(text)) << text.toStdString() << " in " << texts.toStdString();
    EXPECT_EQ(profile.profileButton()->text(), "Refresh profile");
    EXPECT_EQ(profile.askButton()->text(), "Ask about Ada");
    EXPECT_TRUE(shows(&profile, "Recent context"));
    // Five of the seven messages, newest first; a6 and a7 are left out.
    EXPECT_EQ(profile.recentRows(), (std::vector<std::string>{"a1", "a2", "a3", "a4", "a5"}));
    EXPECT_EQ(profile.spamButton()->accessibleName(), "Mark Ada Lovelace as spam");
    EXPECT_EQ(profile.spamButton()->toolTip(), "Mark Ada Lovelace as spam");
    EXPECT_FALSE(profile.attachments()->isVisibleTo(&profile)) << "no attachments, no section";
    picture(root.get(), "profile");

    // A recent-context row opens the message.
    click(find<QAbstractButton>(&profile, "The analytical engine"));
    ASSERT_TRUE(model->source());
    EXPECT_EQ(model->source()->id, "a1");
    // Puts the opened message away again, so the steps for the next contact start without one.
    model->setSource(std::nullopt);
    settle();

    // Without a profile: the placeholder, always plural; "Build profile".
    auto& plato = open(page, "plato@academy.example");
    EXPECT_TRUE(shows(&plato, "Build a profile from 1 messages."));
    EXPECT_EQ(plato.profileButton()->text(), "Build profile");
    EXPECT_EQ(plato.recentRows().size(), 1u);
    // Plato wrote last, as Ada did, but the user has never written to him, and the note about
    // waiting stays away.
    EXPECT_FALSE(shows(&plato, "· They’re waiting on your reply"));
    // The answer is put in place before the click, since the click starts the request that it
    // belongs to.
    ai.reply("Create a compact profile", "Plato teaches at the Academy.");
    click(plato.profileButton());
    ASSERT_TRUE(waitUntil([&] { return !model->busy(); }, 60));
    // The model is no longer busy at this point, but later work may still be under way. idle and
    // settle let it end before the page is read.
    idle();
    settle();
    EXPECT_FALSE(model->error()) << model->error().value_or("");
    EXPECT_TRUE(shows(&plato, "Plato teaches at the Academy."))
        << shownTexts(&plato).join(" | ").toStdString();
    EXPECT_FALSE(shows(&plato, "Build a profile from 1 messages."));
    EXPECT_EQ(plato.profileButton()->text(), "Refresh profile");

    // "All contacts" goes back to the list.
    click(plato.backButton());
    EXPECT_FALSE(model->selectedPerson());
    // The selection is cleared at once and the profile leaves the page a little later, so the
    // model is checked directly and the page is polled.
    ASSERT_TRUE(waitUntil([&] { return page.profile() == nullptr; }));
    // Ada and Plato. The user's own address has a message in the mail too, but it makes no
    // contact.
    EXPECT_EQ(page.shownCards().size(), 2u);
}

TEST_F(ContactsViewTest, AskAboutFillsTheComposerWithTheFullNameAndAddress) {
    struct Case {
        std::string name;
        QString title;
    };
    // The button uses the name up to the first space, the question all of it. " Lead Space" begins
    // with a space, so the part before it is empty and the title ends after "Ask about ".
    const Case cases[] = {
        {"Ada Lovelace", "Ask about Ada"},
        {"Plato", "Ask about Plato"},
        {" Lead Space", "Ask about "},
    };
    for (const auto& c : cases) {
        Person person("who@example.org", c.name, {});
        EXPECT_EQ(PeopleView::askTitle(person), c.title) << c.name;
        EXPECT_EQ(PeopleView::askQuestion(person), "About " + c.name + " (who@example.org): ");
    }

    startWith({}, {from("a1", "ada@math.example", "Ada Lovelace", 1, time->now())});
    auto& page = showPeople();
    auto& profile = open(page, "ada@math.example");
    // Text already in the composer is replaced by the question, not kept in front of it.
    model->setComposer("something typed earlier");
    click(profile.askButton());
    EXPECT_EQ(model->composer(), "About Ada Lovelace (ada@math.example): ");
    EXPECT_EQ(model->destination(), Destination::ask);
}

// Two separate states of the model are tried in turn. An operation in progress turns off
// unsubscribe, profile and spam but leaves "Ask about"; a chat request in progress does the
// opposite.
TEST_F(ContactsViewTest, BusyDisablesTheHeaderButtonsAndAskingDisablesAskAbout) {
    Date now = time->now();
    MailMessage newest = from("a1", "ada@math.example", "Ada Lovelace", 1, now);
    // The offer comes with the message, so the unsubscribe button is there to be tested without a
    // download.
    newest.unsubscribe = offer("https://math.example/u", std::nullopt, false);
    startWith({}, {newest});
    auto& page = showPeople();
    auto& profile = open(page, "ada@math.example");
    ASSERT_TRUE(waitUntil([&] { return profile.unsubscribeButton()->isVisibleTo(&profile); }));

    // Keeps the operation going until fire is called, so the buttons can be read while the model
    // is surely busy.
    auto gate = std::make_shared<Wakeup>(std::stop_token());
    model->run("Holding", [gate](TaskHandle) -> QCoro::Task<void> { co_await gate->wait(); });
    settle();
    for (QWidget* button : std::initializer_list<QWidget*>{profile.unsubscribeButton(),
                                                           profile.profileButton(), profile.spamButton()})
        EXPECT_FALSE(button->isEnabled()) << button->accessibleName().toStdString();
    EXPECT_TRUE(profile.askButton()->isEnabled());
    gate->fire();
    ASSERT_TRUE(waitUntil([&] { return !model->busy(); }));
    settle();
    for (QWidget* button : std::initializer_list<QWidget*>{profile.unsubscribeButton(),
                                                           profile.profileButton(), profile.spamButton()})
        EXPECT_TRUE(button->isEnabled()) << button->accessibleName().toStdString();

    // While a chat request runs.
    ai.hold("Who is Ada", "She wrote the first program.");
    model->ask("Who is Ada?");
    ASSERT_TRUE(waitUntil([&] { return model->asking().has_value(); }));
    // Asking shows the chat; the user comes back to the contact.
    model->setDestination(Destination::people);
    settle();
    // Asking left the Contacts page, so the page is read from root anew; `page` and `profile` from
    // before are not used again.
    auto* back = dynamic_cast<PeopleView*>(root->screen());
    ASSERT_NE(back, nullptr);
    auto& again = open(*back, "ada@math.example");
    ASSERT_TRUE(waitUntil([&] { return again.unsubscribeButton()->isVisibleTo(&again); }));
    EXPECT_FALSE(again.askButton()->isEnabled());
    for (QWidget* button : std::initializer_list<QWidget*>{again.unsubscribeButton(), again.profileButton(),
                                                           again.spamButton()})
        EXPECT_TRUE(button->isEnabled()) << button->accessibleName().toStdString();
    ai.release();
    ASSERT_TRUE(waitUntil([&] { return !model->asking(); }, 60));
    settle();
    EXPECT_TRUE(again.askButton()->isEnabled());
}

TEST_F(ContactsViewTest, TheSampleHidesTheSpamButton) {
    // Without messages of its own the test gets the contacts of the sample workspace, whoever they
    // are, so it opens the first card and not a fixed address.
    startWith({}, {}, true);
    auto& page = showPeople();
    ASSERT_FALSE(page.shownCards().empty());
    auto& profile = open(page, page.shownCards().front());
    EXPECT_FALSE(profile.spamButton()->isVisibleTo(&profile));
    EXPECT_TRUE(profile.profileButton()->isVisibleTo(&profile));
}

TEST_F(ContactsViewTest, AttachmentsListTheNewestMessageFirstAndTenUntilAskedForAll) {
    Date now = time->now();
    Person sorted("x@example.org", "X", {});
    MailMessage older = message("old", "x@example.org", now.adding(-7200));
    older.attachments = {"o1.pdf", "o2.pdf"};
    MailMessage newer = message("new", "x@example.org", now.adding(-3600));
    newer.attachments = {"n1.png", "n2.txt"};
    MailMessage tie = message("tie", "x@example.org", now.adding(-3600));
    tie.attachments = {"t1.doc"};
    // Listed out of date order: the newer ones still come first, the tie keeps its place.
    sorted.messages = {older, newer, tie};
    std::vector<std::string> names;
    // The index is the attachment's place within its own message, not in the joined list: o2.pdf
    // is the fifth item but has index 1. `newer` and `tie` have the same date, so they show that
    // equal dates keep the order in which they were listed.
    for (const auto& item : ContactAttachments::items(sorted))
        names.push_back(item.name + "@" + std::to_string(item.index));
    EXPECT_EQ(names, (std::vector<std::string>{"n1.png@0", "n2.txt@1", "t1.doc@0", "o1.pdf@0", "o2.pdf@1"}));

    struct Case {
        int attachments;
        std::size_t rows;
        std::optional<QString> button;
    };
    // Ten still fits without a button; the eleventh folds the list to ten rows and brings "Show
    // all 11".
    const Case cases[] = {
        {10, 10, std::nullopt},
        {11, 10, "Show all 11"},
    };
    for (const auto& c : cases) {
        std::vector<MailMessage> messages;
        for (int i = 0; i < c.attachments; ++i) {
            // One attachment per message and m0 the newest, so file-0.pdf has to be the first row.
            MailMessage each = from("m" + std::to_string(i), "ada@math.example", "Ada Lovelace", i + 1, now);
            each.attachments = {"file-" + std::to_string(i) + ".pdf"};
            messages.push_back(each);
        }
        startWith({}, messages);
        auto& page = showPeople();
        auto& profile = open(page, "ada@math.example");
        auto* attachments = profile.attachments();
        ASSERT_TRUE(attachments->isVisibleTo(&profile));
        EXPECT_TRUE(shows(attachments, QString("Attachments · %1").arg(c.attachments)));
        EXPECT_EQ(attachments->rows().size(), c.rows);
        EXPECT_EQ(attachments->showAllButton()->isVisibleTo(&profile), c.button.has_value());
        ASSERT_FALSE(attachments->rows().empty());
        EXPECT_EQ(attachments->rows().front()->nameLabel()->text(), "file-0.pdf");
        EXPECT_TRUE(shows(attachments, "Subject of m0 · May 28"));
        if (!c.button) continue;
        EXPECT_EQ(attachments->showAllButton()->text(), *c.button);
        picture(root.get(), "attachments");
        click(attachments->showAllButton());
        EXPECT_EQ(attachments->rows().size(), 11u);
        EXPECT_FALSE(attachments->showAllButton()->isVisibleTo(&profile));
        // Another contact's profile starts folded again.
        model->selectPerson(std::nullopt);
        settle();
        auto& again = open(page, "ada@math.example");
        EXPECT_EQ(again.attachments()->rows().size(), 10u);
    }
}

// ---- Unsubscribe and spam ----

TEST_F(ContactsViewTest, TheUnsubscribeControlAndItsExplanationFollowTheOffer) {
    struct Case {
        std::optional<Unsubscribe> option;
        bool unsubscribed;
        bool button;
        QString explanation;
    };
    // The kinds of offer in order of preference: one-click wins even with a mailto beside it, a
    // plain url opens the browser, and a mailto shows its address without the "?subject=stop"
    // part. A mailto that holds no address is treated as no offer. The last row keeps its
    // explanation but loses the button, as the contact is already unsubscribed.
    const Case cases[] = {
        {offer("https://list.example/u/1", "leave@list.example", true), false, true,
         "Brevant sends the sender’s one-click unsubscribe request. Mail already on its way may still arrive "
         "for a "
         "few days."},
        {offer("https://list.example/u/1", std::nullopt, false), false, true,
         "Opens the sender’s unsubscribe page in your browser, where you finish."},
        {offer(std::nullopt, "mailto:leave@list.example?subject=stop", false), false, true,
         "Opens an unsubscribe email to leave@list.example for you to review and send."},
        {offer(std::nullopt, "mailto:not an address", false), false, false, ""},
        {offer("https://list.example/u/1", std::nullopt, true), true, false,
         "Brevant sends the sender’s one-click unsubscribe request. Mail already on its way may still arrive "
         "for a "
         "few days."},
    };
    EXPECT_EQ(PeopleView::unsubscribeExplanation(std::nullopt), "");
    Date now = time->now();
    int round = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(PeopleView::unsubscribeExplanation(c.option), c.explanation);
        WorkspaceState state;
        if (c.unsubscribed) state.unsubscribed = std::map<std::string, Date>{{"news@list.example", now}};
        MailMessage newest = from("n1", "news@list.example", "List News", 1, now);
        newest.unsubscribe = c.option;
        startWith(state, {newest});
        auto& page = showPeople();
        auto& profile = open(page, "news@list.example");
        // A button is hidden while a lookup runs, too. Waiting for its end makes sure that a
        // hidden button here is the final answer.
        ASSERT_TRUE(waitUntil([&] { return !page.isLookingUp(); }));
        settle();
        EXPECT_EQ(profile.unsubscribeButton()->isVisibleTo(&profile), c.button) << round;
        EXPECT_EQ(profile.unsubscribedLabel()->isVisibleTo(&profile), c.unsubscribed) << round;
        if (c.unsubscribed) {
            EXPECT_TRUE(shows(&profile, "Unsubscribed May 28, 2026"));
        }
        if (c.button) {
            click(profile.unsubscribeButton());
            auto* box = confirmation();
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->text(), "Unsubscribe from List News?");
            // The box repeats the text that unsubscribeExplanation gives, so the user reads what
            // will happen before agreeing to it.
            EXPECT_EQ(box->informativeText(), c.explanation);
            EXPECT_NE(find<QAbstractButton>(box, "Unsubscribe"), nullptr);
            picture(box, std::to_string(round));
            click(find<QAbstractButton>(box, "Cancel"));
            // Cancel must leave the model alone; nothing may be sent for a box that was turned
            // down.
            EXPECT_FALSE(model->busy());
        }
        ++round;
    }
}

TEST_F(ContactsViewTest, AConfirmedOneClickUnsubscribeIsSentAndTheLabelReplacesTheButton) {
    OneClickPeer receiver;
    // Has to be set before startWith, which starts the model with this environment. The session
    // gets the receiver's own certificate authority and the any() address policy, so that the
    // request can go to the peer run by this test.
    more = [&](AppModel::Environment& environment) {
        unsubscribe::Session session;
        session.policy = unsubscribe::AddressPolicy::any();
        session.caFile = receiver.authority();
        environment.unsubscribeSession = session;
    };
    Date now = time->now();
    MailMessage newest = from("n1", "news@list.example", "List News", 1, now);
    // The peer's path asks for a plain 200 answer, which is the success that the notice below
    // reports.
    newest.unsubscribe = offer(receiver.url("/status/200"), std::nullopt, true);
    startWith({}, {newest});
    auto& page = showPeople();
    auto& profile = open(page, "news@list.example");
    ASSERT_TRUE(waitUntil([&] { return profile.unsubscribeButton()->isVisibleTo(&profile); }));
    click(profile.unsubscribeButton());
    click(find<QAbstractButton>(confirmation(), "Unsubscribe"));
    ASSERT_TRUE(waitUntil([&] { return !model->busy(); }, 60));
    idle();
    settle();
    EXPECT_EQ(model->notice(),
              "Unsubscribed from List News. Mail already on its way may still arrive for a few days.");
    // Exactly one request, so a single confirmation is not sent twice. The ASSERT also guards
    // front() in the next line, which needs a request to look at.
    ASSERT_EQ(receiver.requests().size(), 1u);
    EXPECT_EQ(receiver.requests().front()["method"], "POST");
    EXPECT_FALSE(profile.unsubscribeButton()->isVisibleTo(&profile));
    EXPECT_TRUE(shows(&profile, "Unsubscribed May 28, 2026"));
    picture(root.get(), "unsubscribed");
    click(profile.backButton());
    // The list is built again after the profile closes, so the card is waited for before its badge
    // is looked up.
    ASSERT_TRUE(waitUntil([&] { return page.card("news@list.example") != nullptr; }));
    auto* badge = find<QWidget>(page.card("news@list.example"), "Unsubscribed");
    ASSERT_NE(badge, nullptr);
    EXPECT_TRUE(badge->isVisibleTo(page.card("news@list.example")));
}

TEST_F(ContactsViewTest, TheSpamConfirmationSaysWhatHappensAndMarkingReturnsToTheList) {
    Date now = time->now();
    startWith({}, {from("s1", "spam@junk.example", "Spammy", 1, now),
                   from("a1", "ada@math.example", "Ada", 2, now)});
    auto& page = showPeople();
    auto& profile = open(page, "spam@junk.example");
    struct Case {
        std::optional<bool> moveToJunk;
        QString message;
    };
    // A preference that was never set reads like false: the mail is hidden and the server left
    // alone. Only true brings in the sentence about the Junk folder.
    const Case cases[] = {
        {std::nullopt,
         "Hides all of their mail in Brevant, including future mail. Your mail server isn’t changed. "
         "Undo in Settings → Accounts."},
        {false,
         "Hides all of their mail in Brevant, including future mail. Your mail server isn’t changed. Undo in "
         "Settings → Accounts."},
        {true,
         "Hides all of their mail in Brevant, including future mail, and moves what you’ve received to the "
         "server’s Junk folder. Undo in Settings → Accounts."},
    };
    for (const auto& c : cases) {
        // The preference changes while the profile stays open, so the text has to be made when the
        // button is clicked and not when the profile is built.
        model->updateState(Aspect::preferences, [&](WorkspaceState& changed) {
            changed.preferences.moveSpamToJunk = c.moveToJunk;
        });
        settle();
        click(profile.spamButton());
        auto* box = confirmation();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), "Mark Spammy as spam?");
        EXPECT_EQ(box->informativeText(), c.message);
        picture(box, c.moveToJunk.value_or(false) ? "junk" : "hide");
        click(find<QAbstractButton>(box, "Cancel"));
        settle();
    }
    // Read after all three boxes were cancelled, before anything is confirmed.
    EXPECT_FALSE(model->busy()) << "Cancel starts nothing";

    // The last row left the preference at true. It is set back so that marking only hides mail and
    // asks nothing of a server.
    model->updateState(Aspect::preferences,
                       [](WorkspaceState& changed) { changed.preferences.moveSpamToJunk = false; });
    click(profile.spamButton());
    click(find<QAbstractButton>(confirmation(), "Mark as spam"));
    ASSERT_TRUE(waitUntil([&] { return !model->busy(); }, 60));
    idle();
    settle();
    EXPECT_FALSE(model->error()) << model->error().value_or("");
    ASSERT_TRUE(model->notice());
    EXPECT_NE(model->notice()->find("Spammy"), std::string::npos) << *model->notice();
    // Marking also ends the selection, so the page returns to the list, where the contact is no
    // longer found.
    EXPECT_FALSE(model->selectedPerson());
    EXPECT_EQ(page.profile(), nullptr);
    ASSERT_TRUE(waitUntil([&] { return page.shownCards() == std::vector<std::string>{"ada@math.example"}; }));
    EXPECT_EQ(page.countLabel()->text(), "1 contacts");
}

// The offer of one contact, downloaded slowly from the hosted service's
// stand-in, never shows on the contact opened meanwhile.
TEST_F(ContactsViewTest, AnUnsubscribeLookupNeverLandsOnAnotherContact) {
    veltro = std::make_unique<VeltroPeer>();
    // The transport is put together before startWith, so that the model fetches mail from the peer
    // of this test.
    transport = std::make_shared<MailTransport>(ProcessRunner::shared());
    transport->veltro = veltro->client();
    MailAccount hosted;
    hosted.name = "Veltro";
    hosted.email = "me@veltro.example";
    hosted.provider = MailProvider::veltro;
    // The same id appears as address_id in the scenario below, which is how the peer's message
    // belongs to this account.
    hosted.remoteAddressID = "addr-1";
    MailKeychain::save("tok-1", hosted.id, "imap", *secrets);
    MailKeychain::save("tok-1", hosted.id, "smtp", *secrets);
    // The offer exists only in these headers. The shop's stored message goes into the database
    // without one, so opening the shop has to download the raw message.
    std::string raw = "From: Shop <news@shop.example>\r\nTo: me@veltro.example\r\nSubject: Deals\r\n"
                      "Date: Tue, 01 Dec 2026 10:00:00 +0000\r\nMessage-ID: <m2@shop.example>\r\n"
                      "List-Unsubscribe: <https://shop.example/u/42>\r\n"
                      "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n\r\nDeals inside.\r\n";
    // The delay on the message path leaves room to open another contact while the download is
    // still under way.
    veltro->writeScenario({{"messages", {{{"message_id", "m2"}, {"address_id", "addr-1"}, {"raw", raw}}}},
                           {"delay", {{"/api/brevant/v1/messages/", 3}}}});
    Date now = time->now();
    // The local id is made from the account and "m2", the message_id in the scenario, so the
    // lookup asks the peer for just this message.
    MailMessage shop = from(VeltroMail::localID(hosted, "m2"), "news@shop.example", "Shop", 1, now);
    shop.accountID = hosted.id;
    // Another sender with an offer of its own at hand, and one with none.
    MailMessage list = from("l1", "news@list.example", "List News", 2, now);
    list.unsubscribe = offer("https://list.example/u", std::nullopt, false);
    list.accountID = hosted.id;
    MailMessage quiet = from("q1", "quiet@example.org", "Quiet", 3, now);
    // An offer that is present but has no method: this contact's answer is already known, so
    // opening it starts no download that could be confused with the shop's.
    quiet.unsubscribe = offer(std::nullopt, std::nullopt, false);
    WorkspaceState state;
    state.accounts = {hosted};
    startWith(state, {shop, list, quiet});
    auto& page = showPeople();

    // The list's button shows; opening the shop hides it at once.
    auto& listProfile = open(page, "news@list.example");
    ASSERT_TRUE(waitUntil([&] { return listProfile.unsubscribeButton()->isVisibleTo(&listProfile); }));
    auto& shopProfile = open(page, "news@shop.example");
    EXPECT_TRUE(page.isLookingUp());
    // The offer of the contact shown before is dropped when the shop opens, not when its lookup
    // ends. Otherwise the list's button could be pressed under the shop's name.
    EXPECT_FALSE(page.unsubscribeOption());
    EXPECT_FALSE(shopProfile.unsubscribeButton()->isVisibleTo(&shopProfile));

    // While the shop's download is delayed, the quiet contact opens.
    ASSERT_TRUE(waitUntil(
        [&] {
            // Waits until the request for the raw message has reached the peer. Switching earlier
            // might come before the download and test nothing.
            for (const auto& request : veltro->requests())
                if (request["path"].get<std::string>().ends_with("/raw")) return true;
            return false;
        },
        30));
    // The switch happens in the middle of the download, so the shop's answer arrives while the
    // quiet contact is on screen.
    auto& quietProfile = open(page, "quiet@example.org");
    // The download ends and the model stores the shop's offer ...
    ASSERT_TRUE(waitUntil(
        [&] {
            // The answer is not thrown away: it is stored with the shop's message, found by its
            // id, whoever is shown at the time.
            for (const auto& each : model->messages())
                if (each.id == shop.id && each.unsubscribe) return true;
            return false;
        },
        60));
    // Gives the page time to react to the stored offer. Checked at once, a wrong button might
    // simply not have appeared yet.
    settle(200);
    // ... which the quiet contact's profile never shows.
    EXPECT_EQ(page.profile(), &quietProfile);
    // Compared with the quiet contact's own offer, since an empty option would differ from an
    // offer without a method.
    EXPECT_EQ(page.unsubscribeOption(), quiet.unsubscribe) << "its own offer, which has no method";
    EXPECT_FALSE(quietProfile.unsubscribeButton()->isVisibleTo(&quietProfile));

    // Reopening the shop finds the stored offer.
    auto& again = open(page, "news@shop.example");
    ASSERT_TRUE(waitUntil([&] { return again.unsubscribeButton()->isVisibleTo(&again); }));
}

// Leaving the page while a lookup runs ends it quietly.
TEST_F(ContactsViewTest, LeavingThePageWhileALookupRunsIsQuiet) {
    veltro = std::make_unique<VeltroPeer>();
    transport = std::make_shared<MailTransport>(ProcessRunner::shared());
    transport->veltro = veltro->client();
    MailAccount hosted;
    hosted.name = "Veltro";
    hosted.email = "me@veltro.example";
    hosted.provider = MailProvider::veltro;
    hosted.remoteAddressID = "addr-1";
    MailKeychain::save("tok-1", hosted.id, "imap", *secrets);
    // The peer has no such message and answers late, so the lookup ends without an offer after the
    // page is gone.
    veltro->writeScenario(
        {{"messages", nlohmann::json::array()}, {"delay", {{"/api/brevant/v1/messages/", 2}}}});
    MailMessage shop = from(VeltroMail::localID(hosted, "m2"), "news@shop.example", "Shop", 1, time->now());
    shop.accountID = hosted.id;
    WorkspaceState state;
    state.accounts = {hosted};
    startWith(state, {shop});
    auto& page = showPeople();
    open(page, "news@shop.example");
    // Makes sure that the lookup is still running at the moment the page is left.
    EXPECT_TRUE(page.isLookingUp());
    model->setDestination(Destination::ask);
    settle();
    // The page no longer exists, so whatever the lookup brings must not reach for it.
    EXPECT_EQ(dynamic_cast<PeopleView*>(root->screen()), nullptr);
    // The lookup still ends inside the model, and nothing breaks.
    settle(2500);
    EXPECT_FALSE(model->error());
}

} // namespace

// Looks at the page between the turns in which it makes its cards. It builds the window itself, as
// showPeople returns only when the cards are finished and would hide the first step.
TEST_F(ContactsViewTest, AFullPageShowsItsFirstCardsAtOnceAndTheRestInTheTurnsAfter) {
    startWith({}, crowd(45));
    // The contacts must be loaded before the window is built, or the page would begin empty and
    // its first batch could not be seen.
    ASSERT_TRUE(waitUntil([&] { return model->contacts().people.size() == 45; }));
    model->setDestination(Destination::people);
    settle();
    // The page is made in one call: what it shows before the next turn.
    root = std::make_unique<RootView>(*model, notice, [] {});
    auto* page = dynamic_cast<PeopleView*>(root->screen());
    ASSERT_NE(page, nullptr);
    std::vector<std::string> expected;
    // Takes the first kPage addresses in the model's own order, so the page has to keep that order
    // as well as the number.
    for (const auto& person : model->contacts().people)
        if (expected.size() < static_cast<std::size_t>(PeopleView::kPage)) expected.push_back(person.email);
    // Without a turn of the event loop in between, only the first kCardsPerTurn cards exist.
    // Making more of them here would hold up the window for longer when the page opens.
    EXPECT_EQ(page->shownCards(),
              std::vector<std::string>(expected.begin(), expected.begin() + PeopleView::kCardsPerTurn));
    EXPECT_TRUE(page->isMakingCards());
    // The count comes from the contacts found and not from the cards made, so it is complete from
    // the start.
    EXPECT_EQ(page->countLabel()->text(), "45 contacts");

    present(root.get(), {1320, 880});
    ASSERT_TRUE(waitUntil([&] { return !page->isMakingCards(); }));
    settle();
    // The later turns must continue where the first stopped: no card missing, none twice, and the
    // order unchanged.
    EXPECT_EQ(page->shownCards(), expected);
    for (const auto& email : expected)
        EXPECT_TRUE(page->card(email)->isVisibleTo(page)) << email;
    // 45 contacts less the page of 30 leave 15.
    EXPECT_EQ(page->showMoreButton()->text(), "Show more · 15 more contacts");
    picture(root.get(), "made");
}
