// The mail operations on a hosted account: address check, paged import, read, spam, trash,
// originals, sending and the service's scheduled sends.

#include "VeltroMail/Internal.h"

#include "DraftFormat.h"
#include "MIMEParser.h"
#include "Platform/Error.h"
#include "Platform/Json.h"
#include "Platform/Text.h"

#include <map>

namespace brevant {

namespace {

// Turns mail operations on a hosted account into REST requests and their answers into local
// results. Local message ids carry the account id and the service's own id, so methods that take
// message ids translate them first and leave out ids of other accounts. A sync lists every page,
// picks the unknown messages near the end of the listing, downloads them one by one and reports
// how the whole listing maps to local ids. Sending now and sending later share one path that
// validates the input and builds the request. Nothing is kept between calls; failures leave as
// exceptions.
constexpr const char* kImportNote =
    "[Only the first 512 KB of this message was imported. Attachment contents are not indexed.]";

void checkStop(const std::stop_token& stop) {
    if (stop.stop_requested()) throw Cancelled();
}

// Ids that belong to neither the account nor one merged into it are dropped silently, so the
// result can be shorter than the input or empty. Callers then skip the request.
std::vector<std::string> remoteIDs(const MailAccount& account, const std::vector<std::string>& messageIDs) {
    std::vector<std::string> out;
    for (const auto& id : messageIDs)
        if (auto remote = VeltroMail::remoteID(account, id)) out.push_back(std::move(*remote));
    return out;
}

} // namespace

// Tries the account's own id first, then the ids of merged accounts, so messages imported before a
// merge still resolve. With account id A, "A/veltro/42" gives "42". The remainder is not checked
// here and may be empty.
std::optional<std::string> VeltroMail::remoteID(const MailAccount& account, std::string_view localID) {
    std::vector<UUID> candidates{account.id};
    if (account.mergedIDs) candidates.insert(candidates.end(), account.mergedIDs->begin(), account.mergedIDs->end());
    for (const auto& id : candidates) {
        std::string prefix = id.string() + "/veltro/";
        if (text::startsWith(localID, prefix)) return std::string(localID.substr(prefix.size()));
    }
    return std::nullopt;
}

// Uses only the account's current id, never a merged one, and must keep the same separator that
// remoteID looks for.
std::string VeltroMail::localID(const MailAccount& account, std::string_view remoteID) {
    return account.id.string() + "/veltro/" + std::string(remoteID);
}

void VeltroMail::test(const MailAccount& account, std::string_view token, std::stop_token stop) const {
    auto list = addresses(token, stop);
    bool offered = false;
    // An account tied to one address needs exactly that address in the list; without one, a single
    // offered address of any kind is enough.
    if (account.remoteAddressID) {
        for (const auto& address : list)
            if (address.address_id == *account.remoteAddressID) offered = true;
    } else {
        offered = !list.empty();
    }
    if (!offered) throw BrevantError("This Veltro mailbox is no longer available. Reconnect Veltro.");
}

MailSyncResult VeltroMail::sync(const MailAccount& account, std::string_view token,
                                const std::set<std::string>& knownIDs,
                                const std::function<void(const MailProgress&)>& progress,
                                std::stop_token stop) const {
    // Calling an empty std::function would throw, so a caller that wants no progress may pass one.
    auto report = [&](const MailProgress& step) {
        if (progress) progress(step);
    };
    report(MailProgress::searching());

    Date now = session.clock->now();
    // Computed once, before paging, so that every page asks for the same window even if the clock
    // passes midnight.
    std::string since = veltro::internetDate(addingDays(now, -static_cast<int>(account.lookbackDays)));

    // The whole listing, page by page. A page that says more follows must bring a cursor not seen
    // before; anything else would ask for the same pages again without end.
    std::vector<std::string> listing;
    std::set<std::string> cursors;
    std::string cursor;
    bool first = true;
    while (true) {
        std::vector<std::pair<std::string, std::string>> query{{"since", since}, {"limit", "200"}};
        if (!first && !cursor.empty()) query.emplace_back("cursor", cursor);
        auto page = veltro::readPage(call("api/brevant/v1/messages", "GET", query, std::nullopt, std::nullopt,
                                          token, stop));
        // An account with addresses set takes the messages of every address; otherwise only those
        // of its remoteAddressID. With neither, nothing is listed.
        for (auto& summary : page.messages)
            if (account.addresses || (account.remoteAddressID && summary.address_id == *account.remoteAddressID))
                listing.push_back(std::move(summary.message_id));
        if (!page.more) break;
        checkStop(stop);
        // The insert fails for a cursor already followed: after c1 and c2, a page naming c1 again
        // ends the sync with an error instead of a partial result.
        if (page.cursor.empty() || !cursors.insert(page.cursor).second)
            throw BrevantError("Veltro’s message list didn’t continue where it left off. Try syncing again later.");
        cursor = page.cursor;
        first = false;
    }

    // Maps service ids to the local ids already stored. A message imported under a merged account
    // keeps its old id this way, and is neither downloaded again nor given a second id.
    std::map<std::string, std::string> known;
    for (const auto& id : knownIDs)
        if (auto remote = remoteID(account, id)) known.emplace(std::move(*remote), id);

    // A negative limit cast directly would become a huge number and lift the cap, so zero and
    // below both mean that nothing is downloaded.
    std::size_t limit = account.syncLimit > 0 ? static_cast<std::size_t>(account.syncLimit) : 0;
    // The cap counts listed messages, before known ones are left out. With 450 listed and a limit
    // of 100, start is 350; if 90 of those last 100 are known, 10 are downloaded and older unknown
    // ones are not.
    std::size_t start = listing.size() > limit ? listing.size() - limit : 0;
    std::vector<std::string> fresh;
    for (std::size_t i = start; i < listing.size(); ++i)
        if (!known.contains(listing[i])) fresh.push_back(listing[i]);
    auto total = static_cast<std::int64_t>(fresh.size());
    report(MailProgress::importing(0, total));

    // Filled locally and returned only at the end, so a stop or a failed download discards the
    // messages fetched so far.
    MailSyncResult result;
    std::int64_t completed = 0;
    for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) {
        checkStop(stop);
        std::string raw = original(*it, token, kImportBytes, stop);
        MailMessage message = MIMEParser::message(raw, account, 0, "", *session.clock);
        // Replaces whatever id the parser set, so that the next sync recognises the message
        // through remoteID.
        message.id = localID(account, *it);
        // The download is capped at this size, so a text that reaches it is treated as cut.
        if (raw.size() >= kImportBytes) message.body += std::string("\n\n") + kImportNote;
        result.messages.push_back(std::move(message));
        report(MailProgress::importing(++completed, total));
    }

