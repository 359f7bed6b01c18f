#pragma once

// Pieces the Watch topics page and a topic's detail page share: the centred
// page column, a wrapping paragraph whose text can change, and the line of
// the actions the topic's rule took last.

#include "AppModel.h"

#include <QLabel>
#include <QScrollArea>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

#include <optional>

namespace brevant::views {

class IconLabel;

namespace WatchPieces {

// A scroll area (indicators shown) around one column, leading-aligned,
// `spacing` apart, padded 38 on every side, at most 1000 wide and centred.
// The column's layout is returned in `column`.
QScrollArea* page(const QString& name, int spacing, QVBoxLayout*& column, QWidget* parent);
// A wrapping paragraph in a font and colour with `lineSpacing` between its lines.
QLabel* paragraph(const QFont& font, const QColor& colour, double lineSpacing, QWidget* parent);
void setParagraph(QLabel* label, const QString& text, double lineSpacing);
// "bolt" and the last actions joined by " · "; none without actions.
std::optional<QString> lastActions(const Watch& watch);
// The line of the last actions (11 pixels, muted), hidden while there are none.
IconLabel* actionsLine(QWidget* parent);
void showActions(IconLabel* line, const Watch& watch);
// The topic with this id, or null.
const Watch* topic(const AppModel& model, const UUID& id);

} // namespace WatchPieces

} // namespace brevant::views
