#pragma once

// The one HTTP helper of the integration client and sign-in (libcurl). A
// connection is kept between the requests of one listing or one sign-in.

#include "MCP.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevant::mcp {

struct HTTPRequest {
    std::string method = "GET";
    std::string url;
    // "Name: value" lines, sent in this order.
    std::vector<std::string> headers;
    std::optional<std::string> body;
    std::chrono::seconds timeout{30};
    // Redirects are followed only where this is set, and never from https to
    // plain http (from a plain http address on 127.0.0.1, to either).
    bool followRedirects = false;
    // A longer body is cut off while it arrives.
    std::size_t maxBytes = MCPClient::kMaxReplyBytes;
};

struct HTTPReply {
    long status = 0;
    // Header fields of the last response, in order, names as sent.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool tooLarge = false;

    // The value of the first field of that name (compared without case).
    std::optional<std::string> header(std::string_view name) const;
};

class HTTPConnection {
public:
    explicit HTTPConnection(const MCPSession& session);
    ~HTTPConnection();
    HTTPConnection(const HTTPConnection&) = delete;
    HTTPConnection& operator=(const HTTPConnection&) = delete;

    // Sends one request and receives its whole reply. Throws BrevantError
    // when the server cannot be reached or the transfer fails, Cancelled when
    // `stop` is requested.
    HTTPReply perform(const HTTPRequest& request, std::stop_token stop);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Whether a header value can be sent as it is (no control characters).
bool sendable(std::string_view value);

} // namespace brevant::mcp
