/*
 * Builds and refreshes the page of a single contact. The constructor creates the widgets, wires
 * the clicks and then fills the page through present(). present() stores the person, updates what
 * comes from that person alone and ends in sync(), which rereads the model for what can change
 * around them: the running operation, the unsubscribe state and the stored profile. sync() can
 * therefore run by itself when the model changes but the person doesn't. Button handlers read
 * person_ when clicked, so they act on the contact as last presented.
 */
#include "ContactProfile.h"

#include "AttachmentRow.h"
#include "Components/Avatar.h"
#include "Components/Buttons.h"
#include "Components/Confirm.h"
#include "Components/DateFormats.h"
#include "Components/Fonts.h"
#include "Components/Markdown.h"
#include "Components/Palette.h"
#include "Components/SourceChips.h"
#include "Components/Surfaces.h"
#include "PeopleView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace brevant::views {

namespace {

QString contactProfileQ(const std::string& text) {
    return QString::fromStdString(text);
}

// A one-line label of the header that ends in "…" (or, for an address, cuts
// in the middle) when the header leaves it less room than its text needs,
// so the header's buttons always keep theirs. The full text stays its
// accessible name and, when cut, is its tooltip.
class HeaderLabel final : public QLabel {
public:
    HeaderLabel(Qt::TextElideMode mode, const QFont& font, const QColor& color, QWidget* parent)
        : QLabel(parent), mode_(mode) {
        setFont(font);
        // Plain text keeps a sender name such as "<b>Ann</b>" literal; by default QLabel guesses
        // the format and would render the markup.
        setTextFormat(Qt::PlainText);
        setTextColor(this, color);
    }

    // Stores the whole text and shows as much of it as fits. The geometry update tells the layout
    // that the wish in sizeHint() has changed, and shorten() runs at once because no resize
    // follows when the layout leaves the width as it is.
    void setFullText(const QString& text) {
        setAccessibleName(text);
        if (text == full_) return;
        full_ = text;
        updateGeometry();
        shorten();
    }

    // Measures the full text, not the shortened one the label holds. Were the hint taken from the
    // cut text, a label once cut would ask for just that width and not grow back when the header
    // widens. A text 80.3 wide asks for 83: rounded up to 81, plus 2 against rounding.
    QSize sizeHint() const override {
        QSize hint = QLabel::sizeHint();
        hint.setWidth(static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(full_))) + 2);
        return hint;
    }
    // The width of the ellipsis alone is the floor, so the layout may squeeze the label almost to
    // nothing before it takes room from the header's buttons.
    QSize minimumSizeHint() const override {
        QSize hint = QLabel::minimumSizeHint();
        hint.setWidth(
            static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(QStringLiteral("…")))) + 2);
        return hint;
    }

protected:
    // The cut depends on the width, so it's made again after each resize, once the base class has
    // handled the event.
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        shorten();
    }

private:
    void shorten() {
        QString shown = QFontMetricsF(font()).elidedText(full_, mode_, contentsRect().width());
        // QLabel::setText asks for a new layout pass, so an unchanged result isn't set again; this
        // runs inside resize handling, where needless passes would add up.
        if (shown != text()) QLabel::setText(shown);
        setToolTip(shown == full_ ? QString() : full_);
    }

    Qt::TextElideMode mode_;
    QString full_;
};

// Sets a label's text and accessible name together. An unchanged text isn't set again, so repeated
// sync() calls don't disturb the layout.
void contactProfileSetLabel(QLabel* label, const QString& text) {
    if (label->text() != text) label->setText(text);
    label->setAccessibleName(text);
}

// One message of "Recent context": its subject, its time and an arrow; a
// click opens it in the source sheet.
class RecentRow final : public QAbstractButton {
public:
    RecentRow(AppModel& model, QWidget* parent) : QAbstractButton(parent), model_(model) {
        setCursor(Qt::PointingHandCursor);
        // A long subject is cut to the page's width; it never widens the page.
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 10, 0, 10);
        row->setSpacing(10);
        subject_ = new ElidedLabel({}, Fonts::ui(13), Palette::ink(), Qt::ElideRight, this);
        // Mouse events pass through the row's children to the button beneath, so a click on the
        // subject, the date or the arrow counts as a click on the row.
        subject_->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(subject_, 1);
        date_ = makeLabel({}, Fonts::ui(11), Palette::muted(), this);
        date_->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(date_);
        auto* arrow = new SymbolView(Symbol{"arrow.up.right"}, 10, Palette::muted(), this);
        arrow->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(arrow);
        // The handler reads message_ at the time of the click, so a row that present() has
        // refilled opens its current message, not the one it first showed.
        QObject::connect(this, &QAbstractButton::clicked, this, [this] { model_.setSource(message_); });
    }
    // Keeps a copy of the message for the click handler, so the row doesn't depend on the caller's
    // list, which is a local vector in ContactProfile::present().
    void present(const MailMessage& message) {
        message_ = message;
        subject_->setText(contactProfileQ(message.subject));
        contactProfileSetLabel(date_, DateFormats::shortStamp(message.date, model_.clock().now()));
        setAccessibleName(contactProfileQ(message.subject));
    }
    // The vertical size policy is fixed, so the height given here is the row's height: its tallest
    // child plus the margins of 10 above and 10 below.
    QSize sizeHint() const override { return layout()->sizeHint(); }
    QSize minimumSizeHint() const override { return layout()->minimumSize(); }

