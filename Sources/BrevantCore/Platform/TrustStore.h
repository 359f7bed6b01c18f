#pragma once

// The certificate authorities a TLS client trusts. OpenSSL, and so the IMAP
// connection and the push channel, reads the system's trust store wherever the
// environment moves it (SSL_CERT_FILE, SSL_CERT_DIR); libcurl ignores those
// variables and falls back to the bundle it was built with. Every libcurl
// request and the curl program are handed the same authorities from here, so
// that all of the app's connections trust one store.

#include <curl/curl.h>

#include <optional>
#include <string>

namespace brevant::trust {

struct Authorities {
    // A PEM file of certificates.
    std::optional<std::string> file;
    // A folder of certificates named by their subject's hash (c_rehash).
    std::optional<std::string> folder;
};

// `own` alone when the caller names a file of its own (tests), else whatever
// of SSL_CERT_FILE and SSL_CERT_DIR is set and not empty; an absent one
// leaves the built-in default in place, as OpenSSL does.
Authorities authorities(const std::optional<std::string>& own = std::nullopt);

// Tells a libcurl handle to trust `trusted` (CURLOPT_CAINFO, CURLOPT_CAPATH).
void trust(CURL* handle, const Authorities& trusted);

// The same for a handle whose caller may name a file of its own: empty for
// none.
void trust(CURL* handle, const std::string& ownFile);

} // namespace brevant::trust
