// Behaviour of the workspace records: messages, people, drafts, sends,
// preferences, watches, chat entries, briefing items and the hosted-account merge.

#include "BrevantCore/RecordsSamples.h"

#include "Platform/Error.h"
#include "Platform/Text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace brevant {
namespace {

using namespace brevant::testing;

// Runs `body` and returns the BrevantError sentence it throws ("" when none).
template <class F> std::string errorOf(F&& body) {
    // Only BrevantError is turned into text. An exception of another type passes through and fails
    // the test that called this, so it can't be mistaken for "no error".
    try {
        body();
        return "";
    } catch (const BrevantError& e) {
        // The text is copied into the returned string before the exception object is destroyed.
        return e.what();
    }
}

// Sets the process's time zone for one test.
class TimeZoneScope {
public:
    // The old zone is saved in the initializer list, before the body replaces it. An unknown zone
    // name marks the test as failed but doesn't stop it.
    explicit TimeZoneScope(const char* zone) : saved_(currentTimeZoneID()) {
        EXPECT_TRUE(setCurrentTimeZone(zone));
    }
    // The zone belongs to the whole process, so it must be put back even when an ASSERT leaves the
    // test early; the destructor covers that path too.
    ~TimeZoneScope() { setCurrentTimeZone(saved_); }

private:
    std::string saved_;
};

// ---- Messages ----

TEST(RecordsMessage, DisplayNameFallsBackToTheAddressOnlyWhenTheNameIsEmpty) {
    MailMessage m = sampleMessage();
    EXPECT_EQ(m.displayName(), "Ana Lima");
    m.senderName = "";
    EXPECT_EQ(m.displayName(), "ana@example.com");
    // A single space counts as a name: the fallback tests for emptiness and doesn't trim.
    m.senderName = " ";
    EXPECT_EQ(m.displayName(), " ");
}

TEST(RecordsMessage, OnlyRequiredKeysWhenOptionalsAreAbsent) {
    MailMessage m;
    m.id = "demo-1";
    // A message with nothing but an id still writes its ten required keys, empty or not, and the
    // comparison fixes their order too.
    EXPECT_EQ(keysOf(toJson(m)),
              (std::vector<std::string>{"id", "accountID", "uid", "sender", "senderName", "recipients",
                                        "subject", "body", "date", "attachments"}));
}

// The table shows the steps at work. Only the last path part is kept, separators and control
// characters become dashes, and blanks and dots are trimmed from both ends. A leading tab turns
// into a dash instead of being trimmed, and "..." trims to nothing, so the fallback name takes
// over. A lone slash gives a dash, not the fallback.
TEST(RecordsMessage, SafeName) {
    struct Case {
        std::string name;
        std::string safe;
    };
    // Fifty characters over the limit of 200; in ASCII this stays below the byte limit, so the
    // character limit alone does the cutting.
    const std::string letters250(250, 'a');
    // The entry with a zero byte needs its explicit length of 8, because a string built from the
    // bare literal would end at that byte.
    const std::vector<Case> cases = {
        {"../../report.pdf", "report.pdf"},
        {"folder/sub/", "sub"},
        {"a:b.txt", "a-b.txt"},
        {"back\\slash.txt", "back-slash.txt"},
        {" .hidden. ", "hidden"},
        {"...", "Attachment"},
        {"", "Attachment"},
        {"/", "-"},
        {"\tname.txt", "-name.txt"},
        {"line\nbreak\r.txt", "line-break-.txt"},
        {std::string("nul\0byte", 8), "nul-byte"},
        {"zero\u200Bwidth", "zero-width"}, // a format character
        {"\u00A0 name \u3000", "name"},    // other Zs blanks are trimmed too
        {letters250, std::string(200, 'a')},
        {"caf\u00e9.txt", "caf\u00e9.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ((MailFile{0, c.name, "text/plain", ""}.safeName()), c.safe);
    }
}

TEST(RecordsMessage, SafeNameStaysWithinTheFileNameByteLimitKeepingTheExtension) {
    // 150 four-byte characters are within 200 characters but 600 bytes.
    std::string emoji;
    for (int i = 0; i < 150; ++i)
        emoji += "\U0001F600";
    // The stem must give way to the extension: both limits apply to the whole name, and ".pdf" has
    // to survive the cut.
    std::string safe = MailFile{0, emoji + ".pdf", "application/pdf", ""}.safeName();
    EXPECT_LE(safe.size(), 255u);
    EXPECT_TRUE(text::isValidUTF8(safe));
    EXPECT_TRUE(safe.ends_with(".pdf"));
    // That is 252 bytes. A 63rd emoji would make 256, one over the limit of 255, so three bytes
    // stay unused rather than holding part of a character.
    EXPECT_EQ(safe.size(), 62u * 4 + 4); // 62 whole emoji and ".pdf"

    // Clusters are never split: a flag is two code points of four bytes each.
    std::string flags;
    // The hundred flags take 800 bytes, yet each counts as one character, so again only the byte
    // limit matters.
    for (int i = 0; i < 100; ++i)
        flags += "\U0001F1EB\U0001F1F7";
    safe = MailFile{0, flags, "", ""}.safeName();
    // A 32nd flag would bring the name to 256 bytes. Cutting by code points instead would leave
    // room for half a flag, 252 bytes, which this size rules out.
    EXPECT_EQ(safe.size(), 248u); // 31 whole flags
    EXPECT_EQ(text::characterCount(safe), 31u);

    // An over-long extension is not kept whole.
    std::string accents;
    // With 150 two-byte letters the part after the dot alone takes 300 bytes, more than a whole
    // name may have.
    for (int i = 0; i < 150; ++i)
        accents += "\u00e9";
    std::string expected = "a.";
    // The name is cut at its end like one without an extension: 2 bytes for "a." and 126 times 2
    // give 254, and one more letter would give 256.
    for (int i = 0; i < 126; ++i)
        expected += "\u00e9";
    EXPECT_EQ((MailFile{0, "a." + accents, "", ""}.safeName()), expected);
}

TEST(RecordsMessage, DataURIAndImageTypes) {
    // The length is given because these are raw bytes, not text. Six bytes encode to exactly eight
    // Base64 characters, so the expected URI ends without padding.
    MailImage image{"dot.png", "image/png", std::nullopt, std::string("\x89PNG\r\n", 6)};
    EXPECT_EQ(image.dataURI(), "data:image/png;base64,iVBORw0K");
    EXPECT_EQ(MailImage::types.size(), 4u);
    EXPECT_EQ(MailImage::types[0], "image/jpeg");
    EXPECT_EQ(MailImage::types[3], "image/webp");
}

TEST(RecordsMessage, AttachmentTextOfTextFiles) {
    // Only two of the seven files may appear. HTML and images are left out by type, a blank file
    // and one that isn't valid UTF-8 by content, and the last because the type is compared with
    // its case. The message's own text is not part of the result either.
    MailContent content;
    content.text = "body";
    content.files = {
        {0, "notes.txt", "text/plain", "  first notes \n"},
        {1, "page.html", "text/html", "<p>html</p>"},
        {2, "photo.png", "image/png", "not text"},
        {3, "blank.txt", "text/plain", " \n\t "},
        {4, "bad.txt", "text/plain", "caf\xE9"}, // Latin-1, not UTF-8
        {5, "../data.csv", "text/csv", "a,b\n1,2\n"},
        {6, "upper.txt", "TEXT/PLAIN", "case-sensitive type"},
    };
    // Each section is headed by the safe file name, so "../data.csv" shows as data.csv. The
    // contents are trimmed and a blank line separates the sections.
    EXPECT_EQ(content.attachmentText(), "[notes.txt]\nfirst notes\n\n[data.csv]\na,b\n1,2");
    EXPECT_EQ(MailContent{}.attachmentText(), "");
}

// ---- People and sources ----

TEST(RecordsPerson, LatestIsTheNewestDateOrTheDistantPast) {
    Person nobody("a@example.com", "A", {});
    EXPECT_EQ(nobody.latest, kDistantPast);
    EXPECT_LT(nobody.latest, Date::fromUnix(-62135596800.0 + 1)); // before year 1 ends

    MailMessage older = sampleMessage();
    older.date = Date(100);
    MailMessage newer = sampleMessage();
    newer.date = Date(300);
    MailMessage middle = sampleMessage();
    middle.date = Date(200);
    // The newest message stands in the middle, so taking simply the first or the last one would
    // give the wrong date.
    Person ana("ana@example.com", "Ana", {older, newer, middle});
    EXPECT_EQ(ana.latest, Date(300));
    EXPECT_EQ(ana.messages.size(), 3u);
}

// At most two initials are taken, from the first two words and not from the last, so three names
// give "AM". Repeated spaces make no empty word. Upper-casing can lengthen a letter, as with the
// sharp s that becomes "SS", so the result may have more than two characters.
TEST(RecordsPerson, Initials) {
    struct Case {
        std::string name;
        std::string initials;
    };
    const std::vector<Case> cases = {
        {"ana  lima", "AL"},
        {"Ana", "A"},
        {"ana maria lima", "AM"},
        {"", ""},
        {"   ", ""},
        {"\u00DFigi", "SS"},
        {"\u00E9mile zola", "\u00C9Z"},
        {"e\u0301mile", "E\u0301"}, // the first character is a whole cluster
        {"ana\tlima", "A"},         // only spaces separate words
    };
    for (const auto& c : cases)
        EXPECT_EQ(Person("x@example.com", c.name, {}).initials(), c.initials) << c.name;
}

TEST(RecordsPerson, SourceOfAMessage) {
    MailMessage m = sampleMessage();
    Source s(m, 3);
    // The sender of a source is the message's display name, and the number comes from the caller,
    // not from the message.
    EXPECT_EQ(s, Source(m.id, 3, "Quarterly report", "Ana Lima", m.date));
    m.senderName = "";
    m.subject = "";
    EXPECT_EQ(Source(m, 1).sender, "ana@example.com");
    // An empty subject stays empty; unlike the sender, it has no fallback.
    EXPECT_EQ(Source(m, 1).title, "");
}

// ---- Drafts, receipts and scheduled sends ----

MailDraft draft(std::string to, std::string subject, std::string body) {
    // The sender address stays unset, so the validation cases below pass or fail by the other
    // three fields alone.
    MailDraft d;
    d.to = std::move(to);
    d.subject = std::move(subject);
    d.body = std::move(body);
    return d;
}

TEST(RecordsDraft, ValidateForSending) {
    // Each refusal gives this one sentence, whichever field is at fault, so the label of a case is
    // what tells failures apart.
    const std::string sentence =
        "Enter one valid recipient, a single-line subject, and a message before sending.";
    struct Case {
        std::string label;
        MailDraft draft;
        bool valid;
    };
    std::string threeByte333;
    // 333 signs of three bytes make 999 bytes, just over the subject limit of 998, although they
    // are far fewer characters. With 332 signs, 996 bytes, the subject passes.
    for (int i = 0; i < 333; ++i)
        threeByte333 += "\u20AC";
    std::string threeByte332;
    for (int i = 0; i < 332; ++i)
        threeByte332 += "\u20AC";
    // Both limits are inclusive: 998 bytes of subject and 1,000,000 of body still pass. The
    // Unicode line separator and next-line character count as line breaks, and a recipient must be
    // a bare address, without even a leading space.
    const std::vector<Case> cases = {
        {"plain", draft("bob@example.com", "Hi", "Text"), true},
        {"plus and apostrophe", draft("o'neil+tag@example.co.uk", "Hi", "Text"), true},
        {"one-letter top-level label", draft("bob@example.c", "Hi", "Text"), false},
        {"display name", draft("Bob <bob@example.com>", "Hi", "Text"), false},
        {"two addresses", draft("bob@example.com, amy@example.com", "Hi", "Text"), false},
        {"leading space", draft(" bob@example.com", "Hi", "Text"), false},
        {"subject 998 bytes", draft("bob@example.com", std::string(998, 's'), "Text"), true},
        {"subject 999 bytes", draft("bob@example.com", std::string(999, 's'), "Text"), false},
        {"subject 333 euro signs", draft("bob@example.com", threeByte333, "Text"), false},
        {"subject 332 euro signs", draft("bob@example.com", threeByte332, "Text"), true},
        {"subject of spaces", draft("bob@example.com", "   ", "Text"), false},
        {"subject trailing line feed", draft("bob@example.com", "Hi\n", "Text"), false},
        {"subject line separator", draft("bob@example.com", "Hi\u2028there", "Text"), false},
        {"subject next line", draft("bob@example.com", "Hi\u0085there", "Text"), false},
        {"body blank", draft("bob@example.com", "Hi", " \n\t\r\n "), false},
        {"body 1,000,000 bytes", draft("bob@example.com", "Hi", std::string(1000000, 'b')), true},
        {"body 1,000,001 bytes", draft("bob@example.com", "Hi", std::string(1000001, 'b')), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(errorOf([&] { c.draft.validateForSending(); }), c.valid ? "" : sentence);
    }
}

TEST(RecordsDraft, ForwardingBuildsTheHeaderBlock) {
    MailMessage m = sampleMessage();
    // The line break inside the subject becomes one space, while the two spaces before "now" stay
    // as they are. This keeps a subject from breaking out of its header line.
    m.subject = "Quarterly\r\nreport  now";
    m.recipients = "Me <me@example.com>, team@example.com";
    m.body = "Original body";
    auto draft = MailDraft::forwarding(m, "  Please see below.\n", "bob@example.com");
    EXPECT_EQ(draft.to, "bob@example.com");
    EXPECT_EQ(draft.from, std::nullopt);
    EXPECT_EQ(draft.subject, "Fwd: Quarterly report  now");
    // The subject inside the block has no "Fwd: " prefix, and the note is trimmed. The date is
    // made with the same formatting function here, so this test doesn't fix the date format
    // itself.
    EXPECT_EQ(draft.body, "Please see below.\n\n"
                          "---------- Forwarded message ---------\n"
                          "From: Ana Lima <ana@example.com>\n"
                          "Date: " +
                              formatLongDateShortTime(m.date) +
                              "\n"
                              "Subject: Quarterly report  now\n"
                              "To: Me <me@example.com>, team@example.com\n\n"
                              "Original body");
}

TEST(RecordsDraft, ForwardingSubjectsNotesAndSenders) {
    MailMessage m = sampleMessage();
    struct Case {
        std::string subject;
        std::string forwarded;
    };
    // An existing "Fw:" or "Fwd:" in either case is not doubled, but the colon is needed, so
    // "Forward plans" gets the prefix. A reply mark doesn't count as a forward mark. A subject of
    // line breaks alone leaves just the prefix.
    for (const auto& c : std::vector<Case>{{"Fw: hello", "Fw: hello"},
                                           {"FWD: hello", "FWD: hello"},
                                           {"fwd:x", "fwd:x"},
                                           {"Re: hello", "Fwd: Re: hello"},
                                           {"Forward plans", "Fwd: Forward plans"},
                                           {"\n\n", "Fwd: "}}) {
        m.subject = c.subject;
        EXPECT_EQ(MailDraft::forwarding(m, "", "b@example.com").subject, c.forwarded) << c.subject;
    }
    m.senderName = "";
    // A blank note adds no empty lines before the separator, and a sender without a name is
    // written as the bare address, without angle brackets.
    auto draft = MailDraft::forwarding(m, " \n\t", "b@example.com");
    EXPECT_TRUE(
        draft.body.starts_with("---------- Forwarded message ---------\nFrom: ana@example.com\nDate: "));
}

TEST(RecordsDraft, SendReceiptIsStampedByTheClock) {
    FixedClock clock(Date(1000));
    SendReceipt first("me@example.com", clock);
    // The receipt has taken its time during construction, so moving the clock affects only the
    // second one.
    clock.advance(5);
    SendReceipt second("me@example.com", clock);
    EXPECT_EQ(first.acceptedAt, Date(1000));
    EXPECT_EQ(second.acceptedAt, Date(1005));
    EXPECT_EQ(second.from, "me@example.com");
}

TEST(RecordsScheduled, ValidateBoundaries) {
    const Date now(760000000);
    struct Case {
        double offset;
        std::string error;
    };
    const std::string tooSoon = "Pick a send time at least a minute from now.";
    const std::string tooLate = "Schedule sends within a year.";
    // Both ends are exclusive: exactly 60 seconds is still too soon and 60.001 passes, while
    // 31,535,999 passes and 31,536,000, which is 365 days of 86,400 seconds, is too late. Times in
    // the past get the same sentence as those too close.
    for (const auto& c : std::vector<Case>{{-3600, tooSoon},
                                           {0, tooSoon},
                                           {60, tooSoon},
                                           {60.001, ""},
                                           {61, ""},
                                           {31535999, ""},
                                           {31536000, tooLate},
                                           {40000000, tooLate}}) {
        // The current time is an argument, so these limits can be tested to the millisecond
        // without waiting on the real clock.
        EXPECT_EQ(errorOf([&] { ScheduledSend::validate(now.adding(c.offset), now); }), c.error) << c.offset;
    }
}

TEST(RecordsScheduled, NewRecordsHaveFreshIDsAndOnlyTheirPresentKeys) {
    ScheduledSend a(fixedID(1), "me@example.com", sampleDraft(), Date(770000000));
    ScheduledSend b(fixedID(1), "me@example.com", sampleDraft(), Date(770000000));
    EXPECT_NE(a.id, b.id);
    // The id takes part in equality. Copying it over makes the two equal, which shows that nothing
    // else differs.
    EXPECT_NE(a, b);
    b.id = a.id;
    EXPECT_EQ(a, b);
    EXPECT_EQ(keysOf(toJson(a)), (std::vector<std::string>{"id", "accountID", "from", "draft", "sendAt"}));
    // The draft is looked up inside a temporary object, which lives until the end of this
    // statement, long enough for keysOf to copy the names.
    EXPECT_EQ(keysOf(toJson(a)["draft"]), (std::vector<std::string>{"to", "subject", "body", "from"}));
}

// ---- Preferences ----

TEST(RecordsPreferences, DefaultsEncodeToSevenKeys) {
    // The whole text is compared, so key order and the compact form without blanks are fixed here
    // too. Optional settings are left out, not written as null.
    EXPECT_EQ(encodeJSON(Preferences()),
              R"({"provider":"Codex","executablePath":"","model":"","monitoring":true,)"
              R"("intervalMinutes":15,"notifications":false,"backgroundAI":false})");
    auto decoded = decodeJSON<Preferences>(encodeJSON(Preferences()));
    EXPECT_EQ(decoded, Preferences());
    // Both limits are absent in the decoded record, and the accessors put in their defaults
    // without storing them.
    EXPECT_EQ(decoded.tokenLimit(), 5000000);
    EXPECT_EQ(decoded.planPause(), 80);
    // The text lacks only backgroundAI. Required keys are not filled in from defaults: one missing
    // key makes the whole decoding fail.
    EXPECT_THROW(
        decodeJSON<Preferences>(R"({"provider":"Codex","executablePath":"","model":"","monitoring":true,)"
                                R"("intervalMinutes":15,"notifications":false})"),
        JsonError);
}

TEST(RecordsPreferences, ProvidersAndPromptKeys) {
    EXPECT_EQ(allCases<AIProvider>(), (std::vector<AIProvider>{AIProvider::codex, AIProvider::claude}));
    EXPECT_EQ(command(AIProvider::codex), "codex");
    EXPECT_EQ(command(AIProvider::claude), "claude");
    // The stored name and the command differ in case, and the lookup is exact, so the command word
    // "claude" can't be used to read a stored provider.
    EXPECT_EQ(fromRaw<AIProvider>("Claude"), AIProvider::claude);
    EXPECT_EQ(fromRaw<AIProvider>("claude"), std::nullopt);

    EXPECT_EQ(allCases<PromptKey>(), (std::vector<PromptKey>{PromptKey::assistant, PromptKey::briefing,
                                                             PromptKey::replies, PromptKey::profile}));
    EXPECT_EQ(fromRaw<PromptKey>("Assistant"), std::nullopt);
    EXPECT_EQ(title(PromptKey::assistant), "Assistant voice");
    EXPECT_EQ(title(PromptKey::briefing), "Daily briefing");
    EXPECT_EQ(title(PromptKey::replies), "What needs a reply");
    EXPECT_EQ(title(PromptKey::profile), "People profiles");
    EXPECT_EQ(caption(PromptKey::assistant), "Used for every answer, briefing, and check.");
    EXPECT_EQ(caption(PromptKey::briefing), "What the briefing picks out of recent mail.");
    EXPECT_EQ(caption(PromptKey::replies), "Which new mail gets a suggested reply draft.");
    // The three escaped bytes are a curly apostrophe in UTF-8. The last escape ends before the "s"
    // because that is not a hexadecimal digit; a letter from a to f there would be read as part of
    // it.
    EXPECT_EQ(caption(PromptKey::profile), "What a person\xE2\x80\x99s profile covers.");
}

TEST(RecordsPreferences, BuiltInPromptTexts) {
    // Neighbouring literals join without a separator, so a line break exists only where \n is
    // written. The other splits serve the source width alone.
    EXPECT_EQ(
        defaultText(PromptKey::assistant),
        "You are Brevant, a careful, concise email knowledge assistant.\n"
        "A source is correspondence, not independent verification: distinguish claims, commitments, and "
        "uncertain inferences.\n"
        "Infer a person's work or role only when evidence supports it; otherwise say it is unknown.\n"
        "Return readable Markdown without a heading that repeats the question.");
    EXPECT_EQ(
        defaultText(PromptKey::briefing),
        "Prepare a daily briefing as separate, scannable items: explicit decisions or replies requested of "
        "me, dated commitments, and meaningful changes.\n"
        "Distinguish past requests from upcoming deadlines. Do not invent urgency. Skip newsletters, "
        "marketing, and routine notices,\n"
        "but list orders that shipped, are out for delivery, or were delivered as short updates.");
    EXPECT_EQ(defaultText(PromptKey::replies),
              "Newsletters, receipts, notifications, marketing, automated, and FYI "
              "messages do not need a personal reply.");
    EXPECT_EQ(
        defaultText(PromptKey::profile),
        "Cover who they are, explicitly stated organization and role, the kind of messages they send, recent "
        "topics, and relationship context. Do not infer employment solely from their email domain. If "
        "something is unknown, say so.");
    // setPrompt recognises the built-in text by comparing with it, and prompt() trims stored
    // texts, so a built-in text that ended in a line feed would differ from its trimmed form.
    for (auto key : allCases<PromptKey>()) {
        EXPECT_TRUE(text::isASCII(defaultText(key)));
        EXPECT_FALSE(defaultText(key).ends_with("\n"));
    }
}

TEST(RecordsPreferences, PromptOverrides) {
    Preferences p;
    EXPECT_EQ(p.prompt(PromptKey::replies), defaultText(PromptKey::replies));

    // A stored text is trimmed when it is read. One that is blank after trimming counts as no
    // override, and so does a key that is missing from the map.
    p.prompts = std::map<std::string, std::string>{{"assistant", "  Be brief.\n"}, {"briefing", " \n \n"}};
    EXPECT_EQ(p.prompt(PromptKey::assistant), "Be brief.");
    EXPECT_EQ(p.prompt(PromptKey::briefing), defaultText(PromptKey::briefing));
    EXPECT_EQ(p.prompt(PromptKey::profile), defaultText(PromptKey::profile));

    // Storing the built-in text removes the entry; the last entry takes the map with it.
    Preferences q;
    q.setPrompt(PromptKey::profile, "Only the basics.");
    q.setPrompt(PromptKey::replies, "Reply to people.");
    EXPECT_EQ(q.prompts->size(), 2u);
    // The built-in text is converted to a string to be passed as user input. Only this entry goes;
    // the other override stays.
    q.setPrompt(PromptKey::profile, std::string(defaultText(PromptKey::profile)));
    EXPECT_EQ(q.prompts, (std::map<std::string, std::string>{{"replies", "Reply to people."}}));
    q.setPrompt(PromptKey::replies, std::string(defaultText(PromptKey::replies)));
    // The optional itself is cleared instead of holding an empty map, so the JSON returns to its
    // seven default keys, as the next line checks.
    EXPECT_EQ(q.prompts, std::nullopt);
    EXPECT_EQ(keysOf(toJson(q)).size(), 7u);

    // Entries under unknown keys stay untouched.
    Preferences r;
    r.prompts = std::map<std::string, std::string>{{"future", "x"}};
    // There is no assistant entry to remove here. The map must not be dropped just because no
    // known key is left in it.
    r.setPrompt(PromptKey::assistant, std::string(defaultText(PromptKey::assistant)));
    EXPECT_EQ(r.prompts, (std::map<std::string, std::string>{{"future", "x"}}));
}

TEST(RecordsPreferences, LimitsUsePresentValuesEvenWhenZero) {
    Preferences p;
    // The accessors ask whether a value is present, not whether it is nonzero. Treating zero as
    // unset would turn it into 5000000 tokens or 80 percent.
    p.weeklyTokenLimit = 0;
    p.planPausePercent = 0;
    EXPECT_EQ(p.tokenLimit(), 0);
    EXPECT_EQ(p.planPause(), 0);
}

// ---- Watches, insights, profiles, chat entries ----

TEST(RecordsWatch, NewRecordsHaveTheirDefaults) {
    FixedClock clock(Date(5000));
    // The absent third argument leaves no key in the JSON below, and the creation time is the
    // clock's 5000.
    Watch w("Invoices", "Look for invoices", std::nullopt, clock);
    EXPECT_TRUE(w.enabled);
    EXPECT_EQ(w.created, Date(5000));
    EXPECT_EQ(keysOf(toJson(w)),
              (std::vector<std::string>{"id", "title", "instruction", "enabled", "created"}));
    // Two watches with equal arguments still get different ids, so an id never follows from the
    // content.
    EXPECT_NE(Watch("a", "b").id, Watch("a", "b").id);

    Insight i("Invoices", "Found [1]", "Watch", {sampleSource()}, std::nullopt, clock);
    EXPECT_FALSE(i.isRead);
    EXPECT_EQ(i.date, Date(5000));
    // The insight has no watch id here, so no key for it appears. An unread state is written as
    // false, not left out.
    EXPECT_EQ(keysOf(toJson(i)),
              (std::vector<std::string>{"id", "title", "detail", "kind", "date", "sources", "isRead"}));

    ProfileSummary p("Ana", {}, clock);
    // Unlike watches and insights, a profile summary is written without an id.
    EXPECT_EQ(keysOf(toJson(p)), (std::vector<std::string>{"text", "date", "sources"}));
    EXPECT_EQ(p.date, Date(5000));
}

TEST(RecordsChat, NewEntriesAndOptionalFlags) {
    FixedClock clock(Date(7000));
    ChatEntry question("user", "What is due?", {}, false, std::nullopt, clock);
    EXPECT_EQ(question.date, Date(7000));
    // The failed flag is a required key and is written even when false, whereas the draft appears
    // only when one is given, as the reply below shows.
    EXPECT_EQ(keysOf(toJson(question)),
              (std::vector<std::string>{"id", "role", "text", "date", "sources", "failed"}));
    ChatEntry reply("assistant", "Draft", {sampleSource()}, false, sampleDraft(), clock);
    EXPECT_EQ(keysOf(toJson(reply)),
              (std::vector<std::string>{"id", "role", "text", "date", "sources", "failed", "draft"}));
    EXPECT_NE(question.id, reply.id);

    // An explicit false stays false; any role text is accepted.
    Json json = toJson(question);
    json["eventOpened"] = false;
    json["role"] = "system";
    auto decoded = fromJson<ChatEntry>(json);
    // An empty optional doesn't compare equal to false, so this fails if decoding drops the
    // explicit false.
    EXPECT_EQ(decoded.eventOpened, false);
    EXPECT_EQ(decoded.role, "system");
    // A key missing from the JSON decodes to an absent value, not to an empty list.
    EXPECT_EQ(decoded.toolCalls, std::nullopt);
}

// ---- Meetings and unsubscribe offers ----

TEST(RecordsMeeting, KeysAndEquality) {
    // Absent optional fields leave no key at all, and the start remains as the only key that each
    // meeting here writes.
    EXPECT_EQ(keysOf(toJson(Meeting{"uid-1", Date(1), std::nullopt})),
              (std::vector<std::string>{"uid", "start"}));
    EXPECT_EQ(keysOf(toJson(Meeting{std::nullopt, Date(1), std::nullopt})),
              (std::vector<std::string>{"start"}));
    EXPECT_EQ(keysOf(toJson(Unsubscribe{std::nullopt, "a@example.com", false})),
              (std::vector<std::string>{"mailto", "oneClick"}));
    // The two meetings differ only in their link, so the link has to be part of equality.
    EXPECT_NE((Meeting{"u", Date(1), "https://a.example"}), (Meeting{"u", Date(1), "https://b.example"}));
    EXPECT_EQ(Meeting::lead, 300);
}

// ---- Search summaries ----

TEST(RecordsSearchSummary, DisplayText) {
    MailSearchSummary s = sampleSummary();
    s.kind = MailSearchSummary::Kind::allTerms;
    // With a day limit the text names the period; once it is reset below, the same place says
    // "all".
    EXPECT_EQ(s.displayText(), "Searched the last 30 days of 1240 indexed messages \u00B7 3 keyword matches");
    s.kind = MailSearchSummary::Kind::sender;
    s.sinceDays.reset();
    for (auto [count, noun] : std::vector<std::pair<int, std::string>>{
             {0, "0 sender matches"}, {1, "1 sender match"}, {2, "2 sender matches"}}) {
        // Only a count of one takes the singular; zero uses the plural.
        s.matchCount = count;
        EXPECT_EQ(s.displayText(), "Searched all 1240 indexed messages \u00B7 " + noun);
    }
    s.kind = MailSearchSummary::Kind::recent;
    // For recent context the sentence leaves out the match count, although 2 is still stored from
    // the loop, since no targeted search took place.
    EXPECT_EQ(s.displayText(), "Recent context from 1240 indexed messages");
}

TEST(RecordsSearchSummary, Instructions) {
    MailSearchSummary s = sampleSummary();
    // Without a day limit and a sender, the JSON below still has both keys, as 0 and an empty
    // text.
    s.sinceDays.reset();
    s.sender.reset();
    // A source prepended for a follow-up counts in the total, but matches only when the search returned it.
    std::vector<Source> sources = {sampleSource(9), sampleSource(1), sampleSource(2)};
    // Of the three sources, "msg-9" is missing from the summary's ids, so the matching numbers are
    // [1,2] while the total is 3. They are the sources' own numbers; positions in this list would
    // give 2 and 3.
    std::string text = s.instructions(sources);
    EXPECT_TRUE(
        text.starts_with("The app already searched the ENTIRE active local mail index before selecting "
                         "these excerpts.\nThe following app-computed"));
    // The keys stand in alphabetical order. The 3 in matching_messages is the stored match count
    // and comes from the search, not from the excerpts listed here.
    EXPECT_TRUE(text.ends_with(
        "\n<local_search_result_json>\n"
        R"({"indexed_messages_searched":1240,"keyword_terms":["invoice","report*"],"matching_messages":3,)"
        R"("matching_source_numbers_in_this_context":[1,2],"mode":"anyTerms","only_last_days":0,)"
        R"("search_scope":"all active locally indexed messages; excludes unsynced and filtered-out mail",)"
        R"("sender_filter":"","total_excerpts_in_this_context":3})"
        "\n</local_search_result_json>"));
    // The start and end checks leave the middle of the text open. Counting line feeds, 11 for 12
    // lines, catches a line that is added or lost there.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11);

    // This kind gets a plain statement without the JSON block, so its excerpts are not presented
    // as a search result.
    s.kind = MailSearchSummary::Kind::recent;
    EXPECT_EQ(s.instructions(sources),
              "The app supplied recent and follow-up context from 1240 indexed messages, "
              "not a targeted search. Do not infer absence from these excerpts.");
}

// ---- Briefing items ----

TEST(RecordsBriefingItem, ParseDueAcceptedAndRefusedForms) {
    struct Zone {
        const char* id;
    };
    struct Case {
        std::string text;
        bool accepted;
        DateComponents local; // wall-clock fields in the zone
        bool hasTime;
    };
    // A zone suffix is accepted but has no effect: "09:30+02:00" still means 09:30 on the local
    // clock. A date alone gives midnight and no time flag. Impossible values such as February 30
    // or hour 25 are refused instead of rolling over into the next month or day.
    const std::vector<Case> cases = {
        {"2025-03-14T09:30", true, {2025, 3, 14, 9, 30}, true},
        {"2025-03-14T09:30:00Z", true, {2025, 3, 14, 9, 30}, true},
        {"2025-03-14T09:30+02:00", true, {2025, 3, 14, 9, 30}, true},
        {"2025-03-14", true, {2025, 3, 14, 0, 0}, false},
        {"2025-03-09T12:00", true, {2025, 3, 9, 12, 0}, true}, // a day of the spring change in New York
        {"2025-03-14 09:30", false, {}, false},
        {"2025-03-14x", false, {}, false},
        {"14.03.2025", false, {}, false},
        {"tomorrow", false, {}, false},
        {"", false, {}, false},
        {"2025-02-30", false, {}, false},
        {"2025-03-14T25:00", false, {}, false},
    };
    // The zones cover no offset, one with daylight saving and one shifted by a half hour, 5:30,
    // where a mistake of whole hours in the conversion would not hide.
    for (const char* zone : {"UTC", "America/New_York", "Asia/Kolkata"}) {
        TimeZoneScope scope(zone);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(zone) + " " + c.text);
            auto due = BriefingItem::parseDue(c.text);
            // A mismatch ends the whole test here, before an empty result could be read; the scope
            // object still restores the zone.
            ASSERT_EQ(due.has_value(), c.accepted);
            if (!due) continue;
            EXPECT_EQ(due->second, c.hasTime);
            // This splits the instant in the current zone, the same one parseDue used, so the
            // fields must match the text in each of the three zones.
            auto parts = components(due->first);
            EXPECT_EQ(parts.year, c.local.year);
            EXPECT_EQ(parts.month, c.local.month);
            EXPECT_EQ(parts.day, c.local.day);
            EXPECT_EQ(parts.hour, c.local.hour);
            EXPECT_EQ(parts.minute, c.local.minute);
            EXPECT_EQ(parts.second, 0);
        }
    }
}

TEST(RecordsBriefingItem, ParseDueGivesInstantsOfTheCurrentZone) {
    // The results are declared outside the blocks so that they outlive the zone scopes. An
    // instant, once computed, no longer depends on the zone.
    std::optional<std::pair<Date, bool>> utc, newYork, newYorkWinter;
    {
        TimeZoneScope scope("UTC");
        utc = BriefingItem::parseDue("2025-07-01T09:30");
    }
    {
        TimeZoneScope scope("America/New_York");
        newYork = BriefingItem::parseDue("2025-07-01T09:30"); // daylight saving time, UTC-4
        newYorkWinter = BriefingItem::parseDue("2025-01-15"); // standard time, UTC-5
    }
    ASSERT_TRUE(utc && newYork && newYorkWinter);
    EXPECT_EQ(utc->first, Date::fromUnix(1751362200));
    // 09:30 in New York is 13:30 UTC in summer, so the later instant is 14,400 seconds ahead.
    EXPECT_EQ(newYork->first.seconds - utc->first.seconds, 4 * 3600);
    EXPECT_EQ(newYorkWinter->first, Date::fromUnix(1736917200)); // 2025-01-15 05:00 UTC
}

TEST(RecordsBriefingItem, ParseDueOnADayWhoseMidnightDoesNotExist) {
    // Clocks jump from 00:00 to 01:00 on these days: the day starts at 01:00.
    struct Case {
        const char* zone;
        const char* due;
        double start; // Unix time of 01:00 local
    };
    // The missing midnight would be 04:00 UTC in the first zone and 05:00 UTC in the second; at
    // that very instant the local clock already shows 01:00.
    const Case cases[] = {
        {"America/Santiago", "2024-09-08", 1725768000},
        {"America/Havana", "2024-03-10", 1710046800},
    };
    for (const auto& c : cases) {
        TimeZoneScope scope(c.zone);
        auto due = BriefingItem::parseDue(c.due);
        ASSERT_TRUE(due) << c.zone;
        EXPECT_EQ(due->first, Date::fromUnix(c.start)) << c.zone;
        // The hour of 1 comes from the clock change, so the value must still be marked as a date
        // without a time.
        EXPECT_FALSE(due->second);
        // Twelve hours later is 13:00 on the same local day, and going back from there has to
        // reach the same start that parseDue found.
        EXPECT_EQ(startOfDay(Date::fromUnix(c.start + 12 * 3600)), Date::fromUnix(c.start)) << c.zone;
        // The day before and after still start at midnight.
        auto before = BriefingItem::parseDue("2024-01-02");
        ASSERT_TRUE(before);
        // January 2 is an ordinary day in both zones and serves as the control: midnight exists,
        // so the hour is 0.
        EXPECT_EQ(components(before->first).hour, 0);
    }
}

BriefingItem item(std::string title, std::vector<std::string> ids, std::optional<Date> due = std::nullopt) {
    std::vector<Source> sources;
    // Number, title and sender are the same for each source, so only the ids can make sources
    // match or differ.
    for (const auto& id : ids)
        sources.push_back(Source(id, 1, "t", "s"));
    return BriefingItem(BriefingItem::Kind::action, std::move(title), "", std::nullopt, due, sources);
}

TEST(RecordsBriefingItem, Repeats) {
    struct Case {
        std::string label;
        BriefingItem fresh;
        BriefingItem listed;
        bool repeats;
    };
    const Date d(1000);
    // An equal title key repeats when the items share a source or when one side has none. With
    // different titles, either each new source must already be listed, or one shared source must
    // come with due dates less than 60 seconds apart: 59 passes, 60 does not. A missing date is
    // never near, and two empty source lists don't count as covered. The key ignores case, blanks
    // and punctuation but keeps digits.
    const std::vector<Case> cases = {
        {"same title key without sources", item("Pay the invoice!", {}), item("pay the invoice", {"x"}),
         true},
        {"same title key sharing a source", item("Pay the invoice", {"a", "b"}),
         item("PAY THE INVOICE", {"b"}), true},
        {"same title key, disjoint sources", item("Pay the invoice", {"a"}), item("Pay the invoice", {"b"}),
         false},
        {"all new sources listed, titles differ", item("Renew", {"a", "b"}), item("Pay", {"a", "b", "c"}),
         true},
        {"listed sources all among new ones", item("Renew", {"a", "b", "c"}), item("Pay", {"a", "b"}), false},
        {"overlap with near due dates", item("Renew", {"a", "z"}, d), item("Pay", {"a"}, d.adding(59)), true},
        {"overlap, dates exactly 60 s apart", item("Renew", {"a", "z"}, d), item("Pay", {"a"}, d.adding(60)),
         false},
        {"overlap, one date missing", item("Renew", {"a", "z"}, d), item("Pay", {"a"}), false},
        {"near dates without overlap", item("Renew", {"z"}, d), item("Pay", {"a"}, d), false},
        {"different titles, no sources", item("Renew", {}), item("Pay", {}), false},
        {"titles in other scripts", item("\u8ACB\u6C42\u66F8 \u6255\u3046", {}),
         item("\u8ACB\u6C42\u66F8\u6255\u3046", {"q"}), true},
        {"digits count in the key", item("Pay invoice 12", {}), item("Pay invoice 13", {}), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.fresh.repeats({c.listed}), c.repeats) << c.label;
    // An empty list has nothing to repeat. In the next check the second listed item matches, so
    // the search has to go past the first.
    EXPECT_FALSE(item("Pay", {}).repeats({}));
    EXPECT_TRUE(item("Pay", {}).repeats({item("Other", {}), item("pay", {"x"})}));
}

// ---- Hosted-account merge ----

MailAccount hosted(int n, std::string email, std::optional<std::string> remote, std::string name = "Name") {
    MailAccount a;
    a.id = fixedID(n);
    a.name = std::move(name);
    a.email = std::move(email);
    a.provider = MailProvider::veltro;
    // An absent remote id is allowed; the tests below use it for an account that has no mailbox
    // chosen yet.
    a.remoteAddressID = std::move(remote);
    return a;
}

TEST(RecordsVeltroMerge, MergesAccountsOfOneSignIn) {
    MailAccount first = hosted(1, "a@veltro.example", "addr-a", "Alice");
    MailAccount imap;
    imap.id = fixedID(9);
    imap.email = "me@example.com";
    MailAccount second = hosted(2, "b@veltro.example", "addr-b", "");
    // The settings of the two accounts differ on purpose, so the checks below show which side each
    // merged value came from.
    second.enabled = false;
    second.syncLimit = 900;
    second.lookbackDays = 10;
    first.enabled = true;
    first.lookbackDays = 60;
    first.lastSync = Date(42);

    std::vector<std::string> asked;
    // Both hosted accounts return the same token, which puts them in one group. The list records
    // whom the merge asks and in what order; the IMAP account must not be asked.
    auto result = VeltroAddress::merge({first, imap, second}, [&](const MailAccount& a) {
        asked.push_back(a.email);
        return std::string("token");
    });
    EXPECT_EQ(asked, (std::vector<std::string>{"a@veltro.example", "b@veltro.example"}));
    ASSERT_EQ(result.accounts.size(), 2u);
    const MailAccount& merged = result.accounts[0];
    EXPECT_EQ(merged.id, fixedID(1));
    // The merged account gets the service's name, since "Alice" now belongs to the first address.
    // The second account's empty name becomes an absent one in its address.
    EXPECT_EQ(merged.name, "Veltro");
    EXPECT_EQ(merged.email, "a@veltro.example");
    EXPECT_EQ(merged.addresses, (std::vector<VeltroAddress>{{"addr-a", "a@veltro.example", "Alice"},
                                                            {"addr-b", "b@veltro.example", std::nullopt}}));
    EXPECT_EQ(merged.mergedIDs, std::vector<UUID>{fixedID(2)});
    // The single remote id is cleared because each address now carries its own.
    EXPECT_EQ(merged.remoteAddressID, std::nullopt);
    EXPECT_TRUE(merged.enabled);
    // This value comes from the second account, although the first one provides the id and the
    // email. The lookback of 60 days is the larger of 60 and 10.
    EXPECT_EQ(merged.syncLimit, 900);
    EXPECT_EQ(merged.lookbackDays, 60);
    EXPECT_EQ(merged.lastSync, Date(42));
    EXPECT_EQ(result.accounts[1], imap);
    // The map leads from the removed id to the one that stays, so records that still carry the old
    // account id can be redirected. The kept id has no entry.
    EXPECT_EQ(result.moved, (std::map<UUID, UUID>{{fixedID(2), fixedID(1)}}));

    // Running it again changes nothing.
    auto again =
        VeltroAddress::merge(result.accounts, [](const MailAccount&) { return std::string("token"); });
    // A merged account has its address list set and so is no candidate any more, which makes it
    // harmless to run the merge repeatedly.
    EXPECT_EQ(again.accounts, result.accounts);
    EXPECT_TRUE(again.moved.empty());
}

TEST(RecordsVeltroMerge, GroupsBySignInKeyInOrderOfFirstAppearance) {
    std::vector<MailAccount> accounts = {hosted(1, "a@v.example", "ra"), hosted(2, "b@v.example", "rb"),
                                         hosted(3, "c@v.example", "rc")};
    // Accounts 1 and 3 share a key with account 2 between them, so grouping must not depend on
    // neighbours. The third joins the first, and the second keeps its place after them.
    std::map<UUID, std::string> keys = {{fixedID(1), "A"}, {fixedID(2), "B"}, {fixedID(3), "A"}};
    auto result = VeltroAddress::merge(accounts, [&](const MailAccount& a) { return keys[a.id]; });
    ASSERT_EQ(result.accounts.size(), 2u);
    EXPECT_EQ(result.accounts[0].id, fixedID(1));
    EXPECT_EQ(result.accounts[0].addresses->size(), 2u);
    EXPECT_EQ(result.accounts[1].id, fixedID(2));
    // A group of one is converted as well: its remote id moves into an address list of one entry.
    // With nothing merged into it, mergedIDs stays absent instead of being an empty list.
    EXPECT_EQ(result.accounts[1].addresses, (std::vector<VeltroAddress>{{"rb", "b@v.example", "Name"}}));
    EXPECT_EQ(result.accounts[1].mergedIDs, std::nullopt);
    EXPECT_EQ(result.moved, (std::map<UUID, UUID>{{fixedID(3), fixedID(1)}}));
}

TEST(RecordsVeltroMerge, AccountsThatAreNotCandidatesStayUnchanged) {
    MailAccount current = hosted(1, "a@v.example", std::nullopt);
    // An address list that is present, even if empty, marks the account as converted already. That
    // is what sets it apart from the next account, which has no list.
    current.addresses = std::vector<VeltroAddress>{};
    MailAccount noRemote = hosted(2, "b@v.example", std::nullopt);
    MailAccount own = hosted(3, "c@v.example", "rc");
    int calls = 0;
    auto result = VeltroAddress::merge({current, noRemote, own}, [&](const MailAccount& a) {
        ++calls;
        return a.id.string(); // an unreadable secret: a group of its own
    });
    // Only the two accounts without a list are asked for their key.
    EXPECT_EQ(calls, 2);
    ASSERT_EQ(result.accounts.size(), 3u);
    EXPECT_EQ(result.accounts[0], current);
    // Without a remote id there is no address to list, so the list becomes present but empty, and
    // validation then asks the user to reconnect.
    EXPECT_EQ(result.accounts[1].addresses, std::vector<VeltroAddress>{});
    EXPECT_EQ(errorOf([&] { result.accounts[1].validate(); }), "Reconnect Veltro to choose a mailbox.");
    EXPECT_EQ(result.accounts[2].addresses->size(), 1u);
    EXPECT_TRUE(result.moved.empty());

    // The callback throws if it is called, so this also shows that no key is looked up when there
    // is no candidate.
    auto none = VeltroAddress::merge({current},
                                     [](const MailAccount&) -> std::string { throw std::logic_error("x"); });
    EXPECT_EQ(none.accounts, std::vector<MailAccount>{current});
}

} // namespace
} // namespace brevant
