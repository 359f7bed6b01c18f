#pragma once

// The draft block of an answer, and the light markup of draft bodies: links
// written as [label](address), **bold**, and *italic* or _italic_.

#include "MailDraft.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brevant {

namespace DraftProposal {

struct Extracted {
    // The answer without the block, or a short notice when nothing else is left.
    std::string text;
    std::optional<MailDraft> draft;
    // The number of an evidence message to forward.
    std::optional<std::int64_t> forward;
    friend bool operator==(const Extracted&, const Extracted&) = default;
};

// Reads the one "brevant-draft" block of an answer. An answer without one
// comes back unchanged. Throws BrevantError for more than one block, a block
// that is not a draft, or a draft with an invalid recipient or subject.
Extracted extract(std::string_view answer);

} // namespace DraftProposal

namespace DraftFormat {

// The line that starts a forwarded message; a forward always goes out as plain text.
inline constexpr std::string_view kForwardMarker = "---------- Forwarded message ---------";

// Whether the body uses markup that changes its rendering.
bool isFormatted(std::string_view body);
// The body with its markup turned into plain text.
std::string plain(std::string_view body);
// The body as a complete HTML document.
std::string html(std::string_view body);
// The text with "&", "<", ">" and '"' written as character references.
std::string escapeHTML(std::string_view value);

} // namespace DraftFormat

} // namespace brevant
