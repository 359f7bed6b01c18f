/*
 * Tests saving, reading and removing mail passwords through MailKeychain, first over in-memory
 * stores and then against a real Secret Service. The in-memory tests call the functions directly
 * and check the stored address, the order of store calls and the error sentences. The rest work in
 * two layers: an outer KeychainTests case starts this same test binary as a child with a prepared
 * environment and a gtest filter, and the inner KeychainInSession or KeychainNoService cases do
 * the work there. The inner cases skip themselves unless an environment variable set by the outer
 * case is present. The session cases share one keyring, so they clean up after themselves and rely
 * on running in the order they are written.
 */
#include "Keychain.h"

#include "Platform/Error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace brevant;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

const char* const kMissingPassword = "This account needs a password. Open Connections to add it.";

// The two owners keep entries apart in the ownership checks. This one has digits only, so its text
// looks the same in either case.
UUID ownerA() {
    return *UUID::parse("11111111-2222-4333-8444-555555555555");
}
// Has letters and is written in lower case, so the address test can see that the account name is
// built from the upper-case form.
UUID ownerB() {
    return *UUID::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
}

// Turns an expected failure into a string that can be compared. Only BrevantError is caught, so
// any other exception escapes and fails the calling test. A call that succeeds gives a text that
// matches none of the expected sentences.
std::string thrownMessage(const std::function<void()>& call) {
    try {
        call();
    } catch (const BrevantError& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

// ---- Child processes ----

namespace fs = std::filesystem;

// The status stays -1 when run() could not create its output file and so started nothing. A child
// killed by SIGKILL, signal 9, reports 128 + 9 = 137.
struct ProcessResult {
    int status = -1; // exit status, or 128 + signal
    std::string output;
};

// Runs argv with the current environment changed by `env` (an empty value
// removes the variable), in `cwd`, with stdout and stderr captured. Kills the
// child's process group when it runs past the time limit.
ProcessResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                  const fs::path& cwd, std::chrono::seconds limit = std::chrono::seconds(120)) {
    // A map lets the changes in env replace or drop inherited entries by name, so the child gets
    // each variable at most once.
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
        if (v.empty())
            merged.erase(k);
        else
            merged[k] = v;
    }
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : merged)
        envStrings.push_back(k + "=" + v);
    // The pointer arrays for execve point into the strings of envStrings and argvCopy. Both
    // vectors must be complete before data() is taken, because growing them later could move the
    // strings and leave the pointers dangling.
    std::vector<char*> envp, args;
    for (auto& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    for (auto& s : argvCopy)
        args.push_back(s.data());
    args.push_back(nullptr);

    // mkstemp writes the chosen name back into this array, so it must be a writable copy. The file
    // lies outside the child's working folder and is therefore not seen by tests that look for
    // files left there.
    char outputTemplate[] = "/tmp/brevant-keychain-output.XXXXXX";
    int outFd = mkstemp(outputTemplate);
    if (outFd < 0) return {};
    std::string cwdText = cwd.string();

    // Strings and pointer arrays are prepared before the fork, so the child makes only plain
    // system calls before execve.
    pid_t pid = fork();
    if (pid == 0) {
        // The child leads a process group of its own, which lets the timeout kill everything it
        // started, such as programs launched by the session script, and not the test runner.
        setpgid(0, 0);
        if (chdir(cwdText.c_str()) != 0) _exit(126);
        int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, 0);
        // stdout and stderr share one open file and so one write position, which keeps their
        // output in order instead of one overwriting the other.
        dup2(outFd, 1);
        dup2(outFd, 2);
        // execve does not search PATH, so argv[0] has to be a path. It returns only on failure,
        // and then _exit ends the child without running the exit handlers or flushing the buffers
        // copied from the parent. 126 means the folder could not be entered, 127 that the program
        // could not be started.
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    ProcessResult result;
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        // WNOHANG makes this a poll every 20 ms, so the loop can also watch the deadline.
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(-pid, SIGKILL);
            // After the kill the child still has to be reaped, which also fills in the status used
            // below.
            waitpid(pid, &status, 0);
            result.output = "(timed out)\n";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Opening the file again by name starts reading at the beginning, whereas outFd shares its
    // position with the child and stands behind the written text.
    std::ifstream in(outputTemplate);
    std::stringstream text;
    text << in.rdbuf();
    // Appending keeps the timeout note in front of whatever the child had printed.
    result.output += text.str();
    close(outFd);
    unlink(outputTemplate);
    return result;
}

