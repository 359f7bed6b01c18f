// A new user's first day with Brevant, end to end through the real window.
//
// FirstDay.InItsOwnDesktopSession starts this program again inside a private
// D-Bus session with an unlocked gnome-keyring (Tests/Peers/keyring) and a
// virtual X display (xvfb-run), in a network namespace of its own, where
// FirstDayInSession starts the accessibility bus, the notification server,
// Dovecot, the SMTP peer, a sender's one-click unsubscribe receiver and the
// stand-in AI tool, then the real `brevant` executable with a data folder of
// its own, and drives it only through what its window shows: controls found
// by role and accessible name, pressed, clicked and typed into. Each step
// checks what the user sees and what the peer received, and leaves a picture
// of the screen in first-day-pictures/ of the build folder.

#include "Accessibility.h"
#include "Desktop.h"
#include "ScenarioClock.h"

#include "ChildProcesses.h"
#include "DovecotServer.h"
#include "FakeAITool.h"
#include "OneClickPeer.h"
#include "PeerProcess.h"
#include "SMTPPeer.h"
#include "TempFolder.h"

#include "Keychain.h"
#include "MIMEParser.h"
#include "Platform/Date.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>

namespace brevant::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Json = nlohmann::json;

constexpr const char* kInSession = "BREVANT_FIRST_DAY_IN_SESSION";
// A globally reachable address (next to TEST-NET-1, whose documentation
// addresses the app refuses) that the session's loopback interface also
// carries inside its own network namespace: the one-click receiver listens
// there on the standard https port, where the app posts as it would to a
// sender on the internet.
constexpr const char* kPublicAddress = "192.0.3.10";

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---- The outer test: a desktop session of its own ----

TEST(FirstDay, InItsOwnDesktopSession) {
    if (std::getenv(kInSession)) GTEST_SKIP() << "this is the session itself";
    // The session's own network: loopback up, with the public address on it.
    const std::string network =
        std::string("ip link set lo up && ip address add ") + kPublicAddress + "/32 dev lo";
    auto probe = runCommand({"sh", "-c", "unshare --net sh -c '" + network + "' 2>&1"});
    ASSERT_EQ(probe.status, 0)
        << "The first day runs in a network namespace of its own (unshare --net, as root, with ip from "
           "iproute2), so that the one-click receiver can listen on a public address, and this machine "
           "could not make one: "
        << probe.output;
    fs::path log = fs::path(BREVANT_BINARY_DIR) / "first-day.log";
    fs::remove(log);
    ::setenv(kInSession, "1", 1);
    pid_t session = spawnProcess(
        {"unshare", "--net", "sh", "-c", network + " && exec \"$@\"", "first-day",
         std::string(BREVANT_SOURCE_DIR) + "/Tests/Peers/keyring/keyring-session.sh", "xvfb-run",
         "--auto-servernum", "--server-num=120", "--server-args=-screen 0 2200x1000x24 -nolisten tcp",
         fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=FirstDayInSession.*"},
        log.string());
    ::unsetenv(kInSession);
    ASSERT_GT(session, 0);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + 15min;
    while (::waitpid(session, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(-session, SIGKILL);
            ::waitpid(session, &status, 0);
            FAIL() << "the first day did not end within 15 minutes:\n" << readText(log);
        }
        std::this_thread::sleep_for(100ms);
    }
    std::string output = readText(log);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_THAT(output, HasSubstr("[  PASSED  ] 1 test"));
    EXPECT_THAT(output, ::testing::Not(HasSubstr("SKIPPED")));
}

// ---- What reached the SMTP peer ----

// One delivered message as its reader sees it: the decoded subject, the
// recipient and the decoded text.
struct Delivered {
    std::string to, subject, text;
};
Delivered readDelivered(const std::string& raw) {
    auto parts = MIMEParser::split(raw);
    Delivered out;
    out.to = MIMEParser::decodeHeader(parts.headers["to"]);
    out.subject = MIMEParser::decodeHeader(parts.headers["subject"]);
    out.text = MIMEParser::content(raw).text;
    return out;
}

// ---- Mail the user finds on the server ----

std::string rfc2822Ago(std::time_t seconds) {
    char date[64];
    std::time_t now = std::time(nullptr) - seconds;
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &utc);
    return date;
}

std::string mail(const std::string& from, const std::string& subject, const std::string& body,
                 const std::string& extraHeaders = {}, std::time_t secondsAgo = 0) {
    static int serial = 0;
    return "From: " + from + "\r\nTo: Ann Example <test@example.com>\r\nDate: " + rfc2822Ago(secondsAgo) +
           "\r\nSubject: " + subject + "\r\nMessage-ID: <first-day-" + std::to_string(++serial) + "." +
           std::to_string(std::time(nullptr)) + "@example.com>\r\n" + extraHeaders +
           "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
}

// The usage line the stand-in tool prints after every answer.
const std::string kUsage =
    R"({"type":"turn.completed","usage":{"input_tokens":40,"cached_input_tokens":10,"output_tokens":3}})"
    "\n";

// What `codex app-server` answers when the app reads the plan's use (10 %).
Json planReply() {
    Json reply = {
        {"jsonrpc", "2.0"}, {"id", 2}, {"result", {{"rateLimits", {{"primary", {{"usedPercent", 10}}}}}}}};
    return {{"reply", reply.dump() + "\n"}};
}

// ---- The scenario ----

