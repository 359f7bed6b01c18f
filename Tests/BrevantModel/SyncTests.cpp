// Account sync against a real Dovecot: notices, joined failures, a rebuilt
// inbox, filters that hide without deleting, cancellation between accounts,
// one sync of an account at a time, and accounts removed mid-sync.

#include "SyncTestSupport.h"
#include "VeltroPeer.h"

#include <gmock/gmock.h>

using namespace brevant;
using namespace brevant::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using SyncTest = SyncMailFixture;

// Counts what the model shows, not what is stored. The filter tests below rely on that difference:
// they compare this number with the size of storedIDs, which still includes hidden mail.
std::size_t countOf(const AppModel& model, const UUID& account) {
    std::size_t count = 0;
    for (const auto& message : model.messages())
        if (message.accountID == account) ++count;
    return count;
}

// The tests that use this port need nothing to listen on it, so that connecting the account's IMAP
// side fails and yields an error line.
int closedPort() {
    return freePort();
}

TEST_F(SyncTest, ForegroundSyncImportsInboxAndSentRecordsTheAccountAndSaysSo) {
    // Three inbox messages and two sent ones make the five that the notice and countOf must both
    // report, so one sync has to cover both mailboxes.
    server->put("INBOX", syncMailMessages(1, 3));
    server->save("Sent", syncMailMessage(10, "test@example.com", "friend@example.com"));
    server->save("Sent", syncMailMessage(11, "test@example.com", "friend@example.com"));
    auto& model = start();
    auto account = dovecotAccount("Work", "test@example.com");
    addAccounts({account});

    syncNow();
    EXPECT_EQ(model.error(), std::nullopt);
    EXPECT_EQ(model.notice(), "Added 5 messages to your knowledge base.");
    EXPECT_EQ(countOf(model, account.id), 5u);
    const MailAccount* recorded = stored(account.id);
    ASSERT_TRUE(recorded);
    // The times compare equal only because the clock belongs to the fixture and has not moved
    // since the sync recorded its time.
    EXPECT_EQ(recorded->lastSync, time->now());
    EXPECT_EQ(recorded->uidValidity, validity("INBOX"));
    EXPECT_EQ(recorded->sentMailbox, "Sent");
    EXPECT_EQ(recorded->sentValidity, validity("Sent"));
    // Recorded and saved.
    EXPECT_EQ(savedState(personal()).accounts.front(), *recorded);
    std::size_t sentCount = 0;
    // A stored id starts with the account id, then the mailbox, so the prefix tells the two sent
    // messages from the three in the inbox.
    for (const auto& id : storedIDs(account.id))
        if (id.starts_with(account.id.string() + "/Sent/")) ++sentCount;
    EXPECT_EQ(sentCount, 2u);

    // Nothing new: up to date.
    syncNow();
    EXPECT_EQ(model.notice(), "Your knowledge base is up to date.");

    // A quiet background sync adds the new message and never sets a notice.
    model.dismissBanner();
    // The banner was cleared just before, so the empty notice below is the quiet sync's doing and
    // not a leftover of the foreground one.
    server->save("INBOX", syncMailMessage(4));
    // Passing nullopt names no accounts and leaves the model to take its own. The return value is
    // the failure, so a null pointer means the sync went through.
    EXPECT_EQ(syncAccountsNow(std::nullopt, true, true), nullptr);
    EXPECT_EQ(countOf(model, account.id), 6u);
    EXPECT_EQ(model.notice(), std::nullopt);
    EXPECT_EQ(model.error(), std::nullopt);
}