// Taken from /proc, so the outer tests can start the same binary even though the child runs in
// another working folder.
std::string selfPath() {
    return fs::read_symlink("/proc/self/exe").string();
}

std::string sessionScript() {
    return std::string(BREVANT_SOURCE_DIR) + "/Tests/Peers/keyring/keyring-session.sh";
}

// A fresh folder for one test, deleted with its contents when the object goes out of scope.
// Declare it before the run() call that uses it as working folder.
struct TempDir {
    fs::path path;
    TempDir() {
        char name[] = "/tmp/brevant-keychain-test.XXXXXX";
        path = mkdtemp(name);
    }
    ~TempDir() { fs::remove_all(path); }
};

// The variable is set by SecretServiceInAPrivateSession. In an ordinary run it is absent and the
// session tests skip, so they do not touch the user's own keyring.
bool inKeyringSession() {
    return std::getenv("BREVANT_IN_KEYRING_SESSION") != nullptr;
}

// The text a command prints on standard output (run inside the session).
std::string commandOutput(const std::vector<std::string>& argv) {
    // The exit status is dropped, and run() mixes stderr into the text. A caller comparing the
    // whole output thus also requires that the command printed no warning.
    TempDir dir;
    auto result = run(argv, {}, dir.path, std::chrono::seconds(30));
    return result.output;
}

// ---- A recording store: checks the order of the store calls ----

class RecordingStore final : public SecretStore {
public:
    // One entry per call, the operation and the account separated by a space, such as "update
    // <owner>.imap".
    std::vector<std::string> calls;
    MemorySecretStore memory;
    // Accounts whose operations fail with the message.
    std::map<std::string, std::string> failing;

    bool update(const SecretAddress& a, std::string_view s, std::string_view l) override {
        record("update", a);
        return memory.update(a, s, l);
    }
    void add(const SecretAddress& a, std::string_view s, std::string_view l) override {
        record("add", a);
        memory.add(a, s, l);
    }
    std::optional<std::string> read(const SecretAddress& a) override {
        record("read", a);
        return memory.read(a);
    }
    bool remove(const SecretAddress& a) override {
        record("remove", a);
        return memory.remove(a);
    }

private:
    // Logs the call before it may throw, so a failing operation still shows up in calls. Each
    // override records before it touches memory, so a failed operation leaves the stored items
    // unchanged.
    void record(const std::string& op, const SecretAddress& a) {
        calls.push_back(op + " " + a.account);
        if (auto it = failing.find(a.account); it != failing.end()) throw SecretStoreError(it->second);
    }
};

} // namespace

// ---- MailKeychain over an in-memory store ----

TEST(KeychainTests, AddressIsServiceAndUpperCaseOwnerDotKind) {
    MemorySecretStore store;
    MailKeychain::save("pw", ownerB(), "mcp-refresh", store);
    ASSERT_EQ(store.items().size(), 1u);
    const auto& [address, secret] = *store.items().begin();
    EXPECT_EQ(address.service, MailKeychain::serviceName());
    EXPECT_THAT(MailKeychain::serviceName(), ::testing::EndsWith(".mail"));
    EXPECT_GT(MailKeychain::serviceName().size(), std::string(".mail").size());
    EXPECT_EQ(address.account, "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE.mcp-refresh");
    EXPECT_EQ(secret, "pw");
}

