/*
 * Fills the side rail with a few contacts, the newest active topics and a button that looks for
 * mail to clear. sync() takes the changed aspects and refreshes just the parts that depend on
 * them, reusing rows by address or topic id. The cleanup is a separate path: findCandidates()
 * starts a task, candidatesFound() takes its result, and setCleanup() opens the review sheet or
 * closes it. finding_ marks a search under way, while cleanup_ and sheet_ belong together and are
 * set and dropped as a pair.
 */
#include "ContextRail.h"

#include "CleanupReviewSheet.h"
#include "Components/Avatar.h"
#include "Components/Buttons.h"
#include "Components/DateFormats.h"
#include "Components/Fonts.h"
#include "Components/Palette.h"
#include "Components/Surfaces.h"
#include "DraftCard.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>

namespace brevant::views {

namespace {

QString contextRailQ(const std::string& text) {
    return QString::fromStdString(text);
}

// What the rail shows: the contacts (from the messages and the own
// addresses, with their reply signals), the topics, and whether the
// foreground operation runs.
constexpr Aspects kContactAspects = Aspect::messages | Aspect::accounts | Aspect::people;
constexpr Aspects kTopicAspects = Aspect::watches;

// The chooser of the candidates, bound to the rail: what it finds goes only
// to a rail that still exists and still waits for it.
QCoro::Task<void> findCleanupCandidates(AppModel* model, QPointer<ContextRail> rail, TaskHandle task) {
    // Stays empty when choosing fails. That differs from a list with no candidates, which still
    // counts as a result and opens the sheet.
    std::optional<std::vector<MailCleanup::Candidate>> found;
    try {
        found = co_await model->cleanupCandidates();
    } catch (const std::exception&) {
        // Choosing reads only the published messages; a failure leaves the sheet closed.
    }
    // The rail may have been destroyed while the task was suspended; the QPointer then reads null.
    // In this source only the rail's destructor cancels the task, so skipping the call leaves no
    // living rail with finding_ still set.
    if (rail && !task->isCancelled()) rail->candidatesFound(std::move(found));
}

} // namespace

// A row of the rail: a borderless button over a layout of labels, lit on
// hover; its whole rectangle takes clicks.
class RailRow : public QAbstractButton {
public:
    explicit RailRow(QWidget* parent) : QAbstractButton(parent) {
        setCursor(Qt::PointingHandCursor);
        // Rows can be reached with the Tab key, but a mouse click doesn't move the focus to them.
        setFocusPolicy(Qt::TabFocus);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        hoverSurface(this, 8);
    }
    // The layout is made by the subclass constructor, which runs after this class's own, so a size
    // asked for before then must cope with having none.
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(); }
    QSize minimumSizeHint() const override { return layout() ? layout()->minimumSize() : QSize(); }
    bool hasHeightForWidth() const override { return layout() && layout()->hasHeightForWidth(); }
    // A topic's title wraps, so a narrower rail needs a taller row. The layout works out the
    // height for the width at hand.
    int heightForWidth(int width) const override {
        return layout() ? layout()->totalHeightForWidth(width) : QAbstractButton::heightForWidth(width);
    }

protected:
    // The labels and symbols draw themselves, and painting is pure virtual in QAbstractButton, so
    // an empty body is needed.
    void paintEvent(QPaintEvent*) override {}
};

