#pragma once

// Stand-ins for the screens and sheets that later versions bring: each shows
// its page title and says it is not there yet, so the window around it can
// be used and tested. The root view makes them through Screens.h.

#include "Screen.h"

#include <QDialog>

namespace brevant::views {

class PlaceholderScreen final : public Screen {
    Q_OBJECT

public:
    PlaceholderScreen(AppModel& model, Destination destination, QWidget* parent = nullptr);
    void sync(Aspects) override {}
};

// The first-run sheet's stand-in: only its own button closes it.
class OnboardingPlaceholder final : public QDialog {
    Q_OBJECT

public:
    OnboardingPlaceholder(AppModel& model, QWidget* parent = nullptr);

protected:
    void reject() override {}
};

// The Settings window's stand-in.
class SettingsPlaceholder final : public QWidget {
    Q_OBJECT

public:
    SettingsPlaceholder(AppModel& model, QWidget* parent = nullptr);
};

} // namespace brevant::views
