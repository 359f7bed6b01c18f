// Unsubscribing from a sender: finding the offer (stored, or downloaded once
// from the hosted service's stand-in), the one-click request against a real
// https receiver, the sender's page through a stand-in for xdg-open, and the
// unsubscribe mail prepared in the compose sheet.

#include "MailActionsTestSupport.h"
#include "OneClickPeer.h"

#include "Database.h"
#include "VeltroMail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace brevant::testing {
namespace {

using ::testing::HasSubstr;

const std::string kUnusable = "This sender’s unsubscribe link couldn’t be used.";

Unsubscribe offer(std::optional<std::string> url, std::optional<std::string> mailto, bool oneClick) {
    Unsubscribe made;
    made.url = std::move(url);
    made.mailto = std::move(mailto);
    made.oneClick = oneClick;
    return made;
}

// ---- Finding the offer ----

struct UnsubscribeInfoTest : MailActionsFixture {
    MailAccount hosted;
    MailMessage newest;
    MailMessage older;
    WorkspaceState base;

    void SetUp() override {
        useVeltro();
        hosted = veltroAccount("me@veltro.example");
        newest = message(VeltroMail::localID(hosted, "m2"), "news@shop.example", time->now());
        newest.accountID = hosted.id;
        older = message(VeltroMail::localID(hosted, "m1"), "news@shop.example", time->now().adding(-86400));
        older.accountID = hosted.id;
        base.accounts = {hosted};
        base.preferences.monitoring = false;
        std::string raw = "From: Shop <news@shop.example>\r\nTo: me@veltro.example\r\nSubject: Deals\r\n"
                          "Date: Tue, 01 Dec 2026 10:00:00 +0000\r\nMessage-ID: <m2@shop.example>\r\n"
                          "List-Unsubscribe: <mailto:leave@shop.example>, <https://shop.example/u/42>\r\n"
                          "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n\r\nDeals inside.\r\n";
        veltro->writeScenario(
            {{"messages", {{{"message_id", "m2"}, {"address_id", "addr-1"}, {"raw", raw}}}}});
    }

    void store(const std::vector<MailMessage>& messages) {
        MailDatabase database(personal());
        database.upsert(messages);
    }

    int downloads() {
        int count = 0;
        for (const auto& request : veltro->requests())
            if (request["path"].get<std::string>().ends_with("/raw")) ++count;
        return count;
    }

    Person person() const { return Person("news@shop.example", "Shop", from(model->messages())); }
    static std::vector<MailMessage> from(const MessageList& messages) {
        std::vector<MailMessage> out;
        for (const auto& each : messages)
            if (each.sender == "news@shop.example") out.push_back(each);
        return out;
    }
};

TEST_F(UnsubscribeInfoTest, AStoredOfferIsFoundWithoutADownload) {
    older.unsubscribe = offer("https://shop.example/old", std::nullopt, true);
    store({newest, older});
    startWith(base);
    auto info = resultOf(model->unsubscribeInfo(person()));
    EXPECT_EQ(info, older.unsubscribe);
    EXPECT_EQ(downloads(), 0);
    EXPECT_TRUE(AppModelTestAccess::unsubscribeChecked(*model).empty());
}

TEST_F(UnsubscribeInfoTest, ADownloadedOfferIsStoredWithTheMessageAndFoundThereNextTime) {
    store({newest, older});
    startWith(base);
    auto info = resultOf(model->unsubscribeInfo(person()));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->url, "https://shop.example/u/42");
    EXPECT_EQ(info->mailto, "leave@shop.example");
    EXPECT_TRUE(info->oneClick);
    EXPECT_EQ(downloads(), 1);
    EXPECT_TRUE(AppModelTestAccess::unsubscribeChecked(*model).contains("news@shop.example"));

