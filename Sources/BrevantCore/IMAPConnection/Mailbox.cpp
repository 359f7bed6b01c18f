// The mailbox operations: sync, watching for new mail, fetching an original,
// marking read and moving to Trash or Junk. Each signs in on this connection
// and closes it before returning or failing.

#include "IMAPConnection.h"

#include "IMAPConnection/Messages.h"
#include "MIMEParser.h"
#include "Platform/Error.h"
#include "Platform/Text.h"

#include <algorithm>
#include <deque>
#include <map>

namespace brevant {

using namespace imapmessages;

namespace {

// Runs `work` and closes the connection on every path.
template <class Work> auto closing(IMAPConnection& connection, Work&& work) -> decltype(work()) {
    try {
        auto result = work();
        connection.close();
        return result;
    } catch (...) {
        connection.close();
        throw;
    }
}

bool isASCIIDigit(char c) {
    return c >= '0' && c <= '9';
}

std::string joinedUIDs(const std::vector<std::int64_t>& uids) {
    std::string out;
    for (std::size_t i = 0; i < uids.size(); ++i) {
        if (i > 0) out += ',';
        out += std::to_string(uids[i]);
    }
    return out;
}

} // namespace

// ---- Response readers ----

std::optional<std::string> IMAPConnection::uidValidity(std::string_view response) {
    constexpr std::string_view kWord = "UIDVALIDITY";
    for (std::size_t at = 0; at + kWord.size() <= response.size(); ++at) {
        if (!text::equalsIgnoringASCIICase(response.substr(at, kWord.size()), kWord)) continue;
        std::size_t pos = at + kWord.size();
        std::size_t spaces = pos;
        while (pos < response.size()) {
            std::size_t next = pos;
            if (!text::isWhitespaceOrNewline(text::decodeUTF8(response, next))) break;
            pos = next;
        }
        if (pos == spaces) continue;
        std::size_t digits = pos;
        while (pos < response.size() && isASCIIDigit(response[pos]))
            ++pos;
        if (pos > digits) return std::string(response.substr(digits, pos - digits));
    }
    return std::nullopt;
}

bool IMAPConnection::hasCapability(std::string_view response, std::string_view name) {
    std::string words = text::asciiLowercased(response);
    std::string wanted = text::asciiLowercased(name);
    std::size_t pos = 0;
    while (pos < words.size()) {
        std::size_t start = pos;
        while (pos < words.size()) {
            std::size_t next = pos;
            if (text::isWhitespaceOrNewline(text::decodeUTF8(words, next))) break;
            pos = next;
        }
        if (std::string_view(words).substr(start, pos - start) == wanted) return true;
        while (pos < words.size()) {
            std::size_t next = pos;
            if (!text::isWhitespaceOrNewline(text::decodeUTF8(words, next))) break;
            pos = next;
        }
    }
    return false;
}

bool IMAPConnection::announcesNewMail(std::string_view response) {
    std::size_t lineStart = 0;
    while (lineStart <= response.size()) {
        std::string_view rest = response.substr(lineStart);
        if (rest.size() >= 2 && rest[0] == '*' && rest[1] == ' ') {
            std::size_t pos = 2;
            while (pos < rest.size() && isASCIIDigit(rest[pos]))
                ++pos;
            if (pos > 2 && text::equalsIgnoringASCIICase(rest.substr(pos, 7), " EXISTS")) {
                std::size_t after = pos + 7;
                bool boundary =
                    after >= rest.size() ||
                    !(text::isAlphanumeric(static_cast<unsigned char>(rest[after])) || rest[after] == '_');
                if (boundary) return true;
            }
        }
        std::size_t next = response.find_first_of("\r\n", lineStart);
        if (next == std::string_view::npos) break;
        lineStart = next + 1;
    }
    return false;
}

std::optional<std::int64_t> IMAPConnection::literalAnnouncement(std::string_view line) {
    if (line.size() < 3 || line.back() != '}') return std::nullopt;
    std::size_t end = line.size() - 1;
    std::size_t start = end;
    while (start > 0 && isASCIIDigit(line[start - 1]))
        --start;
    if (start == end || start == 0 || line[start - 1] != '{') return std::nullopt;
    std::int64_t size = 0;
    for (std::size_t i = start; i < end; ++i) {
        int digit = line[i] - '0';
        if (size > (INT64_MAX - digit) / 10) return std::nullopt;
        size = size * 10 + digit;
    }
    return size;
}

std::optional<std::int64_t> IMAPConnection::fetchedUID(std::string_view response) {
    constexpr std::string_view kWord = "UID ";
    for (std::size_t at = 0; at + kWord.size() < response.size(); ++at) {
        if (!text::equalsIgnoringASCIICase(response.substr(at, kWord.size()), kWord)) continue;
        if (at > 0 && response[at - 1] != '(' && response[at - 1] != ' ') continue;
        std::size_t pos = at + kWord.size();
        std::int64_t value = 0;
        std::size_t digits = pos;
        while (pos < response.size() && isASCIIDigit(response[pos]) && value < 10'000'000'000)
            value = value * 10 + (response[pos++] - '0');
        if (pos > digits) return value;
    }
    return std::nullopt;
}

// ---- Operations ----

std::string IMAPConnection::openFolder(const MailAccount& account, bool readWrite) {
    report(MailProgress::openingFolder());
    return command((readWrite ? "SELECT " : "EXAMINE ") + quoted(account.mailbox)).text;
}

MailSyncResult IMAPConnection::sync(const MailAccount& account, const std::string& password,
                                    const std::set<std::string>& knownIDs) {
    return closing(*this, [&] {
        authenticate(account, password);
        return syncSignedIn(account, knownIDs);
    });
}

MailSyncResult IMAPConnection::syncSignedIn(const MailAccount& account,
                                            const std::set<std::string>& knownIDs) {
    auto validity = uidValidity(openFolder(account, false));
    if (!validity) fail(kNoMailboxIdentity);

    Date since = addingDays(clock_->now(), -static_cast<int>(account.lookbackDays));
    report(MailProgress::searching());

    MailSyncFilter filter = account.filters();
    bool gmailSupported = false;
    if (filter.requiresGmail()) gmailSupported = hasCapability(command("CAPABILITY").text, "X-GM-EXT-1");
    auto uids = MailTransportReaders::searchUIDs(command(filter.searchCommand(since, gmailSupported)).text);

    MailSyncResult result;
    result.uidValidity = *validity;
    result.serverCount = static_cast<std::int64_t>(uids.size());
    const std::string prefix = account.id.string() + "/" + account.mailbox + "/" + *validity + "/";
    for (auto uid : uids)
        result.matchingIDs.insert(prefix + std::to_string(uid));

    std::vector<std::int64_t> candidates;
    std::size_t first = uids.size() > static_cast<std::size_t>(std::max<std::int64_t>(account.syncLimit, 0))
                            ? uids.size() - static_cast<std::size_t>(account.syncLimit)
                            : 0;
    for (std::size_t i = first; i < uids.size(); ++i)
        if (!knownIDs.contains(prefix + std::to_string(uids[i]))) candidates.push_back(uids[i]);

    const auto total = static_cast<std::int64_t>(candidates.size());
    report(MailProgress::importing(0, total));

    // One UID FETCH per message, highest UID first. Up to `fetchWindow` of them
    // are sent ahead of their answers. A server may run such commands side by
    // side, so message data is matched to its command by the UID in the FETCH
    // response, and completions are handled in the order the commands went out.
    struct Pending {
        std::string tag;
        std::int64_t uid;
        SteadyTime deadline;
        bool done = false;
    };
    std::deque<Pending> pending;
    std::map<std::int64_t, std::string> bodies;
    std::size_t window = static_cast<std::size_t>(std::max(limits_.fetchWindow, 1));
    auto next = candidates.rbegin();
    std::int64_t completed = 0;
    std::size_t lines = 0;
    while (next != candidates.rend() || !pending.empty()) {
        while (next != candidates.rend() && pending.size() < window) {
            check();
            std::string tag = nextTag();
            auto sentAt = now();
            if (pending.empty()) deadline_ = sentAt + limits_.command;
            sendCommand(tag, "UID FETCH " + std::to_string(*next) + " (BODY.PEEK[]<0.524288>)");
            pending.push_back({std::move(tag), *next, sentAt + limits_.command});
            ++next;
        }
        deadline_ = pending.front().deadline;
        while (!pending.front().done) {
            std::string received = *line();
            auto status = std::find_if(pending.begin(), pending.end(), [&](const Pending& p) {
                return received.size() > p.tag.size() && received.compare(0, p.tag.size(), p.tag) == 0 &&
                       received[p.tag.size()] == ' ';
            });
            if (status != pending.end()) {
                if (!text::equalsIgnoringASCIICase(
                        std::string_view(received).substr(status->tag.size() + 1, 2), "OK"))
                    fail(kRequestRejected);
                status->done = true;
                lines = 0;
                continue;
            }
            if (++lines >= kMaxResponseLines) fail(kTooManyLines);
            auto size = literalAnnouncement(received);
            if (!size) continue;
            std::string bytes = literal(*size);
            auto uid = fetchedUID(received);
            // Without a UID before the data, the rest of the response may name it.
            while (!uid) {
                std::string after = *line();
                if (++lines >= kMaxResponseLines) fail(kTooManyLines);
                uid = fetchedUID(after);
                auto more = literalAnnouncement(after);
                if (!more) break;
                literal(*more);
            }
            bodies.try_emplace(uid.value_or(pending.front().uid), std::move(bytes));
        }
        Pending current = std::move(pending.front());
        pending.pop_front();
        auto body = bodies.find(current.uid);
        if (body != bodies.end()) {
            const std::string& bytes = body->second;
            MailMessage message = MIMEParser::message(bytes, account, current.uid, *validity, *clock_);
            if (static_cast<std::int64_t>(bytes.size()) >= kSyncLiteralLimit)
                message.body += "\n\n" + std::string(kTruncationNote);
            result.messages.push_back(std::move(message));
            bodies.erase(body);
        }
        report(MailProgress::importing(++completed, total));
    }
    return result;
}

bool IMAPConnection::idle(double seconds) {
    std::string tag = nextTag();
    auto end = now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(seconds));
    deadline_ = end + limits_.idleGrace;
    sendCommand(tag, "IDLE");

    auto first = line();
    if (!first || !text::startsWith(*first, "+")) fail(kIdleRefused);

    bool newMail = false;
    while (auto received = line(end)) {
        if (announcesNewMail(*received)) {
            newMail = true;
            break;
        }
    }
    send("DONE\r\n");

    const std::string tagged = tag + " ";
    for (;;) {
        std::string received = *line();
        if (text::startsWith(received, tagged)) {
            if (text::equalsIgnoringASCIICase(std::string_view(received).substr(tagged.size(), 2), "OK"))
                return newMail;
            fail(kIdleEnded);
        }
        if (announcesNewMail(received)) newMail = true;
    }
}

void IMAPConnection::watch(const MailAccount& account, const std::string& password,
                           const std::function<void()>& changed) {
    try {
        authenticate(account, password);
        keepAlive();
        bool canIdle = hasCapability(command("CAPABILITY").text, "IDLE");
        command("EXAMINE " + quoted(account.mailbox));
        changed();
        for (;;) {
            if (canIdle) {
                if (idle(limits_.idleSeconds)) changed();
                continue;
            }
            deadline_ = now() + limits_.pollDeadline;
            for (int step = 0; step < limits_.pollSteps; ++step) {
                if (isCancelled()) throw Cancelled();
                sleeper_->sleep(limits_.pollStep);
            }
            if (announcesNewMail(command("NOOP").text)) changed();
        }
    } catch (...) {
        close();
        throw;
    }
}

std::optional<std::string> IMAPConnection::fetch(const MailAccount& account, const std::string& password,
                                                 const std::string& validity, std::int64_t uid) {
    return closing(*this, [&]() -> std::optional<std::string> {
        authenticate(account, password);
        auto current = uidValidity(openFolder(account, false));
        if (!current || *current != validity) return std::nullopt;
        literalLimit_ = kFetchLiteralLimit;
        auto response = command("UID FETCH " + std::to_string(uid) + " (BODY.PEEK[])");
        if (response.literals.empty()) return std::nullopt;
        return std::move(response.literals.front());
    });
}

bool IMAPConnection::markSeen(const MailAccount& account, const std::string& password,
                              const std::string& validity, const std::vector<std::int64_t>& uids) {
    if (uids.empty()) return true;
    return closing(*this, [&] {
        authenticate(account, password);
        auto current = uidValidity(openFolder(account, true));
        if (!current || *current != validity) return false;
        command("UID STORE " + joinedUIDs(uids) + " +FLAGS.SILENT (\\Seen)");
        return true;
    });
}

std::string IMAPConnection::move(const MailAccount& account, const std::string& password,
                                 const std::string& validity, const std::vector<std::int64_t>& uids,
                                 bool toTrash) {
    return closing(*this, [&] {
        authenticate(account, password);
        const std::string closingWords =
            toTrash ? "nothing was moved to Trash" : "the spam was hidden in Brevant only";
        if (!hasCapability(command("CAPABILITY").text, "MOVE"))
            fail("This mail server can\u2019t move messages, so " + closingWords + ".");
        std::string list = command("LIST \"\" \"*\"").text;
        auto destination =
            toTrash ? MailTransportReaders::trashMailbox(list) : MailTransportReaders::junkMailbox(list);
        if (!destination || *destination == account.mailbox)
            fail("No " + std::string(toTrash ? "Trash" : "Junk or Spam") +
                 " folder was found on the server, so " + closingWords + ".");
        if (uids.empty()) return *destination;
        auto current = uidValidity(openFolder(account, true));
        if (!current || *current != validity) fail(kFolderChanged);
        command("UID MOVE " + joinedUIDs(uids) + " " + quoted(*destination));
        return *destination;
    });
}

} // namespace brevant
