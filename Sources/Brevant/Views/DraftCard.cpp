/*
 * Builds the draft card's widgets once, then lets `sync` decide from the entry, the draft and the
 * model what they show. A changed entry, a model publish on one of the card's aspects and a pick
 * in the From picker all end in `sync`, so no handler updates a label itself. The sending account
 * is worked out afresh from the model's list, both for showing and when a button is pressed; only
 * the picked address is kept. Send, Send later and Edit hand the draft and the entry's id to the
 * model.
 */
#include "DraftCard.h"

#include "Components/Buttons.h"
#include "Components/Fonts.h"
#include "Components/Markdown.h"
#include "Components/Palette.h"
#include "Components/Surfaces.h"
#include "SendLaterButton.h"

#include "DraftFormat.h"
#include "Platform/Error.h"
#include "Platform/Text.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>

namespace brevant::views {

namespace {

const QString kConnectToSend = "Connect a personal mail account to send this draft.";

// What the card's own publishes are about: sending, accounts, entries and scheduled sends.
constexpr Aspects kCardAspects = Aspect::operation | Aspect::accounts | Aspect::chat | Aspect::briefing |
                                 Aspect::scheduled | Aspect::messages;

// The vertical policy makes the size hint the least height, so a layout short of room does not
// squeeze the wrapped lines.
QLabel* wrapped(const QString& text, const QFont& font, const QColor& colour, QWidget* parent) {
    QLabel* label = makeLabel(text, font, colour, parent);
    label->setWordWrap(true);
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    return label;
}

// No text hides the label but leaves its old words in place. Unchanged text is not set again, so a
// publish that alters nothing here causes no new layout.
void setShown(QLabel* label, const std::optional<QString>& text) {
    label->setVisible(text.has_value());
    if (text && label->text() != *text) {
        label->setText(*text);
        label->setAccessibleName(*text);
    }
}

} // namespace

// Turns the extra space in pixels into a percentage of the line height, taken as 1.25 times the
// font size: 4 extra at 13 pixels gives 100 + 400 / 16.25 = 124.6, cut to 124. `pixelSize` must
// not be zero.
QString spacedPlainText(const QString& text, double lineSpacing, double pixelSize) {
    int percent = static_cast<int>(100 + lineSpacing * 100 / (pixelSize * 1.25));
    // Escaping makes markup in the draft show as typed, and pre-wrap keeps its line breaks and
    // runs of spaces. The text goes in with the last `arg`, so a "%1" written in the draft is not
    // taken for a placeholder.
    return QString("<div style=\"line-height: %1%; white-space: pre-wrap\">%2</div>")
        .arg(percent)
        .arg(breakableText(text).toHtmlEscaped());
}

// ---- What the card derives from the model ----

std::optional<MailAccount> DraftCard::sendingAccount(const std::vector<MailAccount>& accounts,
                                                     const std::optional<std::string>& selectedFrom,
                                                     const MailDraft& draft) {
    if (accounts.empty()) return std::nullopt;
    // A picked address that is no longer in the list falls through to the next rule. The pick
    // stays stored and counts again if the account returns.
    if (selectedFrom)
        for (const auto& account : accounts)
            if (account.email == *selectedFrom) return account;
    // Only the account's address is lowercased, so `draft.from` must already be lowercase to
    // match. An address that no account has is passed over here and reported by `unknownFrom`.
    if (draft.from)
        for (const auto& account : accounts)
            if (text::lowercased(account.email) == *draft.from) return account;
    return accounts.front();
}

std::optional<std::string> DraftCard::unknownFrom(const std::vector<MailAccount>& accounts,
                                                  const MailDraft& draft) {
    // A draft that names no sender has nothing to warn about, so it gives the same empty result as
    // one whose address is found.
    if (!draft.from) return std::nullopt;
    for (const auto& account : accounts)
        if (text::lowercased(account.email) == *draft.from) return std::nullopt;
    return draft.from;
}

std::optional<MailAccount> DraftCard::sendingAccount() const {
    return sendingAccount(model_.sendingAccounts(), selectedFrom_, draft_);
}

bool DraftCard::isSending() const {
    return model_.sendingChatEntryID() == entry_.id;
}

bool DraftCard::isReady() const {
    if (model_.busy() || model_.isDemo() || !sendingAccount()) return false;
    // Validation reports an unsendable draft by throwing, which becomes false here. `sync` runs
    // the same validation again to get the message for the note.
    try {
        draft_.validateForSending();
    } catch (const BrevantError&) {
        return false;
    }
    return true;
}

// ---- The card ----

DraftCard::DraftCard(AppModel& model, QWidget* parent) : QFrame(parent), model_(model) {
    // The labels start blank: the constructor does not call `sync`, so they are filled by the
    // first `setEntry` with new content or the first matching publish. Parts that exclude each
    // other, such as the From line and the picker, all exist from the start and are only shown or
    // hidden later.
    setObjectName("draftCard");
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(18, 18, 18, 18);
    stack->setSpacing(12);

    auto* headerRow = new QHBoxLayout();
    headerRow->setSpacing(6);
    headerIcon_ = new SymbolView(Symbol{"envelope"}, 13, Palette::accent(), this);
    headerRow->addWidget(headerIcon_);
    header_ = makeLabel({}, Fonts::ui(12, QFont::Medium), Palette::accent(), this);
    headerRow->addWidget(header_);
    headerRow->addStretch(1);
    stack->addLayout(headerRow);

    fromLine_ = wrapped({}, Fonts::ui(12), Palette::ink(), this);
    stack->addWidget(fromLine_);
    pickerRow_ = new QWidget(this);
    auto* pickerLine = new QHBoxLayout(pickerRow_);
    pickerLine->setContentsMargins(0, 0, 0, 0);
    pickerLine->setSpacing(8);
    pickerLine->addWidget(makeLabel("From", Fonts::ui(12), Palette::ink(), pickerRow_));
    picker_ = new QComboBox(pickerRow_);
    picker_->setFont(Fonts::ui(12));
    picker_->setAccessibleName("From");
    picker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    pickerLine->addWidget(picker_);
    pickerLine->addStretch(1);
    stack->addWidget(pickerRow_);
    warning_ = wrapped({}, Fonts::ui(11), Palette::error(), this);
    stack->addWidget(warning_);
    to_ = wrapped({}, Fonts::ui(12), Palette::ink(), this);
    stack->addWidget(to_);
    subject_ = wrapped({}, Fonts::ui(14, QFont::Medium), Palette::ink(), this);
    stack->addWidget(subject_);
    body_ = new TextLabel(this);
    body_->setFont(Fonts::ui(13));
    // `sync` sets the body as HTML, so the format is fixed here rather than guessed from the text.
    body_->setTextFormat(Qt::RichText);
    body_->setWordWrap(true);
    body_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    body_->setObjectName("draftBody");
    copiesWithoutBreaks(body_);
    setTextColor(body_, Palette::ink());
    stack->addWidget(body_);
    formatNote_ = wrapped("Links and styling are formatted when sent. Link targets show here as written.",
                          Fonts::ui(10), Palette::muted(), this);
    // Only the visibility of this note changes later, never its words, so the accessible name is
    // set once.
    formatNote_->setAccessibleName(formatNote_->text());
    stack->addWidget(formatNote_);
    acceptedAt_ = makeLabel({}, Fonts::ui(11), Palette::muted(), this);
    stack->addWidget(acceptedAt_);

    scheduledRow_ = new QWidget(this);
    auto* scheduledLine = new QHBoxLayout(scheduledRow_);
    scheduledLine->setContentsMargins(0, 0, 0, 0);
    scheduledLine->setSpacing(12);
    auto* clockLabel = new QHBoxLayout();
    clockLabel->setSpacing(6);
    clockLabel->addWidget(new SymbolView(Symbol{"clock"}, 13, Palette::accent(), scheduledRow_));
    scheduledFor_ = makeLabel({}, Fonts::ui(12), Palette::accent(), scheduledRow_);
    clockLabel->addWidget(scheduledFor_);
    scheduledLine->addLayout(clockLabel);
    auto* view = new QuietButton("View", scheduledRow_);
    view->setAccessibleName("View");
    scheduledLine->addWidget(view);
    scheduledLine->addStretch(1);
    stack->addWidget(scheduledRow_);

    buttonRow_ = new QWidget(this);
    auto* buttons = new QHBoxLayout(buttonRow_);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(12);
    send_ = new PrimaryButton("Send email", buttonRow_);
    send_->setToolTip("Send the message shown above immediately");
    buttons->addWidget(send_);
    sendLater_ = new SendLaterButton(
        model_.clock(), [this](Date at) { scheduleAt(at); }, buttonRow_);
    buttons->addWidget(sendLater_);
    editButton_ = new QuietButton("Edit", buttonRow_);
    editButton_->setAccessibleName("Edit");
    buttons->addWidget(editButton_);
    editInChat_ = new QuietButton("Edit in chat", buttonRow_);
    editInChat_->setAccessibleName("Edit in chat");
    editInChat_->setToolTip("Move this draft to chat and ask for changes");
    buttons->addWidget(editInChat_);
    spinner_ = new Spinner(14, buttonRow_);
    buttons->addWidget(spinner_);
    buttons->addStretch(1);
    stack->addWidget(buttonRow_);
    note_ = wrapped({}, Fonts::ui(11), Palette::muted(), this);
    stack->addWidget(note_);

    // `activated` fires only for a choice made by the user, so the selection that `sync` sets is
    // never stored as a pick.
    QObject::connect(picker_, &QComboBox::activated, this, [this](int index) {
        selectedFrom_ = picker_->itemData(index).toString().toStdString();
        sync();
    });
    QObject::connect(send_, &QAbstractButton::clicked, this, &DraftCard::sendNow);
    QObject::connect(editButton_, &QAbstractButton::clicked, this, &DraftCard::edit);
    // The id is read on the click, so the button follows the entry that `setEntry` stored last.
    QObject::connect(editInChat_, &QAbstractButton::clicked, this,
                     [this] { model_.editInChat(entry_.id); });
    QObject::connect(view, &QAbstractButton::clicked, this,
                     [this] { model_.setDestination(Destination::scheduled); });
    QObject::connect(&model_, &AppModel::changed, this, [this](Aspects aspects) {
        if (aspects & kCardAspects) sync();
    });
}

void DraftCard::setEntry(const ChatEntry& entry, const MailDraft& draft) {
    // Both are compared because the draft is passed separately and could change while the entry
    // stays equal.
    if (entry == entry_ && draft == draft_) return;
    entry_ = entry;
    draft_ = draft;
    sync();
}

void DraftCard::sync() {
    const auto& receipt = entry_.sendReceipt;
    std::optional<ScheduledSend> scheduled;
    // A receipt outranks a schedule: once there is one, no scheduled send is looked up, so the two
    // states are never shown together.
    if (!receipt) scheduled = model_.scheduled(entry_.id);
    std::vector<MailAccount> accounts = model_.sendingAccounts();
    std::optional<MailAccount> account = sendingAccount(accounts, selectedFrom_, draft_);
    bool demo = model_.isDemo();

    header_->setText(receipt ? "Accepted by mail server" : "Email draft");
    header_->setAccessibleName(header_->text());
    headerIcon_->setSymbol(receipt ? Symbol{"checkmark.circle"} : Symbol{"envelope"});

    // Who it goes out from.
    std::optional<QString> from;
    // With a receipt, the address recorded in it is shown, whatever the accounts are now. Without
    // one, a single account gets this plain line, two or more get the picker instead, and none
    // leaves the line hidden.
    if (receipt)
        from = "From: " + QString::fromStdString(receipt->from);
    else if (accounts.size() < 2 && account)
        from = "From: " + QString::fromStdString(account->email);
    setShown(fromLine_, from);
    bool picking = !receipt && accounts.size() >= 2;
    pickerRow_->setVisible(picking);
    if (picking) {
        QStringList emails;
        for (const auto& each : accounts)
            emails << QString::fromStdString(each.email);
        QStringList shown;
        for (int index = 0; index < picker_->count(); ++index)
            shown << picker_->itemData(index).toString();
        // Clearing and filling the picker moves its current index; the blocker keeps those changes
        // silent until the end of this block.
        QSignalBlocker quiet(picker_);
        // The items are rebuilt only when the addresses or their order changed, so other publishes
        // leave them alone.
        if (shown != emails) {
            picker_->clear();
            for (const QString& email : emails)
                picker_->addItem(email, email);
        }
        // The picker now holds the same addresses in the same order as `emails`, so an index into
        // one is valid in the other.
        if (account) picker_->setCurrentIndex(emails.indexOf(QString::fromStdString(account->email)));
        picker_->setEnabled(!model_.busy() && !demo);
    }
    std::optional<QString> warning;
    if (!receipt && !demo)
        if (auto unknown = unknownFrom(accounts, draft_))
            warning = QString::fromStdString(*unknown) +
                      " isn’t a connected account, so this would send from " +
                      (account ? QString::fromStdString(account->email) : QString("another account")) +
                      ". Choose From above, or connect that address.";
    setShown(warning_, warning);

    // The draft as it goes out.
    setShown(to_, "To: " + (draft_.to.empty() ? QString("Add a recipient with Edit")
                                              : QString::fromStdString(draft_.to)));
    setShown(subject_, QString::fromStdString(draft_.subject));
    QString body = QString::fromStdString(draft_.body);
    // The label's own text is HTML, so the accessible name, which holds the raw body, serves for
    // the comparison. An empty body equals the empty name of a new label; the second test still
    // lets it through once, after which the text holds the HTML wrapper.
    if (body_->accessibleName() != body || body_->text().isEmpty()) {
        body_->setText(spacedPlainText(body, 4, 13));
        body_->setAccessibleName(body);
    }
    formatNote_->setVisible(DraftFormat::isFormatted(draft_.body));

    // What happened to it, or what can be done with it.
    setShown(acceptedAt_, receipt ? std::optional<QString>(QString::fromStdString(
                                        formatMediumDateShortTime(receipt->acceptedAt)))
                                  : std::nullopt);
    scheduledRow_->setVisible(scheduled.has_value());
    if (scheduled) {
        scheduledFor_->setText("Scheduled for " +
                               QString::fromStdString(formatMediumDateShortTime(scheduled->sendAt)));
        scheduledFor_->setAccessibleName(scheduledFor_->text());
    }
    // The buttons and the note belong to this state only. Otherwise `note` stays empty, which
    // hides its label.
    bool open = !receipt && !scheduled;
    buttonRow_->setVisible(open);
    std::optional<QString> note;
    if (open) {
        bool ready = isReady();
        bool sending = isSending();
        send_->setText(sending ? "Sending…" : "Send email");
        send_->setAccessibleName(send_->text());
        send_->setEnabled(ready);
        sendLater_->setDisabledControl(!ready);
        const auto& replies = model_.state().replies;
        // An entry found among the model's replies gets Edit in chat, any other gets Edit, so just
        // one of the two shows. They are held back by different flags, `asking` for the first and
        // `busy` for the second.
        bool reply = replies && std::any_of(replies->begin(), replies->end(),
                                            [&](const ChatEntry& each) { return each.id == entry_.id; });
        editInChat_->setVisible(reply);
        editInChat_->setEnabled(!model_.asking());
        editButton_->setVisible(!reply);
        editButton_->setEnabled(!model_.busy());
        spinner_->setVisible(sending);
        // Demo mode or a missing account is named first, even if the draft has problems of its
        // own. A busy model alone disables the send buttons without a note.
        if (demo || !account) {
            note = kConnectToSend;
        } else {
            try {
                draft_.validateForSending();
            } catch (const BrevantError& problem) {
                note = QString::fromStdString(problem.what());
            }
        }
    }
    setShown(note_, note);
}

void DraftCard::sendNow() {
    // The account is looked up again on the click, since the list is the model's and may differ
    // from the one last shown. Without an account the click does nothing.
    auto account = sendingAccount();
    if (!account) return;
    model_.send(SendReview{*account, draft_}, entry_.id, {});
}

void DraftCard::scheduleAt(Date at) {
    auto account = sendingAccount();
    if (!account) return;
    model_.schedule(SendReview{*account, draft_}, at, entry_.id, {});
}

void DraftCard::edit() {
    // Unlike sending, editing goes ahead without an account and then passes both values empty.
    auto account = sendingAccount();
    std::optional<std::string> from;
    std::optional<UUID> accountID;
    if (account) {
        from = account->email;
        accountID = account->id;
    }
    model_.presentCompose(from, draft_, entry_.id, accountID);
}

void DraftCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset keeps the one-pixel outline inside the widget: at a width of 100 the
    // box runs from 0.5 to 99.5, so the line covers 0 to 100 and is not cut off.
    QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(box, 12, 12);
    painter.fillPath(shape, Palette::surface());
    painter.setPen(QPen(Palette::line(), 1));
    painter.drawPath(shape);
}

} // namespace brevant::views
