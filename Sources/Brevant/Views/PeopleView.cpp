/*
 * Shows the contacts as a searchable grid of cards, or the profile of the selected contact in the
 * grid's place. Model changes and typing both lead to syncProfile and then syncList, in that
 * order, because the list hides itself when a profile is open. The list grows by pages, through
 * the button or when its last card scrolls into view, and new cards are made a few per event-loop
 * turn. Opening a profile also starts a cancellable lookup of the sender's unsubscribe offer,
 * whose answer is taken only while that contact is still open.
 */
#include "PeopleView.h"

#include "Components/Avatar.h"
#include "Components/Buttons.h"
#include "Components/DateFormats.h"
#include "Components/Fonts.h"
#include "Components/Palette.h"
#include "Components/Surfaces.h"
#include "ContactProfile.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace brevant::views {

namespace {

constexpr int kPadding = 38;
constexpr int kPeopleViewColumnWidth = 1150;
// The least width of a card when columns are counted; place() then widens the cards to fill the
// row.
constexpr int kCardWidth = 230;
constexpr int kGap = 18;

QString peopleViewQ(const std::string& text) {
    return QString::fromStdString(text);
}

// Skips setText when nothing changed, as the cards are presented again on each list sync.
void peopleViewSetLabel(QLabel* label, const QString& text) {
    if (label->text() != text) label->setText(text);
    label->setAccessibleName(text);
}

// The text folded for a comparison that ignores case but keeps accents: in
// composed form, then with full case folding.
icu::UnicodeString folded(const QString& text) {
    // The size is passed along, so the text is taken by length and not up to a terminator.
    icu::UnicodeString unicode(reinterpret_cast<const UChar*>(text.utf16()),
                               static_cast<int32_t>(text.size()));
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // If ICU has no normalizer or fails, the text is compared as it came, still case-folded, so
    // the search goes on working.
    if (U_SUCCESS(status)) {
        icu::UnicodeString composed = nfc->normalize(unicode, status);
        if (U_SUCCESS(status)) unicode = composed;
    }
    // Full folding can change the length: "Straße" becomes "strasse" and is found by "STRASSE".
    // "É" and "é" fold alike, but neither matches a plain "e".
    unicode.foldCase();
    return unicode;
}

// A card's subject: at most two lines of the card's width, the second cut
// with an ellipsis when more follows, so that a long subject never shows the
// top of a third line in its box. The whole subject stays the tooltip and the
// accessible name.
class CardSubject final : public TextLabel {
public:
    explicit CardSubject(QWidget* parent) : TextLabel(parent) {
        setFont(Fonts::ui(12));
        setTextFormat(Qt::PlainText);
        setWordWrap(true);
        setAlignment(Qt::AlignLeft | Qt::AlignTop);
    }
    // Keeps the whole subject apart from the label's own text, which may be a cut version, so a
    // later resize can cut afresh from the original.
    void setSubject(const QString& subject) {
        subject_ = subject;
        setToolTip(subject);
        setAccessibleName(subject);
        fit();
    }
    const QString& subject() const { return subject_; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        TextLabel::resizeEvent(event);
        fit();
    }

private:
    // Sets the text only when the cut differs, so a resize that changes nothing does not trigger
    // another layout round.
    void fit() {
        QString shown = twoLines(subject_, font(), contentsRect().width());
        if (text() != shown) setText(shown);
    }
    // Lays the text out line by line just to learn whether a third line exists and where the
    // second begins. If lines start at 0, 20 and 41, the result is the first 20 characters
    // followed by everything from 20 on, elided to one line's width.
    static QString twoLines(const QString& text, const QFont& font, int width) {
        // Collapses line breaks and runs of spaces, so that a break inside the subject cannot
        // force an extra line.
        QString flat = text.simplified();
        QTextLayout layout(flat, font);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        int secondStart = -1;
        bool more = false;
        for (int count = 0;; ++count) {
            QTextLine line = layout.createLine();
            if (!line.isValid()) break;
            // The width has to be set before the next createLine, which continues where this line
            // ends. It is at least 1 because a label not yet laid out may have no width.
            line.setLineWidth(std::max(1, width));
            if (count == 1) secondStart = line.textStart();
            if (count == 2) {
                more = true;
                break;
            }
        }
        layout.endLayout();
        if (!more) return flat;
        // The ellipsis is added before eliding so that its width counts towards the line.
        QString rest = flat.mid(secondStart).trimmed() + QChar(0x2026);
        QString cut = QFontMetrics(font).elidedText(rest, Qt::ElideRight, std::max(1, width));
        // Guarantees a visible sign that text was left out, whatever the eliding returned.
        if (!cut.endsWith(QChar(0x2026))) cut += QChar(0x2026);
        return flat.left(secondStart) + cut;
    }

