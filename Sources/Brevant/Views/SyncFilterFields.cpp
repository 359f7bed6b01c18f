/*
 * Builds the filter controls and keeps them in step with one MailSyncFilter held in `filter_`. A
 * user action runs through `change`, which alters `filter_`, redraws the controls from it and then
 * emits `edited`; `setFilter` replaces the value from outside and redraws without emitting that
 * signal itself. `refresh` is the one place that turns `filter_` and `isGmail_` into visible
 * parts, box states and texts, so a handler only has to edit the filter. The search help link is
 * passed out as a signal and changes nothing here.
 */
#include "SyncFilterFields.h"

#include "Components/Buttons.h"
#include "Components/Fonts.h"
#include "Components/Palette.h"
#include "Components/Surfaces.h"
#include "SettingsControls.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QVBoxLayout>

namespace brevant::views {

// The boxes, fields and blocks are created once and afterwards only shown, hidden or refilled. The
// handlers connected here all edit through `change`; none writes to a control directly.
SyncFilterFields::SyncFilterFields(QWidget* parent) : QWidget(parent) {
    setObjectName("syncFilters");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(new Eyebrow("Sync filters", this));

    // Gmail's categories.
    gmail_ = new QWidget(this);
    auto* gmail = new QVBoxLayout(gmail_);
    gmail->setContentsMargins(0, 0, 0, 0);
    gmail->setSpacing(12);
    gmail->addWidget(
        makeLabel("Exclude Gmail categories", Fonts::ui(12, QFont::Medium), Palette::ink(), gmail_));
    auto* categories = new QHBoxLayout();
    categories->setSpacing(16);
    promotions_ = new CheckBox("Promotions", Fonts::ui(12), gmail_);
    social_ = new CheckBox("Social", Fonts::ui(12), gmail_);
    updates_ = new CheckBox("Updates", Fonts::ui(12), gmail_);
    forums_ = new CheckBox("Forums", Fonts::ui(12), gmail_);
    for (CheckBox* box : {promotions_, social_, updates_, forums_})
        categories->addWidget(box);
    categories->addStretch(1);
    gmail->addLayout(categories);
    auto* usual = new QuietButton("Exclude Promotions, Social & Updates", gmail_);
    usual->setAccessibleName(usual->text());
    gmail->addWidget(usual, 0, Qt::AlignLeft);
    gmail->addWidget(makeLabel("Updates can include receipts and account alerts.", Fonts::ui(11),
                               Palette::muted(), gmail_));
    column->addWidget(gmail_);
    // The new box state is captured by value and written as it is, not toggled in the filter, so
    // box and filter agree even if the filter was replaced meanwhile.
    QObject::connect(promotions_, &CheckBox::flipped, this,
                     [this](bool on) { change([on](MailSyncFilter& f) { f.excludePromotions = on; }); });
    QObject::connect(social_, &CheckBox::flipped, this,
                     [this](bool on) { change([on](MailSyncFilter& f) { f.excludeSocial = on; }); });
    QObject::connect(updates_, &CheckBox::flipped, this,
                     [this](bool on) { change([on](MailSyncFilter& f) { f.excludeUpdates = on; }); });
    QObject::connect(forums_, &CheckBox::flipped, this,
                     [this](bool on) { change([on](MailSyncFilter& f) { f.excludeForums = on; }); });
    // Sets three exclusions and leaves `excludeForums` as it was: with only Forums excluded
    // before, all four are excluded afterwards. The boxes follow through `refresh`.
    QObject::connect(usual, &QAbstractButton::clicked, this, [this] {
        change([](MailSyncFilter& f) {
            f.excludePromotions = true;
            f.excludeSocial = true;
            f.excludeUpdates = true;
        });
    });

    // Gmail settings left on an account that is not Gmail (any more).
    leftOver_ = new QWidget(this);
    auto* leftOver = new QVBoxLayout(leftOver_);
    leftOver->setContentsMargins(0, 0, 0, 0);
    leftOver->setSpacing(12);
    leftOver->addWidget(makeLabel("Gmail filters are still set on this connection.", Fonts::ui(11),
                                  Palette::error(), leftOver_));
    auto* clearGmail = new QuietButton("Clear Gmail filters", leftOver_);
    clearGmail->setAccessibleName(clearGmail->text());
    leftOver->addWidget(clearGmail, 0, Qt::AlignLeft);
    column->addWidget(leftOver_);
    // Clears exactly the five settings that `refresh` tests for this block, so the block hides
    // itself right after the click. Sender, subject and unread-only stay. A new Gmail-only setting
    // has to be added both here and in that test, or the block could not be dismissed.
    QObject::connect(clearGmail, &QAbstractButton::clicked, this, [this] {
        change([](MailSyncFilter& f) {
            f.excludePromotions = false;
            f.excludeSocial = false;
            f.excludeUpdates = false;
            f.excludeForums = false;
            f.gmailQuery.clear();
        });
    });

    // Sender and subject.
    auto* texts = new QHBoxLayout();
    texts->setSpacing(12);
    sender_ = formField("From contains", "Any sender", false, this);
    subject_ = formField("Subject contains", "Any subject", false, this);
    texts->addWidget(captioned("From contains", sender_, this), 1);
    texts->addWidget(captioned("Subject contains", subject_, this), 1);
    column->addLayout(texts);
    // `textEdited` fires for the user's edits but not for `setText`, so the texts that `refresh`
    // writes do not come back into `change`. With `textChanged` they would. The filter keeps the
    // text as UTF-8.
    QObject::connect(sender_, &QLineEdit::textEdited, this, [this](const QString& text) {
        change([text](MailSyncFilter& f) { f.sender = text.toStdString(); });
    });
    QObject::connect(subject_, &QLineEdit::textEdited, this, [this](const QString& text) {
        change([text](MailSyncFilter& f) { f.subject = text.toStdString(); });
    });

    unread_ = new CheckBox("Only unread messages", Fonts::ui(12), this);
    column->addWidget(unread_, 0, Qt::AlignLeft);
    QObject::connect(unread_, &CheckBox::flipped, this,
                     [this](bool on) { change([on](MailSyncFilter& f) { f.unreadOnly = on; }); });

    // Gmail's own search.
    query_ = new QWidget(this);
    auto* query = new QVBoxLayout(query_);
    query->setContentsMargins(0, 0, 0, 0);
    query->setSpacing(6);
    query->addWidget(
        makeLabel("Additional Gmail search (optional)", Fonts::ui(11), Palette::muted(), query_));
    gmailQuery_ = formField("Additional Gmail search (optional)",
                            "e.g. label:work -from:newsletter@example.com", false, query_);
    query->addWidget(gmailQuery_);
    auto* help =
        new PlainButton(std::nullopt, "Gmail search syntax ↗", Fonts::ui(11), Palette::accent(), query_);
    help->setAccessibleName(help->text());
    help->setToolTip(kGmailSearchHelp);
    query->addWidget(help, 0, Qt::AlignLeft);
    column->addWidget(query_);
    QObject::connect(gmailQuery_, &QLineEdit::textEdited, this, [this](const QString& text) {
        change([text](MailSyncFilter& f) { f.gmailQuery = text.toStdString(); });
    });
    // The address is only handed on; opening the page is up to whoever listens to `linkClicked`.
    QObject::connect(help, &QAbstractButton::clicked, this, [this] { Q_EMIT linkClicked(kGmailSearchHelp); });

    column->addWidget(
        paragraph("All filters apply together within the selected folder and history. On successful "
                  "sync, excluded mail leaves the active knowledge base. Old citations still open; "
                  "server mail stays unchanged.",
                  Fonts::ui(11), Palette::muted(), 0, this));

    clearAll_ = new QuietButton("Clear all filters", this);
    clearAll_->setAccessibleName(clearAll_->text());
    column->addWidget(clearAll_, 0, Qt::AlignLeft);
    // Assigning a fresh filter also resets the Gmail settings while their controls are hidden, and
    // covers fields added to MailSyncFilter later.
    QObject::connect(clearAll_, &QAbstractButton::clicked, this,
                     [this] { change([](MailSyncFilter& f) { f = MailSyncFilter(); }); });
    // Has to stay last, because `refresh` uses the controls made above. With the default filter
    // and `isGmail_` false it starts with the Gmail blocks hidden.
    refresh();
}

// Both members are set before the single `refresh`, since the leftover block depends on the two
// together.
void SyncFilterFields::setFilter(const MailSyncFilter& filter, bool isGmail) {
    filter_ = filter;
    isGmail_ = isGmail;
    refresh();
}

// The order matters: the edit comes first, then the controls show it, and listeners hear of it
// last, when `filter()` and the display already agree. The signal carries the whole filter, not
// just the part that changed.
void SyncFilterFields::change(const std::function<void(MailSyncFilter&)>& edit) {
    edit(filter_);
    refresh();
    Q_EMIT edited(filter_);
}

void SyncFilterFields::refresh() {
    // True only for an account that is not Gmail and has at least one Gmail setting. For example,
    // `gmailQuery` "label:work" with `isGmail_` false shows the leftover block while the Gmail
    // blocks are hidden; with `isGmail_` true the same filter shows the Gmail blocks instead.
    // Sender, subject and unread-only do not count, as they apply to either kind.
    bool leftOver =
        !isGmail_ && (filter_.excludePromotions || filter_.excludeSocial || filter_.excludeUpdates ||
                      filter_.excludeForums || !filter_.gmailQuery.empty());
    gmail_->setVisible(isGmail_);
    leftOver_->setVisible(leftOver);
    query_->setVisible(isGmail_);
    promotions_->setOn(filter_.excludePromotions);
    social_->setOn(filter_.excludeSocial);
    updates_->setOn(filter_.excludeUpdates);
    forums_->setOn(filter_.excludeForums);
    unread_->setOn(filter_.unreadOnly);
    showText(sender_, QString::fromStdString(filter_.sender));
    showText(subject_, QString::fromStdString(filter_.subject));
    showText(gmailQuery_, QString::fromStdString(filter_.gmailQuery));
    // "Clear all filters" empties the fields, the one being typed in too.
    if (filter_.sender.empty()) sender_->setText({});
    // When the user deletes the last character, the filter text is already empty too, so this only
    // writes what the field holds.
    if (filter_.subject.empty()) subject_->setText({});
    if (filter_.gmailQuery.empty()) gmailQuery_->setText({});
    clearAll_->setVisible(filter_.isActive());
}

} // namespace brevant::views
