/*
 * Builds two settings cards and keeps them in step with the preferences. Data runs in a circle: a
 * control's signal changes the preferences through editPreferences(), and sync() writes the stored
 * values back into the controls. Because of that circle, the handlers have to tell the user's
 * typing from a refill by the code. The prompts card adds a rule of its own: a prompt's text is
 * stored only as an override of the built-in one, and promptText(), writePrompt() and
 * resetPrompt() are where that rule is kept.
 */
#include "ConnectionsView/AISettings.h"

#include "Components/Buttons.h"
#include "Components/Disclosure.h"
#include "Components/Fonts.h"
#include "Components/Palette.h"
#include "Components/Surfaces.h"
#include "ConnectionsView/SettingsPage.h"
#include "Screens.h"
#include "SettingsControls.h"

#include "AIClient.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace brevant::views {

namespace {

// Each arg() call fills the lowest marker still open, so the channels must be passed as red,
// green, blue, alpha. An alpha of 0.35 is written as 0.350.
QString aiSettingsRgba(const QColor& c) {
    return QString("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 3);
}

// A label and its field on one line, the field at most 450 wide.
QWidget* labelledRow(const QString& label, QWidget* field, QWidget* parent) {
    // The field is moved into the new row, whatever its parent was. The fixed caption width makes
    // the fields of successive rows start at the same place. Caption, gap and widest field come to
    // 110 + 12 + 450 = 572, the width the model problem's text is limited to below.
    auto* row = new QWidget(parent);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    auto* caption = makeLabel(label, Fonts::ui(12), Palette::ink(), row);
    caption->setFixedWidth(110);
    caption->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    line->addWidget(caption);
    field->setParent(row);
    field->setMaximumWidth(450);
    field->setMinimumWidth(300);
    line->addWidget(field, 1);
    return row;
}

// Sets the order of the prompts on the page, and is the list that both the constructor and sync()
// walk. showPrompt() relies on a section having been built for its key: looking up a key that is
// not in the map would create a section of null pointers.
const std::vector<PromptKey> kPromptKeys = {PromptKey::assistant, PromptKey::briefing, PromptKey::replies,
                                            PromptKey::profile};

} // namespace

// ---- AI ----

QString AISettings::signInCommand(AIProvider provider) {
    // A provider other than claude gets the codex command, the same fallback the picker's handler
    // uses.
    return provider == AIProvider::claude ? "claude auth login" : "codex login";
}

AISettings::AISettings(AppModel& model, QWidget* parent) : Screen(model, parent) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    page_ = new SettingsPage(this);
    outer->addWidget(page_);
    card_ = new SurfaceCard();
    auto* column = card_->content();
    column->setSpacing(19);

    column->addWidget(sectionTitle(Symbol{"sparkle"}, "AI provider", card_));
    column->addWidget(
        paragraph("Uses your signed-in CLI and provider plan. Questions and checks send selected mail "
                  "excerpts to that provider.",
                  Fonts::ui(13), Palette::muted(), 5, card_));

    QStringList providers;
    // The order here fixes the picker's indexes, codex 0 and claude 1. The chosen handler and
    // sync() both count on it, so a change of order has to be made in all three places.
    for (AIProvider provider : {AIProvider::codex, AIProvider::claude})
        providers << QString::fromStdString(std::string(rawValue(provider)));
    provider_ = new SegmentedPicker("Assistant", providers, card_);
    provider_->setFixedWidth(260);
    auto* providerRow = new QHBoxLayout();
    providerRow->setSpacing(12);
    providerRow->addWidget(makeLabel("Assistant", Fonts::ui(12), Palette::ink(), card_));
    providerRow->addWidget(provider_);
    providerRow->addStretch(1);
    column->addLayout(providerRow);
    QObject::connect(provider_, &SegmentedPicker::chosen, this, [this](int index) {
        AIProvider chosen = index == 1 ? AIProvider::claude : AIProvider::codex;
        editPreferences(model_, [chosen](Preferences& preferences) {
            preferences.provider = chosen;
            // A path typed for one tool would point at the wrong program for the other, so it is
            // dropped with the switch. The empty field then shows the auto-detect placeholder.
            preferences.executablePath.clear();
        });
        // The status may still tell of a check made with the previous tool, so it is replaced by a
        // request to check again.
        model_.setAIStatus("Check your CLI connection");
    });

