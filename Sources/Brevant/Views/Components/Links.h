#pragma once

// Links in mail and AI text: only http, https and mailto addresses are live.
// A link shows its full address as a tooltip and is checked again when
// clicked; any other scheme does nothing.

#include <QString>

namespace brevant {
class AppModel;
}

namespace brevant::views::Links {

// Whether the address's scheme (in any case) is http, https or mailto.
bool isOpenable(const QString& address);
// Hands an openable address to the model's URL opener; false (and nothing
// opened) for any other.
bool open(AppModel& model, const QString& address);

} // namespace brevant::views::Links
