#pragma once

// The narrow rail at the right of the Today page: the first four contacts,
// the five newest active watched topics, links to the Contacts and Watch
// topics pages, and "Clear unimportant mail", which opens the review of the
// mail that looks safe to move to Trash.
//
// The rail owns the page's clean-up review: "Clear unimportant mail" asks
// the model for the candidates (on a worker, bound to the rail), and the
// sheet shows while `cleanup` holds them. The sheet's move button first
// drops `cleanup`, which closes the sheet, then hands the choice to
// `AppModel::clearMail`. The page gives the rail its frame.

#include "AppModel.h"

#include "Components/KeyedRows.h"

#include <QPointer>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

class QAbstractButton;
class QLabel;
class QVBoxLayout;

namespace brevant::views {

class CleanupReviewSheet;
class ContactRailRow;
class TopicRailRow;

class ContextRail final : public QWidget {
    Q_OBJECT

public:
    // Contacts and topics shown at most.
    static constexpr std::size_t kContacts = 4;
    static constexpr std::size_t kTopics = 5;

    explicit ContextRail(AppModel& model, QWidget* parent = nullptr);
    ~ContextRail() override;
    void sync(Aspects changed);

    // The topics the rail shows: the enabled ones, newest `created` first
    // (those without come last, in stored order), at most five.
    static std::vector<Watch> shownTopics(const std::vector<Watch>& watches);

    // The candidates whose review is open; absent while it is closed.
    const std::optional<std::vector<MailCleanup::Candidate>>& cleanup() const { return cleanup_; }
    // Opens the review of these candidates (absent: closes it).
    void setCleanup(std::optional<std::vector<MailCleanup::Candidate>> candidates);
    // The open review, or null.
    CleanupReviewSheet* cleanupSheet() const { return sheet_; }
    // True while the candidates are being chosen.
    bool isFindingCandidates() const { return finding_ != nullptr; }
    // The end of the look-up "Clear unimportant mail" started: opens the
    // review of what it found (nothing when it failed).
    void candidatesFound(std::optional<std::vector<MailCleanup::Candidate>> candidates);

    QAbstractButton* cleanupButton() const { return cleanupButton_; }
    QAbstractButton* allContactsButton() const { return allContacts_; }
    QAbstractButton* allTopicsButton() const { return allTopics_; }
    QLabel* noTopicsLabel() const { return noTopics_; }
    // The row of a contact (by address) or a topic, or null.
    QAbstractButton* contactRow(const std::string& email) const;
    QAbstractButton* topicRow(const UUID& id) const;
    const std::vector<std::string>& shownContacts() const { return contacts_.keys(); }
    const std::vector<UUID>& shownTopicIDs() const { return topics_.keys(); }

private:
    void findCandidates();
    void syncContacts();
    void syncTopics();

    AppModel& model_;
    QVBoxLayout* contactStack_;
    QVBoxLayout* topicStack_;
    KeyedRows<std::string, ContactRailRow> contacts_;
    KeyedRows<UUID, TopicRailRow> topics_;
    QAbstractButton* allContacts_;
    QAbstractButton* allTopics_;
    QLabel* noTopics_;
    QAbstractButton* cleanupButton_;

    std::optional<std::vector<MailCleanup::Candidate>> cleanup_;
    QPointer<CleanupReviewSheet> sheet_;
    TaskHandle finding_;
};

} // namespace brevant::views
