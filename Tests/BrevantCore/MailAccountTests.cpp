/*
 * Pins down how a mail account is encoded to JSON and read back, validated, filled from a preset
 * and expanded into its sender addresses. The tests share no state: they start from a default
 * account or a small valid IMAP one, change the fields of interest and compare the result.
 * Validation cases run through a helper that turns a thrown error into text, so success and
 * failure fit in one table. Key order, raw enum strings and error sentences are compared exactly,
 * so rewording or reordering them in the model fails here.
 */
#include "Models/MailAccount.h"
#include "Platform/Error.h"
#include "Platform/Text.h"

#include <gtest/gtest.h>

#include <functional>

using namespace brevant;

namespace {

// Sets only the fields whose defaults would not pass validation. Ports, mailbox, sync limit and
// history length stay at their defaults, so a new default outside the allowed range would break
// the tests that start from this account.
MailAccount validImapAccount() {
    MailAccount a;
    a.email = "ada@example.com";
    a.imapHost = "imap.example.com";
    a.smtpHost = "smtp.example.com";
    a.imapUser = "ada";
    a.smtpUser = "ada";
    return a;
}

// Returns the error sentence, or an empty string when validate() does not throw. Only BrevantError
// is caught; another exception type escapes and fails the running test instead of being mistaken
// for a validation result.
std::string validationError(const MailAccount& account) {
    try {
        account.validate();
    } catch (const BrevantError& e) {
        return e.what();
    }
    return {};
}

} // namespace

TEST(MailAccount, DefaultsEncodeToExactlyTheRequiredKeysAndReadBack) {
    MailAccount account;
    Json json = toJson(account);
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it)
        keys.push_back(it.key());
    // Comparing vectors checks order as well as content, so Json has to iterate in the order the
    // keys were written; sorted keys would put "email" before "id". Optional fields that are unset
    // must be left out rather than written as null, or extra keys would appear here.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "name", "email", "imapHost", "imapPort", "imapUser",
                                        "imapSecurity", "smtpHost", "smtpPort", "smtpUser", "smtpSecurity",
                                        "mailbox", "syncLimit", "lookbackDays", "enabled"}));
    EXPECT_EQ(json["imapSecurity"], "TLS");
    EXPECT_EQ(json["smtpSecurity"], "STARTTLS");
    EXPECT_EQ(json["mailbox"], "INBOX");
    EXPECT_EQ(json["imapPort"], 993);
    EXPECT_EQ(json["smtpPort"], 587);
    EXPECT_EQ(json["syncLimit"], 200);
    EXPECT_EQ(json["lookbackDays"], 30);
    EXPECT_EQ(json["enabled"], true);
    EXPECT_EQ(decodeJSON<MailAccount>(encodeJSON(account)), account);
}

TEST(MailAccount, FullAccountRoundTripsToIdenticalJson) {
    MailAccount a = validImapAccount();
    // The fraction shows that dates are not cut to whole seconds on the way through JSON.
    a.lastSync = Date(123.5);
    a.uidValidity = "42";
    MailSyncFilter f;
    f.unreadOnly = true;
    f.sender = "boss";
    a.setFilters(f);
    a.sentMailbox = "Sent";
    a.sentValidity = "7";
    a.provider = MailProvider::veltro;
    a.remoteAddressID = "addr-1";
    a.addresses =
        std::vector<VeltroAddress>{{"1", "a@example.com", "Ada"}, {"2", "b@example.com", std::nullopt}};
    a.mergedIDs = std::vector<UUID>{UUID::random()};
    // 9007199254740993 is 2^53 + 1, the first positive integer a double cannot hold. If the number
    // passed through floating point it would come back as 9007199254740992 and the equality check
    // below would fail.
    a.syncCheckpoint =
        FolderCheckpoint{"INBOX", "42", 3001, 3000, 9007199254740993LL, "UID SEARCH SINCE 1-Dec-2026", 200};
    a.sentCheckpoint = FolderCheckpoint{"Sent", "7", 5, 4, 11, "UID SEARCH SINCE 1-Dec-2026", 200};
    std::string text = encodeJSON(a);
    auto back = decodeJSON<MailAccount>(text);
    EXPECT_EQ(back, a);
    // Encoding a second time also catches differences that operator== might not see, such as a
    // changed key order or number format.
    EXPECT_EQ(encodeJSON(back), text);
    // A workspace written before checkpoints existed reads as having none.
    MailAccount older = a;
    older.syncCheckpoint.reset();
    older.sentCheckpoint.reset();
    std::string olderText = encodeJSON(older);
    // The capital C matches the end of both syncCheckpoint and sentCheckpoint, so one search
    // proves that neither key is written, not even with a null value.
    EXPECT_EQ(olderText.find("Checkpoint"), std::string::npos);
    EXPECT_EQ(decodeJSON<MailAccount>(olderText), older);
    // Checked on this text and not on the full one, because the checkpoint queries there contain
    // spaces of their own.
    EXPECT_EQ(olderText.find(' '), std::string::npos) << "output is compact";
}

