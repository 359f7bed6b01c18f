/*
 * Edits one mail account in a dialog and hands it to the model to connect. The dialog works on its
 * own copy, account_: typing and picking change the copy, showAccount() copies it back into the
 * fields, and refreshDerived() updates the parts that depend on it. isPlain() selects one of two
 * forms, and the fields of the plain form exist only there, so code that touches them asks
 * isPlain() first. connectAccount() tidies and checks the copy before passing it on with the
 * passwords, and sync() follows the model while the operation runs. The model never sees an edit
 * before that hand-over.
 */
#include "ConnectionsView/AccountEditor.h"

#include "Components/Buttons.h"
#include "Components/Fonts.h"
#include "Components/Links.h"
#include "Components/Palette.h"
#include "Components/Surfaces.h"
#include "ConnectionFeedback.h"
#include "SettingsControls.h"
#include "SyncFilterFields.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace brevant::views {

namespace {

// The position is the picker's index. The names matter too: they are passed to account_.preset()
// and compared with "Custom" and "iCloud", so they cannot be reworded here alone.
const QStringList kPresets = {"Custom", "Gmail", "iCloud"};

// Each choice carries the numeric value of its enum constant, which the picked handlers cast back
// to MailSecurity.
std::vector<std::pair<qint64, QString>> securityChoices() {
    std::vector<std::pair<qint64, QString>> choices;
    for (MailSecurity security : {MailSecurity::tls, MailSecurity::startTLS})
        choices.emplace_back(static_cast<qint64>(security),
                             QString::fromStdString(std::string(rawValue(security))));
    return choices;
}

QString trimmed(const std::string& text) {
    return QString::fromStdString(text).trimmed();
}

// A whole number as typed into a port field: digits only (the field allows
// no others); an empty field is 0, which the account's check refuses.
std::int64_t portValue(const QString& text) {
    bool ok = false;
    // The number is what counts, not its spelling: "0993" gives 993. Digits too many for 64 bits
    // fail the conversion and give 0 as well.
    qlonglong value = text.toLongLong(&ok);
    return ok ? value : 0;
}

QLineEdit* portField(const QString& name, QWidget* parent) {
    auto* field = formField(name, {}, false, parent);
    // The limit is wider than the range of TCP ports, which ends at 65535, so 70000 can be typed
    // and reaches the account as it is.
    field->setValidator(new QIntValidator(0, 999999, field));
    return field;
}

// Puts the items side by side and moves each into the new row. A stretch of 1 shares the free
// width and 0 keeps an item at its own: beside a port of 70 and a security picker of 115, with two
// gaps of 12, the server field gets all but 209. Aligning at the bottom keeps the fields level.
QWidget* accountEditorRow(QWidget* parent, std::initializer_list<std::pair<QWidget*, int>> items,
                          int spacing = 12) {
    auto* box = new QWidget(parent);
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (const auto& [item, stretch] : items) {
        item->setParent(box);
        layout->addWidget(item, stretch, Qt::AlignBottom);
    }
    return box;
}

} // namespace

