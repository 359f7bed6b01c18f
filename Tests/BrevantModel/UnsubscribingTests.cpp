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

// Builds an offer from its ways; std::nullopt leaves a way out.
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
    // Both messages come from the same sender, a day apart, and neither carries an offer yet. The
    // service can deliver the raw text of the newest one, m2, only.
    MailMessage newest;
    MailMessage older;
    WorkspaceState base;

    // Leaves the model unstarted, so that a test can still change the messages, store them and
    // remove the password before startWith.
    void SetUp() override {
        useVeltro();
        hosted = veltroAccount("me@veltro.example");
        newest = message(VeltroMail::localID(hosted, "m2"), "news@shop.example", time->now());
        newest.accountID = hosted.id;
        older = message(VeltroMail::localID(hosted, "m1"), "news@shop.example", time->now().adding(-86400));
        older.accountID = hosted.id;
        base.accounts = {hosted};
        base.preferences.monitoring = false;
        // The headers offer a mail address, a web address and the one-click request. The stored
        // messages have none of these, so finding them proves that they came from the download.
        std::string raw = "From: Shop <news@shop.example>\r\nTo: me@veltro.example\r\nSubject: Deals\r\n"
                          "Date: Tue, 01 Dec 2026 10:00:00 +0000\r\nMessage-ID: <m2@shop.example>\r\n"
                          "List-Unsubscribe: <mailto:leave@shop.example>, <https://shop.example/u/42>\r\n"
                          "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n\r\nDeals inside.\r\n";
        veltro->writeScenario(
            {{"messages", {{{"message_id", "m2"}, {"address_id", "addr-1"}, {"raw", raw}}}}});
    }

    // Writes straight into the workspace's database and closes it again on return. The tests call
    // this before startWith, so that the model loads the messages when it starts.
    void store(const std::vector<MailMessage>& messages) {
        MailDatabase database(personal());
        database.upsert(messages);
    }

    // Counts the requests for a message's raw text; other requests to the service do not matter
    // here.
    int downloads() {
        int count = 0;
        for (const auto& request : veltro->requests())
            if (request["path"].get<std::string>().ends_with("/raw")) ++count;
        return count;
    }

    // Collects the sender's messages from the model's current list on each call, so an offer
    // stored in the meantime shows up in the next person.
    Person person() const { return Person("news@shop.example", "Shop", from(model->messages())); }
    static std::vector<MailMessage> from(const MessageList& messages) {
        std::vector<MailMessage> out;
        for (const auto& each : messages)
            if (each.sender == "news@shop.example") out.push_back(each);
        return out;
    }
};

TEST_F(UnsubscribeInfoTest, AStoredOfferIsFoundWithoutADownload) {
    // Only the older message has an offer, so the search has to go past the newest one before it
    // considers a download.
    older.unsubscribe = offer("https://shop.example/old", std::nullopt, true);
    store({newest, older});
    startWith(base);
    auto info = resultOf(model->unsubscribeInfo(person()));
    EXPECT_EQ(info, older.unsubscribe);
    EXPECT_EQ(downloads(), 0);
    // An address is marked as checked for a download, not for an offer that was already stored.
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
    // One download is enough, and the address now counts as checked for this run.
    EXPECT_EQ(downloads(), 1);
    EXPECT_TRUE(AppModelTestAccess::unsubscribeChecked(*model).contains("news@shop.example"));

    // In the knowledge base and in the message list.
    auto stored = model->database()->with([&](MailDatabase& base) { return base.message(newest.id); });
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->unsubscribe, info);
    // The front message is the newest, the one that was downloaded, so the offer is in the list
    // without a restart.
    EXPECT_EQ(person().messages.front().unsubscribe, info);
    // The second call finds the stored offer, and the number of downloads stays at one.
    EXPECT_EQ(resultOf(model->unsubscribeInfo(person())), info);
    EXPECT_EQ(downloads(), 1);
}

