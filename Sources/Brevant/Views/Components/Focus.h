#pragma once

// Where the keyboard focus is shown and where it goes when its control leaves.
//
// A focus ring is drawn only for focus that came from the keyboard (Tab,
// Shift+Tab, a shortcut), as desktop toolkits do: a click hides it until the
// keyboard moves the focus again.
//
// When the focused control (or a row or card holding it) is hidden, deleted
// or disabled, the focus goes to its neighbour: the next control of the same
// group in Tab order, else the one before it, else the next group up; failing
// all, the group itself. The move neither scrolls nor turns a ring on.
// Hiding and deferred deletion are caught on their own; the app's buttons
// catch being disabled; code that deletes a widget outright calls
// `moveFocusOutOf` first.

class QWidget;

namespace brevant::views {

// Starts following how the focus moves (once per application; the app style
// does it).
void trackKeyboardFocus();

// Whether `widget` has the focus and it came from the keyboard.
bool showsFocusRing(const QWidget* widget);

// If the focus is in `leaving` (or is it), hands it to a neighbour outside
// `leaving` and returns true; otherwise leaves it alone and returns false.
bool moveFocusOutOf(QWidget* leaving);

} // namespace brevant::views