    result.serverCount = static_cast<std::int64_t>(listing.size());
    result.uidValidity = "veltro";
    // Covers the whole listing, including messages beyond the download limit, and prefers the
    // stored id over a newly built one.
    for (const auto& id : listing) {
        auto found = known.find(id);
        result.matchingIDs.insert(found != known.end() ? found->second : localID(account, id));
    }
    return result;
}

void VeltroMail::post(std::string_view path, const std::string& json, std::string_view token,
                      std::stop_token stop) const {
    call(path, "POST", {}, json, "application/json", token, stop);
}

bool VeltroMail::markRead(const MailAccount& account, std::string_view token,
                          const std::vector<std::string>& messageIDs, std::stop_token stop) const {
    auto ids = remoteIDs(account, messageIDs);
    if (ids.empty()) return true;
    Json body = Json::object();
    body["message_ids"] = ids;
    post("api/brevant/v1/messages/read", dumpJSON(body), token, stop);
    return true;
}

void VeltroMail::markSpam(const MailAccount& account, std::string_view token,
                          const std::vector<std::string>& messageIDs, bool spam, std::stop_token stop) const {
    auto ids = remoteIDs(account, messageIDs);
    if (ids.empty()) return;
    Json body = Json::object();
    body["message_ids"] = ids;
    body["spam"] = spam;
    post("api/brevant/v1/messages/spam", dumpJSON(body), token, stop);
}

