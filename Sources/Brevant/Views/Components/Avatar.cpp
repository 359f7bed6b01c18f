/*
 * Paints initials over a faint gradient disc, with tint and text taken from the person last given
 * to `setPerson`.
 */
#include "Avatar.h"

#include "Fonts.h"
#include "Palette.h"

#include "Models/Models.h"

#include <QPainter>

#include <cmath>

namespace brevant::views {

Avatar::Avatar(const Person& person, double size, QWidget* parent) : QWidget(parent), size_(size) {
    // The widget rounds up to whole pixels, while painting uses the exact `size_`: 28.5 gives a
    // widget of 29 and a circle of 28.5.
    int side = static_cast<int>(std::ceil(size));
    setFixedSize(side, side);
    setPerson(person);
}

void Avatar::setPerson(const Person& person) {
    // Null initials mean that nobody has been set yet, so the first call goes through even for a
    // person with empty fields.
    if (person.email == email_ && person.name == name_ && !initials_.isNull()) return;
    email_ = person.email;
    name_ = person.name;
    initials_ = QString::fromStdString(person.initials());
    if (initials_.isNull()) initials_ = QString("");
    setAccessibleName(QString::fromStdString(person.name));
    update();
}

QColor Avatar::tint(const std::string& email) {
    unsigned sum = 0;
    // Summing unsigned bytes keeps non-ASCII addresses independent of the platform's `char`. For
    // "ab", 97 + 98 = 195 leaves 3, the last colour.
    for (unsigned char byte : email)
        sum += byte;
    switch (sum % 4) {
    case 0:
        return Palette::accent();
    case 1:
        return Palette::violet();
    case 2:
        return Palette::signal();
    default:
        return QColor::fromRgbF(0.86f, 0.69f, 0.86f);
    }
}

void Avatar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QColor colour = tint();
    QRectF box(0, 0, size_, size_);
    QLinearGradient fill(box.topLeft(), box.bottomRight());
    fill.setColorAt(0, Palette::at(colour, 0.16));
    fill.setColorAt(1, Palette::at(colour, 0.04));
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawEllipse(box);
    painter.setPen(QPen(Palette::at(colour, 0.23), 0.7));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(box.adjusted(0.35, 0.35, -0.35, -0.35));
    painter.setFont(Fonts::rounded(0.29 * size_, QFont::Medium));
    painter.setPen(colour);
    painter.drawText(box, Qt::AlignCenter, initials());
}

} // namespace brevant::views
