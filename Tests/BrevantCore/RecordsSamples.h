/*
 * Builds one fixed instance of each workspace record, so that tests can compare fields, equality
 * and JSON keys against known values. Small builders feed larger ones: a source goes into items,
 * watches and chat entries, and these go into the full workspace state at the end. Ids come from
 * small integers and times from literal numbers or a fixed clock, so nothing here depends on the
 * moment of the run. The functions share no state and return by value, so a test may change its
 * copy freely. Some ids are repeated on purpose across builders to link records.
 */
#pragma once

// Records with every field set, for the records tests.

#include "Models/Models.h"

#include <cstdio>
#include <string>
#include <vector>

namespace brevant::testing {

// The keys of a JSON object in their order.
inline std::vector<std::string> keysOf(const Json& object) {
    // The names come out in the object's own iteration order, so a test that compares the result
    // checks the order of the keys as well as their presence. An empty object gives an empty list.
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

inline UUID fixedID(int n) {
    // A UUID in text form has 36 characters, and the 37th place holds the terminating zero.
    char text[37];
    // The number fills both the first and the last group in hexadecimal, so 10 gives
    // 0000000A-0000-4000-8000-00000000000A. The same number gives the same id in each builder,
    // which is how records refer to one another.
    std::snprintf(text, sizeof text, "%08X-0000-4000-8000-%012X", n, n);
    // The result is dereferenced without a check, so the format above must stay one that the
    // parser accepts.
    return *UUID::parse(text);
}

inline Source sampleSource(int number = 1) {
    // Source 1 becomes "msg-1", "Subject 1", "Sender 1" at 760000001.5. The half second has an
    // exact binary form, so it adds no rounding of its own.
    return Source("msg-" + std::to_string(number), number, "Subject " + std::to_string(number),
                  "Sender " + std::to_string(number), Date(760000000.5 + number));
}

inline Meeting sampleMeeting() {
    return Meeting{"uid-1", Date(760001000), "https://meet.example.com/abc"};
}

inline Unsubscribe sampleUnsubscribe() {
    return Unsubscribe{"https://list.example.com/u?id=1", "leave@example.com?subject=bye", true};
}

inline MailMessage sampleMessage() {
    MailMessage m;
    // The last part repeats the uid set below, and 42 is also the uidValidity of sampleAccount,
    // whose id comes first.
    m.id = fixedID(1).string() + "/INBOX/42/7";
    m.accountID = fixedID(1);
    m.uid = 7;
    m.sender = "ana@example.com";
    m.senderName = "Ana Lima";
    m.recipients = "me@example.com";
    m.subject = "Quarterly report";
    // The text mixes one-byte, two-byte and four-byte UTF-8 characters.
    m.body = "Hello \u00e9\u00e8 \U0001F600";
    m.date = Date(760000000.25);
    m.attachments = {"report.pdf", "notes.txt"};
    m.imageCount = 2;
    m.cc = "boss@example.com";
    // An explicit false is a present value here; a message that leaves this field unset has no
    // such key in its JSON.
    m.automated = false;
    m.calendarInvite = true;
    m.unsubscribe = sampleUnsubscribe();
    m.meeting = sampleMeeting();
    return m;
}

inline MailDraft sampleDraft() {
    return MailDraft{"bob@example.com", "Hello", "Body text", "me@example.com"};
}

inline SendReceipt sampleReceipt() {
    return SendReceipt(Date(760000100), "me@example.com");
}

inline BriefingItem sampleItem() {
    // The due day is given twice, as text and as a date, because the record holds the two
    // separately.
    BriefingItem item(BriefingItem::Kind::deadline, "Pay the invoice", "Due Friday [1]", "2025-03-14",
                      Date(763603200), {sampleSource(1)});
    // A fixed id makes the items from two calls carry the same id.
    item.id = fixedID(10);
    item.done = true;
    item.added = Date(760000200);
    item.follows = 2;
    item.resolves = true;
    return item;
}

inline Watch sampleWatch() {
    // The creation time is read from the clock that is passed in, so it stays the same on each
    // run.
    Watch w("Invoices", "Tell me about invoices", "Draft a reply", FixedClock(Date(759000000)));
    w.id = fixedID(20);
    w.enabled = false;
    w.lastRun = Date(760000300);
    w.lastResult = "Found one [1]";
    w.lastSources = std::vector<Source>{sampleSource(1)};
    w.lastActions = std::vector<std::string>{"Drafted a reply"};
    return w;
}

inline Insight sampleInsight() {
    // The id passed here is that of sampleWatch, which links this insight to that watch; its own
    // id is set below.
    Insight i("Invoices", "Found one [1]", "Watch", {sampleSource(1)}, fixedID(20),
              FixedClock(Date(760000400)));
    i.id = fixedID(30);
    i.isRead = true;
    return i;
}

inline ProfileSummary sampleBriefing() {
    ProfileSummary p("Two things today", {sampleSource(1), sampleSource(2)}, FixedClock(Date(760000500)));
    p.items = std::vector<BriefingItem>{sampleItem()};
    p.updated = Date(760000600);
    return p;
}

inline CalendarEvent sampleEvent() {
    return CalendarEvent{"Review", "2025-03-14T09:30", "2025-03-14T10:00", "Room 4", "Bring the numbers"};
}

inline MailSearchSummary sampleSummary() {
    MailSearchSummary s;
    // Three matches are counted but only two ids are listed, so a test can tell the total from the
    // list. The ids are those of sampleSource(1) and sampleSource(2).
    s.kind = MailSearchSummary::Kind::anyTerms;
    s.sender = "ana@example.com";
    s.terms = {"invoice", "report*"};
    s.indexedCount = 1240;
    s.matchCount = 3;
    s.matchingMessageIDs = {"msg-1", "msg-2"};
    s.sinceDays = 30;
    return s;
}

inline ChatEntry sampleChatEntry() {
    ChatEntry e("assistant", "Answer [1]", {sampleSource(1)}, true, sampleDraft(),
                FixedClock(Date(760000700)));
    e.id = fixedID(40);
    e.sendReceipt = sampleReceipt();
    e.watchProposal = sampleWatch();
    // The edited watch starts as an equal copy of the proposal. It must be assigned before the
    // next line reaches into the optional to give it another title, the one difference between the
    // two.
    e.watchEditOf = sampleWatch();
    e.watchEditOf->title = "Old invoices";
    e.eventProposal = sampleEvent();
    e.eventOpened = false;
    e.searchSummary = sampleSummary();
    e.toolCalls = std::vector<std::string>{"Calendar: list events"};
    return e;
}

inline Preferences samplePreferences() {
    // The values differ from the defaults where a default exists, such as 30 minutes instead of
    // 15, so a field lost on the way through JSON shows up in a comparison.
    Preferences p;
    p.provider = AIProvider::claude;
    p.executablePath = "/usr/local/bin/claude";
    p.model = "sonnet";
    p.monitoring = false;
    p.intervalMinutes = 30;
    p.notifications = true;
    p.backgroundAI = true;
    p.briefImportant = false;
    p.smartSearch = false;
    p.autoWatches = false;
    p.markBriefedRead = true;
    // "future" is not one of the known prompt keys; it stands for an entry that has to be kept
    // without being understood.
    p.prompts = std::map<std::string, std::string>{{"assistant", "Be brief."}, {"future", "kept"}};
    // Zero is a stored limit and differs from an absent one, for which tokenLimit() gives 5000000.
    p.weeklyTokenLimit = 0;
    p.planPausePercent = 95;
    p.moveSpamToJunk = true;
    return p;
}

inline ScheduledSend sampleScheduled() {
    // The last argument is the id of sampleChatEntry, and the account id is that of sampleAccount.
    ScheduledSend s(fixedID(1), "me@example.com", sampleDraft(), Date(770000000), fixedID(40));
    s.id = fixedID(50);
    s.remoteDraftID = "draft-9";
    s.failure = "The server refused the message.";
    // Ten seconds before the planned send time of 770000000.
    s.sendingSince = Date(769999990.0);
    return s;
}

inline AIUsage sampleUsage() {
    return AIUsage(AIProvider::claude, "chat", true, 1200, 300, 450, Date(760000800));
}

inline MCPTool sampleTool() {
    return MCPTool{"search", "Search", "Finds things", true, false, "{\"type\":\"object\"}"};
}

inline MCPOAuth sampleOAuth() {
    return MCPOAuth{"client-1", "https://auth.example.com/authorize", "https://auth.example.com/token",
                    "https://mcp.example.com", "read write"};
}

inline MCPServer sampleServer() {
    MCPServer s;
    s.id = fixedID(60);
    s.name = "Tracker";
    s.url = "https://mcp.example.com/mcp";
    s.tools = {sampleTool()};
    // The key is the name of the one tool in the list above.
    s.enabled = {{"search", "abc123"}};
    s.oauth = sampleOAuth();
    s.tokenExpires = Date(760100000);
    s.lastListed = Date(760000900);
    s.connected = true;
    return s;
}

inline MailAccount sampleAccount() {
    // IMAP, SMTP and hosted-mailbox fields are filled side by side so that each one is present,
    // not because one account would need them together.
    MailAccount a;
    a.id = fixedID(1);
    a.name = "Work";
    a.email = "me@example.com";
    a.imapHost = "imap.example.com";
    a.imapUser = "me";
    a.smtpHost = "smtp.example.com";
    a.smtpUser = "me";
    a.lastSync = Date(760000000);
    a.uidValidity = "42";
    a.syncFilter = MailSyncFilter{};
    a.sentMailbox = "Sent";
    a.sentValidity = "43";
    a.provider = MailProvider::veltro;
    a.remoteAddressID = "addr-1";
    a.addresses = std::vector<VeltroAddress>{VeltroAddress{"addr-1", "me@example.com", "Me"}};
    a.mergedIDs = std::vector<UUID>{fixedID(2)};
    return a;
}

// A workspace with every optional field present.
inline WorkspaceState sampleState() {
    // Lists that hold the same kind of record reuse the same builder, so chat and replies contain
    // entries with equal ids, as do the completed and pinned items. A test that looks up by id
    // must account for that.
    WorkspaceState s;
    s.accounts = {sampleAccount()};
    s.chat = {sampleChatEntry()};
    s.watches = {sampleWatch()};
    s.insights = {sampleInsight()};
    ProfileSummary profile("Ana works on reports [1]", {sampleSource(1)}, FixedClock(Date(760001100)));
    s.profiles = {{"ana@example.com", profile}};
    s.preferences = samplePreferences();
    s.briefing = sampleBriefing();
    s.lastMonitor = Date(760001200);
    s.replies = std::vector<ChatEntry>{sampleChatEntry()};
    s.senderScores = std::map<std::string, std::int64_t>{{"ana@example.com", 4}, {"spam@example.com", -10}};
    s.dismissedFollowUps = std::vector<std::string>{"msg-3"};
    s.completedBriefing = std::vector<BriefingItem>{sampleItem()};
    s.scheduled = std::vector<ScheduledSend>{sampleScheduled()};
    s.pinned = std::vector<BriefingItem>{sampleItem()};
    s.usage = std::vector<AIUsage>{sampleUsage()};
    s.mcpServers = std::vector<MCPServer>{sampleServer()};
    s.unsubscribed = std::map<std::string, Date>{{"news@example.com", Date(760001300.5)}};
    s.pastBriefings = std::vector<ProfileSummary>{sampleBriefing()};
    s.briefedMessages = std::vector<std::string>{"msg-1", "msg-2"};
    s.keptMail = std::vector<std::string>{"msg-4"};
    return s;
}

} // namespace brevant::testing
