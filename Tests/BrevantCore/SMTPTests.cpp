/*
 * Checks sending mail with SMTP::send in two ways: through the real curl against a local Python
 * server, and through a shell script in curl's place that records what it was handed. The server
 * tests show what arrives and how login, certificate and connection failures are worded. The
 * script tests show the arguments, configuration and temporary file, and that wrong input is
 * refused before curl starts. Both fixtures give the send a temporary folder of its own, so a test
 * can check that nothing stays behind in it. The last tests cover settings, quoting and the sweep
 * of old send folders without running curl.
 */
#include "ChildProcesses.h"
#include "MailTransport/OutgoingMessage.h"
#include "MailTransport/SMTP.h"
#include "Platform/Text.h"
#include "Platform/UUID.h"
#include "TempFolder.h"
#include "TestCertificates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

using namespace brevant;
using namespace brevant::testing;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The server's password holds every character the configuration text must escape.
const std::string kUser = "ada@example.com";
// The colon is allowed in a password because curl splits the pair at the first colon. A colon in
// the user name would move that split, which is why the tests below expect such names to be
// refused.
const std::string kPassword = "p\"a\\ss:w o\"rd";

// Returns the text of a BrevantError so that whole sentences can be compared. The fixed text for
// success makes an unexpected success visible in the comparison; exceptions of other types pass
// through.
std::string failure(const std::function<void()>& action) {
    try {
        action();
    } catch (const BrevantError& error) {
        return error.what();
    }
    return "(no failure)";
}

// Binary mode keeps the carriage returns of a message intact. A file that cannot be opened reads
// as an empty string, so a log that was never written can still be printed in a failure text.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The order of the names is unspecified, so callers use only the number of entries. A missing
// folder throws.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder))
        out.push_back(entry.path().filename().string());
    return out;
}

// The message rebuilt from the date and identifiers a received copy carries:
// equal to the received bytes only if nothing was changed on the way.
std::string rebuilt(const std::string& received, const std::string& sender, const std::string& recipient,
                    const std::string& subject, const std::string& body) {
    // Searches for the name right after a line break, so a name inside another header's text does
    // not match. The 4 added to the name's length covers the line break before it and the colon
    // and space after it: for "Date" the value starts 8 characters on. It ends at the next line
    // break, and a missing header gives an empty string.
    auto headerValue = [&](const std::string& name) {
        auto start = received.find("\r\n" + name + ": ");
        if (start == std::string::npos) return std::string();
        start += name.size() + 4;
        return received.substr(start, received.find("\r\n", start) - start);
    };
    auto date = parseDate(headerValue("Date"), "EEE, dd MMM yyyy HH:mm:ss Z");
    // Skips the opening angle bracket and takes the 36 characters of the UUID; what follows it is
    // not needed.
    auto messageID = UUID::parse(headerValue("Message-ID").substr(1, 36));
    // A message without this boundary leaves the value as constructed. Otherwise the UUID begins
    // 18 characters after the match, the length of the text searched for.
    UUID boundary;
    if (auto at = received.find("boundary=\"brevant-"); at != std::string::npos)
        boundary = UUID::parse(received.substr(at + 18, 36)).value_or(UUID());
    // The prefix makes the result differ from the received bytes, so an unreadable header fails
    // the comparison and the message is shown.
    if (!date || !messageID) return "(unreadable) " + received;
    return OutgoingMessage::make(sender, recipient, subject, body, *date, *messageID, boundary);
}

// Runs one server for the whole suite, while runner, temporary folder and delivery settings are
// new for each test. The static members are therefore shared state, and tests may only judge
// messages that came after their own start.
class SMTPDelivery : public ::testing::Test {
protected:
    // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite. It holds the
    // certificates, the port file and the logs.
    static inline TempFolder* shared = nullptr;
    static inline std::optional<TestCertificates> certificates;
    static inline pid_t server = -1;
    // Both ports stay 0 until the server's port file has been read.
    static inline int tlsPort = 0;
    static inline int startTLSPort = 0;