// The order matters. The form is built first, then filled by showAccount(), and the model's signal
// is connected last, because sync() uses the buttons, the form and the feedback and needs them all
// to exist.
AccountEditor::AccountEditor(AppModel& model, MailAccount account, QWidget* parent)
    : QDialog(parent), model_(model), account_(std::move(account)) {
    setObjectName("accountEditor");
    setWindowTitle("Mail account");
    setAccessibleName("Mail account");
    int height = 760;
    // Leaves 80 free on a low screen: 768 available gives 688, and 1040 gives the full 760. The
    // floor of 320 applies below 400 available. With no screen reported the height stays 760.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        height = std::min(760, screen->availableGeometry().height() - 80);
    setFixedSize(670, std::max(320, height));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(20);

    // Header.
    auto* header = new QHBoxLayout();
    header->addWidget(makeLabel("Mail account", Fonts::ui(28, QFont::Medium, -0.6), Palette::ink(), this));
    header->addStretch(1);
    auto* cancel = new QuietButton("Cancel", this);
    cancel->setAccessibleName("Cancel");
    fields_.cancel = cancel;
    header->addWidget(cancel);
    column->addLayout(header);
    QObject::connect(cancel, &QAbstractButton::clicked, this, [this] { reject(); });

    // The form.
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    auto* form = new QWidget();
    form->setObjectName("accountForm");
    form->setAutoFillBackground(false);
    // Kept so that sync() can disable the form alone. Stop lies outside it, in the footer, and
    // stays usable during an operation.
    fields_.form = form;
    // The layout has to be in place before the build methods run, since they fetch it from the
    // form and cast it to QVBoxLayout.
    auto* formColumn = new QVBoxLayout(form);
    formColumn->setContentsMargins(0, 0, 4, 0);
    formColumn->setSpacing(18);
    if (isPlain())
        buildPlain(form);
    else
        buildHosted(form);
    // Comes after the account's own fields, because the build methods append to the same column
    // and their order is the order on screen.
    buildShared(form);
    formColumn->addStretch(1);
    scroll->setWidget(form);
    column->addWidget(scroll, 1);

    fields_.feedback = new ConnectionFeedback(model_, this);
    column->addWidget(fields_.feedback);

    // Footer.
    auto* footer = new QHBoxLayout();
    fields_.footnote =
        makeLabel(isPlain() ? "Tests IMAP, stores credentials in the keyring, then imports mail."
                            : "Checks your Veltro sign-in, then imports mail.",
                  Fonts::ui(10), Palette::muted(), this);
    footer->addWidget(fields_.footnote);
    footer->addStretch(1);
    auto* stop = new QuietButton("Stop", this);
    stop->setAccessibleName("Stop");
    fields_.stop = stop;
    footer->addWidget(stop);
    QString action = isPlain() ? "Connect & sync" : "Save & sync";
    auto* connect = new PrimaryButton(action, this);
    connect->setAccessibleName(action);
    fields_.connect = connect;
    footer->addWidget(connect);
    column->addLayout(footer);
    // Stop asks the model to cancel and leaves the dialog open; sync() then shows how the
    // cancelling goes.
    QObject::connect(stop, &QAbstractButton::clicked, this, [this] { model_.cancel(); });
    QObject::connect(connect, &QAbstractButton::clicked, this, [this] { connectAccount(); });

    noAutoDefault(this);
    showAccount();
    // The model can report changes at any moment, also while the user types. That loses nothing,
    // as sync() does not write to the form's fields.
    QObject::connect(&model_, &AppModel::changed, this, &AccountEditor::sync);
    sync(Aspect::operation | Aspect::banner | Aspect::accounts);
}