TEST_F(SyncTest, FailuresAreJoinedOneLinePerAccountAndDoNotStopTheOthers) {
    server->put("INBOX", syncMailMessages(1, 2));
    auto& model = start();
    // The accounts are added in the order failing, working, failing, switched off. That puts a
    // good account between two failures and shows that the first failure does not end the run.
    auto work = dovecotAccount("Work", "work@example.com");
    work.imapPort = closedPort();
    auto good = dovecotAccount("Good", "good@example.com");
    // With an empty name the error line has to fall back on the email address. The last argument
    // leaves the account without a password, which gives a second kind of failure beside the
    // refused connection.
    auto unnamed = dovecotAccount("", "second@example.com", "INBOX", false);
    auto disabled = dovecotAccount("Off", "off@example.com");
    disabled.enabled = false;
    // If the disabled account were tried after all, its closed port would add a third error line
    // and the newline count below would be 4 instead of 2.
    disabled.imapPort = closedPort();
    addAccounts({work, good, unnamed, disabled});

    syncNow();
    ASSERT_TRUE(model.error());
    EXPECT_THAT(*model.error(), StartsWith("Work: "));
    EXPECT_THAT(
        *model.error(),
        HasSubstr("\n\nsecond@example.com: This account needs a password. Open Connections to add it."));
    // Two failures are joined by one blank line, which is two newline characters. A line break
    // inside either message would also change this count.
    EXPECT_EQ(std::count(model.error()->begin(), model.error()->end(), '\n'), 2) << *model.error();
    // An error suppresses the notice, even though the good account did add two messages.
    EXPECT_EQ(model.notice(), std::nullopt);
    // The account between the two failures was synced and recorded.
    EXPECT_EQ(countOf(model, good.id), 2u);
    EXPECT_TRUE(stored(good.id)->lastSync);
    EXPECT_FALSE(stored(work.id)->lastSync);
    EXPECT_FALSE(stored(disabled.id)->lastSync);
}

TEST_F(SyncTest, UnavailableWorkspaceAndSampleMode) {
    // A workspace folder that cannot be opened: no knowledge base.
    writeFile(personal(), "not a folder");
    auto& model = start();
    // Clears whatever start-up reported, so the error checked below can only come from the sync.
    model.dismissBanner();
    syncNow();
    EXPECT_EQ(model.error(), "The local workspace is unavailable. Reopen Brevant and try again.");

    auto& sample = start({"--demo"});
    // The checks follow with no wait in between: in sample mode the call sets its notice and
    // returns without becoming busy.
    sample.sync();
    EXPECT_EQ(sample.busy(), std::nullopt);
    EXPECT_EQ(sample.notice(),
              "Sample mode uses fictional mail. Switch to your workspace to connect an account.");
}

TEST_F(SyncTest, NoEnabledAccountIsUpToDate) {
    auto& model = start();
    syncNow();
    EXPECT_EQ(model.notice(), "Your knowledge base is up to date.");
    // An empty list is not the same as nullopt: it asks for no accounts at all, and that counts as
    // success.
    EXPECT_EQ(syncAccountsNow(std::vector<MailAccount>{}, false, false), nullptr);
}

// A mailbox's UIDVALIDITY tells whether its old UIDs still mean the same messages. When the inbox
// gets a new one, the mail stored under the old value has to go, along with everything derived
// from it, while the Sent mailbox keeps its own validity and its mail.
TEST_F(SyncTest, RebuiltInboxClearsItsOwnMailAndTheChatAndKeepsSentMail) {
    server->createMailbox("Work");
    server->put("Work", syncMailMessages(1, 3));
    server->save("Sent", syncMailMessage(10, "test@example.com", "friend@example.com"));
    auto& model = start();
    auto account = dovecotAccount("Work", "test@example.com", "Work");
    addAccounts({account});
    syncNow();
    ASSERT_EQ(model.notice(), "Added 4 messages to your knowledge base.");
    // Taken as a copy, because the second sync overwrites the account's recorded validity and the
    // old value is needed for the prefix check.
    std::string oldValidity = *stored(account.id)->uidValidity;

    // Chat, reply drafts and summaries derived from the old mail.
    model.updateState(Aspect::chat | Aspect::briefing, [&](WorkspaceState& state) {
        state.chat.emplace_back("user", "What is new?", std::vector<Source>{}, false, std::nullopt, *time);
        state.replies =
            std::vector<ChatEntry>{ChatEntry("assistant", "Draft", {}, false, std::nullopt, *time)};
        state.briefing = ProfileSummary("Today", {}, *time);
    });

    server->recreate("Work");
    server->put("Work", syncMailMessages(20, 2));
    // Guards the test itself: if the server gave the new mailbox the same validity, the sync would
    // have no rebuild to detect and the checks below would mean nothing.
    ASSERT_NE(validity("Work"), oldValidity);
    syncNow();
    EXPECT_EQ(model.error(), std::nullopt);
    // Only the two new messages count. The sent message was already stored by the first sync and
    // is not added again.
    EXPECT_EQ(model.notice(), "Added 2 messages to your knowledge base.");
    EXPECT_EQ(stored(account.id)->uidValidity, validity("Work"));
    auto ids = storedIDs(account.id);
    std::size_t inbox = 0, sent = 0;
    for (const auto& id : ids) {
        // An id carries the validity after the mailbox name, so this catches a message of the old
        // mailbox that was left behind, whatever its UID.
        EXPECT_FALSE(id.starts_with(account.id.string() + "/Work/" + oldValidity + "/")) << id;
        if (id.starts_with(account.id.string() + "/Work/")) ++inbox;
        if (id.starts_with(account.id.string() + "/Sent/")) ++sent;
    }
    EXPECT_EQ(inbox, 2u);
    EXPECT_EQ(sent, 1u);
    EXPECT_TRUE(model.state().chat.empty());
    // Reply drafts are cleared to no value at all, whereas the chat becomes an empty list.
    EXPECT_EQ(model.state().replies, std::nullopt);
    EXPECT_EQ(model.state().briefing, std::nullopt);
    EXPECT_EQ(countOf(model, account.id), 3u);
}

