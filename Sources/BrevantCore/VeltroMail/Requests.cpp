// Sign-in, the mailbox addresses and the one request helper through which every REST call goes.

#include "VeltroMail/Internal.h"

#include "Platform/Error.h"
#include "Platform/Json.h"
#include "Platform/Text.h"
#include "Platform/TrustStore.h"
#include "Platform/URL.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#ifndef BREVANT_VELTRO_ORIGIN
// A build may define this beforehand to use another service; origin() puts whatever it is through
// checkedBase().
#define BREVANT_VELTRO_ORIGIN "https://inbox.veltro.example"
#endif

namespace brevant {

namespace veltro {

// ---- Addresses ----

namespace {

struct RequestsURLCleanup {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> urlPart(CURLU* url, CURLUPart part) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

bool isLoopbackHost(std::string_view host) {
    std::string lower = text::asciiLowercased(host);
    if (lower == "localhost" || lower == "[::1]") return true;
    // 127.0.0.0/8 written as a dotted quad.
    auto pieces = text::split(lower, ".");
    if (pieces.size() != 4 || pieces[0] != "127") return false;
    for (const auto& piece : pieces) {
        // One to three digits keep the value at 999 or less, so stoi below can neither throw nor
        // overflow.
        if (piece.empty() || piece.size() > 3 || !std::all_of(piece.begin(), piece.end(), [](char c) {
                return c >= '0' && c <= '9';
            }))
            return false;
        if (std::stoi(piece) > 255) return false;
    }
    return true;
}

} // namespace

BaseParts checkedBase(std::string_view base) {
    std::unique_ptr<CURLU, RequestsURLCleanup> url(curl_url());
    std::string text(base);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        throw BrevantError("The Veltro service address is not valid.");
    BaseParts parts;
    parts.scheme = text::asciiLowercased(urlPart(url.get(), CURLUPART_SCHEME).value_or(""));
    parts.host = urlPart(url.get(), CURLUPART_HOST).value_or("");
    // An absent port stays unset, which leaves the default to the user of the parts, such as
    // targetOf().
    if (auto port = urlPart(url.get(), CURLUPART_PORT)) parts.port = std::stol(*port);
    parts.path = urlPart(url.get(), CURLUPART_PATH).value_or("/");
    if (parts.host.empty() || urlPart(url.get(), CURLUPART_USER))
        throw BrevantError("The Veltro service address is not valid.");
    if (parts.scheme == "https") return parts;
    if (parts.scheme == "http" && isLoopbackHost(parts.host)) return parts;
    throw BrevantError("The Veltro service address must use HTTPS.");
}

std::string appending(std::string_view base, std::string_view path) {
    std::string out(base);
    while (!out.empty() && out.back() == '/') out.pop_back();
    out += '/';
    out += path;
    return out;
}

// Refuses control characters, because a line break in the token would end the header and begin
// another. The loop reads unsigned char so that bytes from 0x80 up do not turn negative and fail
// the same test.
std::string bearer(std::string_view token) {
    for (unsigned char c : token)
        if (c < 0x20 || c == 0x7f) throw BrevantError(kRevoked);
    return "Bearer " + std::string(token);
}

std::string internetDate(Date date) {
    // The Z is literal text in the pattern and is correct only because the zone passed is UTC.
    return formatDate(date, "yyyy-MM-dd'T'HH:mm:ss'Z'", "UTC");
}

std::string percentEncode(std::string_view input) {
    return url::percentEncode(input);
}

std::string pathComponent(std::string_view id) {
    // URL parsers take "." and ".." as steps within the path, so such an id would change which
    // address is requested, and an empty one would leave out the segment altogether.
    if (id.empty() || id == "." || id == "..")
        throw BrevantError("Veltro sent a message identifier that can’t be used. Try syncing again later.");
    return percentEncode(id);
}

namespace {

std::string joinedQuery(const std::vector<std::pair<std::string, std::string>>& pairs) {
    return url::formEncode(pairs);
}

} // namespace

std::vector<std::pair<std::string, std::optional<std::string>>> queryPairs(std::string_view address) {
    return url::queryPairs(address);
}

// ---- Failures ----

std::string failureReason(long status, std::string_view body) {
    try {
        Json json = parseJSON(body);
        if (json.is_object()) {
            auto it = json.find("error_description");
            // The readable description wins over the short code. If error_description is there but
            // is not a string, error is not tried and the text with the status is used.
            if (it == json.end()) it = json.find("error");
            if (it != json.end() && it->is_string()) return it->get<std::string>();
        }
    } catch (const JsonError&) {
    }
    return "request failed (HTTP " + std::to_string(status) + ")";
}

// A 401 gets the fixed message whatever the body says. Otherwise a body of
// {"error":"invalid_grant"} reads "Veltro: invalid_grant.", and an HTML page sent with status 502
// reads "Veltro: request failed (HTTP 502)."
std::string failureMessage(long status, std::string_view body) {
    if (status == 401) return kRevoked;
    return "Veltro: " + failureReason(status, body) + ".";
}

// ---- Response records ----

namespace {

// The parsed JSON lives only until this returns, so read must hand back values of its own and not
// references into the object.
template <class Read> auto requestsReadObject(std::string_view body, Read read) {
    Json json = parseJSON(body);
    return read(JsonObject(json, ""));
}

VeltroMail::Address readAddress(const JsonObject& object) {
    return {object.required<std::string>("address_id"), object.required<std::string>("email"),
            object.optional<std::string>("display_name")};
}

} // namespace

std::string readRegistered(std::string_view body) {
    return requestsReadObject(body, [](const JsonObject& o) { return o.required<std::string>("client_id"); });
}

std::string readToken(std::string_view body) {
    return requestsReadObject(body,
                              [](const JsonObject& o) { return o.required<std::string>("access_token"); });
}

namespace {

// Each element of an array member, read as an object.
template <class T, class Read>
std::vector<T> readArray(const JsonObject& object, const Json& json, std::string_view key, Read read) {
    auto it = json.find(key);
    std::string path(key);
    if (it == json.end()) throw JsonError(path, "required key is missing");
    // Null is told apart from other wrong types only to make the error message more exact.
    if (!it->is_array()) {
        if (it->is_null()) throw JsonError(path, "required value is null");
        throw JsonError(path, "expected an array, found " + std::string(it->type_name()));
    }
    (void)object;
    std::vector<T> out;
    out.reserve(it->size());
    std::size_t i = 0;
    for (const auto& element : *it) {
        // The index goes into the path, so an error in the third message is reported under
        // "messages[2]". Nothing is skipped here: an exception from one element fails the whole
        // list.
        out.push_back(read(JsonObject(element, path + "[" + std::to_string(i) + "]")));
        ++i;
    }
    return out;
}

} // namespace

std::vector<VeltroMail::Address> readAddresses(std::string_view body) {
    Json json = parseJSON(body);
    JsonObject object(json, "");
    return readArray<VeltroMail::Address>(object, json, "addresses", readAddress);
}

VeltroMail::Page readPage(std::string_view body) {
    Json json = parseJSON(body);
    JsonObject object(json, "");
    VeltroMail::Page page;
    page.messages = readArray<VeltroMail::Summary>(object, json, "messages", [](const JsonObject& o) {
        return VeltroMail::Summary{o.required<std::string>("message_id"), o.required<std::string>("address_id")};
    });
    // Both cursor and more are read as required, so the last page has to carry a cursor too.
    page.cursor = object.required<std::string>("cursor");
    page.more = object.required<bool>("more");
    return page;
}

std::string readScheduled(std::string_view body) {
    return requestsReadObject(body, [](const JsonObject& o) { return o.required<std::string>("draft_id"); });
}

std::set<std::string> readScheduledList(std::string_view body) {
    Json json = parseJSON(body);
    JsonObject object(json, "");
    auto rows = readArray<std::string>(object, json, "scheduled",
                                       [](const JsonObject& o) { return o.required<std::string>("draft_id"); });
    // Going through a set drops duplicate ids and the order in which the service listed them.
    return {rows.begin(), rows.end()};
}

} // namespace veltro

// ---- The value ----

const std::string& VeltroMail::origin() {
    static const std::string value = [] {
        std::string text = BREVANT_VELTRO_ORIGIN;
        veltro::checkedBase(text); // a bad build setting stops the process here
        return text;
    }();
    return value;
}

// Sent both when asking for authorization and when exchanging the code. Building it in one place
// keeps the two values identical.
std::string VeltroMail::resource() const {
    return veltro::appending(base, "api/brevant");
}

std::string VeltroMail::random() {
    return url::randomValue();
}

// ---- The request helper ----

namespace {

// State shared by call() and its two curl callbacks. It can live on the stack of call() because
// the transfer finishes before curl_easy_perform returns.
struct RequestsTransfer {
    std::stop_token stop;
    std::string body;
    std::optional<std::size_t> maxBytes;
    bool cut = false;
};

// curl treats a return value other than the length it offered as a write error, and this is how a
// transfer is ended early. With maxBytes 10, 8 bytes held and 5 arriving, room is 2: two bytes are
// kept, cut is set and 0 is returned.
std::size_t requestsReceive(char* data, std::size_t size, std::size_t count, void* clientp) {
    auto* transfer = static_cast<RequestsTransfer*>(clientp);
    std::size_t length = size * count;
    if (transfer->maxBytes) {
        // The min keeps the unsigned subtraction from wrapping around. A body of exactly maxBytes
        // fits and is not marked as cut.
        std::size_t room = *transfer->maxBytes - std::min(*transfer->maxBytes, transfer->body.size());
        if (length > room) {
            // More than the caller takes: keep what fits and end the transfer here.
            transfer->body.append(data, room);
            transfer->cut = true;
            return 0;
        }
    }
    transfer->body.append(data, length);
    return length;
}

// A nonzero result makes curl abort. curl also calls this while no data is moving, so a stop
// request is noticed on a stalled connection as well.
int requestsProgress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<RequestsTransfer*>(clientp)->stop.stop_requested() ? 1 : 0;
}

struct RequestsEasyCleanup {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct RequestsListCleanup {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One process-wide pool of connections, TLS sessions and name look-ups, so that the requests of
// a sync reuse one connection instead of each paying for a new TLS handshake.
CURLSH* sharedPool() {
    // One lock for each kind of shared data. They are static so that the lock callbacks, which
    // must be plain functions without captures, can reach them.
    static std::mutex locks[CURL_LOCK_DATA_LAST];
    static CURLSH* pool = [] {
        CURLSH* share = curl_share_init();
        // A pool that could not be made is not an error: call() then runs without sharing.
        if (!share) return share;
        // The access kind is not used, so readers take the lock exclusively too.
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void*) {
            locks[data].lock();
        });
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC,
                          +[](CURL*, curl_lock_data data, void*) { locks[data].unlock(); });
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        return share;
    }();
    return pool;
}

// Takes over the list: it returns the new head, or frees the whole list and throws. Callers
// therefore release their own pointer first, or the list would be freed twice. curl copies the
// header text, so a temporary string is fine.
curl_slist* append(curl_slist* list, const std::string& header) {
    curl_slist* next = curl_slist_append(list, header.c_str());
    if (!next) {
        curl_slist_free_all(list);
        throw std::bad_alloc();
    }
    return next;
}

} // namespace