    static void SetUpTestSuite() {
        shared = new TempFolder("brevant-smtp");
        certificates = makeTestCertificates(shared->path);
        ASSERT_TRUE(certificates) << readFile(shared->path / "openssl.log");
        server = spawnProgram(
            {"/usr/bin/python3", std::string(BREVANT_SOURCE_DIR) + "/Tests/Peers/smtp/smtp-server.py",
             "--cert", certificates->certificate.string(), "--key", certificates->key.string(), "--user",
             kUser, "--password", kPassword, "--log", (shared->path / "mail.log").string(), "--port-file",
             (shared->path / "ports").string()},
            (shared->path / "server.log").string());
        ASSERT_GT(server, 0);
        // The ports are known only from the file the server writes, so nothing can connect before
        // it exists. If it never appears, the server's own log is printed.
        ASSERT_TRUE(eventually([] { return fs::exists(shared->path / "ports"); }))
            << readFile(shared->path / "server.log");
        auto ports = nlohmann::json::parse(readFile(shared->path / "ports"));
        tlsPort = ports["tls"];
        startTLSPort = ports["starttls"];
    }

    static void TearDownTestSuite() {
        // The server goes first, because its log files lie in the folder deleted next.
        stopProgram(server);
        delete shared;
        shared = nullptr;
    }

    void SetUp() override {
        // If the suite's set-up failed, the port is still 0. Stopping here keeps the test body
        // from running without a server.
        ASSERT_GT(tlsPort, 0);
        // The delivery holds a plain pointer to the fixture's runner, so neither may be used
        // beyond the fixture's life.
        delivery.runner = &runner;
        // Makes curl trust the test authority that belongs to the server's certificate. Tests of
        // the trust store reset this first.
        delivery.certificate = certificates->authority.string();
        delivery.temporaryFolder = temporary.path.string();
        // The server is shared by the suite: each test counts from here.
        earlier = allReceived().size();
    }

    // The port has to match the security mode: one expects TLS from the first byte, the other
    // starts in plain text and is upgraded. User name and host are the same for both.
    MailAccount account(MailSecurity security) const {
        MailAccount a;
        a.email = "ada@example.com";
        a.imapHost = "127.0.0.1";
        a.imapUser = kUser;
        a.smtpHost = "127.0.0.1";
        a.smtpUser = kUser;
        a.smtpSecurity = security;
        a.smtpPort = security == MailSecurity::tls ? tlsPort : startTLSPort;
        return a;
    }

    // The messages the server accepted since the suite started.
    static std::vector<nlohmann::json> allReceived() {
        // The log has one JSON object per line. A log that does not exist yet gives an empty list,
        // which SetUp relies on when it counts before the first delivery.
        std::vector<nlohmann::json> out;
        std::ifstream in(shared->path / "mail.log");
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }

    // The messages the server accepted during this test.
    std::vector<nlohmann::json> received() const {
        auto all = allReceived();
        // The smaller of the two counts keeps the erase inside the list should the log be shorter
        // than at the start of the test.
        all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(earlier, all.size())));
        return all;
    }

    ProcessRunner runner;
    TempFolder temporary{"brevant-sends"};
    SMTP::Delivery delivery;
    std::size_t earlier = 0;
};

// A stand-in for curl that records what it was given (arguments, standard
// input, the uploaded file and its permissions), echoes its configuration to
// standard error and exits with the status in the file "status".
class CurlStandIn : public ::testing::Test {
protected:
    void SetUp() override {
        adoptOrphans();
        const fs::path script = folder / "curl";
        // The stream is a temporary, so the file is closed at the end of this statement and can be
        // executed afterwards. The script copies the upload and notes its permissions while it
        // runs, since the send removes its folder before a test can look. Echoing the
        // configuration puts the password into the error output, which gives the redaction
        // something to remove.
        std::ofstream(script) << "#!/bin/sh\n"
                                 "here=\"$(dirname \"$0\")\"\n"
                                 "printf '%s\\n' \"$@\" > \"$here/arguments\"\n"
                                 "cat > \"$here/configuration\"\n"
                                 "upload=''; previous=''\n"
                                 "for a in \"$@\"; do\n"
                                 "  [ \"$previous\" = --upload-file ] && upload=\"$a\"\n"
                                 "  previous=\"$a\"\n"
                                 "done\n"
                                 "if [ -n \"$upload\" ]; then\n"
                                 "  cp \"$upload\" \"$here/message\"\n"
                                 "  stat -c %a \"$upload\" > \"$here/file-mode\"\n"
                                 "  stat -c %a \"$(dirname \"$upload\")\" > \"$here/folder-mode\"\n"
                                 "  echo \"$upload\" > \"$here/upload\"\n"
                                 "fi\n"
                                 "if [ -e \"$here/hang\" ]; then echo $$ > \"$here/pid\"; sleep 60; fi\n"
                                 "cat \"$here/configuration\" >&2\n"
                                 "exit $(cat \"$here/status\")\n";
        fs::permissions(script, fs::perms::owner_all);
        // The script reads its exit status from this file, so it must exist before the first send.
        setStatus(0);
        delivery.runner = &runner;
        delivery.curl = script.string();
        delivery.temporaryFolder = temporary.path.string();
        sender.email = "ada@example.com";
        sender.imapHost = "imap.example.com";
        sender.imapUser = "ada";
        sender.smtpHost = "smtp.example.com";
        sender.smtpPort = 587;
        sender.smtpUser = "ada@example.com";
    }