void VeltroMail::trash(const MailAccount& account, std::string_view token, const std::vector<std::string>& messageIDs,
                       std::stop_token stop) const {
    auto ids = remoteIDs(account, messageIDs);
    if (ids.empty()) return;
    Json body = Json::object();
    body["message_ids"] = ids;
    post("api/brevant/v1/messages/trash", dumpJSON(body), token, stop);
}

std::string VeltroMail::original(std::string_view remoteID, std::string_view token, std::size_t maxBytes,
                                 std::stop_token stop) const {
    // The id is percent-encoded, so a "/" inside it cannot add a path segment.
    std::string path = "api/brevant/v1/messages/" + veltro::pathComponent(remoteID) + "/raw";
    // The limit goes out as a query parameter and is also handed to call as its own maximum.
    return call(path, "GET", {{"max_bytes", std::to_string(maxBytes)}}, std::nullopt, std::nullopt, token, stop,
                maxBytes);
}

std::string VeltroMail::fetchOriginal(const MailAccount& account, std::string_view token, const MailMessage& message,
                                      std::stop_token stop) const {
    auto remote = remoteID(account, message.id);
    if (!remote) throw BrevantError("This message isn’t from this Veltro mailbox.");
    return original(*remote, token, kOriginalBytes, stop);
}

std::string VeltroMail::deliver(const MailAccount& account, std::string_view token, std::string_view recipient,
                                std::string_view subject, std::string_view body, std::optional<Date> at,
                                std::stop_token stop) const {
    // Checked before anything is sent, for immediate and scheduled mail alike.
    if (!MailAccount::validEmail(recipient) || text::containsLineBreak(subject) || body.empty())
        throw BrevantError("Enter one valid recipient, a single-line subject, and a message.");
    Json request = Json::object();
    request["address_id"] = account.remoteAddressID.value_or("");
    request["to"] = std::string(recipient);
    request["subject"] = std::string(subject);
    // Exactly one of the two body fields is set.
    if (DraftFormat::isFormatted(body)) request["body_html"] = DraftFormat::html(body);
    else request["body_text"] = std::string(body);
    // Present only for scheduled mail; fractions of a second are not sent.
    if (at) request["scheduled_at"] = veltro::internetDate(*at);
    return call("api/brevant/v1/send", "POST", {}, dumpJSON(request), "application/json", token, stop);
}

void VeltroMail::send(const MailAccount& account, std::string_view token, std::string_view recipient,
                      std::string_view subject, std::string_view body, std::stop_token stop) const {
    deliver(account, token, recipient, subject, body, std::nullopt, stop);
}

std::string VeltroMail::schedule(const MailAccount& account, std::string_view token, std::string_view recipient,
                                 std::string_view subject, std::string_view body, Date at,
                                 std::stop_token stop) const {
    return veltro::readScheduled(deliver(account, token, recipient, subject, body, at, stop));
}

std::set<std::string> VeltroMail::scheduledIDs(std::string_view token, std::stop_token stop) const {
    return veltro::readScheduledList(
        call("api/brevant/v1/scheduled", "GET", {}, std::nullopt, std::nullopt, token, stop));
}

void VeltroMail::cancelScheduled(std::string_view draftID, std::string_view token, std::stop_token stop) const {
    std::string path = "api/brevant/v1/scheduled/" + veltro::pathComponent(draftID);
    try {
        call(path, "DELETE", {}, std::nullopt, std::nullopt, token, stop);
    } catch (const BrevantError& error) {
        // Recognised by the error's text, so this depends on the service's wording reaching the
        // message. Other errors pass on unchanged.
        if (text::contains(error.what(), "Not found"))
            throw BrevantError("This message was already sent or removed in Veltro.");
        throw;
    }
}

} // namespace brevant