// Builds the form for an account with servers of its own and connects its fields to account_. The
// line edits use textEdited, which text set by code does not emit, so showAccount() can fill them
// without setting off the handlers.
void AccountEditor::buildPlain(QWidget* form) {
    auto* layout = static_cast<QVBoxLayout*>(form->layout());

    fields_.preset = new SegmentedPicker("Provider preset", kPresets, form);
    // The picker starts on Custom for every account, also one whose server is Gmail's. The Gmail
    // help does not depend on it, since isGmail() looks at the server name.
    fields_.preset->setCurrent(0);
    layout->addWidget(fields_.preset, 0, Qt::AlignLeft);
    QObject::connect(fields_.preset, &SegmentedPicker::chosen, this,
                     [this](int index) { choosePreset(index); });

    fields_.name = formField("Account name", "Work, Personal…", false, form);
    fields_.email = formField("Email address", "you@example.com", false, form);
    layout->addWidget(accountEditorRow(form, {{captioned("Account name", fields_.name), 1},
                                              {captioned("Email address", fields_.email), 1}}));

    // Incoming.
    auto* incoming = new QWidget(form);
    auto* in = new QVBoxLayout(incoming);
    in->setContentsMargins(0, 0, 0, 0);
    in->setSpacing(12);
    in->addWidget(new Eyebrow("Incoming · IMAP", incoming));
    fields_.imapHost = formField("Server", "imap.example.com", false, incoming);
    fields_.imapPort = portField("Port", incoming);
    fields_.imapSecurity = new PopupPicker("Security", securityChoices(), incoming);
    // As high as the fields beside it, so that the captions above them line up.
    fields_.imapSecurity->setFixedHeight(fields_.imapPort->sizeHint().height());
    auto* imapPort = captioned("Port", fields_.imapPort);
    imapPort->setFixedWidth(70);
    auto* imapSecurity = captioned("Security", fields_.imapSecurity);
    imapSecurity->setFixedWidth(115);
    in->addWidget(accountEditorRow(
        incoming, {{captioned("Server", fields_.imapHost), 1}, {imapPort, 0}, {imapSecurity, 0}}));
    fields_.imapUser = formField("Username", "Usually your email address", false, incoming);
    in->addWidget(captioned("Username", fields_.imapUser, incoming));
    auto* passwordColumn = new QWidget(incoming);
    auto* pass = new QVBoxLayout(passwordColumn);
    pass->setContentsMargins(0, 0, 0, 0);
    pass->setSpacing(6);
    pass->addWidget(makeLabel("Password or app password", Fonts::ui(11), Palette::muted(), passwordColumn));
    // The two password fields are not connected to account_. Their text stays in the fields until
    // connectAccount() reads it.
    fields_.password =
        formField("Password or app password", "Leave blank to keep a saved password", true, passwordColumn);
    pass->addWidget(fields_.password);
    // A widget of its own, so that refreshDerived() can show or hide both paragraphs and the link
    // together.
    fields_.gmailHelp = new QWidget(passwordColumn);
    auto* gmail = new QVBoxLayout(fields_.gmailHelp);
    gmail->setContentsMargins(0, 0, 0, 0);
    gmail->setSpacing(6);
    gmail->addWidget(paragraph("Paste all four groups. Spaces and line breaks are removed automatically.",
                               Fonts::ui(11), Palette::muted(), 0, fields_.gmailHelp));
    gmail->addWidget(
        paragraph("Gmail requires a Google app password with 2-Step Verification enabled. Your normal "
                  "Google password will not work here. Some Workspace or Advanced Protection accounts "
                  "do not allow app passwords.",
                  Fonts::ui(11), Palette::muted(), 0, fields_.gmailHelp));
    auto* googleHelp = new PlainButton(std::nullopt, "Google app password help ↗", Fonts::ui(11),
                                       Palette::accent(), fields_.gmailHelp);
    googleHelp->setAccessibleName(googleHelp->text());
    googleHelp->setToolTip(kGoogleAppPasswordHelp);
    gmail->addWidget(googleHelp, 0, Qt::AlignLeft);
    pass->addWidget(fields_.gmailHelp);
    in->addWidget(passwordColumn);
    layout->addWidget(incoming);
    QObject::connect(googleHelp, &QAbstractButton::clicked, this,
                     [this] { Links::open(model_, kGoogleAppPasswordHelp); });

    layout->addWidget(new Divider(Qt::Horizontal, 1, form));

    // Outgoing.
    auto* outgoing = new QWidget(form);
    auto* out = new QVBoxLayout(outgoing);
    out->setContentsMargins(0, 0, 0, 0);
    out->setSpacing(12);
    out->addWidget(new Eyebrow("Outgoing · SMTP", outgoing));
    fields_.smtpHost = formField("Server", "smtp.example.com", false, outgoing);
    fields_.smtpPort = portField("Port", outgoing);
    fields_.smtpSecurity = new PopupPicker("Security", securityChoices(), outgoing);
    // As high as the fields beside it, so that the captions above them line up.
    fields_.smtpSecurity->setFixedHeight(fields_.smtpPort->sizeHint().height());
    auto* smtpPort = captioned("Port", fields_.smtpPort);
    smtpPort->setFixedWidth(70);
    auto* smtpSecurity = captioned("Security", fields_.smtpSecurity);
    smtpSecurity->setFixedWidth(115);
    out->addWidget(accountEditorRow(
        outgoing, {{captioned("Server", fields_.smtpHost), 1}, {smtpPort, 0}, {smtpSecurity, 0}}));
    fields_.smtpUser = formField("Username", "Usually your email address", false, outgoing);
    out->addWidget(captioned("Username", fields_.smtpUser, outgoing));
    fields_.smtpPassword = formField("SMTP password", "Use the incoming password if blank", true, outgoing);
    out->addWidget(captioned("SMTP password", fields_.smtpPassword, outgoing));
    layout->addWidget(outgoing);

    layout->addWidget(new Divider(Qt::Horizontal, 1, form));

    // Ties a line edit to one text member of the account. The inner handler captures the member
    // pointer by value, so it goes on working after this local helper is gone.
    auto text = [this](QLineEdit* field, std::string MailAccount::*member) {
        QObject::connect(field, &QLineEdit::textEdited, this, [this, member](const QString& value) {
            // Stored just as typed, spaces included; trimming waits for connectAccount(), so that
            // the text does not change under the cursor.
            account_.*member = value.toStdString();
            // The incoming server decides whether the account counts as Gmail, so the help and the
            // filters have to follow while it is being typed.
            refreshDerived();
        });
    };
    text(fields_.name, &MailAccount::name);
    text(fields_.email, &MailAccount::email);
    text(fields_.imapHost, &MailAccount::imapHost);
    text(fields_.imapUser, &MailAccount::imapUser);
    text(fields_.smtpHost, &MailAccount::smtpHost);
    text(fields_.smtpUser, &MailAccount::smtpUser);
    // Ports and security do not enter into isGmail(), so these handlers store the value without a
    // refresh. An emptied port field stores 0.
    QObject::connect(fields_.imapPort, &QLineEdit::textEdited, this,
                     [this](const QString& value) { account_.imapPort = portValue(value); });
    QObject::connect(fields_.smtpPort, &QLineEdit::textEdited, this,
                     [this](const QString& value) { account_.smtpPort = portValue(value); });
    QObject::connect(fields_.imapSecurity, &PopupPicker::picked, this,
                     [this](qint64 value) { account_.imapSecurity = static_cast<MailSecurity>(value); });
    QObject::connect(fields_.smtpSecurity, &PopupPicker::picked, this,
                     [this](qint64 value) { account_.smtpSecurity = static_cast<MailSecurity>(value); });
}

