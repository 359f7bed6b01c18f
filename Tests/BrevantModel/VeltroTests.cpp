// Connecting the hosted service through the browser sign-in, against the
// service's stand-in, with a "browser" that follows the sign-in page's
// redirect and hands the callback to the running model as a second start of
// the app would; and the merge of hosted accounts stored with one address.

#include "ModelTestSupport.h"
#include "VeltroPeer.h"
#include "WebSignIn.h"

#include "Database.h"
#include "ProcessRunner.h"
#include "SignInCallback.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace brevant::testing {
namespace {

// The user's browser: it opens the sign-in page without following the
// redirect, and the redirect's address reaches the app through a second start.
class VeltroBrowserOpener final : public URLOpener {
public:
    VeltroBrowserOpener(std::string caFile, QString server)
        : caFile_(std::move(caFile)), server_(std::move(server)) {}
    // Joining here is required: destroying a joinable std::thread ends the program, and the
    // threads use caFile_, server_, mutex_ and handOvers_ through this.
    ~VeltroBrowserOpener() override {
        for (auto& thread : threads_)
            thread.join();
    }

    // Records the address and returns true at once in both modes. The slow part, up to 30 seconds
    // of curl plus the hand-over, runs on its own thread so that the caller is not held up.
    bool open(const std::string& url) override {
        std::lock_guard lock(mutex_);
        opened_.push_back(url);
        if (!follow) return true;
        // The address is captured by copy because the reference parameter may be gone before the
        // thread reads it.
        threads_.emplace_back([this, url] {
            QProcess curl;
            curl.start("curl", {"-s", "-o", "/dev/null", "-w", "%{redirect_url}", "--cacert",
                                QString::fromStdString(caFile_), QString::fromStdString(url)});
            curl.waitForFinished(30000);
            QString location = QString::fromUtf8(curl.readAllStandardOutput()).trimmed();
            // The list plays the command line of a second start: the program name first, then the
            // callback address. The lock is taken after this call, so opened() and handOvers()
            // stay usable while curl and the hand-over run.
            auto outcome = handOverSignInCallback({"brevant", location}, server_);
            std::lock_guard lock(mutex_);
            handOvers_.push_back(outcome);
        });
        return true;
    }

    // Returns a copy made under the lock, so a test can inspect it while another open() appends.
    std::vector<std::string> opened() {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    std::vector<HandOver> handOvers() {
        std::lock_guard lock(mutex_);
        return handOvers_;
    }

    // False: the page is opened and the user never finishes.
    bool follow = true;

private:
    std::string caFile_;
    QString server_;
    std::mutex mutex_;
    std::vector<std::string> opened_;
    std::vector<HandOver> handOvers_;
    std::vector<std::thread> threads_;
};

// Member order matters here. The browser's initializer reads peer and server, so both are declared
// before it; destruction runs in reverse, so the browser is released before the peer and the
// secrets.
struct VeltroConnectTest : ModelFixture {
    VeltroPeer peer;
    std::shared_ptr<MailTransport> transport = std::make_shared<MailTransport>(ProcessRunner::shared());
    MemorySecretStore secrets;
    QString server = QString::fromStdString((folder.path() / "sign-in.socket").string());
    std::shared_ptr<VeltroBrowserOpener> browser =
        std::make_shared<VeltroBrowserOpener>(peer.path("cert.pem"), server);

    VeltroConnectTest() { transport->veltro = peer.client(); }
    // The model's workers read the secrets and the peer: it ends before they do.
    ~VeltroConnectTest() override {
        // This has to happen in this destructor. The model belongs to the base fixture, whose own
        // clean-up runs after the members of this struct are destroyed. The check covers a test
        // that ended before startWith() made a model.
        if (model) idle();
        model.reset();
    }

    // Writes the personal workspace to disk before building the model, which reads it from there.
    // Everything the sign-in touches is replaced by this fixture's own objects. The returned
    // reference is valid until the model is reset.
    AppModel& startWith(WorkspaceState state, QStringList arguments = {}) {
        writeState(personal(), state);
        auto env = environment(std::move(arguments));
        env.transport = transport;
        env.secrets = &secrets;
        env.opener = browser;
        env.signInServer = server;
        // No bus exists at this path, so these tests post nothing on the real desktop.
        env.notifier = std::make_shared<FreedesktopNotifier>("unix:path=/nonexistent/brevant-test-bus");
        model = std::make_unique<AppModel>(env);
        idle();
        return *model;
    }

