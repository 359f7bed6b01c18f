/*
 * Sends HTTP requests through one libcurl handle per connection and collects each reply in memory
 * up to a size limit. The perform method resets the handle, sets every option again and blocks
 * until the transfer ends. Meanwhile libcurl calls the static callbacks, which all share one
 * Transfer on perform's stack: they gather header fields and body bytes and poll the stop token. A
 * callback can only end the transfer through its return value, so perform afterwards works out
 * whether that meant cancellation, an oversized reply or a real failure.
 */
#include "MCP/HTTP.h"

#include "Platform/Error.h"
#include "Platform/Text.h"
#include "Platform/TrustStore.h"
#include "Platform/URL.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace brevant::mcp {

namespace {

struct Transfer {
    std::stop_token stop;
    HTTPReply reply;
    std::size_t maxBytes = 0;
};

std::size_t receive(char* data, std::size_t size, std::size_t count, void* clientp) {
    auto* transfer = static_cast<Transfer*>(clientp);
    std::size_t length = size * count;
    std::string& body = transfer->reply.body;
    // The inner min keeps the unsigned subtraction from wrapping. With maxBytes 10 and 8 bytes
    // stored, room is 2: a chunk of 5 adds 2 bytes and stops, while a chunk of 2 still fits.
    std::size_t room = transfer->maxBytes - std::min(transfer->maxBytes, body.size());
    if (length > room) {
        // Longer than any reply is allowed to be: keep what fits and end the
        // transfer here, so an endless stream cannot grow memory.
        body.append(data, room);
        transfer->reply.tooLarge = true;
        // Any count other than the chunk's length makes libcurl fail with CURLE_WRITE_ERROR;
        // tooLarge lets perform tell this cut from a real write failure.
        return 0;
    }
    body.append(data, length);
    return length;
}

std::size_t httpHeader(char* data, std::size_t size, std::size_t count, void* clientp) {
    auto* transfer = static_cast<Transfer*>(clientp);
    std::size_t length = size * count;
    std::string_view line(data, length);
    // A new status line begins the fields of the next response (a redirect
    // or an interim 100 Continue); only the last response's fields count.
    if (line.starts_with("HTTP/")) {
        transfer->reply.headers.clear();
        return length;
    }
    auto colon = line.find(':');
    // The blank line that ends a header block has no colon. It must still report its full length,
    // or libcurl would abort.
    if (colon == std::string_view::npos) return length;
    std::string name(text::trimmedView(line.substr(0, colon)));
    std::string value(text::trimmedView(line.substr(colon + 1)));
    if (!name.empty()) transfer->reply.headers.emplace_back(std::move(name), std::move(value));
    return length;
}

// A nonzero result makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
int progress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(clientp)->stop.stop_requested() ? 1 : 0;
}

struct ListCleanup {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Takes ownership of the list: on failure it is freed here before the throw, so the caller must
// not free it again.
curl_slist* httpAppend(curl_slist* list, const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) {
        curl_slist_free_all(list);
        throw std::bad_alloc();
    }
    return next;
}

} // namespace

std::optional<std::string> HTTPReply::header(std::string_view name) const {
    for (const auto& [field, value] : headers)
        if (text::equalsIgnoringASCIICase(field, name)) return value;
    return std::nullopt;
}

bool sendable(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        // Where char is signed, UTF-8 bytes would be negative and count as below 0x20 without this
        // cast.
        auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

struct HTTPConnection::Impl {
    MCPSession session;
    CURL* curl = nullptr;
};

HTTPConnection::HTTPConnection(const MCPSession& session) : impl_(std::make_unique<Impl>()) {
    static std::once_flag curlReady;
    // Global setup must happen before the first handle is created, and only once even when several
    // threads construct connections.
    std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    impl_->session = session;
    impl_->curl = curl_easy_init();
    if (!impl_->curl) throw BrevantError("The request to the server could not be started.");
}

HTTPConnection::~HTTPConnection() {
    if (impl_ && impl_->curl) curl_easy_cleanup(impl_->curl);
}

// Uses the connection's single handle, so calls on one connection must not overlap.
HTTPReply HTTPConnection::perform(const HTTPRequest& request, std::stop_token stop) {
    if (stop.stop_requested()) throw Cancelled();
    CURL* c = impl_->curl;
    // Settings go back to the defaults; the connection cache stays.
    curl_easy_reset(c);

    // A header name without a value removes the field libcurl might add itself, so a larger body
    // is not held back waiting for a 100 Continue.
    curl_slist* list = httpAppend(nullptr, "Expect:");
    std::unique_ptr<curl_slist, ListCleanup> headers(list);
    // The pointer is released first because httpAppend frees the list when it fails; keeping it
    // owned here would free it twice.
    for (const auto& line : request.headers)
        headers.reset(httpAppend(headers.release(), line));

    Transfer transfer;
    transfer.stop = stop;
    transfer.maxBytes = request.maxBytes;
    char errorText[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    if (request.followRedirects) {
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
        bool loopback = url::writtenScheme(request.url) == "http" && url::isSecureOrLoopback(request.url);
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, loopback ? "http,https" : "https");
    } else {
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    }
    if (request.method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body) {
        // libcurl keeps only this pointer, so the body must stay unchanged until the transfer
        // ends. The explicit size lets it contain zero bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // The time limit counts time without progress, not the whole transfer.
    long limit = static_cast<long>(request.timeout.count());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, limit);
    // With a 30 second timeout, the transfer fails after staying below 1 byte per second for 30
    // seconds; a slow but steady reply may take longer in total.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, limit);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    trust::trust(c, impl_->session.caFile);
    // Progress reporting is off by default, and the stop token would then never be polled.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, receive);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, httpHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);

    CURLcode result = curl_easy_perform(c);
    // The buffer is local while the handle outlives this call, so it is detached.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    if (result == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested()) throw Cancelled();
    // A reply cut at the limit counts as success: the caller gets the partial body with tooLarge
    // set.
    if (result == CURLE_WRITE_ERROR && transfer.reply.tooLarge) result = CURLE_OK;
    if (result != CURLE_OK) {
        if (stop.stop_requested()) throw Cancelled();
        std::string reason = errorText[0] ? errorText : curl_easy_strerror(result);
        if (!reason.empty() && (reason.back() == '.' || reason.back() == '\n')) reason.pop_back();
        throw BrevantError("The server couldn’t be reached: " + text::lossyUTF8(reason) + ".");
    }
    // HTTP error statuses such as 404 do not throw; they reach the caller here.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.reply.status);
    return std::move(transfer.reply);
}

} // namespace brevant::mcp
