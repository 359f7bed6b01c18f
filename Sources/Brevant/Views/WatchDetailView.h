#pragma once

// The detail page of one watch topic, shown in place of the topic list while
// the model's `selectedWatch` names it: "All topics" back to the list, the
// title with "Check now", the instruction with the rule editor and the last
// actions, every email that has matched the topic (newest first, each once)
// and the topic's findings.

#include "AppModel.h"

#include "Components/KeyedRows.h"

#include <QWidget>

#include <string>
#include <vector>

class QAbstractButton;
class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace brevant::views {

class Eyebrow;
class IconLabel;
class PageTitle;
class PlainButton;
class QuietButton;
class RuleEditor;
class WatchEmailRow;
class WatchFindingBlock;

class WatchDetailView final : public QWidget {
    Q_OBJECT

public:
    WatchDetailView(AppModel& model, const Watch& watch, QWidget* parent = nullptr);
    // Brings the page up to the model's state; does nothing once the topic is gone.
    void sync(Aspects aspects);

    // The emails of a topic: the sources of its findings, finding by
    // finding, then its last sources; each message once (its first
    // citation), newest first, undated ones last in their order.
    static std::vector<Source> emails(const std::vector<Insight>& findings, const Watch& watch);
    // The line under "Emails · 0".
    static QString emptyText(const Watch& watch);

    const UUID& watchID() const { return watchID_; }
    RuleEditor* ruleEditor() const { return rule_; }
    QAbstractButton* checkNow() const;
    // The emails and findings shown, in order.
    const std::vector<std::string>& emailIDs() const { return emailRows_.keys(); }
    const std::vector<UUID>& findingIDs() const { return findingBlocks_.keys(); }

private:
    AppModel& model_;
    UUID watchID_;
    QScrollArea* scroll_;
    PageTitle* title_;
    QuietButton* checkNow_;
    QLabel* instruction_;
    RuleEditor* rule_;
    IconLabel* actions_;
    Eyebrow* emailsEyebrow_;
    QLabel* emptyLine_;
    KeyedRows<std::string, WatchEmailRow> emailRows_;
    QWidget* findings_;
    KeyedRows<UUID, WatchFindingBlock> findingBlocks_;
};

} // namespace brevant::views