    // Replaces the previous status, and the file is complete when the call returns.
    void setStatus(int status) { std::ofstream(folder / "status") << status; }

    // The script writes one argument per line, and empty lines are dropped here. An empty argument
    // would therefore not show up in the list.
    std::vector<std::string> recordedArguments() {
        return text::splitNonEmpty(readFile(folder / "arguments"), "\n");
    }

    ProcessRunner runner;
    TempFolder folder{"brevant-curl"};
    // Kept apart from the script's folder, so the records the script writes do not count as
    // leftovers of the send.
    TempFolder temporary{"brevant-sends"};
    SMTP::Delivery delivery;
    MailAccount sender;
};

} // namespace

// ---- Against a real SMTP server through the real curl ----

TEST_F(SMTPDelivery, MessagesArriveByteForByteOverBothSecurityModes) {
    struct Case {
        MailSecurity security;
        std::string subject, body;
    };
    // The cases aim at what could be altered on the way: characters beyond ASCII, an empty
    // subject, mixed line ends and a single line of 5000 characters. In SMTP a line with only a
    // dot ends the message, so the third body arrives whole only if its dots are escaped in
    // transit and restored.
    const std::vector<Case> cases = {
        {MailSecurity::tls, "Quarterly numbers", "Hi Bob,\n\nthe numbers are attached.\n\nAda"},
        {MailSecurity::startTLS, "Caf\u00e9 \U0001F600",
         "Please read **this** and [the plan](https://example.com)."},
        {MailSecurity::tls, "", ".\nA line that is only a dot, above.\r\n."},
        {MailSecurity::startTLS, std::string(120, 's') + " \u00fcber", std::string(5000, 'x')},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(i);
        SMTP::send(delivery, account(c.security), kPassword, "bob@example.org", c.subject, c.body);
        auto log = received();
        // The log grows by one per case, so this catches a message that was lost as well as one
        // delivered twice.
        ASSERT_EQ(log.size(), i + 1);
        const auto& entry = log.back();
        EXPECT_EQ(entry["security"], c.security == MailSecurity::tls ? "tls" : "starttls");
        EXPECT_EQ(entry["user"], kUser);
        EXPECT_EQ(entry["from"], "ada@example.com");
        EXPECT_EQ(entry["to"], nlohmann::json::array({"bob@example.org"}));
        std::string data;
        // The log carries the message as base64, because JSON text cannot hold arbitrary bytes.
        ASSERT_TRUE(text::base64DecodeStrict(entry["data"].get<std::string>(), data));
        // Date and identifiers are new for each send and are taken from the received copy.
        // Everything else is built again from the inputs, so one changed byte makes the two
        // differ.
        EXPECT_EQ(data, rebuilt(data, "ada@example.com", "bob@example.org", c.subject, c.body));
    }
    EXPECT_TRUE(entries(temporary.path).empty());
}

TEST_F(SMTPDelivery, RefusedLoginAndUntrustedServerHaveTheirOwnSentences) {
    // A wrong password is tried in both modes, because the login happens in a connection set up
    // differently each time, yet the sentence must be the same.
    EXPECT_EQ(
        failure(
            [&] { SMTP::send(delivery, account(MailSecurity::tls), "wrong", "bob@example.org", "s", "b"); }),
        "The server rejected the login. Check the username and use an app password for Gmail or iCloud.");
    EXPECT_EQ(
        failure([&] {
            SMTP::send(delivery, account(MailSecurity::startTLS), "wrong", "bob@example.org", "s", "b");
        }),
        "The server rejected the login. Check the username and use an app password for Gmail or iCloud.");
    // The system's trust store does not know the test authority.
    delivery.certificate.reset();
    // Both variables are unset so that the environment the tests run in cannot supply a trust
    // store that changes the result.
    ScopedVariable trustFile("SSL_CERT_FILE", std::nullopt);
    ScopedVariable trustFolder("SSL_CERT_DIR", std::nullopt);
    for (auto security : {MailSecurity::tls, MailSecurity::startTLS})
        EXPECT_EQ(
            failure([&] { SMTP::send(delivery, account(security), kPassword, "bob@example.org", "s", "b"); }),
            "The server\u2019s TLS certificate could not be verified. Check the hostname and certificate.");
    // None of the four refused sends may have reached the server's log.
    EXPECT_TRUE(received().empty());
    EXPECT_TRUE(entries(temporary.path).empty());
}