// The first save finds nothing, so update reports false and add follows. The second finds the item
// and stops after update. Two saves therefore make three calls and leave one item.
TEST(KeychainTests, SaveUpdatesFirstAndAddsOnlyWhenNothingWasFound) {
    RecordingStore store;
    MailKeychain::save("one", ownerA(), "imap", store);
    MailKeychain::save("two", ownerA(), "imap", store);
    auto account = ownerA().string() + ".imap";
    EXPECT_EQ(store.calls,
              (std::vector<std::string>{"update " + account, "add " + account, "update " + account}));
    ASSERT_EQ(store.memory.items().size(), 1u);
    EXPECT_EQ(MailKeychain::read(ownerA(), "imap", store), "two");

    // A failing update is reported and no add is tried.
    store.calls.clear();
    // The key is the full account name, owner and kind. The store error thrown for it reaches the
    // caller as a BrevantError with "Keyring: " in front.
    store.failing[ownerB().string() + ".smtp"] = "The keyring is locked.";
    EXPECT_EQ(thrownMessage([&] { MailKeychain::save("x", ownerB(), "smtp", store); }),
              "Keyring: The keyring is locked.");
    EXPECT_EQ(store.calls, (std::vector<std::string>{"update " + ownerB().string() + ".smtp"}));
}

TEST(KeychainTests, ReadAndRemoveOutcomes) {
    MemorySecretStore store;
    EXPECT_EQ(thrownMessage([&] { MailKeychain::read(ownerA(), "smtp", store); }), kMissingPassword);
    EXPECT_EQ(thrownMessage([&] { MailKeychain::read(ownerA(), "mcp", store); }), kMissingPassword);

    MailKeychain::save("", ownerA(), "imap", store);
    EXPECT_EQ(MailKeychain::read(ownerA(), "imap", store), "");

    MailKeychain::save("secret-a", ownerA(), "smtp", store);
    MailKeychain::save("secret-b", ownerB(), "smtp", store);
    EXPECT_EQ(MailKeychain::read(ownerA(), "smtp", store), "secret-a");
    EXPECT_EQ(MailKeychain::read(ownerB(), "smtp", store), "secret-b");

    // Removing no kinds at all is allowed, and so is removing kinds that were never saved: "mcp"
    // and "mcp-refresh" in the next line have no item.
    EXPECT_NO_THROW(MailKeychain::remove(ownerA(), {}, store));
    EXPECT_NO_THROW(MailKeychain::remove(ownerA(), {"mcp", "smtp", "mcp-refresh", "imap"}, store));
    EXPECT_EQ(thrownMessage([&] { MailKeychain::read(ownerA(), "smtp", store); }), kMissingPassword);
    EXPECT_EQ(MailKeychain::read(ownerB(), "smtp", store), "secret-b");
}

TEST(KeychainTests, StoreFailuresBecomeKeychainErrors) {
    MemorySecretStore store;
    MailKeychain::save("pw", ownerA(), "imap", store);
    store.failure = "The keyring is locked.";
    EXPECT_EQ(thrownMessage([&] { MailKeychain::read(ownerA(), "imap", store); }),
              "Keyring: The keyring is locked.");
    EXPECT_EQ(thrownMessage([&] { MailKeychain::save("x", ownerA(), "imap", store); }),
              "Keyring: The keyring is locked.");
    EXPECT_EQ(thrownMessage([&] { MailKeychain::remove(ownerA(), {"imap"}, store); }),
              "Keyring: The keyring is locked.");
    store.failure = "";
    EXPECT_EQ(thrownMessage([&] { MailKeychain::read(ownerA(), "imap", store); }),
              "Keyring: Access was denied.");

    // Bytes that are not UTF-8 are not handed out as a password.
    MemorySecretStore bad;
    // Added straight to the store, past MailKeychain::save. The bytes 0xff and 0xfe cannot occur
    // in UTF-8 text, so read has to refuse them.
    bad.add({MailKeychain::serviceName(), ownerA().string() + ".imap"}, std::string("\xff\xfe", 2), {});
    EXPECT_THAT(thrownMessage([&] { MailKeychain::read(ownerA(), "imap", bad); }), StartsWith("Keyring: "));
}

