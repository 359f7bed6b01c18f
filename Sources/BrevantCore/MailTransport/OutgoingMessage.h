#pragma once

// The text of an outgoing message as the SMTP delivery uploads it: RFC 5322
// headers, the subject as RFC 2047 encoded words, and the body in UTF-8 under
// base64, either as one plain-text part or, when the body uses the draft
// markup, as a plain-text and HTML alternative. Lines end with CR LF.

#include "Platform/Date.h"
#include "Platform/UUID.h"

#include <string>
#include <string_view>

namespace brevant::OutgoingMessage {

// Lines of base64 in the body are at most this long.
inline constexpr std::size_t kBodyLineLength = 76;
// An encoded word is at most this long (RFC 2047).
inline constexpr std::size_t kEncodedWordLength = 75;

// The base64 of the text's UTF-8 bytes in lines of 76 characters joined by
// CR LF, without a line break after the last line.
std::string encodedBody(std::string_view text);

// The "Subject:" header: one encoded word when it fits, else several encoded
// words of whole characters folded with CR LF and a space. No final line break.
std::string subjectHeader(std::string_view subject);

// What follows "@" in the message id: the part of the sender address after its
// last "@", or the whole address when it has none.
std::string messageIDDomain(std::string_view sender);

// The complete message for one sender and one recipient (bare addresses),
// dated `now`, with the given identifiers for the message id and the boundary.
std::string make(std::string_view sender, std::string_view recipient, std::string_view subject,
                 std::string_view body, Date now, const UUID& messageID, const UUID& boundary);

// The same, with the current time and fresh identifiers.
std::string make(std::string_view sender, std::string_view recipient, std::string_view subject,
                 std::string_view body, const Clock& clock = Clock::system());

} // namespace brevant::OutgoingMessage