// Builds the form for an account that signs in through Veltro: a name, the addresses and
// Reconnect. It makes no server, password or filter fields, which is why the methods below check
// isPlain() before using them.
void AccountEditor::buildHosted(QWidget* form) {
    auto* layout = static_cast<QVBoxLayout*>(form->layout());
    fields_.name = formField("Account name", "Work, Personal…", false, form);
    layout->addWidget(captioned("Account name", fields_.name, form));
    QObject::connect(fields_.name, &QLineEdit::textEdited, this,
                     [this](const QString& value) { account_.name = value.toStdString(); });

    auto* signedIn = new QWidget(form);
    auto* line = new QHBoxLayout(signedIn);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    QStringList emails;
    for (const auto& email : account_.allEmails())
        emails << QString::fromStdString(email);
    QString text = emails.join(", ") +
                   " · signed in to Veltro. Received and sent mail for every address are indexed together; "
                   "Reconnect picks up new addresses.";
    fields_.addresses = paragraph(text, Fonts::ui(12), Palette::muted(), 0, signedIn);
    line->addWidget(fields_.addresses, 1);
    auto* reconnect = new QuietButton("Reconnect", signedIn);
    reconnect->setAccessibleName("Reconnect");
    fields_.reconnect = reconnect;
    line->addWidget(reconnect, 0, Qt::AlignVCenter);
    layout->addWidget(signedIn);
    QObject::connect(reconnect, &QAbstractButton::clicked, this, [this] {
        // The callback may run after the dialog has been destroyed. The QPointer is null by then,
        // whereas a captured this would dangle.
        QPointer<AccountEditor> self(this);
        model_.connectVeltro([self] {
            if (self) self->accept();
        });
    });
}

