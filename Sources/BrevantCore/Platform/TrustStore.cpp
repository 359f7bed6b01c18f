/*
 * Chooses a certificate file and folder from the caller's own file or from the environment, then
 * sets the ones present on a libcurl handle, which has to happen before its transfer starts.
 */
#include "Platform/TrustStore.h"

#include <cstdlib>

namespace brevant::trust {

namespace {

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset, like a missing one.
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

} // namespace

Authorities authorities(const std::optional<std::string>& own) {
    if (own) return {own, std::nullopt};
    return {variable("SSL_CERT_FILE"), variable("SSL_CERT_DIR")};
}

void trust(CURL* handle, const Authorities& trusted) {
    // libcurl copies the strings it is given.
    if (trusted.file) curl_easy_setopt(handle, CURLOPT_CAINFO, trusted.file->c_str());
    if (trusted.folder) curl_easy_setopt(handle, CURLOPT_CAPATH, trusted.folder->c_str());
}

void trust(CURL* handle, const std::string& ownFile) {
    trust(handle, authorities(ownFile.empty() ? std::nullopt : std::optional<std::string>(ownFile)));
}

} // namespace brevant::trust