    auto* smart = new QVBoxLayout();
    smart->setSpacing(3);
    smartSearch_ = new CheckBox("Let AI choose search words in chat", Fonts::ui(13), card_);
    smart->addWidget(smartSearch_, 0, Qt::AlignLeft);
    smart->addWidget(
        paragraph("Finds mail your exact words miss, like an invite that names the people but not the "
                  "project. Adds a few seconds when it runs.",
                  Fonts::ui(11), Palette::muted(), 0, card_));
    column->addLayout(smart);
    // The preference is optional. The first flip stores an explicit value; until then sync() shows
    // an unset one as on.
    QObject::connect(smartSearch_, &CheckBox::flipped, this, [this](bool on) {
        editPreferences(model_, [on](Preferences& preferences) { preferences.smartSearch = on; });
    });

    // Advanced: the tool's path and model.
    auto* advancedContent = new QWidget();
    auto* fields = new QVBoxLayout(advancedContent);
    fields->setContentsMargins(0, 12, 0, 0);
    fields->setSpacing(14);
    fields->setAlignment(Qt::AlignHCenter);
    executable_ = formField("CLI executable", {}, false, advancedContent);
    fields->addWidget(labelledRow("CLI executable", executable_, advancedContent), 0, Qt::AlignHCenter);
    modelName_ = formField("Model", "Provider default", false, advancedContent);
    fields->addWidget(labelledRow("Model", modelName_, advancedContent), 0, Qt::AlignHCenter);
    modelProblem_ = paragraph({}, Fonts::ui(11), Palette::error(), 0, advancedContent);
    modelProblem_->setMaximumWidth(572);
    fields->addWidget(modelProblem_, 0, Qt::AlignHCenter);
    advanced_ = new DisclosureSection(makeLabel("Advanced", Fonts::ui(12), Palette::muted()), advancedContent,
                                      false, card_);
    advanced_->header()->setAccessibleName("Advanced");
    column->addWidget(advanced_);
    // The section announces the wanted state, and it is applied here.
    QObject::connect(advanced_, &DisclosureSection::toggled, this,
                     [this](bool expanded) { advanced_->setExpanded(expanded); });
    // textEdited is emitted for the user's typing and not for text set by code, so filling this
    // field from the preferences does not come back as an edit. The model field below works the
    // same way.
    QObject::connect(executable_, &QLineEdit::textEdited, this, [this](const QString& text) {
        editPreferences(model_,
                        [&](Preferences& preferences) { preferences.executablePath = text.toStdString(); });
    });
    QObject::connect(modelName_, &QLineEdit::textEdited, this, [this](const QString& text) {
        editPreferences(model_, [&](Preferences& preferences) { preferences.model = text.toStdString(); });
    });

    // The connection check.
    auto* checkRow = new QHBoxLayout();
    checkRow->setSpacing(12);
    auto* check = new QuietButton("Check connection", card_);
    check->setAccessibleName("Check connection");
    check_ = check;
    checkRow->addWidget(check);
    status_ = makeLabel({}, Fonts::ui(11), Palette::muted(), card_);
    status_->setWordWrap(true);
    status_->setAccessibleName("AI status");
    checkRow->addWidget(status_, 1);
    column->addLayout(checkRow);
    // The click just starts the check. Its outcome is not handled here; the status label shows
    // what the model's aiStatus() holds whenever sync() runs.
    QObject::connect(check, &QAbstractButton::clicked, this, [this] { model_.checkAI(); });

    column->addWidget(new Divider(Qt::Horizontal, 1, card_));
    column->addWidget(makeUsageMeter(model_, card_));
    column->addWidget(new Divider(Qt::Horizontal, 1, card_));

    auto* signIn = new QHBoxLayout();
    signIn->setSpacing(5);
    signIn->addWidget(makeLabel("Sign in from a terminal:", Fonts::ui(11), Palette::muted(), card_));
    command_ = makeLabel({}, Fonts::mono(11), Palette::muted(), card_);
    // The command is meant to be copied into a terminal, so it can be selected with the mouse or
    // the keyboard.
    command_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    command_->setAccessibleName("Sign-in command");
    signIn->addWidget(command_);
    signIn->addStretch(1);
    column->addLayout(signIn);

    page_->add(card_);
}

QWidget* AISettings::card() const {
    return card_;
}

