/*
 * Pins down what the platform layer does with JSON, dates, UUIDs, regular expressions, text,
 * errors and memory advice. Many cases go both ways, encoding then decoding or formatting then
 * parsing, so that the two directions must agree. Bad input is tested as closely as good input: it
 * has to end in an exception, an empty optional or a false result, depending on the function. The
 * current time zone is state that outlives a single test, so the date tests that rely on it change
 * it through a guard that puts the old zone back.
 */
#include "Platform/Date.h"
#include "Platform/Error.h"
#include "Platform/Json.h"
#include "Platform/Memory.h"
#include "Platform/Regex.h"
#include "Platform/Text.h"
#include "Platform/UUID.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace brevant;

namespace {
// Sets the current time zone for one scope. The old identifier is read in the initializer list,
// before the body changes the zone, so the destructor can restore it even when an ASSERT leaves
// the test early. An unknown zone is reported as a failure, but the test goes on.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone) : saved_(currentTimeZoneID()) {
        EXPECT_TRUE(setCurrentTimeZone(zone));
    }
    ~ZoneGuard() { setCurrentTimeZone(saved_); }

private:
    std::string saved_;
};

enum class Colour { red, darkBlue };
} // namespace

namespace brevant {
// The JSON text of an enumerator comes from this table and need not match its C++ name: darkBlue
// is written as "dark blue".
BREVANT_ENUM_CASES(Colour, {Colour::red, "red"}, {Colour::darkBlue, "dark blue"});
}

// ---- JSON ----

TEST(Json, ScalarStrictness) {
    // Each row says which of four target types accept the value. A whole number also reads as a
    // double, but 1.0 does not read as an integer. 9223372036854775808 is one above the largest
    // 64-bit integer, so it is left to double alone.
    struct Case {
        const char* json;
        bool asInt, asBool, asDouble, asString;
    } cases[] = {
        {"1", true, false, true, false},
        {"-9223372036854775808", true, false, true, false},
        {"1.5", false, false, true, false},
        {"1.0", false, false, true, false},
        {"true", false, true, false, false},
        {"\"1\"", false, false, false, true},
        {"null", false, false, false, false},
        {"[]", false, false, false, false},
        {"9223372036854775808", false, false, true, false},
    };
    for (const auto& c : cases) {
        Json j = parseJSON(c.json);
        // Turns a throw into false, so that the outcome can be compared with the table. An
        // exception other than JsonError is not caught here and fails the test.
        auto ok = [&](auto f) {
            try {
                f();
                return true;
            } catch (const JsonError&) {
                return false;
            }
        };
        EXPECT_EQ(ok([&] { fromJson<std::int64_t>(j, "v"); }), c.asInt) << c.json;
        EXPECT_EQ(ok([&] { fromJson<bool>(j, "v"); }), c.asBool) << c.json;
        EXPECT_EQ(ok([&] { fromJson<double>(j, "v"); }), c.asDouble) << c.json;
        EXPECT_EQ(ok([&] { fromJson<std::string>(j, "v"); }), c.asString) << c.json;
    }
    // 4294967296 is 2 to the power of 32; cut down to 32 bits without a check it would silently
    // become 0.
    EXPECT_THROW(fromJson<int>(parseJSON("4294967296"), "v"), JsonError) << "out of range for a 32-bit field";
}

