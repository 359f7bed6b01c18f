#pragma once

// The compose sheet: the one editor for outgoing mail, with From, To,
// Subject and the message, and Send later and Send. Every opener hands its
// draft over through the model's compose inputs (AppModel::openCompose); the
// sheet reads them once, when it is made, and never writes them. It closes
// itself after a successful send or schedule; while a foreground operation
// runs it cannot be closed.

#include "AppModel.h"

#include <QDialog>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace brevant::views {

class SendLaterButton;
class Spinner;

// Why Send is off because of what To holds (a name around the address, two
// addresses, no address), or empty when To is empty or one address.
QString recipientHint(const QString& to);

class ComposeSheet final : public QDialog {
    Q_OBJECT

public:
    explicit ComposeSheet(AppModel& model, QWidget* parent = nullptr);

    void sync();

    // Send and Send later are off: something runs, the recipient is not one
    // address, the subject or message is empty, or there is no account to
    // send from (or only the sample's).
    bool cannotSend() const;
    // The address the From picker shows.
    const QString& selected() const { return selected_; }

    QComboBox* fromPicker() const { return picker_; }
    QLineEdit* recipientField() const { return recipient_; }
    QLabel* recipientHintLabel() const { return recipientHint_; }
    QLineEdit* subjectField() const { return subject_; }
    QPlainTextEdit* messageField() const { return message_; }
    QPushButton* sendButton() const { return send_; }
    QPushButton* closeButton() const { return close_; }
    SendLaterButton* sendLaterButton() const { return sendLater_; }

public Q_SLOTS:
    void reject() override;
    void done(int result) override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // Builds the reviewed draft and hands it to `action`; a draft that may
    // not be sent puts its sentence in the error line instead.
    void review(const std::function<void(SendReview)>& action);
    void prefill();

    AppModel& model_;
    QString selected_;
    QLabel* title_;
    QWidget* pickerRow_;
    QComboBox* picker_;
    QLabel* noAccount_;
    QLineEdit* recipient_;
    QLabel* recipientHint_;
    QLineEdit* subject_;
    QPlainTextEdit* message_;
    QLabel* error_;
    Spinner* spinner_;
    SendLaterButton* sendLater_;
    QPushButton* send_;
    QPushButton* close_;
    // The sentence this sheet put in the model's error, while it is there.
    std::optional<std::string> problem_;
};

} // namespace brevant::views