    QString subject_;
};

// The badge of a contact the user unsubscribed from.
class UnsubscribedBadge final : public QWidget {
public:
    explicit UnsubscribedBadge(QWidget* parent) : QWidget(parent) {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(8, 4, 8, 4);
        row->setSpacing(4);
        QFont font = Fonts::ui(10, QFont::Medium);
        row->addWidget(
            new SymbolView(Symbol{"envelope.badge.shield.half.filled"}, 10, Palette::signal(), this));
        row->addWidget(makeLabel("Unsubscribed", font, Palette::signal(), this));
        setAccessibleName("Unsubscribed");
        // Keeps the capsule at the size of its content instead of stretching with the card's
        // column.
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath capsule;
        // A radius of half the height turns the rectangle into a capsule with round ends.
        capsule.addRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
        painter.fillPath(capsule, Palette::at(Palette::signal(), 0.1));
    }
};

} // namespace

// ---- A card of the list ----

class ContactCard final : public QAbstractButton {
public:
    // Builds the empty card once; present() fills it and may do so again, so the grid can reuse
    // the card. Child widgets let the mouse through to make the whole card one button. The badge
    // is the exception, as it carries a tooltip of its own with the unsubscribe date.
    ContactCard(AppModel& model, QWidget* parent) : QAbstractButton(parent), model_(model) {
        setCursor(Qt::PointingHandCursor);
        auto* outer = new QVBoxLayout(this);
        outer->setContentsMargins(0, 0, 0, 0);
        auto* card = new SurfaceCard(this);
        outer->addWidget(card);
        auto* column = card->content();
        column->setSpacing(15);

        auto* top = new QHBoxLayout();
        top->setSpacing(8);
        avatar_ = new Avatar(Person(), 48, card);
        top->addWidget(avatar_, 0, Qt::AlignTop);
        top->addStretch(1);
        auto* marks = new QVBoxLayout();
        marks->setSpacing(8);
        marks->addWidget(new SymbolView(Symbol{"arrow.up.right"}, 12, Palette::muted(), card), 0,
                         Qt::AlignRight);
        badge_ = new UnsubscribedBadge(card);
        marks->addWidget(badge_, 0, Qt::AlignRight);
        marks->addStretch(1);
        top->addLayout(marks);
        column->addLayout(top);

        auto* who = new QVBoxLayout();
        who->setSpacing(5);
        name_ = new ElidedLabel({}, Fonts::ui(20, QFont::Medium), Palette::ink(), Qt::ElideRight, card);
        who->addWidget(name_);
        email_ = new ElidedLabel({}, Fonts::ui(11), Palette::muted(), Qt::ElideRight, card);
        who->addWidget(email_);
        column->addLayout(who);

        subject_ = new CardSubject(card);
        setTextColor(subject_, Palette::muted());
        // A fixed height for the subject keeps cards with short, long or no subjects equally tall.
        subject_->setFixedHeight(34);
        subject_->setMinimumWidth(1);
        column->addWidget(subject_);

        auto* footer = new QHBoxLayout();
        footer->setSpacing(8);
        count_ = makeLabel({}, Fonts::ui(10), Palette::muted(), card);
        footer->addWidget(count_);
        footer->addStretch(1);
        status_ = makeLabel({}, Fonts::ui(10), Palette::muted(), card);
        footer->addWidget(status_);
        column->addLayout(footer);

        // The whole card takes the click.
        for (QWidget* child : card->findChildren<QWidget*>())
            if (child != badge_) child->setAttribute(Qt::WA_TransparentForMouseEvents);
        hoverSurface(this, 16);
        // The address is read at click time from the label that present() filled last, so the card
        // keeps no pointer to a Person, whose list may be gone by then.
        QObject::connect(this, &QAbstractButton::clicked, this,
                         [this] { model_.selectPerson(email_->text().toStdString()); });
    }