protected:
    // QAbstractButton leaves painting pure virtual. The child widgets draw everything the row
    // shows, so there is nothing to paint here.
    void paintEvent(QPaintEvent*) override {}

private:
    AppModel& model_;
    MailMessage message_;
    ElidedLabel* subject_;
    QLabel* date_;
};

} // namespace

// ---- The contact's attachments ----

ContactAttachments::ContactAttachments(AppModel& model, QWidget* parent)
    : QWidget(parent), model_(model), rows_(nullptr) {
    setObjectName("contactAttachments");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    heading_ = new Eyebrow({}, this);
    column->addWidget(heading_);
    list_ = new QVBoxLayout();
    list_->setContentsMargins(0, 0, 0, 0);
    list_->setSpacing(10);
    column->addLayout(list_);
    // The rows need the layout they go into, which has only now been created; the initializer list
    // could pass no more than a null pointer.
    rows_ = KeyedRows<std::pair<std::string, std::int64_t>, AttachmentRow>(list_);
    showAllButton_ = new PlainButton(std::nullopt, {}, Fonts::ui(11), Palette::accent(), this);
    showAllButton_->setCursor(Qt::PointingHandCursor);
    column->addWidget(showAllButton_, 0, Qt::AlignLeft);
    QObject::connect(showAllButton_, &QAbstractButton::clicked, this, [this] {
        // Nothing in this class sets the flag back, so later calls of present() keep the full list
        // open once the user has asked for it.
        showAll_ = true;
        showRows();
    });
    // Hidden until present() finds at least one attachment, so an empty section takes no room on
    // the page.
    hide();
}

// Flattens the messages into one list, keeping the order of files inside a message. With an older
// message A holding two files and a newer B holding one, the result is B 0, A 0, A 1: the index
// counts within its own message, not across the list.
std::vector<ContactAttachments::Item> ContactAttachments::items(const Person& person) {
    std::vector<const MailMessage*> messages;
    for (const auto& message : person.messages)
        messages.push_back(&message);
    // Sorts pointers rather than messages, which leaves the person untouched and moves no message
    // contents. The pointers stay valid because they're used just within this call.
    std::stable_sort(messages.begin(), messages.end(),
                     [](const MailMessage* a, const MailMessage* b) { return a->date > b->date; });
    std::vector<Item> out;
    for (const MailMessage* message : messages)
        for (std::size_t index = 0; index < message->attachments.size(); ++index)
            out.push_back({*message, static_cast<std::int64_t>(index), message->attachments[index]});
    return out;
}

void ContactAttachments::present(const Person& person) {
    items_ = items(person);
    setVisible(!items_.empty());
    // The heading counts all attachments, including those still folded away behind the button.
    QString heading = "Attachments · " + QString::number(items_.size());
    heading_->setEyebrowText(heading);
    heading_->setAccessibleName(heading);
    showRows();
}

// Fills the list from items_ and the unfolded flag; both present() and the button's click end
// here. With 12 attachments it shows 10 rows and "Show all 12"; with exactly 10 it shows them all
// and no button.
void ContactAttachments::showRows() {
    std::vector<Item> shown = items_;
    if (!showAll_ && shown.size() > kFirst) shown.resize(kFirst);
    // The key pairs the message id with the index, because a message with several attachments
    // would otherwise give the same key more than once.
    rows_.sync(
        shown, [](const Item& item) { return std::make_pair(item.message.id, item.index); },
        [this](const Item& item) {
            return new AttachmentRow(model_, item.message, item.index, contactProfileQ(item.name),
                                     contactProfileQ(item.message.subject) + " · " +
                                         DateFormats::shortDay(item.message.date, model_.clock().now()),
                                     std::nullopt, this);
        },
        [](AttachmentRow*, const Item&) {});
    QString title = QString("Show all %1").arg(items_.size());
    showAllButton_->setText(title);
    showAllButton_->setAccessibleName(title);
    showAllButton_->setVisible(!showAll_ && items_.size() > kFirst);
}

