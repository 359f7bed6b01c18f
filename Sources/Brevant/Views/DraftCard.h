#pragma once

// The card of an e-mail draft the AI wrote, under a chat answer and in
// Today's reply queue: the draft exactly as it will go out, the address it
// goes out from, and Send, Send later and Edit (or Edit in chat for a reply
// draft). Once the server accepted it, or while it is scheduled, the card
// shows that instead of its buttons.
//
// The card is keyed by its entry: its owner makes one per entry id and hands
// it the entry again with every publish (`setEntry`). The From choice lives
// in the card, so it survives every publish for as long as the card does. It
// follows the model's publishes itself.

#include "AppModel.h"

#include <QFrame>

#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QHBoxLayout;
class QLabel;
class QPushButton;

namespace brevant::views {

class SendLaterButton;
class Spinner;
class SymbolView;

class DraftCard final : public QFrame {
    Q_OBJECT

public:
    explicit DraftCard(AppModel& model, QWidget* parent = nullptr);

    // Shows the entry's draft (its creator passes the entry's own draft).
    void setEntry(const ChatEntry& entry, const MailDraft& draft);
    // Brings the card up to date with the model.
    void sync();

    // The account that would send: the one picked in the From picker, else
    // the one whose address the draft names, else the first.
    static std::optional<MailAccount> sendingAccount(const std::vector<MailAccount>& accounts,
                                                     const std::optional<std::string>& selectedFrom,
                                                     const MailDraft& draft);
    // The draft's own address when no sending account has it.
    static std::optional<std::string> unknownFrom(const std::vector<MailAccount>& accounts,
                                                  const MailDraft& draft);

    std::optional<MailAccount> sendingAccount() const;
    const std::optional<std::string>& selectedFrom() const { return selectedFrom_; }
    const UUID& entryID() const { return entry_.id; }
    // A send of this very entry runs.
    bool isSending() const;
    // Send and Send later can be used.
    bool isReady() const;

    QComboBox* fromPicker() const { return picker_; }
    QPushButton* sendButton() const { return send_; }
    SendLaterButton* sendLaterButton() const { return sendLater_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void sendNow();
    void scheduleAt(Date at);
    void edit();

    AppModel& model_;
    ChatEntry entry_;
    MailDraft draft_;
    std::optional<std::string> selectedFrom_;

    SymbolView* headerIcon_;
    QLabel* header_;
    QLabel* fromLine_;
    QWidget* pickerRow_;
    QComboBox* picker_;
    QLabel* warning_;
    QLabel* to_;
    QLabel* subject_;
    QLabel* body_;
    QLabel* formatNote_;
    QLabel* acceptedAt_;
    QWidget* scheduledRow_;
    QLabel* scheduledFor_;
    QWidget* buttonRow_;
    QPushButton* send_;
    SendLaterButton* sendLater_;
    QPushButton* editButton_;
    QPushButton* editInChat_;
    Spinner* spinner_;
    QLabel* note_;
};

// Plain text shown as it is, wrapped (a long link or word too), with extra
// space between its lines.
QString spacedPlainText(const QString& text, double lineSpacing, double pixelSize);

} // namespace brevant::views
