/*
 * Builds the mail accounts tab of the settings: a card with the accounts, the list of mail marked
 * as spam and a row for switching workspaces. The constructors lay out fixed widgets once; after
 * that, sync() copies the model's state into them and matches the rows to the accounts by id.
 * Buttons call the model directly, except editing and removing, which pass a copy of the account
 * through a dialog. The spam list is read by a coroutine that reports back to the widget if it
 * still exists, and requests made during a read are folded into one more read.
 */
#include "ConnectionsView/AccountsSettings.h"

#include "Components/Buttons.h"
#include "Components/Confirm.h"
#include "Components/DateFormats.h"
#include "Components/Disclosure.h"
#include "Components/Fonts.h"
#include "Components/Palette.h"
#include "Components/Surfaces.h"
#include "ConnectionsView/AccountEditor.h"
#include "ConnectionsView/SettingsPage.h"
#include "SettingsControls.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QVBoxLayout>

namespace brevant::views {

namespace {

// ---- The spam list ----

QCoro::Task<void> readSpam(AppModel* model, QPointer<SpamList> view, TaskHandle task) {
    // The qualified name is the model's data; inside this namespace a plain SpamList means the
    // widget. The value stays empty when the read throws, and a cancelled task also reports empty,
    // so readEnded() handles both alike.
    std::optional<brevant::SpamList> list;
    try {
        list = co_await model->spamList();
    } catch (...) {
        list.reset();
    }
    // A read that did not finish is made again, so that the list never stays
    // "reading" with what it showed before.
    if (view) view->readEnded(task->isCancelled() ? std::nullopt : std::move(list));
}

// One line of the spam list, either a whole sender or a single message. showList() fills one of
// the two optionals and leaves the other empty, and the key's prefix tells which.
struct SpamItem {
    QString key;
    std::optional<std::string> sender;
    std::optional<MailMessage> message;
};

// The widgets are chosen at construction from the item's kind, and present() fills in the text.
// Reusing a row for a later item works because rows are matched by key, and the "sender:" or
// "message:" prefix keeps a sender's row from being handed a message, for which it has no origin
// label.
class SpamRow final : public QWidget {
public:
    SpamRow(AppModel& model, const SpamItem& item, QWidget* parent) : QWidget(parent) {
        auto* line = new QHBoxLayout(this);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(10);
        bool sender = item.sender.has_value();
        line->addWidget(
            new SymbolView(sender ? Symbol{"person.crop.circle.badge.xmark"} : Symbol{"envelope.badge"}, 16,
                           Palette::muted(), this),
            0, Qt::AlignVCenter);
        if (sender) {
            title_ = new ElidedLabel({}, Fonts::ui(13), Palette::ink(), Qt::ElideRight, this);
            line->addWidget(title_, 0, Qt::AlignVCenter);
            line->addWidget(makeLabel("all mail", Fonts::ui(11), Palette::muted(), this), 0,
                            Qt::AlignVCenter);
        } else {
            auto* texts = new QVBoxLayout();
            texts->setSpacing(2);
            title_ = new ElidedLabel({}, Fonts::ui(13), Palette::ink(), Qt::ElideRight, this);
            texts->addWidget(title_);
            origin_ = makeLabel({}, Fonts::ui(11), Palette::muted(), this);
            texts->addWidget(origin_);
            line->addLayout(texts, 1);
        }
        // In a sender's row the title does not stretch, so this spacer pushes the button to the
        // right edge. In a message's row the text column already has stretch 1 and takes the free
        // width itself.
        line->addStretch(sender ? 1 : 0);
        auto* restore = new QuietButton("Not spam", this);
        restore->setAccessibleName("Not spam");
        line->addWidget(restore, 0, Qt::AlignVCenter);
        // The handler looks at item_ when clicked, not at the constructor's item, so it acts on
        // whatever present() stored last. The model is captured by reference and has to outlive
        // the row.
        QObject::connect(restore, &QAbstractButton::clicked, this, [this, &model] {
            if (item_.sender)
                model.notSpam(*item_.sender);
            else if (item_.message)
                model.notSpam(*item_.message);
        });
    }