// Returns the body for a 2xx status and throws for everything else: Cancelled after a stop
// request, BrevantError for a failed transfer or another status. With maxBytes set, the returned
// body may be only the beginning of the response.
std::string VeltroMail::call(std::string_view path, std::string_view method,
                             const std::vector<std::pair<std::string, std::string>>& query,
                             const std::optional<std::string>& body, std::optional<std::string_view> contentType,
                             std::optional<std::string_view> token, std::stop_token stop,
                             std::optional<std::size_t> maxBytes) const {
    static std::once_flag curlReady;
    // Global setup has to be finished before any handle is made, and several threads may arrive
    // here together.
    std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    // Done on each call before any header is built, so a token cannot go over plain HTTP to
    // another machine.
    veltro::checkedBase(base);
    if (stop.stop_requested()) throw Cancelled();

    std::string address = veltro::appending(base, path);
    if (!query.empty()) address += "?" + veltro::joinedQuery(query);

    curl_slist* list = append(nullptr, "Accept: application/json");
    std::unique_ptr<curl_slist, RequestsListCleanup> headers(list);
    // A header name with nothing after the colon removes that header. Otherwise curl may announce
    // larger bodies with Expect and wait for the server's go-ahead.
    headers.reset(append(headers.release(), "Expect:"));
    // Each header is made before the list is released to append(): making it can throw (a
    // token that cannot be sent), and the list must not be in flight then.
    if (contentType) {
        std::string header = "Content-Type: " + std::string(*contentType);
        headers.reset(append(headers.release(), header));
    }
    if (token) {
        std::string header = "Authorization: " + veltro::bearer(*token);
        headers.reset(append(headers.release(), header));
    }

    // Declared after headers and so destroyed first, while the header list it points to still
    // exists.
    std::unique_ptr<CURL, RequestsEasyCleanup> curl(curl_easy_init());
    if (!curl) throw BrevantError("The Veltro request could not be started.");
    RequestsTransfer transfer{stop, {}, maxBytes, false};
    char errorText[CURL_ERROR_SIZE] = {};
    std::string methodText(method);

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, address.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed, so its 3xx status ends as a failure below and the token goes to
    // no other address.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    if (methodText == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, methodText.c_str());
    }
    if (body) {
        // curl keeps this pointer and does not copy the body, so the body must stay unchanged
        // until the transfer ends. The explicit size below lets it contain zero bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else if (methodText == "POST") {
        // CUSTOMREQUEST changes only the method word. Setting empty fields makes this a real POST
        // with a content length of 0.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // The time limit counts time without progress, not the length of the whole transfer.
    long limit = static_cast<long>(session.requestTimeout.count());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, limit);
    // With a limit of 30, a transfer that stays below 1 byte per second for 30 seconds is ended,
    // while a long download that keeps moving is not.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, limit);
    // Keeps curl from using signals for its timeouts, which would be unsafe with several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    trust::trust(c, session.caFile);
    // curl calls the progress function only when this is off, and without it a stop request would
    // go unnoticed during a transfer.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, requestsProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, requestsReceive);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    if (CURLSH* pool = sharedPool()) curl_easy_setopt(c, CURLOPT_SHARE, pool);

    CURLcode result = curl_easy_perform(c);
    if (result == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested()) throw Cancelled();
    // The write error was our own doing once the size limit was reached, so the response goes on
    // to be judged by its status like any other.
    if (result == CURLE_WRITE_ERROR && transfer.cut) result = CURLE_OK;
    if (result != CURLE_OK) {
        // A stop request outranks whatever error came with it, so the caller sees a cancellation
        // and not a network failure.
        if (stop.stop_requested()) throw Cancelled();
        // The buffer starts out empty, and curl does not fill it for every error; the general text
        // for the code stands in then.
        std::string reason = errorText[0] ? errorText : curl_easy_strerror(result);
        throw BrevantError("Veltro could not be reached: " + reason);
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299) return std::move(transfer.body);
    // The size limit applies to error bodies too. One that was cut short may no longer parse as
    // JSON, and the message then gives the status.
    throw BrevantError(veltro::failureMessage(status, transfer.body));
}