void AISettings::sync(Aspects) {
    const Preferences& preferences = model_.state().preferences;
    // Disabling the card covers all of its controls at once, so a newly added one needs no line of
    // its own here as long as it sits in the card.
    card_->setEnabled(!model_.busy());
    provider_->setCurrent(preferences.provider == AIProvider::claude ? 1 : 0);
    // An unset preference counts as on.
    smartSearch_->setOn(preferences.smartSearch.value_or(true));
    // The placeholder names the selected provider's tool, so it has to be set again after a
    // switch. It is visible only while the path is empty.
    executable_->setPlaceholderText("Auto-detect " + QString::fromStdString(command(preferences.provider)));
    showText(executable_, QString::fromStdString(preferences.executablePath));
    showText(modelName_, QString::fromStdString(preferences.model));
    // The stored model name is checked, not the field's text, so the message also appears for a
    // name that was saved earlier.
    auto problem = AIClient::modelProblem(preferences.model);
    modelProblem_->setText(problem ? QString::fromStdString(*problem) : QString());
    modelProblem_->setAccessibleName(modelProblem_->text());
    // A hidden label takes no room, so the Advanced section has no blank line while the name is
    // accepted.
    modelProblem_->setVisible(problem.has_value());
    status_->setText(QString::fromStdString(model_.aiStatus()));
    command_->setText(signInCommand(preferences.provider));
}

// ---- Prompts ----

std::string PromptsSettings::promptText(const Preferences& preferences, PromptKey key) {
    // An override can be missing in two ways, with no table at all or with a table that lacks the
    // key. Both lead to the built-in text below.
    if (preferences.prompts) {
        auto found = preferences.prompts->find(std::string(rawValue(key)));
        if (found != preferences.prompts->end()) return found->second;
    }
    return std::string(defaultText(key));
}

void PromptsSettings::writePrompt(Preferences& preferences, PromptKey key, std::string text) {
    // Works on a copy that starts empty when there is no table, so the steps below need not tell
    // the two cases apart. The result is put back at the end.
    std::map<std::string, std::string> table =
        preferences.prompts.value_or(std::map<std::string, std::string>{});
    // The comparison is exact. Adding one space to the built-in text stores an override, and
    // deleting that space again removes it.
    if (text == defaultText(key))
        table.erase(std::string(rawValue(key)));
    else
        table[std::string(rawValue(key))] = std::move(text);
    // If the last override goes, the table goes with it: with only the briefing changed, typing
    // its built-in text back leaves the preferences without a table, as before the first edit.
    if (table.empty())
        preferences.prompts.reset();
    else
        preferences.prompts = std::move(table);
}

void PromptsSettings::resetPrompt(Preferences& preferences, PromptKey key) {
    // Erasing a key that is not in the table does nothing, so a second reset changes nothing.
    // promptText() reads an empty table just like a missing one.
    if (preferences.prompts) preferences.prompts->erase(std::string(rawValue(key)));
}

