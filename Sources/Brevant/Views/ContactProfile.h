#pragma once

// The page of one contact on the Contacts page: who they are and how the
// conversation stands, their AI-written profile with its sources, "Ask
// about" for the chat, their attachments, their most recent messages, and
// the two sender actions (unsubscribe and mark as spam), each behind a
// confirmation. A profile shows one contact for its whole life: opening
// another contact makes a new one, so nothing typed, unfolded or loaded for
// one contact carries over to the next.

#include "Screen.h"

#include "Components/KeyedRows.h"

#include <QAbstractButton>
#include <QPointer>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QLabel;
class QVBoxLayout;

namespace brevant::views {

class AttachmentRow;
class Avatar;
class MarkdownText;
class PlainButton;
class PrimaryButton;
class QuietButton;
class SourceChips;

// The contact's attachments, newest message first, the first 10 until the
// user asks for all; nothing at all when there are none.
class ContactAttachments final : public QWidget {
    Q_OBJECT

public:
    // One attachment: its message, its position in the message's list, its name.
    struct Item {
        MailMessage message;
        std::int64_t index = 0;
        std::string name;
    };
    static constexpr std::size_t kFirst = 10;

    ContactAttachments(AppModel& model, QWidget* parent = nullptr);
    void present(const Person& person);

    // Every attachment of the person's messages, newest message first (a
    // stable sort: messages of one date keep their order).
    static std::vector<Item> items(const Person& person);
    bool showsAll() const { return showAll_; }
    QAbstractButton* showAllButton() const;
    // The rows shown, in order.
    std::vector<AttachmentRow*> rows() const;

private:
    void showRows();

    AppModel& model_;
    bool showAll_ = false;
    std::vector<Item> items_;
    class Eyebrow* heading_;
    QVBoxLayout* list_;
    KeyedRows<std::pair<std::string, std::int64_t>, AttachmentRow> rows_;
    PlainButton* showAllButton_;
};

class ContactProfile final : public QWidget {
    Q_OBJECT

public:
    // `option` reads the unsubscribe offer loaded for the contact (the page's).
    ContactProfile(AppModel& model, Person person, std::function<std::optional<Unsubscribe>()> option,
                   QWidget* parent = nullptr);

    // The contact as the model lists it now (same address).
    void present(const Person& person);
    // Brings the buttons, labels and summary up to date.
    void sync();
    const Person& person() const { return person_; }

    // ---- For the tests ----

    QAbstractButton* backButton() const;
    QuietButton* unsubscribeButton() const { return unsubscribe_; }
    QWidget* unsubscribedLabel() const { return unsubscribed_; }
    QuietButton* profileButton() const { return profileButton_; }
    QuietButton* spamButton() const { return spam_; }
    PrimaryButton* askButton() const { return ask_; }
    ContactAttachments* attachments() const { return attachments_; }
    // The recent-context rows' message ids, in order.
    std::vector<std::string> recentRows() const;

private:
    void confirmSpam();
    void confirmUnsubscribe();

    AppModel& model_;
    Person person_;
    std::function<std::optional<Unsubscribe>()> option_;

    Avatar* avatar_;
    QLabel* name_;
    QLabel* email_;
    QLabel* lastContact_;
    QLabel* waiting_;
    QWidget* unsubscribed_;
    QLabel* unsubscribedText_;
    QuietButton* unsubscribe_;
    QuietButton* profileButton_;
    QuietButton* spam_;
    MarkdownText* summary_;
    SourceChips* sources_;
    QLabel* updated_;
    QLabel* placeholder_;
    PrimaryButton* ask_;
    QLabel* askLine_;
    ContactAttachments* attachments_;
    QVBoxLayout* recent_;
    KeyedRows<std::string, QAbstractButton> recentRows_;
};

} // namespace brevant::views
