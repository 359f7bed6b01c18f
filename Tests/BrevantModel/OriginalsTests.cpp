// Originals and attachments: fetched again from a real Dovecot (INBOX and the
// Sent folder) and from the hosted-service stand-in, and the files written
// for saving and previewing, checked on the real file system.

#include "ModelTestSupport.h"

#include "AttachmentFiles.h"
#include "DovecotServer.h"
#include "Keychain.h"
#include "MailTransport.h"
#include "Platform/Text.h"
#include "ProcessRunner.h"
#include "VeltroPeer.h"

#include <qcoro/qcorotask.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <chrono>

using namespace brevant;
using namespace brevant::testing;
namespace fs = std::filesystem;

namespace {

// A message with a text body and the given attachments (name, type, bytes).
std::string messageWithFiles(const std::string& subject,
                             const std::vector<std::tuple<std::string, std::string, std::string>>& files) {
    // The boundary is fixed, so no part may hold a line starting with "--b-originals". File data
    // cannot, because it goes in as base64, whose alphabet has no "-". The subject goes unescaped
    // into the Subject header, the Message-ID and the text, so callers keep it to one plain word.
    std::string boundary = "b-originals";
    std::string raw = "From: Ada <ada@example.com>\r\nTo: test@example.com\r\nSubject: " + subject +
                      "\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + subject +
                      "@example.com>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" +
                      boundary + "\"\r\n\r\n--" + boundary +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe text of " + subject + ".\r\n";
    // Each file becomes one more part, in list order, which is the order the index passed to
    // attachment() counts in. The name is quoted but not escaped, so a quote or backslash in it
    // would break both headers.
    for (const auto& [name, type, data] : files)
        raw += "--" + boundary + "\r\nContent-Type: " + type + "; name=\"" + name +
               "\"\r\nContent-Disposition: attachment; filename=\"" + name +
               "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + text::base64Encode(data) + "\r\n";
    // The extra "--" after the boundary closes the multipart. With no files the message is still
    // multipart, holding just the text part.
    return raw + "--" + boundary + "--\r\n";
}

// Passwords are stored under the account's id, not its address, so a second account made here
// shares the server and user of the first but finds no password.
// TheTransportsAndTheKeyringsSentencesReachTheCaller relies on that.
MailAccount dovecotAccount(const DovecotServer& server) {
    MailAccount account = brevant::testing::account("test@example.com");
    account.imapHost = "localhost";
    account.imapPort = server.imapsPort();
    account.imapSecurity = MailSecurity::tls;
    account.imapUser = DovecotServer::user;
    account.smtpHost = "localhost";
    account.smtpUser = DovecotServer::user;
    return account;
}

// getxattr adds no terminating zero, so the string is built from the returned size. A missing
// attribute, or a value longer than the 512 bytes, gives -1 and reads as an empty string.
std::string originOf(const fs::path& file) {
    char value[512];
    ssize_t size = ::getxattr(file.c_str(), attachments::kOriginAttribute, value, sizeof value);
    return size < 0 ? std::string() : std::string(value, static_cast<std::size_t>(size));
}

// Whether the file system of `folder` takes user extended attributes.
bool takesUserAttributes(const fs::path& folder) {
    fs::path probe = folder / "xattr-probe";
    writeFile(probe, "x");
    bool takes = ::setxattr(probe.c_str(), "user.brevant.probe", "1", 1, 0) == 0;
    // The probe has to go again: the preview test later expects the temporary folder to be empty.
    fs::remove(probe);
    return takes;
}

// lstat looks at the path itself, so a symbolic link would show its own mode and not that of its
// target. The mask drops the file type bits and keeps the permission, setuid, setgid and sticky
// bits.
mode_t permissions(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// While it lives, files of this process cannot grow past 1 KiB: a longer
// write fails part-way with "File too large" (the signal is ignored).
struct SmallFileSizeLimit {
    rlimit before{};
    // By default SIGXFSZ ends the process. Ignored, it lets the write return EFBIG, which the code
    // under test can then report.
    SmallFileSizeLimit() {
        ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &before);
        // Only the soft limit is lowered. The hard limit stays as it was, so the destructor can
        // raise the soft one again without privileges; a lowered hard limit could not be raised by
        // an ordinary user.
        rlimit small = before;
        small.rlim_cur = 1024;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    // The limit holds for the whole process, including files that other threads write, so tests
    // keep this object in a small scope around the one call that should fail.
    ~SmallFileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &before); }
};