TEST(MailAccount, ReadFailuresNameThePath) {
    Json json = toJson(MailAccount());
    // "SSL" is not a raw value of MailSecurity. The reported path joins the caller's prefix and
    // the key, giving "accounts[2].imapSecurity".
    json["imapSecurity"] = "SSL";
    try {
        fromJson<MailAccount>(json, "accounts[2]");
        FAIL();
    } catch (const JsonError& e) {
        EXPECT_EQ(e.path(), "accounts[2].imapSecurity");
    }
    Json addresses = toJson(MailAccount());
    // The entry has an id but no email, so reading fails inside the array. With no prefix passed,
    // the path starts directly at the key, without a leading dot, and carries the element index.
    addresses["addresses"] = Json::array({Json{{"id", "1"}}});
    try {
        fromJson<MailAccount>(addresses);
        FAIL();
    } catch (const JsonError& e) {
        EXPECT_EQ(e.path(), "addresses[0].email");
    }
    Json lowerUUID = toJson(MailAccount());
    std::string id = lowerUUID["id"];
    // The cast to unsigned char matters because std::tolower has undefined behaviour for negative
    // values other than EOF.
    for (auto& c : id)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    lowerUUID["id"] = id;
    // Lower-case UUID text is accepted, but string() gives upper case, so ids that differ only in
    // letter case on disk end up as the same text.
    EXPECT_EQ(fromJson<MailAccount>(lowerUUID).id.string(), text::uppercased(id));
}

TEST(MailAccount, ValidEmail) {
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"ada@example.com", true},
        {"a.b+tag@mail.example.co", true},
        {"ADA@EXAMPLE.COM", true},
        {"o'neil@example.org", true},
        {"", false},
        {" ada@example.com", false},
        {"ada@example.com ", false},
        {"ada@example.c", false},
        {"ada@example-.com", false},
        {"ada@examplecom", false},
        {"ada@@example.com", false},
        {"ada@-example.com", false},
        {"ada example@example.com", false},
        {"ada@example.com\n", false},
        {"ada@example.com\r\n", false},
        {"a@b.co\nrcpt@evil.com", false},
        {"ada@exämple.com", false},
    };
    // The whole text has to be one address: spaces at either end, a final line feed or a second
    // line make it invalid. The brackets in the failure message make such leading and trailing
    // characters visible.
    for (const auto& c : cases)
        EXPECT_EQ(MailAccount::validEmail(c.text), c.valid) << "[" << c.text << "]";
}

