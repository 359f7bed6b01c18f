#pragma once

// The shared surfaces of every screen: the window backdrop, the hover
// highlight of clickable rows, the chrome of text fields, and the small
// building blocks (`Eyebrow`, `PageTitle`, `SurfaceCard`, `EmptyContent`),
// plus the plain pieces the screens share: a label in a font and colour, a
// divider and a spinner.

#include "Symbols.h"

#include <QFrame>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <array>
#include <optional>

class QLineEdit;
class QPlainTextEdit;
class QTextEdit;

namespace brevant::views {

// A label with its own font and text colour, drawn on a clear background.
// A label that remembers the heights its text takes at the widths a layout
// asked about, until its text, font, style or margins change: layouts ask
// again at every pass, and laying a wrapped text out anew each time is most
// of what a page costs to open or to resize.
class TextLabel : public QLabel {
public:
    using QLabel::QLabel;
    int heightForWidth(int width) const override;

protected:
    bool event(QEvent* event) override;

private:
    struct Measured {
        int width = -1;
        int height = 0;
    };
    mutable QString text_;
    mutable bool wraps_ = false;
    mutable Qt::TextFormat format_ = Qt::AutoText;
    mutable std::array<Measured, 4> heights_{};
    mutable std::size_t next_ = 0;
};

// A label (a TextLabel) in `font` and `color`, showing `text` as plain text.
QLabel* makeLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr);
// Sets the colour a label (or any widget) draws its text in.
void setTextColor(QWidget* widget, const QColor& color);

// Paints the backdrop of the main window: the background colour with a faint
// accent glow from the top-right corner.
void paintWorkspaceBackground(QPainter& painter, const QRect& area);

// A widget whose own background is the workspace backdrop.
class WorkspaceBackground : public QWidget {
    Q_OBJECT

public:
    explicit WorkspaceBackground(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Decorates a clickable widget with the hover highlight: a faint accent fill
// and border of the given corner radius while the pointer is over it and it
// is enabled. The overlay takes no clicks. Returns the widget.
QWidget* hoverSurface(QWidget* widget, double radius);
// Whether the hover highlight of a decorated widget shows now.
bool isHoverHighlighted(const QWidget* widget);

// Gives a text field the app's field chrome: 13-pixel text in ink, 12 of
// padding, a translucent fill and a border that lights up with focus.
QLineEdit* inputSurface(QLineEdit* field);
QPlainTextEdit* inputSurface(QPlainTextEdit* field);
QTextEdit* inputSurface(QTextEdit* field);

// A small upper-case label in the monospaced design.
class Eyebrow final : public QLabel {
    Q_OBJECT

public:
    explicit Eyebrow(const QString& text, QWidget* parent = nullptr);
    void setEyebrowText(const QString& text);
};

// A page heading, with an eyebrow above it when there is one.
class PageTitle final : public QWidget {
    Q_OBJECT

public:
    PageTitle(const QString& title, std::optional<QString> eyebrow, QWidget* parent = nullptr);
    QLabel* titleLabel() const { return title_; }
    Eyebrow* eyebrow() const { return eyebrow_; }

private:
    QLabel* title_;
    Eyebrow* eyebrow_ = nullptr;
};

// A card: its content padded by 24 on a rounded gradient with a faint border.
class SurfaceCard final : public QFrame {
    Q_OBJECT

public:
    explicit SurfaceCard(QWidget* parent = nullptr);
    // Where the card's content goes.
    QVBoxLayout* content() const { return content_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVBoxLayout* content_;
};

// The empty state of a list or page: an icon tile, a title and a detail.
class EmptyContent final : public QWidget {
    Q_OBJECT

public:
    EmptyContent(Symbol symbol, const QString& title, const QString& detail, QWidget* parent = nullptr);
};

// A hairline of `Palette.line`, horizontal or vertical, one pixel thick.
class Divider final : public QWidget {
    Q_OBJECT

public:
    explicit Divider(Qt::Orientation orientation = Qt::Horizontal, double opacity = 1, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Qt::Orientation orientation_;
    double opacity_;
};

// An indeterminate spinner, `side` pixels square; it animates only while shown.
class Spinner final : public QWidget {
    Q_OBJECT

public:
    explicit Spinner(int side, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {side_, side_}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    int side_;
    int step_ = 0;
    QTimer timer_;
};

} // namespace brevant::views

namespace brevant::views {

// A soft shadow or glow under a widget, drawn by a sibling placed beneath
// it that follows its geometry and visibility: `colour` fades out over
// `blur` pixels around the target's rounded shape (corner radius `radius`,
// -1 for a capsule), moved by `offset`. It takes no clicks.
class Halo final : public QWidget {
    Q_OBJECT

public:
    Halo(QWidget* target, QColor colour, double blur, QPointF offset, double radius);
    void setColour(QColor colour);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void follow();

    QWidget* target_;
    QColor colour_;
    double blur_;
    QPointF offset_;
    double radius_;
};

// A one-line label that cuts its text with an ellipsis (at the end, or in
// the middle) when it is given less width than the text needs; the full
// text stays its accessible name.
class ElidedLabel final : public QWidget {
    Q_OBJECT

public:
    ElidedLabel(const QString& text, const QFont& font, const QColor& color, Qt::TextElideMode mode = Qt::ElideRight,
                QWidget* parent = nullptr);
    void setText(const QString& text);
    void setColor(const QColor& color);
    const QString& text() const { return text_; }
    // The text as drawn at the current width.
    QString shownText() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QFont font_;
    QColor color_;
    Qt::TextElideMode mode_;
};

// Puts the controls under `root` that Tab reaches in the order their layouts
// show them (top to bottom, left to right, a scroll area's content where the
// area is). Rows added after the page was built otherwise come last.
void orderTabsAsRead(QWidget* root);

} // namespace brevant::views
