#pragma once

// The field that edits a watch topic's rule ("When found…"): what the model
// does on its own when the topic finds something new. It sits on every topic
// card and on the topic's detail page, each with an editor of its own.
//
// The field reads the stored rule when it comes on screen and otherwise
// keeps the text as the user typed it: a publish never overwrites it. Only
// Return and the loss of focus save, and only a rule that differs from the
// stored one.

#include "AppModel.h"

#include <QPlainTextEdit>
#include <QWidget>

#include <optional>
#include <string>

namespace brevant::views {

class RuleField;
class SymbolView;

class RuleEditor final : public QWidget {
    Q_OBJECT

public:
    // A rule holds at most this many characters after trimming.
    static constexpr std::size_t kLimit = 1000;

    RuleEditor(AppModel& model, const Watch& watch, QWidget* parent = nullptr);

    // The field follows the foreground operation (disabled while one runs).
    void sync(Aspects aspects);
    // Stores the field's text as the topic's rule, when it differs from the
    // stored one; saves the workspace then.
    void save();

    // What a typed text stores: trimmed of white space and line breaks,
    // then cut to its first 1000 characters; none for a blank text.
    static std::optional<std::string> stored(const std::string& typed);

    QPlainTextEdit* field() const;
    const UUID& watchID() const { return watchID_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    friend class RuleField;
    // Shows the stored rule (the empty text when there is none).
    void load();

    AppModel& model_;
    UUID watchID_;
    SymbolView* bolt_;
    RuleField* field_;
};

} // namespace brevant::views