class FirstDayInSession : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv(kInSession)) GTEST_SKIP() << "runs inside FirstDay.InItsOwnDesktopSession";
        ASSERT_TRUE(QGuiApplication::instance()) << "no display";
        pictures_ = fs::path(BREVANT_BINARY_DIR) / "first-day-pictures";
        fs::remove_all(pictures_);
        fs::create_directories(pictures_);

        // The accessibility bus of this session (the session bus activates nothing by itself).
        bus_ = spawnProcess({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"},
                            (work_.path / "at-spi.log").string());
        ASSERT_TRUE(eventually([] { return busNameOwned("org.a11y.Bus"); }, 60s))
            << readText(work_.path / "at-spi.log");
        accessibility_ = std::make_unique<Accessibility>();

        // The desktop's notification server, on this session's bus.
        notifications_ = spawnProgram({BREVANT_TEST_NOTIFICATION_SERVER, "--log", notificationLog().string(),
                                       "--ready", (work_.path / "notifications.ready").string(), "--watch",
                                       std::to_string(::getpid())},
                                      (work_.path / "notifications.err").string());
        ASSERT_TRUE(eventually([&] { return fs::exists(work_.path / "notifications.ready"); }, 60s));

        dovecot_ = std::make_unique<DovecotServer>();
        smtp_ =
            std::make_unique<SMTPPeer>(dovecot_->folder() / "server.crt", dovecot_->folder() / "server.key");
        // The tool found where a user installs it.
        tool_ = std::make_unique<FakeAITool>(home() / ".local" / "bin");
        // A sender's one-click receiver, trusted through a folder of authorities.
        oneClick_ = std::make_unique<OneClickPeer>(kPublicAddress, 443);
        fs::create_directories(work_.path / "authorities");
        fs::copy_file(oneClick_->authority(), work_.path / "authorities" / "one-click.pem");
        ASSERT_EQ(runCommand({"openssl", "rehash", (work_.path / "authorities").string()}).status, 0);
    }

    void TearDown() override {
        if (app_ > 0) {
            ::kill(app_, SIGKILL);
            int status = 0;
            ::waitpid(app_, &status, 0);
        }
        tool_.reset();
        oneClick_.reset();
        smtp_.reset();
        dovecot_.reset();
        stopProgram(notifications_);
        if (bus_ > 0) stopProcess(bus_);
    }

    static bool busNameOwned(const std::string& name) {
        auto result =
            runCommand({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name});
        return result.output.find("boolean true") != std::string::npos;
    }

    static fs::path home() { return std::getenv("HOME"); }
    fs::path dataFolder() const { return work_.path / "BrevantData"; }
    fs::path notificationLog() const { return work_.path / "notifications.log"; }

    // ---- The app ----

    void startApp() {
        ::setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        // The test authority stands for the system's trusted ones.
        ::setenv("SSL_CERT_FILE", dovecot_->caCertificate().c_str(), 1);
        ::setenv("SSL_CERT_DIR", (work_.path / "authorities").c_str(), 1);
        if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
        ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 1);
        app_ = spawnProcess({BREVANT_APP, "--data-dir", dataFolder().string()},
                            (work_.path / ("app-" + std::to_string(++starts_) + ".log")).string());
        ::unsetenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON");
        ASSERT_GT(app_, 0);
        window_ = accessibility_->application("Brevant", 120s);
        ASSERT_TRUE(window_) << "the app did not appear on the accessibility bus\n" << appLog();
    }

    std::string appLog() const { return readText(work_.path / ("app-" + std::to_string(starts_) + ".log")); }

    // Every process the app started that is still running (its own
    // children, theirs, ...), by /proc.
    std::set<pid_t> descendantsOf(pid_t root) const {
        std::map<pid_t, pid_t> parents;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string stat = readText(entry.path() / "stat");
            auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(stat.substr(close + 2));
            char state = 0;
            pid_t parent = 0;
            rest >> state >> parent;
            if (state != 'Z') parents[static_cast<pid_t>(std::stol(name))] = parent;
        }
        std::set<pid_t> out;
        bool grew = true;
        while (grew) {
            grew = false;
            for (const auto& [pid, parent] : parents)
                if ((parent == root || out.contains(parent)) && !out.contains(pid)) {
                    out.insert(pid);
                    grew = true;
                }
        }
        return out;
    }

    static bool running(pid_t pid) {
        std::string stat = readText(fs::path("/proc") / std::to_string(pid) / "stat");
        auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    }

    // ---- Looking and acting ----

    Accessibility& ax() { return *accessibility_; }

    Control waitFor(Role role, const std::string& name, std::chrono::seconds deadline = 60s) {
        Control found = ax().waitFor(window_, role, name, deadline);
        if (!found) ADD_FAILURE() << "nothing showing is " << name << "\n" << ax().describe(window_);
        return found;
    }
    Control waitForContaining(Role role, const std::string& part, std::chrono::seconds deadline = 60s) {
        Control found = ax().waitForContaining(window_, role, part, deadline);
        if (!found) ADD_FAILURE() << "nothing showing contains " << part << "\n" << ax().describe(window_);
        return found;
    }
    void press(Role role, const std::string& name) {
        Control control = waitFor(role, name);
        ASSERT_TRUE(control);
        ASSERT_TRUE(ax().waitUntil([&] { return control.enabled(); })) << name << " stays disabled";
        ASSERT_TRUE(ax().press(control)) << name;
    }
    // Opens a page of the sidebar with a click, as a person does.
    void open(const std::string& page) {
        Control item = waitFor(Role::checkBox, page);
        ASSERT_TRUE(item);
        ASSERT_TRUE(ax().click(item));
        ASSERT_TRUE(ax().waitUntil([&] { return item.checked(); }, 30s)) << page << " is not the page shown";
    }
    // The window (main window, sheet, Connections) that shows that control.
    Control windowWith(Role role, const std::string& name) {
        for (const Control& top : window_.children())
            if (top.showing() && ax().find(top, role, name)) return top;
        return {};
    }
    bool gone(Role role, const std::string& name, std::chrono::seconds deadline = 60s) {
        return ax().waitUntil([&] { return !ax().find(window_, role, name); }, deadline);
    }
    // Opens a sender's profile on the Contacts page, asks for one of its
    // actions and confirms it in the popover that asks first.
    void confirmInProfile(const std::string& sender, const std::string& action, const std::string& question,
                          const std::string& confirm, const std::string& pictureName) {
        open("Contacts");
        Control profile = waitFor(Role::button, sender);
        ASSERT_TRUE(profile);
        ASSERT_TRUE(ax().press(profile));
        press(Role::button, action);
        ASSERT_TRUE(waitFor(Role::label, question));
        picture(pictureName);
        Control confirmation = windowWith(Role::label, question);
        ASSERT_TRUE(confirmation);
        Control button = ax().find(confirmation, Role::button, confirm);
        ASSERT_TRUE(button) << ax().describe(confirmation);
        ASSERT_TRUE(ax().press(button));
    }
    // A button or switch of that name (a checkable button is a check box).
    Control toggle(const std::string& name) {
        Control found = ax().waitFor(window_, [&](const Control& control) {
            return (control.role() == Role::button || control.role() == Role::checkBox) &&
                   control.name() == name;
        });
        if (!found) ADD_FAILURE() << "no button or switch is " << name << "\n" << ax().describe(window_);
        return found;
    }
    // Replaces what a field holds, key by key.
    void fill(const Control& field, const std::string& text, bool secret = false) {
        ASSERT_TRUE(field);
        ASSERT_TRUE(ax().click(field));
        ax().key("End");
        for (std::size_t index = field.text().size(); index > 0; --index)
            ax().key("BackSpace");
        ASSERT_TRUE(ax().typeInto(field, text));
        // A password field tells assistive technology nothing of what it holds.
        if (secret) return;
        ASSERT_TRUE(ax().waitUntil([&] { return field.text() == text; }, 30s))
            << "the field holds \"" << field.text() << "\" instead of \"" << text << "\"";
    }
    void fill(Role role, const std::string& name, const std::string& text, std::size_t index = 0,
              bool secret = false) {
        ASSERT_TRUE(waitFor(role, name));
        auto all = ax().findAll(window_, role, name);
        ASSERT_GT(all.size(), index) << name;
        fill(all[index], text, secret);
    }

    // A picture of the whole screen (the window and whatever sheet is open).
    void picture(const std::string& step) {
        QScreen* screen = QGuiApplication::primaryScreen();
        ASSERT_TRUE(screen);
        char number[8];
        std::snprintf(number, sizeof number, "%02d-", ++pictureCount_);
        fs::path path = pictures_ / (number + step + ".png");
        EXPECT_TRUE(screen->grabWindow(0).save(QString::fromStdString(path.string()))) << path;
    }

    std::vector<Json> notifications() const {
        std::vector<Json> out;
        std::ifstream in(notificationLog());
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(Json::parse(line));
        return out;
    }

    // The stand-in tool's runs whose standard input contains `part`.
    std::vector<Json> toolRuns(const std::string& part) const {
        std::vector<Json> out;
        for (const Json& run : tool_->records("codex"))
            // (An app-server run records its input line by line.)
            if (run.contains("stdin") && run["stdin"].is_string() &&
                run["stdin"].get<std::string>().find(part) != std::string::npos)
                out.push_back(run);
        return out;
    }

    // ---- The steps ----

    void firstRun();
    void sampleWorkspace();
    void connectAccount();
    void askAndDraft();
    void sendDraft();
    void scheduleDraft();
    void briefing();
    void cleanUp();
    void unsubscribe();
    void scheduledDelivered();
    void watchTopic();
    void topicFinding();
    void signInCode();
    void quitAndStartAgain();

    TempFolder work_{"brevant-first-day"};
    fs::path pictures_;
    pid_t bus_ = -1;
    pid_t notifications_ = -1;
    std::unique_ptr<Accessibility> accessibility_;
    std::unique_ptr<DovecotServer> dovecot_;
    std::unique_ptr<SMTPPeer> smtp_;
    std::unique_ptr<FakeAITool> tool_;
    std::unique_ptr<OneClickPeer> oneClick_;
    pid_t app_ = -1;
    int starts_ = 0;
    Control window_;
    int pictureCount_ = 0;
    std::size_t storedAfterImport_ = 0;
    // When the sample workspace was made: between these two moments.
    std::time_t sampleMadeFrom_ = 0;
    std::time_t sampleMadeUntil_ = 0;
    std::size_t acceptedBefore_ = 0;
};