    void present(const SpamItem& item) {
        item_ = item;
        if (item.sender) {
            title_->setText(QString::fromStdString(*item.sender));
        } else if (item.message) {
            title_->setText(QString::fromStdString(item.message->subject));
            origin_->setText(SpamList::origin(*item.message));
        }
    }

private:
    SpamItem item_;
    ElidedLabel* title_ = nullptr;
    // Null in a sender's row, which has no second line.
    QLabel* origin_ = nullptr;
};

// ---- An account's row ----

class AccountRow final : public QWidget {
public:
    // The tab is kept as a plain pointer in the click handlers, so it has to outlive the row. The
    // labels start empty and get their text from present().
    AccountRow(AccountsSettings* tab, QWidget* parent) : QWidget(parent) {
        auto* line = new QHBoxLayout(this);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(12);
        auto* icon = new SymbolView(Symbol{"envelope.badge.shield.half.filled"}, 23, Palette::accent(), this);
        line->addWidget(icon, 0, Qt::AlignVCenter);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(5);
        title_ = makeLabel({}, Fonts::ui(13, QFont::Medium), Palette::ink(), this);
        subtitle_ = makeLabel({}, Fonts::ui(11), Palette::muted(), this);
        sync_ = makeLabel({}, Fonts::ui(10), Palette::muted(), this);
        for (QLabel* label : {title_, subtitle_, sync_}) {
            label->setTextInteractionFlags(Qt::NoTextInteraction);
            texts->addWidget(label);
        }
        line->addLayout(texts, 1);
        auto* edit = new QuietButton("Edit", this);
        edit->setAccessibleName("Edit");
        line->addWidget(edit, 0, Qt::AlignVCenter);
        auto* remove = new PlainButton(Symbol{"trash"}, {}, Fonts::ui(14), Palette::muted(), this);
        remove->setSymbolPixels(16);
        remove->setToolTip("Disconnect and remove local mail");
        remove->setAccessibleName("Disconnect and remove local mail");
        line->addWidget(remove, 0, Qt::AlignVCenter);
        // Both handlers pass the copy stored by the latest present(), so a dialog opens with the
        // account as the row last showed it.
        QObject::connect(edit, &QAbstractButton::clicked, this, [this, tab] { tab->edit(account_); });
        QObject::connect(remove, &QAbstractButton::clicked, this,
                         [this, tab] { tab->askToRemove(account_); });
    }

