/*
 * Checks, fills in and converts to JSON the settings of one mail account, either a plain IMAP/SMTP
 * account or a hosted one marked by `provider`. validate() tests in a fixed order and throws at
 * the first failure; fromJson does not call it, so loading a record does not enforce its ranges.
 * Where an address list is present, allEmails() and senders() expand it, and otherwise they fall
 * back to the account itself. Each toJson and fromJson pair shares its key strings, so a key
 * renamed in one must be renamed in the other.
 */
#include "Models/MailAccount.h"

#include "Platform/Error.h"
#include "Platform/Regex.h"
#include "Platform/Text.h"

namespace brevant {

bool MailAccount::validEmail(std::string_view text) {
    // Whole-text match: "$" alone would also accept a final line break.
    static const Regex pattern(
        R"(^[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?\.[A-Za-z]{2,}$)");
    return pattern.matchesWholeOrFalse(text);
}

namespace {

void checkHost(const std::string& host, std::string_view serverName) {
    static const Regex hostPattern("^[a-zA-Z0-9.-]+$");
    // Emptiness is tested first so that it gets its own message, and because front() below needs
    // at least one character.
    if (host.empty())
        throw BrevantError("Enter the " + std::string(serverName) + " server, or choose the Gmail or iCloud preset.");
    // The pattern has no ":" or "/", so "host:993" and "host/path" both fail. It does allow "-",
    // which is why a leading one needs its own test.
    if (!hostPattern.matchesWholeOrFalse(host) || host.front() == '-')
        throw BrevantError("Use a hostname for the " + std::string(serverName) +
                           " server, without https://, a port, or a path.");
}

bool validUser(const std::string& user) {
    return !user.empty() && user.find(':') == std::string::npos && !text::containsLineBreak(user);
}

} // namespace

// Changes nothing in the account. The caller sees one problem at a time, so the order of the tests
// decides which message a user with several mistakes reads first.
void MailAccount::validate() const {
    filters().validate();
    if (!validEmail(email)) throw BrevantError("Enter a valid email address.");
    if (syncLimit < 1 || syncLimit > 1000 || lookbackDays < 1 || lookbackDays > 3650)
        throw BrevantError("Choose 1\u20131,000 messages per sync and a history of 1\u20133,650 days.");
    // A hosted account returns inside this branch, so its IMAP and SMTP fields are not checked and
    // may stay empty. Either address form is enough, but it must hold something: a present but
    // empty string or list counts as no address.
    if (provider) {
        bool hasAddress = (remoteAddressID && !remoteAddressID->empty()) || (addresses && !addresses->empty());
        if (!hasAddress) throw BrevantError("Reconnect Veltro to choose a mailbox.");
        return;
    }
    checkHost(imapHost, "incoming IMAP");
    checkHost(smtpHost, "outgoing SMTP");
    if (imapPort < 1 || imapPort > 65535 || smtpPort < 1 || smtpPort > 65535)
        throw BrevantError("Server ports must be between 1 and 65535.");
    // size() counts bytes, so a folder name of 511 bytes passes and one of 512 fails; with
    // non-ASCII letters the limit is reached in fewer characters.
    if (!validUser(imapUser) || !validUser(smtpUser) || mailbox.empty() || mailbox.size() >= 512 ||
        text::containsLineBreak(mailbox))
        throw BrevantError("Enter valid usernames and a mailbox folder.");
}

void MailAccount::preset(std::string_view presetName) {
    if (presetName == "Gmail") {
        imapHost = kGmailIMAPHost;
        smtpHost = kGmailSMTPHost;
    } else if (presetName == "iCloud") {
        imapHost = "imap.mail.me.com";
        smtpHost = "smtp.mail.me.com";
    }
    // These lines run for every preset name. An unknown name therefore keeps the hosts already
    // entered but still resets the ports and security modes; the user names are left alone in all
    // cases.
    imapPort = 993;
    smtpPort = 587;
    imapSecurity = MailSecurity::tls;
    smtpSecurity = MailSecurity::startTLS;
}

std::vector<std::string> MailAccount::allEmails() const {
    // Tests whether the list is present, not whether it has entries: without a list the result is
    // the one `email`, while an empty list gives an empty result. senders() follows the same rule.
    if (!addresses) return {email};
    std::vector<std::string> out;
    out.reserve(addresses->size());
    for (const auto& address : *addresses) out.push_back(address.email);
    return out;
}

std::vector<MailAccount> MailAccount::senders() const {
    if (!addresses) return {*this};
    std::vector<MailAccount> out;
    out.reserve(addresses->size());
    for (const auto& address : *addresses) {
        // Each copy differs from the account just in `email` and `remoteAddressID`. It keeps the
        // same `id` and the whole address list, so copies cannot be told apart by `id`, and
        // calling senders() on one expands the full list again.
        MailAccount copy = *this;
        copy.email = address.email;
        copy.remoteAddressID = address.id;
        out.push_back(std::move(copy));
    }
    return out;
}

Json VeltroAddress::toJson() const {
    return JsonWriter().field("id", id).field("email", email).field("name", name).take();
}

// The values are matched to the members by position. `id` and `email` are both strings, so
// swapping them, here or in the struct, would still compile and mix them up.
VeltroAddress VeltroAddress::fromJson(const JsonObject& o) {
    return VeltroAddress{o.required<std::string>("id"), o.required<std::string>("email"),
                         o.optional<std::string>("name")};
}

Json MailAccount::toJson() const {
    return JsonWriter()
        .field("id", id)
        .field("name", name)
        .field("email", email)
        .field("imapHost", imapHost)
        .field("imapPort", imapPort)
        .field("imapUser", imapUser)
        .field("imapSecurity", imapSecurity)
        .field("smtpHost", smtpHost)
        .field("smtpPort", smtpPort)
        .field("smtpUser", smtpUser)
        .field("smtpSecurity", smtpSecurity)
        .field("mailbox", mailbox)
        .field("syncLimit", syncLimit)
        .field("lookbackDays", lookbackDays)
        .field("enabled", enabled)
        .field("lastSync", lastSync)
        .field("uidValidity", uidValidity)
        .field("syncFilter", syncFilter)
        .field("sentMailbox", sentMailbox)
        .field("sentValidity", sentValidity)
        .field("provider", provider)
        .field("remoteAddressID", remoteAddressID)
        .field("addresses", addresses)
        .field("mergedIDs", mergedIDs)
        .field("syncCheckpoint", syncCheckpoint)
        .field("sentCheckpoint", sentCheckpoint)
        .take();
}

// The random id that a new MailAccount starts with is replaced by the stored one, so an account
// keeps its identity when saved and loaded.
MailAccount MailAccount::fromJson(const JsonObject& o) {
    MailAccount a;
    a.id = o.required<UUID>("id");
    a.name = o.required<std::string>("name");
    a.email = o.required<std::string>("email");
    a.imapHost = o.required<std::string>("imapHost");
    a.imapPort = o.required<std::int64_t>("imapPort");
    a.imapUser = o.required<std::string>("imapUser");
    a.imapSecurity = o.required<MailSecurity>("imapSecurity");
    a.smtpHost = o.required<std::string>("smtpHost");
    a.smtpPort = o.required<std::int64_t>("smtpPort");
    a.smtpUser = o.required<std::string>("smtpUser");
    a.smtpSecurity = o.required<MailSecurity>("smtpSecurity");
    a.mailbox = o.required<std::string>("mailbox");
    a.syncLimit = o.required<std::int64_t>("syncLimit");
    a.lookbackDays = o.required<std::int64_t>("lookbackDays");
    a.enabled = o.required<bool>("enabled");
    // From here on the fields are read as optional, and one without a value leaves its member
    // empty rather than at some default.
    a.lastSync = o.optional<Date>("lastSync");
    a.uidValidity = o.optional<std::string>("uidValidity");
    a.syncFilter = o.optional<MailSyncFilter>("syncFilter");
    a.sentMailbox = o.optional<std::string>("sentMailbox");
    a.sentValidity = o.optional<std::string>("sentValidity");
    a.provider = o.optional<MailProvider>("provider");
    a.remoteAddressID = o.optional<std::string>("remoteAddressID");
    a.addresses = o.optional<std::vector<VeltroAddress>>("addresses");
    a.mergedIDs = o.optional<std::vector<UUID>>("mergedIDs");
    a.syncCheckpoint = o.optional<FolderCheckpoint>("syncCheckpoint");
    a.sentCheckpoint = o.optional<FolderCheckpoint>("sentCheckpoint");
    return a;
}

Json FolderCheckpoint::toJson() const {
    return JsonWriter()
        .field("mailbox", mailbox)
        .field("uidValidity", uidValidity)
        .field("uidNext", uidNext)
        .field("messageCount", messageCount)
        .field("highestModSeq", highestModSeq)
        .field("search", search)
        .field("syncLimit", syncLimit)
        .take();
}

// All seven fields are read as required, because a checkpoint describes one state of a folder and
// its values belong together.
FolderCheckpoint FolderCheckpoint::fromJson(const JsonObject& o) {
    FolderCheckpoint c;
    c.mailbox = o.required<std::string>("mailbox");
    c.uidValidity = o.required<std::string>("uidValidity");
    c.uidNext = o.required<std::int64_t>("uidNext");
    c.messageCount = o.required<std::int64_t>("messageCount");
    c.highestModSeq = o.required<std::int64_t>("highestModSeq");
    c.search = o.required<std::string>("search");
    c.syncLimit = o.required<std::int64_t>("syncLimit");
    return c;
}

} // namespace brevant