// Adds what both kinds of account have, the history and message limits and the iCloud note. The
// folder and the sync filters are added for plain accounts only.
void AccountEditor::buildShared(QWidget* form) {
    auto* layout = static_cast<QVBoxLayout*>(form->layout());
    auto* choices = new QWidget(form);
    auto* line = new QHBoxLayout(choices);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    if (isPlain()) {
        fields_.mailbox = formField("Folder to index", "INBOX", false, choices);
        line->addWidget(captioned("Folder to index", fields_.mailbox, choices), 1, Qt::AlignBottom);
        QObject::connect(fields_.mailbox, &QLineEdit::textEdited, this,
                         [this](const QString& value) { account_.mailbox = value.toStdString(); });
    }
    std::vector<std::pair<qint64, QString>> days;
    // The number is both the label and the stored value: picking "30 days" sets lookbackDays to
    // 30.
    for (qint64 n : {7, 30, 90, 365})
        days.emplace_back(n, QString::number(n) + " days");
    fields_.history = new PopupPicker("History", days, choices);
    auto* history = captioned("History", fields_.history, choices);
    history->setFixedWidth(130);
    line->addWidget(history, 0, Qt::AlignBottom);
    std::vector<std::pair<qint64, QString>> counts;
    for (qint64 n : {50, 100, 200, 500, 1000})
        counts.emplace_back(n, QString::number(n));
    fields_.limit = new PopupPicker("Messages", counts, choices);
    auto* limit = captioned("Latest messages / sync", fields_.limit, choices);
    limit->setFixedWidth(150);
    line->addWidget(limit, 0, Qt::AlignBottom);
    // In the plain form the folder field takes up the free width. Without it, this stretch keeps
    // the two pickers at the left.
    if (!isPlain()) line->addStretch(1);
    layout->addWidget(choices);
    QObject::connect(fields_.history, &PopupPicker::picked, this,
                     [this](qint64 value) { account_.lookbackDays = value; });
    QObject::connect(fields_.limit, &PopupPicker::picked, this,
                     [this](qint64 value) { account_.syncLimit = value; });

    // Chosen in this sheet only: an iCloud account that is edited later
    // shows "Custom" and no note.
    fields_.iCloudNote = new QWidget(form);
    auto* note = new QVBoxLayout(fields_.iCloudNote);
    note->setContentsMargins(0, 0, 0, 0);
    note->setSpacing(6);
    note->addWidget(
        paragraph("Use an Apple app-specific password. The incoming username may be the part of your "
                  "address before @icloud.com (or @me.com). SMTP uses your full email address.",
                  Fonts::ui(11), Palette::muted(), 0, fields_.iCloudNote));
    auto* iCloudHelp = new PlainButton(std::nullopt, "iCloud mail settings ↗", Fonts::ui(11),
                                       Palette::accent(), fields_.iCloudNote);
    iCloudHelp->setAccessibleName(iCloudHelp->text());
    iCloudHelp->setToolTip(kICloudMailSettings);
    note->addWidget(iCloudHelp, 0, Qt::AlignLeft);
    // Added for both kinds of account, because refreshDerived() sets the note's visibility before
    // it asks isPlain().
    layout->addWidget(fields_.iCloudNote);
    QObject::connect(iCloudHelp, &QAbstractButton::clicked, this,
                     [this] { Links::open(model_, kICloudMailSettings); });

    if (isPlain()) {
        layout->addWidget(new Divider(Qt::Horizontal, 1, form));
        fields_.filters = new SyncFilterFields(form);
        layout->addWidget(fields_.filters);
        // The filters go straight into the account. No refresh follows from here, so the fields
        // being edited are not refilled by their own edit.
        QObject::connect(fields_.filters, &SyncFilterFields::edited, this,
                         [this](const MailSyncFilter& filter) { account_.setFilters(filter); });
        QObject::connect(fields_.filters, &SyncFilterFields::linkClicked, this,
                         [this](const QString& address) { Links::open(model_, address); });
    }
}

