#pragma once

// "Contacts": the people the user corresponds with, as the model derives
// them from the indexed mail. A search field (by name or address, case
// ignored, accents not), the matches as a grid of cards 30 at a time, and
// in place of the grid the profile of the contact the model has selected.
//
// The page does no mail work: it reads `contacts()` on every publish of the
// people or the messages (the list may fill in after the page is made) and
// writes only the selection. The profile's one lookup, the sender's
// unsubscribe offer, is a task of this page tied to the open contact: it is
// stopped when the profile closes or another contact opens, so its answer
// never lands on another contact.

#include "Screen.h"

#include <QPointer>

#include <map>
#include <optional>
#include <string>
#include <vector>

class QAbstractButton;
class QLabel;
class QLineEdit;
class QScrollArea;
class QVBoxLayout;

namespace brevant::views {

class ContactCard;
class ContactGrid;
class ContactProfile;
class QuietButton;

class PeopleView final : public Screen {
    Q_OBJECT

public:
    explicit PeopleView(AppModel& model, QWidget* parent = nullptr);
    ~PeopleView() override;
    void sync(Aspects aspects) override;

    // ---- What the page shows, as plain functions ----

    // Contacts are shown this many at a time.
    static constexpr int kPage = 30;
    // Cards made at most per turn: a page shows its first cards at once and
    // makes the rest in the turns after.
    static constexpr int kCardsPerTurn = 6;
    // Whether the person's name, a space and the address contain `search`,
    // ignoring case under the user's locale but not accents; the search is
    // taken exactly as typed.
    static bool matches(const Person& person, const QString& search);
    // The message of the unsubscribe confirmation for an offer.
    static QString unsubscribeExplanation(const std::optional<Unsubscribe>& option);
    // The text of a card's message count ("1 message", "2 messages").
    static QString messageCount(std::size_t count);
    // What "Ask about" puts in the chat composer, and its title.
    static std::string askQuestion(const Person& person);
    static QString askTitle(const Person& person);

    // ---- For the tests ----

    QLineEdit* searchField() const { return search_; }
    QLabel* countLabel() const { return count_; }
    QScrollArea* scroller() const { return scroller_; }
    // The addresses of the cards shown, in order.
    std::vector<std::string> shownCards() const;
    QAbstractButton* card(const std::string& email) const;
    QuietButton* showMoreButton() const { return showMore_; }
    // Whether cards are still to be made in later turns.
    bool isMakingCards() const { return moreQueued_; }
    int shown() const { return shown_; }
    // The open profile, if any.
    ContactProfile* profile() const;
    const std::optional<Unsubscribe>& unsubscribeOption() const { return unsubscribeOption_; }
    // Whether the unsubscribe lookup of the open profile is still running.
    bool isLookingUp() const;

    // The lookup ended (called by its task).
    void unsubscribeLoaded(const std::string& email, std::optional<Unsubscribe> option);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void syncList();
    void syncProfile();
    void searchChanged();
    // Grows the page when the last card is in view (queued after layout).
    void checkLastCard();
    void scheduleLastCardCheck();
    void closeProfile();
    void startLookup(const Person& person);
    void stopLookup();

    QScrollArea* scroller_;
    QLineEdit* search_;
    QLabel* count_;
    QWidget* listBox_;
    ContactGrid* grid_;
    QuietButton* showMore_;
    QWidget* noContacts_;
    QWidget* noMatches_;
    QVBoxLayout* column_;
    QPointer<ContactProfile> profile_;

    // The list as last shown: the matches' count and the page's last address.
    std::size_t matchCount_ = 0;
    std::optional<std::string> lastShown_;
    int shown_ = kPage;
    bool checkQueued_ = false;
    bool moreQueued_ = false;

    std::optional<Unsubscribe> unsubscribeOption_;
    std::optional<std::string> lookupFor_;
    TaskHandle lookup_;
};

} // namespace brevant::views