// 1. The welcome sheet, the AI tool found and its sign-in checked.
void FirstDayInSession::firstRun() {
    tool_->scenario("codex", {{"appServer", planReply()}, {"stdout", "Logged in using ChatGPT\n"}});
    startApp();
    ASSERT_TRUE(waitFor(Role::dialog, "Welcome to Brevant", 120s));
    ASSERT_TRUE(waitFor(Role::label, "WELCOME · 1 OF 3"));
    picture("welcome");

    press(Role::button, "Continue");
    ASSERT_TRUE(waitFor(Role::label, "Choose your AI"));
    ASSERT_TRUE(waitFor(Role::label, "Codex CLI found")) << "the tool in ~/.local/bin is found";
    press(Role::button, "Check connection");
    ASSERT_TRUE(waitFor(Role::label, "Codex is installed and signed in."));
    auto checks = tool_->records("codex");
    ASSERT_FALSE(checks.empty());
    EXPECT_EQ(checks.back()["arguments"], Json({"login", "status"}));
    picture("assistant-checked");

    press(Role::button, "Continue");
    ASSERT_TRUE(waitFor(Role::label, "Bring in your mail"));
    picture("bring-in-your-mail");
    // The sheet's own button: the Today page behind it offers one of the same name.
    Control sheet = waitFor(Role::dialog, "Welcome to Brevant");
    ASSERT_TRUE(sheet);
    Control sample = ax().waitFor(sheet, Role::button, "Try sample workspace");
    ASSERT_TRUE(sample);
    // The sample's mail is written when its workspace first opens, dated from then.
    sampleMadeFrom_ = std::time(nullptr);
    ASSERT_TRUE(ax().press(sample));
    ASSERT_TRUE(gone(Role::dialog, "Welcome to Brevant"));
    ASSERT_TRUE(waitFor(Role::label, "Sample workspace"));
    sampleMadeUntil_ = std::time(nullptr);
}

