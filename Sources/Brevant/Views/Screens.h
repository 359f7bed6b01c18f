#pragma once

// Where the root view gets each destination's screen and each sheet. A later
// screen replaces its placeholder here, in one line.

#include "Screen.h"

#include <QDialog>

namespace brevant::views {

// A fresh screen for the destination (made when it is chosen, dropped when
// another is chosen).
Screen* makeScreen(AppModel& model, Destination destination, QWidget* parent);
// The compose sheet: it closes itself (finished) when done.
QDialog* makeComposeSheet(AppModel& model, QWidget* parent);
// The first-run sheet: only its own buttons close it.
QDialog* makeOnboardingSheet(AppModel& model, QWidget* parent);
// The Settings window (a top-level window, made once).
QWidget* makeSettingsWindow(AppModel& model);
// The weekly AI usage meter, as the AI tab and the first-run sheet place it.
QWidget* makeUsageMeter(AppModel& model, QWidget* parent);

} // namespace brevant::views
