/*
 * Edits one watch's rule in a small text field and writes it back to the model. Typed text goes
 * from RuleField to RuleEditor::save, which normalises it through stored, compares it with the
 * model's copy and publishes only a real change. Text comes the other way through load, at
 * construction and when the widget is shown. The watch is looked up by its id each time, since the
 * editor keeps no reference to the Watch it was built from.
 */
#include "RuleEditor.h"

#include "Components/Fonts.h"
#include "Components/Palette.h"
#include "Components/Symbols.h"

#include "Platform/Text.h"

#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QShowEvent>
#include <QSignalBlocker>

#include <algorithm>
#include <cmath>

namespace brevant::views {

namespace {

constexpr int kMostLines = 4;

const QString kPlaceholder = "When found… e.g. draft a reply, pin it, or add a task in @CRM";
const QString kHelp =
    "Runs on its own when this topic finds something. Tag an integration with @Name to let it "
    "use that integration’s enabled tools. Replies are drafted for you to send.";

} // namespace

// The rule's text field: plain, 12-pixel text, one to four lines high (more
// scroll); Return saves, Shift or Alt with Return breaks the line.
class RuleField final : public QPlainTextEdit {
public:
    explicit RuleField(RuleEditor* editor) : QPlainTextEdit(editor), editor_(editor) {
        setObjectName("ruleField");
        setAccessibleName("When found");
        setPlaceholderText(kPlaceholder);
        setFont(Fonts::ui(12));
        setFrameShape(QFrame::NoFrame);
        // Tab leaves the field instead of typing a tab, and so ends in focusOutEvent, which saves.
        setTabChangesFocus(true);
        setLineWrapMode(QPlainTextEdit::WidgetWidth);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        // fit counts whole lines and knows nothing of a margin, so the document must have none.
        document()->setDocumentMargin(0);
        setStyleSheet(
            QString("QPlainTextEdit { background: transparent; color: %1; }").arg(Palette::ink().name()));
        QPalette colours = palette();
        colours.setColor(QPalette::PlaceholderText, Palette::muted());
        setPalette(colours);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        QObject::connect(this, &QPlainTextEdit::textChanged, this, &RuleField::fit);
        fit();
    }

    void fit() {
        // A plain text edit's document reports its height in lines, not pixels, and wrapped lines
        // count. An empty field gives 1 and seven lines give 4; with a line spacing of 15, three
        // lines make 3 * 15 + 2 = 47 pixels.
        int lines = std::clamp(static_cast<int>(std::ceil(document()->size().height())), 1, kMostLines);
        int height = lines * QFontMetrics(font()).lineSpacing() + 2;
        // Setting the height causes a resize, and resizeEvent calls fit again; the comparison ends
        // that circle.
        if (height != this->height()) setFixedHeight(height);
    }

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            if (event->modifiers() & (Qt::ShiftModifier | Qt::AltModifier)) {
                insertPlainText("\n");
                return;
            }
            // Holding the key down saves once; the repeats are swallowed and add no line break
            // either.
            if (!event->isAutoRepeat()) editor_->save();
            return;
        }
        QPlainTextEdit::keyPressEvent(event);
    }
    void focusOutEvent(QFocusEvent* event) override {
        QPlainTextEdit::focusOutEvent(event);
        // A context menu takes the focus only for a moment.
        if (event->reason() != Qt::PopupFocusReason) editor_->save();
    }
    void resizeEvent(QResizeEvent* event) override {
        QPlainTextEdit::resizeEvent(event);
        // A new width can wrap the text into more or fewer lines without any textChanged signal.
        fit();
    }

private:
    // Not owned: the editor is this field's Qt parent and deletes it.
    RuleEditor* editor_;
};

RuleEditor::RuleEditor(AppModel& model, const Watch& watch, QWidget* parent)
    : QWidget(parent), model_(model), watchID_(watch.id) {
    setObjectName("ruleEditor");
    setToolTip(kHelp);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    bolt_ = new SymbolView(Symbol{"bolt"}, 11, Palette::muted(), this);
    bolt_->setToolTip(kHelp);
    // The icon sits on the first line of text.
    auto* boltHolder = new QWidget(this);
    auto* boltColumn = new QVBoxLayout(boltHolder);
    // Half the difference between the text line and the icon, plus one pixel: a line of 15 and an
    // icon of 11 give (15 - 11) / 2 + 1 = 3.
    boltColumn->setContentsMargins(0, (QFontMetrics(Fonts::ui(12)).lineSpacing() - bolt_->height()) / 2 + 1,
                                   0, 0);
    boltColumn->addWidget(bolt_);
    boltColumn->addStretch(1);
    row->addWidget(boltHolder, 0, Qt::AlignTop);
    field_ = new RuleField(this);
    field_->setToolTip(kHelp);
    field_->viewport()->setToolTip(kHelp);
    row->addWidget(field_, 1, Qt::AlignTop);
    load();
    // Takes the enabled state from the model at once, without waiting for the next publish.
    sync(Aspect::operation);
}

QPlainTextEdit* RuleEditor::field() const {
    return field_;
}

std::optional<std::string> RuleEditor::stored(const std::string& typed) {
    // Trimming comes first, so leading blanks don't use up the limit.
    std::string rule = text::prefixCharacters(text::trimmed(typed), kLimit);
    if (rule.empty()) return std::nullopt;
    return rule;
}

void RuleEditor::sync(Aspects aspects) {
    if (aspects & Aspect::operation) field_->setEnabled(!model_.busy());
}

void RuleEditor::save() {
    std::optional<std::string> rule = stored(field_->toPlainText().toStdString());
    const auto& watches = model_.state().watches;
    auto found = std::find_if(watches.begin(), watches.end(),
                              [&](const Watch& watch) { return watch.id == watchID_; });
    // The topic was removed meanwhile.
    if (found == watches.end()) return;
    // No rule and an empty rule count as equal, so leaving a blank field on a topic without one
    // writes nothing. The loss of focus after a Return also stops here.
    if (rule.value_or("") == found->rule.value_or("")) return;
    UUID id = watchID_;
    model_.updateState(Aspect::watches, [&](WorkspaceState& state) {
        for (auto& watch : state.watches)
            if (watch.id == id) watch.rule = rule;
    });
    model_.save();
}

void RuleEditor::load() {
    QString text;
    for (const auto& watch : model_.state().watches)
        if (watch.id == watchID_) {
            text = QString::fromStdString(watch.rule.value_or(""));
            break;
        }
    // Equal text is left alone, because setPlainText would reset the cursor and the undo history.
    if (field_->toPlainText() == text) return;
    // The blocker also silences the textChanged signal that runs fit, hence the direct call below.
    QSignalBlocker quiet(field_);
    field_->setPlainText(text);
    field_->fit();
}

void RuleEditor::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Coming on screen, not the window coming back from the dock.
    if (!event->spontaneous()) load();
}

} // namespace brevant::views