// Without a certificate of its own a send trusts what the rest of the app
// trusts: the system's store, wherever SSL_CERT_FILE and SSL_CERT_DIR move it
// (curl by itself would read SSL_CERT_FILE only while SSL_CERT_DIR is unset).
TEST_F(SMTPDelivery, WithoutItsOwnCertificateTheEnvironmentsTrustStoreIsUsed) {
    const std::string authority = certificates->authority.string();
    const std::string untrusted =
        "The server\u2019s TLS certificate could not be verified. Check the hostname and certificate.";
    struct Case {
        std::optional<std::string> file, folder;
        bool trusted;
    };
    // Only a file naming the test authority makes the server trusted, whether the folder variable
    // is set, unset or empty. The system folder does not know the authority. In the last case the
    // folder is the one given to makeTestCertificates, but OpenSSL finds authorities in a folder
    // only through file names made from a hash, so that is not enough.
    const std::vector<Case> cases = {
        {authority, "/etc/ssl/certs", true},
        {authority, std::nullopt, true},
        {authority, "", true},
        {std::nullopt, "/etc/ssl/certs", false},
        {std::nullopt, shared->path.string(), false},
    };
    delivery.certificate.reset();
    // A running count for the whole loop: it rises by one per trusted send and must stand still
    // for a refused one.
    std::size_t accepted = received().size();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        ScopedVariable trustFile("SSL_CERT_FILE", c.file);
        ScopedVariable trustFolder("SSL_CERT_DIR", c.folder);
        for (auto security : {MailSecurity::tls, MailSecurity::startTLS}) {
            std::string outcome = failure(
                [&] { SMTP::send(delivery, account(security), kPassword, "bob@example.org", "s", "b"); });
            if (c.trusted) {
                EXPECT_EQ(outcome, "(no failure)");
                // The macro evaluates its argument once, so the expected count rises by exactly
                // one here. Three trusted cases in two modes end at 6.
                EXPECT_EQ(received().size(), ++accepted);
            } else {
                EXPECT_EQ(outcome, untrusted);
                EXPECT_EQ(received().size(), accepted);
            }
        }
    }
    EXPECT_TRUE(entries(temporary.path).empty());
}

TEST_F(SMTPDelivery, UnknownHostGivesCurlsStatusAndMessage) {
    // A label longer than 63 characters cannot be looked up: the resolver
    // refuses it without asking any name server.
    MailAccount a = account(MailSecurity::tls);
    a.smtpHost = std::string(64, 'a') + ".example";
    std::string message = failure([&] { SMTP::send(delivery, a, kPassword, "bob@example.org", "s", "b"); });
    // Status 6 is curl's code for a host it cannot resolve. It has no sentence of its own, so the
    // text consists of the status followed by what curl wrote to standard error.
    EXPECT_THAT(message,
                ::testing::StartsWith("Mail connection failed (6). curl: (6) Could not resolve host: aaaa"));
}

TEST_F(SMTPDelivery, SilentServerRunsIntoCurlsTimeLimit) {
    // The system completes connections to a listening socket even though nothing accepts them, so
    // curl connects and then waits for a greeting. The close-on-exec flag keeps the curl process
    // from inheriting the listener.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The address was cleared, so port 0 is requested and the system picks a free one. It is read
    // back below for the account.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    MailAccount a = account(MailSecurity::startTLS);
    a.smtpPort = ntohs(address.sin_port);
    delivery.timeout = 1; // the greeting never comes
    std::string message = failure([&] { SMTP::send(delivery, a, kPassword, "bob@example.org", "s", "b"); });
    ::close(listener);
    // Status 28 is curl's own time-out code. It shows that curl ended by itself and was not
    // stopped from outside by the runner.
    EXPECT_THAT(message, ::testing::StartsWith("Mail connection failed (28). "));
    EXPECT_TRUE(entries(temporary.path).empty());
}

