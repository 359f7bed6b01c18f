/*
 * Builds a fixed page for one destination: a title at the top, an icon with a short notice under
 * it, and empty space below. Everything is set in the constructor, so later publishes of the model
 * change nothing here.
 */
#include "Placeholders.h"

#include "Components/Buttons.h"
#include "Components/Fonts.h"
#include "Components/Palette.h"
#include "Components/Surfaces.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace brevant::views {

namespace {

Symbol placeholdersSymbolOf(Destination destination) {
    switch (destination) {
    case Destination::today:
        return Symbol{"sun.max"};
    case Destination::ask:
        return Symbol{"sparkle"};
    case Destination::people:
        return Symbol{"person.2"};
    case Destination::watches:
        return Symbol{"waveform.path"};
    case Destination::scheduled:
        return Symbol{"clock"};
    }
    // Reached only by a value that no case names; it falls back to the icon of `today`.
    return Symbol{"sun.max"};
}

} // namespace

PlaceholderScreen::PlaceholderScreen(AppModel& model, Destination destination, QWidget* parent)
    : Screen(model, parent) {
    QString title = QString::fromStdString(std::string(rawValue(destination)));
    setAccessibleName(title);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(38, 34, 38, 24);
    stack->setSpacing(24);
    stack->addWidget(new PageTitle(title, std::nullopt, this));
    stack->addWidget(new EmptyContent(placeholdersSymbolOf(destination), title,
                                      "This page arrives in a later version of Brevant.", this));
    // The stretch takes up the spare height and keeps the content at the top.
    stack->addStretch(1);
}

} // namespace brevant::views
