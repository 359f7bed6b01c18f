// Connecting, editing and removing accounts against a real Dovecot, with the
// in-memory keyring and, in one end-to-end test, gnome-keyring in a private
// D-Bus session.

#include "SyncTestSupport.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace brevant;
using namespace brevant::testing;
using ::testing::HasSubstr;

namespace {

// Adds a count of finished connects to the shared mail fixture. The callback behind it runs only
// for a connect that succeeded and was saved, so failed, stopped and unsaved attempts must leave
// it unchanged.
struct AccountTest : SyncMailFixture {
    int completions = 0;

    // Connects and waits for the foreground operation to end.
    void connectNow(const MailAccount& account, const std::string& imapPassword,
                    const std::string& smtpPassword = "") {
        model->connect(account, imapPassword, smtpPassword, [this] { ++completions; });
        // An expectation, not an assertion: after a timeout the test goes on, and its later checks
        // may fail as a result.
        EXPECT_TRUE(waitUntil([&] { return !model->busy(); }, 60));
        idle();
    }

    // Turns the error thrown for a missing password into nullopt, so tests can compare directly.
    // Any other BrevantError from the read looks like a missing password too.
    std::optional<std::string> secret(const UUID& id, const std::string& kind) {
        try {
            return MailKeychain::read(id, kind, *secrets);
        } catch (const BrevantError&) {
            return std::nullopt;
        }
    }