TEST_F(SMTPDelivery, EmptySubjectIsAllowed) {
    SMTP::send(delivery, account(MailSecurity::startTLS), kPassword, "bob@example.org", "", "Body only.");
    ASSERT_EQ(received().size(), 1u);
}

// ---- What curl is given ----

TEST_F(CurlStandIn, PasswordTravelsOnlyInTheConfigurationAndIsRedactedFromErrors) {
    // Any failing status without a sentence of its own would do; the error text has to be built
    // for the redaction to be seen.
    setStatus(7);
    // Without these two the configuration could gain lines naming a trust store, and the exact
    // comparison below would fail.
    ScopedVariable trustFile("SSL_CERT_FILE", std::nullopt);
    ScopedVariable trustFolder("SSL_CERT_DIR", std::nullopt);
    const std::string password = "s3cret-\"pass\\word\"";
    std::string message =
        failure([&] { SMTP::send(delivery, sender, password, "bob@example.org", "Hello", "Body"); });
    const std::string configuration = readFile(folder / "configuration");
    // Quotes and backslashes in the password are escaped with a backslash, so curl reads the value
    // back unchanged.
    EXPECT_EQ(configuration, "url = \"smtp://smtp.example.com:587\"\n"
                             "user = \"ada@example.com:s3cret-\\\"pass\\\\word\\\"\"\n");
    EXPECT_THAT(message, ::testing::StartsWith("Mail connection failed (7). url = "));
    // The script echoes the configuration, where the password stands in its escaped form.
    // Replacing only the plain form would miss it, and the next two checks look for remaining
    // pieces.
    EXPECT_THAT(message, HasSubstr("[redacted]"));
    EXPECT_THAT(message, Not(HasSubstr("s3cret")));
    EXPECT_THAT(message, Not(HasSubstr("pass")));
    // Arguments can be read in the process list by other users of the machine, while standard
    // input cannot.
    for (const auto& argument : recordedArguments())
        EXPECT_THAT(argument, Not(HasSubstr("s3cret")));

    // A plain password is replaced wherever it appears.
    EXPECT_EQ(SMTP::failureMessage(5, "bad hunter2 and hunter2", "hunter2"),
              "Mail connection failed (5). bad [redacted] and [redacted]");
    // The first 500 characters of the cleaned text, untrimmed.
    std::string longError = " " + std::string(600, 'e');
    // The text is one space and 600 letters, and the first 500 characters are that space and 499
    // letters.
    EXPECT_EQ(SMTP::failureMessage(56, longError, "pw"),
              "Mail connection failed (56). " + longError.substr(0, 500));
    // Statuses 60 and 67 have fixed sentences, so curl's own text is left out completely, whatever
    // it contains.
    EXPECT_EQ(SMTP::failureMessage(60, "hunter2", "hunter2"),
              "The server\u2019s TLS certificate could not be verified. Check the hostname and certificate.");
    EXPECT_EQ(
        SMTP::failureMessage(67, "hunter2", "hunter2"),
        "The server rejected the login. Check the username and use an app password for Gmail or iCloud.");
}