// The test's model, its transport and its panels.
struct OriginalsTest : ModelFixture {
    // startWith hands this pointer to the model, so a test that needs another transport, or a
    // hosted client on this one, sets it up before that call.
    std::shared_ptr<MailTransport> transport = std::make_shared<MailTransport>(ProcessRunner::shared());
    std::vector<std::string> proposed;
    // What the save panel returns: a path for a chosen file, nullopt for a cancelled panel. The
    // panel reads it at the moment it is asked, so a test can change it between two saves on the
    // same model.
    std::optional<fs::path> panelAnswer;
    fs::path temporary = folder.path() / "tmp";

    // The state goes to disk before the model is built, because the model gets its accounts from
    // there and not from an argument. A second call destroys the model of the first, so a
    // reference returned earlier must not be used after it.
    AppModel& startWith(const std::vector<MailAccount>& accounts, QStringList arguments = {}) {
        WorkspaceState state;
        state.accounts = accounts;
        writeState(personal(), state);
        fs::create_directories(temporary);
        // The local variable hides the method of the same name even in its own initializer, hence
        // "this->".
        auto environment = this->environment(std::move(arguments));
        environment.transport = transport;
        environment.temporaryFolder = temporary;
        environment.savePanel = [this](const std::string& name) {
            proposed.push_back(name);
            return panelAnswer;
        };
        // The old model goes first. With the assignment below alone, the new one would be built
        // while the old one was still alive on the same workspace.
        model.reset();
        model = std::make_unique<AppModel>(std::move(environment));
        idle();
        return *model;
    }
};

// ---- Originals from Dovecot ----

struct DovecotOriginalsTest : OriginalsTest {
    // Declared before mail, whose initializer asks the running server for its port; members are
    // initialized in the order of their declaration.
    DovecotServer server;
    MailAccount mail = dovecotAccount(server);

    // Runs before any startWith, so the model gets the transport made with this server's CA
    // certificate and finds the password under mail.id. The default transport from the base is
    // replaced, not changed.
    DovecotOriginalsTest() {
        transport = std::make_shared<MailTransport>(ProcessRunner::shared(), server.caCertificate());
        MailKeychain::save(DovecotServer::password, mail.id, "imap", *secrets);
    }

    // The messages the sync imports from one folder of the account.
    std::vector<MailMessage> imported(const std::string& mailbox) {
        // Works on a copy, so the account that startWith stores keeps its own mailbox. The sync
        // goes straight to the transport; the tests then pass the returned messages to the model
        // as arguments.
        MailAccount copy = mail;
        copy.mailbox = mailbox;
        return transport->sync(copy, DovecotServer::password, {}, {}).messages;
    }
};