QAbstractButton* ContactAttachments::showAllButton() const {
    return showAllButton_;
}

// Collects the row widgets by walking the keys, so the result follows the order in which the keys
// are held.
std::vector<AttachmentRow*> ContactAttachments::rows() const {
    std::vector<AttachmentRow*> out;
    for (const auto& key : rows_.keys())
        out.push_back(rows_.row(key));
    return out;
}

// ---- The profile ----

ContactProfile::ContactProfile(AppModel& model, Person person,
                               std::function<std::optional<Unsubscribe>()> option, QWidget* parent)
    : QWidget(parent), model_(model), person_(std::move(person)), option_(std::move(option)),
      recentRows_(nullptr) {
    setObjectName("contactProfile");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(24);

    auto* back =
        new PlainButton(Symbol{"arrow.left"}, "All contacts", Fonts::ui(12), Palette::accent(), this);
    // backButton() finds the button by this object name, so the two strings must stay the same.
    back->setObjectName("allContacts");
    back->setAccessibleName("All contacts");
    back->setCursor(Qt::PointingHandCursor);
    column->addWidget(back, 0, Qt::AlignLeft);
    QObject::connect(back, &QAbstractButton::clicked, this, [this] { model_.selectPerson(std::nullopt); });

    // The card: header, divider, summary.
    auto* card = new SurfaceCard(this);
    card->content()->setSpacing(25);
    auto* header = new QHBoxLayout();
    header->setSpacing(18);
    avatar_ = new Avatar(person_, 68, card);
    header->addWidget(avatar_, 0, Qt::AlignVCenter);
    auto* who = new QVBoxLayout();
    who->setSpacing(7);
    // The member is declared as a plain QLabel because HeaderLabel exists only in this source
    // file; present() casts it back. Both name_ and email_ must therefore stay HeaderLabels.
    name_ = new HeaderLabel(Qt::ElideRight, Fonts::ui(30, QFont::Medium), Palette::ink(), card);
    who->addWidget(name_);
    email_ = new HeaderLabel(Qt::ElideMiddle, Fonts::ui(13), Palette::muted(), card);
    email_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    who->addWidget(email_);
    auto* conversation = new QHBoxLayout();
    conversation->setSpacing(8);
    lastContact_ = makeLabel({}, Fonts::ui(11), Palette::muted(), card);
    conversation->addWidget(lastContact_);
    waiting_ = makeLabel("· They’re waiting on your reply", Fonts::ui(11), Palette::accent(), card);
    waiting_->setAccessibleName(waiting_->text());
    conversation->addWidget(waiting_);
    conversation->addStretch(1);
    who->addLayout(conversation);
    // The stretch gives spare width to the texts. Their small minimum also makes them the part
    // that gives way when the header gets narrow.
    header->addLayout(who, 1);

    // One container holds the symbol and its text, so sync() shows or hides both with a single
    // call. It and the Unsubscribe button are never made visible together.
    unsubscribed_ = new QWidget(card);
    auto* unsubscribedRow = new QHBoxLayout(unsubscribed_);
    unsubscribedRow->setContentsMargins(0, 0, 0, 0);
    unsubscribedRow->setSpacing(5);
    unsubscribedRow->addWidget(
        new SymbolView(Symbol{"envelope.badge.shield.half.filled"}, 12, Palette::muted(), unsubscribed_));
    unsubscribedText_ = makeLabel({}, Fonts::ui(11), Palette::muted(), unsubscribed_);
    unsubscribedRow->addWidget(unsubscribedText_);
    header->addWidget(unsubscribed_, 0, Qt::AlignVCenter);
    unsubscribe_ = new QuietButton(Symbol{"envelope.badge.minus"}, "Unsubscribe", card);
    unsubscribe_->setAccessibleName("Unsubscribe");
    unsubscribe_->setToolTip("This sender offers an unsubscribe option in its email headers.");
    header->addWidget(unsubscribe_, 0, Qt::AlignVCenter);
    profileButton_ = new QuietButton(Symbol{"sparkle"}, "Build profile", card);
    header->addWidget(profileButton_, 0, Qt::AlignVCenter);
    spam_ = new QuietButton(Symbol{"xmark.bin"}, {}, card);
    header->addWidget(spam_, 0, Qt::AlignVCenter);
    card->content()->addLayout(header);
    card->content()->addWidget(new Divider(Qt::Horizontal, 1, card));

    summary_ = new MarkdownText(model_, {}, card);
    card->content()->addWidget(summary_);
    sources_ = new SourceChips(model_, card);
    card->content()->addWidget(sources_);
    updated_ = makeLabel({}, Fonts::ui(10), Palette::muted(), card);
    card->content()->addWidget(updated_);
    placeholder_ = new QLabel(card);
    placeholder_->setFont(Fonts::ui(14));
    // Rich text is needed for the line height that sync() sets in the markup.
    placeholder_->setTextFormat(Qt::RichText);
    placeholder_->setWordWrap(true);
    setTextColor(placeholder_, Palette::muted());
    card->content()->addWidget(placeholder_);
    column->addWidget(card);

    QObject::connect(unsubscribe_, &QAbstractButton::clicked, this, &ContactProfile::confirmUnsubscribe);
    QObject::connect(profileButton_, &QAbstractButton::clicked, this, [this] { model_.summarize(person_); });
    QObject::connect(spam_, &QAbstractButton::clicked, this, &ContactProfile::confirmSpam);

    // Ask about.
    auto* askRow = new QHBoxLayout();
    askRow->setSpacing(12);
    ask_ = new PrimaryButton({}, this);
    askRow->addWidget(ask_);
    askLine_ = makeLabel({}, Fonts::ui(11), Palette::muted(), this);
    askRow->addWidget(askLine_);
    askRow->addStretch(1);
    column->addLayout(askRow);
    QObject::connect(ask_, &QAbstractButton::clicked, this, [this] {
        // Fills the composer before switching to the chat. Nothing in this handler sends the
        // question; it does no more than these two steps.
        model_.setComposer(PeopleView::askQuestion(person_));
        model_.setDestination(Destination::ask);
    });

    attachments_ = new ContactAttachments(model_, this);
    column->addWidget(attachments_);

    auto* recentBox = new QWidget(this);
    auto* recentColumn = new QVBoxLayout(recentBox);
    recentColumn->setContentsMargins(0, 0, 0, 0);
    recentColumn->setSpacing(12);
    auto* eyebrow = new Eyebrow("Recent context", recentBox);
    eyebrow->setAccessibleName("Recent context");
    recentColumn->addWidget(eyebrow);
    recent_ = new QVBoxLayout();
    recent_->setContentsMargins(0, 0, 0, 0);
    recent_->setSpacing(0);
    recentColumn->addLayout(recent_);
    recentRows_ = KeyedRows<std::string, QAbstractButton>(recent_);
    column->addWidget(recentBox);

    // The first fill runs through sync() as well, which calls option_ at once. The caller must
    // therefore pass a callable that works before this constructor returns; an empty std::function
    // would throw.
    present(person_);
}