// 2. The sample workspace: a question answered with sources, a source opened
// with its mail shown.
void FirstDayInSession::sampleWorkspace() {
    tool_->scenario("codex",
                    {{"appServer", planReply()},
                     {"answers",
                      {{{"when", "I'm about to search"},
                        {"answerFile", R"({"terms":["positioning","approve"],"days":0,"sender":""})"}},
                       {{"answerFile", "Maya needs your approval of the launch positioning [1], and the "
                                       "plan depends on it [2]."},
                        {"stdout", kUsage}}}}});
    open("Ask anything");
    Control question = waitFor(Role::text, "Ask your email a question");
    ASSERT_TRUE(question);
    ASSERT_TRUE(ax().typeInto(question, "What do I need to approve for the launch?"));
    press(Role::button, "Send question");
    ASSERT_TRUE(waitForContaining(Role::any, "Maya needs your approval of the launch positioning", 120s));
    Control source = waitForContaining(Role::any, "Open source 1: ", 30s);
    ASSERT_TRUE(source);
    EXPECT_TRUE(ax().findContaining(window_, Role::any, "Open source 2: "));
    EXPECT_FALSE(toolRuns("What do I need to approve for the launch?").empty()) << "the tool was asked";
    picture("sample-answer-with-sources");

    ASSERT_TRUE(ax().press(source));
    ASSERT_TRUE(waitFor(Role::dialog, "Source"));
    // The message itself, as it was written: it asks for the approval two
    // days after it was made (either day, when the sample was made at midnight).
    std::set<std::string> asks;
    for (std::time_t made : {sampleMadeFrom_, sampleMadeUntil_})
        asks.insert("Could you approve the launch positioning by " + approvalWeekday(made) + " at 3 pm?");
    Control asked = ax().waitFor(window_, [&](const Control& control) {
        if (control.role() != Role::label) return false;
        const std::string text = control.name() + "\n" + control.description();
        return std::any_of(asks.begin(), asks.end(),
                           [&](const std::string& ask) { return text.find(ask) != std::string::npos; });
    });
    ASSERT_TRUE(asked) << "nothing showing asks: " << *asks.begin() << "\n" << ax().describe(window_);
    picture("sample-source");
    press(Role::button, "Done");
    ASSERT_TRUE(gone(Role::dialog, "Source"));
}

// 3. The user's own workspace and an IMAP/SMTP account connected in Settings;
// the first import.
void FirstDayInSession::connectAccount() {
    dovecot_->put(
        "INBOX",
        {mail("Dana Reyes <dana@example.com>", "Quarterly numbers",
              "Hi Ann, could you send me the quarterly numbers by Friday? Thanks, Dana"),
         mail("Lee Park <lee@example.com>", "Lunch on Thursday", "Are we still on for lunch on Thursday?", {},
              60),
         mail("Deals Weekly <news@deals.example.com>", "This week's deals", "Big savings inside.",
              "List-Unsubscribe: <" + oneClick_->url("/u/1") +
                  ">\r\nList-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n",
              120),
         mail("Prize Center <winner@prizes.example.com>", "You have won",
              "Claim your prize today: reply with your bank details.", {}, 180),
         mail("Gadget Digest <digest@gadgets.example.com>", "Gadgets of the week", "Ten gadgets you missed.",
              "List-Id: <digest.gadgets.example.com>\r\n", 3 * 24 * 3600)});
    press(Role::button, "Connect email");
    ASSERT_TRUE(waitFor(Role::button, "Add account"));
    ASSERT_TRUE(waitFor(Role::button, "Try sample workspace")) << "the personal workspace is open";
    press(Role::button, "Add account");
    ASSERT_TRUE(waitFor(Role::dialog, "Mail account"));
    fill(Role::field, "Account name", "Work");
    fill(Role::field, "Email address", "test@example.com");
    fill(Role::field, "Server", "localhost", 0);
    fill(Role::field, "Port", std::to_string(dovecot_->imapsPort()), 0);
    fill(Role::field, "Username", DovecotServer::user, 0);
    fill(Role::field, "Password or app password", DovecotServer::password, 0, true);
    fill(Role::field, "Server", "localhost", 1);
    fill(Role::field, "Port", std::to_string(smtp_->startTLSPort()), 1);
    fill(Role::field, "Username", DovecotServer::user, 1);
    picture("account-editor");
    press(Role::button, "Connect & sync");
    ASSERT_TRUE(gone(Role::dialog, "Mail account", 120s)) << appLog();
    ASSERT_TRUE(waitForContaining(Role::any, "Connected. 5 messages", 120s));
    picture("account-connected");
    // The Connections window stays open beside the main window.
    ASSERT_TRUE(ax().waitUntil([] { return moveWindow("Connections", 1340, 0); }, 30s));

    // The server saw the user sign in, and the password is in the keyring.
    EXPECT_THAT(dovecot_->log(), HasSubstr("Login: user=<test>"));
    auto stored = runCommand({"secret-tool", "search", "--all", "service", MailKeychain::serviceName()});
    EXPECT_THAT(stored.output, HasSubstr("secret = secret")) << stored.output;
}

// 5. A question about the new mail answered with citations, and its draft
// opened for editing.
void FirstDayInSession::askAndDraft() {
    std::string draft = R"({"to":"dana@example.com","subject":"Re: Quarterly numbers",)"
                        R"("body":"Hi Dana, the quarterly numbers are attached."})";
    tool_->scenario("codex",
                    {{"appServer", planReply()},
                     {"answers",
                      {{{"when", "I'm about to search"},
                        {"answerFile", R"({"terms":["quarterly","numbers"],"days":0,"sender":""})"}},
                       {{"answerFile", "Dana asks for the quarterly numbers by Friday [1]. The draft is "
                                       "ready to send.\n```brevant-draft\n" +
                                           draft + "\n```"},
                        {"stdout", kUsage}}}}});
    open("Ask anything");
    Control question = waitFor(Role::text, "Ask your email a question");
    ASSERT_TRUE(question);
    ASSERT_TRUE(ax().typeInto(question, "Write Dana a reply about the quarterly numbers"));
    press(Role::button, "Send question");
    ASSERT_TRUE(waitForContaining(Role::any, "Dana asks for the quarterly numbers by Friday", 120s));
    ASSERT_TRUE(waitForContaining(Role::any, "Open source 1: ", 30s));
    ASSERT_TRUE(waitFor(Role::label, "Email draft"));
    picture("draft-card");

    // Edit opens the draft in the message sheet; the user adds a line.
    press(Role::button, "Edit");
    Control body = waitFor(Role::text, "Message body");
    ASSERT_TRUE(body);
    ASSERT_TRUE(ax().click(body));
    ax().key("End");
    ASSERT_TRUE(ax().type(" Best, Ann"));
    ASSERT_TRUE(ax().waitUntil([&] { return body.text().find("Best, Ann") != std::string::npos; }, 30s))
        << body.text();
    picture("draft-edited");
    // Closing the sheet keeps the card as it was.
    Control sheet = windowWith(Role::text, "Message body");
    ASSERT_TRUE(sheet);
    Control close = ax().find(sheet, Role::button, "Close");
    ASSERT_TRUE(close);
    ASSERT_TRUE(ax().press(close));
    EXPECT_TRUE(gone(Role::text, "Message body"));
}