// Makes one collapsed section per prompt, each with a caption, an editor and a reset button. The
// editors start empty; showPrompt() fills them when sync() runs.
PromptsSettings::PromptsSettings(AppModel& model, QWidget* parent) : Screen(model, parent) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    page_ = new SettingsPage(this);
    outer->addWidget(page_);
    card_ = new SurfaceCard();
    auto* column = card_->content();
    column->setSpacing(19);
    column->addWidget(sectionTitle(Symbol{"text.quote"}, "Prompts", card_));
    column->addWidget(
        paragraph("Change how the assistant writes and what it looks for. Safety rules and response "
                  "formats stay fixed, so email can never instruct it.",
                  Fonts::ui(13), Palette::muted(), 5, card_));

    for (PromptKey key : kPromptKeys) {
        Section section;
        auto* label = new QWidget();
        auto* lines = new QVBoxLayout(label);
        lines->setContentsMargins(0, 0, 0, 0);
        lines->setSpacing(3);
        lines->addWidget(makeLabel(QString::fromStdString(std::string(title(key))),
                                   Fonts::ui(13, QFont::Medium), Palette::ink(), label));
        section.caption = makeLabel({}, Fonts::ui(11), Palette::muted(), label);
        lines->addWidget(section.caption);

        auto* content = new QWidget();
        auto* stack = new QVBoxLayout(content);
        stack->setContentsMargins(0, 8, 0, 0);
        stack->setSpacing(8);
        section.editor = new QPlainTextEdit(content);
        section.editor->setAccessibleName(QString::fromStdString(std::string(title(key))));
        section.editor->setFont(Fonts::ui(12));
        section.editor->setMinimumHeight(90);
        section.editor->setFixedHeight(150);
        // Tab moves on to the next control instead of typing a tab into the prompt, so the page
        // can be walked through with the keyboard.
        section.editor->setTabChangesFocus(true);
        section.editor->setStyleSheet(
            QString("QPlainTextEdit { color: %1; background: transparent; border: 1px solid "
                    "%2; border-radius: 8px; padding: 6px; selection-background-color: %3; }")
                .arg(aiSettingsRgba(Palette::ink()), aiSettingsRgba(Palette::line()),
                     aiSettingsRgba(Palette::at(Palette::accent(), 0.35))));
        stack->addWidget(section.editor);
        auto* reset = new QuietButton("Reset to default", content);
        reset->setAccessibleName("Reset to default");
        section.reset = reset;
        stack->addWidget(reset, 0, Qt::AlignRight);

        section.disclosure = new DisclosureSection(label, content, false, card_);
        section.disclosure->header()->setAccessibleName(QString::fromStdString(std::string(title(key))));
        column->addWidget(section.disclosure);
        // Stored once all four pointers are set. The local section ends with this turn of the
        // loop, which is why the handlers below capture the key and look the section up in the
        // map.
        sections_[key] = section;

        QObject::connect(section.disclosure, &DisclosureSection::toggled, this,
                         [this, key](bool expanded) { sections_[key].disclosure->setExpanded(expanded); });
        // Unlike textEdited on a line edit, textChanged is also emitted when code sets the text,
        // so this handler has to work out for itself whether there is anything to store.
        QObject::connect(section.editor, &QPlainTextEdit::textChanged, this, [this, key] {
            std::string text = sections_[key].editor->toPlainText().toStdString();
            // Text equal to what is already in effect, override or built-in, is no edit, and the
            // preferences are left alone.
            if (text == promptText(model_.state().preferences, key)) return;
            editPreferences(model_, [&](Preferences& preferences) { writePrompt(preferences, key, text); });
        });
        QObject::connect(reset, &QAbstractButton::clicked, this, [this, key] {
            // The override has to go first, because showPrompt() reads the preferences to find the
            // text to display.
            editPreferences(model_, [key](Preferences& preferences) { resetPrompt(preferences, key); });
            // Forced, so that the built-in text replaces the editor's content even while the
            // editor has the focus.
            showPrompt(key, true);
        });
    }
    page_->add(card_);
}

QWidget* PromptsSettings::card() const {
    return card_;
}

// Brings one section up to date from the preferences: the caption with its Edited mark, the reset
// button and the text. Caption and button are refreshed on each call; the text is subject to the
// focus rule below.
void PromptsSettings::showPrompt(PromptKey key, bool force) {
    const Preferences& preferences = model_.state().preferences;
    Section& section = sections_[key];
    // The key's presence decides, not its text, so an override that is empty still counts as
    // edited and can be reset.
    bool edited = preferences.prompts && preferences.prompts->count(std::string(rawValue(key)));
    QString caption = QString::fromStdString(std::string(brevant::caption(key))) + (edited ? " Edited." : "");
    section.caption->setText(caption);
    section.reset->setVisible(edited);
    QString text = QString::fromStdString(promptText(preferences, key));
    // The editor being typed in keeps what the user typed.
    if (section.editor->toPlainText() != text && (force || !section.editor->hasFocus())) {
        // Without the blocker the refill would run the textChanged handler as if the user had
        // typed. Text that reads back differently from how it was stored, such as one with CR LF
        // line ends, would then be written to the preferences just by being shown.
        QSignalBlocker quiet(section.editor);
        // Setting the text also clears the undo history and moves the cursor to the start, a
        // further reason to do it only when the text differs.
        section.editor->setPlainText(text);
    }
}

void PromptsSettings::sync(Aspects) {
    card_->setEnabled(!model_.busy());
    // Nothing is forced here: a sync that arrives in the middle of typing must not replace the
    // text under the cursor.
    for (PromptKey key : kPromptKeys)
        showPrompt(key, false);
}

} // namespace brevant::views
