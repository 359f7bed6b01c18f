#pragma once

// The app's illustration, an envelope built into a small rocket over a faint
// glow, drawn from code in a 300 × 300 design space; and the app mark, the
// app icon with the still envelope as its fallback. Both are decoration:
// they take no clicks and are hidden from assistive technology.

#include <QElapsedTimer>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

#include <optional>

class QPainter;

namespace brevant::views {

class EnvelopeRocket final : public QWidget {
    Q_OBJECT

public:
    EnvelopeRocket(double size, bool animated, QWidget* parent = nullptr);

    // Draws one frame, `time` seconds into the flight, into a painter whose
    // 300 × 300 design space is already scaled to the drawing.
    static void draw(QPainter& painter, double time);

    // The desktop asks for less motion (all rockets, process-wide).
    static void setReduceMotion(bool reduce);
    static bool reduceMotion();

    // Whether frames are being requested now.
    bool isRunning() const { return frames_.isActive(); }
    // The time of the frame drawn now (0 when still).
    double frameTime() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool event(QEvent* event) override;

private:
    void updateRunning();

    double size_;
    bool animated_;
    QElapsedTimer launchedAt_;
    QTimer frames_;
};

// The app mark: the app icon at `size`, or the still envelope without one.
class RocketMark final : public QWidget {
    Q_OBJECT

public:
    explicit RocketMark(double size, QWidget* parent = nullptr);
    // The icon, loaded once per process (none when it is missing).
    static const std::optional<QPixmap>& markImage();
    // Where the icon is looked for before the installed one (tests).
    static void setIconPath(QString path);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double size_;
};

} // namespace brevant::views