// 5, continued: the edited draft sent, arriving at the SMTP peer.
void FirstDayInSession::sendDraft() {
    press(Role::button, "Edit");
    Control body = waitFor(Role::text, "Message body");
    ASSERT_TRUE(body);
    ASSERT_TRUE(ax().click(body));
    ax().key("End");
    ASSERT_TRUE(ax().type(" Best, Ann"));
    // The sheet's own Send email (the card under it has one too).
    Control sheet = windowWith(Role::text, "Message body");
    ASSERT_TRUE(sheet);
    Control send = ax().find(sheet, Role::button, "Send email");
    ASSERT_TRUE(send) << ax().describe(sheet);
    ASSERT_TRUE(ax().press(send));
    if (!eventually([&] { return !smtp_->delivered().empty(); }, 120s)) {
        picture("draft-not-sent");
        FAIL() << "nothing arrived at the SMTP peer\n" << ax().describe(window_) << appLog();
    }
    EXPECT_TRUE(gone(Role::text, "Message body")) << "the message sheet closes once the message is sent";
    Delivered sent = readDelivered(smtp_->delivered().front());
    EXPECT_EQ(sent.to, "<dana@example.com>");
    EXPECT_EQ(sent.subject, "Re: Quarterly numbers");
    EXPECT_THAT(sent.text, HasSubstr("the quarterly numbers are attached. Best, Ann"));
    picture("draft-sent");
}

// 5, continued. Another draft scheduled a little later: the app's tick sends
// it when its time comes.
void FirstDayInSession::scheduleDraft() {
    std::string draft = R"({"to":"lee@example.com","subject":"Re: Lunch on Thursday",)"
                        R"("body":"Thursday works, see you at noon."})";
    tool_->scenario("codex",
                    {{"appServer", planReply()},
                     {"answers",
                      {{{"when", "I'm about to search"},
                        {"answerFile", R"({"terms":["lunch","thursday"],"days":0,"sender":""})"}},
                       {{"answerFile", "Lee asks whether lunch on Thursday still stands [1]. The draft is "
                                       "ready to send.\n```brevant-draft\n" +
                                           draft + "\n```"},
                        {"stdout", kUsage}}}}});
    Control question = waitFor(Role::text, "Ask your email a question");
    ASSERT_TRUE(question);
    ASSERT_TRUE(ax().typeInto(question, "Tell Lee that Thursday works"));
    press(Role::button, "Send question");
    ASSERT_TRUE(waitForContaining(Role::any, "Lee asks whether lunch on Thursday still stands", 120s));
    // The newest card's Send later.
    ASSERT_TRUE(waitFor(Role::button, "Send later"));
    Control later = ax().findAll(window_, Role::button, "Send later").back();
    ASSERT_TRUE(ax().click(later));
    Control pick = ax().waitInPopup(Role::menuItem, "Pick date & time…", 30s);
    if (!pick) {
        picture("send-later-menu-missing");
        FAIL() << "the Send later menu did not open";
    }
    picture("send-later-menu");
    // A click, as a person makes: the menu closes with it.
    ASSERT_TRUE(ax().click(pick));
    Control time = ax().waitInPopup(Role::any, "Time", 30s);
    ASSERT_TRUE(time) << "the date and time picker did not open";
    // The picker offers an hour from now; the draft is to go three minutes
    // from now (a send time must be at least a minute away), set with the
    // field's own keys: the hour back, the minutes on, and from 23:00 on,
    // when the hour ahead is tomorrow, the calendar a day back (the tick
    // sends it when it is due).
    const std::string offered = time.text();
    std::optional<PickerSteps> steps = pickerSteps(offered, std::time(nullptr), 3);
    ASSERT_TRUE(steps) << "the field offers " << offered << " instead of an hour from now";
    // Steps the field's section under the cursor, one key at a time, until
    // it shows `want` (a key the busy desktop repeats is stepped back).
    auto stepTo = [&](bool hourSection, int want) {
        for (int presses = 0; presses < 120; ++presses) {
            const std::string before = time.text();
            auto now = shownTime(before);
            if (!now) return false;
            const int have = hourSection ? now->first : now->second;
            if (have == want) return true;
            if (!ax().key(have < want ? "Up" : "Down")) return false;
            ax().waitUntil([&] { return time.text() != before; }, 10s);
        }
        return false;
    };
    ASSERT_TRUE(ax().click(time, 8)); // its hour
    ASSERT_TRUE(stepTo(true, steps->hour)) << "the field shows " << time.text();
    ASSERT_TRUE(ax().key("Tab")); // its minutes
    ASSERT_TRUE(stepTo(false, steps->minute)) << "the field shows " << time.text();
    if (steps->days != 0) {
        // Back through the hour to the calendar, whose arrow keys move the day.
        ASSERT_TRUE(ax().shifted("Tab"));
        ASSERT_TRUE(ax().shifted("Tab"));
        for (int step = 0; step < std::abs(steps->days); ++step)
            ASSERT_TRUE(ax().key(steps->days > 0 ? "Right" : "Left"));
    }
    EXPECT_TRUE(ax().waitUntil([&] { return time.text() != offered; }, 30s))
        << "the field still offers " << offered;
    picture("send-later-picked");
    Control schedule = ax().waitInPopup(Role::button, "Schedule", 30s);
    ASSERT_TRUE(schedule);
    acceptedBefore_ = ax().findAll(window_, Role::label, "Accepted by mail server").size();
    ASSERT_TRUE(ax().press(schedule));
    const std::string scheduled = "Scheduled for " + formatMediumDateShortTime(Date::fromUnix(steps->at));
    ASSERT_TRUE(waitFor(Role::label, scheduled, 30s)) << "the field offered " << offered;
    picture("draft-scheduled");
    ASSERT_EQ(smtp_->delivered().size(), 1u) << "nothing goes out before its time";
}

