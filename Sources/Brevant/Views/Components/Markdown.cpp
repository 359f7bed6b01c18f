/*
 * Turns Markdown text into a stack of selectable labels inside one widget. build() walks the
 * parsed blocks and has line() make a label for each piece of text, which asks
 * InlineMarkdown::html for rich text and falls back to the raw line when it returns none. A Reader
 * walks the line by one shared position and calls itself for nested marks. Long runs gain
 * zero-width spaces on the way, so line() also registers its labels with copiesWithoutBreaks,
 * whose clipboard watcher takes them out of copies again. Clicked links go back through
 * Links::open.
 */
#include "Markdown.h"

#include "Fonts.h"
#include "Links.h"
#include "Palette.h"
#include "Surfaces.h"

#include "AppModel.h"
#include "MarkdownBlock.h"

#include <QApplication>
#include <QClipboard>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QScrollArea>
#include <QToolTip>
#include <QVBoxLayout>

namespace brevant::views {

namespace {

constexpr int kLongestUnbrokenRun = 20;

// Whether a break may go before `c` in a run that is `run` characters long.
bool breakBefore(QChar c, int run) {
    // `run` counts the characters already written, so the 21st of a run gets the break. A low
    // surrogate or combining mark must stay with the character before it; the test is >= so that
    // the break then falls before the next character instead of being lost.
    return run >= kLongestUnbrokenRun && !c.isSpace() && !c.isLowSurrogate() && !c.isMark();
}

// Dynamic property that ties the two halves together: copiesWithoutBreaks sets it and
// dropBreaksFromCopy looks for it.
constexpr char kBreaksProperty[] = "brevantBreakableText";

// The text a label has selected, with paragraph ends as a copy writes them.
QString selectionAsCopied(const QLabel& label) {
    QString text = label.selectedText();
    // Qt returns U+2029 and U+2028 in a selection where the clipboard text has newlines; without
    // this a selection of several lines would never equal the copied text.
    text.replace(QChar(QChar::ParagraphSeparator), '\n');
    text.replace(QChar(QChar::LineSeparator), '\n');
    return text;
}

// What the clipboard (or the selection) holds when it came from a marked
// label: taken again without the breaks. Anything else is left alone, and so
// is a clipboard another program owns.
void dropBreaksFromCopy(QClipboard::Mode mode) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    const QMimeData* data = clipboard->mimeData(mode);
    if (!data || !data->hasText()) return;
    const QString copied = data->text();
    // This also ends the recursion: setting the cleaned data below emits the clipboard's change
    // signal again, and that second call finds no zero-width space and returns here.
    if (!copied.contains(QChar(0x200B))) return;
    bool fromMarked = false;
    for (QWidget* widget : QApplication::allWidgets()) {
        auto* label = qobject_cast<QLabel*>(widget);
        // A label counts as the origin only if it is marked and its present selection equals the
        // clipboard text exactly.
        if (label && label->property(kBreaksProperty).toBool() && label->hasSelectedText() &&
            selectionAsCopied(*label) == copied) {
            fromMarked = true;
            break;
        }
    }
    if (!fromMarked) return;
    auto* cleaned = new QMimeData;
    const QByteArray zeroWidthSpace = QString(QChar(0x200B)).toUtf8();
    // The formats are copied into a new object before setMimeData, because that call replaces the
    // data being read here. Text formats lose the UTF-8 bytes of the space; others, such as
    // images, are carried over unchanged.
    for (const QString& format : data->formats()) {
        QByteArray bytes = data->data(format);
        if (format.startsWith("text/")) bytes.replace(zeroWidthSpace, QByteArray());
        cleaned->setData(format, bytes);
    }
    // The clipboard takes ownership of `cleaned`.
    clipboard->setMimeData(cleaned, mode);
}

} // namespace

void copiesWithoutBreaks(QLabel* label) {
    // One connection serves every label for the life of the program; a connection per label would
    // run the handler many times for each copy.
    static bool watching = false;
    if (!watching) {
        watching = true;
        QClipboard* clipboard = QGuiApplication::clipboard();
        QObject::connect(clipboard, &QClipboard::changed, clipboard, &dropBreaksFromCopy);
    }
    label->setProperty(kBreaksProperty, true);
}

