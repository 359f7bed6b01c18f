/*
 * Lets the user write or edit one email and send it now or at a chosen time. The constructor
 * builds the controls, fills them from the model's compose state and then calls sync(), which
 * derives what is visible, enabled and shown from the fields and the model; it runs again after
 * each edit and each relevant model change. Both send buttons go through review(), which checks
 * the draft, finds the chosen account and hands the pair to the model. The model's completion
 * callback closes the sheet through done(). While the model is busy, the user can neither edit nor
 * close it.
 */
#include "ComposeSheet.h"

#include "Components/Buttons.h"
#include "Components/Fonts.h"
#include "Components/Palette.h"
#include "Components/Surfaces.h"
#include "SendLaterButton.h"

#include "Platform/Error.h"
#include "Platform/Text.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRegularExpression>
#include <QVBoxLayout>

namespace brevant::views {

namespace {

// The model changes that make the sheet refresh. One shared bit is enough; a change outside this
// set does not reach sync(), so a new model value read there may need its aspect added here.
constexpr Aspects kSheetAspects =
    Aspect::operation | Aspect::banner | Aspect::accounts | Aspect::messages | Aspect::workspace;

// Changes the placeholder role alone in a copy of the field's palette, so the colour of typed text
// stays as it was.
void mutedPlaceholder(QWidget* field) {
    QPalette colours = field->palette();
    colours.setColor(QPalette::PlaceholderText, Palette::muted());
    field->setPalette(colours);
}

// The message editor's frame: the surface fill with a hairline border.
class EditorFrame final : public QWidget {
public:
    // Only paints; the editor inside has no frame and a transparent background, so this shape
    // shows through as its surface.
    explicit EditorFrame(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        // The half-pixel inset puts the centre of the one-pixel pen in the middle of a pixel row.
        // On the edge itself, half the line would be clipped and the rest blurred.
        shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
        painter.fillPath(shape, Palette::surface());
        painter.setPen(QPen(Palette::line(), 1));
        painter.drawPath(shape);
    }
};

} // namespace

// The model is held by reference and has to outlive the sheet.
ComposeSheet::ComposeSheet(AppModel& model, QWidget* parent) : QDialog(parent), model_(model) {
    setObjectName("composeSheet");
    // Decided once, when the sheet opens: a draft in the model means editing, none means a new
    // message.
    setWindowTitle(model_.composeDraft() ? "Edit email" : "New message");
    setFixedSize(700, 600);
    QPalette colours = palette();
    colours.setColor(QPalette::WindowText, Palette::ink());
    colours.setColor(QPalette::Text, Palette::ink());
    colours.setColor(QPalette::Highlight, Palette::at(Palette::accent(), 0.35));
    setPalette(colours);

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(30, 30, 30, 30);
    stack->setSpacing(17);

    auto* header = new QHBoxLayout();
    title_ = makeLabel(windowTitle(), Fonts::ui(28, QFont::Medium, -0.6), Palette::ink(), this);
    title_->setAccessibleName(windowTitle());
    header->addWidget(title_);
    header->addStretch(1);
    close_ = new QuietButton("Close", this);
    close_->setAccessibleName("Close");
    header->addWidget(close_);
    stack->addLayout(header);

    // This row and the `noAccount_` label take the same place in the stack; sync() shows exactly
    // one of them.
    pickerRow_ = new QWidget(this);
    auto* pickerLine = new QHBoxLayout(pickerRow_);
    pickerLine->setContentsMargins(0, 0, 0, 0);
    pickerLine->setSpacing(8);
    pickerLine->addWidget(makeLabel("From", Fonts::ui(13), Palette::ink(), pickerRow_));
    picker_ = new QComboBox(pickerRow_);
    picker_->setFont(Fonts::ui(13));
    picker_->setAccessibleName("From");
    picker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    pickerLine->addWidget(picker_);
    pickerLine->addStretch(1);
    stack->addWidget(pickerRow_);
    noAccount_ = makeLabel("Connect a personal mail account to send this draft.", Fonts::ui(12),
                           Palette::muted(), this);
    noAccount_->setAccessibleName(noAccount_->text());
    stack->addWidget(noAccount_);

    recipient_ = inputSurface(new QLineEdit(this));
    recipient_->setPlaceholderText("To · one email address");
    recipient_->setAccessibleName("To");
    mutedPlaceholder(recipient_);
    // The field and its hint have a layout of their own, so the hint sits 5 pixels below the field
    // instead of the 17 used between rows.
    auto* to = new QVBoxLayout();
    to->setSpacing(5);
    to->addWidget(recipient_);
    recipientHint_ = makeLabel({}, Fonts::ui(11), Palette::muted(), this);
    recipientHint_->setObjectName("recipientHint");
    recipientHint_->setWordWrap(true);
    recipientHint_->hide();
    to->addWidget(recipientHint_);
    stack->addLayout(to);
    subject_ = inputSurface(new QLineEdit(this));
    subject_->setPlaceholderText("Subject");
    subject_->setAccessibleName("Subject");
    mutedPlaceholder(subject_);
    stack->addWidget(subject_);

    auto* frame = new EditorFrame(this);
    auto* inside = new QVBoxLayout(frame);
    inside->setContentsMargins(10, 10, 10, 10);
    message_ = new QPlainTextEdit(frame);
    message_->setFont(Fonts::ui(14));
    message_->setAccessibleName("Message body");
    message_->setFrameShape(QFrame::NoFrame);
    // Tab moves on to the next control instead of typing a tab character, so the keyboard can
    // leave the editor.
    message_->setTabChangesFocus(true);
    message_->setStyleSheet(
        QString("QPlainTextEdit { background: transparent; color: %1; }").arg(Palette::ink().name()));
    inside->addWidget(message_);
    // The only row with a stretch, so the editor takes the height left over in the fixed window
    // and gives some up when the hint or error appears.
    stack->addWidget(frame, 1);

    error_ = makeLabel({}, Fonts::ui(12), Palette::error(), this);
    error_->setWordWrap(true);
    error_->setObjectName("composeError");
    stack->addWidget(error_);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(12);
    buttons->addStretch(1);
    spinner_ = new Spinner(14, this);
    buttons->addWidget(spinner_);
    sendLater_ = new SendLaterButton(
        model_.clock(),
        [this](Date at) {
            // The model may finish after the sheet has been destroyed, so the completion holds a
            // guarded pointer instead of `this`. The review callback can use `this` because
            // review() calls it before returning.
            QPointer<ComposeSheet> self(this);
            review([this, at, self](SendReview reviewed) {
                model_.schedule(std::move(reviewed), at, model_.composeChatEntryID(), [self] {
                    if (self) self->done(QDialog::Accepted);
                });
            });
        },
        this);
    buttons->addWidget(sendLater_);
    send_ = new PrimaryButton("Send email", this);
    buttons->addWidget(send_);
    stack->addLayout(buttons);

    QObject::connect(close_, &QAbstractButton::clicked, this, &ComposeSheet::reject);
    // `activated` fires for the user's own choice and not when sync() sets the index, so
    // `selected_` changes here only when someone picks an address.
    QObject::connect(picker_, &QComboBox::activated, this,
                     [this](int index) { selected_ = picker_->itemData(index).toString(); });
    QObject::connect(send_, &QAbstractButton::clicked, this, [this] {
        QPointer<ComposeSheet> self(this);
        review([this, self](SendReview reviewed) {
            // The entry is the one named when the button was pressed.
            model_.send(std::move(reviewed), model_.composeChatEntryID(), [self] {
                // Calls done() directly because reject() would refuse if the model still counted
                // as busy at this moment.
                if (self) self->done(QDialog::Accepted);
            });
        });
    });
    for (QLineEdit* field : {recipient_, subject_})
        QObject::connect(field, &QLineEdit::textChanged, this, &ComposeSheet::sync);
    QObject::connect(message_, &QPlainTextEdit::textChanged, this, &ComposeSheet::sync);
    // With the sheet as context object, Qt drops the connection when the sheet is destroyed.
    QObject::connect(&model_, &AppModel::changed, this, [this](Aspects aspects) {
        if (aspects & kSheetAspects) sync();
    });

    // The signals are already connected, so setting the texts runs sync() along the way. prefill()
    // picks the account before it touches the fields, so even those early runs find the right
    // address for the picker.
    prefill();
    sync();
}

// Picks the sending account in order of preference: the address the model names, then the account
// id it names, then the first account. An address that matches nothing falls through to the id.
// With no sending accounts, `selected_` is left alone.
void ComposeSheet::prefill() {
    std::vector<MailAccount> accounts = model_.sendingAccounts();
    if (!accounts.empty()) {
        const MailAccount* chosen = nullptr;
        if (const auto& from = model_.composeFrom())
            for (const auto& account : accounts)
                if (!chosen && account.email == *from) chosen = &account;
        if (const auto& id = model_.composeAccountID())
            for (const auto& account : accounts)
                if (!chosen && account.id == *id) chosen = &account;
        if (!chosen) chosen = &accounts.front();
        // Copies the address, since `chosen` points into the local list and is gone when this
        // function returns.
        selected_ = QString::fromStdString(chosen->email);
    }
    if (const auto& draft = model_.composeDraft()) {
        recipient_->setText(QString::fromStdString(draft->to));
        subject_->setText(QString::fromStdString(draft->subject));
        message_->setPlainText(QString::fromStdString(draft->body));
    }
}

// Explains why the recipient keeps Send off, or returns an empty string when there is nothing to
// explain. An empty field gets no hint, though cannotSend() still blocks it, so a fresh sheet does
// not open with a complaint.
QString recipientHint(const QString& to) {
    // The variable does not hide the namespace of the same name: before `::`, C++ looks only for
    // namespaces and types.
    std::string text = text::trimmed(to.toStdString());
    if (text.empty() || MailAccount::validEmail(text)) return {};
    // "Name <address>", as address books and mail headers write it.
    static const QRegularExpression named(R"(^[^<>]*<([^<>]+)>$)");
    auto match = named.match(QString::fromStdString(text));
    if (match.hasMatch() && MailAccount::validEmail(text::trimmed(match.captured(1).toStdString())))
        return "Send is off: To takes the address alone, without a name (" + match.captured(1).trimmed() +
               ").";
    return "Send is off: To takes one email address, such as sam@example.com.";
}

// The one rule behind both send buttons. The recipient is trimmed before the check, as in
// review(), so stray spaces around it do no harm. Subject and body are not trimmed: a single space
// counts as filled in.
bool ComposeSheet::cannotSend() const {
    if (model_.busy()) return true;
    if (!MailAccount::validEmail(text::trimmed(recipient_->text().toStdString()))) return true;
    if (subject_->text().isEmpty() || message_->toPlainText().isEmpty()) return true;
    return model_.state().accounts.empty() || model_.isDemo();
}

// Brings the controls in line with the model and the fields. It keeps no record of what changed,
// so it can be called at any time and any number of times with the same result.
void ComposeSheet::sync() {
    bool busy = model_.busy().has_value();
    bool canPick = !model_.isDemo() && !model_.state().accounts.empty();
    pickerRow_->setVisible(canPick);
    noAccount_->setVisible(!canPick);
    if (canPick) {
        QStringList emails;
        for (const auto& account : model_.sendingAccounts())
            emails << QString::fromStdString(account.email);
        QStringList shown;
        for (int index = 0; index < picker_->count(); ++index)
            shown << picker_->itemData(index).toString();
        // Keeps the picker's signals quiet while its items and index are replaced, as these are
        // not choices by the user.
        QSignalBlocker quiet(picker_);
        // Rebuilt only when the addresses or their order differ, because sync() runs on every
        // keystroke.
        if (shown != emails) {
            picker_->clear();
            for (const QString& email : emails)
                picker_->addItem(email, email);
        }
        // Restores the choice by address, not by position, so it survives a reordered list. An
        // address no longer in the list gives -1, which shows no selection.
        picker_->setCurrentIndex(emails.indexOf(selected_));
        picker_->setEnabled(!busy);
    }
    // The casts give the list one element type; without them its type could not be deduced.
    // Locking the fields keeps the visible text equal to what is being sent.
    for (QWidget* field : {static_cast<QWidget*>(recipient_), static_cast<QWidget*>(subject_),
                           static_cast<QWidget*>(message_)})
        field->setEnabled(!busy);
    close_->setEnabled(!busy);
    const auto& error = model_.error();
    error_->setVisible(error.has_value());
    if (error) {
        error_->setText(QString::fromStdString(*error));
        error_->setAccessibleName(error_->text());
    }
    spinner_->setVisible(busy);
    QString hint = recipientHint(recipient_->text());
    recipientHint_->setText(hint);
    recipientHint_->setAccessibleName(hint);
    recipientHint_->setVisible(!hint.isEmpty());
    // Already true while busy, so neither button can start a second send during the first.
    bool off = cannotSend();
    sendLater_->setDisabledControl(off);
    send_->setText(busy ? "Sending…" : "Send email");
    send_->setAccessibleName(send_->text());
    send_->setEnabled(!off);
}

// Checks the draft and calls `action` at most once, before returning. A draft that fails
// validation never reaches it; its message goes to the model's error instead.
void ComposeSheet::review(const std::function<void(SendReview)>& action) {
    MailDraft draft{text::trimmed(recipient_->text().toStdString()), subject_->text().toStdString(),
                    message_->toPlainText().toStdString(), std::nullopt};
    try {
        draft.validateForSending();
    } catch (const BrevantError& problem) {
        // Remembered as well as published, so that done() can tell this sheet's message from an
        // error set by something else.
        problem_ = problem.what();
        model_.setError(problem_);
        return;
    }
    std::string from = selected_.toStdString();
    for (const auto& account : model_.sendingAccounts())
        if (account.email == from) {
            // Moving the draft inside the loop is fine because the function returns straight
            // after, so no later pass can use it.
            action(SendReview{account, std::move(draft)});
            return;
        }
}

void ComposeSheet::reject() {
    // Nothing closes the sheet while its send (or any operation) runs.
    if (model_.busy()) return;
    QDialog::reject();
}

// Both outcomes end here: the send callbacks call it with Accepted, and QDialog::reject calls it
// with Rejected. The error is cleared only if it still equals the sheet's own message, so a newer
// error from elsewhere stays visible.
void ComposeSheet::done(int result) {
    // The sheet's own sentence does not outlive it in the main window.
    if (problem_ && model_.error() == problem_) model_.setError(std::nullopt);
    problem_.reset();
    QDialog::done(result);
}

// Covers the window's own close button. When idle, QDialog's handler goes on to reject(), and so
// to the clean-up in done().
void ComposeSheet::closeEvent(QCloseEvent* event) {
    if (model_.busy()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void ComposeSheet::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Palette::background());
}

} // namespace brevant::views