// Kinds are removed in the order given. Here imap is removed, smtp fails, and mcp is not tried, so
// a failure can leave part of the list already removed.
TEST(KeychainTests, RemoveStopsAtTheFirstFailure) {
    RecordingStore store;
    store.failing[ownerA().string() + ".smtp"] = "Access to the item was refused.";
    EXPECT_EQ(thrownMessage([&] {
                  MailKeychain::remove(ownerA(), {"imap", "smtp", "mcp"}, store);
              }),
              "Keyring: Access to the item was refused.");
    EXPECT_EQ(store.calls, (std::vector<std::string>{"remove " + ownerA().string() + ".imap",
                                                     "remove " + ownerA().string() + ".smtp"}));
}

// ---- The real Secret Service (gnome-keyring in a private D-Bus session) ----

// Starts the session and runs the KeychainInSession tests inside it.
TEST(KeychainTests, SecretServiceInAPrivateSession) {
    // The whole inner run has to finish within the default limit of run(), 120 seconds.
    TempDir dir;
    auto result = run({sessionScript(), selfPath(), "--gtest_filter=KeychainInSession.*"},
                      {{"BREVANT_IN_KEYRING_SESSION", "1"}}, dir.path);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_THAT(result.output, HasSubstr("[  PASSED  ]"));
    // gtest also exits with 0 and prints PASSED when tests skip themselves, so this check is what
    // shows that the inner tests really ran.
    EXPECT_THAT(result.output, ::testing::Not(HasSubstr("SKIPPED")));
}

TEST(KeychainInSession, SavingTwiceLeavesOneItemWithTheSecondSecret) {
    if (!inKeyringSession())
        GTEST_SKIP() << "runs inside the session of KeychainTests.SecretServiceInAPrivateSession";
    auto& store = SecretStore::system();
    MailKeychain::save("first secret", ownerA(), "imap", store);
    // A save with a name renames the item the keyring manager shows.
    MailKeychain::save("second secret", ownerA(), "imap", store,
                       MailKeychain::label("IMAP password", "sam@example.com"));
    EXPECT_EQ(MailKeychain::read(ownerA(), "imap", store), "second secret");

    auto account = ownerA().string() + ".imap";
    auto listing = commandOutput({"/usr/bin/secret-tool", "search", "--all", "service",
                                  MailKeychain::serviceName(), "account", account});
    // secret-tool starts each found item with its path in square brackets, so the number of
    // opening brackets is the number of items.
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '['), 1) << listing;
    EXPECT_THAT(listing, HasSubstr("secret = second secret"));
    EXPECT_THAT(listing, HasSubstr("label = Brevant: IMAP password for sam@example.com"));
    EXPECT_THAT(listing, HasSubstr("attribute.service = " + MailKeychain::serviceName()));
    EXPECT_THAT(listing, HasSubstr("attribute.account = " + account));
    // Only the two addressing attributes are set.
    int attributes = 0;
    for (std::size_t at = listing.find("attribute."); at != std::string::npos;
         at = listing.find("attribute.", at + 1))
        ++attributes;
    EXPECT_EQ(attributes, 2) << listing;

    EXPECT_EQ(commandOutput({"/usr/bin/secret-tool", "lookup", "service", MailKeychain::serviceName(),
                             "account", account}),
              "second secret");
    // The next test expects the keyring to hold nothing for this service at its end, so the item
    // must not stay behind.
    MailKeychain::remove(ownerA(), {"imap"}, store);
}

