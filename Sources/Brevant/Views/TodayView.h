#pragma once

// Today: the first page of the main window. While the workspace holds no
// mail it is a welcome (connect an account or try the sample workspace);
// otherwise a main column (today's date, the pinned items, the briefing
// card with its headline, groups, topic findings and running count, the
// reply queue, the follow-ups, "Done today") beside the context rail.
//
// The page reads the model and calls its methods; its own state is the
// earlier briefing whose sheet is open, and two user defaults: the folded
// briefing groups ("collapsedGroups") and the folded pins ("pinnedCollapsed").
// Rows are keyed by item id, so a row with an open confirmation survives a
// publish.

#include "Screen.h"

#include "Components/KeyedRows.h"
#include "Components/Symbols.h"
#include "PastBriefingView.h"

#include <QPointer>
#include <QString>

#include <array>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QAbstractButton;
class QLabel;
class QMenu;
class QScrollArea;
class QStackedLayout;
class QVBoxLayout;

namespace brevant::views {

class ContextRail;
class FollowUpsSection;
class ItemRow;
class ReplyQueue;
class MarkdownText;
class PlainButton;
class PrimaryButton;
class SourceChips;
class SurfaceCard;
class FoldHeader;

// One foldable list of rows under a header (a briefing group, "Done today",
// the pins).
class Accordion final : public QWidget {
    Q_OBJECT

public:
    enum class Look { group, pinned };
    Accordion(AppModel& model, Look look, const QString& title, Symbol symbol, QWidget* parent = nullptr);

    void setCount(std::size_t count);
    void setFolded(bool folded, bool animated);
    bool isFolded() const { return folded_; }
    QAbstractButton* header() const;
    QWidget* rowsHolder() const { return rowsHolder_; }
    KeyedRows<std::string, ItemRow>& rows() { return rows_; }
    // The number shown in the header (empty while it is hidden).
    QString shownCount() const;
    double chevronTurn() const;

Q_SIGNALS:
    void clicked();

private:
    void syncHeader(bool animated = false);

    Look look_;
    QString title_;
    std::size_t count_ = 0;
    bool folded_ = false;
    FoldHeader* header_;
    QWidget* rowsHolder_;
    KeyedRows<std::string, ItemRow> rows_;
};

class TodayView final : public Screen {
    Q_OBJECT

public:
    explicit TodayView(AppModel& model, QWidget* parent = nullptr);
    ~TodayView() override;
    void sync(Aspects aspects) override;

    // Rows (items, findings, reply cards, follow-ups) made at most per turn:
    // a new page shows its first rows at once and makes the rest, top to
    // bottom, in the turns after.
    static constexpr int kRowsPerTurn = 4;
    // Whether rows are still to be made in later turns.
    bool isMakingRows() const { return moreQueued_; }

    // ---- What the page shows, as plain functions ----

    // The group keys, titles and symbols: "action", "deadline", "update".
    static QString groupKey(BriefingItem::Kind kind);
    static QString groupTitle(BriefingItem::Kind kind);
    // The open items of a kind: not done, not pinned, newest added first
    // (items without an added time last), otherwise in stored order.
    static std::vector<BriefingItem> openItems(const WorkspaceState& state, BriefingItem::Kind kind);
    // The done items that are not pinned, in stored order.
    static std::vector<BriefingItem> doneItems(const WorkspaceState& state);
    // "Today’s running list", with " · N of M done" when there are items.
    static QString runningCount(const std::vector<BriefingItem>& items);
    // The stored positions the earlier-briefings menu offers, in its order:
    // the last stored first, at most 60.
    static std::vector<std::size_t> earlierBriefings(std::size_t stored);
    // Whether a group is folded under the stored "collapsedGroups" text.
    static bool isFolded(const QString& stored, const QString& key);
    // The stored text after a click on the header of `key`, which showed
    // folded (`wasFolded`) or open.
    static QString toggled(const QString& stored, const QString& key, bool wasFolded);
    // The accessible name of a group's header.
    static QString headerName(const QString& title, std::size_t count, bool folded);
    // "Updated …" for a briefing.
    static QString updatedText(const ProfileSummary& briefing, Date now);

    static inline const QString kCollapsedGroups = "collapsedGroups";
    static inline const QString kPinnedCollapsed = "pinnedCollapsed";
    static inline const QString kOpeningMail = "Opening your mail…";
    static inline const QString kWelcomeNote =
        "Mail stays on this computer. AI requests share selected excerpts with your provider.";

