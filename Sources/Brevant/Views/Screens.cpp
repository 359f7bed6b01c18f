/*
 * Maps each destination, sheet and window to the concrete widget that shows it, so callers need
 * only Screens.h and not the headers of the views.
 */
#include "Screens.h"

#include "ChatView.h"
#include "ComposeSheet.h"
#include "OnboardingView.h"
#include "PeopleView.h"
#include "Placeholders.h"
#include "ScheduledView.h"
#include "TodayView.h"
#include "UsageMeterView.h"
#include "WatchesView.h"
#include "ConnectionsView/SettingsView.h"

namespace brevant::views {

Screen* makeScreen(AppModel& model, Destination destination, QWidget* parent) {
    switch (destination) {
    case Destination::today:
        return new TodayView(model, parent);
    case Destination::ask:
        return new ChatView(model, parent);
    case Destination::people:
        return new PeopleView(model, parent);
    case Destination::watches:
        return new WatchesView(model, parent);
    case Destination::scheduled:
        return new ScheduledView(model, parent);
    }
    // The switch has no default, so a compiler can warn about a destination without a case; at run
    // time such a value gets the placeholder.
    return new PlaceholderScreen(model, destination, parent);
}

QDialog* makeComposeSheet(AppModel& model, QWidget* parent) {
    return new ComposeSheet(model, parent);
}

QDialog* makeOnboardingSheet(AppModel& model, QWidget* parent) {
    return new OnboardingView(model, parent);
}

QWidget* makeSettingsWindow(AppModel& model) {
    // Made without a parent, which makes it a top-level window and leaves its deletion to the
    // caller.
    return new SettingsView(model);
}

QWidget* makeUsageMeter(AppModel& model, QWidget* parent) {
    return new UsageMeterView(model, parent);
}

} // namespace brevant::views