// Mail and account state are saved separately, so a process can end with the new mail stored and
// the old validity still on record. The test builds that situation by putting an older saved state
// back under a newer mail store.
TEST_F(SyncTest, MailStoredUnderANewValidityOutlivesACrashBeforeItWasSaved) {
    server->createMailbox("Work");
    server->put("Work", syncMailMessages(1, 3));
    auto& first = start();
    auto account = dovecotAccount("Work", "test@example.com", "Work");
    addAccounts({account});
    syncNow();
    ASSERT_EQ(first.notice(), "Added 3 messages to your knowledge base.");
    std::string oldValidity = *stored(account.id)->uidValidity;
    // The state on disk as it was before the rebuild. Written back later, it makes the restarted
    // model believe in the old validity.
    WorkspaceState beforeRebuild = savedState(personal());

    // The inbox is rebuilt on the server; a sync stores its mail under the new
    // validity, and the process ends before that validity was saved.
    server->recreate("Work");
    server->put("Work", syncMailMessages(20, 2));
    syncNow();
    ASSERT_EQ(stored(account.id)->uidValidity, validity("Work"));
    auto rebuilt = storedIDs(account.id);
    ASSERT_EQ(rebuilt.size(), 2u);
    // The model has to be gone before the older state is written, or a save of its own could land
    // on top of it. The reference `first` must not be used from here on.
    model.reset();
    writeState(personal(), beforeRebuild);

    // The next sync still sees the old validity: it drops only the old mail.
    auto& second = start();
    // Confirms that the restart really begins with the old validity; otherwise the next sync would
    // have nothing to reconcile.
    ASSERT_EQ(stored(account.id)->uidValidity, oldValidity);
    syncNow();
    EXPECT_EQ(second.error(), std::nullopt);
    EXPECT_EQ(stored(account.id)->uidValidity, validity("Work"));
    // The ids stored before the restart must be exactly those left after it: the two under the new
    // validity stay, and the three under the old one do not come back.
    EXPECT_EQ(storedIDs(account.id), rebuilt);
    EXPECT_EQ(countOf(second, account.id), 2u);
}

TEST_F(SyncTest, RebuiltSentMailboxReplacesOnlySentMail) {
    server->put("INBOX", syncMailMessages(1, 2));
    server->save("Sent", syncMailMessage(10, "test@example.com", "friend@example.com"));
    auto& model = start();
    auto account = dovecotAccount("Work", "test@example.com");
    addAccounts({account});
    syncNow();
    std::string oldSent = *stored(account.id)->sentValidity;
    // This chat entry is a marker. A sync that treated a rebuilt Sent mailbox like a rebuilt inbox
    // would wipe it.
    model.updateState(Aspect::chat, [&](WorkspaceState& state) {
        state.chat.emplace_back("user", "Kept", std::vector<Source>{}, false, std::nullopt, *time);
    });
    server->recreate("Sent");
    server->save("Sent", syncMailMessage(11, "test@example.com", "friend@example.com"));
    syncNow();
    // The two inbox messages were stored before, so only the one message of the new Sent mailbox
    // counts.
    EXPECT_EQ(model.notice(), "Added 1 messages to your knowledge base.");
    EXPECT_EQ(stored(account.id)->sentValidity, validity("Sent"));
    for (const auto& id : storedIDs(account.id))
        EXPECT_FALSE(id.starts_with(account.id.string() + "/Sent/" + oldSent + "/")) << id;
    // Two inbox messages plus the new sent one. A total of 4 would mean the old sent message was
    // kept beside its replacement.
    EXPECT_EQ(countOf(model, account.id), 3u);
    // Only a rebuilt inbox clears the chat.
    EXPECT_EQ(model.state().chat.size(), 1u);
}

