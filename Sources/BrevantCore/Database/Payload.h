#pragma once

// Reading the stored JSON of a message quickly. Opening a workspace reads
// every payload, and the general JSON reader builds a whole document first; this
// reader fills the record in one pass over the text.

#include "Models/MailMessage.h"

#include <optional>
#include <string_view>

namespace brevant {

// The message of a payload in the form the knowledge base writes, or absent
// when the text is anything else (then the general reader decides, with its
// errors). Whenever it gives a message, decodeJSON<MailMessage> gives the same.
std::optional<MailMessage> readPayloadFast(std::string_view json);
// The same into `out`, which must be a default record: false when the text is
// not in that form (then `out` holds whatever was read before).
bool readPayloadFast(std::string_view json, MailMessage& out);

// readPayloadFast, else decodeJSON<MailMessage> (which throws JsonError).
MailMessage readPayload(std::string_view json);
// The same into `out`, which must be a default record.
void readPayload(std::string_view json, MailMessage& out);

} // namespace brevant
