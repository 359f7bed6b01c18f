#pragma once

// What every screen of the main window is: a widget that builds its static
// children once and brings them up to date in `sync`, which the window calls
// with every aspect the model published (and once with all of them when the
// screen is made). `sync` is idempotent and never rebuilds a subtree that
// exists; lists reconcile their rows by key (KeyedRows).

#include "AppModel.h"

#include <QWidget>

namespace brevant::views {

// Every aspect, for a screen's first sync.
inline constexpr Aspects kAllAspects = Aspects::fromInt(0xFFFFFFFFu);

class Screen : public QWidget {
    Q_OBJECT

public:
    Screen(AppModel& model, QWidget* parent = nullptr) : QWidget(parent), model_(model) {}
    virtual void sync(Aspects aspects) = 0;

protected:
    AppModel& model_;
};

} // namespace brevant::views
