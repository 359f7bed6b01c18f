// Chat questions run against a real knowledge base on disk: no question, and
// no AI search plan read from the same text, may break the full-text query or
// fail the search. Input: the question, then (after the part separator) the
// AI's plan reply.

#include "Database.h"
#include "MailSearch.h"
#include "Support.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

using namespace brevant;

namespace {

// The same instant as the newest message in the database, so the age of every message is the same
// in each run.
const FixedClock& clock() {
    static const FixedClock now(Date::fromUnix(1748736000.0));
    return now;
}

// Kept in a function static because the exit handler is a plain function pointer and cannot
// capture the path.
std::filesystem::path& folder() {
    static std::filesystem::path path;
    return path;
}

// Builds the knowledge base on the first call and hands the same one to every later input, since
// filling a database on disk for each input would be slow. An input therefore must not rely on a
// fresh database.
MailDatabase& database() {
    static std::unique_ptr<MailDatabase> db = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "brevant-fuzz-search-XXXXXX").string();
        // Replaces the X characters in place, so the string must be writable and holds the real
        // folder name afterwards.
        if (!::mkdtemp(pattern.data())) std::abort();
        folder() = pattern;
        // The order matters at exit, which runs in reverse. The path was constructed before this
        // registration, so it outlives the handler; the database pointer is complete only after
        // it, so the database is destroyed before its folder is removed.
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(folder(), ignored);
        });
        auto made = std::make_unique<MailDatabase>(folder() / "Personal", clock());
        UUID account = *UUID::parse("5EED5EED-0000-4000-8000-000000000001");
        const char* senders[][2] = {{"anna.schmidt@acme.example", "Anna Schmidt"},
                                    {"jose.garcia@globex.example", "José García"},
                                    {"news@brief.example", "The Morning Brief"},
                                    {"yuki.tanaka@hooli.example", "田中 優希"}};
        const char* subjects[] = {"Budget review for Apollo", "Invoice INV-2041 is available",
                                  "Réunion: présentation du budget", "会議の資料について",
                                  "Meetings next week"};
        const char* bodies[] = {"Please review the budgetary plan before the meeting on Friday.",
                                "Your invoices for May are attached. Payment due in 30 days.",
                                "Merci pour la réunion d'hier, voici le rapport.",
                                "明日の会議の資料を添付します。よろしくお願いいたします。",
                                "The kubernetes migration and the security audit are on track."};
        std::vector<MailMessage> messages;
        // Senders repeat every 4 messages and subjects every 5, so each of the 20 pairs occurs
        // twice. The body follows from the subject: i = 7 gives sender 3, subject 2 and body 21 %
        // 5 = 1.
        for (int i = 0; i < 40; ++i) {
            MailMessage m;
            m.id = account.string() + "/INBOX/1/" + std::to_string(i + 1);
            m.accountID = account;
            m.uid = i + 1;
            m.sender = senders[i % 4][0];
            m.senderName = senders[i % 4][1];
            m.recipients = "Me Myself <me@example.com>";
            m.subject = subjects[i % 5];
            m.body = bodies[(i * 3) % 5];
            // One message a day going back: uid 1 is dated at the clock's instant, uid 40 lies 39
            // days before it.
            m.date = Date::fromUnix(1748736000.0 - 86400.0 * i);
            messages.push_back(m);
        }
        made->upsert(messages);
        // This sender wrote ten of the 40 messages, those with i = 2, 6 and so on up to 38.
        made->setSpam(std::string("news@brief.example"), {}, true);
        return made;
    }();
    return *db;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = fuzz::parts(fuzz::text(data, size), 2);
    auto& db = database();
    // These ids must keep the form built in database(), or they would name no stored message.
    // Number 3 comes from the sender marked as spam, number 40 from another one.
    static const std::set<std::string> previous = {"5EED5EED-0000-4000-8000-000000000001/INBOX/1/3",
                                                   "5EED5EED-0000-4000-8000-000000000001/INBOX/1/40"};
    // Questions come from the chat field and plans from the AI's JSON: both are text.
    std::string question = text::lossyUTF8(input[0]);
    auto plan = SearchPlan::parse(text::lossyUTF8(input[1]));

    // The limit of 30 is below the 40 stored messages, so a broad question can reach it.
    auto result = db.chatEvidence(question, previous, 30, plan);
    fuzz::check(result.messages.size() <= 30, "at most the limit");
    fuzz::check(result.summary.matchCount >= 0 && result.summary.matchCount <= result.summary.indexedCount,
                "match count within the index");
    // Tries a negative number as well; the result is dropped, so only a crash or an exception
    // counts as a failure.
    db.searchIndex(question, -5, std::nullopt);
    return 0;
}