    // In the knowledge base and in the message list.
    auto stored = model->database()->with([&](MailDatabase& base) { return base.message(newest.id); });
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->unsubscribe, info);
    EXPECT_EQ(person().messages.front().unsubscribe, info);
    EXPECT_EQ(resultOf(model->unsubscribeInfo(person())), info);
    EXPECT_EQ(downloads(), 1);
}

TEST_F(UnsubscribeInfoTest, AnAddressIsDownloadedAtMostOncePerRunWhateverTheOutcome) {
    MailKeychain::remove(hosted.id, {"imap"}, *secrets);
    store({newest, older});
    startWith(base);
    EXPECT_FALSE(resultOf(model->unsubscribeInfo(person())));
    // The token is back, but the address was already tried in this run.
    MailKeychain::save("tok-1", hosted.id, "imap", *secrets);
    EXPECT_FALSE(resultOf(model->unsubscribeInfo(person())));
    EXPECT_EQ(downloads(), 0);

    // A sender whose account is gone is not counted as tried.
    MailMessage orphan = message("orphan-1", "other@shop.example", time->now());
    EXPECT_FALSE(resultOf(model->unsubscribeInfo(Person("other@shop.example", "Other", {orphan}))));
    EXPECT_FALSE(AppModelTestAccess::unsubscribeChecked(*model).contains("other@shop.example"));
    EXPECT_FALSE(resultOf(model->unsubscribeInfo(Person("nobody@shop.example", "Nobody", {}))));
}

TEST_F(UnsubscribeInfoTest, TheSampleWorkspaceDownloadsNothing) {
    startWith({}, true);
    ASSERT_TRUE(model->isDemo());
    MailMessage plain = model->messages().front();
    plain.unsubscribe.reset();
    EXPECT_FALSE(resultOf(model->unsubscribeInfo(Person(plain.sender, "Sample", {plain}))));
    EXPECT_TRUE(AppModelTestAccess::unsubscribeChecked(*model).empty());
}

// What was downloaded for one workspace never lands in another's knowledge base.
TEST_F(UnsubscribeInfoTest, AnOfferDownloadedAcrossAWorkspaceSwitchIsNotStored) {
    store({newest, older});
    startWith(base);
    std::string raw = "From: Shop <news@shop.example>\r\nSubject: Deals\r\n"
                      "List-Unsubscribe: <https://shop.example/u/42>\r\n\r\nDeals.\r\n";
    veltro->writeScenario({{"messages", {{{"message_id", "m2"}, {"address_id", "addr-1"}, {"raw", raw}}}},
                           {"delay", {{"/api/brevant/v1/messages/", 3}}}});
    auto outcome = std::make_shared<TaskOutcome<std::optional<Unsubscribe>>>();
    auto collecting = collectOutcome(model->unsubscribeInfo(person()), outcome);
    model->load(true);
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }, 60));
    idle();
    ASSERT_TRUE(model->isDemo());
    EXPECT_EQ(downloads(), 1);
    EXPECT_FALSE(*outcome->value);
    EXPECT_FALSE(model->database()->with([&](MailDatabase& base) { return base.message(newest.id); }));

    model->load(false);
    ASSERT_TRUE(waitUntil([&] { return !model->isDemo() && !model->isLoading(); }, 60));
    idle();
    auto stored = model->database()->with([&](MailDatabase& base) { return base.message(newest.id); });
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->unsubscribe);
}

// ---- Carrying it out ----

struct UnsubscribeTest : MailActionsFixture {
    OneClickPeer receiver;
    MailAccount me;
    WorkspaceState base;

    void SetUp() override {
        me = account("me@example.com");
        base.accounts = {me};
        base.preferences.monitoring = false;
    }

    // The receiver on 127.0.0.1 is reached only with a policy that allows it.
    void allowTheReceiver() {
        unsubscribe::Session session;
        session.policy = unsubscribe::AddressPolicy::any();
        session.caFile = receiver.authority();
        unsubscribeSession = session;
    }

    Person ada() const {
        MailMessage newest = message("n-1", "ada@news.example", time->now());
        newest.accountID = me.id;
        return Person("ada@news.example", "Ada", {newest});
    }
};

