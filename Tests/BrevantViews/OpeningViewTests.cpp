// The window while a large workspace opens: the user's workspace from the
// first paint, the opening sentence, and never the no-account state.

#include "ViewTestSupport.h"

#include "Database.h"
#include "HeldStep.h"
#include "RootView.h"
#include "Sidebar.h"
#include "TopBar.h"

using namespace brevant;
using namespace brevant::testing;
using namespace brevant::views;

namespace {

// Holds the read of the whole mail store at a gate, so that the window can be inspected at three
// moments: before anything is read, with the newest page alone, and with all mail loaded. The
// workspace and its mail are stored first, then the model is made over an environment that carries
// the gate, then the window over the model. Teardown opens the gate and destroys the window before
// the base fixture, which owns the model the window refers to.
struct OpeningViewTest : ViewFixture {
    HeldStep held;
    UpdateNotice notice;
    std::unique_ptr<RootView> root;
    ~OpeningViewTest() override {
        // A test that stops at a failed ASSERT never reaches its own release, so the gate is
        // opened here too, before the window goes.
        held.release();
        root.reset();
    }

    // Message i is dated i + 1 hours ago, so index 0 is the newest and a first page of four holds
    // messages 0 to 3.
    void storeMail(int count) {
        auto mailAccount = account("me@example.com");
        WorkspaceState state;
        state.accounts.push_back(mailAccount);
        writeState(personal(), state);
        std::vector<MailMessage> stored;
        for (int i = 0; i < count; ++i) {
            auto made =
                message(mailAccount.id.string() + "/INBOX/" + std::to_string(i), "Ada <ada@example.org>",
                        time->now().adding(-3600.0 * (i + 1)), "me@example.com");
            made.subject = "Quarterly numbers " + std::to_string(i);
            made.accountID = mailAccount.id;
            stored.push_back(std::move(made));
        }
        MailDatabase database(personal());
        database.upsert(stored);
    }

    // What the no-account state shows, found anywhere in the window.
    QStringList noAccountState() const {
        // An empty list is the good result. Returning the texts themselves lets a failure name
        // what was seen.
        QStringList found;
        auto texts = shownTexts(root.get());
        for (const QString& text : {QString("No accounts connected"), QString("Connect your email")})
            if (texts.contains(text)) found << text;
        if (shows(root.get(), "Try sample workspace")) found << "Try sample workspace";
        return found;
    }
};

TEST_F(OpeningViewTest, WhileTheStoreOpensTheWindowSaysSoAndNeverShowsTheNoAccountState) {
    storeMail(30);
    auto env = environment();
    // With 30 messages stored, a first page of 4 is what makes the sidebar read "4 of 30" below.
    env.firstMailPage = 4;
    // The gate has to be in the environment before it is moved into the model.
    env.beforeWholeMailRead = held.step();
    model = std::make_unique<AppModel>(std::move(env));
    // The window is made and painted before anything of the workspace is read.
    root = std::make_unique<RootView>(*model, notice, [] {});
    present(root.get(), {1320, 880});
    QStringList seen;
    // Returns true so that it can lead the conditions given to waitUntil. Standing first, it runs
    // at each poll, and a state that shows only briefly between two checks can still be caught.
    auto look = [&] {
        seen << noAccountState();
        return true;
    };
    look();
    EXPECT_TRUE(shownTexts(root.get()).contains("Opening your mail…"));
    picture(root.get(), "before-reading");

    // The newest messages show while the rest is held back.
    ASSERT_TRUE(waitUntil([&] { return look() && held.arrived() == 1 && model->messages().size() == 4; }));
    settle();
    look();
    EXPECT_TRUE(model->isOpeningMail());
    EXPECT_TRUE(shownTexts(root.get()).contains("Opening your mail…"));
    EXPECT_EQ(root->sidebar()->storeCount()->text(), "4 of 30");
    // A part-read store must not be taken for a first run, so the first-run sheet stays away here
    // as well as at the end.
    EXPECT_FALSE(model->showOnboarding());
    picture(root.get(), "newest-mail");

    held.release();
    ASSERT_TRUE(waitUntil([&] { return look() && !model->isLoading(); }));
    settle();
    look();
    EXPECT_EQ(root->sidebar()->storeCount()->text(), "30 messages");
    EXPECT_FALSE(shownTexts(root.get()).contains("Opening your mail…"));
    EXPECT_FALSE(model->showOnboarding());
    picture(root.get(), "whole-mail");
    // The list has been collecting since the first paint, so a single sighting at any look fails
    // the test.
    EXPECT_TRUE(seen.isEmpty()) << seen.join(", ").toStdString();
}

} // namespace
