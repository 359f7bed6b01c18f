/*
 * Checks the IMAP search command that a mail filter builds, the flags that tell whether it is
 * active or needs Gmail, the refusal of bad input, and its JSON form. The command tests go through
 * a helper that passes one fixed instant, so the expected date depends only on the time zone the
 * test sets. The zone is process-wide state, so a guard object sets it and puts the old one back
 * when the test ends. Tables of cases each change a fresh default filter and compare the exact
 * command or the exact error text.
 */
#include "MailSyncFilter.h"
#include "Platform/Error.h"

#include <gtest/gtest.h>

using namespace brevant;

namespace {

// A test time zone that is far from UTC, so that a date formatted in UTC would differ.
class ZoneGuard {
public:
    // The initializer reads the current zone before the body replaces it, so the destructor can
    // restore what was there, even when a test returns early.
    explicit ZoneGuard(const char* zone) : saved_(currentTimeZoneID()) { setCurrentTimeZone(zone); }
    ~ZoneGuard() { setCurrentTimeZone(saved_); }

private:
    std::string saved_;
};

// 2026-03-04 23:30 UTC, which is 5 March in Tokyo.
const Date kSince = Date::fromUnix(1772667000);

// The gmail argument says whether the server supports Gmail search. It defaults to false, so Gmail
// criteria are accepted only in cases that pass true.
std::string command(const MailSyncFilter& f, bool gmail = false) {
    return f.searchCommand(kSince, gmail);
}

// Runs f and returns the error text, or an empty string when nothing is thrown, which is how a
// table row says "accepted". Exceptions outside BrevantError pass through and fail the test.
std::string error(const std::function<void()>& f) {
    try {
        f();
    } catch (const BrevantError& e) {
        return e.what();
    }
    return {};
}

} // namespace

TEST(MailSyncFilter, SearchCommands) {
    ZoneGuard zone("Asia/Tokyo");
    struct Case {
        const char* name;
        std::function<void(MailSyncFilter&)> change;
        bool gmail;
        std::string expected;
    };
    std::vector<Case> cases = {
        {"default", [](MailSyncFilter&) {}, false, "UID SEARCH SINCE 05-Mar-2026"},
        {"unread", [](MailSyncFilter& f) { f.unreadOnly = true; }, false,
         "UID SEARCH SINCE 05-Mar-2026 UNSEEN"},
        {"quotes and backslash", [](MailSyncFilter& f) { f.sender = R"(a"b\c)"; }, false,
         R"(UID SEARCH SINCE 05-Mar-2026 FROM "a\"b\\c")"},
        {"accented subject", [](MailSyncFilter& f) { f.subject = "Café"; }, false,
         "UID SEARCH CHARSET UTF-8 SINCE 05-Mar-2026 SUBJECT \"Café\""},
        {"non-ASCII gmail query counts even when unused", [](MailSyncFilter& f) { f.gmailQuery = "é"; }, true,
         "UID SEARCH CHARSET UTF-8 SINCE 05-Mar-2026 X-GM-RAW \"(é)\""},
        {"query and two categories",
         [](MailSyncFilter& f) {
             // Forums is set before promotions, yet the expected text has promotions first: the
             // order is fixed by the command, not by the assignments. The query goes in
             // parentheses so that the exclusions apply to the whole of it.
             f.gmailQuery = "from:boss";
             f.excludeForums = true;
             f.excludePromotions = true;
         },
         true, "UID SEARCH SINCE 05-Mar-2026 X-GM-RAW \"(from:boss) -category:promotions -category:forums\""},
        {"all criteria in order",
         [](MailSyncFilter& f) {
             // No Gmail query is set here, so the X-GM-RAW text holds just the exclusions, with no
             // empty parentheses in front.
             f.unreadOnly = true;
             f.sender = "a";
             f.subject = "b";
             f.excludeSocial = true;
             f.excludeUpdates = true;
         },
         true,
         "UID SEARCH SINCE 05-Mar-2026 UNSEEN FROM \"a\" SUBJECT \"b\" X-GM-RAW \"-category:social "
         "-category:updates\""},
        {"spaces only sender", [](MailSyncFilter& f) { f.sender = "   "; }, false,
         "UID SEARCH SINCE 05-Mar-2026 FROM \"   \""},
    };
    for (const auto& c : cases) {
        // A new filter for each row keeps one row's criteria out of the next.
        MailSyncFilter f;
        c.change(f);
        EXPECT_EQ(command(f, c.gmail), c.expected) << c.name;
    }
}