TEST_F(UnsubscribeInfoTest, AnAddressIsDownloadedAtMostOncePerRunWhateverTheOutcome) {
    // Without its password the account cannot download, so the first attempt ends before any
    // request is sent. It still counts as the one attempt for this address.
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
    // This message belongs to no account of the workspace, so there is nothing to download from
    // and the address stays unmarked. A person without messages simply has no offer.
    EXPECT_FALSE(resultOf(model->unsubscribeInfo(Person("other@shop.example", "Other", {orphan}))));
    EXPECT_FALSE(AppModelTestAccess::unsubscribeChecked(*model).contains("other@shop.example"));
    EXPECT_FALSE(resultOf(model->unsubscribeInfo(Person("nobody@shop.example", "Nobody", {}))));
}

TEST_F(UnsubscribeInfoTest, TheSampleWorkspaceDownloadsNothing) {
    startWith({}, true);
    ASSERT_TRUE(model->isDemo());
    MailMessage plain = model->messages().front();
    // With the stored offer removed, a download would be the only way to find one, and the sample
    // workspace must not try it.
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
    // The service holds back its answer for message paths, which leaves time to switch the
    // workspace while the download is under way.
    veltro->writeScenario({{"messages", {{{"message_id", "m2"}, {"address_id", "addr-1"}, {"raw", raw}}}},
                           {"delay", {{"/api/brevant/v1/messages/", 3}}}});
    auto outcome = std::make_shared<TaskOutcome<std::optional<Unsubscribe>>>();
    // The call is started but not awaited, unlike with resultOf, so that the switch below happens
    // in the middle of it.
    auto collecting = collectOutcome(model->unsubscribeInfo(person()), outcome);
    model->load(true);
    ASSERT_TRUE(waitUntil([&] { return outcome->done; }, 60));
    idle();
    ASSERT_TRUE(model->isDemo());
    EXPECT_EQ(downloads(), 1);
    // The request was made, but its answer is dropped: the caller gets no offer, and the sample
    // database does not know the message.
    EXPECT_FALSE(*outcome->value);
    EXPECT_FALSE(model->database()->with([&](MailDatabase& base) { return base.message(newest.id); }));

    model->load(false);
    ASSERT_TRUE(waitUntil([&] { return !model->isDemo() && !model->isLoading(); }, 60));
    idle();
    // Back in the first workspace the message is there without an offer, so the late answer was
    // stored in neither place.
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
        // Replaces the app's address policy and trusts the authority that signed the receiver's
        // certificate. The tests call this before startWith; without it the receiver's address is
        // refused.
        unsubscribe::Session session;
        session.policy = unsubscribe::AddressPolicy::any();
        session.caFile = receiver.authority();
        unsubscribeSession = session;
    }

    // Makes a new person on each call without storing the message in the model. Dates are still
    // found again, because they are kept under the sender's address.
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
    // A one-click request runs as an operation, so the model is busy as soon as the call returns.
    EXPECT_EQ(model->busy(), "Unsubscribing from Ada");
    finish();
    EXPECT_EQ(error(), "");
    EXPECT_EQ(notice(), "Unsubscribed from Ada. Mail already on its way may still arrive for a few days.");
    EXPECT_EQ(model->unsubscribedDate(ada()), time->now());
    // The date is saved under the sender's address and comes from the test's clock, so it can be
    // compared exactly.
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
    // A date that is already recorded does not hold back a second request.
    EXPECT_EQ(receiver.requests().size(), 2u);
}

TEST_F(UnsubscribeTest, RefusedOneClickRequestsSayTheStatusAndRecordNothing) {
    allowTheReceiver();
    startWith(base);
    struct Case {
        std::string path;
        std::string error;
    };
    // A redirect counts as a refusal just like an error status, because a one-click request has to
    // be answered directly.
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
    // One request for each case: a refusal is neither repeated nor followed by another request.
    EXPECT_EQ(receiver.requests().size(), 2u);
}

// Records what the model asks the browser to open.
class RecordingOpener final : public URLOpener {
public:
    // Reports success, so the model goes on as if a browser had opened the page.
    bool open(const std::string& url) override {
        opened.push_back(url);
        return true;
    }
    std::vector<std::string> opened;
};

