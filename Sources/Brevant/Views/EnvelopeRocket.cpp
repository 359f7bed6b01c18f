/*
 * Paints an envelope-shaped rocket in flight on a 300 by 300 grid, and the app mark, which shows
 * an icon file or, failing that, the same drawing at rest. A timer asks for about thirty repaints
 * a second; each paint turns the elapsed time into seconds for `draw`, which works out every
 * position from that number and keeps nothing between frames. `updateRunning` starts and stops the
 * timer, and is called on show, hide, window activation or deactivation, and each paint. One
 * reduced-motion flag is shared by all rockets.
 */
#include "EnvelopeRocket.h"

#include "Components/Palette.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <array>
#include <atomic>
#include <cmath>
#include <numbers>

namespace brevant::views {

namespace {

// Setting the flag repaints nothing by itself: a running timer stops at its next paint, where
// `updateRunning` reads the flag.
std::atomic<bool> reducedMotion{false};

const QColor pale() {
    return QColor::fromRgbF(0.94f, 0.98f, 1.0f);
}
const QColor blue() {
    return QColor::fromRgbF(0.24f, 0.50f, 0.69f);
}
const QColor deepBlue() {
    return QColor::fromRgbF(0.16f, 0.34f, 0.46f);
}
QColor clear() {
    return QColor(0, 0, 0, 0);
}

QPainterPath polygon(std::initializer_list<QPointF> points) {
    QPainterPath path;
    if (points.size() == 0) return path;
    auto it = points.begin();
    path.moveTo(*it);
    for (++it; it != points.end(); ++it)
        path.lineTo(*it);
    path.closeSubpath();
    return path;
}

// A linear gradient with its colours evenly spread from `from` to `to`.
QLinearGradient gradient(QPointF from, QPointF to, std::initializer_list<QColor> colours) {
    QLinearGradient made(from, to);
    int count = static_cast<int>(colours.size());
    int index = 0;
    // Three colours land at 0, 0.5 and 1. A single one goes to 0, which avoids dividing zero by
    // zero.
    for (const QColor& colour : colours)
        made.setColorAt(count == 1 ? 0 : static_cast<double>(index++) / (count - 1), colour);
    return made;
}

QPainterPath roundedRect(double x, double y, double w, double h, double r) {
    QPainterPath path;
    path.addRoundedRect(QRectF(x, y, w, h), r, r);
    return path;
}

// Takes a brush rather than a colour so that a line can fade along a gradient.
void stroke(QPainter& painter, const QPainterPath& path, const QBrush& brush, double width, Qt::PenCapStyle cap,
            Qt::PenJoinStyle join) {
    QPen pen(brush, width, Qt::SolidLine, cap, join);
    painter.strokePath(path, pen);
}

QPainterPath line(QPointF a, QPointF b) {
    QPainterPath path;
    path.moveTo(a);
    path.lineTo(b);
    return path;
}

// A soft copy of a filled shape: the shape drawn several times, widening and
// fading, which stands in for a blur of about `radius`.
void softFill(QPainter& painter, const QPainterPath& shape, const QColor& colour, double radius) {
    constexpr int kSteps = 6;
    // Goes from the widest outline to the narrowest: a radius of 12 gives pens of 24, 20, 16, 12,
    // 8 and 4. Half of each lies outside the shape, so the glow reaches 12 units and thickens
    // towards the edge. The last pen stays set on the painter, so `draw` clears it after each
    // call.
    for (int step = kSteps; step >= 1; --step) {
        double width = radius * 2 * step / kSteps;
        QColor layer = Palette::at(colour, 1.0 / kSteps);
        painter.setPen(QPen(layer, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(layer);
        painter.drawPath(shape);
    }
}

} // namespace

EnvelopeRocket::EnvelopeRocket(double size, bool animated, QWidget* parent)
    : QWidget(parent), size_(size), animated_(animated) {
    // Rounded up so that a fractional size is not cut off: 22.5 gives 23 pixels.
    int side = static_cast<int>(std::ceil(size));
    setFixedSize(side, side);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAccessibleName(QString());
    // This clock runs from construction and does not stop with the timer, so after a pause the
    // flight jumps to where it would have been.
    launchedAt_.start();
    // Integer division gives 33 milliseconds. The timer is only set up here; `updateRunning`
    // starts it.
    frames_.setInterval(1000 / 30);
    QObject::connect(&frames_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
}

void EnvelopeRocket::setReduceMotion(bool reduce) {
    reducedMotion = reduce;
}

bool EnvelopeRocket::reduceMotion() {
    return reducedMotion;
}

double EnvelopeRocket::frameTime() const {
    // Time zero is the resting pose: no bob, the flame at its middle length and the particles
    // spread along their paths.
    if (!animated_ || reducedMotion) return 0;
    return static_cast<double>(launchedAt_.elapsed()) / 1000.0;
}

void EnvelopeRocket::updateRunning() {
    // The timer runs only while there is movement to show in the active window. Calling this again
    // in the same state changes nothing, so the call in each paint does not restart the interval.
    bool run = animated_ && !reducedMotion && isVisible() && window() && window()->isActiveWindow();
    if (run && !frames_.isActive())
        frames_.start();
    else if (!run && frames_.isActive())
        frames_.stop();
}

void EnvelopeRocket::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    updateRunning();
}

void EnvelopeRocket::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    updateRunning();
}

bool EnvelopeRocket::event(QEvent* event) {
    if (event->type() == QEvent::WindowActivate || event->type() == QEvent::WindowDeactivate) updateRunning();
    return QWidget::event(event);
}

void EnvelopeRocket::paintEvent(QPaintEvent*) {
    // Catches changes that bring no event of their own, such as the reduced-motion flag.
    updateRunning();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Maps the grid onto the widget: at 60 pixels, one unit is 0.2 pixels.
    painter.scale(width() / 300.0, height() / 300.0);
    draw(painter, frameTime());
}

void EnvelopeRocket::draw(QPainter& painter, double t) {
    // The caller must already have scaled the painter to the 300-unit grid. Saving here and
    // restoring at the end keeps the tilt, pen and brush from leaking out. Parts are painted back
    // to front, so the order of the blocks decides what covers what.
    painter.save();
    painter.setPen(Qt::NoPen);
    const QColor accent = Palette::accent();
    const QColor violet = Palette::violet();

    // The sky (it does not move).
    {
        QRadialGradient glow(QPointF(162, 145), 137);
        glow.setColorAt(0, Palette::at(accent, 0.09));
        glow.setColorAt(0.5, Palette::at(violet, 0.035));
        glow.setColorAt(1, clear());
        painter.setBrush(glow);
        painter.drawEllipse(QRectF(15, 15, 270, 270));
        struct Star {
            double x, y, side, opacity;
        };
        // `x` and `y` are the top left corner of a star's box, not its centre.
        for (Star star : {Star{67, 93, 2.4, 0.35}, Star{224, 65, 3.4, 0.7}, Star{241, 185, 2, 0.35}}) {
            painter.setBrush(Palette::at(accent, star.opacity));
            painter.drawEllipse(QRectF(star.x, star.y, star.side, star.side));
        }
        QPainterPath twinkle = line({221, 62}, {230, 71});
        twinkle.addPath(line({230, 62}, {221, 71}));
        stroke(painter, twinkle, Palette::at(accent, 0.3), 0.7, Qt::RoundCap, Qt::MiterJoin);
    }

    // The flight: tilted 34 degrees about the centre, bobbing along its axis.
    painter.translate(150, 150);
    // The constant is in radians, while `rotate` takes degrees. The bob is added to the
    // translation after the rotation, which is what makes it follow the tilted axis; it moves two
    // units either way and repeats about every 4.2 seconds.
    painter.rotate(0.5934119456780721 * 180 / std::numbers::pi);
    painter.translate(-150, -150 + 2 * std::sin(-1.5 * t));

    // Speed lines.
    for (auto [x, y, length] : std::array<std::array<double, 3>, 3>{{{124, 205, 47}, {175, 191, 50}, {151, 245, 34}}}) {
        QLinearGradient fade(QPointF(x, y), QPointF(x, y + length));
        fade.setColorAt(0, Palette::at(accent, 0.3));
        fade.setColorAt(1, clear());
        stroke(painter, line({x, y}, {x, y + length}), fade, 0.8, Qt::RoundCap, Qt::MiterJoin);
    }

    // Particles.
    for (int i = 0; i < 8; ++i) {
        double whole = 0;
        // A particle runs its path in 1 / 0.32 = 3.125 seconds, and neighbours are an eighth of it
        // apart. For `i` = 4 at one second, 0.32 + 0.5 gives `p` = 0.82, so `y` is 192 + 71.34 =
        // 263.34.
        double p = std::modf(0.32 * t + i / 8.0, &whole);
        // The sine of `i` gives each particle a fixed side and share of the spread, which widens
        // from 10 to 28 units on the way down.
        double x = 150 + std::sin(2.4 * i) * (10 + 18 * p);
        double y = 192 + 87 * p;
        double r = 0.7 + 0.7 * (1 - p);
        // The opacity is zero at both ends of the path, which hides the jump when `p` wraps back
        // to 0.
        painter.setBrush(Palette::at(accent, 0.65 * std::sin(std::numbers::pi * p)));
        painter.drawEllipse(QRectF(x, y, 2 * r, 2 * r));
    }

    // The flame.
    double length = 246 + 5 * std::sin(3 * t);
    QPainterPath outer;
    outer.moveTo(132, 167);
    outer.cubicTo(128, 191, 144, 228, 150, length);
    outer.cubicTo(161, 224, 173, 190, 168, 167);
    outer.closeSubpath();
    softFill(painter, outer, Palette::at(accent, 0.4), 12);
    painter.setPen(Qt::NoPen);
    {
        QLinearGradient fill(QPointF(150, 167), QPointF(150, length));
        fill.setColorAt(0, pale());
        fill.setColorAt(0.25, Palette::at(accent, 0.9));
        fill.setColorAt(0.65, Palette::at(violet, 0.6));
        fill.setColorAt(1, clear());
        painter.fillPath(outer, fill);
    }
    QPainterPath inner;
    inner.moveTo(142, 168);
    // Swings in step with the outer flame, between 211 and 217, the point where its gradient ends.
    inner.quadTo(137, 188, 150, 214 + 3 * std::sin(3 * t));
    inner.quadTo(164, 188, 158, 168);
    inner.closeSubpath();
    painter.fillPath(inner, gradient({150, 170}, {150, 217}, {pale(), Palette::at(pale(), 0.8), Palette::at(accent, 0)}));

    // The rocket: fins and struts.
    QPainterPath leftFin = polygon({{119, 125}, {98, 148}, {94, 179}, {121, 161}});
    QPainterPath rightFin = polygon({{181, 125}, {202, 148}, {206, 179}, {179, 161}});
    painter.fillPath(leftFin, gradient({119, 126}, {94, 179}, {accent, blue(), Palette::at(violet, 0.65)}));
    painter.fillPath(rightFin, gradient({181, 126}, {206, 179}, {pale(), accent, blue()}));
    stroke(painter, leftFin, Palette::at(accent, 0.45), 0.7, Qt::FlatCap, Qt::RoundJoin);
    stroke(painter, rightFin, Palette::at(accent, 0.45), 0.7, Qt::FlatCap, Qt::RoundJoin);
    QPainterPath struts = line({119, 137}, {94, 179});
    struts.addPath(line({181, 137}, {206, 179}));
    stroke(painter, struts, Palette::at(deepBlue(), 0.4), 0.8, Qt::FlatCap, Qt::MiterJoin);

    // Nose cone and nozzle.
    QPainterPath nose = polygon({{116, 102}, {150, 52}, {184, 102}});
    painter.fillPath(nose, gradient({131, 61}, {184, 107}, {pale(), accent, blue()}));
    painter.fillPath(polygon({{150, 52}, {150, 102}, {184, 102}}), Palette::at(blue(), 0.15));
    stroke(painter, nose, Palette::at(pale(), 0.65), 0.8, Qt::FlatCap, Qt::RoundJoin);
    // Painted after the flame to cover its root at 167. The body then covers the top of the
    // nozzle, from 159 to 164.
    painter.fillPath(roundedRect(132, 159, 36, 13, 4), gradient({132, 160}, {168, 172}, {blue(), deepBlue()}));

    // The envelope body with its glow, the lower flap and the folds.
    QPainterPath body = roundedRect(116, 99, 68, 65, 6);
    softFill(painter, body, Palette::at(accent, 0.15), 13);
    painter.setPen(Qt::NoPen);
    painter.fillPath(body, gradient({116, 99}, {184, 164}, {pale(), accent}));
    painter.fillPath(polygon({{119, 161}, {150, 132}, {181, 161}}),
                     gradient({150, 132}, {150, 164}, {Palette::at(pale(), 0.6), Palette::at(accent, 0.1)}));
    // One path with three separate strokes: the flap's V with a rounded tip, then a short line
    // from each lower corner. Each `moveTo` keeps them from being joined.
    QPainterPath folds;
    folds.moveTo(118, 103);
    folds.lineTo(147, 129);
    folds.quadTo(150, 132, 153, 129);
    folds.lineTo(182, 103);
    folds.moveTo(119, 160);
    folds.lineTo(140, 139);
    folds.moveTo(181, 160);
    folds.lineTo(160, 139);
    stroke(painter, folds, Palette::at(deepBlue(), 0.65), 1.3, Qt::RoundCap, Qt::RoundJoin);
    stroke(painter, body, Palette::at(pale(), 0.7), 0.8, Qt::FlatCap, Qt::MiterJoin);
    painter.restore();
}

// ---- The app mark ----

namespace {

QString& iconPathOverride() {
    // As a local static, the string is created on first use, whatever order other static objects
    // are set up in.
    static QString path;
    return path;
}

} // namespace

void RocketMark::setIconPath(QString path) {
    // Has an effect only before the first `markImage` call, which keeps its result.
    iconPathOverride() = std::move(path);
}

const std::optional<QPixmap>& RocketMark::markImage() {
    // Runs once and keeps the outcome, even when no file was found. The application object must
    // exist by then, both for its folder and for the pixmap.
    static const std::optional<QPixmap> image = []() -> std::optional<QPixmap> {
        QStringList candidates;
        if (!iconPathOverride().isEmpty()) candidates << iconPathOverride();
        QString here = QCoreApplication::applicationDirPath();
        candidates << here + "/AppIcon.png" << here + "/../share/icons/hicolor/256x256/apps/brevant.png"
                   << "/usr/share/icons/hicolor/256x256/apps/brevant.png";
        for (const QString& path : candidates) {
            QImage loaded(path);
            // A missing or unreadable file loads as a null image, and the next path is tried.
            if (!loaded.isNull()) return QPixmap::fromImage(loaded);
        }
        return std::nullopt;
    }();
    return image;
}

RocketMark::RocketMark(double size, QWidget* parent) : QWidget(parent), size_(size) {
    int side = static_cast<int>(std::ceil(size));
    setFixedSize(side, side);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void RocketMark::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (const auto& image = markImage()) {
        // Fits the whole image and centres it: 256 by 128 at size 32 becomes 32 by 16, placed at
        // (0, 8).
        QSizeF fitted = QSizeF(image->size()).scaled(QSizeF(size_, size_), Qt::KeepAspectRatio);
        QRectF target(QPointF((size_ - fitted.width()) / 2, (size_ - fitted.height()) / 2), fitted);
        painter.drawPixmap(target, *image, QRectF(image->rect()));
        return;
    }
    // Without an image the still drawing stands in, scaled by the exact size rather than the
    // rounded-up widget.
    painter.scale(size_ / 300.0, size_ / 300.0);
    EnvelopeRocket::draw(painter, 0);
}

} // namespace brevant::views