    // Sets each varying part again, including colours and visibility, because a reused card still
    // carries the state of its last presentation.
    void present(const Person& person) {
        avatar_->setPerson(person);
        name_->setText(peopleViewQ(person.name));
        email_->setText(peopleViewQ(person.email));
        setAccessibleName(peopleViewQ(person.name));
        QString subject = person.messages.empty() ? QString() : peopleViewQ(person.messages.front().subject);
        subject_->setSubject(subject);
        peopleViewSetLabel(count_, PeopleView::messageCount(person.messages.size()));
        Date now = model_.clock().now();
        auto unsubscribed = model_.unsubscribedDate(person);
        badge_->setVisible(unsubscribed.has_value());
        if (unsubscribed) badge_->setToolTip("Unsubscribed " + DateFormats::mediumDate(*unsubscribed));
        // A reply owed takes precedence over the last contact date. With neither, the label is
        // emptied and hidden.
        if (model_.owesReply(person)) {
            peopleViewSetLabel(status_, "Waiting on you");
            setTextColor(status_, Palette::accent());
            status_->show();
        } else if (auto last = model_.lastContact(person)) {
            peopleViewSetLabel(status_, "Last contact " + DateFormats::shortDay(*last, now));
            setTextColor(status_, Palette::muted());
            status_->show();
        } else {
            peopleViewSetLabel(status_, {});
            status_->hide();
        }
    }

    QString subject() const { return subject_->subject(); }
    // isVisibleTo asks whether the label would show within the card, so the answer holds even
    // while the page itself is hidden.
    QString status() const { return status_->isVisibleTo(this) ? status_->text() : QString(); }
    QString count() const { return count_->text(); }
    QWidget* badge() const { return badge_; }
    QSize sizeHint() const override { return layout()->sizeHint(); }
    QSize minimumSizeHint() const override { return layout()->minimumSize(); }

protected:
    // QAbstractButton leaves paintEvent pure virtual, so an override is required; the surface card
    // inside does the drawing.
    void paintEvent(QPaintEvent*) override {}

private:
    AppModel& model_;
    Avatar* avatar_;
    QWidget* badge_;
    ElidedLabel* name_;
    ElidedLabel* email_;
    CardSubject* subject_;
    QLabel* count_;
    QLabel* status_;
};

// ---- The grid of cards ----

// Cards in as many columns of at least 230 as the width allows, 18 apart,
// all of one height. The cards are kept by address.
class ContactGrid final : public QWidget {
public:
    ContactGrid(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }

    // Shows the page's cards in order, making at most `budget` new ones:
    // the people past it are left out for now. Returns whether every person
    // of the page has a card.
    bool present(const std::vector<const Person*>& page, int budget) {
        // Cards still wanted move from cards_ to kept, so what remains in cards_ after the loop
        // belongs to people no longer on the page and is deleted. With a budget of 2 and five new
        // people, the first call makes two cards and returns false, the second two more, and the
        // third makes the last one and returns true.
        std::map<std::string, ContactCard*> kept;
        order_.clear();
        bool complete = true;
        for (const Person* person : page) {
            ContactCard* card = nullptr;
            auto found = cards_.find(person->email);
            if (found != cards_.end()) {
                card = found->second;
                cards_.erase(found);
            } else if (budget <= 0 || kept.contains(person->email)) {
                // A repeated address gets no second card but does not count as missing. Otherwise
                // the result would stay false and the caller would queue another turn without end.
                // The loop continues past a spent budget so that existing cards further down are
                // still kept.
                complete = complete && kept.contains(person->email);
                continue;
            } else {
                --budget;
                card = new ContactCard(model_, this);
                // A child created after its parent is on screen stays hidden until it is shown
                // explicitly.
                card->show();
            }
            card->present(*person);
            kept[person->email] = card;
            order_.push_back(person->email);
        }
        for (auto& [email, card] : cards_) {
            // Moves the focus while the card still exists, before the delete.
            moveFocusOutOf(card);
            delete card;
        }
        cards_ = std::move(kept);
        updateGeometry();
        // Places the cards directly, since a change of cards that leaves the grid's size alone
        // brings no resize event.
        place();
        return complete;
    }

