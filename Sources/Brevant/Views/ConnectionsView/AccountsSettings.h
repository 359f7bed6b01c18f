#pragma once

// The Accounts tab: the connected mail accounts (connect the hosted service,
// add, edit, remove, sync, write a message), the spam list with its "Not
// spam" buttons, and the workspace row (first-run sheet again, sample or
// personal workspace). Every action is a model call; the tab keeps only the
// account being edited (the editor sheet is open while it is set) and the
// one whose removal waits for confirmation.

#include "Components/KeyedRows.h"
#include "ConnectionsView/AccountEditor.h"
#include "Screen.h"

#include <QMessageBox>
#include <QPointer>

#include <optional>

class QAbstractButton;
class QLabel;

class QVBoxLayout;

namespace brevant::views {

class DisclosureSection;
class SettingsPage;

// The senders and messages marked as spam, read from the open workspace's
// knowledge base (on a worker thread) whenever the model publishes mail or
// an operation ends; hidden while there is nothing.
class SpamList final : public QWidget {
    Q_OBJECT

public:
    explicit SpamList(AppModel& model, QWidget* parent = nullptr);
    ~SpamList() override;

    void sync(Aspects aspects);
    // Shows what a read found.
    void showList(brevant::SpamList list);
    // The end of a read: its list, or none when it did not finish.
    void readEnded(std::optional<brevant::SpamList> list);
    const brevant::SpamList& list() const { return list_; }
    // Whether a read is running or waiting.
    bool isReading() const { return reading_; }
    // The row of a sender (key "sender:<address>") or message ("message:<id>").
    QWidget* row(const QString& key) const;

    // The origin line of a message row: the sender's name (else address) and
    // the date without time.
    static QString origin(const MailMessage& message);

private:
    void read();

    AppModel& model_;
    brevant::SpamList list_;
    bool reading_ = false;
    bool again_ = false;
    TaskHandle task_;
    QVBoxLayout* rowsLayout_;
    KeyedRows<QString> rows_;
};

class AccountsSettings final : public Screen {
    Q_OBJECT

public:
    explicit AccountsSettings(AppModel& model, QWidget* parent = nullptr);
    ~AccountsSettings() override;

    void sync(Aspects aspects) override;

    // The row of an account, or null.
    QWidget* accountRow(const UUID& id) const { return rows_.row(id); }
    SpamList* spamList() const { return spam_; }
    // The open editor sheet, or null.
    AccountEditor* editor() const { return editor_; }
    // The open removal question, or null.
    QMessageBox* removal() const { return removal_; }
    const std::optional<MailAccount>& editing() const { return editing_; }
    const std::optional<MailAccount>& removing() const { return remove_; }

    // The texts of an account's row.
    static QString title(const MailAccount& account);
    static QString subtitle(const MailAccount& account);
    static QString syncLine(const MailAccount& account);

    // Opens the editor on the account (a new one when adding).
    void edit(MailAccount account);
    // Asks whether to remove the account.
    void askToRemove(MailAccount account);

private:
    void updateRow(QWidget* row, const MailAccount& account);

    std::optional<MailAccount> editing_;
    std::optional<MailAccount> remove_;
    QPointer<AccountEditor> editor_;
    QPointer<QMessageBox> removal_;
    SettingsPage* page_;
    QAbstractButton* connectVeltro_;
    QAbstractButton* add_;
    QLabel* empty_;
    QVBoxLayout* accountsLayout_;
    KeyedRows<UUID> rows_;
    QWidget* actions_;
    QAbstractButton* syncNow_;
    QAbstractButton* write_;
    DisclosureSection* details_;
    SpamList* spam_;
    QAbstractButton* welcome_;
    QAbstractButton* workspace_;
};

} // namespace brevant::views
