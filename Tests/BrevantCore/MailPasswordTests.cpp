/*
 * Checks how MailPassword::prepare treats a typed password for a given server, and how
 * MailProgress words and measures the stages of an import. Password tests compare either the
 * prepared text or, through failure, the message of the error thrown. Progress tests compare
 * titles, fractions and equality.
 */
#include "MailPassword.h"

#include "Platform/Error.h"

#include <gtest/gtest.h>

using namespace brevant;

namespace {

// Turns the thrown error into its text so that refusals can be compared like results. Another type
// of exception is not caught and fails the test.
std::string failure(std::string_view password, std::string_view server) {
    try {
        MailPassword::prepare(password, server);
    } catch (const BrevantError& error) {
        return error.what();
    }
    return "(no failure)";
}

// The server decides which text an empty password gets. The line break text below is for servers
// other than Gmail's, since for those two hosts line breaks are removed along with the other white
// space.
const std::string kGoogle = "Enter your Google app password.";
const std::string kOther = "Enter a mail password or app password.";
const std::string kLineBreak =
    "The pasted mail password includes a line break. Remove the extra line break and try again.";

} // namespace

TEST(MailPassword, GmailPasswordsLoseEveryWhiteSpace) {
    struct Case {
        std::string password, server, expected;
    };
    // The server name is compared without outer white space and without regard to case, but as a
    // whole: "gmail.com" and "imap.gmail.com.example.com" both count as other servers.
    for (const auto& c : std::vector<Case>{
             {"abcd efgh ijkl mnop", "imap.gmail.com", "abcdefghijklmnop"},
             {"abcd efgh ijkl mnop\n", "smtp.gmail.com", "abcdefghijklmnop"},
             {"\tab\u00a0cd\r\nef\u2028gh ", "smtp.gmail.com", "abcdefgh"},
             {"abcd efgh", "  IMAP.Gmail.COM \n", "abcdefgh"},
             // Any other server: the text exactly as typed.
             {" secret ", "imap.example.com", " secret "},
             {"pa ss", "gmail.com", "pa ss"},
             {"pa ss", "imap.gmail.com.example.com", "pa ss"},
             {"\"q\\:", "smtp.example.com", "\"q\\:"},
         }) {
        EXPECT_EQ(MailPassword::prepare(c.password, c.server), c.expected)
            << c.password << " for " << c.server;
    }
}

TEST(MailPassword, EmptyOrBrokenPasswordsAreRefused) {
    EXPECT_EQ(failure("", "imap.gmail.com"), kGoogle);
    // For Gmail the check for an empty password comes after white space is removed, so blanks
    // alone are refused too.
    EXPECT_EQ(failure("   \n ", "smtp.gmail.com"), kGoogle);
    EXPECT_EQ(failure("", "imap.example.com"), kOther);
    EXPECT_EQ(failure("secret\n", "imap.example.com"), kLineBreak);
    EXPECT_EQ(failure("sec\r\nret", "imap.example.com"), kLineBreak);
    // The last three take more than one byte in UTF-8, so a check of single bytes for "\\n" and
    // "\\r" would miss them.
    for (const char* lineBreak : {"\n", "\x0b", "\x0c", "\r", "\u0085", "\u2028", "\u2029"})
        EXPECT_EQ(failure(std::string("a") + lineBreak + "b", "mail.example.com"), kLineBreak) << lineBreak;
    // Spaces alone are a password for other servers.
    EXPECT_EQ(MailPassword::prepare("   ", "imap.example.com"), "   ");
}

TEST(MailProgress, TitlesAndFractions) {
    EXPECT_EQ(MailProgress::importing(3, 10).title(), "Importing messages: 3 of 10");
    EXPECT_EQ(MailProgress::importing(1200, 15000).title(), "Importing messages: 1200 of 15000");
    EXPECT_EQ(MailProgress::connecting().title(), "Connecting to your mail server\u2026");
    EXPECT_EQ(MailProgress::securing().title(), "Securing the connection\u2026");
    EXPECT_EQ(MailProgress::signingIn().title(), "Signing in to your mail account\u2026");
    EXPECT_EQ(MailProgress::openingFolder().title(), "Opening the selected folder\u2026");
    EXPECT_EQ(MailProgress::searching().title(), "Finding recent messages\u2026");

    // Counts outside the range are held between 0 and 1, so 12 of 10 gives 1.0. A total of zero or
    // less gives no fraction at all, which also avoids dividing by zero.
    EXPECT_EQ(MailProgress::importing(3, 10).fraction(), 0.3);
    EXPECT_EQ(MailProgress::importing(12, 10).fraction(), 1.0);
    EXPECT_EQ(MailProgress::importing(-2, 10).fraction(), 0.0);
    EXPECT_EQ(MailProgress::importing(0, 0).fraction(), std::nullopt);
    EXPECT_EQ(MailProgress::importing(1, -1).fraction(), std::nullopt);
    EXPECT_EQ(MailProgress::connecting().fraction(), std::nullopt);
}

TEST(MailProgress, EqualityLooksAtTheNumbersOfImportsOnly) {
    EXPECT_EQ(MailProgress::importing(1, 2), MailProgress::importing(1, 2));
    EXPECT_NE(MailProgress::importing(1, 2), MailProgress::importing(1, 3));
    // Neither of these has a fraction, yet they differ, because the stage is compared as well as
    // the numbers.
    EXPECT_NE(MailProgress::importing(0, 0), MailProgress::connecting());
    EXPECT_EQ(MailProgress::securing(), MailProgress::securing());
    EXPECT_NE(MailProgress::securing(), MailProgress::signingIn());
}
