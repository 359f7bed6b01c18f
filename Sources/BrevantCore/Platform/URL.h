#pragma once

// Addresses: splitting one into its components (libcurl's parser), query
// strings and form bodies, and the random values of OAuth sign-ins. Pure
// functions, usable from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevant::url {

// The components of an absolute address, as its text writes them (the scheme
// and host as libcurl returns them: the scheme in lower case, an IPv6 host in
// brackets). A component the text leaves out is absent.
struct Parts {
    std::string scheme;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::string host;
    std::optional<std::string> port;
    // "/" when the address has no path.
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// The components of an absolute address of any scheme; nothing when the text
// is not one (spaces, no scheme, no host, a malformed port, ...).
std::optional<Parts> parse(std::string_view text);

// The text before the first ":" exactly as written (not lower-cased); empty
// when there is none.
std::string_view writtenScheme(std::string_view text);

// Scheme, host and port of the address followed by `path` (which begins with
// "/"); nothing when the address does not parse.
std::optional<std::string> withPath(std::string_view address, std::string_view path);

// The address with `pairs` appended to its query (after the parameters it
// already carries), each name and value percent-encoded; nothing when the
// address does not parse or the result is not an address.
std::optional<std::string> appendingQuery(std::string_view address,
                                          const std::vector<std::pair<std::string, std::string>>& pairs);

// Whether the address is https, or plain http to the host 127.0.0.1.
bool isSecureOrLoopback(std::string_view address);

// The query of an address as name/value pairs (percent-decoded; "+" stays
// "+"); empty when the address has no query or it is not validly encoded. A
// pair without "=" has no value.
std::vector<std::pair<std::string, std::optional<std::string>>> queryPairs(std::string_view address);

// Every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~) written as %XX.
std::string percentEncode(std::string_view text);
// Names and values percent-encoded, joined as "name=value&…".
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& pairs);

// Base64url without padding.
std::string base64URL(std::string_view bytes);
// 43 characters of base64url from 32 cryptographically secure random bytes;
// throws BrevantError when the system has none to give.
std::string randomValue();

} // namespace brevant::url