QString breakableText(const QString& text) {
    QString out;
    // Room for one break per 20 characters: 45 characters without white space need 47, with breaks
    // before the 21st and the 41st.
    out.reserve(text.size() + text.size() / kLongestUnbrokenRun);
    int run = 0;
    for (QChar c : text) {
        if (breakBefore(c, run)) {
            out += QChar(0x200B);
            // The character about to be written opens the new run, so the count becomes 1 below,
            // not 0.
            run = 0;
        }
        run = c.isSpace() ? 0 : run + 1;
        out += c;
    }
    return out;
}

namespace InlineMarkdown {

namespace {

// A small reader of inline Markdown: code spans, strong (** or __), emphasis
// (* or _), strikethrough (~~) and [label](address) links. Marks must close
// on the same line; a mark that does not close makes the line unreadable.
class Reader {
public:
    // Keeps a reference, so the string must outlive the reader.
    explicit Reader(const QString& text) : text_(text) {}

    // Reads up to `closing`, or to the end of the text when it is empty. For "**a _b_**" the outer
    // call meets "**" and calls itself; that call reads "a ", calls itself for "_", gets "b", and
    // then finds its own "**", giving <b>a <i>b</i></b>.
    std::optional<QString> read(const QString& closing = {}) {
        QString out;
        while (at_ < text_.size()) {
            // Tested before anything else, so that a mark which can close the current span is not
            // taken as opening another.
            if (!closing.isEmpty() && text_.mid(at_, closing.size()) == closing) {
                at_ += closing.size();
                closed_ = true;
                return out;
            }
            QChar c = text_[at_];
            // A backslash is dropped only before one of these characters; before a letter, or at
            // the end of the text, it is shown.
            if (c == '\\' && at_ + 1 < text_.size() &&
                QString("\\`*_{}[]()#+-.!~|>").contains(text_[at_ + 1])) {
                out += character(text_[at_ + 1]);
                at_ += 2;
                continue;
            }
            if (c == '`') {
                int end = text_.indexOf('`', at_ + 1);
                if (end < 0) return std::nullopt;
                // Nothing inside a code span is read as a mark or escape. Breaks go in before the
                // HTML escaping, so an entity such as &amp; counts as one character and is not cut
                // in two.
                out += "<code style=\"font-family: 'JetBrains Mono'\">" +
                       breakableText(text_.mid(at_ + 1, end - at_ - 1)).toHtmlEscaped() + "</code>";
                at_ = end + 1;
                continue;
            }
            if (auto mark = opening(); !mark.isEmpty()) {
                at_ += mark.size();
                // All nesting levels share closed_, so it is cleared for the inner read and put
                // back afterwards; otherwise the inner mark's close would count for the outer one.
                bool wasClosed = closed_;
                closed_ = false;
                auto inner = read(mark);
                if (!inner || !closed_) return std::nullopt;
                closed_ = wasClosed;
                if (mark == "**" || mark == "__")
                    out += "<b>" + *inner + "</b>";
                else if (mark == "~~")
                    out += "<s>" + *inner + "</s>";
                else
                    out += "<i>" + *inner + "</i>";
                continue;
            }
            if (c == '[') {
                auto link = readLink();
                if (!link) return std::nullopt;
                out += *link;
                continue;
            }
            out += character(c);
            ++at_;
        }
        // Reaching the end is success only for the outermost read; a nested one still lacks its
        // closing mark, and its failure passes up until html() returns none.
        return closing.isEmpty() ? std::optional<QString>(out) : std::nullopt;
    }

private:
    // One character of the line as HTML, after a break opportunity when it
    // continues a long run without white space.
    QString character(QChar c) {
        QString out;
        if (breakBefore(c, run_)) {
            out += QChar(0x200B);
            run_ = 0;
        }
        run_ = c.isSpace() ? 0 : run_ + 1;
        return out + QString(c).toHtmlEscaped();
    }