TEST(KeychainInSession, ReadRemoveAndOwnersApart) {
    if (!inKeyringSession())
        GTEST_SKIP() << "runs inside the session of KeychainTests.SecretServiceInAPrivateSession";
    auto& store = SecretStore::system();
    EXPECT_EQ(thrownMessage([&] { MailKeychain::read(ownerA(), "mcp", store); }), kMissingPassword);
    EXPECT_NO_THROW(MailKeychain::remove(ownerA(), {"mcp", "mcp-refresh"}, store));

    MailKeychain::save("", ownerA(), "smtp", store);
    EXPECT_EQ(MailKeychain::read(ownerA(), "smtp", store), "");
    MailKeychain::save("pässwörd ✓", ownerB(), "smtp", store);
    EXPECT_EQ(MailKeychain::read(ownerB(), "smtp", store), "pässwörd ✓");
    EXPECT_EQ(MailKeychain::read(ownerA(), "smtp", store), "");

    // A secret stored by another program under the address is read as is.
    TempDir dir;
    // The word "sh" after the script fills $0, which makes the service $1 and the account $2.
    // printf adds no newline, so the stored secret is exactly the text read back below.
    auto stored = run({"/bin/sh", "-c",
                       "printf 'from-outside' | secret-tool store --label=x service \"$1\" account \"$2\"",
                       "sh", MailKeychain::serviceName(), ownerA().string() + ".mcp"},
                      {}, dir.path);
    ASSERT_EQ(stored.status, 0) << stored.output;
    EXPECT_EQ(MailKeychain::read(ownerA(), "mcp", store), "from-outside");

    MailKeychain::remove(ownerA(), {"smtp", "mcp", "imap"}, store);
    EXPECT_EQ(thrownMessage([&] { MailKeychain::read(ownerA(), "smtp", store); }), kMissingPassword);
    EXPECT_EQ(thrownMessage([&] { MailKeychain::read(ownerA(), "mcp", store); }), kMissingPassword);
    EXPECT_EQ(MailKeychain::read(ownerB(), "smtp", store), "pässwörd ✓");
    MailKeychain::remove(ownerB(), {"smtp"}, store);
    // Searches by service alone, so it would also list items of other owners or ones left by the
    // previous test.
    EXPECT_EQ(
        commandOutput({"/usr/bin/secret-tool", "search", "--all", "service", MailKeychain::serviceName()}),
        "");
}

