#pragma once

// The client of the hosted mail service Veltro: OAuth sign-in with dynamic client registration
// and PKCE, the REST API under "api/brevant/v1/" (addresses, paged listing, raw downloads, read,
// spam, trash, send and scheduled sends) and the WebSocket push channel that announces new mail.
//
// A VeltroMail is a small value made for each use. Every call blocks the calling thread, honours
// its std::stop_token within about a second (throwing Cancelled) and reports failures by throwing
// BrevantError with the sentence the user sees; a response body that does not decode throws the
// JsonError of the strict reader.

#include "MailPassword.h"
#include "MailTransport/SyncResult.h"
#include "Models/MailAccount.h"
#include "Models/MailMessage.h"
#include "Platform/Date.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevant {

// How requests reach the service. The defaults are the app's; tests trust their own certificate
// authority and shorten the time limits.
struct VeltroSession {
    // A PEM file of certificates to trust instead of the system's; empty for the system's.
    std::string caFile;
    // A request (and the push channel's opening handshake) fails after this long without progress.
    std::chrono::seconds requestTimeout{60};
    // How often the push channel checks that frames still arrive.
    std::chrono::milliseconds livenessInterval{5000};
    // The push channel is closed after this long without a frame.
    std::chrono::milliseconds silenceLimit{20000};
    // "Now", for the start date of a sync.
    const Clock* clock = &Clock::system();
};

struct VeltroMail {
    // The service's base address; every path is appended to it as path components. It must be
    // https, or plain http on a loopback address.
    std::string base;
    VeltroSession session;

    // The hosted service's base address (a build setting).
    static const std::string& origin();
    // The OAuth redirect address registered for the client.
    static constexpr std::string_view redirectURI = "brevant://oauth";
    // The custom URL scheme on which the browser sign-in waits for the redirect.
    static constexpr std::string_view callbackScheme = "brevant";

    // The OAuth resource: the base address with "api/brevant" appended.
    std::string resource() const;

    // ---- Records ----

    // A sign-in in progress.
    struct Authorization {
        // The address to open in the browser.
        std::string url;
        // The PKCE code verifier, kept until the token exchange.
        std::string verifier;
        // The OAuth state sent with `url`, compared with the callback's.
        std::string state;
        friend bool operator==(const Authorization&, const Authorization&) = default;
    };

    // One mailbox address of the signed-in user.
    struct Address {
        std::string address_id;
        std::string email;
        std::optional<std::string> display_name;
        friend bool operator==(const Address&, const Address&) = default;
    };

    // One listed message.
    struct Summary {
        std::string message_id;
        std::string address_id;
        friend bool operator==(const Summary&, const Summary&) = default;
    };

    // One page of the message listing.
    struct Page {
        std::vector<Summary> messages;
        // Where the next page starts; may be empty.
        std::string cursor;
        bool more = false;
        friend bool operator==(const Page&, const Page&) = default;
    };

    // ---- Sign-in and addresses ----

    // Dynamic client registration; returns the new client identifier.
    std::string registerClient(std::stop_token stop = {}) const;
    // A fresh verifier and state and the authorization address for the client.
    Authorization authorization(std::string_view clientID) const;
    // Exchanges the code of the browser's redirect for the access token.
    std::string token(std::string_view callback, const Authorization& authorization, std::string_view clientID,
                      std::stop_token stop = {}) const;
    // The signed-in user's mailbox addresses, in the service's order.
    std::vector<Address> addresses(std::string_view token, std::stop_token stop = {}) const;

    // ---- Mail ----

    // The service's message identifier inside a local identifier of the account (or of an account
    // merged into it); absent for any other identifier.
    static std::optional<std::string> remoteID(const MailAccount& account, std::string_view localID);
    // The local identifier of a service message of the account.
    static std::string localID(const MailAccount& account, std::string_view remoteID);