TEST_F(SyncTest, FiltersHideWithoutDeletingAndKeepSentMailVisible) {
    server->put("INBOX", syncMailMessages(1, 2, "alice@example.com"));
    server->put("INBOX", syncMailMessages(3, 1, "bob@example.com"));
    server->save("Sent", syncMailMessage(10, "test@example.com", "friend@example.com"));
    auto& model = start();
    auto account = dovecotAccount("Work", "test@example.com");
    addAccounts({account});
    syncNow();
    ASSERT_EQ(countOf(model, account.id), 4u);

    model.updateState(Aspect::accounts, [&](WorkspaceState& state) {
        MailSyncFilter filter;
        filter.sender = "alice@example.com";
        state.accounts.front().syncFilter = filter;
    });
    syncNow();
    EXPECT_EQ(model.notice(), "Your knowledge base is up to date.");
    EXPECT_EQ(countOf(model, account.id), 3u);
    for (const auto& message : model.messages())
        EXPECT_NE(message.sender, "bob@example.com");
    // Bob's message is hidden but still stored, which is why clearing the filter below can bring
    // the count back to 4.
    EXPECT_EQ(storedIDs(account.id).size(), 4u);

    // Without a filter everything shows again.
    model.updateState(Aspect::accounts,
                      [&](WorkspaceState& state) { state.accounts.front().syncFilter.reset(); });
    syncNow();
    EXPECT_EQ(countOf(model, account.id), 4u);
}

TEST_F(SyncTest, ASentMailboxThatIsTheSyncedOneIsSyncedOnceAndStaysVisible) {
    server->save("Sent", syncMailMessage(10, "test@example.com", "friend@example.com"));
    server->save("Sent", syncMailMessage(11, "test@example.com", "friend@example.com"));
    auto& model = start();
    auto account = dovecotAccount("Work", "test@example.com", "Sent");
    addAccounts({account});
    syncNow();
    EXPECT_EQ(model.notice(), "Added 2 messages to your knowledge base.");
    EXPECT_EQ(stored(account.id)->sentMailbox, "Sent");
    // The folder was synced as the account's main mailbox and not a second time as its Sent
    // mailbox, so no separate Sent validity is recorded even though the Sent name is known.
    EXPECT_EQ(stored(account.id)->sentValidity, std::nullopt);

    // A filter no message matches: the stored mail of that folder counts as
    // Sent mail and stays visible.
    model.updateState(Aspect::accounts, [&](WorkspaceState& state) {
        MailSyncFilter filter;
        filter.sender = "nobody@example.com";
        state.accounts.front().syncFilter = filter;
    });
    syncNow();
    EXPECT_EQ(model.notice(), "Your knowledge base is up to date.");
    EXPECT_EQ(countOf(model, account.id), 2u);
}

TEST_F(SyncTest, CancellingDuringTheSecondOfThreeAccountsKeepsTheFirst) {
    server->put("INBOX", syncMailMessages(1, 2));
    server->createMailbox("Big");
    // The 400 messages keep the second account busy long enough for the cancel to arrive while it
    // is still syncing. With a small mailbox it could finish first, and the check that it has no
    // lastSync would fail.
    server->put("Big", syncMailMessages(100, 400));
    server->createMailbox("Third");
    server->put("Third", syncMailMessages(600, 2));
    auto& model = start();
    auto first = dovecotAccount("First", "first@example.com");
    auto second = dovecotAccount("Second", "second@example.com", "Big");
    auto third = dovecotAccount("Third", "third@example.com", "Third");
    addAccounts({first, second, third});

    model.sync();
    // The first account's recorded time is the signal that its turn is over. The accounts run in
    // the order they were added, so the second one is then next or already under way.
    ASSERT_TRUE(waitUntil([&] { return stored(first.id)->lastSync.has_value(); }, 60));
    model.cancel();
    ASSERT_TRUE(waitUntil([&] { return !model.busy(); }, 60));
    // Lets outstanding work and saves finish, since the saved state is read from disk below.
    idle();
    EXPECT_EQ(model.notice(), "Stopped. You can retry when you’re ready.");
    EXPECT_EQ(model.error(), std::nullopt);
    EXPECT_EQ(countOf(model, first.id), 2u);
    EXPECT_FALSE(stored(second.id)->lastSync);
    EXPECT_FALSE(stored(third.id)->lastSync);
    // The third account comes after the cancelled one and must not have been started at all.
    EXPECT_TRUE(storedIDs(third.id).empty());
    auto saved = savedState(personal());
    EXPECT_TRUE(saved.accounts[0].lastSync);
    EXPECT_FALSE(saved.accounts[1].lastSync);
}

