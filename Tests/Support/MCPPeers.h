#pragma once

// The integration tests' real peers (Node.js programs from Tests/Peers/mcp,
// installed there by scripts/setup with `npm ci`), each started on 127.0.0.1
// on free ports and stopped by its process id:
//
//   EverythingServer  the reference MCP server (@modelcontextprotocol/server-everything),
//                     streamable HTTP at url()
//   OAuthPeer         an authorization server plus a protected MCP endpoint built on
//                     the MCP SDK's example provider (Tests/Peers/mcp/oauth-server.mjs)
//
// and the browser of the sign-in tests: it follows the authorization address
// with redirects off and takes the Location it is sent to.

#include "PeerProcess.h"

#include <curl/curl.h>

#include <cctype>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#ifndef BREVANT_SOURCE_DIR
#error "BREVANT_SOURCE_DIR must name the source tree"
#endif

namespace brevant::testing {

// Where the peers and their packages are.
inline std::filesystem::path mcpPeersFolder() {
    return std::filesystem::path(BREVANT_SOURCE_DIR) / "Tests" / "Peers" / "mcp";
}

// The oldest Node.js the peers run on (Debian 12's); their packages are
// pinned to versions that support it.
inline constexpr int kOldestNodeMajor = 18;

// Why the peers cannot run with the `node` on PATH, or nothing when they can.
// Asked once per test program.
inline std::optional<std::string> nodeProblem() {
    static const std::optional<std::string> problem = []() -> std::optional<std::string> {
        CommandResult result;
        try {
            result = runCommand({"node", "--version"});
        } catch (const std::exception&) {
            // No node on PATH: said below.
        }
        std::string version = result.output;
        while (!version.empty() && std::isspace(static_cast<unsigned char>(version.back())))
            version.pop_back();
        if (result.status != 0 || version.size() < 2 || version[0] != 'v' ||
            !std::isdigit(static_cast<unsigned char>(version[1])))
            return "The MCP test peers need Node.js " + std::to_string(kOldestNodeMajor) +
                   " or later, and `node --version` did not answer with a version (\"" + version +
                   "\"): install Debian's nodejs (scripts/setup does).";
        if (std::stoi(version.substr(1)) < kOldestNodeMajor)
            return "The MCP test peers need Node.js " + std::to_string(kOldestNodeMajor) +
                   " or later, and the node on PATH is " + version + ".";
        return std::nullopt;
    }();
    return problem;
}

// A Node.js peer with its log in a private folder.
class NodePeer {
public:
    NodePeer(const NodePeer&) = delete;
    NodePeer& operator=(const NodePeer&) = delete;
    ~NodePeer() {
        stopProcess(pid_);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // Everything the peer printed so far.
    std::string log() const {
        std::ifstream in(folder_ / "peer.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The printed lines that begin with `prefix`, in order.
    std::vector<std::string> lines(std::string_view prefix) const {
        std::vector<std::string> out;
        std::istringstream in(log());
        for (std::string line; std::getline(in, line);)
            if (line.starts_with(prefix)) out.push_back(line);
        return out;
    }

protected:
    NodePeer() {
        std::string pattern = (std::filesystem::temp_directory_path() / "brevant-mcp-peer-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
        folder_ = pattern;
        if (auto problem = nodeProblem()) throw std::runtime_error(*problem);
        if (!std::filesystem::exists(mcpPeersFolder() / "node_modules" / "@modelcontextprotocol"))
            throw std::runtime_error("The MCP test peers are not installed: run scripts/setup (npm ci in " +
                                     mcpPeersFolder().string() + ").");
    }

    // Starts `node` with the loopback preload and waits for `ready` in its output.
    void start(std::vector<std::string> environment, std::vector<std::string> arguments,
               const std::string& ready) {
        std::vector<std::string> command = {"env"};
        command.insert(command.end(), environment.begin(), environment.end());
        command.insert(command.end(), {"node", "--require", (mcpPeersFolder() / "loopback.cjs").string()});
        command.insert(command.end(), arguments.begin(), arguments.end());
        std::string logPath = (folder_ / "peer.log").string();
        pid_ = spawnProcess(command, logPath);
        if (!waitForLine(logPath, ready, pid_))
            throw std::runtime_error("The MCP test peer did not start:\n" + log());
    }

    std::filesystem::path folder_;
    pid_t pid_ = -1;
};

class EverythingServer : public NodePeer {
public:
    EverythingServer() : port_(freePort()) {
        start({"PORT=" + std::to_string(port_)},
              {(mcpPeersFolder() / "node_modules/@modelcontextprotocol/server-everything/dist/index.js")
                   .string(),
               "streamableHttp"},
              "listening on port " + std::to_string(port_));
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

private:
    int port_;
};

class OAuthPeer : public NodePeer {
public:
    // Access tokens live `expiresIn` seconds.
    explicit OAuthPeer(int expiresIn = 3600) : authPort_(freePort()), mcpPort_(freePort()) {
        start({},
              {(mcpPeersFolder() / "oauth-server.mjs").string(), std::to_string(authPort_),
               std::to_string(mcpPort_), std::to_string(expiresIn)},
              "ready");
    }
    // The protected MCP endpoint.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(mcpPort_) + "/mcp"; }
    // The authorization server (its issuer).
    std::string issuer() const { return "http://127.0.0.1:" + std::to_string(authPort_) + "/"; }
    // The Authorization header of every request to the endpoint, in order ("-" for none).
    std::vector<std::string> authorizations() const {
        std::vector<std::string> out;
        for (const auto& line : lines("mcp ")) {
            auto space = line.find(' ', 4);
            out.push_back(space == std::string::npos ? "" : line.substr(space + 1));
        }
        return out;
    }

private:
    int authPort_;
    int mcpPort_;
};

// ---- The browser ----

struct BrowserVisit {
    long status = 0;
    std::optional<std::string> location;
    std::string body;
    std::string headers;
};

// One GET without following redirects, as a browser's first step.
inline BrowserVisit visit(const std::string& address) {
    BrowserVisit visit;
    CURL* curl = curl_easy_init();
    if (!curl) throw std::runtime_error("curl");
    auto collect = +[](char* data, std::size_t size, std::size_t count, void* target) {
        static_cast<std::string*>(target)->append(data, size * count);
        return size * count;
    };
    curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &visit.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &visit.headers);
    CURLcode result = curl_easy_perform(curl);
    if (result == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &visit.status);
        char* location = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
            visit.location = location;
    }
    curl_easy_cleanup(curl);
    if (result != CURLE_OK) throw std::runtime_error(std::string("browser: ") + curl_easy_strerror(result));
    return visit;
}

// One POST with the given header lines, as a plain HTTP client would send it.
inline BrowserVisit post(const std::string& address, const std::string& body,
                         const std::vector<std::string>& headerLines) {
    BrowserVisit visit;
    CURL* curl = curl_easy_init();
    if (!curl) throw std::runtime_error("curl");
    curl_slist* headers = nullptr;
    for (const auto& line : headerLines)
        headers = curl_slist_append(headers, line.c_str());
    auto collect = +[](char* data, std::size_t size, std::size_t count, void* target) {
        static_cast<std::string*>(target)->append(data, size * count);
        return size * count;
    };
    curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &visit.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &visit.headers);
    CURLcode result = curl_easy_perform(curl);
    if (result == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &visit.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (result != CURLE_OK) throw std::runtime_error(std::string("post: ") + curl_easy_strerror(result));
    return visit;
}

// The value of a header field in a visit's header text (compared without case).
inline std::optional<std::string> headerValue(const BrowserVisit& visit, std::string_view name) {
    std::istringstream in(visit.headers);
    for (std::string line; std::getline(in, line);) {
        auto colon = line.find(':');
        if (colon != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < colon; ++i)
            same = same && std::tolower(static_cast<unsigned char>(line[i])) ==
                               std::tolower(static_cast<unsigned char>(name[i]));
        if (!same) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        while (!value.empty() && (value.back() == '\r' || value.back() == ' '))
            value.pop_back();
        return value;
    }
    return std::nullopt;
}

// Follows the sign-in address to the authorization server, which redirects
// at once, and opens the address it redirects to (the loopback receiver).
// Returns that second visit.
inline BrowserVisit signInInBrowser(const std::string& authorizationAddress) {
    BrowserVisit first = visit(authorizationAddress);
    if (!first.location)
        throw std::runtime_error("the authorization server did not redirect (" +
                                 std::to_string(first.status) + "): " + first.body);
    return visit(*first.location);
}

} // namespace brevant::testing