    // Runs the connection to its end.
    void connect(AppModel& model, int* completions = nullptr) {
        // The counter pointer is copied into the callback, so the int it points to must outlive
        // the connection. Null means that the caller does not count.
        model.connectVeltro([completions] {
            if (completions) ++*completions;
        });
        // First wait for a sign that the connection has begun or failed. Waiting straight away for
        // "not busy" could succeed before any work had started. A failed ASSERT leaves this
        // helper, not the test that called it.
        ASSERT_TRUE(waitUntil([&] { return model.busy().has_value() || model.error().has_value(); }));
        ASSERT_TRUE(waitUntil([&] { return !model.busy(); }, 60));
        idle();
    }

    int requestsTo(const std::string& path) {
        int count = 0;
        for (const auto& request : peer.requests())
            if (request["path"] == path) ++count;
        return count;
    }

    // Without a name the display_name key is left out entirely rather than set to null, which lets
    // a scenario cover addresses that have none.
    static nlohmann::json address(std::string id, std::string email,
                                  std::optional<std::string> name = std::nullopt) {
        nlohmann::json made = {{"address_id", id}, {"email", email}};
        if (name) made["display_name"] = *name;
        return made;
    }
};

// Two connections in a row. The first gets three addresses, of which a2 is unusable; the second
// gets a3 alone and must find the account and the client registration that the first one left.
TEST_F(VeltroConnectTest, FirstConnectionRegistersSignsInAndImportsEveryUsableAddress) {
    peer.writeScenario(
        {{"addresses",
          {address("a1", "Me@Veltro.example", "Me"), address("a2", "not an address"),
           address("a3", "team@veltro.example")}},
         {"messages",
          {{{"message_id", "m1"}, {"address_id", "a1"}}, {{"message_id", "m2"}, {"address_id", "a3"}}}}});
    auto& model = startWith({});
    int completions = 0;
    connect(model, &completions);

    EXPECT_FALSE(model.error()) << *model.error();
    EXPECT_EQ(defaults->value("veltroClientID").toString(), "client-1");
    ASSERT_EQ(browser->opened().size(), 1u);
    EXPECT_TRUE(browser->opened().front().starts_with(peer.httpsBase() + "/authorize?"));
    EXPECT_EQ(browser->handOvers(), std::vector<HandOver>{HandOver::handedOver});

    ASSERT_EQ(model.state().accounts.size(), 1u);
    const MailAccount& account = model.state().accounts.front();
    EXPECT_EQ(account.provider, MailProvider::veltro);
    EXPECT_EQ(account.name, "Veltro");
    EXPECT_EQ(account.mailbox, "Veltro");
    EXPECT_EQ(account.email, "me@veltro.example");
    // A connected account keeps its addresses in the list checked next; the single remote ID
    // belongs to the older form that the merge tests start from.
    EXPECT_FALSE(account.remoteAddressID);
    EXPECT_EQ(account.addresses, (std::vector<VeltroAddress>{{"a1", "me@veltro.example", "Me"},
                                                             {"a3", "team@veltro.example", std::nullopt}}));
    // One sign-in yields one token, which is stored twice, for reading and for sending.
    EXPECT_EQ(MailKeychain::read(account.id, "imap", secrets), "tok-1");
    EXPECT_EQ(MailKeychain::read(account.id, "smtp", secrets), "tok-1");
    EXPECT_EQ(savedState(personal()).accounts.front().addresses, account.addresses);
    // The count covers imported addresses: three were offered, a2 was dropped, two remain.
    EXPECT_EQ(model.notice(), "Connected Veltro with 2 addresses. 2 messages are ready to explore.");
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(requestsTo("/register"), 1);

    // Reconnecting updates that account in place and keeps its name; the client is reused.
    model.updateState(Aspect::accounts,
                      [](WorkspaceState& state) { state.accounts.front().name = "Work mail"; });
    // a1 is missing this time, so the checks below show that the stored list is replaced and not
    // added to, and that the account's email moves on to a3.
    peer.writeScenario({{"addresses", {address("a3", "Team@Veltro.example")}},
                        {"messages", {{{"message_id", "m2"}, {"address_id", "a3"}}}}});
    connect(model, &completions);
    EXPECT_FALSE(model.error()) << *model.error();
    ASSERT_EQ(model.state().accounts.size(), 1u);
    EXPECT_EQ(model.state().accounts.front().id, account.id);
    EXPECT_EQ(model.state().accounts.front().name, "Work mail");
    EXPECT_EQ(model.state().accounts.front().email, "team@veltro.example");
    EXPECT_EQ(model.state().accounts.front().addresses,
              (std::vector<VeltroAddress>{{"a3", "team@veltro.example", std::nullopt}}));
    // One address: the notice names it as the service spelled it.
    ASSERT_TRUE(model.notice());
    EXPECT_TRUE(model.notice()->starts_with("Connected Veltro with Team@Veltro.example. "))
        << *model.notice();
    // The count runs over the whole test, so 1 means that the second connection sent no
    // registration.
    EXPECT_EQ(requestsTo("/register"), 1);
    EXPECT_EQ(completions, 2);
}

// A refusal on the page comes back through the redirect as an error. The completion callback must
// not run, and the client ID is dropped so that the next attempt starts with a fresh registration.
TEST_F(VeltroConnectTest, CancelOnTheSignInPageForgetsTheClient) {
    peer.writeScenario(
        {{"authorize", {{"error", "access_denied"}}}, {"addresses", {address("a1", "me@veltro.example")}}});
    auto& model = startWith({});
    int completions = 0;
    connect(model, &completions);
    EXPECT_EQ(model.error(), "Veltro sign-in was cancelled.");
    EXPECT_FALSE(defaults->contains("veltroClientID"));
    EXPECT_TRUE(model.state().accounts.empty());
    EXPECT_EQ(completions, 0);

    // The next attempt registers a new client.
    peer.writeScenario({{"addresses", {address("a1", "me@veltro.example")}}});
    connect(model);
    EXPECT_FALSE(model.error()) << *model.error();
    // Two in total: one from the refused attempt and one from this attempt.
    EXPECT_EQ(requestsTo("/register"), 2);
    EXPECT_EQ(model.state().accounts.size(), 1u);
}

TEST_F(VeltroConnectTest, StopEndsTheWaitForTheBrowser) {
    // The page is recorded as opened but no callback follows, so the model stays in its wait until
    // it is cancelled.
    browser->follow = false;
    peer.writeScenario({{"addresses", {address("a1", "me@veltro.example")}}});
    auto& model = startWith({});
    model.connectVeltro();
    // Cancelling before the page was opened would test a stop during an earlier step instead of
    // the wait for the browser.
    ASSERT_TRUE(waitUntil([&] { return !browser->opened().empty(); }));
    EXPECT_EQ(model.busy(), "Connecting Veltro…");
    model.cancel();
    ASSERT_TRUE(waitUntil([&] { return !model.busy(); }));
    // A stop by the user is reported as a notice and leaves the error empty, unlike a refusal on
    // the sign-in page.
    EXPECT_EQ(model.notice(), "Stopped. You can retry when you’re ready.");
    EXPECT_FALSE(model.error());
    EXPECT_TRUE(model.state().accounts.empty());
    EXPECT_FALSE(defaults->contains("veltroClientID"));
    // Nobody listens any more: a late callback is not taken.
    EXPECT_EQ(handOverSignInCallback({"brevant", "brevant://oauth?code=x&state=y"}, server, "brevant", 1000),
              HandOver::nobodyWaits);
}

// The sign-in itself succeeds here and the failure comes afterwards, from the address list. That
// is why the client ID is kept, while neither an account nor a token is stored.
TEST_F(VeltroConnectTest, NoUsableAddressStoresNothingForTheAccount) {
    peer.writeScenario({{"addresses", {address("a1", "no address here")}}});
    auto& model = startWith({});
    connect(model);
    EXPECT_EQ(model.error(),
              "Your Veltro account has no Inbox mailboxes yet. Add one in Veltro, then connect again.");
    EXPECT_TRUE(model.state().accounts.empty());
    EXPECT_TRUE(secrets.items().empty());
    EXPECT_EQ(defaults->value("veltroClientID").toString(), "client-1");
}

// The model starts in the sample, yet the account must land in the personal workspace. Both saved
// files are checked, so an account written to the sample would be noticed.
TEST_F(VeltroConnectTest, FromTheSampleTheUsersWorkspaceOpensFirst) {
    peer.writeScenario({{"addresses", {address("a1", "me@veltro.example")}}});
    auto& model = startWith({}, {"--demo"});
    ASSERT_TRUE(model.isDemo());
    connect(model);
    EXPECT_FALSE(model.error()) << *model.error();
    EXPECT_FALSE(model.isDemo());
    EXPECT_EQ(savedState(personal()).accounts.size(), 1u);
    EXPECT_TRUE(savedState(sample()).accounts.empty());
}

TEST_F(VeltroConnectTest, AFailedSwitchFromTheSampleConnectsNothing) {
    peer.writeScenario({{"addresses", {address("a1", "me@veltro.example")}}});
    auto& model = startWith({}, {"--demo"});
    // The file is damaged after startWith(), which writes a valid one itself. The model has the
    // sample open at this point, so it meets the broken JSON when it switches.
    writeFile(personal() / "workspace.json", "{ not json");
    model.connectVeltro();
    ASSERT_TRUE(waitUntil([&] { return model.error().has_value(); }));
    idle();
    // Gives a connection that wrongly carried on after the error time to show itself; the checks
    // below are about things that must not have happened.
    settle(200);
    EXPECT_TRUE(model.error()->starts_with("Your workspace could not be opened: ")) << *model.error();
    EXPECT_TRUE(model.isDemo());
    EXPECT_FALSE(model.busy());
    EXPECT_TRUE(browser->opened().empty());
    EXPECT_TRUE(savedState(sample()).accounts.empty());
}

// Goes from arguments that hold no callback, through a callback without a listener, to a complete
// hand-over between two threads.
TEST(SignInHandOverTest, OnlyACallbackAddressIsHandedOver) {
    ModelTempFolder folder;
    QString server = QString::fromStdString((folder.path() / "sign-in.socket").string());
    EXPECT_EQ(handOverSignInCallback({"brevant", "--demo"}, server), HandOver::none);
    EXPECT_EQ(handOverSignInCallback({"brevant://oauth?code=1"}, server),
              HandOver::none); // the program itself
    EXPECT_EQ(handOverSignInCallback({"brevant", "https://example.com/"}, server), HandOver::none);
    EXPECT_EQ(handOverSignInCallback({"brevant", "brevant://oauth?code=1"}, server, "brevant", 1000),
              HandOver::nobodyWaits);

    // A left-over socket file is replaced; a second receiver finds the first one answering.
    {
        // Both receivers live in this block, so the path is free again before the left-over file
        // is put there.
        SignInReceiver first(server, "brevant");
        ASSERT_TRUE(first.listen());
        SignInReceiver second(server, "brevant");
        EXPECT_FALSE(second.listen());
    }
    // An ordinary file at the socket's path plays the left-over: nothing answers behind it, so
    // listen() must succeed this time.
    writeFile(folder.path() / "sign-in.socket", "");
    SignInReceiver receiver(server, "brevant");
    ASSERT_TRUE(receiver.listen());
    // Masks out the owner's bits and expects nothing to remain. Mode 0600 would pass, as 0600 &
    // 0077 is 0; mode 0640 would leave 0040 and fail. The callback carries the sign-in code, so
    // other users get no access.
    EXPECT_EQ(std::filesystem::status(folder.path() / "sign-in.socket").permissions() &
                  (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
    HandOver outcome = HandOver::none;
    // The hand-over runs on a second thread because this one has to keep serving the receiver
    // until the callback has arrived. The outcome is read after the join, so the two threads do
    // not race for it.
    std::thread second([&] {
        outcome = handOverSignInCallback({"brevant", "BREVANT://oauth?code=7&state=s"}, server);
    });
    auto task = receiver.next(std::stop_token());
    ASSERT_TRUE(waitUntil([&] { return task.isReady(); }));
    second.join();
    EXPECT_EQ(outcome, HandOver::handedOver);
    // The scheme is matched without regard to case, but the address is passed on exactly as it was
    // received.
    EXPECT_EQ(QCoro::waitFor(std::move(task)), "BREVANT://oauth?code=7&state=s");
}

TEST(SignInCallbackTest, ReadsOneLineOfTheScheme) {
    // An empty expected value means that read() must reject the input.
    struct Case {
        std::string received;
        std::optional<std::string> expected;
    };
    std::vector<Case> cases = {
        {"brevant://oauth?code=1&state=2\n", "brevant://oauth?code=1&state=2"},
        {"Brevant://oauth?code=1\nrest", "Brevant://oauth?code=1"},
        {"brevant://oauth?code=1", std::nullopt},     // no line end yet
        {"https://example.com/\n", std::nullopt},     // another scheme
        {"brevantx://oauth\n", std::nullopt},         // a longer scheme
        {"brevant://oauth?code=1 2\n", std::nullopt}, // a space
        {"brevant://oauth?\x01\n", std::nullopt},     // a control character
        {"brevant://oauth?\xff\n", std::nullopt},     // not text
        {"brevant:" + std::string(SignInCallback::kMaxBytes, 'a') + "\n", std::nullopt},
    };
    // The last case is longer than SignInCallback::kMaxBytes, so a failure message shows just the
    // first 40 characters.
    for (const auto& c : cases)
        EXPECT_EQ(SignInCallback::read(c.received, "brevant"), c.expected) << c.received.substr(0, 40);
    // The counterpart of read(): it adds the line end without which read() takes an address for
    // incomplete.
    EXPECT_EQ(SignInCallback::frame("brevant://x"), "brevant://x\n");
}

// ---- Merge ----

struct VeltroMergeTest : ModelFixture {
    MemorySecretStore secrets;

    // The model's workers read the secrets: it ends before they do.
    ~VeltroMergeTest() override {
        // As in the connection tests, the base fixture would release the model too late, after the
        // secrets are gone.
        if (model) idle();
        model.reset();
    }

    // Builds an account in the older form: one account for each address, identified by
    // remoteAddressID and with no address list.
    MailAccount hosted(std::string email, std::string remote) {
        MailAccount made = account(std::move(email));
        made.provider = MailProvider::veltro;
        made.remoteAddressID = std::move(remote);
        made.mailbox = "Veltro";
        return made;
    }

    // The merge happens while the model starts, so the workspace, the database rows and the
    // secrets must be in place before this call.
    AppModel& startModel() {
        auto env = environment();
        env.secrets = &secrets;
        env.notifier = std::make_shared<FreedesktopNotifier>("unix:path=/nonexistent/brevant-test-bus");
        model = std::make_unique<AppModel>(env);
        idle();
        return *model;
    }

    // The age is subtracted from the fixture's clock, so a larger number means an older message.
    // The owner's ID is what the merge has to rewrite.
    MailMessage stored(std::string id, const MailAccount& owner, double age) {
        MailMessage made = message(std::move(id), "ada@example.com", time->now().adding(-age));
        made.accountID = owner.id;
        return made;
    }
};

// Four accounts go in and three come out. The first two hosted ones share a token and are folded
// into the earlier one, the third has a token of its own, and the IMAP account must pass through
// untouched.
TEST_F(VeltroMergeTest, AccountsOfOneSignInBecomeOneAndEveryRowMoves) {
    MailAccount first = hosted("a@veltro.example", "addr-a");
    MailAccount second = hosted("b@veltro.example", "addr-b");
    second.syncLimit = 500;
    MailAccount other = hosted("c@veltro.example", "addr-c");
    MailAccount imap = account("me@example.com");
    WorkspaceState state;
    state.accounts = {first, imap, second, other};
    // A send that is still waiting refers to the account about to disappear; it must follow the
    // merge or it would point to nothing.
    ScheduledSend later;
    later.accountID = second.id;
    later.from = "b@veltro.example";
    later.sendAt = time->now().adding(3600);
    state.scheduled = std::vector<ScheduledSend>{later};
    writeState(personal(), state);
    {
        // The block closes this database before the model opens the same one.
        MailDatabase database(personal());
        database.upsert({stored("m1", first, 10), stored("m2", second, 20), stored("m3", second, 30),
                         stored("m4", second, 40), stored("m5", imap, 50)});
        // m3 is hidden by being absent from the set of visible IDs for its account.
        database.setVisibleMessages(second.id, std::set<std::string>{"m2", "m4"}); // m3 hidden
        database.setSpam(std::nullopt, {"m4"}, true);                              // m4 spam
    }
    // The equal token is what marks the two accounts as one sign-in; the addresses alone do not
    // tell. The third account gets a different token and therefore stays separate.
    MailKeychain::save("tok-A", first.id, "imap", secrets);
    MailKeychain::save("tok-A", first.id, "smtp", secrets);
    MailKeychain::save("tok-A", second.id, "imap", secrets);
    MailKeychain::save("tok-A", second.id, "smtp", secrets);
    MailKeychain::save("tok-C", other.id, "imap", secrets);

    auto& model = startModel();
    EXPECT_FALSE(model.error()) << *model.error();
    const auto& accounts = model.state().accounts;
    ASSERT_EQ(accounts.size(), 3u);
    EXPECT_EQ(accounts[0].id, first.id);
    EXPECT_EQ(accounts[0].name, "Veltro");
    // Each folded account turns into one entry: its remote ID, its email, and its former name
    // "Work" as the display name, while the merged account itself is called "Veltro".
    EXPECT_EQ(accounts[0].addresses, (std::vector<VeltroAddress>{{"addr-a", "a@veltro.example", "Work"},
                                                                 {"addr-b", "b@veltro.example", "Work"}}));
    EXPECT_EQ(accounts[0].mergedIDs, std::vector<UUID>{second.id});
    // The limit of 500 was set on the folded account and must survive on the one that remains.
    EXPECT_EQ(accounts[0].syncLimit, 500);
    EXPECT_EQ(accounts[1].id, imap.id);
    // The merged account keeps the first slot and the second one's slot closes, so this account
    // moves from index 3 to 2.
    EXPECT_EQ(accounts[2].id, other.id);
    // An account with nothing to merge with is still converted to the form with an address list.
    EXPECT_TRUE(accounts[2].addresses);
    EXPECT_EQ(savedState(personal()).accounts, accounts);
    EXPECT_EQ(model.state().scheduled->front().accountID, first.id);

    // Visible, hidden and spam rows alike now belong to the merged account.
    for (const auto& message : model.messages())
        if (message.id != "m5") {
            EXPECT_EQ(message.accountID, first.id) << message.id;
        }
    // The database is asked directly because m3 and m4 do not appear among the model's messages,
    // so a row left behind there would go unnoticed.
    MailDatabase database(personal());
    for (std::string id : {"m2", "m3", "m4"})
        EXPECT_EQ(database.message(id)->accountID, first.id) << id;
    EXPECT_TRUE(database.indexedMessageIDs(second.id).empty());
    EXPECT_EQ(database.message("m5")->accountID, imap.id);
    // Hidden and spam rows stay out of sight.
    std::set<std::string> visible;
    for (const auto& message : model.messages())
        visible.insert(message.id);
    EXPECT_EQ(visible, (std::set<std::string>{"m1", "m2", "m5"}));

    // The folded account's keyring items are gone; the others stay.
    EXPECT_THROW(MailKeychain::read(second.id, "imap", secrets), BrevantError);
    EXPECT_THROW(MailKeychain::read(second.id, "smtp", secrets), BrevantError);
    EXPECT_EQ(MailKeychain::read(first.id, "imap", secrets), "tok-A");
    EXPECT_EQ(MailKeychain::read(other.id, "imap", secrets), "tok-C");

    // The backups are made once.
    auto knowledge = personal() / "knowledge-before-veltro-merge.sqlite";
    auto workspace = personal() / "workspace-before-veltro-merge.json";
    ASSERT_TRUE(std::filesystem::exists(knowledge));
    ASSERT_TRUE(std::filesystem::exists(workspace));
    EXPECT_EQ(savedState(personal()).accounts.size(), 3u);
    // Replaces the backup with a marker: if the next start made the backup again, the marker would
    // be lost.
    writeFile(workspace, "kept");
    // The local reference named model hides the fixture's member, hence this->. After the reset
    // that reference and accounts are dangling and must not be used.
    this->model.reset();
    WorkspaceState again = savedState(personal());
    // One more account in the older form gives the second start something to convert. It has no
    // stored token, so it stays separate: three accounts plus one make four.
    again.accounts.push_back(hosted("d@veltro.example", "addr-d"));
    writeState(personal(), again);
    auto& reloaded = startModel();
    EXPECT_EQ(reloaded.state().accounts.size(), 4u);
    EXPECT_TRUE(reloaded.state().accounts.back().addresses);
    EXPECT_EQ(readFile(workspace), "kept");
}

// The hosted account already has the current form, so the start must leave the accounts as they
// are and write no backup files.
TEST_F(VeltroMergeTest, NothingToMergeMakesNoBackup) {
    MailAccount current = hosted("a@veltro.example", "addr-a");
    // hosted() sets the remote ID of the older form; clearing it and filling the list gives the
    // form that a connection stores today.
    current.remoteAddressID.reset();
    current.addresses = std::vector<VeltroAddress>{{"addr-a", "a@veltro.example", std::nullopt}};
    WorkspaceState state;
    state.accounts = {current, account("me@example.com")};
    writeState(personal(), state);
    auto& model = startModel();
    EXPECT_EQ(model.state().accounts, state.accounts);
    EXPECT_FALSE(std::filesystem::exists(personal() / "knowledge-before-veltro-merge.sqlite"));
    EXPECT_FALSE(std::filesystem::exists(personal() / "workspace-before-veltro-merge.json"));
}

} // namespace
} // namespace brevant::testing