// Takes a fresh copy of the contact and refills the page in place. The copy comes first because
// everything after it, sync() included, reads person_. sync() comes last, since its labels also
// depend on the person.
void ContactProfile::present(const Person& person) {
    person_ = person;
    avatar_->setPerson(person_);
    static_cast<HeaderLabel*>(name_)->setFullText(contactProfileQ(person_.name));
    static_cast<HeaderLabel*>(email_)->setFullText(contactProfileQ(person_.email));
    QString askTitle = PeopleView::askTitle(person_);
    ask_->setText(askTitle);
    ask_->setAccessibleName(askTitle);
    contactProfileSetLabel(askLine_, QString::number(person_.messages.size()) + " sources · latest " +
                                         DateFormats::mediumDate(person_.latest));
    QString spamName = "Mark " + contactProfileQ(person_.name) + " as spam";
    spam_->setAccessibleName(spamName);
    spam_->setToolTip(spamName);
    attachments_->present(person_);
    // Takes the first five messages in the order the person lists them, without sorting. The
    // minimum keeps the end iterator within the list: 8 messages give 5 rows, 3 give 3, and none
    // gives an empty list.
    std::vector<MailMessage> recent(person_.messages.begin(),
                                    person_.messages.begin() +
                                        std::min<std::size_t>(5, person_.messages.size()));
    // Rows are matched by message id. The factory makes an empty row; its subject and date come
    // from the update callback. The cast there holds because this factory makes nothing but
    // RecentRows.
    recentRows_.sync(
        recent, [](const MailMessage& message) { return message.id; },
        [this](const MailMessage&) { return new RecentRow(model_, this); },
        [](QAbstractButton* row, const MailMessage& message) {
            static_cast<RecentRow*>(row)->present(message);
        });
    sync();
}

