/*
 * Checks two readers of mail text: one picks a one-time code out of the subject and body, the
 * other decides whether a mail is a password reset or a verification and picks the link to open.
 * Both are driven by tables of cases in which an expected nullopt means that nothing may be found.
 * Many rows differ from an accepted one in a single detail, so a failing row points at the rule
 * that changed.
 */
#include "OneTimeCode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace brevant;

namespace brevant::ResetLink {
// GoogleTest finds these printers by argument-dependent lookup, so they must stay in the namespace
// of Link and Kind; elsewhere they would be passed over and failures would show a generic dump.
void PrintTo(const Link& link, std::ostream* os) {
    *os << "{" << link.url << ", host " << link.host << "}";
}
void PrintTo(Kind kind, std::ostream* os) {
    *os << rawValue(kind);
}
} // namespace brevant::ResetLink

namespace {

// The count is in pieces, not bytes: 3000 times a two-byte letter gives 6000 bytes. Zero or less
// gives an empty string.
std::string repeated(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

// The expected code is written as bare digits, without the spaces or hyphen it may have in the
// mail.
struct CodeCase {
    const char* name;
    std::string subject;
    std::string body;
    std::optional<std::string> expected;
};

} // namespace

TEST(OneTimeCodeTests, FindsCodesAndRefusesNumbersThatAreNotCodes) {
    const std::string subject = "Your verification code";
    // Most rows use a subject that meets the gate but holds no digits, so the body alone decides.
    // The gate needs more than the word code: with "Order shipped", an order code is refused.
    // After it, a number of four to eight digits must follow a keyword closely or stand before a
    // phrase such as "is your verification code". The keyword form is preferred even when it comes
    // later, so 7890 after PIN beats the earlier 123456.
    const std::vector<CodeCase> cases = {
        {"sign-in code then full stop", subject, "Your sign-in code is 482913.", "482913"},
        {"three, space, three", subject, "Your code is 482 913", "482913"},
        {"three, hyphen, three", subject, "Your code is 482-913", "482913"},
        {"spaces inside the code collapse", subject, "Your code is 482   913", "482913"},
        {"eight digits", subject, "Your login code: 12345678", "12345678"},
        {"four digits", subject, "PIN 4821", "4821"},
        {"no gate word anywhere", "Order shipped", "Your order code is 48291", std::nullopt},
        {"gate word in the body only", "Hello", "Your one-time passcode: 7731", "7731"},
        {"dollar before", subject, "Sign-in code: $1234", std::nullopt},
        {"percent after", subject, "login code 1234%", std::nullopt},
        {"decimal amount with currency after", subject, "login code costs 1250.00 €", std::nullopt},
        {"slashed date", subject, "security code 12/1234", std::nullopt},
        {"full slashed date", subject, "security code 12/05/2024", std::nullopt},
        {"decimal number", subject, "code 1234.56", std::nullopt},
        {"clock time", subject, "access code 10:30", std::nullopt},
        {"time before am", subject, "access code 1030 am", std::nullopt},
        {"time directly before pm", subject, "access code 1030pm", std::nullopt},
        {"nine digits", subject, "code 123456789", std::nullopt},
        {"three digits", subject, "code 123", std::nullopt},
        {"keyword inside a word", subject, "barcode 123456", std::nullopt},
        {"more than 40 characters between keyword and code", subject, "code " + repeated("x", 41) + " 123456",
         std::nullopt},
        {"code before 'is your … code', en dash", "Sign in", "482913 – your login code", "482913"},
        {"code before 'is your verification code'", "Welcome back", "482913 is your verification code",
         "482913"},
        {"neither pattern", "Sign in", "Use 482913 to sign in", std::nullopt},
        {"subject wins over body", "Your login code 111111", "verification code 222222", "111111"},
        {"pattern 1 wins over an earlier pattern-2 match", "Hello",
         "123456 is your verification code. Your PIN 7890", "7890"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OneTimeCode::find(c.subject, c.body), c.expected);
    }
}

// The cut can fall between keyword and digits: 3995 letters and the five characters of " code"
// make exactly 4000, so the keyword is still read and the number is not.
TEST(OneTimeCodeTests, OnlyTheFirst4000CharactersOfTheBodyCount) {
    // Gate word and code only after 4000 characters.
    EXPECT_EQ(OneTimeCode::find("Hello", repeated("x", 4000) + " verification code 123456"), std::nullopt);
    // The gate is met in the subject, but the code lies past the cut.
    EXPECT_EQ(OneTimeCode::find("Your login code", repeated("x", 3995) + " code 123456"), std::nullopt);
    // Characters, not bytes: 3000 two-byte letters leave room for the code.
    EXPECT_EQ(OneTimeCode::find("Hello", repeated("é", 3000) + " verification code 123456"), "123456");
    // Here the letters alone use up the 4000 characters, so the gate words are never seen.
    EXPECT_EQ(OneTimeCode::find("Hello", repeated("é", 4000) + " verification code 123456"), std::nullopt);
}

TEST(OneTimeCodeTests, MessageFormAndConstants) {
    MailMessage message;
    message.subject = "Your sign-in code";
    message.body = "Enter 5521 — your login code — within 15 minutes.";
    // The code is found through the phrase after it. The 15 that follows the words "login code"
    // has too few digits to be taken instead.
    EXPECT_EQ(OneTimeCode::find(message), "5521");
    EXPECT_EQ(OneTimeCode::lifetime, 900);
    EXPECT_TRUE(OneTimeCode::context().search("Two-step sign-in"));
    // The gate must refuse an order code, or order numbers would be offered as sign-in codes.
    EXPECT_FALSE(OneTimeCode::context().search("Your order code"));
    EXPECT_EQ(OneTimeCode::patterns().size(), 2u);
}

TEST(ResetLinkTests, KindOfMail) {
    struct Case {
        const char* subject;
        std::string body;
        std::optional<ResetLink::Kind> expected;
    };
    // Reset wording counts in the subject and in the first 4000 characters of the body, but verify
    // wording only in the subject, so "Welcome" with a confirming body gives nothing. Reset is
    // preferred: a subject about confirming an account still gives reset when the body mentions
    // resetting a password. A full stop between the two words breaks the match.
    const std::vector<Case> cases = {
        {"Reset your password", "", ResetLink::Kind::reset},
        {"Password reset requested", "", ResetLink::Kind::reset},
        {"Hello", "We received a request to choose a new password.", ResetLink::Kind::reset},
        {"Confirm your email address", "", ResetLink::Kind::verify},
        {"Verify your new device", "", ResetLink::Kind::verify},
        {"Your magic link", "", ResetLink::Kind::verify},
        {"Your sign-in link", "", ResetLink::Kind::verify},
        {"Welcome", "Please confirm your email address", std::nullopt},
        {"Confirm your account", "You can also reset your password here.", ResetLink::Kind::reset},
        {"Reset. Password", "", std::nullopt},
        {"Hello", repeated("x", 4000) + " reset your password", std::nullopt},
        {"Weekly digest", "Nothing to see.", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subject);
        EXPECT_EQ(ResetLink::kind(c.subject, c.body), c.expected);
    }
    EXPECT_EQ(rawValue(ResetLink::Kind::reset), "Password reset");
    EXPECT_EQ(rawValue(ResetLink::Kind::verify), "Verification link");
}

TEST(ResetLinkTests, FindsTheLinkToOpen) {
    using Link = ResetLink::Link;
    using ResetLink::Kind;
    // The html is optional because a mail may have no HTML part; the kind selects the words that
    // make a link acceptable.
    struct Case {
        const char* name;
        std::optional<std::string> html;
        std::string text;
        Kind kind;
        std::optional<Link> expected;
    };
    // Anchors in the HTML come before bare links in the text. An anchor needs an https address and
    // a word of the kind in its address or label, so "Confirm email" is enough for an address
    // without such a word. A bare link has no label, so its address must carry the word: the
    // welcome link is passed over for the verify one. Entities in the address are decoded, and its
    // case is kept while the host is lower-cased.
    const std::vector<Case> cases = {
        {"anchor before a bare link",
         R"(<p>Hi</p><a class="btn" href="https://accounts.example.com/r?a=1&amp;b=2">Reset password</a>)",
         "Open https://example.com/reset-from-text", Kind::reset,
         Link{"https://accounts.example.com/r?a=1&b=2", "accounts.example.com"}},
        {"numeric ampersand entity",
         R"(<a href="https://example.com/reset?x=1&#38;y=2">Choose a new one</a>)", "", Kind::reset,
         Link{"https://example.com/reset?x=1&y=2", "example.com"}},
        {"unsubscribe and privacy anchors are skipped",
         R"(<a href="https://example.com/reset?unsub=1">Unsubscribe</a>)"
         R"(<a href='https://example.com/reset/privacy'>Privacy</a>)"
         R"(<A HREF = 'https://example.com/reset/go'><b>Reset</b> password</A>)",
         "", Kind::reset, Link{"https://example.com/reset/go", "example.com"}},
        {"address with /help is skipped", R"(<a href="https://example.com/help/reset">Reset password</a>)",
         "https://example.com/password/reset", Kind::reset,
         Link{"https://example.com/password/reset", "example.com"}},
        {"didn't request label", R"(<a href="https://example.com/reset/cancel">Didn’t request this?</a>)", "",
         Kind::reset, std::nullopt},
        {"plain http anchor never, https bare link instead",
         R"(<a href="http://example.com/reset">Reset password</a>)", "or https://example.com/reset2",
         Kind::reset, Link{"https://example.com/reset2", "example.com"}},
        {"plain http bare link never", std::nullopt, "http://example.com/verify?t=1", Kind::verify,
         std::nullopt},
        {"relative and mail anchors are skipped",
         R"(<a href="/reset">Reset password</a><a href="mailto:reset@example.com">Reset password</a>)", "",
         Kind::reset, std::nullopt},
        {"verify: bare link needs the word in its address", std::nullopt,
         "Welcome! https://example.com/welcome and https://example.com/verify?t=abc.", Kind::verify,
         Link{"https://example.com/verify?t=abc.", "example.com"}},
        {"verify: bare link without the word", std::nullopt, "See https://example.com/start", Kind::verify,
         std::nullopt},
        {"verify: anchor label carries the word",
         R"(<a href="https://go.example.net/t/9f8e">Confirm email</a>)", "", Kind::verify,
         Link{"https://go.example.net/t/9f8e", "go.example.net"}},
        {"label without a kind word", R"(<a href="https://example.com/t/9f8e">Click here</a>)", "",
         Kind::reset, std::nullopt},
        {"address is trimmed, host lower-cased", "<a href=\" \n https://Example.COM/Reset \">Go</a>", "",
         Kind::reset, Link{"https://Example.COM/Reset", "example.com"}},
        {"address that does not parse", R"(<a href="https://exa mple.com/reset">Reset password</a>)", "",
         Kind::reset, std::nullopt},
        {"bare link stops at brackets and quotes", std::nullopt, "(https://example.com/reset)", Kind::reset,
         Link{"https://example.com/reset", "example.com"}},
        {"upper-case scheme is not a bare link", std::nullopt, "HTTPS://example.com/reset", Kind::reset,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Missing HTML stays nullopt instead of turning into an empty string. The view borrows the
        // text of the case, which outlives the call.
        std::optional<std::string_view> html;
        if (c.html) html = *c.html;
        EXPECT_EQ(ResetLink::find(html, c.text, c.kind), c.expected);
    }
}