    const std::vector<std::string>& order() const { return order_; }
    ContactCard* card(const std::string& email) const {
        auto found = cards_.find(email);
        return found == cards_.end() ? nullptr : found->second;
    }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        int count = static_cast<int>(order_.size());
        // Without this, zero rows would give a negative height of one gap.
        if (count == 0) return 0;
        int columns = columnsFor(width);
        // Rounds up: 9 cards in 4 columns give (9 + 3) / 4 = 3 rows, so three card heights and two
        // gaps.
        int rows = (count + columns - 1) / columns;
        return rows * cardHeight() + (rows - 1) * kGap;
    }
    QSize sizeHint() const override {
        return {kCardWidth, heightForWidth(kPeopleViewColumnWidth - 2 * kPadding)};
    }
    QSize minimumSizeHint() const override { return {kCardWidth, 0}; }

protected:
    void resizeEvent(QResizeEvent*) override { place(); }

private:
    // One gap is added to the width because n cards need only n - 1 gaps. The full column offers
    // 1150 - 2 * 38 = 1074, and (1074 + 18) / 248 gives 4 columns; a width of 477 still gives 1,
    // while 478 gives 2.
    static int columnsFor(int width) { return std::max(1, (width + kGap) / (kCardWidth + kGap)); }
    // The tallest card sets the height of all, so the rows line up.
    int cardHeight() const {
        int height = 0;
        for (const auto& [email, card] : cards_)
            height = std::max(height, card->sizeHint().height());
        return height;
    }
    void place() {
        int columns = columnsFor(width());
        // Shares out the width left after the gaps: at 1074 with 4 columns, (1074 - 54) / 4 = 255
        // per card. Pixels lost to the integer division stay free at the right.
        int cardWidth = std::max(1, (width() - (columns - 1) * kGap) / columns);
        int height = cardHeight();
        for (std::size_t index = 0; index < order_.size(); ++index) {
            int column = static_cast<int>(index) % columns;
            int row = static_cast<int>(index) / columns;
            // Relies on present() filling order_ and cards_ together. An address without a card
            // would make operator[] insert a null pointer, which is then dereferenced.
            cards_[order_[index]]->setGeometry(column * (cardWidth + kGap), row * (height + kGap), cardWidth,
                                               height);
        }
    }

    AppModel& model_;
    std::map<std::string, ContactCard*> cards_;
    std::vector<std::string> order_;
};

// ---- The page ----

PeopleView::PeopleView(AppModel& model, QWidget* parent) : Screen(model, parent) {
    setObjectName("peopleView");
    setAccessibleName("Contacts");
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    scroller_ = new QScrollArea(this);
    scroller_->setObjectName("peoplePage");
    scroller_->setFrameShape(QFrame::NoFrame);
    scroller_->setWidgetResizable(true);
    scroller_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroller_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroller_->setStyleSheet(
        "QScrollArea#peoplePage, QScrollArea#peoplePage > QWidget > QWidget#peopleContent "
        "{ background: transparent; }");
    auto* content = new QWidget();
    content->setObjectName("peopleContent");
    auto* centring = new QHBoxLayout(content);
    centring->setContentsMargins(0, 0, 0, 0);
    auto* columnWidget = new QWidget(content);
    columnWidget->setMaximumWidth(kPeopleViewColumnWidth);
    columnWidget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    centring->addStretch(1);
    // The large stretch gives the column nearly the whole width up to its maximum of 1150; beyond
    // that the two side stretches share the rest and centre it.
    centring->addWidget(columnWidget, 1000);
    centring->addStretch(1);
    column_ = new QVBoxLayout(columnWidget);
    column_->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    column_->setSpacing(28);
    scroller_->setWidget(content);
    scroller_->viewport()->setAutoFillBackground(false);
    page->addWidget(scroller_);

    column_->addWidget(new PageTitle("Contacts", std::nullopt, columnWidget));

    // The search bar.
    auto* bar = new QWidget(columnWidget);
    bar->setObjectName("searchBar");
    bar->setAttribute(Qt::WA_StyledBackground);
    bar->setStyleSheet(QString("QWidget#searchBar { background: %1; border-radius: 10px; }")
                           .arg(Palette::surface().name(QColor::HexArgb)));
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(14, 14, 14, 14);
    barRow->setSpacing(10);
    barRow->addWidget(new SymbolView(Symbol{"magnifyingglass"}, 13, Palette::muted(), bar));
    search_ = new QLineEdit(bar);
    search_->setObjectName("contactSearch");
    search_->setAccessibleName("Find a contact");
    search_->setPlaceholderText("Find a contact");
    search_->setFrame(false);
    search_->setFont(Fonts::ui(13));
    search_->setStyleSheet(QString("QLineEdit { background: transparent; border: none; color: %1; }")
                               .arg(Palette::ink().name()));
    QPalette colours = search_->palette();
    colours.setColor(QPalette::PlaceholderText, Palette::muted());
    colours.setColor(QPalette::Text, Palette::ink());
    search_->setPalette(colours);
    barRow->addWidget(search_, 1);
    count_ = makeLabel({}, Fonts::ui(11), Palette::muted(), bar);
    barRow->addWidget(count_);
    column_->addWidget(bar);
    QObject::connect(search_, &QLineEdit::textChanged, this, &PeopleView::searchChanged);

    // The list, the empty states; the profile is made when a contact opens.
    listBox_ = new QWidget(columnWidget);
    auto* list = new QVBoxLayout(listBox_);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(kGap);
    grid_ = new ContactGrid(model_, listBox_);
    list->addWidget(grid_);
    showMore_ = new QuietButton({}, listBox_);
    showMore_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    list->addWidget(showMore_);
    column_->addWidget(listBox_);
    QObject::connect(showMore_, &QAbstractButton::clicked, this, [this] {
        // Raises the limit only; syncList then works out the longer page anew.
        shown_ += kPage;
        syncList();
    });
    noContacts_ = new EmptyContent(Symbol{"person.2"}, "No contacts yet",
                                   "Connect email to see your contacts here.", columnWidget);
    column_->addWidget(noContacts_);
    noMatches_ = new EmptyContent(Symbol{"person.2"}, "No matches", "Try a different name or email address.",
                                  columnWidget);
    column_->addWidget(noMatches_);
    column_->addStretch(1);

    QObject::connect(scroller_->verticalScrollBar(), &QScrollBar::valueChanged, this,
                     [this] { scheduleLastCardCheck(); });
}