// A sender's one-click address may not make the app post into the user's own
// machine or network, nor to any address that is not public: nothing is sent,
// and the sender's other ways are offered as if there were no one-click offer
// (the mail, else the web page, else the offer is unusable).
TEST_F(UnsubscribeTest, OneClickToAnAddressThatIsNotPublicFallsThroughToTheOtherWays) {
    auto browser = std::make_shared<RecordingOpener>();
    opener = browser;
    startWith(base); // the app's own policy
    // The receiver's own address comes first, so a request that got through would be seen. The
    // others cover loopback, private, link-local, shared, multicast, reserved and documentation
    // ranges, local names and an unusual port. An address can also be wrapped: in 2002:a00:1::1
    // the groups a00 and 1 are the bytes 10.0.0.1.
    const std::vector<std::string> refused = {receiver.url("/status/200"),
                                              "https://127.0.0.1/unsubscribe",
                                              "https://10.0.0.1/unsubscribe",
                                              "https://192.168.1.20/u",
                                              "https://169.254.169.254/latest",
                                              "https://[::1]/u",
                                              "https://100.64.0.1/u",
                                              "https://198.18.0.1/u",
                                              "https://224.0.0.1/u",
                                              "https://240.0.0.1/u",
                                              "https://192.0.2.1/u",
                                              "https://198.51.100.1/u",
                                              "https://203.0.113.1/u",
                                              "https://[2001:db8::1]/u",
                                              "https://[fc00::1]/u",
                                              "https://[2002:a00:1::1]/u",
                                              "https://localhost/u",
                                              "https://printer.local/u",
                                              "https://svc.internal/u",
                                              "https://news.example:8443/u"};
    for (const std::string& url : refused) {
        // With a mailto: the unsubscribe mail is prepared.
        model->dismissBanner();
        // Closes the sheet left open by the previous address, so that each pass has to open it
        // anew.
        model->setShowCompose(false);
        model->unsubscribe(ada(), offer(url, "leave@news.example", true));
        // These addresses are refused by looking at the URL, before an operation starts, so the
        // other way is ready when the call returns.
        EXPECT_FALSE(model->busy()) << url;
        EXPECT_EQ(error(), "") << url;
        EXPECT_TRUE(model->showCompose()) << url;
        EXPECT_EQ(AppModelTestAccess::composeDraft(*model),
                  (MailDraft{"leave@news.example", "Unsubscribe", "Please unsubscribe me.", std::nullopt}))
            << url;

        // Without one: the sender's page opens in the browser.
        model->setShowCompose(false);
        model->unsubscribe(ada(), offer(url, std::nullopt, true));
        EXPECT_FALSE(model->busy()) << url;
        EXPECT_EQ(notice(), "Opened Ada’s unsubscribe page in your browser. Finish there.") << url;
        ASSERT_FALSE(browser->opened.empty()) << url;
        // The address that was refused for posting still goes to the browser, unchanged, where the
        // user decides what to do.
        EXPECT_EQ(browser->opened.back(), url);
        EXPECT_FALSE(model->showCompose()) << url;
    }
    // Each address opened one page, from the call without a mailto; the calls with one opened
    // none.
    EXPECT_EQ(browser->opened.size(), refused.size());
    // A mailto that names no address: the page, as without one.
    model->dismissBanner();
    model->unsubscribe(ada(), offer("https://10.0.0.1/unsubscribe?u=1", "not an address", true));
    model->unsubscribe(ada(), offer("https://[ff02::1]/u", "not an address", true));
    finish();
    EXPECT_EQ(browser->opened.size(), refused.size() + 2);
    // Neither falling back to the mail nor opening the page sends a request or counts as having
    // unsubscribed, so no date is recorded.
    EXPECT_TRUE(receiver.requests().empty());
    EXPECT_FALSE(model->unsubscribedDate(ada()));
}