TEST_F(SyncTest, SyncsOfOneAccountRunOneAfterTheOther) {
    server->put("INBOX", syncMailMessages(1, 3));
    auto& model = start();
    auto account = dovecotAccount("Work", "test@example.com");
    addAccounts({account});

    model.sync();
    // The foreground sync holds the account; a live sync of it waits.
    auto live = startSyncAccounts(std::vector<MailAccount>{account}, true, true);
    // Gives the second sync time to reach the queue, so that the count of waiting syncs can be
    // read while the first still holds the account.
    settle(20);
    EXPECT_EQ(AppModelTestAccess::syncsWaiting(model, account.id), 1u);
    ASSERT_TRUE(waitUntil([&] { return !model.busy() && live->done; }, 60));
    idle();
    EXPECT_EQ(live->failure, nullptr);
    // Three messages, not six: the live sync ran over the same mailbox afterwards and found them
    // already stored.
    EXPECT_EQ(model.notice(), "Added 3 messages to your knowledge base.");
    EXPECT_EQ(countOf(model, account.id), 3u);
    EXPECT_EQ(AppModelTestAccess::syncsWaiting(model, account.id), 0u);

    // A stopped waiter passes its turn on: the next sync still runs.
    auto holder = startSyncAccounts(std::vector<MailAccount>{account}, true, true);
    auto stopped = ModelTask::make();
    auto waiting = startSyncAccounts(std::vector<MailAccount>{account}, true, true, stopped);
    // Cancelled while `holder` is still ahead of it, so this sync ends in the queue without having
    // had its turn.
    stopped->cancel();
    ASSERT_TRUE(waitUntil([&] { return holder->done && waiting->done; }, 60));
    EXPECT_EQ(failureText(waiting->failure), "Cancelled");
    // If the cancelled waiter still occupied its place in the queue, this sync would wait behind
    // it and not come back.
    EXPECT_EQ(syncAccountsNow(std::nullopt, true, true), nullptr);
}

TEST_F(SyncTest, AnAccountRemovedWhileItSyncsKeepsNothing) {
    server->put("INBOX", syncMailMessages(1, 50));
    auto& model = start();
    auto account = dovecotAccount("Work", "test@example.com");
    addAccounts({account});

    auto running = startSyncAccounts(std::nullopt, true, true);
    // The account disappears from the state while its sync is under way. When that sync finishes
    // it has no account to record anything for, so it must leave neither stored mail nor shown
    // messages.
    model.updateState(Aspect::accounts, [&](WorkspaceState& state) { state.accounts.clear(); });
    ASSERT_TRUE(waitUntil([&] { return running->done; }, 60));
    idle();
    // Removing the account is not reported as a failure of the sync.
    EXPECT_EQ(running->failure, nullptr);
    EXPECT_TRUE(storedIDs(account.id).empty());
    EXPECT_TRUE(model.messages().empty());
}

TEST_F(SyncTest, AHostedAccountSyncsOnceWithoutASentMailbox) {
    VeltroPeer peer;
    // Three messages on the service, but only m1 and m2 belong to address a1. The account below
    // has that address id, so m3 must not be imported and the notice says 2.
    peer.writeScenario(nlohmann::json{
        {"messages", nlohmann::json::array(
                         {{{"message_id", "m1"}, {"address_id", "a1"}, {"raw", syncMailMessage(1)}},
                          {{"message_id", "m2"}, {"address_id", "a1"}, {"raw", syncMailMessage(2)}},
                          {{"message_id", "m3"}, {"address_id", "b2"}, {"raw", syncMailMessage(3)}}})}});
    transport->veltro = peer.client();
    auto& model = start();
    MailAccount hosted;
    hosted.name = "Hosted";
    hosted.email = "me@veltro.example";
    hosted.provider = MailProvider::veltro;
    hosted.remoteAddressID = "a1";
    // The token is filed under the account's id, so it has to be saved with the same id the
    // account is then added with.
    MailKeychain::save("tok-1", hosted.id, "imap", *secrets);
    addAccounts({hosted});
    // Drops the requests logged so far, so that the listings counted at the end come from this one
    // sync.
    peer.clearLog();
    syncNow();
    EXPECT_EQ(model.error(), std::nullopt);
    EXPECT_EQ(model.notice(), "Added 2 messages to your knowledge base.");
    EXPECT_EQ(stored(hosted.id)->sentMailbox, std::nullopt);
    EXPECT_EQ(stored(hosted.id)->sentValidity, std::nullopt);
    // The hosted mailbox records a validity like an IMAP one, although it has no Sent counterpart.
    EXPECT_TRUE(stored(hosted.id)->uidValidity);
    for (const auto& id : storedIDs(hosted.id))
        EXPECT_TRUE(id.starts_with(hosted.id.string() + "/veltro/")) << id;
    // One listing of the service's messages: the mailbox was synced once.
    std::size_t listings = 0;
    // Entries without a path count as an empty string here and simply do not match.
    for (const auto& request : peer.requests())
        if (request.value("path", "") == "/api/brevant/v1/messages") ++listings;
    EXPECT_EQ(listings, 1u);
}

} // namespace