TEST_F(CurlStandIn, ArgumentsConfigurationAndTheTemporaryFile) {
    // Quotes and a space in the path show that the certificate line is escaped like the others.
    delivery.certificate = "/etc/brevant \"test\"/ca.pem";
    sender.smtpSecurity = MailSecurity::tls;
    sender.smtpPort = 465;
    // The mixed case shows that the host is recognised as Gmail regardless of case, while the
    // address keeps the spelling it was given.
    sender.smtpHost = "Smtp.Gmail.com";
    const std::string body = "Hi **Bob**";
    // The line break at the end disappears together with the spaces. For the host used in the
    // other tests, a password ending in a line break is refused.
    SMTP::send(delivery, sender, "abcd efgh ijkl mnop\n", "bob@example.org", "Hello", body);

    const std::string upload = text::trimmed(readFile(folder / "upload"));
    const fs::path sendFolder = fs::path(upload).parent_path();
    EXPECT_EQ(sendFolder.parent_path(), temporary.path);
    EXPECT_EQ(fs::path(upload).filename(), "message.eml");
    ASSERT_TRUE(text::startsWith(sendFolder.filename().string(), "brevant-send-"));
    // The prefix "brevant-send-" has 13 characters, and the rest of the name must be a UUID and
    // nothing more.
    auto id = UUID::parse(sendFolder.filename().string().substr(13));
    ASSERT_TRUE(id);
    // Parsing alone may accept other spellings, so the name is compared with the UUID's own text.
    // The sweep of old folders relies on this exact form.
    EXPECT_EQ(id->string(), sendFolder.filename().string().substr(13)) << "upper-case identifier";
    // Recorded while the send was running: the folder was open to its owner only and the message
    // readable by its owner only.
    EXPECT_EQ(text::trimmed(readFile(folder / "folder-mode")), "700");
    EXPECT_EQ(text::trimmed(readFile(folder / "file-mode")), "600");

    // The order matters at the start: curl skips the user's own configuration file only if
    // --disable comes first. The dash after --config means standard input, which is how the
    // password gets there. --ssl-reqd makes curl give up rather than continue unencrypted when the
    // server offers no TLS.
    EXPECT_EQ(recordedArguments(),
              (std::vector<std::string>{"--disable", "--config", "-", "--silent", "--show-error", "--fail",
                                        "--connect-timeout", "15", "--max-time", "45", "--ssl-reqd",
                                        "--proto", "=imaps,imap,smtps,smtp", "--mail-from", "ada@example.com",
                                        "--mail-rcpt", "bob@example.org", "--upload-file", upload}));
    // Gmail's app password loses its spaces; the certificate is the third line.
    EXPECT_EQ(readFile(folder / "configuration"), "url = \"smtps://Smtp.Gmail.com:465\"\n"
                                                  "user = \"ada@example.com:abcdefghijklmnop\"\n"
                                                  "cacert = \"/etc/brevant \\\"test\\\"/ca.pem\"\n");
    const std::string message = readFile(folder / "message");
    EXPECT_EQ(message, rebuilt(message, "ada@example.com", "bob@example.org", "Hello", body));
    EXPECT_TRUE(entries(temporary.path).empty()) << "the temporary folder stays behind";
}

TEST_F(CurlStandIn, TheTrustStoreIsNamedInTheConfiguration) {
    struct Case {
        std::optional<std::string> certificate, file, folder;
        std::string lines;
    };
    // Each row gives the send's own certificate, the two variables and the lines expected after
    // url and user. File and folder are passed on independently, and an empty variable counts as
    // unset.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, std::nullopt, ""},
        {std::nullopt, "/etc/ssl/ca bundle.pem", std::nullopt, "cacert = \"/etc/ssl/ca bundle.pem\"\n"},
        {std::nullopt, std::nullopt, "/etc/ssl/certs", "capath = \"/etc/ssl/certs\"\n"},
        {std::nullopt, "/etc/ssl/a.pem", "/etc/ssl/certs",
         "cacert = \"/etc/ssl/a.pem\"\ncapath = \"/etc/ssl/certs\"\n"},
        {std::nullopt, "", "", ""},
        // A certificate of the send's own is the only authority named.
        {"/tmp/ca.pem", "/etc/ssl/a.pem", "/etc/ssl/certs", "cacert = \"/tmp/ca.pem\"\n"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        ScopedVariable trustFile("SSL_CERT_FILE", c.file);
        ScopedVariable trustFolder("SSL_CERT_DIR", c.folder);
        delivery.certificate = c.certificate;
        SMTP::send(delivery, sender, "pw", "bob@example.org", "Hello", "Body");
        // Comparing the whole file also shows that no line is added when there is no trust store
        // to name.
        EXPECT_EQ(readFile(folder / "configuration"),
                  "url = \"smtp://smtp.example.com:587\"\nuser = \"ada@example.com:pw\"\n" + c.lines);
    }
}

