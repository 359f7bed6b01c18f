#pragma once

// "Watch topics": the user's standing topics. The list page has "Check now"
// (every enabled topic against the mail), "Describe a topic" (hands a new
// topic to the chat), one card per topic (switch, removal, rule editor, last
// result, sources, last actions and a meta line) and the link to the
// automatic checks' settings. While the model's `selectedWatch` names an
// existing topic, the page shows that topic's detail page instead.
//
// Topics are never made here: the chat proposes them. Cards are keyed by the
// topic's id, so a rule being typed survives every publish.

#include "Screen.h"

#include "Components/KeyedRows.h"

#include <QPointer>

#include <vector>

class QAbstractButton;
class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace brevant::views {

class IconLabel;
class MarkdownText;
class PlainButton;
class PrimaryButton;
class QuietButton;
class RuleEditor;
class SourceChips;
class SymbolView;
class ToggleSwitch;
class WatchDetailView;

// One topic on the list page.
class WatchTopicCard final : public QWidget {
    Q_OBJECT

public:
    WatchTopicCard(AppModel& model, const Watch& watch, QWidget* parent = nullptr);
    void present(const Watch& watch, Aspects aspects);

    RuleEditor* ruleEditor() const { return rule_; }
    QAbstractButton* enableSwitch() const;
    QAbstractButton* removeButton() const;
    QAbstractButton* titleButton() const;

private:
    AppModel& model_;
    UUID id_;
    SymbolView* icon_;
    PlainButton* title_;
    ToggleSwitch* switch_;
    PlainButton* remove_;
    QLabel* instruction_;
    RuleEditor* rule_;
    MarkdownText* result_;
    SourceChips* chips_;
    IconLabel* actions_;
    QLabel* meta_;
};

class WatchesView final : public Screen {
    Q_OBJECT

public:
    explicit WatchesView(AppModel& model, QWidget* parent = nullptr);
    void sync(Aspects aspects) override;

    // What the composer gets from "Describe a topic".
    static const std::string kDescribePrompt;
    // The New topic card's explanation.
    static QString newTopicExplanation();
    // A card's meta line: "Added …", "Last checked …" or "Not checked yet",
    // "Latest source …", those present joined by " · ".
    static QString metaLine(const Watch& watch, Date now);
    // Whether "Check now" can start: nothing running, mail indexed, a topic on.
    static bool canCheck(const AppModel& model);

    // ---- For the tests ----

    QWidget* listPage() const;
    WatchDetailView* detail() const;
    WatchTopicCard* card(const UUID& id) const { return cards_.row(id); }
    const std::vector<UUID>& cardIDs() const { return cards_.keys(); }
    QAbstractButton* checkNow() const;
    QAbstractButton* describe() const;

private:
    void syncPage();
    void syncList(Aspects aspects);

    QScrollArea* list_;
    QVBoxLayout* column_;
    QuietButton* checkNow_;
    PrimaryButton* describe_;
    KeyedRows<UUID, WatchTopicCard> cards_;
    QPointer<WatchDetailView> detail_;
};

} // namespace brevant::views
