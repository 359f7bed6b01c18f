#pragma once

// Text written by the AI tool shown as formatted paragraphs, headings, lists
// and tables. The blocks come from the engine's MarkdownBlock::parse; inside
// each block only inline syntax is read (emphasis, strong emphasis, inline
// code, strikethrough, links), and a line it cannot read is shown as it is.

#include <QString>
#include <QWidget>

#include <optional>

class QGridLayout;
class QLabel;
class QVBoxLayout;

namespace brevant {
class AppModel;
}

namespace brevant::views {

// `text` with an invisible break opportunity (a zero-width space) after every
// 20th character of a run without white space, so that a long link or word
// wraps in a label that lays out rich or selectable text (which breaks lines
// only between words) instead of running past its edge. Shorter runs, and
// the characters themselves, stay as they are.
QString breakableText(const QString& text);

// Marks `label` as showing text with such breaks: what is copied from it
// (Ctrl+C, its menu's Copy, the selection) reaches the clipboard without them,
// so a copied link or command works where it is pasted.
void copiesWithoutBreaks(QLabel* label);

namespace InlineMarkdown {

// The line as rich text (HTML) with its inline formatting, or none when its
// syntax cannot be read (an unclosed mark or link). Every character of the
// line is escaped; links keep their address only when it is http, https or
// mailto, otherwise they show as plain text.
std::optional<QString> html(const QString& line);

} // namespace InlineMarkdown

class MarkdownText final : public QWidget {
    Q_OBJECT

public:
    MarkdownText(AppModel& model, const QString& text, QWidget* parent = nullptr);
    // Shows another text (the blocks are made again only when it differs).
    void setText(const QString& text);
    const QString& text() const { return text_; }

private:
    void build();
    QLabel* line(const QString& text, int spacing, bool semibold = false);

    AppModel& model_;
    QString text_;
    QVBoxLayout* stack_;
};

} // namespace brevant::views