TEST_F(DovecotOriginalsTest, OriginalsComeFromTheInboxAndFromTheSentFolderTheyWereImportedFrom) {
    server.save("INBOX",
                messageWithFiles("inbound", {{"report.pdf", "application/pdf", "%PDF-1.4 inbound"}}));
    server.save("Sent", messageWithFiles("outbound", {{"notes.txt", "text/plain", "sent notes"}}));
    auto inbox = imported("INBOX");
    auto sent = imported("Sent");
    ASSERT_EQ(inbox.size(), 1u);
    ASSERT_EQ(sent.size(), 1u);
    // Set after the imports but before startWith, which writes the account to disk. Without it the
    // model could not tell that the second message belongs to the Sent folder, which is the case
    // the next test checks.
    mail.sentMailbox = "Sent";
    auto& model = startWith({mail});

    auto fromInbox = finish(model.original(inbox[0]));
    ASSERT_TRUE(fromInbox);
    EXPECT_NE(fromInbox->text.find("The text of inbound."), std::string::npos);
    ASSERT_EQ(fromInbox->files.size(), 1u);
    EXPECT_EQ(fromInbox->files[0].name, "report.pdf");
    EXPECT_EQ(fromInbox->files[0].data, "%PDF-1.4 inbound");

    auto fromSent = finish(model.original(sent[0]));
    ASSERT_TRUE(fromSent);
    EXPECT_NE(fromSent->text.find("The text of outbound."), std::string::npos);
    ASSERT_EQ(fromSent->files.size(), 1u);
    EXPECT_EQ(fromSent->files[0].data, "sent notes");

    auto file = finish(model.attachment(0, sent[0]));
    EXPECT_EQ(file.name, "notes.txt");
    EXPECT_EQ(file.type, "text/plain");
    // Fetching sets no status, error or notice.
    EXPECT_FALSE(model.busy());
    EXPECT_FALSE(model.error());
    EXPECT_FALSE(model.notice());
}

TEST_F(DovecotOriginalsTest, TheTransportsAndTheKeyringsSentencesReachTheCaller) {
    server.save("INBOX", messageWithFiles("first", {{"a.txt", "text/plain", "A"}}));
    server.save("Sent", messageWithFiles("sent", {}));
    auto inbox = imported("INBOX");
    auto sent = imported("Sent");
    ASSERT_EQ(inbox.size(), 1u);
    ASSERT_EQ(sent.size(), 1u);

    // A new id with nothing saved for it in the secrets.
    MailAccount withoutPassword = dovecotAccount(server);
    MailMessage orphan = inbox[0];
    orphan.accountID = withoutPassword.id;
    // Swaps the account part of the id and keeps the rest: "<first id>/INBOX/…" becomes "<second
    // id>/INBOX/…". The message then belongs to the second account in both fields, so the missing
    // password is what stops the fetch.
    orphan.id = withoutPassword.id.string() + orphan.id.substr(mail.id.string().size());
    // The Sent folder is no longer known for the account.
    auto& model = startWith({mail, withoutPassword});
    expectSentence(model.original(sent[0]), "This email is from a folder Brevant no longer syncs.");
    expectSentence(model.original(orphan), "This account needs a password. Open Connections to add it.");
    expectSentence(model.attachment(0, orphan), "This account needs a password. Open Connections to add it.");

    // Gone from the server.
    ASSERT_EQ(server.doveadm({"expunge", "-u", DovecotServer::user, "mailbox", "INBOX", "all"}).status, 0);
    // Comes last because it empties the INBOX. The message in hand still carries the id of the
    // expunged mail.
    expectSentence(model.original(inbox[0]),
                   "The email is no longer on the server, or the folder was rebuilt.");
    // The sentences travel in the exception to the caller; the model's own error stays unset.
    EXPECT_FALSE(model.error());
}

