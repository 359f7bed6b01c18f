// What the window sets directly: the source sheet's message, the AI status
// line and the compose sheet's inputs.

#include "AppModel.h"

#include <algorithm>
#include <cctype>

namespace brevant {

void AppModel::setSource(std::optional<MailMessage> message) {
    ++sourceRequest_;
    source_ = std::move(message);
    mark(Aspect::source);
}

void AppModel::setAIStatus(std::string text) {
    aiStatus_ = std::move(text);
    mark(Aspect::aiStatus);
}

bool AppModel::presentCompose(std::optional<std::string> from, std::optional<MailDraft> draft,
                              std::optional<UUID> chatEntryID, std::optional<UUID> accountID) {
    composeFrom_ = std::move(from);
    if (busy_) return false;
    composeDraft_ = std::move(draft);
    composeChatEntryID_ = chatEntryID;
    composeAccountID_ = accountID;
    composeReplacing_.reset();
    setError(std::nullopt);
    setShowCompose(true);
    return true;
}

void AppModel::composeClosed() {
    setShowCompose(false);
    composeReplacing_.reset();
}

bool AppModel::openLink(const std::string& url) {
    auto colon = url.find(':');
    if (colon == std::string::npos) return false;
    std::string scheme = url.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme != "http" && scheme != "https" && scheme != "mailto") return false;
    // No control characters or blanks: an address is handed on as one word.
    if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) return false;
    return environment_.opener->open(url);
}

} // namespace brevant
