#pragma once

// The app-wide look that no single widget draws: the Fusion style, the dark
// palette of the standard widgets (menus, dialogs, tooltips) and thin dark
// scroll bars. Called once, after the QApplication exists.

class QApplication;

namespace brevant::views {

void applyAppStyle(QApplication& app);

} // namespace brevant::views