// Cancels the running lookup so that it does not deliver to a page that is going away.
PeopleView::~PeopleView() {
    stopLookup();
}

bool PeopleView::matches(const Person& person, const QString& search) {
    if (search.isEmpty()) return true;
    // Name and address are joined by a space, so a search may run from one into the other.
    // syncList repeats this test with the search folded once for the whole list; the two must stay
    // alike.
    return folded(peopleViewQ(person.name) + " " + peopleViewQ(person.email)).indexOf(folded(search)) >= 0;
}

// An absent offer, or one without a usable method, gives an empty text. The last return assumes
// the email form, the one left after the two checks; std::get throws if the method holds something
// else.
QString PeopleView::unsubscribeExplanation(const std::optional<Unsubscribe>& option) {
    if (!option) return {};
    auto method = unsubscribe::method(*option);
    if (!method) return {};
    if (std::holds_alternative<unsubscribe::OneClick>(*method))
        return "Brevant sends the sender’s one-click unsubscribe request. Mail already on its way may still "
               "arrive "
               "for a few days.";
    if (std::holds_alternative<unsubscribe::WebPage>(*method))
        return "Opens the sender’s unsubscribe page in your browser, where you finish.";
    return "Opens an unsubscribe email to " + peopleViewQ(std::get<unsubscribe::Email>(*method).to) +
           " for you to review and send.";
}

QString PeopleView::messageCount(std::size_t count) {
    return QString::number(count) + (count == 1 ? " message" : " messages");
}

std::string PeopleView::askQuestion(const Person& person) {
    return "About " + person.name + " (" + person.email + "): ";
}

QString PeopleView::askTitle(const Person& person) {
    // Uses the name up to its first space, so "Amy Lee" gives "Ask about Amy". Without a space,
    // find returns npos and substr keeps the whole name.
    return "Ask about " + peopleViewQ(person.name.substr(0, person.name.find(' ')));
}

std::vector<std::string> PeopleView::shownCards() const {
    // The grid keeps its cards while a profile covers the list, so visibility decides here, not
    // the grid's content.
    return listBox_->isVisibleTo(this) ? grid_->order() : std::vector<std::string>{};
}

QAbstractButton* PeopleView::card(const std::string& email) const {
    // Null when the contact has no card, for example because it lies past the page or its card is
    // still to be made.
    return grid_->card(email);
}

