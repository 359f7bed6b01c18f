/*
 * Turns an account's sync filter into one IMAP "UID SEARCH" command line and stores the filter as
 * JSON. searchCommand first validates the texts, then checks that the server can serve the Gmail
 * criteria, and only then builds the line. Plain IMAP criteria stay separate, while category
 * switches and the Gmail query are merged into a single X-GM-RAW string.
 */
#include "MailSyncFilter.h"

#include "Platform/Error.h"
#include "Platform/Text.h"

#include <vector>

namespace brevant {

bool MailSyncFilter::requiresGmail() const {
    return excludePromotions || excludeSocial || excludeUpdates || excludeForums || !gmailQuery.empty();
}

bool MailSyncFilter::isActive() const {
    return requiresGmail() || unreadOnly || !sender.empty() || !subject.empty();
}

void MailSyncFilter::validate() const {
    for (const std::string* value : {&sender, &subject, &gmailQuery}) {
        // size() counts bytes, so exactly 2,000 pass and non-ASCII letters use up several each.
        if (value->size() > 2000 || text::containsControl(*value) || text::containsLineBreak(*value))
            throw BrevantError("Keep each sync filter on one line, under 2,000 bytes.");
    }
}

namespace {
// Backslashes must be doubled before quotes are escaped; the other way round, the backslash added
// for a quote would itself be doubled and the quote would end the string. Example: a"b becomes
// "a\"b".
std::string quoted(const std::string& value) {
    std::string escaped = text::replacingAll(value, "\\", "\\\\");
    escaped = text::replacingAll(escaped, "\"", "\\\"");
    return "\"" + escaped + "\"";
}
} // namespace

std::string MailSyncFilter::searchCommand(Date since, bool gmailSupported) const {
    validate();
    if (requiresGmail() && !gmailSupported)
        throw BrevantError("This server does not support Gmail category or search filters. Turn those filters "
                           "off, or connect to Gmail IMAP.");

    // IMAP combines space-separated criteria with AND, so each one added narrows the result.
    std::vector<std::string> criteria;
    criteria.push_back("SINCE " + formatDate(since, "dd-MMM-yyyy"));
    if (unreadOnly) criteria.push_back("UNSEEN");
    if (!sender.empty()) criteria.push_back("FROM " + quoted(sender));
    if (!subject.empty()) criteria.push_back("SUBJECT " + quoted(subject));

    std::vector<std::string> gmailTerms;
    // The parentheses keep an OR inside the query from mixing with the exclusions: (a OR b)
    // -category:social.
    if (!gmailQuery.empty()) gmailTerms.push_back("(" + gmailQuery + ")");
    if (excludePromotions) gmailTerms.push_back("-category:promotions");
    if (excludeSocial) gmailTerms.push_back("-category:social");
    if (excludeUpdates) gmailTerms.push_back("-category:updates");
    if (excludeForums) gmailTerms.push_back("-category:forums");
    if (!gmailTerms.empty()) criteria.push_back("X-GM-RAW " + quoted(text::join(gmailTerms, " ")));

    bool nonASCII = !text::isASCII(sender) || !text::isASCII(subject) || !text::isASCII(gmailQuery);
    return "UID SEARCH " + std::string(nonASCII ? "CHARSET UTF-8 " : "") + text::join(criteria, " ");
}

Json MailSyncFilter::toJson() const {
    return JsonWriter()
        .field("excludePromotions", excludePromotions)
        .field("excludeSocial", excludeSocial)
        .field("excludeUpdates", excludeUpdates)
        .field("excludeForums", excludeForums)
        .field("unreadOnly", unreadOnly)
        .field("sender", sender)
        .field("subject", subject)
        .field("gmailQuery", gmailQuery)
        .take();
}

// Texts are taken as stored; their limits are checked when searchCommand runs.
MailSyncFilter MailSyncFilter::fromJson(const JsonObject& o) {
    MailSyncFilter f;
    f.excludePromotions = o.required<bool>("excludePromotions");
    f.excludeSocial = o.required<bool>("excludeSocial");
    f.excludeUpdates = o.required<bool>("excludeUpdates");
    f.excludeForums = o.required<bool>("excludeForums");
    f.unreadOnly = o.required<bool>("unreadOnly");
    f.sender = o.required<std::string>("sender");
    f.subject = o.required<std::string>("subject");
    f.gmailQuery = o.required<std::string>("gmailQuery");
    return f;
}

} // namespace brevant