// The same instant is 15:30 on 4 March in Los Angeles and 08:30 on 5 March in Tokyo, so the two
// tests together show that the day comes from the current zone.
TEST(MailSyncFilter, DateFollowsTheCurrentZone) {
    ZoneGuard zone("America/Los_Angeles");
    EXPECT_EQ(command(MailSyncFilter()), "UID SEARCH SINCE 04-Mar-2026");
}

TEST(MailSyncFilter, ActiveAndGmailFlags) {
    MailSyncFilter f;
    EXPECT_FALSE(f.isActive());
    EXPECT_FALSE(f.requiresGmail());
    f.unreadOnly = true;
    EXPECT_TRUE(f.isActive());
    EXPECT_FALSE(f.requiresGmail());
    f = MailSyncFilter();
    // A single space counts as a criterion, since the text is not trimmed. This agrees with the
    // search case that sends a sender of three spaces.
    f.sender = " ";
    EXPECT_TRUE(f.isActive());
    f = MailSyncFilter();
    f.excludeSocial = true;
    EXPECT_TRUE(f.isActive());
    EXPECT_TRUE(f.requiresGmail());
    f = MailSyncFilter();
    f.gmailQuery = "x";
    EXPECT_TRUE(f.requiresGmail());
}

TEST(MailSyncFilter, ValidationAndGmailRefusal) {
    const std::string line = "Keep each sync filter on one line, under 2,000 bytes.";
    const std::string gmail = "This server does not support Gmail category or search filters. Turn those "
                              "filters off, or connect to "
                              "Gmail IMAP.";
    struct Case {
        const char* name;
        std::function<void(MailSyncFilter&)> change;
        std::string error;
    };
    std::vector<Case> cases = {
        {"2000 bytes", [](MailSyncFilter& f) { f.sender = std::string(2000, 'a'); }, ""},
        {"2001 bytes", [](MailSyncFilter& f) { f.sender = std::string(2001, 'a'); }, line},
        {"2001 bytes of multibyte text",
         [](MailSyncFilter& f) {
             f.subject = std::string(667, 'a') + std::string(667, 'a') + std::string(666, 'a') + "é";
         },
         line},
        {"tab", [](MailSyncFilter& f) { f.subject = "a\tb"; }, line},
        {"line feed", [](MailSyncFilter& f) { f.subject = "a\nb"; }, line},
        {"next line", [](MailSyncFilter& f) { f.gmailQuery = "a\u0085b"; }, line},
        {"paragraph separator", [](MailSyncFilter& f) { f.gmailQuery = "a\u2029b"; }, line},
        {"zero-width joiner", [](MailSyncFilter& f) { f.sender = "a\u200Db"; }, line},
        {"social on plain server", [](MailSyncFilter& f) { f.excludeSocial = true; }, gmail},
        {"query on plain server", [](MailSyncFilter& f) { f.gmailQuery = "is:important"; }, gmail},
        {"validation before gmail",
         [](MailSyncFilter& f) {
             // Two reasons to refuse at once: a Gmail exclusion on a plain server and a line feed
             // in the sender. The expected text is the one about the line, so the order of the
             // checks matters.
             f.excludeSocial = true;
             f.sender = "a\nb";
         },
         line},
    };
    for (const auto& c : cases) {
        MailSyncFilter f;
        c.change(f);
        EXPECT_EQ(error([&] { command(f, false); }), c.error) << c.name;
    }
}

TEST(MailSyncFilter, AllFieldsRequiredInJson) {
    MailSyncFilter f;
    f.sender = "x";
    Json json = toJson(f);
    // Eight keys: the unread switch, sender, subject, Gmail query and four category exclusions. A
    // new field changes this count, and the erase below shows that a missing key is an error and
    // is not filled with a default.
    EXPECT_EQ(json.size(), 8u);
    EXPECT_EQ(decodeJSON<MailSyncFilter>(encodeJSON(f)), f);
    json.erase("gmailQuery");
    EXPECT_THROW(fromJson<MailSyncFilter>(json), JsonError);
}