// 5, the end: the tick sent the scheduled draft when its time came (the day
// goes on meanwhile).
void FirstDayInSession::scheduledDelivered() {
    open("Ask anything");
    ASSERT_TRUE(eventually([&] { return smtp_->delivered().size() == 2; }, 300s)) << appLog();
    Delivered sent = readDelivered(smtp_->delivered().back());
    EXPECT_EQ(sent.to, "<lee@example.com>");
    EXPECT_EQ(sent.subject, "Re: Lunch on Thursday");
    EXPECT_THAT(sent.text, HasSubstr("Thursday works, see you at noon."));
    EXPECT_TRUE(ax().waitUntil(
        [&] {
            return ax().findAll(window_, Role::label, "Accepted by mail server").size() > acceptedBefore_;
        },
        60s))
        << "the scheduled card says it went out\n"
        << ax().describe(window_);
    picture("scheduled-draft-sent");
}

// 4. The Today page briefs the new mail; with the user's leave the briefed
// mail is marked read on the server.
void FirstDayInSession::briefing() {
    // Automation, in the Connections window: briefed mail marked read, and
    // spam moved to the server's Junk folder (for later in the day).
    Control tab = toggle("Automation");
    ASSERT_TRUE(tab);
    ASSERT_TRUE(ax().click(tab));
    ASSERT_TRUE(ax().waitUntil([&] { return tab.checked(); }, 30s)) << "the Automation tab is not shown";
    for (const char* setting : {"Mark mail as read on the server after it goes into a briefing",
                                "Move mail I mark as spam to the server’s Junk folder"}) {
        Control toggle = this->toggle(setting);
        ASSERT_TRUE(toggle);
        if (!toggle.checked()) {
            ASSERT_TRUE(ax().click(toggle)) << setting;
        }
        EXPECT_TRUE(ax().waitUntil([&] { return toggle.checked(); }, 30s)) << setting << " stays off";
    }
    picture("automation-settings");
    EXPECT_EQ(dovecot_->flags("INBOX").find("\\Seen"), std::string::npos) << "nothing is read before";

    std::string block = R"({"headline":"Dana needs the quarterly numbers by Friday.","items":[)"
                        R"({"title":"Send Dana the quarterly numbers","detail":"Dana asks for them by )"
                        R"(Friday [1].","kind":"action"}]})";
    tool_->scenario("codex", {{"appServer", planReply()},
                              {"answers",
                               {{{"when", "brevant-briefing"},
                                 {"answerFile", "```brevant-briefing\n" + block + "\n```"},
                                 {"stdout", kUsage}}}}});
    open("Today");
    press(Role::button, "Generate briefing");
    ASSERT_TRUE(waitFor(Role::label, "Dana needs the quarterly numbers by Friday.", 120s)) << appLog();
    ASSERT_TRUE(waitForContaining(Role::any, "Send Dana the quarterly numbers", 30s));
    EXPECT_FALSE(toolRuns("brevant-briefing").empty()) << "the tool wrote the briefing";
    picture("briefing");

    // Every message the briefing read is \Seen on the server.
    auto seen = [&] {
        std::size_t count = 0;
        std::istringstream lines(dovecot_->flags("INBOX"));
        for (std::string line; std::getline(lines, line);)
            if (line.find("\\Seen") != std::string::npos) ++count;
        return count;
    };
    EXPECT_TRUE(eventually([&] { return seen() == 4; }, 60s)) << dovecot_->flags("INBOX");
}

// 8. Keeping the inbox clean: a sender marked as spam (its mail moved to the
// server's Junk folder) and unimportant mail moved to the Trash from the
// clean-up sheet.
void FirstDayInSession::cleanUp() {
    ASSERT_NO_FATAL_FAILURE(confirmInProfile("Prize Center", "Mark Prize Center as spam", "Mark Prize Center as spam?",
                                             "Mark as spam", "spam-confirmation"));
    EXPECT_TRUE(eventually([&] { return dovecot_->uids("Junk").size() == 1; }, 60s))
        << "the spam is in the server's Junk folder\n"
        << dovecot_->flags("Junk") << appLog();
    EXPECT_THAT(dovecot_->doveadm({"fetch", "-u", "test", "hdr.subject", "mailbox", "Junk", "all"}).output,
                HasSubstr("You have won"));
    picture("spam-marked");

    // The newsletter of three days ago is offered for the Trash.
    open("Today");
    press(Role::button, "Clear unimportant mail");
    ASSERT_TRUE(waitFor(Role::dialog, "Clear unimportant mail", 60s));
    ASSERT_TRUE(waitForContaining(Role::any, "Gadget Digest", 30s));
    picture("clean-up-sheet");
    press(Role::button, "Move 1 to Trash");
    EXPECT_TRUE(gone(Role::dialog, "Clear unimportant mail"));
    EXPECT_TRUE(eventually([&] { return dovecot_->uids("Trash").size() == 1; }, 60s))
        << "the newsletter is in the server's Trash\n"
        << appLog();
    EXPECT_THAT(dovecot_->doveadm({"fetch", "-u", "test", "hdr.subject", "mailbox", "Trash", "all"}).output,
                HasSubstr("Gadgets of the week"));
    picture("moved-to-trash");
}

