#pragma once

// One message of the local knowledge base, and the parsed form of a freshly
// downloaded original (its HTML, inline images and attached files).

#include "Models/Meeting.h"
#include "Platform/Date.h"
#include "Platform/Json.h"
#include "Platform/UUID.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevant {

struct MailMessage {
    // "<ACCOUNT-UUID>/<mailbox>/<uidvalidity>/<uid>", "<ACCOUNT-UUID>/veltro/<remote id>" or "demo-<n>".
    std::string id;
    UUID accountID;
    // IMAP UID; 0 for hosted-service mail; the sample number for sample mail.
    std::int64_t uid = 0;
    // The sender's address, lower-cased.
    std::string sender;
    // The sender's display name; empty when there is none.
    std::string senderName;
    // The decoded To header as one text.
    std::string recipients;
    std::string subject;
    // The cleaned plain text, at most 80,000 characters.
    std::string body;
    Date date;
    // Names of the attached files, in part order.
    std::vector<std::string> attachments;
    std::optional<std::int64_t> imageCount;
    std::optional<std::string> cc;
    std::optional<bool> automated;
    std::optional<bool> calendarInvite;
    std::optional<Unsubscribe> unsubscribe;
    std::optional<Meeting> meeting;

    // `senderName` when not empty, else `sender` (not trimmed).
    const std::string& displayName() const;

    Json toJson() const;
    static MailMessage fromJson(const JsonObject& object);

    friend bool operator==(const MailMessage&, const MailMessage&) = default;
};

// An inline image of a downloaded original.
struct MailImage {
    std::string name;
    // The MIME type.
    std::string type;
    // The Content-ID by which the HTML refers to the image.
    std::optional<std::string> contentID;
    // The decoded bytes.
    std::string data;

    // The MIME types that count as inline images, in this order.
    static constexpr std::array<std::string_view, 4> types = {"image/jpeg", "image/png", "image/gif",
                                                              "image/webp"};

    // "data:<type>;base64,<data>".
    std::string dataURI() const;

    friend bool operator==(const MailImage&, const MailImage&) = default;
};

// A file name from mail made safe to write into a folder or show in one
// line: the last path component, separators, control, format and
// line-break characters replaced by "-", dots and blanks trimmed, at most
// 200 characters and 255 UTF-8 bytes (the extension kept), "Attachment"
// when nothing is left.
std::string safeFileName(std::string_view name);

// An attached file of a downloaded original; identified by `index`.
struct MailFile {
    // Position of the file's name in the message's `attachments` (from 0).
    std::int64_t index = 0;
    // The file name as the message gives it.
    std::string name;
    // The MIME type.
    std::string type;
    // The decoded bytes.
    std::string data;

    // A name safe to write into a folder: the last path component, separators
    // and control characters replaced by "-", dots and blanks trimmed, at most
    // 200 characters and 255 UTF-8 bytes (the extension kept), "Attachment"
    // when nothing is left.
    std::string safeName() const;

    friend bool operator==(const MailFile&, const MailFile&) = default;
};

// A downloaded original, parsed. Never stored.
struct MailContent {
    // The whole cleaned plain text (no length limit).
    std::string text;
    // The first HTML body, when there is one.
    std::optional<std::string> html;
    std::vector<MailImage> images;
    std::vector<MailFile> files;

    // The readable text of the attached files for the AI: "[name]\n<text>"
    // per file with text (PDF and text files), separated by blank lines.
    // Empty when no file has text.
    std::string attachmentText() const;

    friend bool operator==(const MailContent&, const MailContent&) = default;
};

} // namespace brevant