ContactProfile* PeopleView::profile() const {
    return profile_;
}

bool PeopleView::isLookingUp() const {
    // The handle stays set after an answer, so it alone does not prove a lookup is running;
    // lookupFor_ is cleared when the answer arrives.
    return lookup_ && !lookup_->isCancelled() && lookupFor_.has_value();
}

void PeopleView::sync(Aspects aspects) {
    // The list changes with the contacts (the messages, the own addresses,
    // unsubscribes); the profile also with the busy and asking states.
    const Aspects list = Aspect::people | Aspect::messages | Aspect::accounts | Aspect::workspace;
    if (aspects & list) {
        // The profile goes first because syncList reads profile_ to decide whether the list may
        // show.
        syncProfile();
        syncList();
    } else if (profile_ && (aspects & (Aspect::operation | Aspect::chat))) {
        profile_->sync();
    }
}

void PeopleView::searchChanged() {
    // A changed search starts again from the first page, whatever had been unfolded before.
    shown_ = kPage;
    syncProfile();
    syncList();
}

void PeopleView::syncList() {
    // This local has to live to the end of the function, because matched and page hold pointers
    // into it. Nothing later keeps them: the grid copies addresses, and the queued turn runs
    // syncList afresh.
    auto contacts = model_.contacts();
    const auto& people = contacts.people;
    QString search = search_->text();
    std::vector<const Person*> matched;
    if (search.isEmpty()) {
        matched.reserve(people.size());
        for (const auto& person : people)
            matched.push_back(&person);
    } else {
        icu::UnicodeString wanted = folded(search);
        for (const auto& person : people)
            if (folded(peopleViewQ(person.name) + " " + peopleViewQ(person.email)).indexOf(wanted) >= 0)
                matched.push_back(&person);
    }
    matchCount_ = matched.size();
    // Counts the matches, including those beyond the current page.
    peopleViewSetLabel(count_, QString("%1 contacts").arg(matchCount_));

    bool profileOpen = profile_ != nullptr;
    std::vector<const Person*> page(matched.begin(),
                                    matched.begin() + std::min<std::size_t>(matched.size(), shown_));
    lastShown_ = page.empty() ? std::nullopt : std::optional<std::string>(page.back()->email);
    // The first cards show at once, the rest a few per turn after.
    if (!profileOpen && !grid_->present(page, kCardsPerTurn) && !moreQueued_) {
        // One queued turn at a time is enough. The flag is tested after present() in the
        // condition, so a sync that comes in between still updates the cards.
        moreQueued_ = true;
        QTimer::singleShot(0, this, [this] {
            moreQueued_ = false;
            syncList();
        });
    }
    listBox_->setVisible(!profileOpen && !matched.empty());
    noContacts_->setVisible(!profileOpen && matched.empty() && search.isEmpty());
    noMatches_->setVisible(!profileOpen && matched.empty() && !search.isEmpty());
    bool more = static_cast<std::size_t>(shown_) < matchCount_;
    // The limit is capped before the subtraction because the values are unsigned: with 3 matches
    // and a limit of 50, the count is 0 instead of wrapping to a huge number. With 130 matches it
    // is 80.
    QString title =
        QString("Show more · %1 more contacts").arg(matchCount_ - std::min<std::size_t>(shown_, matchCount_));
    showMore_->setText(title);
    showMore_->setAccessibleName(title);
    showMore_->setVisible(more);
    // The added cards may still leave the last one in view, so the check runs again after each
    // sync.
    scheduleLastCardCheck();
}

void PeopleView::syncProfile() {
    const Person* selected = nullptr;
    if (const auto& email = model_.selectedPerson()) {
        for (const auto& person : model_.contacts().people)
            if (person.email == *email) {
                selected = &person;
                break;
            }
    }
    // Reached when nobody is selected and also when the selected address is no longer among the
    // contacts.
    if (!selected) {
        if (profile_) {
            stopLookup();
            closeProfile();
        }
        return;
    }
    if (profile_ && profile_->person().email == selected->email) {
        // The same contact is refreshed in place, which keeps the profile widget and its lookup or
        // answer.
        profile_->present(*selected);
        return;
    }
    // Another contact, or the first: a new profile and a new lookup.
    closeProfile();
    stopLookup();
    // The profile reads this option through the getter passed below, so the previous contact's
    // offer has to be gone before the new profile is made.
    unsubscribeOption_.reset();
    auto* made = new ContactProfile(
        model_, *selected, [this] { return unsubscribeOption_; }, column_->parentWidget());
    profile_ = made;
    // Below the search bar, in place of the list.
    column_->insertWidget(2, made);
    made->show();
    // Comes after profile_ is set, since unsubscribeLoaded drops an answer that finds no matching
    // profile.
    startLookup(*selected);
}

