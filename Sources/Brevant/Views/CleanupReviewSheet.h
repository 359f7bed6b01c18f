#pragma once

// The review of the received mail that looks safe to move to Trash: one
// checked row per candidate; the user unchecks what to keep and moves the
// rest. The sheet moves nothing itself: its move button hands the checked
// messages, in list order, and the ids of the unchecked ones to `clear`, and
// leaves closing to the owner. Cancel, Escape and closing do nothing.

#include "AppModel.h"

#include <QDialog>

#include <functional>
#include <set>
#include <string>
#include <vector>

class QCheckBox;
class QPushButton;
class QScrollArea;

namespace brevant::views {

class CleanupReviewSheet final : public QDialog {
    Q_OBJECT

public:
    using Clear = std::function<void(std::vector<MailMessage> messages, std::vector<std::string> kept)>;

    // The scroll area of the list grows to this height at most.
    static constexpr int kListHeight = 420;

    // `now` decides whether the rows' days show their year.
    CleanupReviewSheet(std::vector<MailCleanup::Candidate> candidates, Date now, Clear clear,
                       QWidget* parent = nullptr);

    const std::vector<MailCleanup::Candidate>& candidates() const { return candidates_; }
    // The ids of the unchecked candidates.
    const std::set<std::string>& skipped() const { return skipped_; }
    // The checkbox of a candidate, or null.
    QCheckBox* checkbox(const std::string& id) const;
    // The move button (null when there are no candidates), "Cancel", the list.
    QPushButton* moveButton() const { return move_; }
    QPushButton* cancelButton() const { return cancel_; }
    QScrollArea* list() const { return list_; }

    // The move button's title for a selection of `count`.
    static QString moveTitle(std::size_t count);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void toggle(const std::string& id, bool checked);
    void updateMove();
    void clearSelection();

    std::vector<MailCleanup::Candidate> candidates_;
    Clear clear_;
    std::set<std::string> skipped_;
    std::vector<QCheckBox*> boxes_;
    QScrollArea* list_ = nullptr;
    QPushButton* cancel_;
    QPushButton* move_ = nullptr;
};

} // namespace brevant::views
