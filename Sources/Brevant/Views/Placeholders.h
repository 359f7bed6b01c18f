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

} // namespace brevant::views
