// The peers a test starts (Dovecot, the SMTP peer) end with the test program
// even when it never gets to stop them: a test program killed while its
// peers run (as a time-out kills it) leaves none of them behind.

#include "ChildProcesses.h"
#include "DovecotServer.h"
#include "SMTPPeer.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

using namespace brevant::testing;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPeersFile = "BREVANT_PEER_LIFETIME_FILE";

std::string contents(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The part the test below runs in a program of its own: starts the peers,
// writes "<Dovecot's group> <SMTP peer> <Dovecot's folder>" and waits to be killed.
TEST(PeerLifetimeTest, StartsPeersForTheTestBelow) {
    const char* file = std::getenv(kPeersFile);
    if (!file) GTEST_SKIP() << "Only run by PeerLifetimeTest.PeersEndWhenTheTestProgramIsKilled.";
    DovecotServer dovecot;
    SMTPPeer smtp(dovecot.folder() / "server.crt", dovecot.folder() / "server.key");
    {
        std::ofstream out(std::string(file) + ".part");
        out << dovecot.pid() << " " << smtp.pid() << " " << dovecot.folder().string() << "\n";
    }
    fs::rename(std::string(file) + ".part", file);
    for (;;)
        ::pause();
}

TEST(PeerLifetimeTest, PeersEndWhenTheTestProgramIsKilled) {
    adoptOrphans();
    TempFolder folder;
    fs::path peers = folder.path / "peers";
    pid_t program = -1;
    {
        ScopedVariable told(kPeersFile, peers.string());
        PeerOutput output;
        output.log = (folder.path / "program.log").string();
        output.ownGroup = true;
        program = spawnPeer({fs::read_symlink("/proc/self/exe").string(),
                             "--gtest_filter=PeerLifetimeTest.StartsPeersForTheTestBelow"},
                            output);
    }
    ASSERT_GT(program, 0);
    bool started =
        eventually([&] { return fs::exists(peers) || hasExited(program); }, std::chrono::seconds(120));
    ASSERT_TRUE(started && fs::exists(peers)) << "the peers did not start:\n"
                                              << contents(folder.path / "program.log");
    pid_t dovecot = -1;
    pid_t smtp = -1;
    std::string dovecotFolder;
    std::ifstream(peers) >> dovecot >> smtp >> dovecotFolder;
    ASSERT_GT(dovecot, 0);
    ASSERT_GT(smtp, 0);
    EXPECT_TRUE(groupAlive(dovecot));
    EXPECT_EQ(::kill(smtp, 0), 0);

    // Killed as a time-out kills it: nothing of the program runs afterwards.
    ::kill(program, SIGKILL);
    int status = 0;
    ::waitpid(program, &status, 0);
    // Dovecot's master and every process it started, and the SMTP peer (left
    // in the program's own group), are gone.
    EXPECT_TRUE(groupGone(dovecot)) << "Dovecot outlived the test program";
    EXPECT_TRUE(groupGone(program)) << "the SMTP peer outlived the test program";

    // Whatever is left is ended here, so that a failure leaves nothing running.
    ::kill(-dovecot, SIGKILL);
    ::kill(-program, SIGKILL);
    groupGone(dovecot, std::chrono::seconds(5));
    groupGone(program, std::chrono::seconds(5));
    std::error_code ignored;
    if (dovecotFolder.starts_with(fs::temp_directory_path().string())) fs::remove_all(dovecotFolder, ignored);
}

} // namespace