class ContactRailRow final : public RailRow {
public:
    // The person is used here for the avatar alone. The texts and the address stay empty until
    // present() runs, so a row must be presented before its click means anything.
    explicit ContactRailRow(const Person& person, QWidget* parent) : RailRow(parent) {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(10);
        avatar_ = new Avatar(person, 34, this);
        avatar_->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(avatar_);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(4);
        name_ = new ElidedLabel({}, Fonts::ui(12, QFont::Medium), Palette::ink(), Qt::ElideRight, this);
        line_ = new ElidedLabel({}, Fonts::ui(10), Palette::muted(), Qt::ElideRight, this);
        // The casts give both labels one pointer type, which the braced list needs in order to be
        // deduced.
        for (QWidget* text : {static_cast<QWidget*>(name_), static_cast<QWidget*>(line_)}) {
            text->setAttribute(Qt::WA_TransparentForMouseEvents);
            texts->addWidget(text);
        }
        row->addLayout(texts, 1);
    }
    // Refills a row that may already have shown another state, which is why both branches set the
    // colour as well as the text. A reply that is owed takes the place of the date; the two don't
    // appear together.
    void present(const Person& person, bool owesReply, Date now) {
        email_ = person.email;
        avatar_->setPerson(person);
        name_->setText(contextRailQ(person.name));
        setAccessibleName(contextRailQ(person.name));
        if (owesReply) {
            line_->setText("Waiting on you");
            line_->setColor(Palette::accent());
        } else {
            line_->setText("Last " + DateFormats::shortDay(person.latest, now));
            line_->setColor(Palette::muted());
        }
    }
    const std::string& email() const { return email_; }
    ElidedLabel* statusLine() const { return line_; }

private:
    std::string email_;
    Avatar* avatar_;
    ElidedLabel* name_;
    ElidedLabel* line_;
};