TEST_F(DovecotOriginalsTest, AttachmentsAreFoundByIndexAndRecordedName) {
    server.save("INBOX", messageWithFiles("files", {{"same.txt", "text/plain", "first"},
                                                    {"other.txt", "text/plain", "other"},
                                                    {"same.txt", "text/plain", "second"}}));
    auto inbox = imported("INBOX");
    ASSERT_EQ(inbox.size(), 1u);
    ASSERT_EQ(inbox[0].attachments, (std::vector<std::string>{"same.txt", "other.txt", "same.txt"}));
    auto& model = startWith({mail});

    // Two files are called same.txt. The recorded name at index 2 agrees with the file at index 2,
    // so that one is taken and not the first of the name.
    EXPECT_EQ(finish(model.attachment(2, inbox[0])).data, "second");
    EXPECT_EQ(finish(model.attachment(1, inbox[0])).data, "other");
    // The import recorded other names: the file is found by its recorded name.
    MailMessage renamed = inbox[0];
    // The index now counts in this shorter list. Index 0 records other.txt while file 0 is
    // same.txt, so the name decides. Index 1 records same.txt while file 1 is other.txt, so the
    // first same.txt is taken, with the data "first".
    renamed.attachments = {"other.txt", "same.txt"};
    EXPECT_EQ(finish(model.attachment(0, renamed)).data, "other");
    EXPECT_EQ(finish(model.attachment(1, renamed)).data, "first");
    renamed.attachments = {"missing.txt"};
    expectSentence(model.attachment(0, renamed),
                   "That attachment isn’t in the original on your mail server anymore.");
    // Index 7 is past the recorded names and past the files, and ends in the same sentence as a
    // missing name.
    expectSentence(model.attachment(7, inbox[0]),
                   "That attachment isn’t in the original on your mail server anymore.");
}

// ---- The hosted service ----

TEST_F(OriginalsTest, AHostedAccountsOriginalComesFromTheServiceAndAStopEndsTheDownload) {
    VeltroPeer peer;
    transport->veltro = peer.client();
    MailAccount hosted = brevant::testing::account("me@veltro.example");
    hosted.provider = MailProvider::veltro;
    hosted.remoteAddressID = "addr-1";
    // The hosted account's token is kept in the same "imap" slot that holds the password of an
    // IMAP account.
    MailKeychain::save("tok-1", hosted.id, "imap", *secrets);
    std::string raw = messageWithFiles("hosted", {{"plan.txt", "text/plain", "the plan"}});
    nlohmann::json entry = {{"message_id", "m1"}, {"address_id", "addr-1"}, {"raw", raw}};
    nlohmann::json scenario = {{"messages", nlohmann::json::array({entry})}};
    peer.writeScenario(scenario);
    MailMessage message =
        brevant::testing::message(VeltroMail::localID(hosted, "m1"), "ada@example.com", time->now());
    message.accountID = hosted.id;
    message.attachments = {"plan.txt"};
    auto& model = startWith({hosted});

    EXPECT_EQ(finish(model.attachment(0, message)).data, "the plan");
    // Only the account part of the id differs; accountID still names the hosted account. The check
    // therefore has to read the id itself.
    MailMessage foreign = message;
    foreign.id = "OTHER/veltro/m1";
    expectSentence(model.original(foreign), "This message isn’t from this Veltro mailbox.");

    // A slow service: stopping the caller's task ends the download at once.
    scenario["delay"] = {{"/api/brevant/v1/messages/", 30}};
    // The scenario is rewritten only now, so the requests above were answered without the delay.
    peer.writeScenario(scenario);
    auto task = ModelTask::make();
    auto pending = model.original(message, task);
    // Gives the download time to get going, so that the cancel meets a running request and not one
    // that has yet to start.
    settle(300);
    // Taken after the settling and right before the cancel, so the five seconds measure the stop
    // alone.
    auto stopped = std::chrono::steady_clock::now();
    task->cancel();
    EXPECT_THROW(finish(std::move(pending)), Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(5));
}

// ---- Sample workspace, removed account ----

TEST_F(OriginalsTest, SampleMailAndMailOfARemovedAccountHaveNoOriginal) {
    auto& model = startWith({}, {"--demo"});
    ASSERT_TRUE(model.isDemo());
    ASSERT_FALSE(model.messages().empty());
    // original() answers with an empty optional here, whereas attachment() throws a sentence,
    // since it has no empty result to return.
    EXPECT_FALSE(finish(model.original(model.messages().front())));
    expectSentence(model.attachment(0, model.messages().front()), "Sample mail has no attachment files.");

    MailAccount gone = brevant::testing::account("gone@example.com");
    // Replaces the demo model, so from here on only "user" may be used. The removed account is one
    // that was never written to the state.
    auto& user = startWith({});
    MailMessage message =
        brevant::testing::message(gone.id.string() + "/INBOX/1/1", "a@example.com", time->now());
    message.accountID = gone.id;
    EXPECT_FALSE(finish(user.original(message)));
    expectSentence(user.attachment(0, message), "Sample mail has no attachment files.");
}

