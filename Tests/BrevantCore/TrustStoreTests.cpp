#include "MCP/HTTP.h"
#include "Platform/Error.h"
#include "Platform/TrustStore.h"
#include "Unsubscribe.h"
#include "VeltroMail.h"

#include "OneClickPeer.h"
#include "TempFolder.h"
#include "TestCertificates.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace brevant;

namespace {

// Sets or unsets an environment variable for the life of the object and puts
// the old value back after.
class TrustStoreVariable {
public:
    TrustStoreVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~TrustStoreVariable() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
    TrustStoreVariable(const TrustStoreVariable&) = delete;
    TrustStoreVariable& operator=(const TrustStoreVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The receiver's authority as a file and as a hashed folder, another
// authority that signed nothing the receiver serves, and an empty folder.
struct TrustStoreFixture : ::testing::Test {
    static void SetUpTestSuite() {
        peer = new brevant::testing::OneClickPeer();
        stores = new brevant::testing::TempFolder("brevant-trust-store");
        std::filesystem::create_directories(stores->path / "ours");
        std::filesystem::create_directories(stores->path / "empty");
        std::filesystem::create_directories(stores->path / "other");
        std::filesystem::copy_file(peer->authority(), stores->path / "ours" / "ca.pem");
        ASSERT_EQ(brevant::testing::runProgram({"openssl", "rehash", (stores->path / "ours").string()},
                                               (stores->path / "rehash.log").string()),
                  0);
        // (A subject of its own: a store that holds two authorities of one
        // name tries only the first it finds.)
        ASSERT_EQ(brevant::testing::runProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                                "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                                                path("other/ca-key.pem"), "-out", path("other/ca.pem"),
                                                "-days", "2", "-subj", "/CN=Another Authority"},
                                               path("other/openssl.log")),
                  0);
    }
    static void TearDownTestSuite() {
        delete stores;
        delete peer;
    }

    static std::string path(const std::string& name) { return (stores->path / name).string(); }

    static inline brevant::testing::OneClickPeer* peer = nullptr;
    static inline brevant::testing::TempFolder* stores = nullptr;
};

struct TrustCase {
    const char* name;
    std::optional<std::string> file;   // SSL_CERT_FILE, under the stores folder
    std::optional<std::string> folder; // SSL_CERT_DIR, under the stores folder
    bool trusted;
};

const std::vector<TrustCase> kTrustCases = {
    {"neither variable: the built-in bundle", std::nullopt, std::nullopt, false},
    {"file only", "ours/ca.pem", std::nullopt, true},
    {"folder only", std::nullopt, "ours", true},
    {"both, the authority in the folder", "other/ca.pem", "ours", true},
    {"both, the authority in the file", "ours/ca.pem", "empty", true},
    {"both, the authority in neither", "other/ca.pem", "empty", false},
};

// Each of the app's libcurl requests, made to `url`; what it throws is left
// to the caller to judge by what the receiver saw.
const std::vector<std::pair<const char*, std::function<void(const std::string& url)>>> kTrustRequests = {
    {"one-click unsubscribe",
     [](const std::string& url) {
         unsubscribe::Session session;
         session.policy = unsubscribe::AddressPolicy::any();
         unsubscribe::oneClick(url + "/oneclick", &session);
     }},
    {"hosted service",
     [](const std::string& url) {
         VeltroMail service{url + "/veltro", {}};
         service.session.requestTimeout = std::chrono::seconds(20);
         (void)service.addresses("token");
     }},
    {"integration",
     [](const std::string& url) {
         mcp::HTTPConnection connection(MCPSession{});
         mcp::HTTPRequest request;
         request.url = url + "/mcp";
         request.timeout = std::chrono::seconds(20);
         (void)connection.perform(request, {});
     }},
};

} // namespace

TEST_F(TrustStoreFixture, EveryRequestTrustsTheStoreTheEnvironmentNames) {
    const std::string base = peer->url("");
    for (const auto& request : kTrustRequests) {
        for (const auto& c : kTrustCases) {
            SCOPED_TRACE(std::string(request.first) + ", " + c.name);
            TrustStoreVariable file("SSL_CERT_FILE", c.file ? std::optional(path(*c.file)) : std::nullopt);
            TrustStoreVariable folder("SSL_CERT_DIR",
                                      c.folder ? std::optional(path(*c.folder)) : std::nullopt);
            const auto before = peer->requests().size();
            std::string failure;
            try {
                request.second(base);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            // The receiver records a request only once the TLS handshake has
            // passed the client's check of its certificate.
            const bool reached = peer->requests().size() > before;
            EXPECT_EQ(reached, c.trusted) << failure;
        }
    }
}

TEST(TrustStore, AuthoritiesComeFromTheCallerOrTheEnvironment) {
    TrustStoreVariable file("SSL_CERT_FILE", std::string("/env/file.pem"));
    TrustStoreVariable folder("SSL_CERT_DIR", std::string(""));
    auto fromEnvironment = trust::authorities();
    EXPECT_EQ(fromEnvironment.file, std::optional<std::string>("/env/file.pem"));
    EXPECT_EQ(fromEnvironment.folder, std::nullopt); // empty counts as unset
    auto own = trust::authorities(std::string("/own.pem"));
    EXPECT_EQ(own.file, std::optional<std::string>("/own.pem"));
    EXPECT_EQ(own.folder, std::nullopt);
}
