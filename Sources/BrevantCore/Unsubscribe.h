#pragma once

// Unsubscribe offers of mailing-list mail: reading the List-Unsubscribe and List-Unsubscribe-Post
// headers (RFC 2369, RFC 8058), choosing how to unsubscribe, and the one-click request.

#include "Models/Meeting.h"
#include "Platform/Error.h"

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sockaddr;

namespace brevant::unsubscribe {

// ---- How to unsubscribe ----

// Send the one-click request to this address.
struct OneClick {
    std::string url;
    friend bool operator==(const OneClick&, const OneClick&) = default;
};
// Open this page in the browser.
struct WebPage {
    std::string url;
    friend bool operator==(const WebPage&, const WebPage&) = default;
};
// Send this mail.
struct Email {
    std::string to;
    std::string subject;
    std::string body;
    friend bool operator==(const Email&, const Email&) = default;
};
using Method = std::variant<OneClick, WebPage, Email>;

// The offer of the two header values (each absent when the message lacks the header), or absent
// when they give nothing usable.
std::optional<Unsubscribe> parse(std::optional<std::string_view> header,
                                 std::optional<std::string_view> post);
// The offer of a raw message's headers.
std::optional<Unsubscribe> from(std::string_view raw);
// One-click wins over mail, and mail over the web page.
std::optional<Method> method(const Unsubscribe& offer);

// ---- The one-click request ----

// Which targets a one-click request may reach. The default refuses every address that is not
// public (the machine itself, private and shared networks, reserved and special-purpose ranges),
// so a mail cannot make the app post to them.
struct AddressPolicy {
    // Host name as written in the address, lower-cased.
    std::function<bool(std::string_view host)> allowsHost;
    // Every address the host resolves to, checked right before connecting.
    std::function<bool(const sockaddr* address)> allowsAddress;
    // Whether the address may name a port of its own (a sender's one-click address has no need to).
    bool allowsPort = false;

    // Public hosts on the standard port only: no "localhost", ".local" or ".internal" names, no
    // address that net::isPublicAddress refuses (written as the host or resolved), and no
    // explicit port.
    static AddressPolicy publicOnly();
    // Every host, address and port (tests that talk to their own server on 127.0.0.1).
    static AddressPolicy any();
};
// False for "localhost", ".localhost", ".local" and ".internal" names, and for IP literals
// (IPv6 ones with or without brackets) that isPublicAddress refuses.
bool isPublicHostName(std::string_view host);
bool isPublicAddress(const sockaddr* address);
// Whether a one-click request may be sent to `url` at all: an https address with a host and no
// user information, whose host the policy allows, naming a port only when the policy allows one.
// The addresses the host resolves to are checked again when the request connects.
bool allowsOneClick(std::string_view url, const AddressPolicy& policy);

// How a one-click request is made. Every request runs on its own connection with no cookie,
// cache or credential store, and never follows a redirect.
struct Session {
    AddressPolicy policy = AddressPolicy::publicOnly();
    // A PEM file of certificates to trust instead of the system's (tests); empty for the system's.
    std::string caFile;
    long timeoutSeconds = 20;
    // Names answered without a lookup, each "host:port:address" (tests that stand a public name
    // in for a special-purpose address). The policy still judges every address before connecting.
    std::vector<std::string> pinnedNames;
};

// "This sender’s unsubscribe link couldn’t be used."
extern const char* const kUnusableLink;

// The one-click address may not be used (its host, port or scheme, or an address it resolves
// to, is refused by the policy); nothing was sent. Its text is kUnusableLink.
class AddressRefused : public BrevantError {
public:
    AddressRefused();
};

// Posts "List-Unsubscribe=One-Click" to the address (RFC 8058). Returns on a 2xx answer; throws
// BrevantError naming the status for any other answer, BrevantError with the transfer's own
// message when the request fails, AddressRefused for an address that may not be used, and Cancelled when
// `stop` is requested.
void oneClick(std::string_view url, const Session* session = nullptr, std::stop_token stop = {});

} // namespace brevant::unsubscribe