TEST(Json, ContainersEnumsAndPaths) {
    EXPECT_EQ(fromJson<Colour>(Json("dark blue")), Colour::darkBlue);
    EXPECT_EQ(toJson(Colour::darkBlue), Json("dark blue"));
    try {
        // The unknown name sits in the second array element under key b, so the path must be put
        // together from the caller's name, the index and the key: x, then [1], then .b.
        fromJson<std::vector<std::map<std::string, Colour>>>(parseJSON(R"([{"a":"red"},{"b":"green"}])"),
                                                             "x");
        FAIL();
    } catch (const JsonError& e) {
        EXPECT_EQ(e.path(), "x[1].b");
        EXPECT_NE(std::string(e.what()).find("green"), std::string::npos);
    }
    // A null among strings is an error; it is neither skipped nor read as an empty string.
    EXPECT_THROW(fromJson<std::vector<std::string>>(parseJSON(R"(["a",null])"), "x"), JsonError);
    std::map<std::string, std::int64_t> scores{{"b@x.com", 2}, {"a@x.com", -3}};
    // The entries come out in the map's key order, not in the order they were listed above, and
    // without spaces.
    EXPECT_EQ(encodeJSON(scores), R"({"a@x.com":-3,"b@x.com":2})");
    EXPECT_THROW(parseJSON("{"), JsonError);
    EXPECT_THROW(parseJSON(R"({"lastMonitor":1e400})"), JsonError)
        << "a number beyond a double is malformed data";
    EXPECT_THROW(dumpJSON(Json(std::string("\xff"))), JsonError) << "invalid UTF-8 is never written";
}

TEST(Json, DatesKeepFractionsAndSign) {
    // Zero, a fraction, a moment before the reference date and one with microseconds must each
    // come back equal after the trip through text.
    for (double s : {0.0, 1.5, -86400.25, 787654321.123456}) {
        Date d(s);
        EXPECT_EQ(decodeJSON<Date>(encodeJSON(d)), d);
    }
    EXPECT_EQ(fromJson<Date>(Json(5)), Date(5)) << "integral numbers read as dates";
    EXPECT_THROW(fromJson<Date>(Json("5")), JsonError);
}

// ---- Dates ----

TEST(Date, UnixConversion) {
    // A Date counts seconds from the start of 2001 in UTC, which is 978307200 in Unix time. One
    // second before that, Date(-1), is therefore 978307199.
    EXPECT_EQ(Date::fromUnix(978307200).seconds, 0);
    EXPECT_EQ(Date(-1).unix(), 978307199);
    // time() gives whole seconds and the two clocks are read one after the other, hence the
    // tolerance of two seconds.
    EXPECT_NEAR(Date::systemNow().unix(), static_cast<double>(std::time(nullptr)), 2);
    FixedClock clock(Date(10));
    clock.advance(5.5);
    EXPECT_EQ(clock.now(), Date(15.5));
}

TEST(Date, FormatAndStrictParse) {
    ZoneGuard zone("Europe/Berlin");
    Date d = Date::fromUnix(1781452800); // 2026-06-14 16:00 UTC = 18:00 in Berlin
    EXPECT_EQ(formatDate(d, "yyyy-MM-dd'T'HH:mm"), "2026-06-14T18:00");
    // The quoted Z is plain text in the pattern and does not select a zone, so UTC has to be
    // passed as well.
    EXPECT_EQ(formatDate(d, "yyyyMMdd'T'HHmmss'Z'", "UTC"), "20260614T160000Z");
    EXPECT_EQ(formatDate(d, "EEE, dd MMM yyyy"), "Sun, 14 Jun 2026");
    EXPECT_EQ(parseDate("2026-06-14T18:00", "yyyy-MM-dd'T'HH:mm"), d);
    // Midnight in Berlin is 22:00 UTC on the 13th, 18 hours before d: 1781452800 - 64800 =
    // 1781388000.
    EXPECT_EQ(parseDate("2026-06-14", "yyyy-MM-dd"), Date::fromUnix(1781388000)); // midnight in Berlin
    EXPECT_EQ(parseDate("20260614T160000", "yyyyMMdd'T'HHmmss", "UTC"), d);
    // The list has trailing text, a space at either end, month 13, 30 February, empty text, hour
    // 25 and a word. A lenient parser would roll 2026-02-30 over into March instead of refusing
    // it.
    for (const char* bad : {"2026-06-14T18:00x", "2026-06-14 ", " 2026-06-14", "2026-13-01", "2026-02-30", "",
                            "2026-06-14T25:00", "tomorrow"}) {
        EXPECT_FALSE(parseDate(bad, "yyyy-MM-dd").has_value() &&
                     parseDate(bad, "yyyy-MM-dd'T'HH:mm").has_value())
            << bad;
        EXPECT_FALSE(parseDate(bad, "yyyy-MM-dd").has_value()) << bad;
    }
    EXPECT_FALSE(parseDate("2026-06-14T18:00", "yyyy-MM-dd").has_value()) << "the whole text must be read";
}