// Syncs that start where the last one left each folder show and hide what a
// sync of the whole folders would.
TEST_F(SyncTest, SyncsFromWhereTheLastLeftKeepAFiltersHidingAndShowNewMatches) {
    server->put("INBOX", syncMailMessages(1, 2, "alice@example.com"));
    server->put("INBOX", syncMailMessages(3, 1, "bob@example.com"));
    server->save("Sent", syncMailMessage(10, "test@example.com", "friend@example.com"));
    auto& model = start();
    auto account = dovecotAccount("Work", "test@example.com");
    addAccounts({account});
    syncNow();
    ASSERT_EQ(countOf(model, account.id), 4u);
    model.updateState(Aspect::accounts, [&](WorkspaceState& state) {
        MailSyncFilter filter;
        filter.sender = "alice@example.com";
        state.accounts.front().syncFilter = filter;
    });
    syncNow();
    EXPECT_EQ(countOf(model, account.id), 3u);
    // Both folders must have a checkpoint by now. Without them the syncs below would read the
    // whole folders again and the test would not cover continuing from where the last one left
    // off.
    ASSERT_TRUE(stored(account.id)->syncCheckpoint);
    ASSERT_TRUE(stored(account.id)->sentCheckpoint);
    EXPECT_EQ(savedState(personal()).accounts.front(), *stored(account.id));

    // Nothing new: Bob's message stays hidden, everything else shown.
    syncNow();
    EXPECT_EQ(model.notice(), "Your knowledge base is up to date.");
    EXPECT_EQ(countOf(model, account.id), 3u);
    for (const auto& message : model.messages())
        EXPECT_NE(message.sender, "bob@example.com");

    // New mail: what matches shows, the rest is not fetched; new Sent mail shows.
    server->save("INBOX", syncMailMessage(4, "alice@example.com"));
    server->save("INBOX", syncMailMessage(5, "bob@example.com"));
    server->save("Sent", syncMailMessage(11, "test@example.com", "friend@example.com"));
    syncNow();
    // Alice's new message and the new sent one. Bob's second message does not match the filter and
    // is not counted.
    EXPECT_EQ(model.notice(), "Added 2 messages to your knowledge base.");
    EXPECT_EQ(countOf(model, account.id), 5u);
    // Four messages from the first sync plus the two just added. Bob's first one is among them,
    // hidden; his second is still only on the server.
    EXPECT_EQ(storedIDs(account.id).size(), 6u);
    for (const auto& message : model.messages())
        EXPECT_NE(message.sender, "bob@example.com");

    // A message gone from the server no longer matches: hidden, kept, and
    // the Sent mail (unchanged on the server) stays shown.
    ASSERT_EQ(server->doveadm({"expunge", "-u", "test", "mailbox", "INBOX", "uid", "1"}).status, 0);
    // The expunged message was Alice's first, so nothing new arrives and one matching message is
    // gone. The shown count drops from 5 to 4, while the store keeps all 6.
    syncNow();
    EXPECT_EQ(countOf(model, account.id), 4u);
    EXPECT_EQ(storedIDs(account.id).size(), 6u);
    std::size_t sentShown = 0;
    for (const auto& message : model.messages())
        if (message.id.starts_with(account.id.string() + "/Sent/")) ++sentShown;
    EXPECT_EQ(sentShown, 2u);

    // Without a filter everything shows again, and Bob's new message comes.
    model.updateState(Aspect::accounts,
                      [&](WorkspaceState& state) { state.accounts.front().syncFilter.reset(); });
    syncNow();
    // Six stored messages, including the expunged one, plus Bob's second, fetched only now. The
    // checkpoint had moved past that message while the filter was on, so dropping the filter must
    // make the sync look at earlier mail again.
    EXPECT_EQ(countOf(model, account.id), 7u);
}
