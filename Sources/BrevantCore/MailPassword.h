#pragma once

// Two small pieces every mail operation shares: the cleaning of a password the
// user typed or pasted, and the named steps of an operation's progress.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brevant {

namespace MailPassword {

// The password to send to `server` (the IMAP or SMTP host it is for). For
// Gmail's two servers every white-space character is removed (app passwords
// are shown in groups); any other server gets the text unchanged. Throws
// BrevantError when nothing is left or a line break remains.
std::string prepare(std::string_view password, std::string_view server);

} // namespace MailPassword

// One step of a mail operation, with the sentence the status line shows.
struct MailProgress {
    enum class Step { importing, connecting, securing, signingIn, openingFolder, searching };

    Step step = Step::connecting;
    // Only for `importing`: messages imported so far out of the number to import.
    std::int64_t completed = 0;
    std::int64_t total = 0;

    static MailProgress importing(std::int64_t completed, std::int64_t total) {
        return {Step::importing, completed, total};
    }
    static MailProgress connecting() { return {Step::connecting}; }
    static MailProgress securing() { return {Step::securing}; }
    static MailProgress signingIn() { return {Step::signingIn}; }
    static MailProgress openingFolder() { return {Step::openingFolder}; }
    static MailProgress searching() { return {Step::searching}; }

    std::string title() const;
    // How far an import has come (0...1); none for other steps and empty imports.
    std::optional<double> fraction() const;

    friend bool operator==(const MailProgress& a, const MailProgress& b) {
        if (a.step != b.step) return false;
        return a.step != Step::importing || (a.completed == b.completed && a.total == b.total);
    }
};

} // namespace brevant