    // The mark that opens emphasis here: it must be followed by a non-blank.
    QString opening() const {
        // Double marks come first, or "**" would be taken as two single ones.
        for (const char* mark : {"**", "__", "~~", "*", "_"}) {
            QString m = mark;
            if (text_.mid(at_, m.size()) != m) continue;
            int next = at_ + static_cast<int>(m.size());
            // Returning here, not trying the shorter mark, leaves the asterisk in "2 * 3" and both
            // in "** a" as plain characters.
            if (next >= text_.size() || text_[next].isSpace()) return {};
            // An underscore inside a word (snake_case) is a letter.
            if (m[0] == '_' && at_ > 0 && text_[at_ - 1].isLetterOrNumber()) return {};
            return m;
        }
        return {};
    }

    std::optional<QString> readLink() {
        int labelEnd = text_.indexOf(']', at_ + 1);
        if (labelEnd < 0 || labelEnd + 1 >= text_.size() || text_[labelEnd + 1] != '(') {
            // A bracket that starts no link is a bracket (citations such as [2]).
            ++at_;
            return QString("[");
        }
        int addressEnd = text_.indexOf(')', labelEnd + 2);
        if (addressEnd < 0) return std::nullopt;
        QString label = text_.mid(at_ + 1, labelEnd - at_ - 1);
        QString address = text_.mid(labelEnd + 2, addressEnd - labelEnd - 2).trimmed();
        at_ = addressEnd + 1;
        // The label has a reader of its own, so marks opened inside it must close inside it. A
        // label that cannot be read makes the whole line unreadable.
        Reader inner(label);
        auto shown = inner.read();
        if (!shown) return std::nullopt;
        if (!Links::isOpenable(address)) return *shown;
        // Escaping turns a double quote into an entity, so the address cannot end the attribute
        // early.
        return "<a href=\"" + address.toHtmlEscaped() + "\">" + *shown + "</a>";
    }

    const QString& text_;
    int at_ = 0;
    bool closed_ = false;
    // Length of the current run, carried across marks because nested reads share it: bold in the
    // middle of a word does not restart the count.
    int run_ = 0;
};

} // namespace

std::optional<QString> html(const QString& line) {
    Reader reader(line);
    auto out = reader.read();
    if (!out) return std::nullopt;
    QString withBreaks = *out;
    // Done after the characters were escaped, so that the tag itself survives.
    withBreaks.replace("\n", "<br>");
    return withBreaks;
}

} // namespace InlineMarkdown

namespace {

QString linkColourCSS() {
    QColor accent = Palette::accent();
    return QString("a { color: %1; text-decoration: none; }").arg(accent.name());
}

} // namespace

MarkdownText::MarkdownText(AppModel& model, const QString& text, QWidget* parent)
    : QWidget(parent), model_(model) {
    stack_ = new QVBoxLayout(this);
    stack_->setContentsMargins(0, 0, 0, 0);
    stack_->setSpacing(13);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    setText(text);
}

void MarkdownText::setText(const QString& text) {
    // The count check lets the constructor's call through when the text is empty and so already
    // equals text_.
    if (text == text_ && stack_->count() > 0) return;
    text_ = text;
    build();
}

// Makes the label as a child of this widget; callers that place it in a list or table move it
// there. `spacing` is extra line height in seventeenths: 6 gives 135 percent, 2 gives 111.
QLabel* MarkdownText::line(const QString& text, int spacing, bool semibold) {
    auto* label = new TextLabel(this);
    label->setFont(Fonts::ui(14, semibold ? QFont::DemiBold : QFont::Normal));
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse |
                                   Qt::LinksAccessibleByKeyboard);
    // Must stay off: when on, QLabel opens the address itself and does not emit linkActivated,
    // bypassing Links::open.
    label->setOpenExternalLinks(false);
    setTextColor(label, Palette::ink());
    int percent = 100 + spacing * 100 / 17;
    auto formatted = InlineMarkdown::html(text);
    if (formatted) {
        label->setTextFormat(Qt::RichText);
        // The formatted text goes in last, because a later arg() would replace any "%1" or "%2"
        // that the text itself contains.
        label->setText(
            QString("<html><head><style>%1</style></head><body><div style=\"line-height: %2%\">%3</div>"
                    "</body></html>")
                .arg(linkColourCSS())
                .arg(percent)
                .arg(*formatted));
    } else {
        label->setTextFormat(Qt::PlainText);
        label->setText(breakableText(text));
    }
    // The source text, so that assistive tools do not meet the zero-width spaces.
    label->setAccessibleName(text);
    copiesWithoutBreaks(label);
    QObject::connect(label, &QLabel::linkActivated, this,
                     [this](const QString& address) { Links::open(model_, address); });
    QObject::connect(label, &QLabel::linkHovered, label, [label](const QString& address) {
        label->setToolTip(address);
        // An empty address means the pointer has left the link; a tooltip already on screen is not
        // hidden by clearing its text.
        if (address.isEmpty()) QToolTip::hideText();
    });
    return label;
}

