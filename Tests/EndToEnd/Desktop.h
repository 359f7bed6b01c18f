#pragma once

// What a person does with windows on the desktop, for a session without a
// window manager (every window opens at the screen's corner, over the ones
// before it, and has no title bar).

#include <string>

namespace brevant::testing {

// Moves the top-level window of that title to (x, y) on the screen, as a
// person drags it aside; true when one was found.
bool moveWindow(const std::string& title, int x, int y);

} // namespace brevant::testing
