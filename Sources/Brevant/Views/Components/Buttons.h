#pragma once

// The two looks of push buttons (`PrimaryButton` for the call to action,
// `QuietButton` for the others), and `PlainButton`, a button without chrome
// (an icon, a text, or both) for links, toolbar icons and dismiss crosses.
// All are drawn at 40 % opacity when disabled, ring only focus that came from
// the keyboard, and hand the focus to a neighbour when disabled while they
// have it.

#include "Focus.h"
#include "Symbols.h"

#include <QAbstractButton>
#include <QFont>
#include <QPointer>
#include <QPushButton>

#include <optional>

class QPainter;

namespace brevant::views {

// The thin accent ring a control reached with Tab draws around `box`.
void drawFocusRing(QPainter& painter, const QRectF& box, double radius = 4);

class PrimaryButton final : public QPushButton {
    Q_OBJECT

public:
    explicit PrimaryButton(const QString& text, QWidget* parent = nullptr);
    // With a symbol before the text.
    PrimaryButton(Symbol symbol, const QString& text, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void updateGlow();
    QPointer<QWidget> glow_;
    std::optional<Symbol> symbol_;
};

class QuietButton final : public QPushButton {
    Q_OBJECT

public:
    explicit QuietButton(const QString& text, QWidget* parent = nullptr);
    QuietButton(Symbol symbol, const QString& text, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    std::optional<Symbol> symbol_;
};

// A borderless button: an optional icon, then an optional text, in one font
// and colour. The whole box takes clicks.
class PlainButton final : public QAbstractButton {
    Q_OBJECT

public:
    PlainButton(std::optional<Symbol> symbol, const QString& text, QFont font, QColor color,
                QWidget* parent = nullptr);

    void setColor(QColor color);
    void setSymbol(Symbol symbol);
    // The icon's size (default: the font's pixel size) and the gap to the text.
    void setSymbolPixels(double pixels);
    void setSpacing(int spacing);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    std::optional<Symbol> symbol_;
    QFont font_;
    QColor color_;
    double symbolPixels_;
    int spacing_ = 5;
};

} // namespace brevant::views