// A public-looking name that resolves to an address that is not public is
// refused when the request connects; nothing is sent and the mail way is
// offered once the operation has ended.
TEST_F(UnsubscribeTest, OneClickRefusedAtConnectTimeFallsThroughToTheMailWay) {
    const std::vector<std::string> pinned = {"127.0.0.1", "100.64.0.1", "198.18.0.1", "224.0.0.1",
                                             "240.0.0.1"};
    std::string port = receiver.url("").substr(std::string("https://127.0.0.1:").size());
    unsubscribe::Session session;
    session.policy = unsubscribe::AddressPolicy::publicOnly();
    // Other ports are allowed here because the receiver does not listen on the usual one. That
    // leaves the resolved address as the reason for the refusal.
    session.policy.allowsPort = true;
    session.caFile = receiver.authority();
    session.timeoutSeconds = 10;
    // Each name stands for a sender whose DNS answers with one of the addresses.
    for (std::size_t i = 0; i < pinned.size(); ++i)
        session.pinnedNames.push_back("u" + std::to_string(i) + ".example.com:" + port + ":" + pinned[i]);
    unsubscribeSession = session;
    auto browser = std::make_shared<RecordingOpener>();
    opener = browser;
    startWith(base);
    for (std::size_t i = 0; i < pinned.size(); ++i) {
        std::string url = "https://u" + std::to_string(i) + ".example.com:" + port + "/status/200";
        model->setShowCompose(false);
        model->unsubscribe(ada(), offer(url, "leave@news.example", true));
        // The name looks public, so the operation does start, unlike with the addresses that are
        // refused from the URL alone.
        EXPECT_EQ(model->busy(), "Unsubscribing from Ada") << pinned[i];
        // Waits for both conditions, because the sheet opens only after the operation has ended;
        // while one is running it stays closed.
        ASSERT_TRUE(waitUntil([&] { return !model->busy() && model->showCompose(); }, 60)) << pinned[i];
        EXPECT_EQ(error(), "") << pinned[i];
        EXPECT_EQ(AppModelTestAccess::composeDraft(*model),
                  (MailDraft{"leave@news.example", "Unsubscribe", "Please unsubscribe me.", std::nullopt}))
            << pinned[i];
    }
    finish();
    // The offer has a usable mail address, and mail comes before the web page.
    EXPECT_TRUE(browser->opened.empty());
    // The first name leads to the receiver's own address and port, so an empty list shows that the
    // connection was refused and not merely that nobody was listening.
    EXPECT_TRUE(receiver.requests().empty());
    EXPECT_FALSE(model->unsubscribedDate(ada()));
}