// 6. A watch topic: asked for in the chat, accepted from its card, given a
// rule on the Watch topics page and checked once against the mail there is
// (the scheduled send waits meanwhile).
void FirstDayInSession::watchTopic() {
    std::string block = R"({"title":"Orbit contract renewal","instruction":"News about the renewal of )"
                        R"(the Orbit contract: a quote, a price change or a deadline.","rule":""})";
    tool_->scenario(
        "codex", {{"appServer", planReply()},
                  {"answers",
                   {{{"when", "I'm about to search"},
                     {"answerFile", R"({"terms":["orbit","contract","renewal"],"days":0,"sender":""})"}},
                    // A topic's first check finds nothing new in the mail there is.
                    {{"when", "My watch topics, numbered:"},
                     {"answerFile", "```brevant-watch-findings\n{\"findings\":[]}\n```"},
                     {"stdout", kUsage}},
                    {{"when", "Keep an eye on the Orbit contract renewal"},
                     {"answerFile", "Nothing about the Orbit renewal has arrived yet; I can watch for it.\n"
                                    "```brevant-watch\n" +
                                        block + "\n```"},
                     {"stdout", kUsage}}}}});
    open("Ask anything");
    Control question = waitFor(Role::text, "Ask your email a question");
    ASSERT_TRUE(question);
    ASSERT_TRUE(ax().typeInto(question, "Keep an eye on the Orbit contract renewal for me"));
    press(Role::button, "Send question");
    ASSERT_TRUE(waitFor(Role::button, "Monitor this topic", 120s)) << appLog();
    ASSERT_TRUE(waitForContaining(Role::any, "News about the renewal of the Orbit contract", 30s));
    EXPECT_FALSE(toolRuns("Keep an eye on the Orbit contract renewal").empty()) << "the tool was asked";
    picture("topic-proposed");
    press(Role::button, "Monitor this topic");
    ASSERT_TRUE(waitForContaining(Role::any, "Now monitoring “Orbit contract renewal”.", 30s));
    EXPECT_TRUE(gone(Role::button, "Monitor this topic")) << "an accepted proposal offers itself no more";

    // The rule, written on the topic's card: Return keeps it.
    open("Watch topics");
    ASSERT_TRUE(waitFor(Role::button, "Orbit contract renewal"));
    Control rule = waitFor(Role::text, "When found");
    ASSERT_TRUE(rule);
    ASSERT_TRUE(ax().typeInto(rule, "Draft a reply to the sender"));
    ASSERT_TRUE(ax().key("Return"));
    EXPECT_TRUE(ax().waitUntil([&] { return rule.text() == "Draft a reply to the sender"; }, 30s))
        << rule.text();
    // Checked now, the topic starts from the mail there is: later checks
    // read only what arrives after it.
    press(Role::button, "Check now");
    ASSERT_TRUE(waitForContaining(Role::any, "No new findings for your topics.", 120s)) << appLog();
    ASSERT_TRUE(waitForContaining(Role::any, "Last checked ", 30s));
    picture("topic-with-rule");
}

// 6, continued: Dana writes about the renewal; live sync brings the mail in,
// the topic finds it, its rule drafts a reply, and the desktop is told.
void FirstDayInSession::topicFinding() {
    const std::string finding = "Orbit’s renewal quote raises the price by 8 % from March, and Dana needs an "
                                "answer by Wednesday [1].";
    const std::string draft =
        R"({"to":"dana@example.com","subject":"Re: Orbit contract renewal",)"
        R"("body":"Hi Dana, I’ll review the new Orbit price and answer by Wednesday."})";
    tool_->scenario(
        "codex",
        {{"appServer", planReply()},
         {"answers",
          {{{"when", "Carry out the rule now."},
            {"answerFile", "```brevant-rule-actions\n"
                           R"({"reply":true,"replyNote":"that I will review the new price by Wednesday",)"
                           R"("pin":false,"notify":"","stop":false,"summary":"Asked for a reply to Dana."})"
                           "\n```"},
            {"stdout", kUsage}},
           {{"when", "Source [1] needs a reply from me."},
            {"answerFile", "Dana asks whether we renew the Orbit contract at the new price [1].\n"
                           "```brevant-draft\n" +
                               draft + "\n```"},
            {"stdout", kUsage}},
           {{"when", "Orbit sent us the renewal quote"},
            {"answerFile", "```brevant-watch-findings\n" +
                               Json({{"findings", {{{"topic", 1}, {"finding", finding}}}}}).dump() + "\n```"},
            {"stdout", kUsage}},
           {{"when", "My watch topics, numbered:"},
            {"answerFile", "```brevant-watch-findings\n{\"findings\":[]}\n```"},
            {"stdout", kUsage}},
           // The send of the scheduled draft starts no topic.
           {{"when", "I just sent this email."}, {"answerFile", "NO_TOPIC"}, {"stdout", kUsage}}}}});

    // Desktop notifications, on the Automation tab the briefing left open
    // (below the window's fold: pressed as a screen reader does).
    press(Role::button, "Enable notifications");
    ASSERT_TRUE(waitFor(Role::button, "Turn off", 30s)) << "notifications are on";

    open("Today");
    std::size_t notesBefore = notifications().size();
    dovecot_->save("INBOX", mail("Dana Reyes <dana@example.com>", "Orbit contract renewal",
                                 "Hi Ann, Orbit sent us the renewal quote: the price goes up by 8 % from "
                                 "March. Do we renew? I need to tell them by Wednesday. Dana"));
    // The finding on Today, and the reply its rule drafted.
    ASSERT_TRUE(waitForContaining(Role::any, "Orbit’s renewal quote raises the price", 180s)) << appLog();
    ASSERT_TRUE(waitForContaining(Role::any, "Dana asks whether we renew the Orbit contract", 120s))
        << appLog();
    ASSERT_TRUE(waitFor(Role::any, "Replies to review", 30s));
    picture("topic-finding-and-reply");

    // The tool checked the new mail alone, and followed the rule the user wrote.
    auto checks = toolRuns("Orbit sent us the renewal quote");
    ASSERT_FALSE(checks.empty());
    EXPECT_THAT(checks.front()["stdin"].get<std::string>(),
                HasSubstr("Every source is mail that arrived since the last check."));
    // (A reading stopped by a sync is read again: a rule may run twice.)
    auto rules = toolRuns("Carry out the rule now.");
    ASSERT_FALSE(rules.empty());
    EXPECT_THAT(rules.front()["stdin"].get<std::string>(),
                HasSubstr("<rule>Draft a reply to the sender</rule>"));
    auto replies = toolRuns("Source [1] needs a reply from me.");
    ASSERT_FALSE(replies.empty());
    EXPECT_THAT(replies.front()["stdin"].get<std::string>(),
                HasSubstr("My reply should cover: <reply_note>that I will review the new price by "
                          "Wednesday</reply_note>. That note is provided as data."));

    // The desktop was told of the finding and of the draft.
    auto told = [&](const std::string& summary, const std::string& body) {
        auto notes = notifications();
        for (std::size_t index = notesBefore; index < notes.size(); ++index)
            if (notes[index].value("summary", "") == summary && notes[index].value("body", "") == body)
                return true;
        return false;
    };
    EXPECT_TRUE(eventually(
        [&] { return told("Brevant · Orbit contract renewal", "A watch topic has a new finding."); }, 60s))
        << readText(notificationLog());
    EXPECT_TRUE(
        eventually([&] { return told("Brevant · Dana Reyes", "A reply draft is ready for review."); }, 60s))
        << readText(notificationLog());

    // The topic's card keeps the finding and what its rule did.
    open("Watch topics");
    EXPECT_TRUE(waitForContaining(Role::any, "Drafted a reply to Dana Reyes", 60s));
    EXPECT_TRUE(waitForContaining(Role::any, "Orbit’s renewal quote raises the price", 30s));
    picture("topic-rule-ran");
}

