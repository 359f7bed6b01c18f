#pragma once

// Which IP addresses are public: reachable on the Internet at large, rather
// than this machine, a private or shared network, a documentation or
// benchmarking range, multicast, or a block reserved for a protocol. The
// ranges are those of the special-purpose address registries for IPv4 and
// IPv6 whose blocks are not globally reachable; where a registry block holds
// a few globally reachable entries (192.0.0.0/24, 2001::/23) the whole block
// is refused, since no sender's web address lives there. An address that
// carries an IPv4 target (IPv4-mapped, NAT64, 6to4) is judged by that target.

#include <cstdint>
#include <optional>
#include <string_view>

struct sockaddr;

namespace brevant::net {

// An IPv4 address in host byte order.
bool isPublicIPv4(std::uint32_t address);
// An IPv6 address as its 16 bytes in network order.
bool isPublicIPv6(const unsigned char (&address)[16]);
// An AF_INET or AF_INET6 socket address; false for any other family and for null.
bool isPublicAddress(const sockaddr* address);
// For a host written as an IP address (IPv6 with or without brackets):
// whether it is public. Absent when the host is not an IP address.
std::optional<bool> literalIsPublic(std::string_view host);

} // namespace brevant::net
