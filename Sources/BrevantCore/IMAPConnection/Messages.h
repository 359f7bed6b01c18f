/*
 * Gives the IMAP client one fixed set of English sentences for its failures, from resolving the
 * host through TLS, login and requests to waiting for new mail. Each constant is a view of a
 * string literal, so it needs no allocation, stays valid for the whole run and can be kept without
 * copying. Being inline, the constants can be included in many source files and still have one
 * definition each.
 */
#pragma once

// The sentences the IMAP client fails with.

#include <string_view>

namespace brevant::imapmessages {

inline constexpr std::string_view kHostNotResolved = "The IMAP hostname could not be resolved.";
inline constexpr std::string_view kCouldNotConnect =
    "Could not connect to the IMAP server. Check the hostname, port, and network.";
inline constexpr std::string_view kTimedOut =
    "The IMAP server timed out. Check your connection and try again.";
inline constexpr std::string_view kTLSInitFailed = "Could not initialize a secure mail connection.";
// The two literals are joined at compile time, so the space after "be" is what keeps "be verified"
// apart. The escaped apostrophe takes three bytes in UTF-8, so size() is larger than the number of
// characters shown.
inline constexpr std::string_view kTLSNotVerified =
    "The IMAP server\u2019s TLS certificate or handshake could not be "
    "verified. Check the hostname and certificate.";
inline constexpr std::string_view kClosedUnexpectedly =
    "The IMAP connection closed unexpectedly. Please try syncing again.";
inline constexpr std::string_view kOversizedResponse = "The IMAP server returned an oversized response.";
inline constexpr std::string_view kMessageTooLarge = "The IMAP server exceeded the message size limit.";
inline constexpr std::string_view kTooManyLines = "The IMAP server returned too many response lines.";
inline constexpr std::string_view kNoGreeting = "The server did not return an IMAP greeting.";
inline constexpr std::string_view kTLSBoundary = "Unexpected data at the IMAP TLS boundary.";
inline constexpr std::string_view kLoginRejected =
    "The server rejected the login. Check the username and app password.";
inline constexpr std::string_view kRequestRejected =
    "The IMAP server rejected the request. Check the folder name and server permissions.";
inline constexpr std::string_view kNoMailboxIdentity =
    "The IMAP server did not provide a stable mailbox identity.";
inline constexpr std::string_view kIdleRefused = "The IMAP server refused to wait for new mail.";
inline constexpr std::string_view kIdleEnded = "The IMAP server ended waiting for new mail.";
inline constexpr std::string_view kFolderChanged =
    "The folder changed since the last sync. Sync, then try again.";

} // namespace brevant::imapmessages
