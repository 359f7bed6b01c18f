#pragma once

// The one confirmation of the app: a window-modal question with one action
// and Cancel. `accepted` runs only when the action is chosen; nothing runs on
// Cancel, Escape or closing. The dialog deletes itself when it closes.

#include <QMessageBox>
#include <QString>

#include <functional>

namespace brevant::views {

QMessageBox* confirm(QWidget* parent, const QString& title, const QString& message, const QString& action,
                     std::function<void()> accepted);

} // namespace brevant::views