    // Succeeds when the account's address is still offered.
    void test(const MailAccount& account, std::string_view token, std::stop_token stop = {}) const;
    // Lists the account's messages since its look-back day and downloads the new ones among the
    // last `syncLimit`, newest first.
    MailSyncResult sync(const MailAccount& account, std::string_view token, const std::set<std::string>& knownIDs,
                        const std::function<void(const MailProgress&)>& progress, std::stop_token stop = {}) const;
    // Marks the messages read; true whenever it returns.
    bool markRead(const MailAccount& account, std::string_view token, const std::vector<std::string>& messageIDs,
                  std::stop_token stop = {}) const;
    void markSpam(const MailAccount& account, std::string_view token, const std::vector<std::string>& messageIDs,
                  bool spam, std::stop_token stop = {}) const;
    void trash(const MailAccount& account, std::string_view token, const std::vector<std::string>& messageIDs,
               std::stop_token stop = {}) const;
    // The raw message of a local message of the account, at most 25,000,000 bytes.
    std::string fetchOriginal(const MailAccount& account, std::string_view token, const MailMessage& message,
                              std::stop_token stop = {}) const;
    // Sends one message now from the account's `remoteAddressID`.
    void send(const MailAccount& account, std::string_view token, std::string_view recipient,
              std::string_view subject, std::string_view body, std::stop_token stop = {}) const;
    // Hands the message to the service for delivery at `at`; returns the service's draft id.
    std::string schedule(const MailAccount& account, std::string_view token, std::string_view recipient,
                         std::string_view subject, std::string_view body, Date at,
                         std::stop_token stop = {}) const;
    // The draft identifiers the service still holds for later delivery.
    std::set<std::string> scheduledIDs(std::string_view token, std::stop_token stop = {}) const;
    // Withdraws a scheduled draft.
    void cancelScheduled(std::string_view draftID, std::string_view token, std::stop_token stop = {}) const;

    // ---- Push channel ----

    // Subscribes to the new-mail channel and calls `changed` once the subscription is confirmed and
    // on every new-mail message. Never returns normally: it throws when the channel fails, goes
    // silent, is stopped by the service, or `stop` is requested (Cancelled).
    [[noreturn]] void watch(const MailAccount& account, std::string_view token, const std::function<void()>& changed,
                            std::stop_token stop = {}) const;

    // ---- Helpers ----

    // 43 characters of URL-safe base64 (no padding) from 32 random bytes.
    static std::string random();

    // Largest raw message a sync imports, and largest original fetched.
    static constexpr std::size_t kImportBytes = 524'288;
    static constexpr std::size_t kOriginalBytes = 25'000'000;

private:
    std::string call(std::string_view path, std::string_view method,
                     const std::vector<std::pair<std::string, std::string>>& query,
                     const std::optional<std::string>& body, std::optional<std::string_view> contentType,
                     std::optional<std::string_view> token, std::stop_token stop,
                     std::optional<std::size_t> maxBytes = std::nullopt) const;
    std::string original(std::string_view remoteID, std::string_view token, std::size_t maxBytes,
                         std::stop_token stop) const;
    void post(std::string_view path, const std::string& json, std::string_view token, std::stop_token stop) const;
    std::string deliver(const MailAccount& account, std::string_view token, std::string_view recipient,
                        std::string_view subject, std::string_view body, std::optional<Date> at,
                        std::stop_token stop) const;
};

// Readers of what the service sends, pure and usable from any thread (also by the fuzz targets).
namespace veltro {

// The reason of a failed response: "error_description" (when the key is present) or "error" of a
// JSON object body when it is a string, else "request failed (HTTP <status>)".
std::string failureReason(long status, std::string_view body);
// The sentence of a failed response ("Veltro access was revoked or expired. …" for 401).
std::string failureMessage(long status, std::string_view body);

// Strict readers of the JSON responses; each throws JsonError for anything else.
std::string readRegistered(std::string_view body);
std::string readToken(std::string_view body);
std::vector<VeltroMail::Address> readAddresses(std::string_view body);
VeltroMail::Page readPage(std::string_view body);
std::string readScheduled(std::string_view body);
std::set<std::string> readScheduledList(std::string_view body);

// The query of a URL as name/value pairs (percent-decoded; "+" stays "+"); empty when the URL has
// no query or it is not validly encoded. A pair without "=" has no value.
std::vector<std::pair<std::string, std::optional<std::string>>> queryPairs(std::string_view url);
// Every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~) written as %XX.
std::string percentEncode(std::string_view text);
// The percent-encoded form of an id for a request path; throws BrevantError for "", "." and "..".
std::string pathComponent(std::string_view id);

// What the push channel does with one received frame.
enum class FrameAction { ignore, subscribe, changed, stopped };
// Reads one text frame (binary frames are decoded as lossy UTF-8 first).
FrameAction readFrame(std::string_view text);
// The subscribe command sent after the welcome.
std::string subscribeCommand();

// The Origin header for the push channel of a base address.
std::string origin(std::string_view base);
// The push channel's address: the base with "cable" appended, its scheme "ws" for "http", else "wss".
std::string cableAddress(std::string_view base);

} // namespace veltro

} // namespace brevant