bool AccountEditor::isGmail() const {
    // Spaces around the name and capital letters make no difference, because the user may still be
    // typing and trimming comes later. The server is compared rather than the preset, so an
    // account opened for editing is recognised too.
    return trimmed(account_.imapHost).toLower().toStdString() == MailAccount::kGmailIMAPHost;
}

void AccountEditor::choosePreset(int index) {
    // An index outside the list falls back to Custom.
    provider_ = kPresets.value(index, "Custom");
    // Custom leaves the account as it stands, so going back to it keeps the values a preset has
    // filled in.
    if (provider_ != "Custom") account_.preset(provider_.toStdString());
    showAccount();
}

// Copies the account into the fields, after it is opened and after a preset is chosen. The
// password fields are left out, so a preset does not disturb a password already typed.
void AccountEditor::showAccount() {
    auto number = [](std::int64_t value) { return QString::number(value); };
    showText(fields_.name, QString::fromStdString(account_.name));
    if (isPlain()) {
        showText(fields_.email, QString::fromStdString(account_.email));
        showText(fields_.imapHost, QString::fromStdString(account_.imapHost));
        // Ports are compared as numbers, so a field that already means the right port keeps its
        // text: "0993" stays for 993, and an empty field stays empty for 0 instead of showing a
        // zero.
        if (portValue(fields_.imapPort->text()) != account_.imapPort)
            showText(fields_.imapPort, number(account_.imapPort));
        fields_.imapSecurity->showValue(static_cast<qint64>(account_.imapSecurity));
        showText(fields_.imapUser, QString::fromStdString(account_.imapUser));
        showText(fields_.smtpHost, QString::fromStdString(account_.smtpHost));
        if (portValue(fields_.smtpPort->text()) != account_.smtpPort)
            showText(fields_.smtpPort, number(account_.smtpPort));
        fields_.smtpSecurity->showValue(static_cast<qint64>(account_.smtpSecurity));
        showText(fields_.smtpUser, QString::fromStdString(account_.smtpUser));
        showText(fields_.mailbox, QString::fromStdString(account_.mailbox));
    }
    fields_.history->showValue(account_.lookbackDays);
    fields_.limit->showValue(account_.syncLimit);
    refreshDerived();
}

// Updates what follows from other values: the iCloud note from the chosen preset, the Gmail help
// and the filters from the incoming server. It runs on typing in the plain form's text fields, so
// it should stay cheap.
void AccountEditor::refreshDerived() {
    fields_.iCloudNote->setVisible(provider_ == "iCloud");
    if (!isPlain()) return;
    fields_.gmailHelp->setVisible(isGmail());
    fields_.filters->setFilter(account_.filters(), isGmail());
}

