#pragma once

// The sheet in which the user adds or edits one mail account and connects
// it. It edits its own copy of the account; nothing reaches the workspace
// until the model's connection (test, keyring, first import) succeeds, and
// then the sheet closes. A plain IMAP/SMTP account gets the whole form (with
// presets, passwords and sync filters); an account of the hosted service
// only its name, history and message count, "Save & sync" and "Reconnect".
// Failures show in the sheet's feedback area, never as alerts. Passwords are
// typed into secure fields and go only to the model's connection.

#include "AppModel.h"

#include <QDialog>

#include <optional>
#include <string>

class QLabel;
class QLineEdit;
class QAbstractButton;
class QScrollArea;

namespace brevant::views {

class ConnectionFeedback;
class PopupPicker;
class SegmentedPicker;
class SyncFilterFields;

class AccountEditor final : public QDialog {
    Q_OBJECT

public:
    AccountEditor(AppModel& model, MailAccount account, QWidget* parent = nullptr);

    void sync(Aspects aspects);

    // The copy being edited.
    const MailAccount& account() const { return account_; }
    bool isPlain() const { return !account_.provider; }
    // Whether the incoming host is Gmail's (trimmed, any case).
    bool isGmail() const;
    const std::optional<std::string>& localError() const { return localError_; }
    // "Connect & sync" and "Save & sync".
    void connectAccount();

    // The form's controls, for the tab that opens the sheet and for tests.
    struct Fields {
        SegmentedPicker* preset = nullptr;
        QLineEdit* name = nullptr;
        QLineEdit* email = nullptr;
        QLineEdit* imapHost = nullptr;
        QLineEdit* imapPort = nullptr;
        PopupPicker* imapSecurity = nullptr;
        QLineEdit* imapUser = nullptr;
        QLineEdit* password = nullptr;
        QWidget* gmailHelp = nullptr;
        QLineEdit* smtpHost = nullptr;
        QLineEdit* smtpPort = nullptr;
        PopupPicker* smtpSecurity = nullptr;
        QLineEdit* smtpUser = nullptr;
        QLineEdit* smtpPassword = nullptr;
        QLineEdit* mailbox = nullptr;
        PopupPicker* history = nullptr;
        PopupPicker* limit = nullptr;
        QWidget* iCloudNote = nullptr;
        QLabel* addresses = nullptr;
        QAbstractButton* reconnect = nullptr;
        SyncFilterFields* filters = nullptr;
        QWidget* form = nullptr;
        QAbstractButton* cancel = nullptr;
        QAbstractButton* stop = nullptr;
        QAbstractButton* connect = nullptr;
        QLabel* footnote = nullptr;
        ConnectionFeedback* feedback = nullptr;
    };
    const Fields& fields() const { return fields_; }

    // The providers' help pages.
    static inline const char* kGoogleAppPasswordHelp = "https://support.google.com/accounts/answer/185833";
    static inline const char* kICloudMailSettings = "https://support.apple.com/en-us/102525";

protected:
    void reject() override;
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void buildPlain(QWidget* form);
    void buildHosted(QWidget* form);
    void buildShared(QWidget* form);
    void choosePreset(int index);
    // Shows the copy's values in the fields (fields being typed in keep theirs).
    void showAccount();
    void refreshDerived();

    AppModel& model_;
    MailAccount account_;
    // The preset picker's choice: "Custom", "Gmail" or "iCloud".
    QString provider_ = "Custom";
    std::optional<std::string> localError_;
    bool appeared_ = false;
    Fields fields_;
};

} // namespace brevant::views
