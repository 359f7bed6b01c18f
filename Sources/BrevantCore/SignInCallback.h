#pragma once

// The browser's sign-in callback as a later start of the app hands it to the
// running one: the address given on the command line, sent over a local
// socket as one line. Pure functions, usable from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brevant::SignInCallback {

// The longest address accepted (a redirect with a code and a state is far shorter).
inline constexpr std::size_t kMaxBytes = 8192;

// True when the text is an address of the scheme (compared without case):
// valid UTF-8 of at most kMaxBytes, "<scheme>:" first, no space or control character.
bool isCallback(std::string_view text, std::string_view scheme);

// What is sent for an address: the address and a line feed.
std::string frame(std::string_view address);

// The address in what was received: the text up to the first line feed, when
// it is a callback of the scheme; nothing for anything else (no line feed yet,
// too long, another scheme).
std::optional<std::string> read(std::string_view received, std::string_view scheme);

} // namespace brevant::SignInCallback