    void present(const MailAccount& account) {
        account_ = account;
        title_->setText(AccountsSettings::title(account));
        subtitle_->setText(AccountsSettings::subtitle(account));
        sync_->setText(AccountsSettings::syncLine(account));
        setAccessibleName(title_->text());
    }

private:
    MailAccount account_;
    QLabel* title_;
    QLabel* subtitle_;
    QLabel* sync_;
};

} // namespace

// ---- SpamList ----

SpamList::SpamList(AppModel& model, QWidget* parent)
    : QWidget(parent), model_(model), rowsLayout_(nullptr), rows_(nullptr) {
    setObjectName("spamList");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* card = new SurfaceCard(this);
    outer->addWidget(card);
    auto* column = card->content();
    column->setSpacing(12);
    column->addWidget(sectionTitle(Symbol{"xmark.bin"}, "Marked as spam", card));
    column->addWidget(
        paragraph("Hidden from your briefing, contacts, search, and chat. Not spam brings them back in "
                  "Brevant.",
                  Fonts::ui(12), Palette::muted(), 0, card));
    auto* rows = new QWidget(card);
    rowsLayout_ = new QVBoxLayout(rows);
    rowsLayout_->setContentsMargins(0, 0, 0, 0);
    rowsLayout_->setSpacing(12);
    column->addWidget(rows);
    // The rows helper is made again here because the initializer list ran before the layout
    // existed and could only give it null.
    rows_ = KeyedRows<QString>(rowsLayout_);
    // Hidden until showList() receives something to show, so an empty list leaves no bare card on
    // the page.
    setVisible(false);
}

// The task can still finish after this, as cancelling does not wait for it. Its QPointer to the
// widget is null by then, and readSpam() drops the result.
SpamList::~SpamList() {
    if (task_) task_->cancel();
}

// Uses the sender field when the message carries no sender name, so the line does not begin with
// the separator.
QString SpamList::origin(const MailMessage& message) {
    std::string name = message.senderName.empty() ? message.sender : message.senderName;
    return QString::fromStdString(name) + " · " + DateFormats::mediumDate(message.date);
}

// busy() is an optional, so the list is enabled when it holds nothing. The enabled state is
// refreshed on each call, but the list is read again just for changes to messages, operations or
// accounts.
void SpamList::sync(Aspects aspects) {
    setEnabled(!model_.busy());
    if (aspects & (Aspect::messages | Aspect::operation | Aspect::accounts)) read();
}

// Keeps one read in flight at a time. A request that comes in meanwhile sets again_, so three
// requests during one read lead to a single further read, started by showList(), which then sees
// the newest state.
void SpamList::read() {
    if (reading_) {
        again_ = true;
        return;
    }
    reading_ = true;
    // The read starting now covers the requests noted so far; those that come later set the flag
    // again.
    again_ = false;
    task_ = ModelTask::make();
    AppModel* model = &model_;
    // The coroutine may outlive the widget, so it gets a guarded pointer instead of this.
    QPointer<SpamList> self(this);
    model_.spawn(task_, [model, self](TaskHandle task) { return readSpam(model, self, std::move(task)); });
}

void SpamList::readEnded(std::optional<brevant::SpamList> list) {
    // Has to be cleared before read() is called below; otherwise read() would take the old read as
    // still running, set again_ and return without starting anything.
    reading_ = false;
    if (!list) {
        read();
        return;
    }
    showList(std::move(*list));
}

// Replaces the list shown, with senders before messages. It clears reading_ itself, so the
// follow-up read at the end can start.
void SpamList::showList(brevant::SpamList list) {
    reading_ = false;
    list_ = std::move(list);
    std::vector<SpamItem> items;
    // The prefixes keep the two kinds apart in one key space: a sender "42" becomes "sender:42"
    // and a message with id "42" becomes "message:42", so they get separate rows.
    for (const auto& sender : list_.senders)
        items.push_back({"sender:" + QString::fromStdString(sender), sender, std::nullopt});
    for (const auto& message : list_.messages)
        items.push_back({"message:" + QString::fromStdString(message.id), std::nullopt, message});
    rows_.sync(
        items, [](const SpamItem& item) { return item.key; },
        [this](const SpamItem& item) { return new SpamRow(model_, item, this); },
        [](QWidget* row, const SpamItem& item) { static_cast<SpamRow*>(row)->present(item); });
    setVisible(!list_.empty());
    if (again_) read();
}

// Expects the full key with its prefix, such as "message:42".
QWidget* SpamList::row(const QString& key) const {
    return rows_.row(key);
}

// ---- AccountsSettings ----

QString AccountsSettings::title(const MailAccount& account) {
    return QString::fromStdString(account.name.empty() ? account.email : account.name);
}

// For a provider's account, one address is shown as it is, and other counts as a number: three
// give "3 addresses" and none gives "0 addresses". For a plain account the address is followed by
// its mailbox.
QString AccountsSettings::subtitle(const MailAccount& account) {
    if (account.provider) {
        auto emails = account.allEmails();
        QString who = emails.size() == 1 ? QString::fromStdString(emails.front())
                                         : QString::number(emails.size()) + " addresses";
        return who + " · Veltro Inbox and Sent";
    }
    QString text = QString::fromStdString(account.email) + " · " + QString::fromStdString(account.mailbox);
    // There are three cases: an unset Sent folder adds nothing, an empty name says that none was
    // found, and a real name is appended, so "INBOX" and "Sent" give "INBOX + Sent".
    if (account.sentMailbox) {
        if (account.sentMailbox->empty())
            text += " · no Sent folder found";
        else
            text += " + " + QString::fromStdString(*account.sentMailbox);
    }
    return text;
}

QString AccountsSettings::syncLine(const MailAccount& account) {
    if (!account.lastSync) return "Ready to sync";
    return "Synced " + DateFormats::mediumDateShortTime(*account.lastSync);
}

AccountsSettings::AccountsSettings(AppModel& model, QWidget* parent)
    : Screen(model, parent), accountsLayout_(nullptr), rows_(nullptr) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    page_ = new SettingsPage(this);
    outer->addWidget(page_);