// ---- Which folder, which file ----

TEST(OriginalFolder, TheIdDecidesBetweenTheMailboxAndTheSentFolder) {
    // An id reads account id, folder, then two numbers. The Sent folder is chosen only if the
    // whole shape fits; any other id leaves the account's mailbox alone.
    MailAccount account = brevant::testing::account("me@example.com");
    account.mailbox = "INBOX";
    // A Sent folder below INBOX makes the start of the id ambiguous: "INBOX/Sent/9/3" begins with
    // both folder names.
    account.sentMailbox = "INBOX/Sent";
    // Gives the account a filter, so that the check below can show it is dropped for the Sent
    // folder.
    account.syncFilter = MailSyncFilter();
    std::string base = account.id.string() + "/";
    struct Case {
        std::string id;
        std::string mailbox;
    };
    for (const auto& [id, mailbox] : std::vector<Case>{
             {base + "INBOX/7/12", "INBOX"},
             {base + "INBOX/Sent/9/3", "INBOX/Sent"},
             {base + "INBOX/Sent/9", "INBOX"},    // not a message of the Sent folder
             {base + "Archive/1/1", "INBOX"},     // a folder no longer synced: left to the transport
             {"OTHER/INBOX/Sent/9/3", "INBOX"},   // another account
             {base + "INBOX/Sent/9/x", "INBOX"}}) // not a UID
        EXPECT_EQ(attachments::accountForOriginal(account, id).mailbox, mailbox) << id;
    auto sent = attachments::accountForOriginal(account, base + "INBOX/Sent/9/3");
    EXPECT_FALSE(sent.syncFilter);
    EXPECT_EQ(sent.id, account.id);

    // A Sent folder named like the mailbox, or none: the account as it is.
    account.sentMailbox = "INBOX";
    EXPECT_EQ(attachments::accountForOriginal(account, base + "INBOX/7/12").mailbox, "INBOX");
    account.sentMailbox = "";
    // base already ends in a slash, so this id has two in a row. That is what joining a missing
    // folder name into the expected prefix would match, and it must not count as the Sent folder.
    EXPECT_EQ(attachments::accountForOriginal(account, base + "/7/12").mailbox, "INBOX");
}

TEST(FindAttachment, IndexAndRecordedNameChooseTheFile) {
    auto file = [](std::int64_t index, std::string name, std::string data) {
        return MailFile{index, std::move(name), "text/plain", std::move(data)};
    };
    // The indexes have a gap: c.txt is at position 3 but has index 5. A lookup by position in the
    // vector would miss it.
    std::vector<MailFile> files = {file(0, "a.txt", "a0"), file(1, "b.txt", "b1"), file(2, "a.txt", "a2"),
                                   file(5, "c.txt", "c5")};
    struct Case {
        std::int64_t index;
        std::vector<std::string> recorded;
        std::optional<std::string> data;
    };
    // The name recorded at the index is compared with the file of that index first. For index 1
    // with x.txt and a.txt recorded, the name is a.txt, but file 1 is b.txt, so the search goes by
    // name and stops at a0, before a2.
    for (const auto& [index, recorded, data] :
         std::vector<Case>{{2, {"a.txt", "b.txt", "a.txt"}, "a2"}, // same name twice: the index wins
                           {0, {"b.txt"}, "b1"},                   // other index at import: found by name
                           {1, {"x.txt", "a.txt"}, "a0"},          // no index match: the first of that name
                           {5, {"a.txt"}, "c5"},         // beyond the recorded list: the index alone
                           {4, {"a.txt"}, std::nullopt}, // beyond the list, no such index
                           {0, {"z.txt"}, std::nullopt}, // the recorded name is not there
                           {-1, {}, std::nullopt}}) {
        auto found = attachments::findAttachment(files, index, recorded);
        EXPECT_EQ(found ? std::optional(found->data) : std::nullopt, data) << index;
    }
}

