#pragma once

// "Scheduled": every message waiting to go out later, soonest first. Each
// card says when (or that the last attempt failed, and why), from where and
// to whom, shows the draft, and says who sends it (Brevant while it runs, or
// the hosted service from its server). Edit opens the send in the compose
// sheet; the trash button cancels it. Both are the model's operations; the
// page changes nothing itself, and its buttons rest while a foreground
// operation runs, and on the card of a send whose message is on its way.
//
// Cards are keyed by the send's id, so a send that stays keeps its card
// across publishes (a delivery of another, a failure turning it red).

#include "Screen.h"

#include "Components/Buttons.h"
#include "Components/KeyedRows.h"

#include <optional>
#include <vector>

class QAbstractButton;
class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace brevant::views {

class IconLabel;
class ScheduledCard;

class ScheduledView final : public Screen {
    Q_OBJECT

public:
    explicit ScheduledView(AppModel& model, QWidget* parent = nullptr);
    void sync(Aspects aspects) override;

    // The sends as listed: by send time, earliest first; sends of the same
    // time keep their stored order. An absent list is empty.
    static std::vector<ScheduledSend> items(const std::optional<std::vector<ScheduledSend>>& scheduled);

    // ---- For the tests ----

    QScrollArea* scrollArea() const { return scroll_; }
    QLabel* emptyText() const { return empty_; }
    // The card of a send (none when it is not listed), and the ids in the order shown.
    ScheduledCard* card(const UUID& id) const { return cards_.row(id); }
    const std::vector<UUID>& shownIDs() const { return cards_.keys(); }

private:
    QScrollArea* scroll_;
    QVBoxLayout* column_;
    QLabel* empty_;
    KeyedRows<UUID, ScheduledCard> cards_;
};

// One send's card.
class ScheduledCard final : public QWidget {
    Q_OBJECT

public:
    ScheduledCard(AppModel& model, QWidget* parent = nullptr);
    // `sending`: its message is on its way to the server now; the card says
    // so, and Edit and cancel rest until that ends.
    void show(const ScheduledSend& send, bool busy, bool sending = false);
    using QWidget::show;

    // The status line ("Not sent", "Sending…", or the send time), the buttons and the body as shown.
    QString status() const;
    IconLabel* statusLabel() const { return status_; }
    QLabel* failureLabel() const { return failure_; }
    QAbstractButton* editButton() const { return edit_; }
    QAbstractButton* trashButton() const { return trash_; }
    QLabel* bodyLabel() const { return body_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showBody();

    AppModel& model_;
    ScheduledSend send_;
    QWidget* header_;
    IconLabel* status_;
    QAbstractButton* edit_;
    PlainButton* trash_;
    QLabel* failure_;
    QLabel* addresses_;
    QLabel* subject_;
    QLabel* body_;
    QLabel* note_;
    QString bodyText_;
    int bodyWidth_ = -1;
};

} // namespace brevant::views
