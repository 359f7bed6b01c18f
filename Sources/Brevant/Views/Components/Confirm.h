#pragma once

// The one confirmation of the app: a window-modal question with one action
// and Cancel. `accepted` runs only when the action is chosen; nothing runs on
// Cancel, Escape or closing. The dialog deletes itself when it closes.
//
// An action that removes data is `ConfirmRole::destructive`: it is drawn in
// the error colour and Cancel is the default, so Return changes nothing.

#include <QMessageBox>
#include <QString>

#include <functional>

namespace brevant::views {

enum class ConfirmRole { plain, destructive };

QMessageBox* confirm(QWidget* parent, const QString& title, const QString& message, const QString& action,
                     std::function<void()> accepted, ConfirmRole role = ConfirmRole::plain);

} // namespace brevant::views