TEST(MailAccount, ValidationOrderAndSentences) {
    const std::string limits = "Choose 1\u20131,000 messages per sync and a history of 1\u20133,650 days.";
    const std::string users = "Enter valid usernames and a mailbox folder.";
    const std::string badIncoming =
        "Use a hostname for the incoming IMAP server, without https://, a port, or a path.";
    struct Case {
        const char* name;
        std::function<void(MailAccount&)> change;
        std::string error; // empty: valid
    };
    // Limits are tested from both sides: syncLimit passes at 1 and 1000 and fails at 0 and 1001,
    // while a mailbox name passes at 511 bytes and fails at 512. An empty expected error means the
    // account must pass.
    std::vector<Case> cases = {
        {"valid", [](MailAccount&) {}, ""},
        {"fresh", [](MailAccount& a) { a = MailAccount(); }, "Enter a valid email address."},
        {"filter first",
         [](MailAccount& a) {
             // Both the filter and the email are invalid here. Only the filter's sentence is
             // expected, which fixes that filters are checked before the address.
             MailSyncFilter f;
             f.subject = "a\tb";
             a.setFilters(f);
             a.email = "";
         },
         "Keep each sync filter on one line, under 2,000 bytes."},
        {"limit 0", [](MailAccount& a) { a.syncLimit = 0; }, limits},
        {"limit 1001", [](MailAccount& a) { a.syncLimit = 1001; }, limits},
        {"days 0", [](MailAccount& a) { a.lookbackDays = 0; }, limits},
        {"days 3651", [](MailAccount& a) { a.lookbackDays = 3651; }, limits},
        {"bounds pass",
         [](MailAccount& a) {
             a.syncLimit = 1000;
             a.lookbackDays = 3650;
         },
         ""},
        {"bounds pass low",
         [](MailAccount& a) {
             a.syncLimit = 1;
             a.lookbackDays = 1;
         },
         ""},
        {"empty imap host", [](MailAccount& a) { a.imapHost = ""; },
         "Enter the incoming IMAP server, or choose the Gmail or iCloud preset."},
        {"scheme", [](MailAccount& a) { a.imapHost = "https://imap.example.com"; }, badIncoming},
        {"port in host", [](MailAccount& a) { a.imapHost = "imap.example.com:993"; }, badIncoming},
        {"path", [](MailAccount& a) { a.imapHost = "imap.example.com/mail"; }, badIncoming},
        {"leading hyphen", [](MailAccount& a) { a.imapHost = "-imap.example.com"; }, badIncoming},
        {"host with final line feed", [](MailAccount& a) { a.imapHost = "imap.x.com\n"; }, badIncoming},
        {"incoming before outgoing",
         [](MailAccount& a) {
             // Two faults again: the malformed incoming host must be reported before the empty
             // outgoing one.
             a.imapHost = "bad host";
             a.smtpHost = "";
         },
         badIncoming},
        {"empty smtp host", [](MailAccount& a) { a.smtpHost = ""; },
         "Enter the outgoing SMTP server, or choose the Gmail or iCloud preset."},
        {"bad smtp host", [](MailAccount& a) { a.smtpHost = "smtp.example.com:587"; },
         "Use a hostname for the outgoing SMTP server, without https://, a port, or a path."},
        {"port 0", [](MailAccount& a) { a.imapPort = 0; }, "Server ports must be between 1 and 65535."},
        {"port 65536", [](MailAccount& a) { a.smtpPort = 65536; },
         "Server ports must be between 1 and 65535."},
        {"ports at bounds",
         [](MailAccount& a) {
             a.imapPort = 1;
             a.smtpPort = 65535;
         },
         ""},
        {"colon in user", [](MailAccount& a) { a.imapUser = "a:b"; }, users},
        {"empty smtp user", [](MailAccount& a) { a.smtpUser = ""; }, users},
        {"line separator in user", [](MailAccount& a) { a.smtpUser = "ada\u2028"; }, users},
        {"mailbox line feed", [](MailAccount& a) { a.mailbox = "INBOX\nX"; }, users},
        {"empty mailbox", [](MailAccount& a) { a.mailbox = ""; }, users},
        {"mailbox 512 bytes", [](MailAccount& a) { a.mailbox = std::string(512, 'm'); }, users},
        {"mailbox 511 bytes", [](MailAccount& a) { a.mailbox = std::string(511, 'm'); }, ""},
        {"hosted without address",
         [](MailAccount& a) {
             // A hosted account needs either a remote address id or at least one address; this one
             // has neither, although its IMAP fields are still valid.
             a.provider = MailProvider::veltro;
             a.remoteAddressID = "";
             a.addresses = std::vector<VeltroAddress>{};
         },
         "Reconnect Veltro to choose a mailbox."},
        {"hosted with one address and no servers",
         [](MailAccount& a) {
             a.provider = MailProvider::veltro;
             a.imapHost = a.smtpHost = a.imapUser = a.smtpUser = "";
             // Port 0 and blank hosts and users would fail for an IMAP account. Passing here shows
             // that the server checks do not apply to hosted accounts.
             a.imapPort = 0;
             a.addresses = std::vector<VeltroAddress>{{"1", "ada@example.com", std::nullopt}};
         },
         ""},
        {"hosted with remote address id",
         [](MailAccount& a) {
             // The id alone is enough, since no address list is set.
             a.provider = MailProvider::veltro;
             a.remoteAddressID = "x";
         },
         ""},
    };
    for (const auto& c : cases) {
        // A fresh account per case keeps one change from leaking into the next.
        MailAccount a = validImapAccount();
        c.change(a);
        EXPECT_EQ(validationError(a), c.error) << c.name;
    }
}

TEST(MailAccount, Presets) {
    struct Case {
        const char* preset;
        const char* imap;
        const char* smtp;
    } cases[] = {
        {"Gmail", "imap.gmail.com", "smtp.gmail.com"},
        {"iCloud", "imap.mail.me.com", "smtp.mail.me.com"},
        {"gmail", "old.imap", "old.smtp"},
        {"Custom", "old.imap", "old.smtp"},
    };
    for (const auto& c : cases) {
        MailAccount a;
        a.imapHost = "old.imap";
        a.smtpHost = "old.smtp";
        // The starting ports and security modes differ from the expected results, so a preset that
        // left them alone would be noticed.
        a.imapPort = 143;
        a.smtpPort = 465;
        a.imapSecurity = MailSecurity::startTLS;
        a.smtpSecurity = MailSecurity::tls;
        a.imapUser = "u";
        a.email = "e@example.com";
        a.preset(c.preset);
        EXPECT_EQ(a.imapHost, c.imap) << c.preset;
        EXPECT_EQ(a.smtpHost, c.smtp) << c.preset;
        // Checked for unknown names too. Preset names are case-sensitive, so "gmail" keeps
        // old.imap and old.smtp, yet its ports still move from 143 to 993 and from 465 to 587.
        EXPECT_EQ(a.imapPort, 993);
        EXPECT_EQ(a.smtpPort, 587);
        EXPECT_EQ(a.imapSecurity, MailSecurity::tls);
        EXPECT_EQ(a.smtpSecurity, MailSecurity::startTLS);
        EXPECT_EQ(a.imapUser, "u");
        EXPECT_EQ(a.email, "e@example.com");
    }
}

