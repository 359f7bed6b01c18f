/*
 * Builds the whole sheet in its constructor from the briefing handed over. Two kinds of briefing
 * take two paths: with an item list, the text becomes a headline above one row per item; without a
 * list, the text goes to a Markdown widget instead. The header with the Done button sits outside
 * the scroll area, so it stays in place while the body scrolls. Headline and item texts go through
 * one helper that shows them as plain, selectable, wrapping text.
 */
#include "PastBriefingView.h"

#include "Components/Fonts.h"
#include "Components/Markdown.h"
#include "Components/Palette.h"
#include "Components/Surfaces.h"
#include "ItemRow.h"

#include "AIClient.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <set>

namespace brevant::views {

namespace {

QString pastBriefingViewQ(const std::string& text) {
    return QString::fromStdString(text);
}

// Plain text format is set because QLabel's default detection would render a briefing string that
// looks like HTML as markup instead of showing it as written.
QLabel* text(const QString& shown, const QFont& font, const QColor& colour, QWidget* parent) {
    QLabel* label = makeLabel(shown, font, colour, parent);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setAccessibleName(shown);
    return label;
}

// The sheet's backdrop.
class Backdrop final : public QWidget {
public:
    explicit Backdrop(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), Palette::background()); }
};

} // namespace

PastBriefingView::PastBriefingView(AppModel& model, ProfileSummary briefing, QWidget* parent)
    : QDialog(parent), briefing_(std::move(briefing)) {
    setObjectName("pastBriefing");
    setFixedSize(560, 520);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* frame = new Backdrop(this);
    outer->addWidget(frame);
    auto* stack = new QVBoxLayout(frame);
    stack->setContentsMargins(24, 24, 24, 24);
    stack->setSpacing(16);

    auto* header = new QHBoxLayout;
    // Reads the member, not the parameter, which the initialiser list has already moved from.
    QString day = TodayDates::withFields("EEEEMMMMd", briefing_.date);
    setWindowTitle(day);
    QLabel* title = makeLabel(day, Fonts::ui(13, QFont::DemiBold), Palette::ink(), frame);
    title->setAccessibleName(day);
    header->addWidget(title);
    header->addStretch(1);
    auto* done = new QPushButton("Done", frame);
    done->setAccessibleName("Done");
    done->setDefault(true);
    done->setAutoDefault(true);
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    header->addWidget(done);
    stack->addLayout(header);

    auto* scroll = new QScrollArea(frame);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setObjectName("pastBriefingBody");
    auto* body = new QWidget;
    body->setObjectName("pastBriefingContent");
    scroll->setStyleSheet("QScrollArea#pastBriefingBody, QScrollArea#pastBriefingBody > QWidget > "
                          "QWidget#pastBriefingContent { background: transparent; }");
    body->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    // The layout is already on the body, as QScrollArea wants before setWidget. From here on the
    // scroll area owns the body, which was made without a parent.
    scroll->setWidget(body);
    scroll->viewport()->setAutoFillBackground(false);
    // The stretch gives the body the height the header leaves of the fixed 520, so a long briefing
    // scrolls instead of growing the sheet.
    stack->addWidget(scroll, 1);

    // A list that is present but empty still takes this branch and gets the headline with a
    // notice. Only a briefing with no list at all falls through to Markdown.
    if (briefing_.items) {
        column->addWidget(
            text(pastBriefingViewQ(briefing_.text), Fonts::ui(16, QFont::Medium), Palette::ink(), body));
        if (briefing_.items->empty())
            column->addWidget(text("Nothing was added that day.", Fonts::ui(13), Palette::muted(), body));
        for (const BriefingItem& item : *briefing_.items) {
            auto* row = new QWidget(body);
            row->setObjectName(pastBriefingViewQ(item.id.string()));
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(0, 0, 0, 0);
            line->setSpacing(10);
            auto* mark = new SymbolView(item.done ? Symbol{"checkmark.circle.fill"} : Symbol{"circle"}, 15,
                                        item.done ? Palette::signal() : Palette::muted(), row);
            mark->setAccessibleName(item.done ? "Done" : "Not done");
            line->addWidget(mark, 0, Qt::AlignTop);
            auto* texts = new QVBoxLayout;
            texts->setSpacing(4);
            QLabel* itemTitle =
                text(pastBriefingViewQ(item.title), Fonts::ui(13, QFont::Medium), Palette::ink(), row);
            // font() is read into a copy, so the strike-out takes effect only once the copy is set
            // back on the label.
            QFont struck = itemTitle->font();
            struck.setStrikeOut(item.done);
            itemTitle->setFont(struck);
            texts->addWidget(itemTitle);
            texts->addWidget(text(pastBriefingViewQ(AIClient::removingCitations(item.detail)), Fonts::ui(12),
                                  Palette::muted(), row));
            // An item without sources yields an empty string and gets no label, which would
            // otherwise leave a blank line and its spacing.
            QString senders = sendersLine(item);
            if (!senders.isEmpty()) texts->addWidget(text(senders, Fonts::ui(10), Palette::muted(), row));
            line->addLayout(texts, 1);
            column->addWidget(row);
        }
    } else {
        column->addWidget(new MarkdownText(model, pastBriefingViewQ(briefing_.text), body));
    }
    // Takes up the spare height so that a short briefing stays at the top.
    column->addStretch(1);
}

// The set both drops repeats and sorts. Sources from bob, Amy and bob again leave Amy and bob,
// since "A" (65) sorts before "b" (98), and give "Amy, bob".
QString PastBriefingView::sendersLine(const BriefingItem& item) {
    std::set<std::string> senders; // byte order: upper case before lower case
    for (const Source& source : item.sources)
        senders.insert(source.sender);
    QStringList joined;
    for (const std::string& sender : senders)
        joined << pastBriefingViewQ(sender);
    return joined.join(", ");
}

} // namespace brevant::views
