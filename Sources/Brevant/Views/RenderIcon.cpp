// Draws the app icon (the envelope rocket on the app's dark tile) into a
// 256 × 256 PNG: `brevant-render-icon OUTPUT.png`.

#include "EnvelopeRocket.h"
#include "Components/Palette.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>

// Exits with 2 when the argument count is wrong, 1 when the image can't be saved and 0 on success.
// The application object comes first, and takes the options Qt knows out of `argv` before the
// count is checked.
int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fputs("usage: brevant-render-icon OUTPUT.png\n", stderr);
        return 2;
    }
    using namespace brevant::views;
    QImage icon(256, 256, QImage::Format_ARGB32_Premultiplied);
    icon.fill(Qt::transparent);
    QPainter painter(&icon);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath tile;
    tile.addRoundedRect(QRectF(8, 8, 240, 240), 54, 54);
    QLinearGradient fill(QPointF(8, 8), QPointF(248, 248));
    fill.setColorAt(0, Palette::elevated());
    fill.setColorAt(1, Palette::background());
    painter.fillPath(tile, fill);
    painter.setPen(QPen(Palette::at(Palette::line(), 0.9), 2));
    painter.drawPath(tile);
    painter.save();
    // Maps a 300-unit square onto the tile: 300 × 0.8 + 8 = 248, its far edge.
    painter.translate(8, 8);
    painter.scale(240.0 / 300.0, 240.0 / 300.0);
    EnvelopeRocket::draw(painter, 0);
    painter.restore();
    // The painter outlives the save below, so drawing is ended explicitly first.
    painter.end();
    return icon.save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
}
