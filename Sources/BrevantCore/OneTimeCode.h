#pragma once

// Two analysers that find, without any AI, the mail a user wants to act on
// within seconds: a sign-in (one-time) code, and a password-reset or
// verification mail with the link to open. Pure functions; they never throw,
// never touch the network and never open anything.

#include "Models/MailMessage.h"
#include "Platform/Json.h"
#include "Platform/Regex.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace brevant {

namespace OneTimeCode {

// How long a detected code is offered, in seconds; only mail younger than
// this is worth scanning.
inline constexpr double lifetime = 900;

// The gate: a message whose subject and first 4000 body characters both lack
// it has no code.
const Regex& context();
// The two code patterns, in the order they are tried: a keyword before the
// code, then the code before "is your … code".
const std::array<Regex, 2>& patterns();

// The digits of the sign-in code in the subject or the body (subject first),
// or nothing.
std::optional<std::string> find(std::string_view subject, std::string_view body);
// The same over a message's subject and body.
std::optional<std::string> find(const MailMessage& message);

} // namespace OneTimeCode

namespace ResetLink {

// What a link mail asks for. The raw value is the label under which the link
// is announced to the user.
enum class Kind { reset, verify };

} // namespace ResetLink

BREVANT_ENUM_CASES(ResetLink::Kind, {ResetLink::Kind::reset, "Password reset"},
                   {ResetLink::Kind::verify, "Verification link"});

namespace ResetLink {

// A password reset or recovery mail (checked on the subject and the start of the body).
const Regex& resetContext();
// A mail asking to verify or confirm something, or carrying a magic sign-in
// link (checked on the subject alone).
const Regex& verifyContext();
// Labels of links that are never the wanted one.
const Regex& other();

// The kind of link mail, or nothing. A mail fitting both kinds is a reset.
std::optional<Kind> kind(std::string_view subject, std::string_view body);

// A link to show the user: always an https address, with its host so the
// screen can say where it leads.
struct Link {
    // The address as the mail gives it ("&amp;" decoded), trimmed.
    std::string url;
    // The host name, lower-cased.
    std::string host;
    friend bool operator==(const Link&, const Link&) = default;
};

// The link to open in a mail of the kind: the first fitting anchor of the
// HTML, else the first fitting bare https address of the plain text.
std::optional<Link> find(std::optional<std::string_view> html, std::string_view text, Kind kind);

} // namespace ResetLink

} // namespace brevant