TEST(Date, CalendarArithmeticAcrossDaylightSaving) {
    ZoneGuard zone("Europe/Berlin");
    // 2026-03-28 12:00 local; DST starts on the 29th.
    Date noon = dateFromComponents({2026, 3, 28, 12, 0, 0});
    Date next = addingDays(noon, 1);
    // The clocks jump from 02:00 to 03:00 in between, so noon to noon is 23 hours. Adding a flat
    // 86400 seconds would land on 13:00.
    EXPECT_EQ(next.timeIntervalSince(noon), 23 * 3600);
    auto c = components(next);
    EXPECT_EQ(c.day, 29);
    EXPECT_EQ(c.hour, 12);
    EXPECT_EQ(c.weekday, 1); // Sunday
    // Midnight on the 29th lies before the change, at one hour from UTC, while next is at two.
    // Going back from next with its own offset would miss the start of the day by an hour.
    EXPECT_EQ(startOfDay(next), dateFromComponents({2026, 3, 29, 0, 0, 0}));
    EXPECT_TRUE(isSameDay(noon, startOfDay(noon)));
    EXPECT_FALSE(isSameDay(noon, next));
    EXPECT_EQ(utcOffsetSeconds(next), 7200);
    EXPECT_EQ(utcOffsetSeconds(noon, "UTC"), 0);
    // A refused zone must leave the one in force untouched.
    EXPECT_FALSE(setCurrentTimeZone("Nowhere/Atlantis"));
    EXPECT_EQ(currentTimeZoneID(), "Europe/Berlin");
}

// ---- UUID ----

TEST(UUID, FormsAndRandomness) {
    auto a = UUID::random();
    auto b = UUID::random();
    EXPECT_NE(a, b);
    std::string s = a.string();
    EXPECT_EQ(s.size(), 36u);
    EXPECT_EQ(s, text::uppercased(s));
    // Index 14 is the first digit of the third group (8 + 1 + 4 + 1), which holds the version; 4
    // stands for random UUIDs.
    EXPECT_EQ(s[14], '4');
    EXPECT_EQ(UUID::parse(s), a);
    EXPECT_EQ(UUID::parse(text::lowercased(s)), a);
    // A length check alone would not do: the entries with the missing hyphen, the letter G and the
    // leading space all have exactly 36 characters.
    for (const char* bad :
         {"", "E621E1F8-C36C-495A-93FC-0C247A3E6E5", "E621E1F8-C36C-495A-93FC-0C247A3E6E5FF",
          "E621E1F8C36C-495A-93FC-0C247A3E6E5F0", "G621E1F8-C36C-495A-93FC-0C247A3E6E5F",
          "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}", " E621E1F8-C36C-495A-93FC-0C247A3E6E5"})
        EXPECT_FALSE(UUID::parse(bad).has_value()) << bad;
    EXPECT_TRUE(UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f").has_value());
}

// ---- Regex ----

TEST(Regex, MatchingWithByteOffsets) {
    Regex word(R"(\b(\w+)@(\w+)\b)");
    std::string text = "Grüße 😀 an jörg@beispiel und ana@x.";
    auto all = word.allMatches(text);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].text(), "jörg@beispiel");
    // The umlauts take two bytes each and the emoji four, so offsets counted in characters or
    // UTF-16 units would cut the wrong piece out of the std::string.
    EXPECT_EQ(text.substr(all[0].begin(), all[0].end() - all[0].begin()), "jörg@beispiel");
    EXPECT_EQ(all[0].group(1), "jörg");
    EXPECT_EQ(all[1].group(2), "x");
    auto from = word.firstMatch(text, all[0].end());
    ASSERT_TRUE(from);
    EXPECT_EQ(from->text(), "ana@x");
    EXPECT_EQ(word.replaceAll(text, "<$2>"), "Grüße 😀 an <beispiel> und <x>.");
    // The second alternative matched, so group 1 took no part. That is reported apart from a group
    // that matched empty text.
    EXPECT_EQ(Regex("(a)|(b)").firstMatch("b")->matched(1), false);
    EXPECT_EQ(Regex("(?i)HELLO").search("say hello"), true);
    EXPECT_EQ(Regex("x", Regex::CaseInsensitive).search("X"), true);
    EXPECT_EQ(Regex("(?s)a.b").search("a\nb"), true);
    EXPECT_EQ(Regex("a.b").search("a\nb"), false);
    EXPECT_EQ(Regex("(\\d+)").firstCapture("ab 42 7"), "42");
    // A bad pattern gives an empty optional from make but an exception from the constructor.
    EXPECT_FALSE(Regex::make("(unclosed").has_value());
    EXPECT_THROW(Regex("[z-a]"), std::invalid_argument);
}

