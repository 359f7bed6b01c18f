/*
 * Sets the look shared by the whole application in one pass: style, fonts, focus tracking,
 * palette, then a style sheet for scroll bars and tooltips. The colours come from `Palette`, so
 * the standard widgets match the hand-painted ones.
 */
#include "AppStyle.h"

#include "Focus.h"
#include "Fonts.h"
#include "Palette.h"

#include <QApplication>
#include <QPalette>

namespace brevant::views {

void applyAppStyle(QApplication& app) {
    QApplication::setStyle("Fusion");
    Fonts::install();
    trackKeyboardFocus();
    QPalette colours;
    colours.setColor(QPalette::Window, Palette::background());
    colours.setColor(QPalette::WindowText, Palette::ink());
    colours.setColor(QPalette::Base, Palette::surface());
    colours.setColor(QPalette::AlternateBase, Palette::elevated());
    colours.setColor(QPalette::Text, Palette::ink());
    colours.setColor(QPalette::Button, Palette::surface());
    colours.setColor(QPalette::ButtonText, Palette::ink());
    colours.setColor(QPalette::ToolTipBase, Palette::elevated());
    colours.setColor(QPalette::ToolTipText, Palette::ink());
    colours.setColor(QPalette::PlaceholderText, Palette::muted());
    colours.setColor(QPalette::Highlight, Palette::at(Palette::accent(), 0.35));
    colours.setColor(QPalette::HighlightedText, Palette::ink());
    colours.setColor(QPalette::Link, Palette::accent());
    colours.setColor(QPalette::Mid, Palette::line());
    colours.setColor(QPalette::Dark, Palette::sidebar());
    colours.setColor(QPalette::Light, Palette::elevated());
    // Setting a role without a group writes it for all groups, so these disabled colours must come
    // after the general ones or they would be overwritten.
    colours.setColor(QPalette::Disabled, QPalette::Text, Palette::muted());
    colours.setColor(QPalette::Disabled, QPalette::ButtonText, Palette::muted());
    colours.setColor(QPalette::Disabled, QPalette::WindowText, Palette::muted());
    app.setPalette(colours);
    // The eight-digit form carries the opacity into the style sheet; plain `name()` would drop it
    // and make the handles solid.
    QString handle = Palette::at(Palette::muted(), 0.35).name(QColor::HexArgb);
    QString hover = Palette::at(Palette::muted(), 0.55).name(QColor::HexArgb);
    // A bar 10 wide less a margin of 2 on each side leaves a handle 6 wide, which the radius of 3
    // rounds into a full half circle. The minimum of 24 keeps the handle large enough to grab in
    // very long lists.
    app.setStyleSheet(QString("QScrollBar:vertical { background: transparent; width: 10px; margin: 0; }"
                              "QScrollBar:horizontal { background: transparent; height: 10px; margin: 0; }"
                              "QScrollBar::handle { background: %1; border-radius: 3px; margin: 2px; }"
                              "QScrollBar::handle:vertical { min-height: 24px; }"
                              "QScrollBar::handle:horizontal { min-width: 24px; }"
                              "QScrollBar::handle:hover { background: %2; }"
                              "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }"
                              "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }"
                              "QToolTip { color: %3; background: %4; border: 1px solid %5; padding: 4px; }")
                          .arg(handle, hover, Palette::ink().name(), Palette::elevated().name(),
                               Palette::line().name()));
}

} // namespace brevant::views