TEST_F(UnsubscribeTest, TheSampleWorkspaceUnsubscribesFromNothing) {
    // The policy would let the request through, so it is the sample workspace alone that stops it.
    allowTheReceiver();
    startWith({}, true);
    ASSERT_TRUE(model->isDemo());
    const std::string sampleSentence =
        "Sample mode uses fictional mail. Switch to your workspace to connect an account.";
    // Tries one offer for each way: the one-click request, the web page and the mail.
    for (const auto& info : {offer(receiver.url("/status/200"), std::nullopt, true),
                             offer("https://news.example/u", std::nullopt, false),
                             offer(std::nullopt, "leave@news.example", false)}) {
        // The state is compared as a whole, so any recorded date or other change would be noticed.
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
    // There is no web address, and the mailto names no mail address, so the error appears at once
    // and no operation starts.
    model->unsubscribe(ada(), offer(std::nullopt, "not an address", false));
    EXPECT_EQ(error(), kUnusable);
    EXPECT_FALSE(model->busy());
}

// A stand-in for xdg-open (the app's fallback opener) that records what it was asked to open.
struct WebPageTest : UnsubscribeTest {
    TempFolder bin{"brevant-fake-xdg-open"};
    // Declared after the folder and therefore destroyed before it, so the changed PATH does not
    // outlast the script it points to.
    std::unique_ptr<ScopedVariable> path;

    void SetUp() override {
        UnsubscribeTest::SetUp();
        // The script appends each argument as a line to the file "opened" beside itself. Several
        // calls add up there, so an unwanted second one would be seen.
        writeFile(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/opened\"\n");
        ::chmod((bin / "xdg-open").c_str(), 0755);
        // The folder goes in front, so this script is found before an installed xdg-open. The rest
        // of PATH stays, because the script itself calls dirname.
        path = std::make_unique<ScopedVariable>("PATH", bin.path.string() + ":" + std::getenv("PATH"));
    }
    std::string opened() { return readFile(bin / "opened"); }
};

TEST_F(WebPageTest, TheSendersPageOpensInTheBrowserAndNoDateIsRecorded) {
    startWith(base);
    model->unsubscribe(ada(), offer("https://news.example/unsubscribe?u=7", std::nullopt, false));
    // The notice is there when the call returns, without waiting for the browser.
    EXPECT_EQ(notice(), "Opened Ada’s unsubscribe page in your browser. Finish there.");
    EXPECT_FALSE(model->busy());
    // The script runs in a process of its own, so the test has to wait for its file to fill.
    ASSERT_TRUE(waitUntil([&] { return !opened().empty(); }, 30));
    EXPECT_EQ(opened(), "https://news.example/unsubscribe?u=7\n");
    // Opening the page does not show that the user finished there, so no date is recorded.
    EXPECT_FALSE(model->unsubscribedDate(ada()));

    // Only web addresses are opened.
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "smb://nas/share"}) {
        model->unsubscribe(ada(), offer(std::string(url), std::nullopt, false));
        EXPECT_EQ(error(), kUnusable) << url;
    }
    // Gives a wrongly started script time to write before the file is compared; it must still hold
    // the single line from above.
    settle(300);
    EXPECT_EQ(opened(), "https://news.example/unsubscribe?u=7\n");
}

TEST_F(UnsubscribeTest, TheUnsubscribeMailIsPreparedInTheComposeSheet) {
    startWith(base);
    struct Case {
        std::string mailto;
        MailDraft draft;
    };
    // Without parameters the mail gets a default subject and body. Otherwise they come from the
    // mailto: parameter names match in any case, %20 becomes a space, and the encoded line break
    // %0D%0A becomes a single space, so "Line one" and "Line two" end up on one line.
    const std::vector<Case> cases = {
        {"leave@news.example", {"leave@news.example", "Unsubscribe", "Please unsubscribe me.", std::nullopt}},
        {"leave@news.example?SUBJECT=Stop%20it&body=Line%20one%0D%0ALine%20two",
         {"leave@news.example", "Stop it", "Line one Line two", std::nullopt}},
    };
    for (const auto& c : cases) {
        // Sets a sender left over from earlier, so that the check below can see it being cleared.
        AppModelTestAccess::setComposeFrom(*model, "me@example.com");
        model->setShowCompose(false);
        model->unsubscribe(ada(), offer(std::nullopt, c.mailto, false));
        EXPECT_TRUE(model->showCompose()) << c.mailto;
        EXPECT_EQ(AppModelTestAccess::composeDraft(*model), c.draft) << c.mailto;
        // The mail is to go out from the account that received the sender's message.
        EXPECT_EQ(AppModelTestAccess::composeAccountID(*model), me.id);
        EXPECT_FALSE(AppModelTestAccess::composeFrom(*model));
        EXPECT_FALSE(AppModelTestAccess::composeChatEntryID(*model));
        EXPECT_FALSE(AppModelTestAccess::composeReplacing(*model));
        // Preparing the mail is not sending it, so no date is recorded yet.
        EXPECT_FALSE(model->unsubscribedDate(ada()));
    }

    // While an operation runs the sheet stays closed.
    model->setShowCompose(false);
    AppModelTestAccess::setComposeFrom(*model, "me@example.com");
    auto gate = holdForeground();
    model->unsubscribe(ada(), offer(std::nullopt, "leave@news.example", false));
    EXPECT_FALSE(model->showCompose());
    // The leftover sender is cleared even though the running operation keeps the sheet from
    // opening.
    EXPECT_FALSE(AppModelTestAccess::composeFrom(*model));
    release(gate);
}

} // namespace
} // namespace brevant::testing