// The type is compared without regard to case and without its parameters. SVG and HTML are refused
// although their types begin with image/ and text/, and an unspecific type is settled by the
// file's extension, as for report.PDF.
TEST(PreviewKind, OnlyImagesPDFAndTextAreShownInTheApp) {
    using attachments::PreviewKind;
    struct Case {
        std::string name;
        std::string type;
        PreviewKind kind;
    };
    for (const auto& [name, type, kind] :
         std::vector<Case>{{"photo.jpg", "image/jpeg", PreviewKind::image},
                           {"photo.png", "IMAGE/PNG; name=photo.png", PreviewKind::image},
                           {"drawing.svg", "image/svg+xml", PreviewKind::none},
                           {"report.pdf", "application/pdf", PreviewKind::pdf},
                           {"report.PDF", "application/octet-stream", PreviewKind::pdf},
                           {"notes.txt", "text/plain", PreviewKind::text},
                           {"data.csv", "text/csv", PreviewKind::text},
                           {"page.html", "text/html", PreviewKind::none},
                           {"setup.sh", "application/x-sh", PreviewKind::none},
                           {"tool.exe", "application/octet-stream", PreviewKind::none}})
        EXPECT_EQ(AppModel::previewKind(MailFile{0, name, type, "x"}), kind) << name;
}

// ---- Saving ----

TEST_F(OriginalsTest, SavingWritesTheChosenFileNeverExecutableAndNamesItInTheNotice) {
    MailAccount mail = brevant::testing::account("me@example.com");
    mail.imapHost = "imap.example.com";
    mail.imapPort = 993;
    auto& model = startWith({mail});
    MailMessage from =
        brevant::testing::message(mail.id.string() + "/INBOX/1/1", "a@example.com", time->now());
    from.accountID = mail.id;
    fs::path target = folder.path() / "Downloads";
    fs::create_directories(target);

    // The panel proposes the safe name; the user keeps it.
    panelAnswer = target / "run.sh";
    // An executable file of that name is replaced, not reused.
    writeFile(target / "run.sh", "old");
    ::chmod((target / "run.sh").c_str(), 0755);
    // The name from the mail carries a path, but the panel is offered only its last part, so the
    // mail has no say in the folder.
    model.save(MailFile{0, "../../bin/run.sh", "application/x-sh", "#!/bin/sh\necho hi\n"}, from);
    ASSERT_EQ(proposed, std::vector<std::string>{"run.sh"});
    EXPECT_EQ(readFile(target / "run.sh"), "#!/bin/sh\necho hi\n");
    // The old file had mode 0755, so writing into it in place would have kept its execute bits.
    EXPECT_EQ(permissions(target / "run.sh") & 0111, 0u);
    EXPECT_EQ(model.notice(), "Saved run.sh.");
    EXPECT_FALSE(model.error());

    // A name the user changed in the panel.
    panelAnswer = target / "Quarterly report.pdf";
    // The panel's answer gives both the file's name on disk and the name in the notice; the
    // attachment's own name serves only as the proposal.
    model.save(MailFile{1, "report.pdf", "application/pdf", "%PDF"}, from);
    EXPECT_EQ(proposed.back(), "report.pdf");
    EXPECT_EQ(readFile(target / "Quarterly report.pdf"), "%PDF");
    EXPECT_EQ(model.notice(), "Saved Quarterly report.pdf.");

    // No temporary file is left next to the saved ones.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(target))
        names.push_back(entry.path().filename().string());
    // A directory is listed in no particular order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Quarterly report.pdf", "run.sh"}));

    // A skip leaves the test at once, so it stands after the checks that hold on every file
    // system.
    if (!takesUserAttributes(target))
        GTEST_SKIP() << "the temporary folder's file system takes no user xattrs";
    EXPECT_EQ(originOf(target / "run.sh"), "imaps://imap.example.com:993/");
}