TEST_F(CurlStandIn, DraftsAndUserNamesAreCheckedBeforeAnythingIsWritten) {
    const std::string draft = "Enter one valid recipient, a single-line subject, and a message.";
    struct Case {
        std::string recipient, subject, body;
    };
    // Exactly one bare address is accepted: no display name, no list, no surrounding space or line
    // break. A line break in the subject would start a new header line, and U+2028 counts as one
    // too. An empty body is refused, whereas an empty subject is allowed.
    for (const auto& c : std::vector<Case>{{"Bob <bob@example.org>", "s", "b"},
                                           {"bob@example.org, eve@example.org", "s", "b"},
                                           {" bob@example.org", "s", "b"},
                                           {"bob@example.org\n", "s", "b"},
                                           {"", "s", "b"},
                                           {"bob@example.org", "two\r\nlines", "b"},
                                           {"bob@example.org", "line\u2028separator", "b"},
                                           {"bob@example.org", "s", ""}}) {
        EXPECT_EQ(failure([&] { SMTP::send(delivery, sender, "pw", c.recipient, c.subject, c.body); }), draft)
            << c.recipient << " / " << c.subject;
    }
    // Settings and password come first.
    MailAccount broken = sender;
    broken.smtpPort = 0;
    // The recipient "x" is wrong as well, but the port is reported, which shows that the settings
    // are checked before the draft.
    EXPECT_EQ(failure([&] { SMTP::send(delivery, broken, "pw", "x", "s", "b"); }),
              "Server ports must be between 1 and 65535.");
    EXPECT_EQ(failure([&] { SMTP::send(delivery, sender, "", "bob@example.org", "s", "b"); }),
              "Enter a mail password or app password.");
    EXPECT_EQ(failure([&] { SMTP::send(delivery, sender, "pw\n", "bob@example.org", "s", "b"); }),
              "The pasted mail password includes a line break. Remove the extra line break and try again.");
    // A user name with a colon never reaches curl, whichever check sees it first.
    MailAccount colon = sender;
    colon.smtpUser = "ada:admin";
    // Here the check of the account settings refuses the name before a request is made.
    EXPECT_EQ(failure([&] { SMTP::send(delivery, colon, "pw", "bob@example.org", "s", "b"); }),
              "Enter valid usernames and a mailbox folder.");
    // Calling request directly goes past the account check, so this shows that it refuses the name
    // by itself. Line breaks are refused as well as colons.
    for (const std::string user : {"ada:admin", "ada\nadmin", "ada\u2028"})
        EXPECT_EQ(failure([&] { SMTP::request(delivery, "smtp://h:1", user, "pw", {}, 45); }),
                  "Invalid mail username.");
    // Recording its arguments is the first thing the script does, so the missing file proves that
    // it never ran.
    EXPECT_FALSE(fs::exists(folder / "arguments")) << "curl was started";
    EXPECT_TRUE(entries(temporary.path).empty());
}

TEST_F(CurlStandIn, CancelledSendStopsCurlAndLeavesNothingBehind) {
    // While this file exists the script writes its process id and then sleeps for 60 seconds,
    // which leaves time to cancel.
    std::ofstream(folder / "hang").close();
    std::stop_source stop;
    // The send blocks until curl ends, so it runs on another thread and the test keeps the means
    // to stop it.
    auto send = std::async(std::launch::async, [&] {
        SMTP::send(delivery, sender, "pw", "bob@example.org", "s", "b", stop.get_token());
    });
    // The process id is written after the upload was copied, so at this point the send folder
    // exists and curl is certainly running.
    ASSERT_TRUE(eventually([&] { return fs::exists(folder / "pid"); }));
    EXPECT_EQ(entries(temporary.path).size(), 1u);
    stop.request_stop();
    // The exception is thrown on the other thread and rethrown by get. The send has finished by
    // then, so the folder can be checked right after.
    EXPECT_THROW(send.get(), Cancelled);
    EXPECT_TRUE(entries(temporary.path).empty());
}

TEST_F(CurlStandIn, FailedSendLeavesNothingBehindAndMissingFolderIsAFileError) {
    setStatus(55);
    // The failure is raised after the message file was written, so the clean-up has to happen on
    // this path too.
    EXPECT_THAT(failure([&] { SMTP::send(delivery, sender, "pw", "bob@example.org", "s", "b"); }),
                ::testing::StartsWith("Mail connection failed (55). "));
    EXPECT_TRUE(entries(temporary.path).empty());

    delivery.temporaryFolder = (temporary.path / "missing").string(); // never created on the way
    // Only the send's own folder is created, not its parent. The system's error text therefore
    // reaches the caller and no mail is attempted.
    EXPECT_THAT(failure([&] { SMTP::send(delivery, sender, "pw", "bob@example.org", "s", "b"); }),
                HasSubstr("No such file or directory"));
    EXPECT_FALSE(fs::exists(temporary.path / "missing"));
}

