#pragma once

// The account editor's "Sync filters" section (plain IMAP accounts only):
// which mail the account imports. It edits a copy of the filter that the
// editor hands in and reports every change; it neither trims nor checks the
// texts (the editor's Connect validates them). The Gmail parts show only for
// a Gmail account; an account that is not Gmail but still carries Gmail
// settings is told so and can clear them.

// Through the model's header: moc cannot read the engine's headers first.
#include "AppModel.h"

#include <QWidget>

#include <functional>

class QLabel;
class QLineEdit;
class QAbstractButton;

namespace brevant::views {

class CheckBox;

class SyncFilterFields final : public QWidget {
    Q_OBJECT

public:
    explicit SyncFilterFields(QWidget* parent = nullptr);

    // Shows the filter (fields being typed in keep their text) for a Gmail
    // account or another.
    void setFilter(const MailSyncFilter& filter, bool isGmail);
    const MailSyncFilter& filter() const { return filter_; }

    // The Gmail help page on search operators.
    static inline const char* kGmailSearchHelp = "https://support.google.com/mail/answer/7190";

Q_SIGNALS:
    // The user changed the filter; `filter` is the new value.
    void edited(const brevant::MailSyncFilter& filter);
    // The user clicked the link to Gmail's search help.
    void linkClicked(const QString& address);

private:
    void change(const std::function<void(MailSyncFilter&)>& edit);
    void refresh();

    MailSyncFilter filter_;
    bool isGmail_ = false;
    QWidget* gmail_;
    CheckBox* promotions_;
    CheckBox* social_;
    CheckBox* updates_;
    CheckBox* forums_;
    QWidget* leftOver_;
    QLineEdit* sender_;
    QLineEdit* subject_;
    CheckBox* unread_;
    QWidget* query_;
    QLineEdit* gmailQuery_;
    QAbstractButton* clearAll_;
};

} // namespace brevant::views