TEST_F(OriginalsTest, ACancelledPanelChangesNothingAndAFailedWriteSetsTheError) {
    MailAccount mail = brevant::testing::account("me@example.com");
    auto& model = startWith({mail});
    MailMessage from =
        brevant::testing::message(mail.id.string() + "/INBOX/1/1", "a@example.com", time->now());
    from.accountID = mail.id;
    // Both are filled beforehand, so a save that clears either one shows up as well as one that
    // sets it.
    model.setNotice("Earlier notice");
    model.setError("Earlier error");

    panelAnswer.reset();
    model.save(MailFile{0, "a.txt", "text/plain", "A"}, from);
    EXPECT_EQ(model.notice(), "Earlier notice");
    EXPECT_EQ(model.error(), "Earlier error");

    // The parent folder does not exist and saving does not create it. The system's own text for
    // the error ends the sentence.
    panelAnswer = folder.path() / "no such folder" / "a.txt";
    model.save(MailFile{0, "a.txt", "text/plain", "A"}, from);
    EXPECT_EQ(model.error(), "The attachment couldn’t be saved: No such file or directory");
    EXPECT_EQ(model.notice(), "Earlier notice");

    // A write that fails part-way leaves neither the file nor a temporary one.
    fs::path target = folder.path() / "Downloads";
    fs::create_directories(target);
    panelAnswer = target / "big.bin";
    {
        // The limit ends with this block, before the checks, so that test output written to a file
        // is not cut off. The 4096 bytes pass the limit after the first 1024.
        SmallFileSizeLimit limit;
        model.save(MailFile{0, "big.bin", "application/octet-stream", std::string(4096, 'x')}, from);
    }
    EXPECT_EQ(model.error(), "The attachment couldn’t be saved: File too large");
    EXPECT_TRUE(fs::is_empty(target));
}

// ---- Previews ----

TEST_F(OriginalsTest, EachPreviewHasItsOwnPrivateFolderAndEndingOneLeavesTheOthers) {
    MailAccount mail = brevant::testing::account("me@example.com");
    mail.imapHost = "imap.example.com";
    // Port 143 with STARTTLS gives the origin the scheme imap, where the saved file above, from
    // port 993, has imaps.
    mail.imapPort = 143;
    mail.imapSecurity = MailSecurity::startTLS;
    auto& model = startWith({mail});
    MailMessage from =
        brevant::testing::message(mail.id.string() + "/INBOX/1/1", "a@example.com", time->now());
    from.accountID = mail.id;
    MailFile file{0, "../secret/../photo.png", "image/png", "PNG bytes"};

    fs::path first = model.previewURL(file, from);
    fs::path second = model.previewURL(file, from);
    EXPECT_NE(first.parent_path(), second.parent_path());
    for (const auto& copy : {first, second}) {
        EXPECT_EQ(copy.filename(), "photo.png");
        EXPECT_EQ(copy.parent_path().parent_path(), temporary);
        std::string folderName = copy.parent_path().filename().string();
        ASSERT_TRUE(text::startsWith(folderName, "brevant-preview-"));
        // "brevant-preview-" is 16 characters long; what follows must be a UUID in the exact
        // spelling that string() gives, which the round trip below checks.
        auto id = folderName.substr(16);
        ASSERT_TRUE(UUID::parse(id));
        EXPECT_EQ(UUID::parse(id)->string(), id);
        EXPECT_EQ(permissions(copy.parent_path()), 0700u);
        // The mask covers the owner's execute bit and everything for group and others, so at most
        // read and write for the owner remain.
        EXPECT_EQ(permissions(copy) & 0177, 0u);
        EXPECT_EQ(readFile(copy), "PNG bytes");
    }
    // A condition and not a skip, so that the ending of the previews is still tested where the
    // attribute cannot be stored.
    if (takesUserAttributes(temporary)) {
        EXPECT_EQ(originOf(first), "imap://imap.example.com:143/");
    }

    model.endPreview(first);
    EXPECT_FALSE(fs::exists(first.parent_path()));
    EXPECT_TRUE(fs::exists(second));
    model.endPreview(first); // again: nothing left to do, nothing thrown
    model.endPreview(second);
    EXPECT_TRUE(fs::is_empty(temporary));
}

