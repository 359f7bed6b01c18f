#pragma once

// What the assistant's prompts share: text from mail, or written by the AI
// from mail, that has to stand on one of a prompt's instruction lines.

#include <cstddef>
#include <string>
#include <string_view>

namespace brevant::prompts {

// The text on one line: each run of line breaks and tabs becomes one space,
// and other control and format characters (bidirectional overrides, escape
// sequences, …) are left out, so that inserted text cannot start a line of
// its own or hide what it says. Everything else is kept (bytes that are not
// UTF-8 become U+FFFD).
std::string oneLine(std::string_view text);

// Text from mail, or written by the AI from mail, as a block the prompt
// declares as data: "<tag>", the text on one line cut to `limit` characters,
// "</tag>". A closing tag of that name inside the text is made harmless, so
// the text cannot end its block and read as the user's words.
std::string dataBlock(std::string_view tag, std::string_view text, std::size_t limit);

} // namespace brevant::prompts
