/*
 * Prepares a mail password for the server it is meant for, and turns the progress of a mail
 * operation into a status sentence and a fraction.
 */
#include "MailPassword.h"

#include "Models/MailAccount.h"
#include "Platform/Error.h"
#include "Platform/Text.h"

#include <algorithm>

namespace brevant {

std::string MailPassword::prepare(std::string_view password, std::string_view server) {
    // Case and surrounding blanks in the server name do not affect the comparison with the Gmail
    // hosts.
    const std::string host = text::lowercased(text::trimmed(server));
    const bool gmail = host == MailAccount::kGmailIMAPHost || host == MailAccount::kGmailSMTPHost;
    std::string result;
    if (gmail) {
        // Whole code points are copied, so "abcd efgh" becomes "abcdefgh" and other characters
        // stay intact.
        for (std::size_t pos = 0; pos < password.size();) {
            std::size_t start = pos;
            char32_t cp = text::decodeUTF8(password, pos);
            if (!text::isWhitespaceOrNewline(cp)) result.append(password.substr(start, pos - start));
        }
    } else {
        result = std::string(password);
    }
    // Checked after the removal, so a Gmail password of spaces alone counts as empty.
    if (result.empty())
        throw BrevantError(gmail ? "Enter your Google app password."
                                 : "Enter a mail password or app password.");
    if (text::containsLineBreak(result))
        throw BrevantError(
            "The pasted mail password includes a line break. Remove the extra line break and try again.");
    return result;
}

std::string MailProgress::title() const {
    switch (step) {
    case Step::importing:
        return "Importing messages: " + std::to_string(completed) + " of " + std::to_string(total);
    case Step::connecting:
        return "Connecting to your mail server\u2026";
    case Step::securing:
        return "Securing the connection\u2026";
    case Step::signingIn:
        return "Signing in to your mail account\u2026";
    case Step::openingFolder:
        return "Opening the selected folder\u2026";
    case Step::searching:
        return "Finding recent messages\u2026";
    }
    return {};
}

std::optional<double> MailProgress::fraction() const {
    // Also keeps a zero total away from the division below.
    if (step != Step::importing || total <= 0) return std::nullopt;
    // Counts outside the range are clamped: 12 of 10 gives 1.0.
    return std::clamp(static_cast<double>(completed) / static_cast<double>(total), 0.0, 1.0);
}

} // namespace brevant
