#pragma once

// "Ask anything": the chat about the user's mail. The transcript (questions
// as bubbles; answers with their search and tools lines, the Markdown text,
// the draft, topic and event cards, the source chips and the follow-up
// actions), a progress row with Stop while a request runs, starter questions
// while the chat is empty, and the composer with its "@" list of
// integrations and the line naming the AI tool.
//
// The page does no mail or AI work: it reads the model, asks it, and empties
// the transcript when the user starts a new chat. Rows are keyed by entry id,
// so a row (with its draft card and the From chosen there) lives as long as
// its entry.

#include "Screen.h"

#include "Components/KeyedRows.h"

#include <QPlainTextEdit>

#include <optional>
#include <string>
#include <vector>

class QAbstractButton;
class QGridLayout;
class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace brevant::views {

class ChatRow;
class ComposerField;
class MentionList;
class QuietButton;
class SymbolView;

class ChatView final : public Screen {
    Q_OBJECT

public:
    explicit ChatView(AppModel& model, QWidget* parent = nullptr);
    void sync(Aspects aspects) override;

    // ---- What the page shows, as plain functions ----

    // The four starter questions of the user's workspace or the sample's.
    static std::vector<QString> starters(bool demo);
    // The integrations offered while a tag is typed at the end of the
    // composer: usable ones whose name starts with the partial tag (any
    // case), at most 6; none while the list was hidden at this very text.
    static std::vector<MCPServer> mentionOptions(const std::string& composer,
                                                 const std::vector<MCPServer>& servers,
                                                 const std::optional<std::string>& dismissed);
    // The composer with the partial tag after its last "@" replaced by the
    // integration's name and a space; none without an "@".
    static std::optional<std::string> insertingMention(const std::string& composer, const std::string& name);
    // What Copy puts on the clipboard: the draft as "To:", "Subject:" and
    // body, else the answer's text as stored.
    static std::string copiedText(const ChatEntry& entry);
    // The question "Use as email draft" asks.
    static std::string draftRequest(const ChatEntry& entry);
    // The search line's text and help text.
    static QString searchLine(const MailSearchSummary& summary);
    static QString searchHelp(const MailSearchSummary& summary);
    // The event card's date line; none when the start is in neither form.
    static std::optional<QString> eventWhen(const CalendarEvent& event);

    // ---- For the tests ----

    QPlainTextEdit* composerField() const;
    QAbstractButton* sendButton() const { return sendButton_; }
    QWidget* mentionList() const;
    // The names the "@" list shows, in order, and the highlighted row.
    std::vector<std::string> mentionNames() const;
    int highlightedMention() const;
    const std::optional<std::string>& mentionDismissed() const { return mentionDismissed_; }
    QScrollArea* transcript() const { return transcript_; }
    // The row of an entry (none when the transcript has no such entry).
    QWidget* row(const UUID& id) const;
    QWidget* emptyState() const { return emptyState_; }
    // How many times a row was given its entry since the page was made.
    std::size_t presentedRows() const { return presented_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    friend class ComposerField;

    void syncHeader();
    void syncEmptyState();
    // Makes the rows of new entries and presents every row again, or only
    // the new ones when the model published nothing since the last sync.
    void syncRows(bool presentAll = true);
    // Makes the rows of the newest entries that fill the view.
    void fillView();
    // Makes the rows of a few more of the older entries.
    void showOlder();
    void syncComposer();
    void syncMentions();
    void syncProvider();
    void scrollToBottom();
    // Puts the end of the transcript at the bottom of the view.
    void showEnd();
    void confirmClear();
    // The composer's keys; true when handled.
    bool composerKey(QKeyEvent* event);
    void insertMention(const MCPServer& server);
    void send();

    QuietButton* newChat_;
    QScrollArea* transcript_;
    QVBoxLayout* column_;
    QWidget* emptyState_;
    QGridLayout* starterGrid_;
    std::vector<QAbstractButton*> starterButtons_;
    std::optional<bool> startersForDemo_;
    KeyedRows<UUID, ChatRow> rows_;
    QWidget* progress_;
    QLabel* progressText_;
    QWidget* bottom_;
    MentionList* mentions_;
    QWidget* inputFrame_;
    ComposerField* field_;
    QAbstractButton* sendButton_;
    SymbolView* providerIcon_;
    QLabel* provider_;

    int mentionIndex_ = 0;
    std::optional<std::string> mentionDismissed_;
    std::vector<MCPServer> options_;
    std::size_t entryCount_ = 0;
    bool firstSync_ = true;
    // The view follows the end of the transcript while its rows lay
    // themselves out, however long that takes, until the reader scrolls.
    bool followEnd_ = false;
    // The oldest entries not yet made into rows.
    std::size_t olderHidden_ = 0;
    // The page opened on a chat whose view is not filled yet.
    bool filling_ = false;
    std::size_t presented_ = 0;
    // Once older rows were made above a view that does not follow the end:
    // how far it lies above the end, kept until the reader scrolls.
    std::optional<int> keepFromEnd_;
};

} // namespace brevant::views