class TopicRailRow final : public RailRow {
public:
    explicit TopicRailRow(QWidget* parent) : RailRow(parent) {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(9);
        auto* symbol = new SymbolView(Symbol{"waveform.path"}, 12, Palette::accent(), this);
        symbol->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(symbol, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(3);
        title_ = new TextLabel(this);
        title_->setFont(Fonts::ui(12));
        title_->setTextFormat(Qt::RichText);
        title_->setWordWrap(true);
        // With this vertical policy the label's size hint is its minimum, so the layout can't
        // squeeze a wrapped title and cut off its last line.
        title_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
        setTextColor(title_, Palette::ink());
        checked_ = makeLabel({}, Fonts::ui(10), Palette::muted(), this);
        for (QWidget* text : {static_cast<QWidget*>(title_), static_cast<QWidget*>(checked_)}) {
            text->setAttribute(Qt::WA_TransparentForMouseEvents);
            texts->addWidget(text);
        }
        row->addLayout(texts, 1);
    }
    void present(const Watch& watch, Date now) {
        QString title = spacedPlainText(contextRailQ(watch.title), 4, 12);
        // QLabel returns the markup just as it was set, so comparing it with the new markup works.
        // A new title may wrap to a different number of lines, hence the geometry update.
        if (title_->text() != title) {
            title_->setText(title);
            updateGeometry();
        }
        // Uses the raw title, because the label's own text holds spacing markup that a screen
        // reader shouldn't get.
        setAccessibleName(contextRailQ(watch.title));
        setToolTip("Open " + contextRailQ(watch.title));
        QString checked = watch.lastRun ? "Checked " + DateFormats::shortStamp(*watch.lastRun, now)
                                        : QString("Not checked yet");
        if (checked_->text() != checked) {
            checked_->setText(checked);
            checked_->setAccessibleName(checked);
        }
    }
    QLabel* checkedLabel() const { return checked_; }

private:
    QLabel* title_;
    QLabel* checked_;
};

ContextRail::ContextRail(AppModel& model, QWidget* parent)
    : QWidget(parent), model_(model), contactStack_(new QVBoxLayout()), topicStack_(new QVBoxLayout()),
      contacts_(contactStack_, 1), topics_(topicStack_, 1) {
    setObjectName("contextRail");
    auto* rail = new QVBoxLayout(this);
    rail->setContentsMargins(0, 0, 0, 0);
    rail->setSpacing(24);

    contactStack_->setSpacing(18);
    contactStack_->addWidget(new Eyebrow("Contacts", this));
    allContacts_ = new PlainButton(std::nullopt, "All contacts  ↗", Fonts::ui(11), Palette::accent(), this);
    allContacts_->setAccessibleName(allContacts_->text());
    contactStack_->addWidget(allContacts_, 0, Qt::AlignLeft);
    rail->addLayout(contactStack_);
    rail->addWidget(new Divider(Qt::Horizontal, 1, this));

    topicStack_->setSpacing(15);
    topicStack_->addWidget(new Eyebrow("Watching", this));
    noTopics_ = new TextLabel(spacedPlainText("No active topics", 4, 12), this);
    noTopics_->setFont(Fonts::ui(12));
    noTopics_->setTextFormat(Qt::RichText);
    noTopics_->setAccessibleName("No active topics");
    setTextColor(noTopics_, Palette::muted());
    topicStack_->addWidget(noTopics_);
    allTopics_ = new PlainButton(std::nullopt, "All topics  ↗", Fonts::ui(11), Palette::accent(), this);
    allTopics_->setAccessibleName(allTopics_->text());
    topicStack_->addWidget(allTopics_, 0, Qt::AlignLeft);
    rail->addLayout(topicStack_);
    rail->addWidget(new Divider(Qt::Horizontal, 1, this));

    auto* clear =
        new PlainButton(Symbol{"trash"}, "Clear unimportant mail", Fonts::ui(11), Palette::accent(), this);
    clear->setSymbolPixels(11);
    clear->setToolTip("Review up to 20 emails that look safe to move to Trash");
    clear->setAccessibleName("Clear unimportant mail");
    cleanupButton_ = clear;
    rail->addWidget(cleanupButton_, 0, Qt::AlignLeft);
    rail->addStretch(1);

    QObject::connect(allContacts_, &QAbstractButton::clicked, this,
                     [this] { model_.setDestination(Destination::people); });
    QObject::connect(allTopics_, &QAbstractButton::clicked, this,
                     [this] { model_.setDestination(Destination::watches); });
    QObject::connect(cleanupButton_, &QAbstractButton::clicked, this, [this] { findCandidates(); });
}

ContextRail::~ContextRail() {
    // Cancelling doesn't wait for the task to end. A search that finishes later finds the rail
    // gone and drops its result.
    if (finding_) finding_->cancel();
}

// Keeps the enabled topics, newest first, and cuts the list after sorting so that the oldest fall
// away. A topic without a creation date sorts as kDistantPast: with 3 May, no date and 5 May, the
// order is 5 May, 3 May, no date. Topics of equal date keep their given order.
std::vector<Watch> ContextRail::shownTopics(const std::vector<Watch>& watches) {
    std::vector<Watch> shown;
    for (const auto& watch : watches)
        if (watch.enabled) shown.push_back(watch);
    std::stable_sort(shown.begin(), shown.end(), [](const Watch& a, const Watch& b) {
        return a.created.value_or(kDistantPast) > b.created.value_or(kDistantPast);
    });
    if (shown.size() > kTopics) shown.resize(kTopics);
    return shown;
}

QAbstractButton* ContextRail::contactRow(const std::string& email) const {
    return contacts_.row(email);
}

QAbstractButton* ContextRail::topicRow(const UUID& id) const {
    return topics_.row(id);
}

// Each test is independent, so one call may refresh several parts. The cleanup button needs both
// an idle model and no search of the rail's own.
void ContextRail::sync(Aspects changed) {
    if (changed & kContactAspects) syncContacts();
    if (changed & kTopicAspects) syncTopics();
    if (changed & Aspect::operation) cleanupButton_->setEnabled(!model_.busy() && !finding_);
}

// Shows the first kContacts people in the model's order, or fewer when there aren't that many. The
// list holds pointers to avoid copying each person with their messages; they're used during this
// call only.
void ContextRail::syncContacts() {
    const auto& people = model_.contacts().people;
    std::vector<const Person*> shown;
    for (std::size_t index = 0; index < std::min(people.size(), kContacts); ++index)
        shown.push_back(&people[index]);
    Date now = model_.clock().now();
    contacts_.sync(
        shown, [](const Person* person) { return person->email; },
        [&](const Person* person) {
            auto* row = new ContactRailRow(*person, this);
            // The handler captures the row and asks it for the address, not the person pointer,
            // which may no longer be valid by the time of the click. The contact is selected
            // before the page is switched.
            QObject::connect(row, &QAbstractButton::clicked, this, [this, row] {
                model_.selectPerson(row->email());
                model_.setDestination(Destination::people);
            });
            return row;
        },
        [&](ContactRailRow* row, const Person* person) {
            row->present(*person, model_.owesReply(*person), now);
        });
}

void ContextRail::syncTopics() {
    const auto& watches = model_.state().watches;
    std::vector<Watch> shown = shownTopics(watches);
    Date now = model_.clock().now();
    topics_.sync(
        shown, [](const Watch& watch) { return watch.id; },
        [&](const Watch& watch) {
            auto* row = new TopicRailRow(this);
            // The id is captured by value, because `watch` refers to an element of a local list
            // that is gone once this method returns.
            QObject::connect(row, &QAbstractButton::clicked, this, [this, id = watch.id] {
                model_.selectWatch(id);
                model_.setDestination(Destination::watches);
            });
            return row;
        },
        [&](TopicRailRow* row, const Watch& watch) { row->present(watch, now); });
    // The note takes the place of the rows. A user whose topics are all disabled sees it too,
    // since shownTopics() leaves those out.
    noTopics_->setVisible(shown.empty());
}

void ContextRail::findCandidates() {
    // A disabled button alone isn't relied on: this also turns away a call while a search or
    // another operation runs.
    if (finding_ || model_.busy()) return;
    finding_ = ModelTask::make();
    cleanupButton_->setEnabled(false);
    // The task gets a guarded pointer instead of `this`, because it can outlive the rail. The
    // model is passed as a raw pointer, so it must still exist when the task starts to read it.
    QPointer<ContextRail> self(this);
    model_.spawn(finding_, [model = &model_, self](TaskHandle task) {
        return findCleanupCandidates(model, self, std::move(task));
    });
}

// Ends the search whether or not it succeeded. finding_ is dropped first so that another search
// can start; the button then depends on the model alone. A failed search leaves the sheet as it
// was.
void ContextRail::candidatesFound(std::optional<std::vector<MailCleanup::Candidate>> candidates) {
    finding_.reset();
    cleanupButton_->setEnabled(!model_.busy());
    if (candidates) setCleanup(std::move(candidates));
}

// The single place where a review begins or is withdrawn from code. Any sheet already open is
// closed first; a list then opens a new sheet, while no value just leaves it closed.
void ContextRail::setCleanup(std::optional<std::vector<MailCleanup::Candidate>> candidates) {
    cleanup_ = std::move(candidates);
    if (sheet_) {
        // Closing reports `finished`, which finds `cleanup` dropped already.
        CleanupReviewSheet* closing = sheet_;
        // Must be cleared before done(), which emits `finished` at once. The handler below then
        // sees that the sheet is no longer the current one and returns; otherwise it would throw
        // away the candidates just stored above.
        sheet_ = nullptr;
        closing->done(QDialog::Rejected);
        // Deletion waits for the event loop, because the sheet may itself be running: this can be
        // reached through the `clear` callback it was given.
        closing->deleteLater();
    }
    if (!cleanup_) return;
    auto clear = [self = QPointer<ContextRail>(this)](std::vector<MailMessage> messages,
                                                      std::vector<std::string> kept) {
        // Closes the sheet before the model starts to clear the mail. The two lists were passed by
        // value, so they don't depend on the sheet or on the candidates dropped here.
        if (!self) return;
        self->setCleanup(std::nullopt);
        self->model_.clearMail(std::move(messages), std::move(kept));
    };
    auto* sheet = new CleanupReviewSheet(*cleanup_, model_.clock().now(), clear, this);
    sheet_ = sheet;
    // Handles a sheet that closes by itself, as when the user dismisses it. Comparing with the
    // captured pointer keeps a late signal from an earlier sheet from dropping a newer one's
    // state.
    QObject::connect(sheet, &QDialog::finished, this, [this, sheet] {
        if (sheet_ != sheet) return;
        sheet_ = nullptr;
        cleanup_.reset();
        sheet->deleteLater();
    });
    // Opens the dialog modally and returns at once, so the outcome arrives through `clear` or
    // `finished`, not as a result here.
    sheet->open();
}

} // namespace brevant::views
