#pragma once

// The AI and Prompts tabs. AI: which command-line tool answers, whether the
// chat lets the AI choose search words, the tool's path and model, the
// connection check, the weekly usage meter and the sign-in command. Prompts:
// one editor per built-in prompt, whose override exists only while it
// differs from the built-in text. Both edit the preferences in place (the
// Settings window saves them) and are disabled while a foreground operation
// runs.

#include "Screen.h"

#include <map>

class QAbstractButton;
class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace brevant::views {

class CheckBox;
class DisclosureSection;
class SegmentedPicker;
class SettingsPage;
class SurfaceCard;

class AISettings final : public Screen {
    Q_OBJECT

public:
    explicit AISettings(AppModel& model, QWidget* parent = nullptr);
    void sync(Aspects aspects) override;

    SegmentedPicker* providerPicker() const { return provider_; }
    CheckBox* smartSearch() const { return smartSearch_; }
    DisclosureSection* advanced() const { return advanced_; }
    QLineEdit* executableField() const { return executable_; }
    QLineEdit* modelField() const { return modelName_; }
    QLabel* modelProblem() const { return modelProblem_; }
    QLabel* statusLabel() const { return status_; }
    QLabel* signInCommand() const { return command_; }
    QWidget* card() const;

    // The sign-in command of a provider's tool.
    static QString signInCommand(AIProvider provider);

private:
    SettingsPage* page_;
    SurfaceCard* card_;
    SegmentedPicker* provider_;
    CheckBox* smartSearch_;
    DisclosureSection* advanced_;
    QLineEdit* executable_;
    QLineEdit* modelName_;
    QLabel* modelProblem_;
    QAbstractButton* check_;
    QLabel* status_;
    QLabel* command_;
};

class PromptsSettings final : public Screen {
    Q_OBJECT

public:
    explicit PromptsSettings(AppModel& model, QWidget* parent = nullptr);
    void sync(Aspects aspects) override;

    // A prompt's text as its editor shows it: the stored override exactly as
    // stored (also when empty), else the built-in text.
    static std::string promptText(const Preferences& preferences, PromptKey key);
    // Stores a new text for the prompt: an override, or none when the text is
    // the built-in one character for character (no table when it empties).
    static void writePrompt(Preferences& preferences, PromptKey key, std::string text);
    // "Reset to default": removes the key's override; an emptied table stays.
    static void resetPrompt(Preferences& preferences, PromptKey key);

    struct Section {
        DisclosureSection* disclosure = nullptr;
        QLabel* caption = nullptr;
        QPlainTextEdit* editor = nullptr;
        QAbstractButton* reset = nullptr;
    };
    const Section& section(PromptKey key) const { return sections_.at(key); }
    QWidget* card() const;

private:
    void showPrompt(PromptKey key, bool force);

    SettingsPage* page_;
    SurfaceCard* card_;
    std::map<PromptKey, Section> sections_;
};

} // namespace brevant::views
