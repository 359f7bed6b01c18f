#pragma once

// Two blocks of the Today page under the briefing: "Replies to review", the
// reply drafts the assistant wrote for received mail, each a card with the
// message it answers, the assistant's note and the draft card; and "Waiting
// on others", the sent mail that still waits for an answer (the first five).
//
// Both follow the model in `sync` and keep no state of their own: a card or
// row of an id that stays keeps its widget (a draft card's From choice
// survives every publish). Each block hides itself while it has nothing to
// show.

#include "AppModel.h"

#include <QFrame>
#include <QWidget>

#include <string>
#include <vector>

#include "Components/KeyedRows.h"

class QAbstractButton;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace brevant::views {

class DraftCard;
class ElidedLabel;

// One reply draft to review.
class ReplyCard final : public QFrame {
    Q_OBJECT

public:
    ReplyCard(AppModel& model, QWidget* parent = nullptr);
    void setEntry(const ChatEntry& entry);

    // The answered message (absent without sources), its "received" time,
    // the note, "Dismiss" or "Clear", and the draft card (null without a draft).
    QAbstractButton* sourceButton() const { return source_; }
    QLabel* receivedLabel() const { return received_; }
    QLabel* noteLabel() const { return note_; }
    QPushButton* dismissButton() const { return dismiss_; }
    DraftCard* draftCard() const { return draft_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    AppModel& model_;
    ChatEntry entry_;
    QVBoxLayout* stack_;
    QAbstractButton* source_;
    ElidedLabel* sourceText_;
    QLabel* received_;
    QPushButton* dismiss_;
    QLabel* note_;
    DraftCard* draft_ = nullptr;
};

class ReplyQueue final : public QWidget {
    Q_OBJECT

public:
    explicit ReplyQueue(AppModel& model, QWidget* parent = nullptr);
    // With `budget`, makes at most that many new cards (see KeyedRows);
    // returns whether every reply has its card.
    bool sync(Aspects changed, int* budget = nullptr);

    ReplyCard* card(const UUID& id) const { return cards_.row(id); }
    // The ids of the cards shown, in order.
    const std::vector<UUID>& shownIDs() const { return cards_.keys(); }

private:
    AppModel& model_;
    QVBoxLayout* stack_;
    KeyedRows<UUID, ReplyCard> cards_;
};

// One message waiting for an answer.
class FollowUpRow final : public QWidget {
    Q_OBJECT

public:
    FollowUpRow(AppModel& model, QWidget* parent = nullptr);
    void setMessage(const MailMessage& message);

    QAbstractButton* subjectButton() const { return subject_; }
    // "Sent <day> to <recipients> · no reply for <n> days".
    ElidedLabel* detailLabel() const { return detail_; }
    QPushButton* draftButton() const { return draft_; }
    QAbstractButton* stopButton() const { return stop_; }

    // The whole days from `sent` to `now`, cut toward zero.
    static long long daysWaiting(Date sent, Date now);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    AppModel& model_;
    MailMessage message_;
    QAbstractButton* subject_;
    ElidedLabel* detail_;
    QPushButton* draft_;
    QAbstractButton* stop_;
};

class FollowUpsSection final : public QWidget {
    Q_OBJECT

public:
    // Follow-ups shown at most.
    static constexpr std::size_t kShown = 5;

    explicit FollowUpsSection(AppModel& model, QWidget* parent = nullptr);
    // With `budget`, makes at most that many new rows (see KeyedRows);
    // returns whether every follow-up shown has its row.
    bool sync(Aspects changed, int* budget = nullptr);

    FollowUpRow* row(const std::string& id) const { return rows_.row(id); }
    const std::vector<std::string>& shownIDs() const { return rows_.keys(); }

private:
    AppModel& model_;
    QVBoxLayout* stack_;
    KeyedRows<std::string, FollowUpRow> rows_;
};

} // namespace brevant::views