void PeopleView::closeProfile() {
    if (!profile_) return;
    // Later: the profile may be the sender of what brought us here.
    QWidget* old = profile_;
    // Cleared at once, so the page counts as showing no profile although the widget lives on until
    // the event loop deletes it.
    profile_ = nullptr;
    column_->removeWidget(old);
    old->hide();
    old->deleteLater();
}

// Merges the many calls from scrolling, resizing and syncing into one check, run on a later turn
// when the layout has had a chance to settle.
void PeopleView::scheduleLastCardCheck() {
    if (checkQueued_) return;
    checkQueued_ = true;
    QTimer::singleShot(0, this, [this] {
        checkQueued_ = false;
        checkLastCard();
    });
}

// Adds a page when the last card of the current one is in view. syncList schedules the next check,
// so a tall window keeps filling until the last card lies below the view or no matches are left.
void PeopleView::checkLastCard() {
    if (!isVisible() || profile_ || !lastShown_ || static_cast<std::size_t>(shown_) >= matchCount_) return;
    ContactCard* last = grid_->card(*lastShown_);
    // The last card may not exist yet while cards are still being made over several turns; the
    // sync of a later turn checks again.
    if (!last || !last->isVisible()) return;
    QRect area = scroller_->viewport()->rect();
    // Brings the card into viewport coordinates, where the visible area starts at 0,0. In a
    // viewport 700 high, a card at y 650 counts as seen and one at 900 does not.
    QRect where(last->mapTo(scroller_->viewport(), QPoint(0, 0)), last->size());
    if (!area.intersects(where)) return;
    shown_ += kPage;
    syncList();
}

void PeopleView::resizeEvent(QResizeEvent* event) {
    Screen::resizeEvent(event);
    // A larger page can uncover the last card without a scroll.
    scheduleLastCardCheck();
}

void PeopleView::showEvent(QShowEvent* event) {
    Screen::showEvent(event);
    // checkLastCard does nothing while the page is hidden, so the check has to be made up for on
    // showing.
    scheduleLastCardCheck();
}

// ---- The unsubscribe lookup ----

namespace {

// Looks up the sender's offer; the answer is written only while the task
// was not stopped (another contact opened, the profile or the page closed).
QCoro::Task<void> lookUp(AppModel* model, QPointer<PeopleView> page, Person person, TaskHandle task) {
    // Copied first, because the person is moved into the request on the next line.
    std::string email = person.email;
    auto option = co_await model->unsubscribeInfo(std::move(person));
    // Both tests come after the wait, during which the page may have been destroyed, leaving the
    // QPointer null, or the task cancelled.
    if (page && !task->isCancelled()) page->unsubscribeLoaded(email, std::move(option));
}

} // namespace

void PeopleView::startLookup(const Person& person) {
    lookup_ = ModelTask::make();
    lookupFor_ = person.email;
    QPointer<PeopleView> self(this);
    // The lambda passes everything by value into the coroutine's parameters, which live in its own
    // frame, so the lookup does not depend on the lambda's captures once it is suspended.
    model_.spawn(lookup_, [model = &model_, self, person](TaskHandle task) {
        return lookUp(model, self, person, std::move(task));
    });
}

void PeopleView::stopLookup() {
    // Cancels before letting go: the running task has its own handle and sees the cancellation
    // there, while resetting the member alone would not stop it.
    if (lookup_) lookup_->cancel();
    lookup_.reset();
    lookupFor_.reset();
}

void PeopleView::unsubscribeLoaded(const std::string& email, std::optional<Unsubscribe> option) {
    // Only the open contact's answer counts.
    if (!profile_ || profile_->person().email != email || lookupFor_ != email) return;
    // Stored before the profile syncs, as the profile fetches the option through its getter. An
    // empty option is a valid answer and also ends the lookup.
    unsubscribeOption_ = std::move(option);
    lookupFor_.reset();
    profile_->sync();
}

} // namespace brevant::views