TEST_F(UnsubscribeTest, OneClickPostsTheFormAndRemembersTheDate) {
    allowTheReceiver();
    startWith(base);
    auto info = offer(receiver.url("/status/200"), std::nullopt, true);
    model->unsubscribe(ada(), info);
    EXPECT_EQ(model->busy(), "Unsubscribing from Ada");
    finish();
    EXPECT_EQ(error(), "");
    EXPECT_EQ(notice(), "Unsubscribed from Ada. Mail already on its way may still arrive for a few days.");
    EXPECT_EQ(model->unsubscribedDate(ada()), time->now());
    EXPECT_EQ(savedState(personal()).unsubscribed->at("ada@news.example"), time->now());
    auto requests = receiver.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["body"], "List-Unsubscribe=One-Click");

    // Again a day later: the later date replaces the earlier one.
    time->advance(86400);
    model->unsubscribe(ada(), info);
    finish();
    EXPECT_EQ(model->unsubscribedDate(ada()), time->now());
    EXPECT_EQ(receiver.requests().size(), 2u);
}

TEST_F(UnsubscribeTest, RefusedOneClickRequestsSayTheStatusAndRecordNothing) {
    allowTheReceiver();
    startWith(base);
    struct Case {
        std::string path;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {"/redirect",
              "The sender’s unsubscribe address answered HTTP 302. Try its web page instead, or check "
              "again later."},
             {"/status/400",
              "The sender’s unsubscribe address answered HTTP 400. Try its web page instead, or check "
              "again later."}}) {
        model->unsubscribe(ada(), offer(receiver.url(c.path), std::nullopt, true));
        finish();
        EXPECT_EQ(error(), c.error) << c.path;
        EXPECT_EQ(notice(), "") << c.path;
    }
    EXPECT_FALSE(model->unsubscribedDate(ada()));
    // The redirect was not followed.
    for (const auto& request : receiver.requests())
        EXPECT_NE(request["path"], "/followed");
    EXPECT_EQ(receiver.requests().size(), 2u);
}

// A sender's one-click address may not make the app post into the user's own
// machine or network: such offers are unusable and nothing is sent.
TEST_F(UnsubscribeTest, OneClickToThisMachineOrAPrivateNetworkIsRefusedUnsent) {
    startWith(base); // the app's own policy
    for (const std::string& url :
         {receiver.url("/status/200"), std::string("https://127.0.0.1/unsubscribe"),
          std::string("https://10.0.0.1/unsubscribe"), std::string("https://192.168.1.20/u"),
          std::string("https://169.254.169.254/latest"), std::string("https://[::1]/u"),
          std::string("https://localhost/u"), std::string("https://printer.local/u"),
          std::string("https://svc.internal/u"), std::string("https://news.example:8443/u"),
          std::string("http://news.example/u")}) {
        model->dismissBanner();
        model->unsubscribe(ada(), offer(url, std::nullopt, true));
        EXPECT_FALSE(model->busy()) << url;
        EXPECT_EQ(error(), kUnusable) << url;
    }
    finish();
    EXPECT_TRUE(receiver.requests().empty());
    EXPECT_FALSE(model->unsubscribedDate(ada()));
}

TEST_F(UnsubscribeTest, TheSampleWorkspaceUnsubscribesFromNothing) {
    allowTheReceiver();
    startWith({}, true);
    ASSERT_TRUE(model->isDemo());
    const std::string sampleSentence =
        "Sample mode uses fictional mail. Switch to your workspace to connect an account.";
    for (const auto& info : {offer(receiver.url("/status/200"), std::nullopt, true),
                             offer("https://news.example/u", std::nullopt, false),
                             offer(std::nullopt, "leave@news.example", false)}) {
        auto before = model->state();
        model->unsubscribe(ada(), info);
        finish();
        EXPECT_EQ(notice(), sampleSentence);
        EXPECT_FALSE(model->showCompose());
        EXPECT_EQ(model->state(), before);
    }
    EXPECT_TRUE(receiver.requests().empty());
}