    // The accounts card.
    auto* card = new SurfaceCard();
    auto* column = card->content();
    column->setSpacing(19);
    auto* header = new QHBoxLayout();
    header->addWidget(sectionTitle(Symbol{"envelope"}, "Email", card));
    header->addStretch(1);
    auto* veltro = new QuietButton("Connect Veltro", card);
    veltro->setAccessibleName("Connect Veltro");
    connectVeltro_ = veltro;
    header->addWidget(veltro);
    auto* add = new QuietButton("Add account", card);
    add->setAccessibleName("Add account");
    add_ = add;
    header->addWidget(add);
    column->addLayout(header);
    QObject::connect(veltro, &QAbstractButton::clicked, this, [this] { model_.connectVeltro(); });
    QObject::connect(add, &QAbstractButton::clicked, this, [this] {
        // Adding an account from the sample workspace first loads the personal one, so this has to
        // come before the editor opens.
        if (model_.isDemo()) model_.load(false);
        edit(MailAccount());
    });

    empty_ =
        paragraph("Veltro Inbox, Gmail, iCloud, or custom IMAP / SMTP. Passwords and sign-ins are stored in "
                  "the keyring.",
                  Fonts::ui(13), Palette::muted(), 5, card);
    column->addWidget(empty_);

    auto* accounts = new QWidget(card);
    accountsLayout_ = new QVBoxLayout(accounts);
    accountsLayout_->setContentsMargins(0, 0, 0, 0);
    accountsLayout_->setSpacing(19);
    column->addWidget(accounts);
    rows_ = KeyedRows<UUID>(accountsLayout_);

    actions_ = new QWidget(card);
    auto* actions = new QHBoxLayout(actions_);
    actions->setContentsMargins(0, 0, 0, 0);
    actions->setSpacing(10);
    auto* syncNow = new QuietButton("Sync now", actions_);
    syncNow->setAccessibleName("Sync now");
    syncNow_ = syncNow;
    auto* write = new QuietButton("Write a message", actions_);
    write->setAccessibleName("Write a message");
    write_ = write;
    actions->addWidget(syncNow);
    actions->addWidget(write);
    actions->addStretch(1);
    column->addWidget(actions_);
    QObject::connect(syncNow, &QAbstractButton::clicked, this, [this] { model_.sync(); });
    QObject::connect(write, &QAbstractButton::clicked, this, [this] { model_.presentCompose(std::nullopt); });

    auto* detailsLabel = makeLabel("Connection details", Fonts::ui(11), Palette::muted());
    auto* detailsText = new QWidget();
    auto* detailsColumn = new QVBoxLayout(detailsText);
    detailsColumn->setContentsMargins(0, 8, 0, 0);
    detailsColumn->addWidget(paragraph("IMAP accounts use a password or app password and index one folder "
                                       "plus Sent; add another connection for "
                                       "Archive. Veltro signs in through your browser and indexes received "
                                       "and sent mail for each Inbox mailbox. "
                                       "Revoke it anytime under Integrations in Veltro.",
                                       Fonts::ui(11), Palette::muted(), 4, detailsText));
    details_ = new DisclosureSection(detailsLabel, detailsText, false, card);
    details_->header()->setAccessibleName("Connection details");
    column->addWidget(details_);
    QObject::connect(details_, &DisclosureSection::toggled, this,
                     [this](bool expanded) { details_->setExpanded(expanded); });
    page_->add(card);

    // The spam list.
    spam_ = new SpamList(model_);
    page_->add(spam_);

    // The workspace row.
    auto* workspace = new QWidget();
    auto* line = new QHBoxLayout(workspace);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(14);
    auto* stored = new IconLabel(Symbol{"internaldrive"}, "Stored on this computer", Fonts::ui(11),
                                 Palette::muted(), workspace);
    line->addWidget(stored);
    line->addStretch(1);
    auto* welcome =
        new PlainButton(std::nullopt, "Show welcome", Fonts::ui(11), Palette::accent(), workspace);
    welcome->setAccessibleName("Show welcome");
    welcome_ = welcome;
    line->addWidget(welcome);
    auto* switcher =
        new PlainButton(std::nullopt, "Try sample workspace", Fonts::ui(11), Palette::accent(), workspace);
    switcher->setAccessibleName("Try sample workspace");
    workspace_ = switcher;
    line->addWidget(switcher);
    page_->add(workspace);
    QObject::connect(welcome, &QAbstractButton::clicked, this, [this] { model_.setShowOnboarding(true); });
    // The argument says whether to load the sample workspace, so passing the opposite of isDemo()
    // switches between the two. sync() keeps the button's text in step.
    QObject::connect(switcher, &QAbstractButton::clicked, this, [this] { model_.load(!model_.isDemo()); });
}

