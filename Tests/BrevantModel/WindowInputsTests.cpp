// What the window sets on the model directly: the source sheet's message,
// the AI status line, "New Message" and the compose sheet's closing, and a
// save without a save panel.

#include "ModelTestSupport.h"

using namespace brevant;
using namespace brevant::testing;

namespace {

using WindowInputsTest = ModelFixture;

// Gathers every aspect the model announces into one set that is never reset. The connected lambda
// holds this, so the object must stay at its address for as long as the model may emit.
struct Published {
    Aspects seen;
    explicit Published(AppModel& model) {
        QObject::connect(&model, &AppModel::changed, [this](Aspects aspects) { seen |= aspects; });
    }
};

TEST_F(WindowInputsTest, SettingTheSourceWinsOverALookupStillUnderWayAndIsPublished) {
    auto& model = start({"--demo"});
    ASSERT_FALSE(model.messages().empty());
    const MailMessage& stored = model.messages().front();
    // Connected only after start(), so aspects announced during start-up do not count.
    Published published(model);

    // Closing the sheet right after a chip asked for its message keeps it closed.
    model.openSource(Source{stored.id, 1, stored.subject, stored.sender, stored.date});
    // No settle() stands between this and openSource(), so the lookup has no time to finish first.
    // The settle(200) that follows lets a late result arrive, and such a result must not reopen
    // the sheet.
    model.setSource(std::nullopt);
    settle(200);
    EXPECT_FALSE(model.source());
    EXPECT_TRUE(published.seen.testFlag(Aspect::source));

    model.setSource(stored);
    settle();
    ASSERT_TRUE(model.source());
    EXPECT_EQ(model.source()->id, stored.id);

    model.setAIStatus("Claude is ready.");
    settle();
    EXPECT_EQ(model.aiStatus(), "Claude is ready.");
    EXPECT_TRUE(published.seen.testFlag(Aspect::aiStatus));
}

TEST_F(WindowInputsTest, NewMessageOpensAnEmptyComposeSheetOnlyWhenNothingRuns) {
    auto& model = start();
    // Set beforehand so the check below shows that opening the sheet clears an old error.
    model.setError("Earlier error");
    model.presentCompose(std::nullopt);
    EXPECT_TRUE(model.showCompose());
    EXPECT_FALSE(model.error());
    EXPECT_FALSE(model.composeFrom());
    EXPECT_FALSE(model.composeDraft());
    EXPECT_FALSE(model.composeChatEntryID());
    EXPECT_FALSE(model.composeAccountID());
    EXPECT_FALSE(model.composeReplacing());

    model.composeClosed();
    EXPECT_FALSE(model.showCompose());
    EXPECT_FALSE(model.composeReplacing());

    // While a foreground operation runs the sheet stays shut and the error stays.
    auto release = std::make_shared<Wakeup>(std::stop_token());
    // The task parks on the Wakeup, which keeps the model busy until fire(). The lambda shares
    // ownership of it.
    model.run("Syncing your knowledge base",
              [release](TaskHandle) -> QCoro::Task<void> { co_await release->wait(); });
    model.setError("Still here");
    model.presentCompose(std::nullopt);
    EXPECT_FALSE(model.showCompose());
    EXPECT_EQ(model.error(), "Still here");
    release->fire();
    ASSERT_TRUE(waitUntil([&] { return !model.busy(); }));
}

// Accepts whatever it is given, so a false result from openLink() in these tests comes from the
// model's own check.
class Opened final : public URLOpener {
public:
    bool open(const std::string& url) override {
        urls.push_back(url);
        return true;
    }
    std::vector<std::string> urls;
};

TEST_F(WindowInputsTest, OnlyWebAndMailAddressesAreHandedToTheOpener) {
    // The test keeps its own reference because the environment is moved into the model, and urls
    // is read afterwards.
    auto opener = std::make_shared<Opened>();
    auto made = environment();
    made.opener = opener;
    model = std::make_unique<AppModel>(std::move(made));
    idle();
    struct Case {
        const char* url;
        bool opens;
    };
    // The scheme is matched regardless of case, and a space or line break refuses even an https
    // address.
    const Case cases[] = {
        {"https://example.com/a?b=1", true},
        {"HTTP://example.com/", true},
        {"mailto:ann@example.com", true},
        {"ftp://example.com/file", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"blocked:alert(1)", false},
        {"https://example.com/a b", false},
        {"https://example.com/\n--new-window", false},
        {"no scheme at all", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(model->openLink(c.url), c.opens) << c.url;
    // Comparing the whole list shows that refused addresses never reached the opener and accepted
    // ones arrived unchanged, capitals included.
    EXPECT_EQ(opener->urls,
              (std::vector<std::string>{"https://example.com/a?b=1", "HTTP://example.com/", "mailto:ann@example.com"}));
}

TEST_F(WindowInputsTest, SavingWithoutASavePanelSaysItCouldNotSave) {
    auto& model = start();
    MailMessage from = message("m1", "a@example.com", time->now());
    model.save(MailFile{0, "a.txt", "text/plain", "A"}, from);
    EXPECT_EQ(model.error(), "The attachment couldn’t be saved: there is no way to choose a folder here.");
    EXPECT_FALSE(model.notice());
}

} // namespace