TEST_F(UnsubscribeTest, AnOfferWithoutAUsableWayIsRefused) {
    startWith(base);
    model->unsubscribe(ada(), offer(std::nullopt, "not an address", false));
    EXPECT_EQ(error(), kUnusable);
    EXPECT_FALSE(model->busy());
}

// A stand-in for xdg-open (the app's fallback opener) that records what it was asked to open.
struct WebPageTest : UnsubscribeTest {
    TempFolder bin{"brevant-fake-xdg-open"};
    std::unique_ptr<ScopedVariable> path;

    void SetUp() override {
        UnsubscribeTest::SetUp();
        writeFile(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/opened\"\n");
        ::chmod((bin / "xdg-open").c_str(), 0755);
        path = std::make_unique<ScopedVariable>("PATH", bin.path.string() + ":" + std::getenv("PATH"));
    }
    std::string opened() { return readFile(bin / "opened"); }
};

TEST_F(WebPageTest, TheSendersPageOpensInTheBrowserAndNoDateIsRecorded) {
    startWith(base);
    model->unsubscribe(ada(), offer("https://news.example/unsubscribe?u=7", std::nullopt, false));
    EXPECT_EQ(notice(), "Opened Ada’s unsubscribe page in your browser. Finish there.");
    EXPECT_FALSE(model->busy());
    ASSERT_TRUE(waitUntil([&] { return !opened().empty(); }, 30));
    EXPECT_EQ(opened(), "https://news.example/unsubscribe?u=7\n");
    EXPECT_FALSE(model->unsubscribedDate(ada()));

    // Only web addresses are opened.
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "smb://nas/share"}) {
        model->unsubscribe(ada(), offer(std::string(url), std::nullopt, false));
        EXPECT_EQ(error(), kUnusable) << url;
    }
    settle(300);
    EXPECT_EQ(opened(), "https://news.example/unsubscribe?u=7\n");
}

TEST_F(UnsubscribeTest, TheUnsubscribeMailIsPreparedInTheComposeSheet) {
    startWith(base);
    struct Case {
        std::string mailto;
        MailDraft draft;
    };
    const std::vector<Case> cases = {
        {"leave@news.example", {"leave@news.example", "Unsubscribe", "Please unsubscribe me.", std::nullopt}},
        {"leave@news.example?SUBJECT=Stop%20it&body=Line%20one%0D%0ALine%20two",
         {"leave@news.example", "Stop it", "Line one Line two", std::nullopt}},
    };
    for (const auto& c : cases) {
        AppModelTestAccess::setComposeFrom(*model, "me@example.com");
        model->setShowCompose(false);
        model->unsubscribe(ada(), offer(std::nullopt, c.mailto, false));
        EXPECT_TRUE(model->showCompose()) << c.mailto;
        EXPECT_EQ(AppModelTestAccess::composeDraft(*model), c.draft) << c.mailto;
        EXPECT_EQ(AppModelTestAccess::composeAccountID(*model), me.id);
        EXPECT_FALSE(AppModelTestAccess::composeFrom(*model));
        EXPECT_FALSE(AppModelTestAccess::composeChatEntryID(*model));
        EXPECT_FALSE(AppModelTestAccess::composeReplacing(*model));
        EXPECT_FALSE(model->unsubscribedDate(ada()));
    }

    // While an operation runs the sheet stays closed.
    model->setShowCompose(false);
    AppModelTestAccess::setComposeFrom(*model, "me@example.com");
    auto gate = holdForeground();
    model->unsubscribe(ada(), offer(std::nullopt, "leave@news.example", false));
    EXPECT_FALSE(model->showCompose());
    EXPECT_FALSE(AppModelTestAccess::composeFrom(*model));
    release(gate);
}

} // namespace
} // namespace brevant::testing