    // Counts the messages the model shows. With a sync filter set this can be fewer than storedIDs
    // returns, because filtered mail stays stored.
    std::size_t countOf(const UUID& account) const {
        std::size_t count = 0;
        for (const auto& message : model->messages())
            if (message.accountID == account) ++count;
        return count;
    }
};

// A port that accepts connections and never says anything.
class AccountsSilentListener {
public:
    AccountsSilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // The port is left at zero, which lets the kernel pick a free one, and loopback keeps the
        // listener off the network.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 8);
        // getsockname reads back the port the kernel chose. Nothing here calls accept: the kernel
        // completes connections into the backlog, so a client connects and then waits for a
        // greeting that never comes.
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~AccountsSilentListener() { ::close(fd_); }
    int port() const { return port_; }
    // Whether a connection came that was not accepted yet.
    bool connectionWaiting() const {
        // A zero timeout makes this a snapshot. On a listening socket POLLIN means a connection is
        // queued, and since nothing is accepted, one that came earlier normally still shows.
        pollfd waiting{fd_, POLLIN, 0};
        return ::poll(&waiting, 1, 0) > 0;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST_F(AccountTest, ConnectingANewAccountKeepsItsPasswordsAndImportsItsMail) {
    server->put("INBOX", syncMailMessages(1, 3));
    auto& model = start();
    auto account = dovecotAccount("Work", "test@example.com", "INBOX", false);
    // Only the IMAP password is given. The SMTP one is left empty, which for a new account means
    // that both use the same password.
    connectNow(account, DovecotServer::password);
    EXPECT_EQ(model.error(), std::nullopt);
    EXPECT_EQ(model.notice(), "Connected. 3 messages from this account are ready to explore.");
    EXPECT_EQ(completions, 1);
    // A new IMAP password is the SMTP password too.
    EXPECT_EQ(secret(account.id, "imap"), DovecotServer::password);
    EXPECT_EQ(secret(account.id, "smtp"), DovecotServer::password);
    // Named so that a person recognises them in the keyring manager.
    auto labels = secrets->labels();
    // Keyring entries are addressed by the service name and the account id followed by the kind,
    // for example "<id>.imap".
    auto labelOf = [&](const std::string& kind) {
        return labels[SecretAddress{MailKeychain::serviceName(), account.id.string() + "." + kind}];
    };
    EXPECT_EQ(labelOf("imap"), "Brevant: IMAP password for test@example.com");
    EXPECT_EQ(labelOf("smtp"), "Brevant: SMTP password for test@example.com");
    ASSERT_TRUE(stored(account.id));
    EXPECT_TRUE(stored(account.id)->lastSync);
    EXPECT_EQ(savedState(personal()).accounts.size(), 1u);
    EXPECT_EQ(countOf(account.id), 3u);
}

TEST_F(AccountTest, TheNoticeCountsTheAccountsVisibleMessages) {
    server->createMailbox("Empty");
    server->createMailbox("One");
    server->put("One", syncMailMessages(1, 1));
    auto& model = start();
    struct Case {
        std::string mailbox;
        std::string notice;
    };
    // Zero has its own text, while other counts share one wording, hence "1 messages". Both
    // accounts are added to the same workspace, so two completions are expected at the end.
    for (const auto& [mailbox, notice] : std::vector<Case>{
             {"Empty",
              "Connected. No messages were found in the selected history window. You can choose a longer "
              "history or another folder."},
             {"One", "Connected. 1 messages from this account are ready to explore."}}) {
        auto account = dovecotAccount(mailbox, mailbox + "@example.com", mailbox, false);
        connectNow(account, DovecotServer::password);
        EXPECT_EQ(model.notice(), notice) << mailbox;
    }
    EXPECT_EQ(completions, 2);
}

// Each case changes a fresh account and must leave three things as they were: the account list,
// the keyring and the completion count.
TEST_F(AccountTest, FailedConnectionsChangeNothing) {
    auto& model = start();
    struct Case {
        std::string what;
        std::function<void(MailAccount&)> change;
        std::string password;
        std::string error;
    };
    // An empty expected error means that some error must appear but its wording is not checked, as
    // for the wrong password, which is the case meant to be turned down by the server. The Gmail
    // case shows that a password of spaces counts as no password.
    std::vector<Case> cases = {
        {"no password typed or stored", [](MailAccount&) {}, "",
         "This account needs a password. Open Connections to add it."},
        {"only spaces for Gmail", [](MailAccount& a) { a.imapHost = "imap.gmail.com"; }, "   ",
         "Enter your Google app password."},
        {"a password with a line break", [](MailAccount&) {}, "secret\n",
         "The pasted mail password includes a line break. Remove the extra line break and try again."},
        {"a wrong password", [](MailAccount&) {}, "wrong", ""},
    };
    for (const auto& each : cases) {
        auto account = dovecotAccount("Work", "test@example.com", "INBOX", false);
        each.change(account);
        connectNow(account, each.password);
        ASSERT_TRUE(model.error()) << each.what;
        // The check that an error exists has already been made, so only the fixed texts are
        // compared here.
        if (!each.error.empty()) {
            EXPECT_EQ(model.error(), each.error) << each.what;
        }
        EXPECT_TRUE(model.state().accounts.empty()) << each.what;
        EXPECT_FALSE(secret(account.id, "imap")) << each.what;
    }
    EXPECT_EQ(completions, 0);
}

TEST_F(AccountTest, StoppingDuringTheTestChangesNothing) {
    AccountsSilentListener silent;
    auto& model = start();
    auto account = dovecotAccount("Work", "test@example.com", "INBOX", false);
    account.imapHost = "127.0.0.1";
    // Connects to the silent port, so the connection test hangs until it is stopped.
    account.imapPort = silent.port();
    model.connect(account, "secret", "", [this] { ++completions; });
    // Gives the connect time to reach the server before the stop. Stopping at once could end it
    // before the connection test had begun.
    settle(200);
    model.cancel();
    ASSERT_TRUE(waitUntil([&] { return !model.busy(); }, 30));
    EXPECT_EQ(model.notice(), "Stopped. You can retry when you’re ready.");
    EXPECT_EQ(model.error(), std::nullopt);
    EXPECT_TRUE(model.state().accounts.empty());
    // The typed password must not reach the keyring before the connection test has passed.
    EXPECT_TRUE(secrets->items().empty());
    EXPECT_EQ(completions, 0);
}

// Edits one account twice. The first edit touches only things that do not change which mail is on
// the server, so everything stored stays. The second changes the way the server is reached, so the
// mail is fetched anew and the chat and drafts go.
TEST_F(AccountTest, EditingKeepsOrRebuildsTheStoredMail) {
    server->put("INBOX", syncMailMessages(1, 2));
    auto& model = start();
    auto account = dovecotAccount("Work", "test@example.com", "INBOX", false);
    connectNow(account, DovecotServer::password);
    // Connecting stored the same password for both kinds. A different SMTP password shows later
    // whether an edit with empty fields really leaves it alone.
    MailKeychain::save("smtp only", account.id, "smtp", *secrets);
    // Fills both the chat and the reply drafts, so that their survival or removal can be seen
    // after each edit.
    auto chat = [&] {
        model.updateState(Aspect::chat | Aspect::briefing, [&](WorkspaceState& state) {
            state.chat = {ChatEntry("user", "Question", {}, false, std::nullopt, *time)};
            state.replies =
                std::vector<ChatEntry>{ChatEntry("assistant", "Draft", {}, false, std::nullopt, *time)};
        });
    };
    chat();
    auto before = storedIDs(account.id);

    // Name, filter and SMTP port: mail, chat and drafts stay; the passwords
    // left empty keep the stored ones ("smtp" untouched).
    MailAccount edited = *stored(account.id);
    edited.name = "Renamed";
    edited.smtpPort = 465;
    MailSyncFilter filter;
    // Matches one of the two messages, so the notice counts 1 while both remain stored.
    filter.subject = "Message 1";
    edited.syncFilter = filter;
    connectNow(edited, "");
    EXPECT_EQ(model.error(), std::nullopt);
    EXPECT_EQ(model.notice(), "Connected. 1 messages from this account are ready to explore.");
    // The same ids as before the edit: the filter hides mail from the model but does not delete
    // it.
    EXPECT_EQ(storedIDs(account.id), before);
    EXPECT_EQ(model.state().chat.size(), 1u);
    EXPECT_TRUE(model.state().replies);
    EXPECT_EQ(stored(account.id)->name, "Renamed");
    EXPECT_EQ(secret(account.id, "smtp"), "smtp only");
    EXPECT_EQ(secret(account.id, "imap"), DovecotServer::password);

    // The IMAP port (STARTTLS instead of TLS): the stored mail is rebuilt.
    edited = *stored(account.id);
    // Without this reset the filter would still hide one message, and the notice below could not
    // reach 2.
    edited.syncFilter.reset();
    edited.imapPort = server->imapPort();
    edited.imapSecurity = MailSecurity::startTLS;
    connectNow(edited, "");
    EXPECT_EQ(model.error(), std::nullopt);
    EXPECT_EQ(model.notice(), "Connected. 2 messages from this account are ready to explore.");
    EXPECT_TRUE(model.state().chat.empty());
    // The drafts are gone altogether, not just an empty list.
    EXPECT_EQ(model.state().replies, std::nullopt);
    EXPECT_EQ(storedIDs(account.id).size(), 2u);
    EXPECT_EQ(stored(account.id)->imapPort, server->imapPort());
    // The first connect and both edits each report completion once.
    EXPECT_EQ(completions, 3);
}

// A stored password must not be sent to a host it was not typed for. The rule holds for each
// server on its own: a new IMAP host needs the IMAP password and a new SMTP host the SMTP
// password.
TEST_F(AccountTest, AChangedHostNeedsItsPasswordAgain) {
    server->put("INBOX", syncMailMessages(1, 1));
    auto& model = start();
    auto account = dovecotAccount("Work", "test@example.com", "INBOX", false);
    connectNow(account, DovecotServer::password);
    MailKeychain::save("smtp secret", account.id, "smtp", *secrets);

    MailAccount moved = *stored(account.id);
    // This reaches the same server as localhost, so the hosts are compared by their text, not by
    // where they lead.
    moved.imapHost = "127.0.0.1";
    connectNow(moved, "");
    EXPECT_EQ(model.error(), "The incoming mail server changed. Enter its password again.");
    EXPECT_EQ(stored(account.id)->imapHost, "localhost");

    // Starts again from the stored account, so that only the SMTP host differs and the IMAP check
    // cannot answer first.
    moved = *stored(account.id);
    moved.smtpHost = "smtp.elsewhere.example";
    connectNow(moved, "");
    EXPECT_EQ(model.error(), "The outgoing mail server changed. Enter its password again.");
    EXPECT_EQ(secret(account.id, "smtp"), "smtp secret");
    // The IMAP password may stay empty because its host did not change. Names under .example are
    // reserved and lead to no real server, so connecting does not depend on the SMTP host
    // answering.
    connectNow(moved, "", "new smtp secret");
    EXPECT_EQ(model.error(), std::nullopt);
    EXPECT_EQ(secret(account.id, "smtp"), "new smtp secret");
    EXPECT_EQ(stored(account.id)->smtpHost, "smtp.elsewhere.example");

    // Typed again, the new host is used (and the mail rebuilt for it).
    moved = *stored(account.id);
    moved.imapHost = "127.0.0.1";
    connectNow(moved, DovecotServer::password);
    EXPECT_EQ(model.error(), std::nullopt);
    EXPECT_EQ(stored(account.id)->imapHost, "127.0.0.1");
    EXPECT_EQ(model.notice(), "Connected. 1 messages from this account are ready to explore.");
}

// Prepares a second account whose data must survive, then removes the first. What goes is its
// mail, both passwords, the pins citing its mail and the sends held only on this device. A send
// that already has a remote draft stays.
TEST_F(AccountTest, RemovingAnAccountTakesItsMailSecretsPinsAndLocalSends) {
    server->put("INBOX", syncMailMessages(1, 2));
    auto& model = start();
    auto account = dovecotAccount("Work", "test@example.com", "INBOX", false);
    connectNow(account, DovecotServer::password);
    auto other = dovecotAccount("Other", "other@example.com", "INBOX", false);
    UUID merged = UUID::random();
    // Stops here when nothing was imported, because taking the front of an empty list is
    // undefined.
    ASSERT_FALSE(model.messages().empty())
        << "the sync imported nothing: " << model.error().value_or("no error");
    MailMessage cited = model.messages().front();
    model.updateState(
        Aspect::accounts | Aspect::briefing | Aspect::scheduled | Aspect::chat, [&](WorkspaceState& state) {
            // An id merged into the account counts as the account's own, so a pin that cites mail
            // under it must go as well.
            state.accounts.front().mergedIDs = std::vector<UUID>{merged};
            state.accounts.push_back(other);
            auto pin = [&](std::string id) {
                BriefingItem item(BriefingItem::Kind::action, "Pin", "Detail", std::nullopt, std::nullopt,
                                  {Source(message(id, "a@b.example", time->now()), 1)});
                return item;
            };
            // Three pins: one cites the account's real mail, one the merged id and one the other
            // account. Message ids begin with the account id, and only the third pin may remain.
            state.pinned = std::vector<BriefingItem>{pin(cited.id), pin(merged.string() + "/veltro/1"),
                                                     pin(other.id.string() + "/INBOX/1/1")};
            auto send = [&](UUID owner, std::optional<std::string> remote) {
                MailDraft draft;
                draft.to = "to@example.com";
                draft.subject = "S";
                draft.body = "B";
                ScheduledSend made(owner, "test@example.com", draft, time->now().adding(3600));
                made.remoteDraftID = std::move(remote);
                return made;
            };
            // Two sends belong to the removed account, but only the first lacks a remote draft.
            // The expected rest is "remote-1" and then the other account's send, in their old
            // order.
            state.scheduled = std::vector<ScheduledSend>{send(account.id, std::nullopt),
                                                         send(account.id, std::string("remote-1")),
                                                         send(other.id, std::nullopt)};
            state.chat = {ChatEntry("user", "Question", {}, false, std::nullopt, *time)};
        });
    MailKeychain::save("x", account.id, "smtp", *secrets);

    // Not while a foreground operation runs.
    model.run("Busy", [](TaskHandle task) -> QCoro::Task<void> {
        // The task ends only when its stop token fires, so the model stays busy until cancel is
        // called below.
        Wakeup stopped(task->stopToken());
        co_await stopped.wait();
    });
    model.removeAccount(account.id);
    idle();
    // The refused removal is not queued: both accounts are still there and it must be asked for
    // again.
    EXPECT_EQ(model.state().accounts.size(), 2u);
    model.cancel();
    ASSERT_TRUE(waitUntil([&] { return !model.busy(); }));

    model.removeAccount(account.id);
    // Removal finishes in the background, so both the account entry and the visible mail are
    // waited for.
    ASSERT_TRUE(waitUntil([&] { return model.state().accounts.size() == 1 && model.messages().empty(); }));
    idle();
    EXPECT_EQ(model.error(), std::nullopt);
    EXPECT_EQ(model.state().accounts.front().id, other.id);
    EXPECT_TRUE(storedIDs(account.id).empty());
    EXPECT_TRUE(model.messages().empty());
    EXPECT_FALSE(secret(account.id, "imap"));
    EXPECT_FALSE(secret(account.id, "smtp"));
    ASSERT_TRUE(model.state().pinned);
    ASSERT_EQ(model.state().pinned->size(), 1u);
    EXPECT_EQ(model.state().pinned->front().sources.front().id, other.id.string() + "/INBOX/1/1");
    ASSERT_TRUE(model.state().scheduled);
    ASSERT_EQ(model.state().scheduled->size(), 2u);
    EXPECT_EQ(model.state().scheduled->at(0).remoteDraftID, "remote-1");
    EXPECT_EQ(model.state().scheduled->at(1).accountID, other.id);
    // The whole chat is cleared, although its only entry cites no message.
    EXPECT_TRUE(model.state().chat.empty());
    EXPECT_EQ(savedState(personal()).accounts.size(), 1u);
}

TEST_F(AccountTest, AnAccountRemovedWhileItSyncsLeavesNothingBehind) {
    // A hundred messages make it likely that the removal falls in the middle of the sync. The
    // checks hold for other timings too, so an unlucky run cannot fail because of it.
    server->put("INBOX", syncMailMessages(1, 100));
    auto& model = start();
    auto account = dovecotAccount("Work", "test@example.com");
    addAccounts({account});
    auto running = startSyncAccounts(std::nullopt, true, true);
    settle(30);
    model.removeAccount(account.id);
    // Waits for both the sync and the removal, since either may end first.
    ASSERT_TRUE(waitUntil([&] { return running->done && model.state().accounts.empty(); }, 60));
    idle();
    // Leaves time for a late write, which would bring mail back after the account has gone.
    settle(100);
    EXPECT_TRUE(storedIDs(account.id).empty());
    EXPECT_TRUE(model.messages().empty());
}

// Four senders come from four accounts, but not one each: the plain one gives 1, the hosted one 2,
// the one with an empty address list 0 and the disabled one 1.
TEST_F(AccountTest, SendingAccountsListEveryAddress) {
    auto& model = start();
    auto plain = dovecotAccount("Plain", "plain@example.com", "INBOX", false);
    auto hosted = dovecotAccount("Hosted", "one@veltro.example", "INBOX", false);
    hosted.provider = MailProvider::veltro;
    hosted.addresses = std::vector<VeltroAddress>{{"a1", "one@veltro.example", std::nullopt},
                                                  {"a2", "two@veltro.example", "Two"}};
    auto empty = hosted;
    empty.id = UUID::random();
    // A list that is present but empty gives no sender. The account does not fall back to its own
    // email address.
    empty.addresses = std::vector<VeltroAddress>{};
    auto disabled = plain;
    disabled.id = UUID::random();
    disabled.email = "off@example.com";
    disabled.enabled = false;
    addAccounts({plain, hosted, empty, disabled});
    auto senders = model.sendingAccounts();
    ASSERT_EQ(senders.size(), 4u);
    EXPECT_EQ(senders[0].email, "plain@example.com");
    EXPECT_EQ(senders[1].email, "one@veltro.example");
    EXPECT_EQ(senders[1].remoteAddressID, "a1");
    EXPECT_EQ(senders[2].email, "two@veltro.example");
    EXPECT_EQ(senders[2].remoteAddressID, "a2");
    // The enabled flag has no effect here: a disabled account can still be offered as a sender.
    EXPECT_EQ(senders[3].email, "off@example.com");
}

// ---- Honest results ----

TEST_F(AccountTest, AConnectionWhoseSaveFailsImportsNothingAndSaysSo) {
    server->put("INBOX", syncMailMessages(1, 3));
    auto& model = start();
    // A folder where the workspace file should be makes every save fail.
    std::filesystem::remove(personal() / "workspace.json");
    // The inner folder keeps the outer one from being empty, so neither a plain delete nor a
    // rename over it can clear the way for the file.
    std::filesystem::create_directories(personal() / "workspace.json" / "blocker");
    auto account = dovecotAccount("Work", "test@example.com", "INBOX", false);
    connectNow(account, DovecotServer::password);

    ASSERT_TRUE(model.error());
    // Only the start is compared, as the rest gives the reason for the failure.
    EXPECT_THAT(*model.error(), ::testing::StartsWith("Changes could not be saved: "));
    EXPECT_EQ(model.notice(), std::nullopt);
    EXPECT_EQ(completions, 0);
    // Nothing was imported for an account the workspace file does not hold.
    EXPECT_TRUE(storedIDs(account.id).empty());
    EXPECT_EQ(countOf(account.id), 0u);
    // The secrets are kept and the account stays in memory, unsaved, as before.
    EXPECT_EQ(secret(account.id, "imap"), DovecotServer::password);
    ASSERT_TRUE(stored(account.id));
    // Without a last sync the account is seen as never imported, which fits the empty store.
    EXPECT_FALSE(stored(account.id)->lastSync);
}

// Puts a keyring around the fixture's store that can hold calls back and count them by kind and by
// thread. As a member of the derived struct it is destroyed before the base's model, so the
// destructor has to end the model first.
struct SlowKeyringAccountTest : AccountTest {
    SlowKeyring keyring{*secrets};

    // The model's workers read the keyring: it ends before they do.
    ~SlowKeyringAccountTest() override {
        if (model) idle();
        model.reset();
    }

    // Replaces any running model with one that reads through the slow keyring. Called a second
    // time, it acts like a restart: the old model is gone before the new one opens the same
    // workspace.
    AppModel& startWithKeyring() {
        if (model) idle();
        model.reset();
        auto env = environment();
        // Only the address is handed over, so the keyring must outlive the model.
        env.secrets = &keyring;
        model = std::make_unique<AppModel>(env);
        idle();
        return *model;
    }
};

TEST_F(SlowKeyringAccountTest, TheKeyringIsNeverAskedOnTheMainThread) {
    server->put("INBOX", syncMailMessages(1, 2));
    startWithKeyring();
    auto account = dovecotAccount("Work", "test@example.com", "INBOX", false);
    // A new account keeps its passwords, an edit reads them back.
    connectNow(account, DovecotServer::password);
    ASSERT_EQ(model->error(), std::nullopt);
    account.name = "Renamed";
    connectNow(account, "");
    ASSERT_EQ(model->error(), std::nullopt);
    // A sync reads the password.
    server->save("INBOX", syncMailMessage(3));
    syncNow();
    ASSERT_EQ(model->notice(), "Added 1 messages to your knowledge base.");
    // The live watcher of a workspace opened with the account reads it too.
    int reads = keyring.calls("read");
    startWithKeyring();
    ASSERT_TRUE(waitUntil([&] { return keyring.calls("read") > reads; }, 60));
    // So does the removal, which also deletes them.
    model->removeAccount(account.id);
    ASSERT_TRUE(waitUntil([&] { return model->state().accounts.empty(); }, 60));
    idle();

    // These are minimums, because the live watcher also reads at moments the test does not
    // control.
    EXPECT_GE(keyring.calls("add") + keyring.calls("update"), 4);
    EXPECT_GE(keyring.calls("read"), 3);
    // One removal for each kind of password, imap and smtp.
    EXPECT_EQ(keyring.calls("remove"), 2);
    EXPECT_EQ(keyring.callsOnMainThread(), 0);
    EXPECT_FALSE(secret(account.id, "imap"));
}

// Holds a removal halfway and checks what the rest of the model does meanwhile: syncs skip the
// account, connecting it is refused and a switch of workspace waits. After the release, the
// removal completes first and then the switch.
TEST_F(SlowKeyringAccountTest, AnAccountBeingRemovedIsNeitherSyncedNorConnectedAndASwitchWaitsForIt) {
    server->put("INBOX", syncMailMessages(1, 3));
    auto& model = startWithKeyring();
    auto account = dovecotAccount("Work", "test@example.com");
    addAccounts({account});
    syncNow();
    ASSERT_EQ(storedIDs(account.id).size(), 3u);
    // A fourth message waits on the server, so a sync that wrongly included the account would have
    // something to store.
    server->save("INBOX", syncMailMessage(4));

    // The removal deletes the stored mail, then waits for the keyring.
    keyring.holdRemovals();
    model.removeAccount(account.id);
    // One waiting call means that the removal has reached the keyring and stands at the first
    // password.
    ASSERT_TRUE(waitUntil([&] { return keyring.removalsWaiting() == 1; }, 30));
    EXPECT_TRUE(model.isBeingRemoved(account.id));
    EXPECT_TRUE(storedIDs(account.id).empty());
    // The account entry outlives its mail: it goes only after the keyring has answered, which is
    // why the model must mark the account as being removed.
    ASSERT_TRUE(stored(account.id));

    // A sync started now, in the foreground or quietly, stores nothing of it.
    EXPECT_EQ(syncAccountsNow(std::nullopt, true, true), nullptr);
    syncNow();
    // Skipping the account is not an error, so a user who syncs at this moment sees no complaint.
    EXPECT_EQ(model.error(), std::nullopt);
    EXPECT_TRUE(storedIDs(account.id).empty());
    // Connecting or editing it is refused.
    connectNow(account, DovecotServer::password);
    EXPECT_EQ(model.error(), "This account is still being removed. Try again in a moment.");
    EXPECT_EQ(completions, 0);
    // Clears the refusal, so that the check for no error at the end sees only what happened after
    // it.
    model.dismissBanner();

    // A switch to the sample waits until the removal has ended and been saved.
    model.load(true);
    settle(200);
    // Still loading after the pause, and not yet the sample, because the removal is being held.
    EXPECT_TRUE(model.isLoading());
    EXPECT_FALSE(model.isDemo());
    keyring.release();
    ASSERT_TRUE(waitUntil([&] { return !model.isLoading(); }, 60));
    idle();
    EXPECT_TRUE(model.isDemo());
    EXPECT_EQ(model.error(), std::nullopt);
    EXPECT_FALSE(model.isBeingRemoved(account.id));
    EXPECT_EQ(countOf(account.id), 0u);

    // The user's workspace lost the account whole: entry, secrets and mail.
    EXPECT_TRUE(savedState(personal()).accounts.empty());
    EXPECT_FALSE(secret(account.id, "imap"));
    // The model now shows the sample, so the user's own database is opened directly to see that no
    // mail was left.
    MailDatabase personalBase(personal());
    EXPECT_TRUE(personalBase.indexedMessageIDs(account.id).empty());
}

// A stop while the keyring is still asked for the password ends the sync as
// stopped, and the password that comes after it opens no connection.
TEST_F(SlowKeyringAccountTest, AStopWhileThePasswordIsReadEndsTheSyncBeforeItConnects) {
    auto& model = startWithKeyring();
    // With monitoring on, the live watcher could read the password and connect by itself, which
    // would blur both the count of waiting reads and the check for a connection.
    model.updateState(Aspect::preferences,
                      [](WorkspaceState& state) { state.preferences.monitoring = false; });
    AccountsSilentListener silent;
    auto account = dovecotAccount("Work", "test@example.com");
    account.imapPort = silent.port();
    addAccounts({account});

    // The order matters: reads are held before the sync starts, the stop comes while one is
    // waiting, and only then is the password let through.
    keyring.holdReads();
    model.sync();
    ASSERT_TRUE(waitUntil([&] { return keyring.readsWaiting() == 1; }, 30));
    model.cancel();
    // Lets the stop take effect while the read is still blocked, so the password arrives in a sync
    // that is already stopped.
    settle(100);
    keyring.release();
    ASSERT_TRUE(waitUntil([&] { return !model.busy(); }, 60));
    idle();
    EXPECT_EQ(model.notice(), "Stopped. You can retry when you’re ready.");
    EXPECT_EQ(model.error(), std::nullopt);
    EXPECT_FALSE(stored(account.id)->lastSync);
    // The listener never accepts, so a connection opened after the release would still be queued
    // here.
    EXPECT_FALSE(silent.connectionWaiting());
}

// ---- The real keyring ----

bool inAccountsKeyringSession() {
    // Set only for the child process started below. Its presence counts, not its value.
    return std::getenv("BREVANT_ACCOUNTS_IN_KEYRING_SESSION") != nullptr;
}

// Runs the AccountsInKeyringSession tests inside a private D-Bus session with gnome-keyring.
TEST(AccountsKeyring, ConnectAndRemoveThroughGnomeKeyring) {
    QProcess session;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("BREVANT_ACCOUNTS_IN_KEYRING_SESSION", "1");
    session.setProcessEnvironment(environment);
    session.setProcessChannelMode(QProcess::MergedChannels);
    // Starts this same test program again through the session script, with a filter that leaves
    // just the inner tests.
    session.start(QString(BREVANT_SOURCE_DIR) + "/Tests/Peers/keyring/keyring-session.sh",
                  {QString::fromStdString(std::filesystem::read_symlink("/proc/self/exe").string()),
                   "--gtest_filter=AccountsInKeyringSession.*"});
    ASSERT_TRUE(session.waitForFinished(180'000));
    std::string output = session.readAll().toStdString();
    EXPECT_EQ(session.exitCode(), 0) << output;
    // A filter that matches nothing also exits with 0, so the output must show that one test
    // really passed. A skipped test does not change the exit code either, which the next check
    // covers.
    EXPECT_THAT(output, HasSubstr("[  PASSED  ] 1 test"));
    EXPECT_THAT(output, ::testing::Not(HasSubstr("SKIPPED")));
}

using AccountsInKeyringSession = AccountTest;

TEST_F(AccountsInKeyringSession, ConnectSyncAndRemove) {
    // In an ordinary run of the whole program this test is skipped, so it does not touch the
    // keyring of the person running it.
    if (!inAccountsKeyringSession())
        GTEST_SKIP() << "runs inside AccountsKeyring.ConnectAndRemoveThroughGnomeKeyring";
    server->put("INBOX", syncMailMessages(1, 2));
    auto env = environment();
    // Uses the system keyring in place of the fixture's in-memory store. The helper secret() still
    // looks in the in-memory one, so this test reads through MailKeychain without naming a store.
    env.secrets = &SecretStore::system();
    model = std::make_unique<AppModel>(env);
    idle();
    auto account = dovecotAccount("Work", "test@example.com", "INBOX", false);
    connectNow(account, DovecotServer::password);
    EXPECT_EQ(model->error(), std::nullopt);
    EXPECT_EQ(model->notice(), "Connected. 2 messages from this account are ready to explore.");
    EXPECT_EQ(MailKeychain::read(account.id, "imap"), DovecotServer::password);
    QProcess tool;
    // Looks the entry up with a separate program, by the same service and account attributes, so
    // the label is checked as other programs see it.
    tool.start("/usr/bin/secret-tool",
               {"search", "--all", "service", QString::fromStdString(MailKeychain::serviceName()), "account",
                QString::fromStdString(account.id.string() + ".imap")});
    ASSERT_TRUE(tool.waitForFinished(30'000));
    EXPECT_THAT(QString::fromUtf8(tool.readAll()).toStdString(),
                HasSubstr("label = Brevant: IMAP password for test@example.com"));

    // The next sync reads the password back from the keyring.
    server->save("INBOX", syncMailMessage(3));
    syncNow();
    EXPECT_EQ(model->notice(), "Added 1 messages to your knowledge base.");

    model->removeAccount(account.id);
    ASSERT_TRUE(waitUntil([&] { return model->state().accounts.empty() && model->messages().empty(); }));
    idle();
    EXPECT_EQ(model->error(), std::nullopt);
    try {
        // The read has to throw. If it returns, the next line records a failure, and the error
        // text then shows that the password is missing rather than the keyring being out of reach.
        MailKeychain::read(account.id, "imap");
        ADD_FAILURE() << "the password is still in the keyring";
    } catch (const BrevantError& error) {
        EXPECT_EQ(std::string(error.what()), "This account needs a password. Open Connections to add it.");
    }
}

} // namespace