// Derives the visibility, enabled state and text of the model-dependent widgets from the model's
// present state. It keeps no state of its own, so it can be called any number of times. Attachment
// and recent rows aren't touched here; they change through present().
void ContactProfile::sync() {
    Date now = model_.clock().now();
    auto last = model_.lastContact(person_);
    lastContact_->setVisible(last.has_value());
    if (last) contactProfileSetLabel(lastContact_, "Last contact " + DateFormats::relativePhrase(*last, now));
    waiting_->setVisible(model_.owesReply(person_));

    bool busy = model_.busy().has_value();
    auto unsubscribedOn = model_.unsubscribedDate(person_);
    // Read once, so the test for an offer and the look into it concern the same value.
    auto option = option_();
    unsubscribed_->setVisible(unsubscribedOn.has_value());
    if (unsubscribedOn) {
        QString text = "Unsubscribed " + DateFormats::mediumDate(*unsubscribedOn);
        contactProfileSetLabel(unsubscribedText_, text);
        unsubscribed_->setAccessibleName(text);
    }
    // The button needs three things: no recorded unsubscribe, a loaded offer and a method found in
    // that offer. The order matters, because the offer may be dereferenced only after it's known
    // to exist.
    unsubscribe_->setVisible(!unsubscribedOn && option && unsubscribe::method(*option));
    unsubscribe_->setEnabled(!busy);

    const auto& profiles = model_.state().profiles;
    // Profiles are stored by address, so a changed display name still finds the same one. Whether
    // there is an entry decides between the summary group and the placeholder; exactly one of them
    // is shown.
    auto profile = profiles.find(person_.email);
    bool has = profile != profiles.end();
    QString profileTitle = has ? "Refresh profile" : "Build profile";
    profileButton_->setText(profileTitle);
    profileButton_->setAccessibleName(profileTitle);
    profileButton_->setEnabled(!busy);
    spam_->setVisible(!model_.isDemo());
    spam_->setEnabled(!busy);

    summary_->setVisible(has);
    sources_->setVisible(has);
    updated_->setVisible(has);
    placeholder_->setVisible(!has);
    if (has) {
        summary_->setText(contactProfileQ(profile->second.text));
        sources_->setSources(profile->second.sources);
        contactProfileSetLabel(updated_,
                               "Profile updated " + DateFormats::mediumDateShortTime(profile->second.date));
    } else {
        QString text = QString("Build a profile from %1 messages.").arg(person_.messages.size());
        placeholder_->setText("<div style=\"line-height: 140%\">" + text.toHtmlEscaped() + "</div>");
        // The accessible name gets the plain sentence, so a screen reader isn't handed the markup.
        placeholder_->setAccessibleName(text);
    }
    // Asking follows its own state, not `busy`: an operation that disables the other buttons
    // leaves this one usable, while a question in progress disables it.
    ask_->setEnabled(!model_.asking().has_value());
}

QAbstractButton* ContactProfile::backButton() const {
    return findChild<QAbstractButton*>("allContacts");
}

std::vector<std::string> ContactProfile::recentRows() const {
    return recentRows_.keys();
}

void ContactProfile::confirmSpam() {
    // A preference that was never set counts as off, so the dialog then promises that the server
    // stays unchanged.
    bool junk = model_.state().preferences.moveSpamToJunk.value_or(false);
    QString message =
        junk ? "Hides all of their mail in Brevant, including future mail, and moves what you’ve "
               "received to the server’s Junk folder. Undo in Settings → Accounts."
             : "Hides all of their mail in Brevant, including future mail. Your mail server isn’t "
               "changed. Undo in Settings → Accounts.";
    // The model is called from the callback alone, so dismissing the dialog changes nothing.
    confirm(this, "Mark " + contactProfileQ(person_.name) + " as spam?", message, "Mark as spam",
            [this] { model_.markSpam(person_); });
}

// Reads the offer twice: now, for the explanation in the dialog, and again on confirmation. If
// it's gone by then, confirming does nothing.
void ContactProfile::confirmUnsubscribe() {
    confirm(this, "Unsubscribe from " + contactProfileQ(person_.name) + "?",
            PeopleView::unsubscribeExplanation(option_()), "Unsubscribe", [this] {
                // The offer as loaded now: it may have been reset meanwhile.
                if (auto option = option_()) model_.unsubscribe(person_, *option);
            });
}

} // namespace brevant::views