TEST(Regex, WholeTextMatchRejectsAFinalLineBreak) {
    Regex host("^[a-z.]+$");
    EXPECT_TRUE(host.search("imap.x.com\n")) << "ICU's $ matches before a final line terminator";
    // Checks of a complete value need matchesWhole, because anchors in the pattern do not keep a
    // final line break out.
    EXPECT_FALSE(host.matchesWhole("imap.x.com\n"));
    EXPECT_TRUE(host.matchesWhole("imap.x.com"));
}

TEST(Regex, TimeLimitStopsCatastrophicBacktracking) {
    // Forty letters can be divided among the repeated group in 2 to the power of 39 ways, and the
    // final exclamation mark makes each of them fail. Without a limit the search would practically
    // never end.
    Regex evil("^(a+)+$");
    std::string hostile(40, 'a');
    hostile += "!";
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(evil.search(hostile), RegexTimeout);
    auto elapsed = std::chrono::steady_clock::now() - start;
    // A generous bound: it shows that the search stops, not how soon.
    EXPECT_LT(elapsed, std::chrono::seconds(30));
}

TEST(Regex, SharedAcrossThreads) {
    // Eight threads match with one object at the same time, so a search must not keep its state in
    // the shared pattern. Each search finds three numbers, which gives 8 * 200 * 3 = 4800.
    static const Regex digits("\\d+");
    std::vector<std::thread> threads;
    std::atomic<int> found{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                found += static_cast<int>(digits.allMatches("1 22 333").size());
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(found.load(), 8 * 200 * 3);
}

// ---- Text ----

TEST(Text, Classes) {
    using namespace text;
    EXPECT_TRUE(isWhitespaceOrNewline(U'\u00A0'));
    EXPECT_TRUE(isWhitespaceOrNewline(U'\u2028'));
    EXPECT_TRUE(isWhitespaceOrNewline(U'\u0085'));
    EXPECT_FALSE(isWhitespaceOrNewline(U'\u200B')) << "zero-width space is Cf, not Z";
    EXPECT_TRUE(isWhitespace(U'\t'));
    EXPECT_TRUE(isWhitespace(U'\u3000'));
    // Line breaks fail this narrower test, although U+2028 passes isWhitespaceOrNewline above.
    EXPECT_FALSE(isWhitespace(U'\n'));
    EXPECT_FALSE(isWhitespace(U'\u2028'));
    for (char32_t c : {U'\n', U'\r', U'\v', U'\f', U'\u0085', U'\u2028', U'\u2029'})
        EXPECT_TRUE(isLineBreak(c));
    EXPECT_FALSE(isLineBreak(U'\t'));
    EXPECT_TRUE(isControl(U'\t'));
    // Format characters such as the zero-width joiner and the soft hyphen count as control
    // characters too.
    EXPECT_TRUE(isControl(U'\u200D'));
    EXPECT_TRUE(isControl(U'\u00AD'));
    EXPECT_FALSE(isControl(U'a'));
    // A carriage return followed by a newline is one break; taken as two, it would put an empty
    // line between a and b.
    EXPECT_EQ(lines("a\r\nb\rc\nd\u2028e"), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_EQ(lines(""), std::vector<std::string>{""});
}

TEST(Text, Trimming) {
    using namespace text;
    EXPECT_EQ(trimmed(" \t\r\n\u00A0\u2028 hi there \u3000\u0085"), "hi there");
    EXPECT_EQ(trimmed("\u200Bx\u200B"), "\u200Bx\u200B");
    // The final newline is not trimmed here, and it shields the space in front of it.
    EXPECT_EQ(trimmedWhitespace("\t a \n"), "a \n");
    EXPECT_TRUE(isBlank(" \n\u2029"));
    EXPECT_FALSE(isBlank("."));
    EXPECT_EQ(trimmed("   "), "");
    EXPECT_EQ(trimmed("\xff \xfe"), "\xff \xfe") << "invalid bytes are kept, not trimmed";
}

TEST(Text, GraphemeClusters) {
    using namespace text;
    std::string family = "👨‍👩‍👧";
    std::string flag = "🇩🇪";
    std::string accent = "e\u0301";
    std::string s = "a" + family + flag + accent + "\r\nz";
    // The six characters are a, the family, the flag, the accented e, the CR LF pair and z,
    // although they take 33 bytes.
    EXPECT_EQ(characterCount(s), 6u);
    EXPECT_EQ(characterCount("ab\r\n"), 3u);
    EXPECT_EQ(prefixCharacters(s, 2), "a" + family);
    EXPECT_EQ(prefixCharacters(s, 0), "");
    EXPECT_EQ(prefixCharacters(s, 100), s);
    EXPECT_EQ(suffixCharacters(s, 2), "\r\nz");
    EXPECT_EQ(prefixBytes(s, 3), "a") << "never splits a cluster";
    EXPECT_EQ(prefixBytes("é", 1), "");
    EXPECT_EQ(characters(accent + "x"), (std::vector<std::string>{accent, "x"}));
    // The boundaries include both 0 and the size, so there is one more of them than there are
    // characters.
    auto bounds = characterBoundaries("ab");
    EXPECT_EQ(bounds, (std::vector<std::size_t>{0, 1, 2}));
    for (std::size_t n = 0; n < 8; ++n) {
        EXPECT_TRUE(isValidUTF8(prefixCharacters(s, n)));
        // The limits run from 0 to 21 bytes; from 3 to 18 they fall inside the family emoji, and
        // 21 falls inside the flag.
        EXPECT_TRUE(isValidUTF8(prefixBytes(s, n * 3)));
    }
    EXPECT_TRUE(isValidUTF8(prefixCharacters("ab\xff\xfe", 3))) << "invalid input comes out valid";
}

TEST(Text, UTF8AndCase) {
    using namespace text;
    EXPECT_TRUE(isValidUTF8("ok é 😀"));
    // In order: a byte that UTF-8 never uses, a cut-off sequence, an encoded surrogate, an
    // overlong slash, a value above U+10FFFF and another cut-off sequence.
    for (const char* bad : {"\xff", "\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80", "\xe2\x82"})
        EXPECT_FALSE(isValidUTF8(bad)) << bad;
    EXPECT_EQ(lossyUTF8("a\xffz"), "a\uFFFDz");
    EXPECT_EQ(latin1ToUTF8("caf\xe9"), "café");
    EXPECT_EQ(fromUTF16(toUTF16("x😀é")), "x😀é");
    EXPECT_EQ(lowercased("ÄÖÜ STRASSE"), "äöü strasse");
    // Upper case can be longer than the input in characters, since ß becomes SS.
    EXPECT_EQ(uppercased("straße"), "STRASSE");
    EXPECT_EQ(asciiLowercased("ÄB"), "Äb");
    EXPECT_TRUE(equalsIgnoringASCIICase("Content-Type", "content-TYPE"));
    EXPECT_EQ(split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(splitNonEmpty(",a,,b,", ","), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(replacingAll("aXbXX", "X", "yy"), "ayybyyyy");
}

TEST(Text, Base64AndDigests) {
    using namespace text;
    struct Case {
        const char* plain;
        const char* encoded;
    } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64Encode(c.plain), c.encoded);
        std::string out;
        EXPECT_TRUE(base64DecodeStrict(c.encoded, out));
        EXPECT_EQ(out, c.plain);
        EXPECT_EQ(base64DecodeLenient(c.encoded), c.plain);
    }
    std::string out;
    // The strict form refuses short padding, a line break, padding without enough digits, an inner
    // space and a foreign character.
    for (const char* bad : {"Zg=", "Zm9v\n", "Z===", "Zm 9v", "Zm9v!A=="})
        EXPECT_FALSE(base64DecodeStrict(bad, out)) << bad;
    EXPECT_EQ(base64DecodeLenient("Zm9v\r\nYmFy"), "foobar");
    EXPECT_EQ(base64DecodeLenient(" Zm 9v Y\tm Fy "), "foobar");
    EXPECT_EQ(base64DecodeLenient("Z"), "") << "a lone digit cannot be decoded";
    EXPECT_EQ(hexEncode(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Errors, SentenceIsCarriedUnchanged) {
    BrevantError e("Enter a valid email address.");
    EXPECT_STREQ(e.what(), "Enter a valid email address.");
    EXPECT_EQ(e.errorDescription(), "Enter a valid email address.");
    try {
        // Cancelled must not derive from BrevantError, or the first handler would take it and a
        // cancelled action would be shown as a failure.
        throw Cancelled();
    } catch (const BrevantError&) {
        FAIL() << "Cancelled is not a failure";
    } catch (const Cancelled&) {
    }
}

// Advice about huge pages changes only the speed: memory filled across a
// thread's heaps after the advice (and blocks taken before it) keep what they
// hold, and ranges too small for a huge page are left alone.
TEST(Memory, AdviceKeepsWhatMemoryHolds) {
    std::thread([] {
        std::vector<std::string> texts;
        std::string early(1000, 'e');
        for (int i = 0; i < 1800; ++i) {
            // Each string has its own length and letter, so a block that was lost or swapped would
            // show. Together they fill about 73 MB while advice is given after every 64th string.
            texts.emplace_back(40000 + static_cast<std::size_t>(i), static_cast<char>('a' + i % 26));
            if (i % 64 == 0) adviseHugePagesForHeapOf(texts.back().data());
        }
        adviseHugePagesForHeapOf(early.data());
        EXPECT_EQ(early, std::string(1000, 'e'));
        for (int i = 0; i < 1800; ++i)
            ASSERT_EQ(texts[static_cast<std::size_t>(i)],
                      std::string(40000 + static_cast<std::size_t>(i), static_cast<char>('a' + i % 26)));
    }).join();

    adviseHugePages(nullptr, 0);
    std::vector<char> small(100, 's');
    adviseHugePages(small.data(), small.size());
    EXPECT_EQ(small, std::vector<char>(100, 's'));
    std::vector<char> large(std::size_t{6} << 20, 'l');
    // The odd start address means that the range does not begin on a page boundary. Where huge
    // pages are 2 MB, 6 MB less one byte still holds at least two whole ones.
    adviseHugePages(large.data() + 1, large.size() - 1);
    EXPECT_EQ(large, std::vector<char>(std::size_t{6} << 20, 'l'));
    int local = 7;
    adviseHugePagesForHeapOf(&local); // not a heap: nothing happens
    EXPECT_EQ(local, 7);
}
