#pragma once

// The small controls of the Settings window, the account editor and the
// first-run sheet: a switch, a checkbox, a segmented picker, a pop-up
// picker, compact bordered text fields (plain and secure), wrapping
// paragraphs with line spacing and captioned fields. Every control carries
// its visible label (or the label its description gives) as its accessible
// name, and reports only the user's own changes: setting a value from the
// model never emits.

#include "Components/Symbols.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QBoxLayout;
class QPainter;

namespace brevant::views {

// A switch in the small control size: a capsule with a knob, accent when on.
// Its label is not drawn; it is the accessible name.
class ToggleSwitch final : public QAbstractButton {
    Q_OBJECT

public:
    explicit ToggleSwitch(const QString& label, QWidget* parent = nullptr);
    // Shows the value without reporting a change.
    void setOn(bool on);
    QSize sizeHint() const override { return {32, 18}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

Q_SIGNALS:
    // The user flipped it.
    void flipped(bool on);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A label that takes the free width and a switch at the row's end; clicking
// the label flips the switch too.
class SwitchRow final : public QWidget {
    Q_OBJECT

public:
    SwitchRow(const QString& label, QWidget* parent = nullptr);
    ToggleSwitch* toggle() const { return toggle_; }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    ToggleSwitch* toggle_;
};

// Draws the app's check box into `box` (13 by 13): accent with a check mark
// when on, else a faint square edged in `edge`.
void paintCheckBox(QPainter& painter, const QRectF& box, bool on, const QColor& edge);

// A checkbox: a small rounded box (accent with a check mark when on) and its
// text in a given font.
class CheckBox final : public QAbstractButton {
    Q_OBJECT

public:
    CheckBox(const QString& text, const QFont& font, QWidget* parent = nullptr);
    void setOn(bool on);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

Q_SIGNALS:
    void flipped(bool on);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QFont font_;
};

// A segmented picker: one segment per choice in a rounded track, the chosen
// one raised. The picker's accessible name is its title; each segment's is
// its label.
class SegmentedPicker final : public QWidget {
    Q_OBJECT

public:
    SegmentedPicker(const QString& title, const QStringList& choices, QWidget* parent = nullptr);
    void setCurrent(int index);
    int current() const { return current_; }
    QAbstractButton* segment(int index) const { return segments_.at(static_cast<std::size_t>(index)); }

Q_SIGNALS:
    // The user chose another segment.
    void chosen(int index);

private:
    std::vector<QAbstractButton*> segments_;
    int current_ = -1;
};

// A pop-up picker over fixed values, each with its label. A value that is
// not among the choices shows no selection (and changes nothing).
class PopupPicker final : public QComboBox {
    Q_OBJECT

public:
    PopupPicker(const QString& title, std::vector<std::pair<qint64, QString>> choices, QWidget* parent = nullptr);
    void showValue(qint64 value);
    std::optional<qint64> value() const;

Q_SIGNALS:
    void picked(qint64 value);

private:
    std::vector<std::pair<qint64, QString>> choices_;
    bool showing_ = false;
};

// The compact bordered text field of forms: 12-pixel text, a translucent
// fill, a line border that lights up with focus. `secure` fields show dots,
// never offer their text to the clipboard, input methods or accessibility,
// and are marked sensitive.
QLineEdit* formField(const QString& accessibleName, const QString& placeholder, bool secure = false,
                     QWidget* parent = nullptr);
// Sets a field's text from the model unless the user is editing it (it has
// focus) or it already shows that text.
void showText(QLineEdit* field, const QString& text);

// A wrapping paragraph in a font and colour with extra space between its
// lines (pixels); its accessible name is the text itself.
QLabel* paragraph(const QString& text, const QFont& font, const QColor& color, double lineSpacing = 0,
                  QWidget* parent = nullptr);
// A label with an icon before its text (one line unless `wraps`).
class IconLabel final : public QWidget {
    Q_OBJECT

public:
    IconLabel(Symbol symbol, const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr);
    void set(Symbol symbol, const QString& text, const QColor& color);
    void setWraps(bool wraps);
    void setSelectable(bool selectable);
    QLabel* textLabel() const { return text_; }
    SymbolView* icon() const { return icon_; }

private:
    SymbolView* icon_;
    QLabel* text_;
};

// A widget filled with one colour in a rounded rectangle of `radius` (-1: a
// capsule); its children lie on the fill.
class TintedBox final : public QWidget {
    Q_OBJECT

public:
    TintedBox(QColor fill, double radius, QWidget* parent = nullptr);
    void setFill(QColor fill);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor fill_;
    double radius_;
};

// A caption (11 pixels, muted) over a control, 6 apart.
QWidget* captioned(const QString& caption, QWidget* control, QWidget* parent = nullptr);
// A section heading: a symbol and a title in 20-pixel medium type.
QWidget* sectionTitle(Symbol symbol, const QString& title, QWidget* parent = nullptr);
// Turns off the auto-default of every push button under `root`, so that
// Return presses only the dialog's one default button, if it has one.
void noAutoDefault(QWidget* root);

} // namespace brevant::views