// The editor is parented to the window and can outlive this tab. Its finished handler, like that
// of the removal dialog, resets a member of this object, and members are destroyed before the
// QObject base drops its connections, so they are cut here first.
AccountsSettings::~AccountsSettings() {
    if (editor_) QObject::disconnect(editor_, nullptr, this, nullptr);
    if (removal_) QObject::disconnect(removal_, nullptr, this, nullptr);
}

// Brings the tab in line with the model and can be called repeatedly. While an operation is
// running, the account rows and the buttons that would start another are disabled.
void AccountsSettings::sync(Aspects aspects) {
    bool busy = model_.busy().has_value();
    const auto& accounts = model_.state().accounts;
    connectVeltro_->setEnabled(!busy);
    add_->setEnabled(!busy);
    empty_->setVisible(accounts.empty());
    rows_.sync(
        accounts, [](const MailAccount& account) { return account.id; },
        [this](const MailAccount&) { return new AccountRow(this, nullptr); },
        [busy](QWidget* row, const MailAccount& account) {
            // Runs for rows that are kept as well, so an edited name or a new sync time reaches an
            // existing row.
            static_cast<AccountRow*>(row)->present(account);
            row->setEnabled(!busy);
        });
    actions_->setVisible(!accounts.empty());
    // Without rows the list takes no space (nor the spacing around it).
    accountsLayout_->parentWidget()->setVisible(!accounts.empty());
    syncNow_->setEnabled(!busy);
    write_->setEnabled(!busy);
    QString switchText = model_.isDemo() ? "Open personal workspace" : "Try sample workspace";
    workspace_->setText(switchText);
    workspace_->setAccessibleName(switchText);
    // The two texts differ in width, so the layout is told to ask for the button's size again.
    workspace_->updateGeometry();
    workspace_->setEnabled(!busy);
    spam_->sync(aspects);
    // Rows made since: Tab reaches each account and its buttons where the
    // list shows them.
    orderTabsAsRead(this);
}

// Opens one editor at a time; a second request is ignored while the first dialog exists. Nothing
// here clears editor_, so the guard depends on the pointer becoming null once the closed dialog
// deletes itself.
void AccountsSettings::edit(MailAccount account) {
    if (editor_) return;
    // Copied before the account is moved into the dialog on the next line.
    editing_ = account;
    editor_ = new AccountEditor(model_, std::move(account), window());
    editor_->setAttribute(Qt::WA_DeleteOnClose);
    editor_->setWindowModality(Qt::WindowModal);
    // open() returns at once, so the cleanup hangs on finished, which comes however the dialog
    // ends.
    QObject::connect(editor_, &QDialog::finished, this, [this] { editing_.reset(); });
    editor_->open();
}

// Asks before removing, with one question open at a time. The account waits in remove_ until the
// dialog is answered, and the model is called just from the confirming action.
void AccountsSettings::askToRemove(MailAccount account) {
    if (removal_) return;
    remove_ = account;
    // An account without an address is asked about as "Disconnect account?".
    QString address = QString::fromStdString(account.email);
    removal_ = confirm(
        this, "Disconnect " + (address.isEmpty() ? QString("account") : address) + "?",
        "This removes the account’s local messages and credentials, plus derived chats, profiles, "
        "and briefings. Server mail stays unchanged.",
        "Disconnect and remove local data",
        [this] {
            if (remove_) model_.removeAccount(remove_->id);
            remove_.reset();
        },
        ConfirmRole::destructive);
    // Cancelling does not run the action above, so the waiting account is also dropped here.
    QObject::connect(removal_, &QDialog::finished, this, [this] { remove_.reset(); });
}

} // namespace brevant::views