// Goes from the form to the model in fixed steps: clear old messages, trim, fill in usernames,
// validate, ask for a missing password, connect. The two checks return early with the dialog open
// and their message in localError_.
void AccountEditor::connectAccount() {
    // Both errors have to be cleared, since sync() shows localError_ first and the model's error
    // when there is none. A leftover of either would look like the result of the new attempt.
    localError_.reset();
    model_.setError(std::nullopt);
    model_.setNotice(std::nullopt);

    // Trimmed values stay in the form even when a later step fails.
    for (std::string* value :
         {&account_.email, &account_.imapHost, &account_.smtpHost, &account_.imapUser, &account_.smtpUser})
        *value = trimmed(*value).toStdString();
    if (isPlain()) {
        if (account_.imapUser.empty()) account_.imapUser = account_.email;
        if (account_.smtpUser.empty()) account_.smtpUser = account_.email;
        // Shows the trimmed values and the usernames just filled in. setText() does not emit
        // textEdited, so the handlers stay quiet.
        for (auto [field, value] : {std::pair{fields_.email, &account_.email},
                                    {fields_.imapHost, &account_.imapHost},
                                    {fields_.smtpHost, &account_.smtpHost},
                                    {fields_.imapUser, &account_.imapUser},
                                    {fields_.smtpUser, &account_.smtpUser}})
            field->setText(QString::fromStdString(*value));
        refreshDerived();
    }

    try {
        account_.validate();
    } catch (const BrevantError& error) {
        localError_ = error.what();
        // localError_ belongs to this dialog and the model announces no change for it, so the
        // display is refreshed by hand.
        sync(Aspect::banner);
        return;
    }
    // The hosted form has no password fields, so both strings are empty for it. Unlike the values
    // above, a password is passed on without trimming here.
    std::string password = isPlain() ? fields_.password->text().toStdString() : std::string();
    std::string smtpPassword = isPlain() ? fields_.smtpPassword->text().toStdString() : std::string();
    const auto& accounts = model_.state().accounts;
    // An account is new when its id is not yet among the model's accounts; its name or address
    // plays no part.
    bool isNew = std::none_of(accounts.begin(), accounts.end(),
                              [&](const MailAccount& each) { return each.id == account_.id; });
    // A blank password is refused only for a new plain account, which can have no saved one to
    // keep. For a known id the empty string is passed on. A blank SMTP password is not checked at
    // all.
    if (isPlain() && password.empty() && isNew) {
        localError_ =
            isGmail() ? "Enter a Google app password. Your normal Google sign-in password will not work here."
                      : "Enter the incoming password or app password before connecting.";
        sync(Aspect::banner);
        return;
    }
    QPointer<AccountEditor> self(this);
    // The dialog closes when the model runs this callback and stays open until then, with the
    // model's error reaching the feedback through sync(). The passwords are moved into the call
    // and must not be used after it.
    model_.connect(account_, std::move(password), std::move(smtpPassword), [self] {
        if (self) self->accept();
    });
}

// Redraws everything whatever aspects are passed. While idle, Connect is visible and the form can
// be edited; while busy, Stop takes its place and both the form and Cancel are disabled.
void AccountEditor::sync(Aspects) {
    bool busy = model_.busy().has_value();
    // Keeps the values on screen the same as those the running operation was given.
    fields_.form->setEnabled(!busy);
    fields_.cancel->setEnabled(!busy);
    fields_.stop->setVisible(busy);
    fields_.connect->setVisible(!busy);
    fields_.stop->setText(model_.isCancelling() ? "Stopping…" : "Stop");
    fields_.stop->setAccessibleName(fields_.stop->text());
    // Once cancelling has begun, Stop stays visible but cannot be pressed a second time.
    fields_.stop->setEnabled(!model_.isCancelling());
    // The two captions differ in length, so the footer has to ask for the button's size again.
    fields_.stop->updateGeometry();
    // The dialog's own message goes before the model's. setError() refreshes the feedback only if
    // the failure changed, so the call after it is needed for the progress and the notice.
    fields_.feedback->setError(localError_ ? localError_ : model_.error());
    fields_.feedback->sync(Aspect::operation | Aspect::banner);
}

// Qt sends Escape and the window's close button through reject() as well, so this one check also
// keeps them from closing the dialog during an operation.
void AccountEditor::reject() {
    // A running connection is stopped first ("Cancel" is disabled meanwhile).
    if (model_.busy()) return;
    QDialog::reject();
}

void AccountEditor::showEvent(QShowEvent* event) {
    // Limited to the first showing. A window that is restored after being minimised gets another
    // show event, and clearing then would wipe out the result of the current attempt.
    if (!appeared_) {
        appeared_ = true;
        // A banner left from earlier work is no connection failure.
        model_.setError(std::nullopt);
        model_.setNotice(std::nullopt);
    }
    QDialog::showEvent(event);
}

void AccountEditor::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Fills the whole dialog. The scroll area's viewport and the form do not fill their own
    // background, so this colour shows through behind the fields.
    painter.fillRect(rect(), Palette::background());
}

} // namespace brevant::views