TEST(SMTPSettings, DefaultsAndServerAddresses) {
    SMTP::Delivery delivery;
    EXPECT_EQ(delivery.runner, &ProcessRunner::shared());
    EXPECT_EQ(delivery.curl, "/usr/bin/curl");
    // In seconds; this is the 45 that the argument list above shows after --max-time.
    EXPECT_EQ(delivery.timeout, 45.0);
    EXPECT_EQ(SMTP::kProcessExtra, 5.0);
    EXPECT_FALSE(delivery.certificate);
    MailAccount a;
    a.smtpHost = "mail.example.com";
    a.smtpPort = 587;
    EXPECT_EQ(SMTP::serverURL(a), "smtp://mail.example.com:587");
    a.smtpSecurity = MailSecurity::tls;
    a.smtpPort = 465;
    EXPECT_EQ(SMTP::serverURL(a), "smtps://mail.example.com:465");
    // Line breaks become the two-character forms \r and \n, so a value can never spill into a
    // second line of the configuration.
    EXPECT_EQ(SMTP::quoted("a\\b\"c\r\nd"), "\"a\\\\b\\\"c\\r\\nd\"");
    // Index 9 is the value after --max-time. A fraction is cut off and not rounded, so 45.9 gives
    // 45. The caller's own arguments come after the common ones.
    EXPECT_EQ(SMTP::arguments(45.9, {"--x"}).at(9), "45");
    EXPECT_EQ(SMTP::arguments(45.9, {"--x"}).back(), "--x");
}

TEST(SMTPSettings, TemporaryFolderComesFromTheEnvironment) {
    {
        ScopedVariable folder("TMPDIR", "/var/tmp/user/");
        // The trailing slash is dropped, so the result can be joined to a folder name without
        // doubling it.
        EXPECT_EQ(SMTP::temporaryDirectory(), "/var/tmp/user");
    }
    ScopedVariable none("TMPDIR", std::nullopt);
    EXPECT_EQ(SMTP::temporaryDirectory(), "/tmp");
}

TEST(SMTPLeftovers, OnlyOldSendFoldersOfTheirExactNameAreRemoved) {
    TempFolder temporary{"brevant-send-sweep"};
    // The names below share this identifier, so each variant differs from the removed folder in
    // one respect only.
    const std::string id = UUID::random().string();
    auto make = [&](const std::string& name, bool old) {
        fs::create_directories(temporary / name);
        std::ofstream(temporary / name / "message.eml") << "Subject: left\r\n\r\nbody\r\n";
        if (old) {
            // Ages the folder by an hour. This has to come last, because creating the message file
            // inside sets the folder's modification time to now.
            timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
            ::utimensat(AT_FDCWD, (temporary / name).c_str(), times, 0);
        }
    };
    make("brevant-send-" + id, true);                       // a crashed send's: goes
    make("brevant-send-" + UUID::random().string(), false); // a send of right now: stays
    make("brevant-send-" + id + "-x", true);                // not exactly the name
    make("brevant-send-" + text::lowercased(id), true);     // not as the app writes it
    make("brevant-send-notanid", true);
    make("other-" + id, true);
    std::ofstream(temporary / ("brevant-send-" + UUID::random().string())) << "a file"; // not a folder
    fs::create_directories(temporary / "target");
    const std::string linked = "brevant-send-" + UUID::random().string();
    fs::create_directory_symlink(temporary / "target", temporary / linked); // a link: stays, target too
    std::ofstream(temporary / "target" / "keep") << "keep";
    // The flag ages the link itself and not its target. Without it the link would look new and be
    // kept for its age, which would prove nothing about links.
    timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ::utimensat(AT_FDCWD, (temporary / linked).c_str(), times, AT_SYMLINK_NOFOLLOW);

    auto before = entries(temporary.path);
    // The limit of 600 lies between the new folder and those aged by 3600 seconds.
    SMTP::removeLeftoverSendFolders(temporary.path.string(), 600);
    auto after = entries(temporary.path);
    // Exactly one entry may vanish, which also covers the names not checked one by one below.
    EXPECT_EQ(after.size(), before.size() - 1);
    // The folder still held a message, so removal has to include the contents.
    EXPECT_FALSE(fs::exists(temporary / ("brevant-send-" + id)));
    EXPECT_TRUE(fs::exists(temporary / "target" / "keep"));
    EXPECT_TRUE(fs::is_symlink(temporary / linked));
    // A missing folder is nothing to sweep.
    SMTP::removeLeftoverSendFolders((temporary / "missing").string(), 600);
}