// ---- Sign-in ----

std::string VeltroMail::registerClient(std::stop_token stop) const {
    Json request = Json::object();
    request["client_name"] = "Brevant";
    request["redirect_uris"] = Json::array({std::string(redirectURI)});
    auto response = call("register", "POST", {}, dumpJSON(request), "application/json", std::nullopt, stop);
    return veltro::readRegistered(response);
}

VeltroMail::Authorization VeltroMail::authorization(std::string_view clientID) const {
    Authorization out;
    // The verifier stays in the returned value and only its SHA-256 hash goes into the address.
    // The caller must keep this Authorization and give it to token(), which sends the verifier and
    // compares the state.
    out.verifier = random();
    std::string challenge = url::base64URL(text::sha256(out.verifier));
    out.state = random();
    out.url = veltro::appending(base, "authorize") + "?" +
              veltro::joinedQuery({{"client_id", std::string(clientID)},
                                   {"redirect_uri", std::string(redirectURI)},
                                   {"resource", resource()},
                                   {"state", out.state},
                                   {"code_challenge", challenge},
                                   {"code_challenge_method", "S256"}});
    return out;
}

std::string VeltroMail::token(std::string_view callback, const Authorization& authorization, std::string_view clientID,
                              std::stop_token stop) const {
    auto pairs = veltro::queryPairs(callback);
    // The first pair with the name wins. A key that has no value looks the same as a missing one.
    auto lookup = [&](std::string_view name) -> std::optional<std::string> {
        for (const auto& [key, value] : pairs)
            if (key == name) return value;
        return std::nullopt;
    };
    // The state is compared before anything else in the callback is believed, so an answer to a
    // different sign-in is turned away whether it carries a code or an error.
    auto state = lookup("state");
    if (!state || *state != authorization.state)
        throw BrevantError("Veltro sign-in didn’t match this request. Try connecting again.");
    if (lookup("error")) throw BrevantError("Veltro access was not allowed.");
    auto code = lookup("code");
    if (!code) throw BrevantError("Veltro didn’t return a sign-in code. Try connecting again.");

    // The client id, redirect address and resource repeat what authorization() put in the sign-in
    // address; change them in both places together.
    std::string form = veltro::joinedQuery({{"grant_type", "authorization_code"},
                                            {"code", *code},
                                            {"client_id", std::string(clientID)},
                                            {"redirect_uri", std::string(redirectURI)},
                                            {"code_verifier", authorization.verifier},
                                            {"resource", resource()}});
    // Form decoding turns a plus into a space, so a plus left in the encoded text has to travel as
    // %2B: "a+b" is sent as "a%2Bb".
    form = text::replacingAll(form, "+", "%2B");
    auto response =
        call("token", "POST", {}, form, "application/x-www-form-urlencoded", std::nullopt, stop);
    return veltro::readToken(response);
}

std::vector<VeltroMail::Address> VeltroMail::addresses(std::string_view token, std::stop_token stop) const {
    // The path has no leading slash because appending() supplies it.
    auto response = call("api/brevant/v1/addresses", "GET", {}, std::nullopt, std::nullopt, token, stop);
    return veltro::readAddresses(response);
}

} // namespace brevant