void MarkdownText::build() {
    while (QLayoutItem* item = stack_->takeAt(0)) {
        // takeAt hands over the item, which is deleted at once, but the widget waits for the event
        // loop, since one of its own signals may still be running.
        if (QWidget* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    for (const MarkdownBlock& block : MarkdownBlock::parse(text_.toStdString())) {
        switch (block.kind) {
        case MarkdownBlock::Kind::text:
            stack_->addWidget(line(QString::fromStdString(block.text), 6));
            break;
        case MarkdownBlock::Kind::heading:
            stack_->addWidget(line(QString::fromStdString(block.text), 6, true));
            break;
        case MarkdownBlock::Kind::list: {
            auto* list = new QWidget(this);
            auto* rows = new QVBoxLayout(list);
            rows->setContentsMargins(0, 0, 0, 0);
            rows->setSpacing(6);
            for (const auto& entry : block.items) {
                auto* row = new QHBoxLayout();
                row->setSpacing(8);
                auto* marker = makeLabel(QString::fromStdString(entry.marker), Fonts::monospacedDigits(14),
                                         Palette::muted(), list);
                marker->setAlignment(Qt::AlignTop | Qt::AlignLeft);
                row->addWidget(marker, 0, Qt::AlignTop);
                QLabel* text = line(QString::fromStdString(entry.text), 6);
                // Owned by the list, the label goes away with it on the next build.
                text->setParent(list);
                row->addWidget(text, 1);
                rows->addLayout(row);
            }
            stack_->addWidget(list);
            break;
        }
        case MarkdownBlock::Kind::table: {
            auto* scroller = new QScrollArea(this);
            scroller->setFrameShape(QFrame::NoFrame);
            scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            scroller->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            scroller->setWidgetResizable(true);
            scroller->setStyleSheet(
                "QScrollArea { background: transparent; } QScrollArea > QWidget > QWidget { "
                "background: transparent; }");
            auto* table = new QWidget();
            table->setObjectName("markdownTable");
            auto* grid = new QGridLayout(table);
            grid->setContentsMargins(0, 2, 0, 2);
            grid->setHorizontalSpacing(18);
            grid->setVerticalSpacing(8);
            int gridRow = 0;
            for (std::size_t r = 0; r < block.rows.size(); ++r) {
                for (std::size_t c = 0; c < block.rows[r].size(); ++c) {
                    QLabel* cell = line(QString::fromStdString(block.rows[r][c]), 2, r == 0);
                    cell->setParent(table);
                    // Without wrapping, a cell's height does not depend on its width, which the
                    // fixed height set below relies on.
                    cell->setWordWrap(false);
                    setTextColor(cell, r == 0 ? Palette::muted() : Palette::ink());
                    grid->addWidget(cell, gridRow, static_cast<int>(c), Qt::AlignLeft | Qt::AlignTop);
                }
                ++gridRow;
                // The divider takes a grid row of its own, which is why gridRow runs apart from r:
                // header in 0, divider in 1, first body row in 2. A table with just a header gets
                // no divider.
                if (r == 0 && block.rows.size() >= 2) {
                    grid->addWidget(new Divider(Qt::Horizontal, 1, table), gridRow, 0, 1,
                                    std::max<int>(1, static_cast<int>(block.rows[0].size())));
                    ++gridRow;
                }
            }
            // The scroll area takes ownership of the table. Its height is taken after all rows are
            // in, as there is no vertical scroll bar to reach anything cut off.
            scroller->setWidget(table);
            scroller->setFixedHeight(table->sizeHint().height());
            stack_->addWidget(scroller);
            break;
        }
        }
    }
}

} // namespace brevant::views