    // ---- For the tests ----

    bool showsWelcome() const;
    QWidget* welcome() const { return welcome_; }
    QWidget* working() const { return working_; }
    QWidget* opening() const { return opening_; }
    QWidget* briefingCard() const;
    QLabel* dateLabel() const { return date_; }
    QLabel* updatedLabel() const { return updated_; }
    QLabel* headline() const { return headline_; }
    QLabel* runningCountLabel() const { return count_; }
    QAbstractButton* updateButton() const;
    QAbstractButton* generateButton() const;
    QAbstractButton* earlierButton() const;
    QMenu* earlierMenu() const { return earlierMenu_; }
    MarkdownText* markdown() const { return markdown_; }
    QWidget* rule() const { return rule_; }
    SourceChips* sourceChips() const { return chips_; }
    Accordion* group(BriefingItem::Kind kind) const;
    Accordion* doneSection() const { return done_; }
    Accordion* pinnedSection() const { return pinned_; }
    QWidget* topicFindings() const { return findings_; }
    ItemRow* findingRow(const UUID& id) const;
    QScrollArea* mainColumn() const { return main_; }
    QScrollArea* railArea() const { return railScroll_; }
    // Where the reply queue, the follow-ups and the rail's content go.
    QVBoxLayout* replySlot() const { return replySlot_; }
    QVBoxLayout* followUpSlot() const { return followUpSlot_; }
    QVBoxLayout* contextRail() const { return contextRail_; }
    ReplyQueue* replyQueue() const { return replyQueue_; }
    FollowUpsSection* followUps() const { return followUps_; }
    ContextRail* rail() const { return rail_; }
    PastBriefingView* pastBriefingSheet() const { return sheet_; }
    const std::optional<ProfileSummary>& pastBriefing() const { return pastBriefing_; }

private:
    void buildWelcome();
    void buildOpening();
    void buildWorking();
    QWidget* buildBriefingCard();
    void syncBriefing();
    void syncGroups();
    void syncDone();
    void syncPinned();
    // Makes and updates the rows of every list, at most `kRowsPerTurn` new
    // ones, and queues the rest for the next turn.
    void syncRows(Aspects aspects);
    void syncFindings();
    void syncEarlierMenu();
    void syncEnabled();
    void syncFolding(bool animated);
    void showPastBriefing(const ProfileSummary& briefing);
    ItemRow* makeRow();
    void fillBriefingRow(ItemRow* row, const BriefingItem& item);

    QStackedLayout* pages_;
    QWidget* welcome_ = nullptr;
    QWidget* working_ = nullptr;
    QWidget* opening_ = nullptr;
    QScrollArea* main_ = nullptr;
    QScrollArea* railScroll_ = nullptr;
    QLabel* date_ = nullptr;
    Accordion* pinned_ = nullptr;
    SurfaceCard* card_ = nullptr;
    QLabel* updated_ = nullptr;
    PlainButton* earlier_ = nullptr;
    QMenu* earlierMenu_ = nullptr;
    std::vector<double> menuDates_;
    PlainButton* update_ = nullptr;
    QLabel* headline_ = nullptr;
    std::array<Accordion*, 3> groups_{};
    MarkdownText* markdown_ = nullptr;
    QWidget* rule_ = nullptr;
    SourceChips* chips_ = nullptr;
    QLabel* noBriefing_ = nullptr;
    PrimaryButton* generate_ = nullptr;
    QWidget* findings_ = nullptr;
    QVBoxLayout* findingsStack_ = nullptr;
    KeyedRows<std::string, ItemRow>* findingRows_ = nullptr;
    QLabel* count_ = nullptr;
    QWidget* replyHolder_ = nullptr;
    QVBoxLayout* replySlot_ = nullptr;
    QWidget* followUpHolder_ = nullptr;
    QVBoxLayout* followUpSlot_ = nullptr;
    Accordion* done_ = nullptr;
    QVBoxLayout* contextRail_ = nullptr;
    ReplyQueue* replyQueue_ = nullptr;
    FollowUpsSection* followUps_ = nullptr;
    ContextRail* rail_ = nullptr;
    bool workingSynced_ = false;
    // The new rows the current sync may still make, and whether it left some out.
    int rowBudget_ = kRowsPerTurn;
    bool rowsLeft_ = false;
    bool moreQueued_ = false;
    std::optional<ProfileSummary> pastBriefing_;
    QPointer<PastBriefingView> sheet_;
};

} // namespace brevant::views
