// Opening a large workspace: the newest mail shows first, the rest follows,
// and nothing that needs the whole mailbox acts on the part that shows.

#include "ModelTestSupport.h"

#include "Database.h"
#include "HeldStep.h"

#include <algorithm>

using namespace brevant;
using namespace brevant::testing;

namespace {

struct OpeningMailTest : ModelFixture {
    HeldStep held;
    MailAccount mailAccount = account("me@example.com");

    // `count` messages from as many senders, one minute apart, stored with an account.
    std::vector<std::string> storeMail(int count) {
        WorkspaceState state;
        state.accounts.push_back(mailAccount);
        writeState(personal(), state);
        std::vector<MailMessage> stored;
        for (int i = 0; i < count; ++i) {
            auto made = message(mailAccount.id.string() + "/INBOX/" + std::to_string(i),
                                "sender" + std::to_string(i) + "@example.org",
                                time->now().adding(-60.0 * (i + 1)), "me@example.com");
            made.accountID = mailAccount.id;
            stored.push_back(std::move(made));
        }
        MailDatabase database(personal());
        database.upsert(stored);
        std::vector<std::string> ids;
        for (const auto& each : database.allMessages())
            ids.push_back(each.id);
        return ids;
    }

    std::vector<std::string> shownIDs() const {
        std::vector<std::string> ids;
        for (const auto& each : model->messages())
            ids.push_back(each.id);
        return ids;
    }

    void startHeld(std::int64_t page) {
        auto env = environment();
        env.firstMailPage = page;
        env.beforeWholeMailRead = held.step();
        model = std::make_unique<AppModel>(env);
    }

    bool knowsSender(const std::string& email) const {
        auto people = model->contacts().people;
        return std::any_of(people.begin(), people.end(),
                           [&](const Person& person) { return person.email == email; });
    }
};

TEST_F(OpeningMailTest, NewestMailShowsFirstThenTheWholeListInTheSameOrder) {
    auto all = storeMail(40);
    startHeld(5);
    ASSERT_TRUE(waitUntil([&] { return held.arrived() == 1; }));
    settle();
    // The workspace shows at once: its account, and its five newest messages in list order.
    EXPECT_TRUE(model->isOpeningMail());
    EXPECT_TRUE(model->isLoading());
    EXPECT_FALSE(model->hasWholeMail());
    ASSERT_EQ(model->state().accounts.size(), 1u);
    EXPECT_EQ(model->openingMailCount(), std::optional<std::int64_t>(40));
    EXPECT_EQ(shownIDs(), std::vector<std::string>(all.begin(), all.begin() + 5));
    // No first-run sheet is decided on a workspace still opening.
    EXPECT_FALSE(model->showOnboarding());

    held.release();
    ASSERT_TRUE(waitUntil([&] { return !model->isLoading(); }));
    EXPECT_FALSE(model->isOpeningMail());
    EXPECT_TRUE(model->hasWholeMail());
    EXPECT_EQ(model->openingMailCount(), std::nullopt);
    EXPECT_EQ(shownIDs(), all);
    idle();
}

TEST_F(OpeningMailTest, PeopleAreWorkedOutFromTheWholeListOnly) {
    storeMail(30);
    startHeld(4);
    ASSERT_TRUE(waitUntil([&] { return held.arrived() == 1; }));
    // Publishing the newest part starts no people list of it.
    settle(200);
    EXPECT_FALSE(model->contactsUpToDate());
    EXPECT_TRUE(model->contacts().people.empty());

    held.release();
    ASSERT_TRUE(waitUntil([&] { return !model->isLoading() && model->contactsUpToDate(); }));
    // The oldest sender is known: the list was made from every message.
    EXPECT_TRUE(knowsSender("sender29@example.org"));
    EXPECT_TRUE(knowsSender("sender0@example.org"));
    idle();
}

TEST_F(OpeningMailTest, OperationsStartedWhileOpeningActOnTheWholeList) {
    storeMail(25);
    startHeld(3);
    ASSERT_TRUE(waitUntil([&] { return held.arrived() == 1; }));
    // The cleanup candidates are asked for while only three messages show.
    auto outcome = std::make_shared<Outcome<std::vector<MailCleanup::Candidate>>>();
    collect(model->cleanupCandidates(), outcome);
    settle(200);
    EXPECT_FALSE(outcome->done);

    held.release();
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }));
    EXPECT_FALSE(outcome->failure);
    EXPECT_EQ(model->messages().size(), 25u);
    idle();
}

TEST_F(OpeningMailTest, SmallStoreIsReadWholeAtOnce) {
    auto all = storeMail(5);
    startHeld(5);
    ASSERT_TRUE(waitUntil([&] { return !model->isLoading(); }));
    // Every message fits the first read: the rest is never read again.
    EXPECT_EQ(held.arrived(), 0);
    EXPECT_TRUE(model->hasWholeMail());
    EXPECT_EQ(shownIDs(), all);
    idle();
}

} // namespace
