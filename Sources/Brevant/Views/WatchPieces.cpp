/*
 * Builds the shared page and text pieces and updates them in place. `page` nests a width-limited
 * column in a scroll area, while `setParagraph` and `showActions` refresh labels made earlier,
 * using the accessible name as the record of the plain text last shown. `topic` turns a stored id
 * back into the model's current entry.
 */
#include "WatchPieces.h"

#include "Components/Fonts.h"
#include "Components/Palette.h"
#include "Components/Surfaces.h"
#include "SettingsControls.h"

#include <QFontMetricsF>
#include <QHBoxLayout>

#include <cmath>

namespace brevant::views::WatchPieces {

namespace {

constexpr int kWatchPiecesSide = 38;
// The limit includes the padding: a column 1000 wide leaves 1000 − 2 × 38 = 924 for its content.
constexpr int kWatchPiecesColumnWidth = 1000;

} // namespace

QScrollArea* page(const QString& name, int spacing, QVBoxLayout*& column, QWidget* parent) {
    auto* scroll = new QScrollArea(parent);
    scroll->setObjectName(name);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The name becomes part of the selectors, so it must be usable as a style sheet id. The
    // QWidget in the middle is the viewport.
    scroll->setStyleSheet(QString("QScrollArea#%1, QScrollArea#%1 > QWidget > QWidget#%1Content "
                                  "{ background: transparent; }")
                              .arg(name));
    auto* content = new QWidget();
    content->setObjectName(name + "Content");
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto* columnWidget = new QWidget(content);
    columnWidget->setMaximumWidth(kWatchPiecesColumnWidth);
    columnWidget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    column = new QVBoxLayout(columnWidget);
    column->setContentsMargins(kWatchPiecesSide, kWatchPiecesSide, kWatchPiecesSide, kWatchPiecesSide);
    column->setSpacing(spacing);
    // The column takes the width up to its maximum; the rest is shared by the two sides.
    row->addStretch(1);
    // In a page 1400 wide the column stops at 1000 and each side gets 200; at 800 the sides shrink
    // to about a pixel.
    row->addWidget(columnWidget, 1000);
    row->addStretch(1);
    scroll->setWidget(content);
    scroll->viewport()->setAutoFillBackground(false);
    // Must follow `setWidget`, which turns the content's background filling on.
    content->setAutoFillBackground(false);
    return scroll;
}

QLabel* paragraph(const QFont& font, const QColor& colour, double lineSpacing, QWidget* parent) {
    QLabel* label = views::paragraph({}, font, colour, lineSpacing, parent);
    return label;
}

void setParagraph(QLabel* label, const QString& text, double lineSpacing) {
    // The label's text may be HTML, so the plain text is compared with the accessible name. The
    // second test lets a first, empty text through, as both names are empty then.
    if (label->accessibleName() == text && !label->text().isEmpty()) return;
    label->setAccessibleName(text);
    if (lineSpacing <= 0) {
        label->setText(text);
        return;
    }
    double natural = QFontMetricsF(label->font()).lineSpacing();
    // With a natural line of 16 and a spacing of 5 this gives 21 / 16, so 131 percent.
    int percent = static_cast<int>(std::lround((natural + lineSpacing) / natural * 100));
    // Escaping keeps characters such as < in the topic's text from being read as markup.
    label->setText(
        QString("<div style=\"line-height: %1%\">%2</div>").arg(percent).arg(text.toHtmlEscaped()));
}

std::optional<QString> lastActions(const Watch& watch) {
    if (!watch.lastActions || watch.lastActions->empty()) return std::nullopt;
    QStringList parts;
    for (const auto& action : *watch.lastActions)
        parts << QString::fromStdString(action);
    return parts.join(" · ");
}

IconLabel* actionsLine(QWidget* parent) {
    auto* line = new IconLabel(Symbol{"bolt"}, {}, Fonts::ui(11), Palette::muted(), parent);
    line->setObjectName("lastActions");
    line->setWraps(true);
    line->setVisible(false);
    return line;
}

void showActions(IconLabel* line, const Watch& watch) {
    auto text = lastActions(watch);
    line->setVisible(text.has_value());
    if (text && line->accessibleName() != *text) line->set(Symbol{"bolt"}, *text, Palette::muted());
}

// The pointer leads into the model's own list, so it must not be kept across a change to the
// topics; callers keep the id.
const Watch* topic(const AppModel& model, const UUID& id) {
    for (const auto& watch : model.state().watches)
        if (watch.id == id) return &watch;
    return nullptr;
}

} // namespace brevant::views::WatchPieces
