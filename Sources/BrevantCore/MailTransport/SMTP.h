#pragma once

// Outgoing mail of IMAP/SMTP accounts: the message is written to a private
// temporary file and uploaded by the curl command-line tool, which speaks SMTP
// over TLS or STARTTLS and signs in. The password reaches curl only on its
// standard input, and curl's error output is cleaned of it before any of it is
// shown.

#include "Models/MailAccount.h"
#include "Platform/TrustStore.h"
#include "ProcessRunner.h"

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace brevant::SMTP {

inline constexpr std::string_view kCurlPath = "/usr/bin/curl";
// curl's own limit for a send, in seconds; the process gets 5 seconds more.
inline constexpr double kSendTimeout = 45;
inline constexpr double kProcessExtra = 5;

// What a send needs besides the message: the runner, the optional CA
// certificate the server is checked against (the app leaves it absent and
// uses the system's trust store), and where curl and the temporary folder are.
struct Delivery {
    ProcessRunner* runner = &ProcessRunner::shared();
    std::optional<std::string> certificate;
    std::string curl = std::string(kCurlPath);
    // Empty: the user's temporary folder ($TMPDIR, else /tmp).
    std::string temporaryFolder;
    double timeout = kSendTimeout;
};

namespace Messages {
inline constexpr std::string_view kInvalidDraft =
    "Enter one valid recipient, a single-line subject, and a message.";
inline constexpr std::string_view kInvalidUser = "Invalid mail username.";
inline constexpr std::string_view kUntrusted =
    "The server\u2019s TLS certificate could not be verified. Check the hostname and certificate.";
inline constexpr std::string_view kLoginRejected =
    "The server rejected the login. Check the username and use an app password for Gmail or iCloud.";
} // namespace Messages

// Hands one message to the account's outgoing server; returns once the server
// accepted it. Throws BrevantError for invalid settings, password or draft and
// for every failure curl reports, Cancelled when `stop` is requested. No file
// is left behind on any path. (Accounts of the hosted service send through the
// service instead; the transport routes them there.)
void send(const Delivery& delivery, const MailAccount& account, std::string_view password,
          std::string_view recipient, std::string_view subject, std::string_view body,
          std::stop_token stop = {});

// Throws the draft sentence unless the recipient is one bare valid address,
// the subject has no line break and the body is not empty.
void checkDraft(std::string_view recipient, std::string_view subject, std::string_view body);

// "smtps://host:port" for TLS, "smtp://host:port" for STARTTLS.
std::string serverURL(const MailAccount& account);

// A value in double quotes as curl's configuration reads it.
std::string quoted(std::string_view value);

// The authorities curl checks the server against: the delivery's own
// certificate when it has one, else the system's trust store wherever the
// environment moves it, as every other connection of the app trusts it.
using Authorities = trust::Authorities;
Authorities authorities(const std::optional<std::string>& certificate);

// The configuration text curl reads from standard input.
std::string configuration(std::string_view url, std::string_view user, std::string_view password,
                          const Authorities& trusted);

// curl's arguments for a transfer limited to `timeout` seconds, then `options`.
std::vector<std::string> arguments(double timeout, const std::vector<std::string>& options);

// Runs curl against `url`; the result when it exited with 0, else the sentence
// for its status with the password taken out of its error text.
ProcessResult request(const Delivery& delivery, std::string_view url, std::string_view user,
                      std::string_view password, const std::vector<std::string>& options, double timeout,
                      std::stop_token stop = {});

// The message of a failed curl run (status not 0), the password redacted.
std::string failureMessage(int status, std::string_view error, std::string_view password);

// The user's temporary folder.
std::string temporaryDirectory();

// Removes the private folders of sends that ended with the app before they
// could remove them ("brevant-send-" and an id, as send() names them) from
// `folder`: only folders of this user, not links, and only those last changed
// more than `olderThan` seconds ago, so that a send another Brevant of this
// user is making right now keeps its file. Nothing else is touched.
void removeLeftoverSendFolders(const std::string& folder, double olderThan);

} // namespace brevant::SMTP
