#pragma once

// Shared by the parts of the hosted-service client.

#include "VeltroMail.h"

#include <string>
#include <string_view>

namespace brevant::veltro {

// Scheme, host and port of a base address.
struct BaseParts {
    std::string scheme; // lower case
    std::string host;   // as written (IPv6 in brackets)
    std::optional<long> port;
    std::string path;   // "/" when the address has none
};
// Reads a base address and checks that it may be used: https, or http on a loopback address.
// Throws BrevantError otherwise.
BaseParts checkedBase(std::string_view base);
// The base address with path components appended ("a/b" adds two).
std::string appending(std::string_view base, std::string_view path);
// A bearer token for a header; throws the revoked-access sentence for one that holds a control
// character (it could not be sent as one header value).
std::string bearer(std::string_view token);

// ISO 8601 in UTC with whole seconds and a "Z".
std::string internetDate(Date date);

inline constexpr const char* kRevoked = "Veltro access was revoked or expired. Reconnect Veltro in Connections.";

} // namespace brevant::veltro
