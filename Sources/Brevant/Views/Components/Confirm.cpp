#include "Confirm.h"

#include "Palette.h"

#include <QPushButton>

namespace brevant::views {

QMessageBox* confirm(QWidget* parent, const QString& title, const QString& message, const QString& action,
                     std::function<void()> accepted) {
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
    box->setDefaultButton(act);
    box->setEscapeButton(cancel);
    QObject::connect(box, &QMessageBox::buttonClicked, box, [box, act, accepted = std::move(accepted)](auto* button) {
        if (button == act && accepted) accepted();
        (void)box;
    });
    box->open();
    return box;
}

} // namespace brevant::views