TEST(MailAccount, AddressesAndSenders) {
    MailAccount plain = validImapAccount();
    EXPECT_EQ(plain.allEmails(), std::vector<std::string>{"ada@example.com"});
    // ASSERT stops the test on a wrong size, before the index below could read past the end.
    ASSERT_EQ(plain.senders().size(), 1u);
    EXPECT_EQ(plain.senders()[0], plain);
    EXPECT_FALSE(plain.isVeltro());

    MailAccount hosted = plain;
    hosted.provider = MailProvider::veltro;
    hosted.name = "Veltro";
    hosted.addresses =
        std::vector<VeltroAddress>{{"a1", "one@example.com", "One"}, {"a2", "two@example.com", {}}};
    EXPECT_TRUE(hosted.isVeltro());
    EXPECT_EQ(hosted.allEmails(), (std::vector<std::string>{"one@example.com", "two@example.com"}));
    auto senders = hosted.senders();
    ASSERT_EQ(senders.size(), 2u);
    EXPECT_EQ(senders[1].email, "two@example.com");
    EXPECT_EQ(senders[1].remoteAddressID, "a2");
    // Senders are variants of one account. Email and remote address id come from the address,
    // while the account id is shared, so the id alone cannot tell two senders apart.
    EXPECT_EQ(senders[1].id, hosted.id);
    EXPECT_EQ(senders[1].name, "Veltro");

    // A list that is present but empty gives no senders at all; there is no fallback to the
    // account's own email.
    hosted.addresses = std::vector<VeltroAddress>{};
    EXPECT_TRUE(hosted.allEmails().empty());
    EXPECT_TRUE(hosted.senders().empty());
}

TEST(MailAccount, FiltersDefaultAndStore) {
    MailAccount a;
    EXPECT_EQ(a.filters(), MailSyncFilter());
    // Reading the filters gives a default value without storing it, so an account that was only
    // read still encodes without the filter key.
    EXPECT_FALSE(a.syncFilter.has_value());
    a.setFilters(MailSyncFilter());
    EXPECT_TRUE(a.syncFilter.has_value()) << "an all-off filter that was written stays present";
}

TEST(MailSecurity, RawValues) {
    EXPECT_EQ(allCases<MailSecurity>(),
              (std::vector<MailSecurity>{MailSecurity::tls, MailSecurity::startTLS}));
    EXPECT_EQ(rawValue(MailSecurity::startTLS), "STARTTLS");
    EXPECT_EQ(fromRaw<MailSecurity>("TLS"), MailSecurity::tls);
    // Raw values match by exact case, and the two enums differ in style: "TLS" is upper case while
    // "veltro" is lower case.
    EXPECT_FALSE(fromRaw<MailSecurity>("tls").has_value());
    EXPECT_EQ(fromRaw<MailProvider>("veltro"), MailProvider::veltro);
    EXPECT_FALSE(fromRaw<MailProvider>("Veltro").has_value());
}

#include "JsonStrictness.h"

TEST(MailAccount, JsonStrictness) {
    MailAccount minimal;
    // Copying first keeps the id and the required fields equal, so the two accounts differ only in
    // the optional fields set below.
    MailAccount full = minimal;
    // A negative value with a fraction covers dates before the reference point; 12.25 is exact in
    // binary, so rounding cannot blur a comparison.
    full.lastSync = Date(-12.25);
    full.uidValidity = "1";
    full.syncFilter = MailSyncFilter();
    full.sentMailbox = "Sent";
    full.sentValidity = "2";
    full.provider = MailProvider::veltro;
    full.remoteAddressID = "r";
    full.addresses = std::vector<VeltroAddress>{{"1", "a@example.com", "A"}};
    full.mergedIDs = std::vector<UUID>{UUID::random()};
    brevant::testing::expectStrictJson(minimal, full, "accounts[2]");
    brevant::testing::expectStrictJson(VeltroAddress{"1", "a@example.com", std::nullopt},
                                       VeltroAddress{"1", "a@example.com", "Ada"});
    MailSyncFilter filter;
    brevant::testing::expectStrictJson(filter, filter);
}
