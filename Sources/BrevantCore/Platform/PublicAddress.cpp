#include "PublicAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

namespace brevant::net {

namespace {

struct V4Block {
    std::uint32_t network;
    int bits;
};

// Not globally reachable, or no unicast target at all.
constexpr V4Block kNotPublicV4[] = {
    {0x00000000, 8},  // 0.0.0.0/8 "this network"
    {0x0A000000, 8},  // 10.0.0.0/8 private
    {0x64400000, 10}, // 100.64.0.0/10 shared address space (carrier-grade NAT)
    {0x7F000000, 8},  // 127.0.0.0/8 loopback
    {0xA9FE0000, 16}, // 169.254.0.0/16 link-local
    {0xAC100000, 12}, // 172.16.0.0/12 private
    {0xC0000000, 24}, // 192.0.0.0/24 IETF protocol assignments
    {0xC0000200, 24}, // 192.0.2.0/24 documentation (TEST-NET-1)
    {0xC0586300, 24}, // 192.88.99.0/24 6to4 relay anycast (deprecated)
    {0xC0A80000, 16}, // 192.168.0.0/16 private
    {0xC6120000, 15}, // 198.18.0.0/15 benchmarking
    {0xC6336400, 24}, // 198.51.100.0/24 documentation (TEST-NET-2)
    {0xCB007100, 24}, // 203.0.113.0/24 documentation (TEST-NET-3)
    {0xE0000000, 4},  // 224.0.0.0/4 multicast
    {0xF0000000, 4},  // 240.0.0.0/4 reserved, and 255.255.255.255 broadcast
};

bool inV4(std::uint32_t address, V4Block block) {
    std::uint32_t mask = block.bits == 0 ? 0 : ~std::uint32_t(0) << (32 - block.bits);
    return (address & mask) == block.network;
}

struct V6Block {
    unsigned char prefix[16];
    int bits;
};

bool inV6(const unsigned char (&address)[16], const V6Block& block) {
    int whole = block.bits / 8;
    if (std::memcmp(address, block.prefix, static_cast<std::size_t>(whole)) != 0) return false;
    int rest = block.bits % 8;
    if (rest == 0) return true;
    unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (address[whole] & mask) == (block.prefix[whole] & mask);
}

// Inside global unicast (2000::/3), the blocks that are not globally reachable.
const V6Block kNotPublicV6[] = {
    {{0x20, 0x01}, 23},             // 2001::/23 IETF protocol assignments (Teredo, ORCHID, ...)
    {{0x20, 0x01, 0x0d, 0xb8}, 32}, // 2001:db8::/32 documentation
    {{0x3f, 0xff}, 20},             // 3fff::/20 documentation
};

std::uint32_t v4At(const unsigned char* bytes) {
    return (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) |
           (std::uint32_t(bytes[2]) << 8) | std::uint32_t(bytes[3]);
}

} // namespace

bool isPublicIPv4(std::uint32_t address) {
    for (const V4Block& block : kNotPublicV4)
        if (inV4(address, block)) return false;
    return true;
}

bool isPublicIPv6(const unsigned char (&address)[16]) {
    // IPv4-mapped (::ffff:0:0/96): a connection goes to the IPv4 address.
    static const V6Block mapped{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96};
    if (inV6(address, mapped)) return isPublicIPv4(v4At(address + 12));
    // The well-known NAT64 prefix (64:ff9b::/96) reaches the IPv4 address it carries.
    static const V6Block nat64{{0x00, 0x64, 0xff, 0x9b}, 96};
    if (inV6(address, nat64)) return isPublicIPv4(v4At(address + 12));
    // 6to4 (2002::/16) tunnels to the IPv4 address in its next 32 bits.
    static const V6Block sixToFour{{0x20, 0x02}, 16};
    if (inV6(address, sixToFour)) return isPublicIPv4(v4At(address + 2));
    // Everything outside global unicast is special or unassigned: ::, ::1,
    // the IPv4-compatible and translated forms, 64:ff9b:1::/48, 100::/64,
    // unique local fc00::/7, link-local fe80::/10, site-local fec0::/10 and
    // multicast ff00::/8 among them.
    static const V6Block globalUnicast{{0x20}, 3};
    if (!inV6(address, globalUnicast)) return false;
    for (const V6Block& block : kNotPublicV6)
        if (inV6(address, block)) return false;
    return true;
}

bool isPublicAddress(const sockaddr* address) {
    if (!address) return false;
    if (address->sa_family == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, address, sizeof v4);
        return isPublicIPv4(ntohl(v4.sin_addr.s_addr));
    }
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, address, sizeof v6);
        unsigned char bytes[16];
        std::memcpy(bytes, v6.sin6_addr.s6_addr, sizeof bytes);
        return isPublicIPv6(bytes);
    }
    return false;
}

std::optional<bool> literalIsPublic(std::string_view host) {
    std::string name(host);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    in_addr v4{};
    if (::inet_pton(AF_INET, name.c_str(), &v4) == 1) return isPublicIPv4(ntohl(v4.s_addr));
    in6_addr v6{};
    if (::inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
        unsigned char bytes[16];
        std::memcpy(bytes, v6.s6_addr, sizeof bytes);
        return isPublicIPv6(bytes);
    }
    return std::nullopt;
}

} // namespace brevant::net
