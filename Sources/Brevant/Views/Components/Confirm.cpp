/*
 * Builds the box on the heap, dresses its two buttons by role and returns at once, while the
 * question is still open. The answer arrives later through the click handler.
 */
#include "Confirm.h"

#include "Palette.h"

#include <QPalette>
#include <QPushButton>

namespace brevant::views {

QMessageBox* confirm(QWidget* parent, const QString& title, const QString& message, const QString& action,
                     std::function<void()> accepted, ConfirmRole role) {
    auto* box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setObjectName("confirmation");
    box->setWindowTitle(title);
    box->setText(title);
    box->setInformativeText(message);
    box->setIcon(QMessageBox::NoIcon);
    QPushButton* act = box->addButton(action, QMessageBox::AcceptRole);
    act->setAccessibleName(action);
    QPushButton* cancel = box->addButton(QMessageBox::Cancel);
    cancel->setAccessibleName("Cancel");
    if (role == ConfirmRole::destructive) {
        QPalette colours = act->palette();
        colours.setColor(QPalette::ButtonText, Palette::error());
        colours.setColor(QPalette::Button, Palette::at(Palette::error(), 0.16));
        act->setPalette(colours);
        // Return and the first focus land on Cancel.
        box->setDefaultButton(cancel);
    } else {
        box->setDefaultButton(act);
    }
    box->setEscapeButton(cancel);
    // The signal fires for Cancel as well, so comparing with `act` is what keeps `accepted` from
    // running then. An empty `accepted` is allowed: the box just closes.
    QObject::connect(box, &QMessageBox::buttonClicked, box, [box, act, accepted = std::move(accepted)](auto* button) {
        if (button == act && accepted) accepted();
        (void)box;
    });
    box->open();
    // The pointer dangles once the box has closed and deleted itself, so a caller that keeps it
    // needs a `QPointer`.
    return box;
}

} // namespace brevant::views
