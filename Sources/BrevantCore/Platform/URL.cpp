/*
 * Splits, builds and encodes addresses, keeping no state between calls. libcurl's parser decides
 * what counts as an address: parse reads the components from one handle, and withPath and
 * appendingQuery parse their result again before returning it. queryPairs works on the raw text
 * instead, with strict percent-decoding, and does not check that the rest is an address. For
 * output, appendingQuery relies on formEncode, which relies on percentEncode.
 */
#include "Platform/URL.h"

#include "Platform/Error.h"
#include "Platform/Text.h"

#include <curl/curl.h>
#include <openssl/rand.h>

#include <memory>

namespace brevant::url {

namespace {

struct URLCleanup {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Handle = std::unique_ptr<CURLU, URLCleanup>;

std::optional<std::string> part(CURLU* handle, CURLUPart which) {
    char* value = nullptr;
    // The flags value 0 asks for the component undecoded, and for no default port when the address
    // names none.
    if (curl_url_get(handle, which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

Handle parsed(std::string_view text) {
    // libcurl reads up to a NUL; such a text is no address.
    if (text.find('\0') != std::string_view::npos) return nullptr;
    Handle handle(curl_url());
    std::string copy(text);
    // CURLU_NON_SUPPORT_SCHEME admits schemes that libcurl cannot transfer. A text without a
    // scheme still fails, as no flag lets libcurl guess one.
    if (!handle ||
        curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return nullptr;
    return handle;
}

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must be there: in "a%4" the "%" is at 1, and 1 + 2 reaches the size 3, so
        // the text is refused.
        if (i + 2 >= text.size()) return std::nullopt;
        int high = text::hexDigitValue(text[i + 1]);
        int low = text::hexDigitValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

} // namespace

std::optional<Parts> parse(std::string_view text) {
    Handle handle = parsed(text);
    if (!handle) return std::nullopt;
    Parts parts;
    auto scheme = part(handle.get(), CURLUPART_SCHEME);
    auto host = part(handle.get(), CURLUPART_HOST);
    if (!scheme || !host || host->empty()) return std::nullopt;
    parts.scheme = std::move(*scheme);
    parts.host = std::move(*host);
    parts.user = part(handle.get(), CURLUPART_USER);
    parts.password = part(handle.get(), CURLUPART_PASSWORD);
    parts.port = part(handle.get(), CURLUPART_PORT);
    parts.path = part(handle.get(), CURLUPART_PATH).value_or("/");
    parts.query = part(handle.get(), CURLUPART_QUERY);
    parts.fragment = part(handle.get(), CURLUPART_FRAGMENT);
    return parts;
}

std::string_view writtenScheme(std::string_view text) {
    auto colon = text.find(':');
    return colon == std::string_view::npos ? std::string_view() : text.substr(0, colon);
}

std::optional<std::string> withPath(std::string_view address, std::string_view path) {
    auto parts = parse(address);
    if (!parts) return std::nullopt;
    // User, password, query and fragment of the old address are not carried over.
    std::string out = parts->scheme + "://" + parts->host;
    if (parts->port) out += ":" + *parts->port;
    out += path;
    if (!parse(out)) return std::nullopt;
    return out;
}

std::optional<std::string> appendingQuery(std::string_view address,
                                          const std::vector<std::pair<std::string, std::string>>& pairs) {
    Handle handle = parsed(address);
    if (!handle) return std::nullopt;
    std::string query = part(handle.get(), CURLUPART_QUERY).value_or("");
    std::string added = formEncode(pairs);
    if (!query.empty() && !added.empty()) query += '&';
    query += added;
    // No encoding flag is passed: formEncode has already encoded the names and values, and a
    // second pass would encode their "%" signs again.
    if (curl_url_set(handle.get(), CURLUPART_QUERY, query.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto out = part(handle.get(), CURLUPART_URL);
    if (!out || !parse(*out)) return std::nullopt;
    return out;
}

bool isSecureOrLoopback(std::string_view address) {
    auto parts = parse(address);
    if (!parts) return false;
    // The comparison is case-sensitive on the written scheme, so "HTTPS" is refused although parse
    // would return it in lower case.
    std::string_view written = writtenScheme(address);
    if (written == "https") return true;
    return written == "http" && parts->host == "127.0.0.1";
}

std::vector<std::pair<std::string, std::optional<std::string>>> queryPairs(std::string_view address) {
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    auto hash = address.find('#');
    // The fragment goes first, so that a "?" inside it is not taken for a query.
    if (hash != std::string_view::npos) address = address.substr(0, hash);
    auto mark = address.find('?');
    if (mark == std::string_view::npos) return out;
    std::string_view query = address.substr(mark + 1);
    if (query.empty()) return out;
    std::size_t start = 0;
    // "<=" lets a trailing "&" yield one last empty pair: for "a&" the second round starts at 2,
    // the size, adds an empty name without a value, and moves start to 3.
    while (start <= query.size()) {
        auto end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        std::string_view pair = query.substr(start, end - start);
        auto equals = pair.find('=');
        auto name = percentDecode(pair.substr(0, equals));
        if (!name) return {};
        std::optional<std::string> value;
        if (equals != std::string_view::npos) {
            value = percentDecode(pair.substr(equals + 1));
            if (!value) return {};
        }
        out.emplace_back(std::move(*name), std::move(value));
        start = end + 1;
    }
    return out;
}

std::string percentEncode(std::string_view input) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(input.size());
    // The bytes are read as unsigned so that c >> 4 stays within 0 to 15; a negative char would
    // index outside kHex. Byte 0xC3 becomes "%C3".
    for (unsigned char c : input) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string formEncode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        // Testing out is enough to find the first pair, since even an empty name and value write
        // "=".
        if (!out.empty()) out += '&';
        out += percentEncode(name);
        out += '=';
        out += percentEncode(value);
    }
    return out;
}

std::string base64URL(std::string_view bytes) {
    std::string out;
    for (char c : text::base64Encode(bytes)) {
        if (c == '+')
            out += '-';
        else if (c == '/')
            out += '_';
        else if (c != '=')
            out += c;
    }
    return out;
}

std::string randomValue() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw BrevantError("No secure random numbers are available.");
    // 32 bytes make 44 base64 characters, the last of them "=", which base64URL drops to leave 43.
    return base64URL(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

} // namespace brevant::url