TEST_F(OriginalsTest, EndingAPreviewRemovesOnlyAPreviewFolderDirectlyInTheTemporaryFolder) {
    auto& model = startWith({});
    std::string id = UUID::random().string();
    std::string lower = text::asciiLowercased(id);
    fs::path elsewhere = folder.path() / "elsewhere";
    struct Case {
        fs::path folder; // made with a file "f" inside
        fs::path url;    // what endPreview is given
    };
    // endPreview takes the file's path and removes the folder around it, so each case gives a path
    // whose folder fails one of the conditions. In the sixth, the preview name occurs in the path,
    // but ".." leads out of it again and the file's folder is "parent".
    std::vector<Case> cases = {
        {temporary / "keep", temporary / "keep" / "f"}, // another name
        {temporary / ("brevant-preview-" + lower),
         temporary / ("brevant-preview-" + lower) / "f"}, // lower case
        {temporary / ("brevant-preview-" + id + "x"), temporary / ("brevant-preview-" + id + "x") / "f"},
        {elsewhere / ("brevant-preview-" + id), elsewhere / ("brevant-preview-" + id) / "f"}, // not in tmp
        {temporary / "a" / ("brevant-preview-" + id), temporary / "a" / ("brevant-preview-" + id) / "f"},
        {temporary / "parent", temporary / ("brevant-preview-" + id) / ".." / "parent" / "f"},
        {temporary / "self", temporary / "self" / "f" / ".."},
    };
    for (const auto& [made, url] : cases) {
        writeFile(made / "f", "keep me");
        model.endPreview(url);
        EXPECT_TRUE(fs::exists(made / "f")) << url;
    }
    // A link named like a preview folder: the link's target stays.
    fs::create_directories(elsewhere / "target");
    writeFile(elsewhere / "target" / "f", "keep me");
    // The name is still free in the temporary folder: the cases above made a folder of exactly
    // that name only under "elsewhere" and "a".
    fs::create_directory_symlink(elsewhere / "target", temporary / ("brevant-preview-" + id));
    model.endPreview(temporary / ("brevant-preview-" + id) / "f");
    EXPECT_TRUE(fs::exists(elsewhere / "target" / "f"));
}

TEST_F(OriginalsTest, AFailedPreviewWriteRemovesItsFolderAndThrowsTheFileSystemsError) {
    auto& model = startWith({});
    MailMessage from = brevant::testing::message("x", "a@example.com", time->now());
    try {
        // Declared inside the try block, so the exception ends the limit on its way out, before
        // the handler and the checks after it run.
        SmallFileSizeLimit limit;
        model.previewURL(MailFile{0, "big.txt", "text/plain", std::string(4096, 'x')}, from);
        ADD_FAILURE() << "the write did not fail";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::file_too_large);
    }
    EXPECT_TRUE(fs::is_empty(temporary));

    // No temporary folder to write into.
    fs::remove_all(temporary);
    EXPECT_THROW(model.previewURL(MailFile{0, "a.txt", "text/plain", "A"}, from), std::system_error);
    // Ending a preview whose folder, and even the temporary folder, no longer exists must not
    // throw.
    model.endPreview(temporary / ("brevant-preview-" + UUID::random().string()) / "a.txt");
}

} // namespace
