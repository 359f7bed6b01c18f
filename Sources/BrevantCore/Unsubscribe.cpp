/*
 * Turns a message's unsubscribe headers into an offer, chooses one way to act on it, and carries
 * out the one-click way as an HTTPS POST through libcurl. The header values go from the raw
 * message through from to parse, and method ranks what parse found. oneClick applies the address
 * policy twice: to the host name before the transfer starts, and to the socket address when curl
 * is about to connect. An offer that can't be used comes back as nothing, while a request that
 * fails throws.
 */
#include "Unsubscribe.h"

#include "MIMEParser.h"
#include "MIMEParser/Internal.h"
#include "Models/MailAccount.h"
#include "Platform/Error.h"
#include "Platform/PublicAddress.h"
#include "Platform/Text.h"
#include "Platform/TrustStore.h"

#include <curl/curl.h>

#include <sys/socket.h>

#include <memory>
#include <mutex>

namespace brevant::unsubscribe {

using namespace mime_detail;

const char* const kUnusableLink = "This sender\u2019s unsubscribe link couldn\u2019t be used.";

AddressRefused::AddressRefused() : BrevantError(kUnusableLink) {}

namespace {

// An entry over this length is skipped, not shortened, since a cut address would point somewhere
// else.
constexpr std::size_t kMaxEntryCharacters = 2048;

bool isHTTPSAddress(std::string_view entry) {
    auto url = parseURL(entry);
    return url && url->scheme == "https" && url->hasAuthority && !url->host.empty() && !url->user;
}

// The decoded value of the first query item named `name` (ASCII case ignored).
std::optional<std::string> queryValue(const std::optional<std::string>& query, std::string_view name) {
    // The first item with the name decides: with "subject&subject=Bye" the result is nothing,
    // because the first one has no "=". An item whose name can't be decoded is passed over.
    if (!query) return std::nullopt;
    for (const auto& item : text::split(*query, "&")) {
        std::size_t eq = item.find('=');
        auto itemName = percentDecoded(std::string_view(item).substr(0, eq));
        if (!itemName || !text::equalsIgnoringASCIICase(*itemName, name)) continue;
        if (eq == std::string::npos) return std::nullopt;
        return percentDecoded(std::string_view(item).substr(eq + 1));
    }
    return std::nullopt;
}

// Values decoded from a link can hold line breaks. "a\r\nb" becomes "a b", so the text can't start
// a new line, and the length is cut after that.
std::string oneLine(std::string value, std::size_t maxCharacters) {
    value = text::replacingAll(value, "\r", "");
    value = text::replacingAll(value, "\n", " ");
    return text::prefixCharacters(value, maxCharacters);
}

} // namespace

// Keeps the first usable https entry and the first mailto entry, whichever comes first in the
// header. Other schemes, plain http included, are ignored.
std::optional<Unsubscribe> parse(std::optional<std::string_view> header,
                                 std::optional<std::string_view> post) {
    if (!header || header->empty()) return std::nullopt;
    std::string_view h = *header;
    std::optional<std::string> url;
    std::optional<std::string> mailto;
    // Entries: "<([^<>]+)>".
    for (std::size_t i = h.find('<'); i != std::string_view::npos;) {
        std::size_t end = h.find_first_of("<>", i + 1);
        if (end == std::string_view::npos) break;
        // A second "<" before any ">" starts the entry again: in "<a<b>" the entry read is "b". An
        // empty "<>" is stepped over.
        if (h[end] == '<' || end == i + 1) {
            i = h[end] == '<' ? end : h.find('<', end + 1);
            continue;
        }
        std::string_view entry = trimChars(h.substr(i + 1, end - i - 1), " \t");
        i = h.find('<', end + 1);
        std::string lower = text::asciiLowercased(entry);
        bool fits = text::characterCount(entry) <= kMaxEntryCharacters;
        if (!url && fits && text::startsWith(lower, "https://") && isHTTPSAddress(entry)) {
            url = std::string(entry);
            continue;
        }
        if (!mailto && fits && text::startsWith(lower, "mailto:")) mailto = std::string(entry.substr(7));
    }
    Unsubscribe offer;
    if (url) {
        // Spaces and case don't count, so "List-Unsubscribe = One-Click" also matches. The flag is
        // set only beside an https address, as a mailto entry alone has nothing to post to.
        std::string announced = text::asciiLowercased(text::replacingAll(post.value_or(""), " ", ""));
        offer.url = std::move(url);
        offer.mailto = std::move(mailto);
        offer.oneClick = text::contains(announced, "list-unsubscribe=one-click");
        return offer;
    }
    if (mailto) {
        offer.mailto = std::move(mailto);
        return offer;
    }
    return std::nullopt;
}

std::optional<Unsubscribe> from(std::string_view raw) {
    auto [headers, body] = MIMEParser::detail::splitView(raw);
    std::optional<std::string> header;
    std::optional<std::string> post;
    if (auto it = headers.find("list-unsubscribe"); it != headers.end())
        header = MIMEParser::decodeHeader(it->second);
    if (auto it = headers.find("list-unsubscribe-post"); it != headers.end()) post = it->second;
    // The views point into the local strings above, which live until parse has copied what it
    // keeps.
    return parse(header ? std::optional<std::string_view>(*header) : std::nullopt,
                 post ? std::optional<std::string_view>(*post) : std::nullopt);
}

// One-click comes first, then mail, then the web page. A mail address that fails validEmail does
// not end the search: the web page is still tried.
std::optional<Method> method(const Unsubscribe& offer) {
    if (offer.oneClick && offer.url && parseURL(*offer.url)) return OneClick{*offer.url};
    if (offer.mailto) {
        if (auto parts = parseURL(*offer.mailto)) {
            auto address = percentDecoded(parts->path);
            if (address && MailAccount::validEmail(*address)) {
                std::string subject =
                    oneLine(queryValue(parts->query, "subject").value_or("Unsubscribe"), 200);
                std::string body =
                    oneLine(queryValue(parts->query, "body").value_or("Please unsubscribe me."), 2000);
                return Email{*address, subject, body};
            }
        }
    }
    if (offer.url && parseURL(*offer.url)) return WebPage{*offer.url};
    return std::nullopt;
}

// ---- Address policy ----

bool isPublicHostName(std::string_view host) {
    std::string name = text::asciiLowercased(host);
    // An address written as the host is judged as the address it is.
    if (auto literal = net::literalIsPublic(name)) return *literal;
    // "localhost." names the same host as "localhost", so the final dots go before the
    // comparisons. The suffixes start with a dot: "printer.local" is refused, "mylocal" is not.
    while (!name.empty() && name.back() == '.')
        name.pop_back();
    if (name.empty() || name == "localhost") return false;
    for (std::string_view suffix : {".localhost", ".local", ".internal"})
        if (text::endsWith(name, suffix)) return false;
    return true;
}

bool isPublicAddress(const sockaddr* address) {
    return net::isPublicAddress(address);
}

AddressPolicy AddressPolicy::publicOnly() {
    return {isPublicHostName, isPublicAddress, false};
}

// Lifts only the host, socket address and port limits; allowsOneClick still demands https and no
// user part.
AddressPolicy AddressPolicy::any() {
    return {[](std::string_view) { return true; }, [](const sockaddr*) { return true; }, true};
}

bool allowsOneClick(std::string_view url, const AddressPolicy& policy) {
    auto parts = parseURL(url);
    if (!parts || parts->scheme != "https" || !parts->hasAuthority || parts->host.empty() || parts->user)
        return false;
    if (parts->port && !policy.allowsPort) return false;
    // An IPv6 host loses its brackets, so the policy sees "::1" and not "[::1]". A policy without
    // an allowsHost function accepts the host.
    std::string host = text::asciiLowercased(trimChars(parts->host, "[]"));
    return !policy.allowsHost || policy.allowsHost(host);
}

// ---- One-click request ----

namespace {

// Shared by the callbacks and oneClick during one transfer. curl reports a refused socket as an
// ordinary connection failure, so refused keeps the real reason.
struct UnsubscribeTransfer {
    const AddressPolicy* policy = nullptr;
    std::stop_token stop;
    bool refused = false;
};

// curl calls this with the address a name resolved to, so a public-looking name that leads to a
// private address is stopped here, before any connection. SOCK_CLOEXEC keeps the socket out of
// programs the app starts.
curl_socket_t openSocket(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
    auto* transfer = static_cast<UnsubscribeTransfer*>(clientp);
    if (purpose != CURLSOCKTYPE_IPCXN || !address) return CURL_SOCKET_BAD;
    if (transfer->policy->allowsAddress && !transfer->policy->allowsAddress(&address->addr)) {
        transfer->refused = true;
        return CURL_SOCKET_BAD;
    }
    return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// A nonzero result makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK.
int unsubscribeProgress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<UnsubscribeTransfer*>(clientp)->stop.stop_requested() ? 1 : 0;
}

// Claims all the bytes, as curl treats a smaller count as a write error. Without this callback
// curl would print the answer to standard output.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

struct EasyCleanup {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct UnsubscribeListCleanup {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

} // namespace

void oneClick(std::string_view url, const Session* session, std::stop_token stop) {
    static std::once_flag curlReady;
    std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    const Session defaults;
    const Session& config = session ? *session : defaults;

    if (!allowsOneClick(url, config.policy)) throw AddressRefused();
    if (stop.stop_requested()) throw Cancelled();

    std::unique_ptr<CURL, EasyCleanup> curl(curl_easy_init());
    if (!curl) throw BrevantError("The unsubscribe request could not be started.");
    UnsubscribeTransfer transfer{&config.policy, stop, false};
    std::unique_ptr<curl_slist, UnsubscribeListCleanup> headers(
        curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"));
    // The list is released before it is extended, so reset does not free the nodes just added to.
    // "Expect:" without a value stops curl from sending that header.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
    // curl keeps only a pointer to the body, so it must outlast the transfer. Its length is 26,
    // sizeof less the final null.
    static constexpr char kBody[] = "List-Unsubscribe=One-Click";
    std::unique_ptr<curl_slist, UnsubscribeListCleanup> pinned;
    for (const std::string& entry : config.pinnedNames)
        pinned.reset(curl_slist_append(pinned.release(), entry.c_str()));
    std::string address(url);
    char errorText[CURL_ERROR_SIZE] = {};

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, address.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L); // a redirect's own answer ends the request
    curl_easy_setopt(c, CURLOPT_PROXY, "");          // straight to the sender, so the policy sees the target
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, kBody);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(sizeof kBody - 1));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, config.timeoutSeconds * 1000L);
    // Keeps curl from using signals for its timeouts, which would affect the other threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    trust::trust(c, config.caFile);
    // Pinned names replace only the lookup; openSocket still judges the address they give.
    if (pinned) curl_easy_setopt(c, CURLOPT_RESOLVE, pinned.get());
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &transfer);
    // Progress calls are off by default, and without them a stop request would not interrupt the
    // transfer.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, unsubscribeProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);

    CURLcode result = curl_easy_perform(c);
    // A stop is told apart from other failures first. A refusal counts only if the transfer
    // failed, as curl may have connected to another address of the host.
    if (result == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested()) throw Cancelled();
    if (result != CURLE_OK && transfer.refused) throw AddressRefused();
    // curl leaves the buffer empty when it has no details; its general text for the code is used
    // then.
    if (result != CURLE_OK) throw BrevantError(errorText[0] ? errorText : curl_easy_strerror(result));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Redirects aren't followed, so a 302 lands here and is reported as a failure.
    if (status >= 200 && status <= 299) return;
    throw BrevantError("The sender\u2019s unsubscribe address answered HTTP " + std::to_string(status) +
                       ". Try its web page instead, or check again later.");
}

} // namespace brevant::unsubscribe