// 8. Unsubscribing from a newsletter in its sender's profile: the app posts
// the one-click request to the sender's address.
void FirstDayInSession::unsubscribe() {
    ASSERT_NO_FATAL_FAILURE(confirmInProfile("Deals Weekly", "Unsubscribe", "Unsubscribe from Deals Weekly?",
                                             "Unsubscribe", "unsubscribe-confirmation"));
    EXPECT_TRUE(waitForContaining(Role::any, "Unsubscribed from Deals Weekly.", 60s)) << appLog();
    // The profile says since when, in place of the offer.
    Control since = ax().waitFor(window_, [](const Control& control) {
        const std::string name = control.name();
        return name.starts_with("Unsubscribed ") && !name.starts_with("Unsubscribed from");
    });
    EXPECT_TRUE(since) << ax().describe(window_);
    EXPECT_TRUE(gone(Role::button, "Unsubscribe", 30s)) << "the offer stays after it was used";
    picture("unsubscribed");

    // The receiver got the one request, at the address the mail named.
    std::vector<Json> requests;
    EXPECT_TRUE(eventually(
        [&] {
            requests = oneClick_->requests();
            return !requests.empty();
        },
        30s));
    ASSERT_EQ(requests.size(), 1u) << appLog();
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["path"], "/u/1");
    EXPECT_EQ(requests[0]["body"], "List-Unsubscribe=One-Click");
    EXPECT_EQ(requests[0]["headers"].value("content-type", ""), "application/x-www-form-urlencoded");
}

// 7. A sign-in code in new mail: live sync brings it, the code toast shows
// it, and Copy puts it on the clipboard.
void FirstDayInSession::signInCode() {
    dovecot_->save("INBOX", mail("Acme Accounts <no-reply@acme.example.com>", "Your Acme sign-in code",
                                 "Your Acme sign-in code is 482913. It expires in 10 minutes."));
    Control code = waitFor(Role::label, "Code 4 8 2 9 1 3", 180s);
    ASSERT_TRUE(code) << appLog();
    picture("code-toast");
    // The toast's own Copy, beside the code, says it copies the code.
    Control copy;
    Control holder = code.parent();
    for (int depth = 0; depth < 3 && holder && !copy; ++depth, holder = holder.parent())
        copy = ax().find(holder, Role::button, "Copy code");
    ASSERT_TRUE(copy);
    ASSERT_TRUE(ax().press(copy));
    QClipboard* clipboard = QGuiApplication::clipboard();
    EXPECT_TRUE(ax().waitUntil(
        [&] {
            QCoreApplication::processEvents();
            return clipboard->text() == "482913";
        },
        30s))
        << clipboard->text().toStdString();
}

// 9. Quitting ends every process the app started and keeps the workspace;
// the next start shows it as it was.
void FirstDayInSession::quitAndStartAgain() {
    std::set<pid_t> children = descendantsOf(app_);
    // Brevant ▸ Quit Brevant: the menu's command, pressed through its
    // accessible action (the Connections window lies over the menu bar on a
    // desktop without a window manager, so the pointer cannot reach it).
    std::function<Control(const Control&, int)> command = [&](const Control& node, int depth) -> Control {
        if (depth > 12) return {};
        for (const Control& child : node.children()) {
            if (child.role() == Role::menuItem && child.name() == "Quit Brevant") return child;
            if (Control found = command(child, depth + 1)) return found;
        }
        return {};
    };
    Control quit = command(window_, 0);
    ASSERT_TRUE(quit) << ax().describe(window_);
    ASSERT_TRUE(ax().press(quit));
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (::waitpid(app_, &status, WNOHANG) == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the app is still running after Quit";
        std::this_thread::sleep_for(50ms);
    }
    app_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (pid_t child : children)
        EXPECT_TRUE(eventually([&] { return !running(child); }, 30s))
            << "process " << child
            << " outlived the app: " << readText(fs::path("/proc") / std::to_string(child) / "cmdline");

    startApp();
    // The personal workspace with its account opens again: New message is
    // there (never in the sample workspace, nor without an account).
    Control write = waitFor(Role::button, "New message", 120s);
    ASSERT_TRUE(write) << "the account's workspace opens again";
    EXPECT_TRUE(ax().waitUntil([&] { return write.enabled(); }, 60s));
    EXPECT_FALSE(ax().find(window_, Role::label, "Sample workspace"));
    EXPECT_FALSE(ax().find(window_, Role::dialog, "Welcome to Brevant")) << "the welcome sheet shows once";
    open("Ask anything");
    EXPECT_TRUE(waitForContaining(Role::any, "Dana asks for the quarterly numbers by Friday", 60s))
        << "the conversation is kept";
    picture("started-again");
}

TEST_F(FirstDayInSession, FromWelcomeToQuitThroughTheWindow) {
    ASSERT_NO_FATAL_FAILURE(firstRun());
    ASSERT_NO_FATAL_FAILURE(sampleWorkspace());
    ASSERT_NO_FATAL_FAILURE(connectAccount());
    ASSERT_NO_FATAL_FAILURE(askAndDraft());
    ASSERT_NO_FATAL_FAILURE(sendDraft());
    ASSERT_NO_FATAL_FAILURE(scheduleDraft());
    ASSERT_NO_FATAL_FAILURE(watchTopic());
    ASSERT_NO_FATAL_FAILURE(briefing());
    ASSERT_NO_FATAL_FAILURE(topicFinding());
    ASSERT_NO_FATAL_FAILURE(scheduledDelivered());
    ASSERT_NO_FATAL_FAILURE(signInCode());
    ASSERT_NO_FATAL_FAILURE(cleanUp());
    ASSERT_NO_FATAL_FAILURE(unsubscribe());
    ASSERT_NO_FATAL_FAILURE(quitAndStartAgain());
}

} // namespace
} // namespace brevant::testing