// Must stay the last test of this group: it leaves the keyring locked with an item inside, and
// later saves or removals would fail.
TEST(KeychainInSession, LockedKeyringIsAnErrorWithoutAPrompt) {
    if (!inKeyringSession())
        GTEST_SKIP() << "runs inside the session of KeychainTests.SecretServiceInAPrivateSession";
    auto& store = SecretStore::system();
    MailKeychain::save("kept", ownerB(), "imap", store);
    TempDir dir;
    // --print-reply makes dbus-send wait for the answer, so the lock request has been handled
    // before the calls below.
    auto locked = run({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                       "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                       "array:objpath:/org/freedesktop/secrets/collection/login"},
                      {}, dir.path, std::chrono::seconds(30));
    ASSERT_EQ(locked.status, 0) << locked.output;

    EXPECT_EQ(thrownMessage([&] { MailKeychain::read(ownerB(), "imap", store); }),
              "Keyring: The keyring is locked. Unlock it and try again.");
    EXPECT_EQ(thrownMessage([&] { MailKeychain::save("new", ownerB(), "imap", store); }),
              "Keyring: The keyring is locked. Unlock it and try again.");
    // ownerB has an item here and ownerA has none, so the two saves cover both replacing an item
    // and creating one in a locked keyring.
    EXPECT_EQ(thrownMessage([&] { MailKeychain::save("new", ownerA(), "imap", store); }),
              "Keyring: The keyring is locked. Unlock it and try again.");
    EXPECT_EQ(thrownMessage([&] { MailKeychain::remove(ownerB(), {"imap"}, store); }),
              "Keyring: The keyring is locked. Unlock it and try again.");
}

// ---- No Secret Service ----

namespace {

// A missing folder counts as empty. Directories are left out, so the empty home and run folders
// made by the test below are not reported.
std::vector<std::string> filesUnder(const fs::path& root) {
    std::vector<std::string> files;
    if (!fs::exists(root)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (!entry.is_directory()) files.push_back(entry.path().string());
    return files;
}

} // namespace

TEST(KeychainTests, WithoutASecretServiceFailsAndWritesNoFile) {
    const std::string self = selfPath();
    const std::vector<std::string> inner = {self, "--gtest_filter=KeychainNoService.*"};
    // withAddress points the bus address at a socket path that nothing creates. emptyBus runs the
    // tests through the session script with --no-keyring, giving a working bus on which no keyring
    // answers.
    struct Case {
        const char* name;
        bool withAddress;
        bool emptyBus;
    };
    for (const Case& c :
         {Case{"bus address to nowhere", true, false}, Case{"no bus address at all", false, false},
          Case{"a session bus without a keyring", false, true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir.path / "home");
        fs::create_directories(dir.path / "run");
        // Home, XDG and runtime folders all lie inside the temporary folder, so a password file
        // written to one of them would be found by the check at the end of the loop.
        std::map<std::string, std::string> env = {
            {"BREVANT_NO_KEYRING", "1"},
            {"HOME", (dir.path / "home").string()},
            {"XDG_DATA_HOME", (dir.path / "home").string()},
            {"XDG_CONFIG_HOME", (dir.path / "home").string()},
            {"XDG_CACHE_HOME", (dir.path / "home").string()},
            {"XDG_RUNTIME_DIR", (dir.path / "run").string()},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""},
            {"DBUS_SESSION_BUS_ADDRESS", c.withAddress ? "unix:path=" + (dir.path / "no-bus").string() : ""},
        };
        std::vector<std::string> argv = inner;
        // The script and its option go in front, and the test binary with its filter follows as
        // the command to run.
        if (c.emptyBus) argv.insert(argv.begin(), {sessionScript(), "--no-keyring"});
        auto result = run(argv, env, dir.path);
        EXPECT_EQ(result.status, 0) << result.output;
        // A skipped test would give a count of 0 here, so "1 test" proves that the inner test ran.
        EXPECT_THAT(result.output, HasSubstr("[  PASSED  ] 1 test"));
        EXPECT_THAT(result.output, HasSubstr("Keyring: No keyring service is available."));
        // Checked again after the child has ended, which also catches files written while it was
        // shutting down.
        EXPECT_TRUE(filesUnder(dir.path).empty()) << ::testing::PrintToString(filesUnder(dir.path));
    }
}

TEST(KeychainNoService, EveryOperationFailsWithAKeychainSentence) {
    if (!std::getenv("BREVANT_NO_KEYRING"))
        GTEST_SKIP() << "runs from KeychainTests.WithoutASecretServiceFailsAndWritesNoFile";
    auto& store = SecretStore::system();
    auto saved = thrownMessage([&] { MailKeychain::save("pw", ownerA(), "imap", store); });
    EXPECT_THAT(saved, StartsWith("Keyring: No keyring service is available."));
    EXPECT_THAT(thrownMessage([&] { MailKeychain::read(ownerA(), "imap", store); }),
                StartsWith("Keyring: No keyring service is available."));
    EXPECT_THAT(thrownMessage([&] { MailKeychain::remove(ownerA(), {"imap"}, store); }),
                StartsWith("Keyring: No keyring service is available."));
    // gtest does not print the values of passing checks, so the sentence is written out for the
    // outer test to find in the captured output.
    std::cout << saved << "\n";
    // Nothing went to a file instead: not in the home folder, the XDG folders or here.
    for (const char* variable :
         {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
        if (const char* folder = std::getenv(variable)) {
            EXPECT_TRUE(filesUnder(folder).empty())
                << variable << ": " << ::testing::PrintToString(filesUnder(folder));
        }
    }
    // The working folder is the outer test's temporary folder, with home and run below it, and the
    // search goes through all of it.
    EXPECT_TRUE(filesUnder(fs::current_path()).empty());
}
