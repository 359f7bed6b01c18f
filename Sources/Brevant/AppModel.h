#pragma once

// The application model: one QObject on the main thread that owns the open
// workspace (its state, its messages and its knowledge base), runs the one
// foreground and the one background operation, ticks every 30 seconds and
// gates every AI request by the weekly budget. Views read it through the
// const accessors, change it only through its methods, and redraw on
// `changed`, which is emitted at most once per event-loop turn.

#include "ModelTask.h"
#include "Notifier.h"
#include "SystemWake.h"
#include "Timing.h"

#include "AIClient.h"
#include "AIUsage.h"
#include "DataFolderLock.h"
#include "AnswerBlocks.h"
#include "Database.h"
#include "FollowUps.h"
#include "Keychain.h"
#include "MCP.h"
#include "MailCleanup.h"
#include "MailPassword.h"
#include "MailTransport.h"
#include "Models/Models.h"
#include "OneTimeCode.h"
#include "Platform/Date.h"
#include "Platform/Error.h"
#include "Platform/Json.h"
#include "Platform/UUID.h"
#include "Unsubscribe.h"

// After the engine's headers: moc cannot read the standard library's headers
// when a header of this folder brings them in first.
#include "MailActions.h"

// The assistant's plain texts and request values.
#include "BriefingText.h"
#include "ChatText.h"

#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace brevant {

namespace attachments {
// How the app can show an attached file (AttachmentFiles.h).
enum class PreviewKind : int;
} // namespace attachments

// The sections of the main window.
enum class Destination { today, ask, people, watches, scheduled };
BREVANT_ENUM_CASES(Destination, {Destination::today, "Today"}, {Destination::ask, "Ask anything"},
                   {Destination::people, "Contacts"}, {Destination::watches, "Watch topics"},
                   {Destination::scheduled, "Scheduled"});

// What a `changed` signal says has changed, so that a screen updates only
// the parts that show it.
enum class Aspect : std::uint32_t {
    destination = 1u << 0,
    accounts = 1u << 1,     // state: accounts
    chat = 1u << 2,         // state: chat; asking, composer, sendingChatEntryID
    briefing = 1u << 3,     // state: briefing, pins, completed and past briefings, replies
    watches = 1u << 4,      // state: watch topics, insights; selectedWatch
    people = 1u << 5,       // state: profiles, scores, unsubscribes; selectedPerson
    preferences = 1u << 6,  // state: preferences
    usage = 1u << 7,        // state: usage; codexPlan
    scheduled = 1u << 8,    // state: scheduled sends
    integrations = 1u << 9, // state: MCP servers
    messages = 1u << 10,    // messages, isDemo
    operation = 1u << 11,   // busy, mailProgress, operationStartedAt, isCancelling
    background = 1u << 12,  // backgroundStatus, backgroundProgress
    banner = 1u << 13,      // error, notice
    source = 1u << 14,      // the message source view
    toast = 1u << 15,       // oneTimeCode, toastBounce
    aiStatus = 1u << 16,    // aiStatus
    sheets = 1u << 17,      // showCompose, settingsRequested, showOnboarding
    workspace = 1u << 18,   // any other field of the state
};
Q_DECLARE_FLAGS(Aspects, Aspect)
Q_DECLARE_OPERATORS_FOR_FLAGS(Aspects)

// ---- Notifications and instant alerts ----

// What the code toast shows: a sign-in code (`code`), a reset or
// verification link (`link` and `kind`), or a meeting about to start
// (`link`, the join link, and `meeting`); always with its message.
struct CodeAlert {
    std::optional<std::string> code;
    std::optional<std::string> link;
    std::optional<ResetLink::Kind> kind;
    std::optional<Meeting> meeting;
    MailMessage message;
    friend bool operator==(const CodeAlert&, const CodeAlert&) = default;
};

// Routes a clicked notification to the section of the main window its user
// info names.
class NotificationRouter final {
public:
    // Shows the section and raises the window (with the desktop's activation
    // token, which may be empty); called on the main thread.
    std::function<void(Destination, const std::string& activationToken)> open = [](Destination,
                                                                                   const std::string&) {};

    // The section a notification's user info names: its "destination" when
    // that is a known section, else Today.
    static Destination destination(const NotificationInfo& userInfo);
    // A notification was clicked: `open` runs on the main thread in a later turn.
    void didReceive(const NotificationInfo& userInfo, const std::string& activationToken);
};

// The open knowledge base, shared with the worker threads that call it: one
// call at a time, in the order the calls take the lock.
class SharedDatabase final {
public:
    // How many knowledge bases of the model are still open: a workspace is
    // opened only once every knowledge base the model let go of has closed, so
    // that closing one never races with opening the same file again.
    struct OpenCount {
        std::atomic<int> open{0};
    };

    SharedDatabase(std::unique_ptr<MailDatabase> database, std::shared_ptr<OpenCount> count)
        : database_(std::move(database)), count_(std::move(count)) {
        ++count_->open;
    }
    ~SharedDatabase() {
        database_.reset();
        --count_->open;
    }

    template <class Body> decltype(auto) with(Body&& body) {
        std::lock_guard lock(mutex_);
        return body(*database_);
    }

private:
    std::mutex mutex_;
    std::unique_ptr<MailDatabase> database_;
    std::shared_ptr<OpenCount> count_;
};

class AppModel final : public QObject {
    Q_OBJECT

public:
    // The platform services and start-up facts the model is built with. Empty
    // members take the production value.
    struct Environment {
        std::shared_ptr<const Clock> clock;    // wall time for dates: the system clock
        std::shared_ptr<Sleeper> sleeper;      // waits: BootTimeSleeper
        std::shared_ptr<SystemWake> wake;      // machine wake: logind on the system bus
        std::shared_ptr<QSettings> defaults;   // user defaults: QSettings of the app
        std::optional<QStringList> arguments;  // the process's arguments, program first
        std::optional<QString> dataHome;       // $XDG_DATA_HOME, else ~/.local/share
        std::optional<QString> appIdentifier;  // the build's identifier
        std::optional<double> planReadTimeout; // seconds for one Codex plan read: 10
        // ---- AI tool ----
        // Where AI runs make their folders (and where start-up clears those a
        // crashed run left): AIClient::runFolderBase().
        std::optional<std::filesystem::path> runFolderBase;
        // ---- Notifications and the desktop ----
        // Desktop notifications: org.freedesktop.Notifications on the session bus.
        std::shared_ptr<Notifier> notifier;
        // The general clipboard: the app shell's (without one, copying does nothing).
        std::shared_ptr<Clipboard> clipboard;
        // Opens addresses in the default browser: the app shell's, else xdg-open.
        std::shared_ptr<URLOpener> opener;
        // ---- Hosted-service sign-in ----
        // The local socket on which sign-in callbacks arrive: signInServerName().
        std::optional<QString> signInServer;
        // ---- Mail accounts: transport and secrets ----
        // The mail facade: a MailTransport over ProcessRunner::shared().
        std::shared_ptr<MailTransport> transport;
        // The keyring: SecretStore::system() (tests: a MemorySecretStore).
        SecretStore* secrets = nullptr;
        // ---- Originals and attachments ----
        // The modal save panel of the app shell: given the proposed file
        // name, the path the user chose, or none when cancelled. Without one,
        // nothing is saved and the error says so.
        std::function<std::optional<std::filesystem::path>(const std::string& proposedName)> savePanel;
        // The folder of preview copies: the system's temporary folder.
        std::optional<std::filesystem::path> temporaryFolder;
        // ---- Mail actions ----
        // How one-click unsubscribe requests are made: public https hosts on
        // their standard port, the system's authorities (tests: their own
        // receiver and authority).
        std::optional<unsubscribe::Session> unsubscribeSession;
        // ---- Chat and briefing ----
        // Runs one AI request on a worker thread: the client's `answer`.
        // Tests hand in their own to record the exact requests.
        std::function<AIAnswer(const AIClient& client, const AIRequest& request, std::stop_token stop)>
            answerAI;
        // The private folder of calendar invites: invites::defaultFolder().
        std::optional<std::filesystem::path> inviteFolder;
        // ---- Opening a workspace ----
        // How many of the newest messages show while the rest of a larger
        // store is read: 1000.
        std::optional<std::int64_t> firstMailPage;
        // Runs on the worker just before the rest is read (tests hold the
        // read there); nothing by default.
        std::function<void()> beforeWholeMailRead;
        // ---- One writer per data folder ----
        // The data folder's lock when the app's entry took it already (for the
        // same data folder); otherwise the model takes it.
        std::shared_ptr<DataFolderLock> dataFolderLock;
    };

    // The error that the budget gate throws to stop automatic AI work
    // silently; the background operation ends on it without a message.
    struct UsagePaused : std::exception {
        const char* what() const noexcept override { return "UsagePaused"; }
    };

    // A progress callback handed to the mail transport: it may be called from
    // any thread, and publishes the step on the main thread.
    using ProgressHandler = std::function<void(const MailProgress&)>;

    // An operation of `run` or `runBackground`: it is given its own task,
    // whose stop request the engine calls it awaits honour.
    using Operation = std::function<QCoro::Task<void>(TaskHandle task)>;

    static constexpr int kTickSeconds = 30;
    // The Codex plan is read again at most this often, unless forced.
    static constexpr double kPlanRefreshSeconds = 600;
    static inline const std::string kDefaultCancellationNotice = "Stopped. You can retry when you’re ready.";
    static inline const std::string kInterruptedText =
        "The previous request was interrupted when Brevant closed. You can ask again.";

    explicit AppModel(Environment environment, QObject* parent = nullptr);
    // The production model (every service its production value).
    AppModel();
    ~AppModel() override;
    AppModel(const AppModel&) = delete;
    AppModel& operator=(const AppModel&) = delete;

    // ---- Published state ----

    Destination destination() const { return destination_; }
    const WorkspaceState& state() const { return state_; }
    const MessageList& messages() const { return *messages_; }
    // The same list, to hand to a worker thread (it is never changed in place).
    std::shared_ptr<const MessageList> messagesSnapshot() const { return messages_; }
    bool isDemo() const { return isDemo_; }
    const std::optional<std::string>& busy() const { return busy_; }
    const std::optional<std::string>& asking() const { return asking_; }
    const std::optional<std::string>& backgroundStatus() const { return backgroundStatus_; }
    const std::optional<MailProgress>& mailProgress() const { return mailProgress_; }
    const std::optional<MailProgress>& backgroundProgress() const { return backgroundProgress_; }
    const std::optional<Date>& operationStartedAt() const { return operationStartedAt_; }
    bool isCancelling() const { return isCancelling_; }
    const std::optional<std::string>& error() const { return error_; }
    const std::optional<std::string>& notice() const { return notice_; }
    const std::optional<MailMessage>& source() const { return source_; }
    std::int64_t toastBounce() const { return toastBounce_; }
    const std::optional<std::string>& selectedPerson() const { return selectedPerson_; }
    const std::optional<UUID>& selectedWatch() const { return selectedWatch_; }
    const std::string& aiStatus() const { return aiStatus_; }
    bool showCompose() const { return showCompose_; }
    bool settingsRequested() const { return settingsRequested_; }
    bool showOnboarding() const { return showOnboarding_; }
    const std::optional<UUID>& sendingChatEntryID() const { return sendingChatEntryID_; }
    const std::string& composer() const { return composer_; }
    const std::optional<CodexPlan>& codexPlan() const { return codexPlan_; }

    // ---- Other fields other parts of the model read ----

    const std::filesystem::path& root() const { return root_; }
    std::shared_ptr<SharedDatabase> database() const { return database_; }
    const UUID& generation() const { return generation_; }
    const TaskHandle& activeTask() const { return activeTask_; }
    const TaskHandle& backgroundTask() const { return backgroundTask_; }
    const TaskHandle& chatTask() const { return chatTask_; }
    const TaskHandle& liveSync() const { return liveSync_; }
    const std::map<UUID, TaskHandle>& watchers() const { return watchers_; }
    const std::set<UUID>& arrived() const { return arrived_; }
    const std::vector<std::string>& pendingAI() const { return pendingAI_; }
    const std::optional<Date>& lastAutoBriefing() const { return lastAutoBriefing_; }
    bool deliveringScheduled() const { return deliveringScheduled_; }
    // The scheduled send whose message is on its way to the mail server right
    // now (published with the scheduled list): it can be neither edited,
    // sent, rescheduled nor cancelled until its delivery ends.
    const std::optional<UUID>& deliveringScheduledID() const { return deliveringScheduledID_; }
    const Clock& clock() const { return *environment_.clock; }
    Sleeper& sleeper() const { return *environment_.sleeper; }

    // ---- Mail accounts: transport and secrets ----

    // The mail facade every mail operation of the model goes through.
    const std::shared_ptr<MailTransport>& transport() const { return environment_.transport; }
    // The keyring of the account secrets.
    SecretStore& secrets() const { return *environment_.secrets; }
    // The secret kept for the account and kind ("imap", "smtp"); throws
    // BrevantError ("This account needs a password. Open Connections to add
    // it." when there is none). It waits for the keyring, which may take its
    // time to answer: the model calls it on a worker thread only.
    std::string password(const MailAccount& account, std::string_view kind) const;

    // ---- One writer per data folder ----

    // True when another process holds this data folder: the model then opened
    // nothing, starts nothing, ignores loads, and `error` holds
    // DataFolderLock::heldElsewhere. The app's entry hands its arguments to the
    // running instance instead, or without a window prints `error` and stops.
    bool dataFolderInUse() const { return dataFolderInUse_; }
    // The data folder a model made with these facts opens: the path after
    // "--data-dir", else the build's folder in the data home. Empty facts
    // take the production values, as in Environment. The app's entry uses it
    // to take the data folder's lock before it makes the model.
    static std::filesystem::path dataRoot(const QStringList& arguments, std::optional<QString> dataHome = {},
                                          std::optional<QString> appIdentifier = {});
    // ---- Settings window and first run ----

    // The app's user defaults ("settingsTab", "onboardingComplete", ...).
    QSettings& userDefaults() const { return *environment_.defaults; }

    // ---- Simple changes made by the screens ----

    void setDestination(Destination destination);
    void setComposer(std::string text);
    void selectPerson(std::optional<std::string> email);
    void selectWatch(std::optional<UUID> id);
    void setShowCompose(bool show);
    void setSettingsRequested(bool requested);
    void setShowOnboarding(bool show);
    // The banner's dismiss button: clears both texts.
    void dismissBanner();

    // ---- Workspace ----

    // Opens the sample workspace (true) or the user's (false) and makes it
    // current once everything of it has been read; the previous workspace
    // stays in place until then and when opening fails. Does nothing while a
    // foreground operation runs.
    void load(bool demo);
    // True while a load has been asked for and not yet published whole or failed.
    bool isLoading() const { return loadsInFlight_ > 0; }
    // True while the workspace's mail is being opened: before the first
    // workspace shows, and while only its newest messages are listed.
    bool isOpeningMail() const { return mailOpening_ || (workspaceFolder_.empty() && loadsInFlight_ > 0); }
    // How many messages the workspace being opened holds, once known.
    std::optional<std::int64_t> openingMailCount() const {
        return mailOpening_ ? std::optional<std::int64_t>(openingTotal_) : std::nullopt;
    }
    // True when `messages` is the workspace's whole list (not only its newest
    // messages while it opens, nor what showed when reading the rest failed).
    bool hasWholeMail() const { return !mailOpening_ && !mailFailure_; }
    // Writes `state` to the open workspace (on a worker thread, the latest
    // state winning); failures become `error`.
    void save();
    // Resumes once every save asked for so far has been written (or failed).
    QCoro::Task<void> saved();
    // Saves `state` and resumes once it is written; throws BrevantError with
    // the save's sentence ("Changes could not be saved: " and the reason) when
    // that write failed, or when no workspace is open.
    QCoro::Task<void> saveAndCheck();

    // Replaces the whole state, publishing the aspects that differ.
    void setState(WorkspaceState state);
    // Changes the state in place and publishes `aspects`; the caller saves.
    void updateState(Aspects aspects, const std::function<void(WorkspaceState&)>& change);
    // Sets or clears the banner texts.
    void setError(std::optional<std::string> text);
    void setNotice(std::optional<std::string> text);

    // The addresses that belong to the user (lower-cased, except the sample's).
    std::set<std::string> ownAddresses() const;
    // The mail the user really sent: own addresses in the accounts' Sent
    // mailboxes (anywhere in the sample). What decides `answered`,
    // `owesReply`, the follow-ups and the style samples.
    Conversation::OwnMail ownMail() const;
    // The newest `lastSync` over all accounts.
    std::optional<Date> lastSync() const;

    // Forgets everything derived from mail after the indexed mail changed
    // wholesale. Does not save.
    void invalidateSummaries();
    // Marks briefing items done, and drops unsent reply drafts, whose
    // conversation the user has answered; saves. The matching runs on a
    // worker thread over the current messages.
    QCoro::Task<void> reconcile();
    // Brings the log of completed briefing items up to date. Does not save.
    void logCompleted();

    // ---- Operations ----

    // Starts the foreground operation; ignored while one runs.
    void run(std::string title, Operation operation,
             std::string cancellationNotice = kDefaultCancellationNotice);
    // Starts the background operation; ignored while it or a foreground
    // operation runs. `operation` runs with an automatic task.
    void runBackground(std::string title, Operation operation);
    // Stop: asks the foreground operation to end (once).
    void cancel();
    // Stops the background operation at once; its ending changes nothing.
    void cancelBackground();
    // Replaces the foreground title or the background status line. A
    // background status that begins with "Saving" keeps the import progress
    // on screen; any other clears it.
    void setStatus(std::string text, bool background);
    // The progress callback of the current foreground (or background)
    // operation. Steps reported after that operation ended, after a newer one
    // started, or while the user is stopping it, are dropped.
    ProgressHandler mailProgressHandler(bool background);
    // Starts a main-thread task that is not an operation (a chat request, a
    // delivery, a watcher): `body` runs with `task`. The model waits for
    // every such task before it goes away.
    void spawn(TaskHandle task, Operation body);

    // ---- The AI budget ----

    // The budget level, computed afresh on every read.
    UsageMeter::Level usageLevel() const;
    // Re-reads the Codex plan into `codexPlan` when it is due (or forced).
    QCoro::Task<void> refreshPlan(bool force);
    // The AI client for one request made by `feature` from `task` (the task
    // decides whether the request counts as automatic): its `allow` asks the
    // gate and its `record` records the usage. Both are called on the
    // request's worker thread and wait for the main thread; `allow` throws to
    // refuse the request.
    AIClient metered(std::string feature, const TaskHandle& task);
    // The gate's permission: fails with UsagePaused or the limit sentence.
    QCoro::Task<void> allowAI(bool automatic);
    // Appends the usage record, trims the list and saves; resumes once saved.
    QCoro::Task<void> recordAI(AIUsage usage, std::string feature, bool automatic);
    // Checks that the AI tool is installed and signed in, as the foreground
    // operation; the sentence goes to `aiStatus` and `notice`. Not metered.
    void checkAI();

    // ---- System events ----

    // The window calls this whenever the app becomes active.
    void activated();

    // ---- Entry points of features that later parts fill in ----

    // Starts automatic AI work when it is due (reading pending new mail, or
    // preparing the daily briefing) as the background operation.
    void runAutomaticAI();
    // Starts one delivery of the scheduled sends that are due.
    void deliverScheduled();
    // The app is about to quit: no delivery starts any more, and a message on
    // its way to the mail server (a delivery, or a send now) is given the time
    // to get there, at most the send's time limit, so that quitting never
    // breaks off a send halfway. Runs the event loop while it waits.
    void prepareToQuit();
    // Makes the live watchers match the accounts that should be watched.
    void refreshWatchers();
    // Stops all live sync: watchers, the live-sync task, arrived and pending work.
    void stopWatchers();
    // Surfaces at most one meeting about to start.
    void surfaceMeeting();
    // Turns the notifications preference off when the system denies them.
    void syncNotificationPermission();

    // ---- Notifications and instant alerts ----

    // The alert now shown in the code toast.
    const std::optional<CodeAlert>& oneTimeCode() const { return oneTimeCode_; }
    const NotificationRouter& notificationRouter() const { return notifications_; }
    // Posts a desktop notification "Brevant · <title>" when notifications are
    // on; a click shows `destination`.
    void notify(const std::string& title, const std::string& body, Destination destination);
    // Turns notifications on when the desktop shows them.
    void requestNotifications();
    // Opens the desktop's notification settings.
    void openNotificationSettings();
    // Looks for a sign-in code, else a reset or verification link, in
    // freshly synced messages (of one account's inbox).
    void surfaceCode(const std::vector<MailMessage>& messages);
    // Shows an alert in the code toast (and posts its notification).
    void show(const CodeAlert& alert);
    // Puts the alert's code (or link) on the clipboard.
    void copyCode(const CodeAlert& alert);
    // Shows the cited message in the source view (closes it when the message is gone).
    void openSource(const Source& source);
    // Clears the code toast (its close control).
    void dismissCode();

    // ---- Hosted-service sign-in and account merge ----

    // Signs in to the hosted service in the browser and connects all its
    // addresses as one account, with a first import, as the foreground
    // operation (from the sample workspace, the user's workspace opens
    // first). `completion` runs once, after a fully successful connection.
    void connectVeltro(std::function<void()> completion = {});
    // ---- Account sync ----

    // The user's sync of every enabled account, as the foreground operation.
    void sync();
    // Brings the mail of the enabled ones of `accounts` (every account of the
    // workspace when none) into the knowledge base, one account after the
    // other, each stored and saved before the next starts. Syncs of one
    // account never overlap: a later one waits for the running one. In the
    // foreground it ends with the added-messages notice; `background` reports
    // progress and status to the background line and sets no notice; `quiet`
    // reports no progress at all. Throws BrevantError when the workspace is
    // not open or an account failed (one line per account), Cancelled when
    // `task` is stopped.
    QCoro::Task<void> syncAccounts(TaskHandle task, std::optional<std::vector<MailAccount>> accounts,
                                   bool background, bool quiet);

    // ---- Live sync ----

    // A watcher waits this long before it first looks again; after a live
    // connection of more than `kLongSessionSeconds` it starts over from here,
    // otherwise the wait doubles up to `kWatcherMaxDelay`.
    static constexpr double kWatcherFirstDelay = 5;
    static constexpr double kLongSessionSeconds = 120;
    static constexpr double kWatcherMaxDelay = 300;
    // The live-sync task's pause before its first pass.
    static constexpr double kLiveSyncPause = 1;
    // New mail kept for automatic AI work (the newest).
    static constexpr std::size_t kPendingAILimit = 300;

    // Records that the account signalled new mail and makes sure the
    // live-sync task runs.
    void mailArrived(const UUID& account);

    // ---- Connecting and removing accounts ----

    // Tests the account's settings, keeps its passwords in the keyring, adds
    // it (or replaces the edited one, rebuilding its stored mail when its
    // mailbox changed) and imports its first messages, as the foreground
    // operation. `completion` is called once the whole connection succeeded.
    // Empty passwords keep the stored ones, except for a server whose host
    // changed, which needs its password again.
    void connect(MailAccount account, std::string imapPassword, std::string smtpPassword,
                 std::function<void()> completion = {});
    // Removes the account with its stored mail, its keyring items and what
    // depends on its mail. Does nothing while a foreground operation runs.
    // Until the removal ends, syncs store nothing for the account, connecting
    // or editing it fails, and workspace loads wait.
    void removeAccount(const UUID& id);
    // True while the account's removal runs.
    bool isBeingRemoved(const UUID& id) const;
    // Every identity the user can send from, in account order.
    std::vector<MailAccount> sendingAccounts() const;

    // ---- Originals and attachments ----

    // Downloads and parses the original of one message, from the folder it
    // was imported from. None in the sample workspace and when the message's
    // account is gone. Not an operation: it sets no status, error or notice;
    // `task` (the caller's) stops the download.
    QCoro::Task<std::optional<MailContent>> original(MailMessage message, TaskHandle task = nullptr);
    // The attached file of an attachment row, found in a fresh original.
    QCoro::Task<MailFile> attachment(std::int64_t index, MailMessage message, TaskHandle task = nullptr);
    // Asks the save panel where to save the file and writes it there; the
    // outcome goes to `notice` or `error`. `from` is the file's message.
    void save(const MailFile& file, const MailMessage& from);
    // Writes a private copy of the file for the in-app preview and returns
    // its path. Throws the file system's error (std::system_error).
    std::filesystem::path previewURL(const MailFile& file, const MailMessage& from);
    // Removes the copy's preview folder when the preview closes; never fails.
    void endPreview(const std::filesystem::path& url);
    // How the app can show the file itself (images, PDF, text); anything
    // else can only be saved.
    static attachments::PreviewKind previewKind(const MailFile& file);

    // ---- App shell: what the window sets and the compose sheet reads ----

    // Shows the message in the source sheet, or closes the sheet (none). A
    // lookup of `openSource` still under way no longer decides.
    void setSource(std::optional<MailMessage> message);
    // The AI tool's status sentence.
    void setAIStatus(std::string text);
    // The compose sheet's inputs: the preselected sending address, the draft
    // it starts from, the chat entry and account it answers for, and the
    // scheduled send it replaces.
    const std::optional<std::string>& composeFrom() const { return composeFrom_; }
    const std::optional<MailDraft>& composeDraft() const { return composeDraft_; }
    const std::optional<UUID>& composeChatEntryID() const { return composeChatEntryID_; }
    const std::optional<UUID>& composeAccountID() const { return composeAccountID_; }
    const std::optional<ScheduledSend>& composeReplacing() const { return composeReplacing_; }
    // Opens the compose sheet the way every opener does ("New Message" passes
    // nothing): sets the preselected address; then, unless a foreground
    // operation runs, the draft, chat entry and account, forgets the
    // scheduled send being replaced, clears the error and shows the sheet.
    // True when it opened.
    bool presentCompose(std::optional<std::string> from, std::optional<MailDraft> draft = std::nullopt,
                        std::optional<UUID> chatEntryID = std::nullopt,
                        std::optional<UUID> accountID = std::nullopt);
    // The compose sheet closed (by whatever means): it is hidden and the
    // scheduled send it was editing is forgotten.
    void composeClosed();
    // Opens an http, https or mailto address (any case) with the URL opener;
    // false, and nothing opened, for any other address.
    bool openLink(const std::string& url);
    // ---- Integrations ----
    //
    // Remote MCP servers whose approved tools the AI tool may use when a
    // request tags them with "@" (MCPMentions::resolve finds the tags). Their
    // records live in `state().mcpServers`; their tokens in the keyring under
    // the integration's id, kinds "mcp" (access or pasted token) and
    // "mcp-refresh" (OAuth refresh token). Changes publish Aspect::integrations.

    // How long a browser sign-in waits for the redirect, in seconds.
    static constexpr double kSignInWait = 300;
    // An OAuth token that expires within this many seconds is refreshed before use.
    static constexpr double kTokenRefreshMargin = 60;

    // Adds an integration (not yet connected) and saves; returns the sentence
    // to show under the add form instead when the name or address is refused,
    // the name is taken, or 20 integrations exist.
    std::optional<std::string> addMCPServer(std::string name, std::string url);
    // Connects the integration, or lists its tools again, as the foreground
    // operation: with the pasted token when one is given, else with the stored
    // one; a server that asks for a sign-in gets the browser sign-in (the busy
    // title says so; Stop ends the wait). Ends with a notice, or the failure's
    // sentence as `error`.
    void connectMCPServer(const UUID& id, std::optional<std::string> pastedToken = std::nullopt);
    // Approves one tool in its current form, or withdraws the approval. A tool
    // whose name cannot be handed to the AI tool is never approved.
    void setMCPTool(const MCPTool& tool, bool enabled, const UUID& server);
    // Approves every listed tool of a connected integration, or none.
    void setAllMCPTools(bool enabled, const UUID& server);
    // Forgets the integration's tokens, approvals and OAuth data; keeps its tools.
    void disconnectMCPServer(const UUID& id);
    // Removes the integration and its tokens.
    void deleteMCPServer(const UUID& id);
    // What one AI request gets of the integrations it tagged (the `servers`
    // of MCPMentions::resolve), in the same order, for AIRequest::tools: each
    // integration's name, key, address, current token (refreshed first when
    // it expires within kTokenRefreshMargin; absent when none is stored) and
    // the names of its enabled tools. Throws BrevantError "<name> needs you to
    // sign in again. Choose Connect in Settings → Integrations." for the first
    // whose token cannot be read or refreshed; BrevantError when two share a
    // key or one's key cannot be handed to the AI tool; Cancelled when `task`
    // is stopped. An empty list gives an empty result.
    QCoro::Task<std::vector<MCPRun>> mcpRuns(std::vector<MCPServer> servers, TaskHandle task);
    // ---- Mail actions ----

    // Sends a reviewed draft now, as the foreground operation "Sending your
    // message". Refused with a sentence in `error` (and nothing started) in
    // the sample workspace, for an account that is gone, and for an entry
    // that was already sent or is scheduled (unless that scheduled send is
    // the one open in the compose sheet, which the send then replaces, once
    // the new message was accepted). On success the entry (`chatEntryID`, in
    // the chat or the reply queue) gets the sent draft and its receipt, the
    // recipient's score rises, the notice says so and `completion` runs.
    void send(SendReview review, std::optional<UUID> chatEntryID, std::function<void()> completion = {});
    // The chat entry with this id, else the reply entry with it.
    std::optional<ChatEntry> draftEntry(const UUID& id) const;
    // Schedules a reviewed draft for `at`, as the foreground operation
    // "Scheduling your message": kept in the workspace for an IMAP/SMTP
    // account, handed to the hosted service for a hosted one. Refusals as for
    // `send`; a scheduled send open in the compose sheet is replaced once the
    // new one is stored.
    void schedule(SendReview review, Date at, std::optional<UUID> chatEntryID,
                  std::function<void()> completion = {});
    // The first scheduled send of the chat or reply entry, failed ones included.
    std::optional<ScheduledSend> scheduled(const UUID& chatEntryID) const;
    // Removes a scheduled send (the Scheduled page's cancel), as the
    // foreground operation; a hosted one is withdrawn on the service first.
    void cancelScheduled(ScheduledSend send);
    // Opens a scheduled send in the compose sheet, to be replaced by what the
    // sheet sends or schedules; only the preselected sender changes while a
    // foreground operation runs.
    void editScheduled(const ScheduledSend& send);

    // Hides a sender's mail (all of it, future mail included) or one message,
    // or shows it again, as the foreground operation; with "move spam to
    // Junk" on, received mail also moves to the server's Junk folder (or is
    // reported to, or restored on, the hosted service).
    void markSpam(const Person& sender);
    void markSpam(const MailMessage& message);
    void notSpam(const std::string& sender);
    void notSpam(const MailMessage& message);
    // Removes briefing items, findings and unsent reply drafts whose cited
    // messages are all hidden or gone (the matching runs on a worker thread
    // over the current messages); saves.
    QCoro::Task<void> pruneHiddenSources();
    // The spam list of the open workspace, read on a worker thread; empty
    // without a workspace and when the read fails.
    QCoro::Task<SpamList> spamList();

    // The sender's unsubscribe offer: from the indexed messages, else (once
    // per address and run of the app) from a fresh download of its newest
    // message, which is then stored with the message. Never fails.
    QCoro::Task<std::optional<Unsubscribe>> unsubscribeInfo(Person person);
    // When the user last unsubscribed from the person by one-click.
    std::optional<Date> unsubscribedDate(const Person& person) const;
    // Unsubscribes in the best way the offer allows: the one-click request (as
    // the foreground operation), the sender's page in the browser, or an
    // unsubscribe mail prepared in the compose sheet.
    void unsubscribe(const Person& person, const Unsubscribe& info);

    // Moves the received mail a briefing or pinned item cites to Trash and
    // removes the item, as the foreground operation "Moving to Trash".
    void moveToTrash(const BriefingItem& item);
    // Old mail that looks unimportant, at most 20, chosen on a worker thread
    // without any server access.
    QCoro::Task<std::vector<MailCleanup::Candidate>> cleanupCandidates();
    // Remembers the deselected candidates (`kept`, at once) and moves the
    // chosen messages to Trash.
    void clearMail(std::vector<MailMessage> messages, std::vector<std::string> kept);

    static inline const std::string kSendCancellationNotice =
        "Send stopped. Delivery is unconfirmed; check your mail before retrying.";
    // A hosted scheduled send still queued this long after its time has failed.
    static constexpr double kHostedSendGrace = 600;
    // Ids of deselected clean-up candidates kept at most.
    static constexpr std::size_t kKeptMailLimit = 5000;
    static constexpr std::size_t kCleanupLimit = 20;
    // ---- Chat ----

    // Asks the AI about the mail: records the question (`text`, else the
    // composer's) in the chat and starts the one chat request, which answers
    // from the knowledge base. `imagesFrom` looks at those messages' images,
    // `attachmentsFrom` reads their attachments, `days` searches that many
    // days back with an AI search plan. Does nothing for an empty question
    // or while a request runs (`asking`).
    void ask(std::optional<std::string> text = std::nullopt,
             std::optional<std::vector<MailMessage>> imagesFrom = std::nullopt,
             std::optional<std::vector<MailMessage>> attachmentsFrom = std::nullopt,
             std::optional<std::int64_t> days = std::nullopt);
    // The chat's Stop control: the running request ends as "Request stopped.".
    void stopAsking();
    // The ranked local search for a question (at most 30 messages), with the
    // sources of the chat's last four entries as context and the plan's terms,
    // days and sender when given. Throws BrevantError when no workspace is
    // open, and the store's failures.
    QCoro::Task<MailSearchResult> searchEvidence(std::string question, std::optional<SearchPlan> plan,
                                                 TaskHandle task);
    // The AI's search words, day range and sender for a question; none when
    // the request fails or its answer cannot be read. Never throws.
    QCoro::Task<std::optional<SearchPlan>> searchPlan(std::string question, std::vector<ChatEntry> history,
                                                      TaskHandle task);
    // Short bodies of the user's newest own messages, as writing samples.
    QCoro::Task<std::vector<std::string>> styleSamples(TaskHandle task);
    // A topic to watch for a request to monitor something that the chat's
    // answer did not turn into one; none on any failure. Never throws.
    QCoro::Task<std::optional<Watch>> proposeWatch(std::string asked, std::string reply, TaskHandle task);
    // Whether an answer's cited messages may hold images or attachments
    // (never in the sample workspace).
    bool hasImages(const ChatEntry& entry) const;
    bool hasAttachments(const ChatEntry& entry) const;
    static bool mayHaveAttachments(const MailMessage& message);
    // Follow-ups under an answer: look at its messages' images, read their
    // attachments (the first four), ask its question again over 90 days.
    void lookAtImages(const ChatEntry& entry);
    void readAttachments(const ChatEntry& entry);
    void searchWider(const ChatEntry& entry);
    // Asks the chat to propose a topic to watch for a Today item.
    void watchTopic(const std::string& title, const std::string& detail);
    // Prepares a feedback request in the composer; nothing is sent.
    void startFeedback();

    // ---- Briefing ----

    // Today's refresh control: brings the briefing up to date as the
    // foreground operation. Does nothing without messages.
    void refreshBriefing();
    // Briefs the unbriefed mail of the last 48 hours (24 messages a run) into
    // today's briefing and returns the number of changes. Throws the AI
    // request's failures, Cancelled, and BrevantError when the answer cannot
    // be read into an itemized briefing.
    QCoro::Task<std::int64_t> makeBriefing(TaskHandle task);
    // What the briefing prompt tells the AI the user already has and cares about.
    std::string priorityHint() const;
    std::string completedHint() const;
    std::string pinnedHint() const;
    std::string todayHint() const;
    // A one-sentence headline for the items (a fixed sentence when the AI
    // gives none). Never throws.
    QCoro::Task<std::string> headline(std::vector<BriefingItem> items, TaskHandle task);
    // Marks the messages read on their servers when the user turned that on,
    // account by account; failed accounts are named in `error`. Never throws.
    QCoro::Task<void> markRead(std::vector<MailMessage> messages, TaskHandle task);

    // ---- Today actions and sender scores ----

    // Ticks a briefing item done or opens it again (moving its senders' scores).
    void toggleBriefingItem(const UUID& id);
    // Pins a copy of the item above the briefing, or unpins it.
    void togglePin(const BriefingItem& item);
    void togglePinnedDone(const UUID& id);
    void markInsightSeen(const UUID& id);
    // Writes the invite into a new private file and opens it with the
    // default calendar; false when that could not be done (a failed write
    // sets `error`).
    bool openInvite(const std::string& ics);
    // Hands the event proposed in a chat answer to the calendar.
    void addEventToCalendar(const UUID& entryID);
    // Moves the sender's score by `change`, within -10...10. Does not save.
    void score(const std::string& sender, std::int64_t change);

    // ---- Contacts, follow-ups and profiles ----

    // Dismissed follow-ups remembered, newest kept.
    static constexpr std::size_t kDismissedFollowUpsKept = 500;
    // How many of the newest contacts the automatic refresh looks at, and
    // how many profiles one run makes at most.
    static constexpr std::size_t kTopContacts = 5;
    static constexpr std::size_t kProfilesPerRun = 2;
    // A profile request reads at most this many of the person's newest messages.
    static constexpr std::size_t kProfileEvidence = 24;
    // An automatic profile is only replaced when older than this (seconds).
    static constexpr double kProfileAge = 604800;

    // The people the user receives mail from, newest mail first, and the
    // reply signals per correspondent address. Computed on a worker thread
    // whenever the message list or the own addresses change; `Aspect::people`
    // is published when the new lists are in. Until then reads give the
    // previous lists (empty before the first, and after a workspace switch).
    // The references stay valid until the next publish.
    struct ContactList {
        const std::vector<Person>& people;
        const std::map<std::string, Conversation::Signals>& signals;
    };
    ContactList contacts() const;
    // True when `contacts` shows the current message list and own addresses.
    bool contactsUpToDate() const;
    bool owesReply(const Person& person) const;
    std::optional<Date> lastContact(const Person& person) const;
    // The user's sent mail, 3 to 14 days old, nobody has answered and the
    // user did not dismiss; in list order. Computed on a worker thread when
    // the messages or the own addresses change, or a message enters or leaves
    // the age window; `Aspect::people` is published when the new list is in.
    // Until then reads give the previous list (empty before the first, and
    // after a workspace switch). A dismissal shows at once. The reference
    // stays valid until the next publish.
    const MessageList& followUps() const;
    // True when `followUps` shows the current message list, own addresses,
    // dismissals and age window.
    bool followUpsUpToDate() const;
    // Hides the follow-up for good and saves.
    void dismissFollowUp(const MailMessage& message);
    // Asks the chat for a polite follow-up to the message.
    void draftFollowUp(const MailMessage& message);
    // The chat question of `draftFollowUp`.
    static std::string followUpQuestion(const MailMessage& message);
    // Open briefing items and pins, unread shown findings and unsent replies.
    std::int64_t todayBadge() const;
    // The insights of one topic, newest first.
    std::vector<Insight> findings(const Watch& watch) const;
    // The findings Today shows: the newest of each title that cites mail the
    // briefing and the pins do not, unread first, at most 4.
    std::vector<Insight> shownTopicFindings() const;
    // Makes or replaces the person's profile as the foreground operation.
    void summarize(const Person& person);
    // One "profile" AI request about the person; stores the profile and
    // saves. Throws the request's failures and Cancelled.
    QCoro::Task<void> makeProfile(Person person, TaskHandle task);
    // Profiles for up to 2 of the 5 newest contacts that have none or an
    // outdated one. Throws the first failure and Cancelled.
    QCoro::Task<void> refreshTopProfiles(TaskHandle task);

    // ---- Watch topics, rules and replies ----

    // A request of a check reads at most this many messages, newest first.
    static constexpr std::size_t kWatchBatch = 25;
    // One Check now reads at most this many batches of the checked topics.
    static constexpr std::size_t kCheckNowBatches = 8;
    // Findings kept, newest first.
    static constexpr std::size_t kInsightsKept = 100;
    // Reply drafts kept, newest first.
    static constexpr std::size_t kRepliesKept = 30;
    // Messages offered to triage at most, and drafts made of them at most.
    static constexpr std::size_t kTriageCandidates = 10;
    static constexpr std::size_t kDraftsPerTriage = 5;

    // Check now on the Watch topics page: every enabled topic against the
    // mail since its last check, as the foreground operation.
    void runWatches();
    // Checks the enabled topics: new ones against the best matches of the
    // whole knowledge base, the others against `fresh` (all mail since their
    // earliest check when absent). Saves what it recorded even when it
    // fails or is stopped; sets the closing notice unless `background`.
    // `checked` gets the ids of each batch of `fresh` once its answer is in,
    // with the findings it had not finished acting on when it was stopped
    // (none when it ended).
    struct FindingLeft;
    using BatchChecked = std::function<void(std::vector<std::string>, std::vector<FindingLeft>)>;
    QCoro::Task<void> checkWatches(std::optional<std::vector<MailMessage>> fresh, bool background,
                                   TaskHandle task, BatchChecked checked = nullptr);
    // One "watch topics" request for these topics over `against`; records
    // the findings (insights, stamps, notifications, rule runs) and returns
    // how many there were. Stopped after the answer, it leaves the findings
    // it had not finished in `left`.
    QCoro::Task<std::int64_t> checkWatches(std::vector<Watch> watches, std::vector<MailMessage> against,
                                           bool sinceLastCheck, TaskHandle task,
                                           std::vector<FindingLeft>* left = nullptr);
    // A finding a stopped check had not finished acting on: already
    // recorded (its rule was stopped), or not yet.
    struct FindingLeft {
        Watch watch;
        WatchFindings::Finding finding;
        bool recorded = false;
    };
    // Records the finding on the topic: its result (and, when `checked`, its
    // check time), an insight, a notification.
    void recordFinding(const Watch& watch, const WatchFindings::Finding& finding, bool checked);
    // Says on the topic that its rule has not run for its latest finding
    // (until the rule runs).
    void ruleNotRun(const Watch& watch);
    // Acts on the findings a stopped check left, from the first: records
    // those not recorded and runs their rules; each leaves `left` once done.
    QCoro::Task<void> finishFindings(std::vector<FindingLeft>& left, TaskHandle task);
    // Records a check on the topic (at `checkedUntil`, else now; not at all
    // unless `checked`), with its finding when given.
    void stamp(const Watch& watch, const std::optional<WatchFindings::Finding>& finding,
               std::optional<Date> checkedUntil = std::nullopt, bool checked = true);
    // Carries out the topic's rule for one finding and records its
    // `lastActions`. Throws only Cancelled. Every run hands the AI tool only
    // the tools that change nothing of the integrations the rule tags, and
    // carries out only the app's actions the rule's text asks for.
    QCoro::Task<void> runRule(std::string rule, Watch watch, WatchFindings::Finding finding, TaskHandle task);
    // The rule request's question.
    static std::string rulePrompt(const Watch& watch, const std::string& finding, const std::string& rule);
    // The "watch topics" request's question.
    static std::string watchPrompt(const std::vector<Watch>& watches, bool sinceLastCheck);

    // Triage of new mail: drafts replies to the messages the AI says need
    // one (at most 5 of at most 10 candidates). Throws the triage's failure.
    QCoro::Task<void> draftReplies(std::vector<MailMessage> messages, TaskHandle task);
    // Drafts one reply into the reply queue and notifies; false when no
    // draft came. Throws only Cancelled.
    QCoro::Task<bool> draftReply(MailMessage message, std::optional<std::string> guidance, TaskHandle task);
    // Moves the reply draft into the chat.
    void editInChat(const UUID& id);
    // Drops the reply draft; an unsent one lowers its recipient's score.
    void dismissReply(const UUID& id);

    // ---- Topic suggestions ----

    // After a send: asks the AI whether the sent mail is worth watching and
    // proposes a topic in the chat. Never reports anything.
    QCoro::Task<void> suggestWatch(MailDraft draft, TaskHandle task);
    void acceptWatch(const Watch& proposal);
    void applyWatchEdit(const Watch& proposal);
    void dismissWatch(const UUID& entryID);

    // ---- Automatic work ----

    // Whether the chosen AI tool can be found (the path set in the
    // preferences when there is one, else on the search path).
    bool installedAI() const;

Q_SIGNALS:
    void changed(brevant::Aspects aspects);
    // ---- Notifications and instant alerts ----
    // The window is to come forward (a notification was clicked); the token
    // is the desktop's activation token, possibly empty.
    void raiseRequested(const QString& activationToken);
    // A surfaced meeting starts now: ask for the user's attention once.
    void attentionRequested();

private:
    friend class AppModelTestAccess;

    struct Loaded;
    struct PendingSave {
        std::shared_ptr<SharedDatabase> database;
        std::shared_ptr<const WorkspaceState> state;
        // Where a caller waiting for this save learns why it failed.
        std::shared_ptr<std::optional<std::string>> failure;
    };

    // Publishing.
    void mark(Aspects aspects);
    void flushChanges();
    void setBusy(std::optional<std::string> title);
    // Clearing the status clears the background progress too.
    void setBackgroundStatus(std::optional<std::string> status);
    void setMailProgress(std::optional<MailProgress> progress);
    void setBackgroundProgress(std::optional<MailProgress> progress);
    void applyProgress(const MailProgress& progress, bool background, const UUID& id);

    // Start-up.
    void resolveRoot();
    void startTimer();

    // Loading.
    QCoro::Task<void> loadWorkspace(bool demo, std::uint64_t request);
    // Opens a workspace folder and reads all of it (worker thread). With
    // `recoverSends`, scheduled sends that an earlier run ended while sending
    // become failed ones, and that is saved.
    // With a `page` above zero, only that many of the newest messages are read
    // when there are more (the result says it is not complete).
    static Loaded readWorkspace(const std::filesystem::path& folder, bool demo, const Clock& clock,
                                std::shared_ptr<SharedDatabase::OpenCount> count, SecretStore& secrets,
                                bool recoverSends, std::int64_t page);
    void publish(Loaded loaded, bool demo);
    void openFailed(const std::string& description);
    // Reads the rest of a workspace published with its newest messages only,
    // and publishes the whole list while that workspace still shows.
    QCoro::Task<void> openWholeMail();
    // Resumes once the shown workspace's whole list is published; throws when
    // it could not be read (or `task` is stopped meanwhile). Everything that
    // must see the whole mailbox waits here first.
    QCoro::Task<void> wholeMail(TaskHandle task);
    void wholeMailSettled();

    // Saving.
    void queueSave(std::shared_ptr<std::optional<std::string>> failure);
    QCoro::Task<void> writeSaves();

    // Operations.
    QCoro::Task<void> foreground(TaskHandle task, Operation operation, std::string cancellationNotice,
                                 UUID generation);
    QCoro::Task<void> background(TaskHandle task, Operation operation, UUID generation, UUID backgroundID);
    QCoro::Task<void> tracked(TaskHandle task, Operation body);
    // Resumes once no foreground operation runs.
    QCoro::Task<void> foregroundEnded();
    // ---- Mail given back by a stopped reading ----
    // What a reading of new mail stopped by a sync or a send had finished
    // for the ids it gave back to `pendingAI_`; the next reading does not do
    // it again. An id in neither set still owes both.
    struct ReadingDone {
        // Checked against the topics: findings recorded, their rules run.
        std::set<std::string> watched;
        // Offered to reply triage, and drafted as it said.
        std::set<std::string> triaged;
        // Findings of a check stopped while it acted on them (their mail
        // counts as checked).
        std::vector<FindingLeft> findingsLeft;
    };
    // The part of `readingDone_` that concerns `ids`; empties `readingDone_`.
    ReadingDone takeReadingDone(const std::vector<std::string>& ids);

    // The work automatic AI starts (filled in by the assistant features).
    QCoro::Task<void> readNewMail(TaskHandle task, std::vector<std::string> ids, ReadingDone done);
    QCoro::Task<void> prepareBriefing(TaskHandle task);
    QCoro::Task<void> deliver(TaskHandle task, std::vector<ScheduledSend> due);
    QCoro::Task<void> checkingAI(TaskHandle task);
    QCoro::Task<void> removeStaleRunFolders(TaskHandle task);
    QCoro::Task<void> runFoldersCleared();
    QCoro::Task<void> answerAllow(bool automatic, std::shared_ptr<std::promise<std::exception_ptr>> answer);
    QCoro::Task<void> answerRecord(AIUsage usage, std::string feature, bool automatic,
                                   std::shared_ptr<std::promise<std::exception_ptr>> answer);

    // The tick and system events.
    QCoro::Task<void> timerLoop(TaskHandle task);
    QCoro::Task<void> tick();
    void woke();
    QCoro::Task<void> watchAccount(TaskHandle task, UUID account);

    // ---- Originals and attachments ----
    // Marks a written file with where it came from (the origin attribute);
    // a failure is ignored.
    void quarantine(const std::filesystem::path& url, const MailMessage& from);

    // Services and start-up facts.
    Environment environment_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    // Published.
    Destination destination_ = Destination::today;
    WorkspaceState state_;
    std::shared_ptr<const MessageList> messages_ = std::make_shared<const MessageList>();
    bool isDemo_ = false;
    std::optional<std::string> busy_;
    std::optional<std::string> asking_;
    std::optional<std::string> backgroundStatus_;
    std::optional<MailProgress> mailProgress_;
    std::optional<MailProgress> backgroundProgress_;
    std::optional<Date> operationStartedAt_;
    bool isCancelling_ = false;
    std::optional<std::string> error_;
    // The sentence of the last failed save, which the next successful save
    // takes down (when nothing else has replaced it).
    std::optional<std::string> saveFailure_;
    std::optional<std::string> notice_;
    std::optional<MailMessage> source_;
    std::int64_t toastBounce_ = 0;
    std::optional<std::string> selectedPerson_;
    std::optional<UUID> selectedWatch_;
    std::string aiStatus_ = "Check your CLI connection";
    bool showCompose_ = false;
    bool settingsRequested_ = false;
    bool showOnboarding_ = false;
    std::optional<UUID> sendingChatEntryID_;
    std::string composer_;

    // Private.
    std::optional<MailDraft> composeDraft_;
    std::optional<UUID> composeChatEntryID_;
    std::optional<UUID> composeAccountID_;
    std::optional<std::string> composeFrom_;
    std::optional<ScheduledSend> composeReplacing_;
    std::shared_ptr<SharedDatabase> database_;
    std::filesystem::path root_;
    TaskHandle activeTask_;
    TaskHandle chatTask_;
    TaskHandle backgroundTask_;
    TaskHandle monitor_;
    std::map<UUID, TaskHandle> watchers_;
    TaskHandle liveSync_;
    std::set<UUID> arrived_;
    std::vector<std::string> pendingAI_;
    ReadingDone readingDone_;
    UUID generation_ = UUID::random();
    UUID operationID_ = UUID::random();
    UUID backgroundID_ = UUID::random();
    std::optional<Date> lastAutoBriefing_;
    std::optional<CodexPlan> codexPlan_;
    std::set<std::string> unsubscribeChecked_;
    std::optional<Date> planCheckedAt_;
    bool deliveringScheduled_ = false;
    std::optional<UUID> deliveringScheduledID_;
    // Set by prepareToQuit.
    bool quitting_ = false;
    // Messages being handed to a mail server now (deliveries and sends now).
    int sendsInFlight_ = 0;
    // Resumes once no delivery runs.
    QCoro::Task<void> deliveriesEnded();
    std::vector<std::shared_ptr<Wakeup>> deliveryWaiters_;
    // Workspace folders opened since the app started: the first opening of
    // each fails the records an earlier run ended while sending.
    std::set<std::filesystem::path> recoveredFolders_;
    std::set<std::string> surfacedMeetings_;

    // Bookkeeping of this implementation.
    Aspects pendingChanges_;
    bool flushScheduled_ = false;
    std::uint64_t loadRequest_ = 0;
    int loadsInFlight_ = 0;
    std::deque<PendingSave> saves_;
    bool writingSaves_ = false;
    std::uint64_t savesAsked_ = 0;
    std::uint64_t savesDone_ = 0;
    int liveTasks_ = 0;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Wakeup>>> saveWaiters_;
    bool firstLoad_ = true;
    // The shown workspace lists only its newest messages while the rest are read.
    bool mailOpening_ = false;
    std::int64_t openingTotal_ = 0;
    // Why the rest of the shown workspace's messages could not be read.
    std::optional<std::string> mailFailure_;
    std::vector<std::shared_ptr<Wakeup>> mailWaiters_;
    std::shared_ptr<SharedDatabase::OpenCount> openDatabases_ = std::make_shared<SharedDatabase::OpenCount>();
    std::vector<std::shared_ptr<Wakeup>> foregroundWaiters_;
    std::filesystem::path workspaceFolder_;
    std::vector<std::weak_ptr<ModelTask>> spawned_;

    // ---- Notifications and instant alerts ----
    void post(const std::string& title, const std::string& body, Destination destination, bool sensitive);
    QCoro::Task<void> findLink(TaskHandle task, MailMessage message, ResetLink::Kind kind);
    QCoro::Task<void> announceMeeting(TaskHandle task, CodeAlert alert, double seconds);
    QCoro::Task<void> clearAlert(TaskHandle task, CodeAlert alert, double seconds);
    QCoro::Task<void> lookUpSource(TaskHandle task, std::string id, std::uint64_t request);
    QCoro::Task<void> askForNotifications(TaskHandle task);
    QCoro::Task<void> checkNotifications(TaskHandle task);
    void wireNotifications();
    // Hosted-service sign-in and account merge.
    QCoro::Task<void> leaveSampleThenConnect(TaskHandle task, std::function<void()> completion);
    void startVeltroConnection(std::function<void()> completion);
    QCoro::Task<void> connectVeltroOperation(TaskHandle task, std::function<void()> completion);
    // Folds hosted accounts stored with a single address into one account per
    // sign-in (worker thread, inside the load of the user's workspace); the
    // failure's description, when it failed.
    static std::optional<std::string> mergeVeltroAccounts(MailDatabase& database, WorkspaceState& state,
                                                          std::vector<MailMessage>& messages, SecretStore& secrets);
    std::vector<std::shared_ptr<Wakeup>> loadWaiters_;
    void loadEnded();
    std::optional<CodeAlert> oneTimeCode_;
    NotificationRouter notifications_;
    std::uint64_t sourceRequest_ = 0;
    // ---- Account sync ----
    struct AccountEpochs;
    struct AccountTurnEnd;
    struct StoredSync;
    QCoro::Task<std::int64_t> syncAccount(TaskHandle task, UUID id, bool background, bool quiet);
    // Resumes once no other sync of the account runs, and makes it this one's turn.
    QCoro::Task<void> waitForTurn(UUID account, TaskHandle task);
    void endTurn(const UUID& account);
    AccountEpochs& accountEpochs();
    // The account's stored mail is about to be deleted: syncs still fetching
    // for it store nothing.
    void renewAccountEpoch(const UUID& account);
    std::set<UUID> syncingAccounts_;
    std::map<UUID, std::deque<std::shared_ptr<Wakeup>>> turnWaiters_;
    // Renewed for an account whenever its stored mail is deleted (removal,
    // rebuild); a sync stores nothing for an account whose epoch moved on.
    std::shared_ptr<AccountEpochs> accountEpochs_;
    // The knowledge base's version that `messages_` shows, while it still
    // shows it (a list published another way has none): a sync then merges
    // its new rows into the list instead of reading every message again.
    std::optional<std::uint64_t> publishedVersion() const;
    void setPublishedVersion(std::uint64_t version);
    std::weak_ptr<const MessageList> versionedMessages_;
    std::uint64_t messagesVersion_ = 0;
    std::uint64_t syncCalls_ = 0;

    // ---- Live sync ----
    QCoro::Task<void> runLiveSync(TaskHandle task);

    // ---- Connecting and removing accounts ----
    QCoro::Task<void> connectAccount(TaskHandle task, MailAccount account, std::string imapPassword,
                                     std::string smtpPassword, std::function<void()> completion);
    QCoro::Task<void> removeAccountNow(UUID id);
    // Resumes once no account is being removed.
    QCoro::Task<void> removalsEnded();
    std::set<UUID> removing_;
    std::vector<std::shared_ptr<Wakeup>> removalWaiters_;

    // ---- One writer per data folder ----
    // Takes (or adopts) the data folder's lock; false when the model must not
    // open anything (`error` says why).
    bool takeDataFolder();
    std::shared_ptr<DataFolderLock> dataFolderLock_;
    bool dataFolderInUse_ = false;

    // ---- AI tool ----
    // Run folders left by a crashed process are gone (no request makes its own
    // folder before then, so the clean-up can never take a live one).
    bool runFoldersCleared_ = false;
    std::vector<std::shared_ptr<Wakeup>> runFolderWaiters_;

    // ---- Integrations ----
    struct TokenRefresh;
    QCoro::Task<void> connectIntegration(TaskHandle task, UUID id, std::optional<std::string> pastedToken);
    // The token to send to the integration: the stored one, refreshed first
    // when it is an OAuth token about to expire (one refresh per integration
    // at a time; a second caller waits for it). Nothing when none is stored.
    QCoro::Task<std::optional<std::string>> mcpToken(MCPServer server, TaskHandle task);
    // The refresh `mcpToken` starts, as a task of its own; records its
    // outcome in `refresh` and wakes every caller waiting on it.
    QCoro::Task<void> refreshMCPToken(MCPServer server, std::shared_ptr<TokenRefresh> refresh,
                                      TaskHandle task);
    // Puts the record in place of the stored one with its id and saves;
    // nothing when there is none.
    void replaceMCPServer(const MCPServer& server);
    // The stored integration with this id, or none.
    const MCPServer* findMCPServer(const UUID& id) const;
    // How requests reach integration servers (with the model's clock).
    MCPSession integrationSession() const;
    // Moves on whenever an integration's tokens are removed or replaced, so
    // that a refresh or connect that was waiting meanwhile stores nothing.
    std::uint64_t integrationEpoch(const UUID& id) const;
    void renewIntegrationEpoch(const UUID& id);
    std::map<UUID, std::uint64_t> integrationEpochs_;
    std::map<UUID, std::shared_ptr<TokenRefresh>> tokenRefreshes_;
    // ---- Mail actions ----
    struct SpamChange;
    struct DeliveryOutcome;
    const MailAccount* accountWithID(const UUID& id) const;
    // Puts the draft on the entry with this id, in the chat and in the reply
    // queue, with its receipt when one is given.
    void recordDraft(const UUID& entryID, const MailDraft& draft, const std::optional<SendReceipt>& receipt,
                     bool replaceDraft);
    // After a successful send: the topic suggestion for the sent draft starts here.
    void suggestWatchAfterSend(const MailDraft& draft);
    // Replaces the message list and forgets what was derived from it.
    void replaceMessages(std::shared_ptr<const MessageList> messages);
    QCoro::Task<void> sendNow(TaskHandle task, SendReview review, std::optional<UUID> chatEntryID,
                              std::function<void()> completion, std::optional<ScheduledSend> replacing);
    QCoro::Task<void> scheduleLater(TaskHandle task, SendReview review, Date at,
                                    std::optional<UUID> chatEntryID, std::function<void()> completion,
                                    std::optional<ScheduledSend> replacing);
    // Removes a scheduled send, withdrawing a hosted one on the service first;
    // throws what the service answered (for a send without recorded failure).
    QCoro::Task<void> unschedule(TaskHandle task, ScheduledSend send);
    // The service's part of that: a hosted send is withdrawn there.
    QCoro::Task<void> withdraw(TaskHandle task, ScheduledSend send);
    // The workspace's part: the record leaves the list (not saved here).
    void dropScheduled(const UUID& id);
    // Sets (or, with none, clears) the being-sent mark of a record in the
    // list; false when the record is not there.
    bool markSending(const UUID& id, std::optional<Date> since);
    QCoro::Task<void> cancelScheduledNow(TaskHandle task, ScheduledSend send);
    void scheduleSent(const ScheduledSend& send);
    void scheduleFailed(const ScheduledSend& send, const std::string& message);
    QCoro::Task<void> changeSpam(TaskHandle task, SpamChange change);
    QCoro::Task<void> afterSpamChange(TaskHandle task, std::vector<MailMessage> messages, std::string label,
                                      bool spam);
    QCoro::Task<void> oneClickUnsubscribe(TaskHandle task, Person person, Unsubscribe info, std::string url);
    void trash(std::vector<MailMessage> messages, std::function<void()> moved);
    QCoro::Task<void> trashNow(TaskHandle task, std::vector<MailMessage> messages,
                               std::function<void()> moved);
    // ---- Chat ----
    QCoro::Task<void> answerQuestion(TaskHandle task, chat::ChatRequest request);
    // What the integrations tagged with "@" in a question lend its request:
    // the runs handed to the AI tool, or the sentences of the problems that
    // keep the request from running. Throws when a run cannot be made.
    struct IntegrationRuns {
        std::vector<MCPRun> runs;
        std::vector<std::string> problems;
    };
    QCoro::Task<IntegrationRuns> integrationRuns(std::string question, TaskHandle task);
    // One metered AI request, run on a worker thread.
    QCoro::Task<AIAnswer> askAI(std::string feature, AIRequest request, TaskHandle task);
    void setAsking(std::optional<std::string> status);
    // The indexed message a source cites: looked for among the messages of
    // its date when the list is newest first (checked once per list), else
    // by a pass over the list.
    const MailMessage* indexedMessage(const Source& source) const;
    std::vector<MailMessage> citedMessages(const ChatEntry& entry) const;
    mutable std::weak_ptr<const MessageList> indexedList_;
    mutable bool newestFirst_ = false;

    // ---- Briefing ----
    QCoro::Task<void> refreshing(TaskHandle task);

    // ---- Today actions ----
    // Removes invites left by runs before `runStarted` (invites::startOfRun()
    // when the model was made); this run's own stay.
    QCoro::Task<void> sweepInvites(TaskHandle task, std::chrono::system_clock::time_point runStarted);
    bool invitesSwept_ = false;
    // Removes the message files of sends that an earlier run ended in.
    QCoro::Task<void> sweepSendFolders(TaskHandle task);

    // ---- Contacts and follow-ups ----
    struct Contacts {
        // The message list and own addresses they were computed from.
        std::weak_ptr<const MessageList> list;
        Conversation::OwnMail own;
        std::vector<Person> people;
        std::map<std::string, Conversation::Signals> signals;
    };
    // What `contacts` shows.
    std::shared_ptr<const Contacts> contacts_;
    // The list and own addresses of the newest computation started; only the
    // newest computation (by number) publishes.
    std::weak_ptr<const MessageList> contactsAskedList_;
    std::optional<Conversation::OwnMail> contactsAskedOwn_;
    std::uint64_t contactsRequest_ = 0;
    // Starts computing the contacts when the list or the own addresses differ
    // from those of the newest computation; called when a publish carries a
    // message or account change.
    void refreshContacts();
    QCoro::Task<void> computeContacts(std::uint64_t request, TaskHandle task);
    // The contacts of the current list and own addresses: the published ones
    // when they are up to date, else computed on a worker for the caller.
    QCoro::Task<std::shared_ptr<const Contacts>> currentContacts(TaskHandle task);
    // Groups the list's mail by sender and computes the reply signals (on a
    // worker thread); throws Cancelled when `stop` is requested.
    static std::shared_ptr<const Contacts> makeContacts(std::shared_ptr<const MessageList> list,
                                                        Conversation::OwnMail own, std::stop_token stop);
    struct FollowUps {
        // The message list and own addresses they were computed from.
        std::weak_ptr<const MessageList> list;
        Conversation::OwnMail own;
        // The first moment a sent message enters or leaves the age window.
        Date validUntil;
        // Every follow-up of the window, dismissed or not.
        MessageList waiting;
        // The dismissals `shown` follows, and what `followUps` shows.
        std::vector<std::string> dismissed;
        MessageList shown;
    };
    // What `followUps` shows.
    std::shared_ptr<const FollowUps> followUps_;
    // The list and own addresses of the newest computation started; only the
    // newest computation (by number) publishes.
    std::weak_ptr<const MessageList> followUpsAskedList_;
    std::optional<Conversation::OwnMail> followUpsAskedOwn_;
    std::uint64_t followUpsRequest_ = 0;
    std::uint64_t followUpsShownRequest_ = 0;
    // A read found the age window passed and asked for a new computation.
    mutable bool followUpsCheckQueued_ = false;
    // Starts computing the follow-ups when the list or the own addresses
    // differ from those of the newest computation, or the clock passed a
    // change of the age window; follows a change of the dismissals at once.
    void refreshFollowUps();
    QCoro::Task<void> computeFollowUps(std::uint64_t request, Date now, TaskHandle task);
    // Publishes `made` with the current dismissals.
    void showFollowUps(std::shared_ptr<FollowUps> made);
    // The follow-ups of the list at `now`, with the end of their validity (on
    // a worker thread); throws Cancelled when `stop` is requested.
    static std::shared_ptr<FollowUps> makeFollowUps(std::shared_ptr<const MessageList> list,
                                                    Conversation::OwnMail own, Date now,
                                                    std::stop_token stop);

    // ---- Automatic work: where pending mail is in the list ----
    struct MessagePositions {
        // The list the positions are of; the ids are views into it.
        std::weak_ptr<const MessageList> list;
        // Every message's id and position, sorted by id.
        std::vector<std::pair<std::string_view, std::size_t>> byID;
    };
    // The positions of the current list once made (on a worker thread after
    // each new list), so the gate of automatic work does not pass over the
    // whole list at each tick.
    std::shared_ptr<const MessagePositions> positions_;
    void refreshPositions();
    QCoro::Task<void> computePositions(TaskHandle task);
    static std::shared_ptr<const MessagePositions>
    makePositions(const std::shared_ptr<const MessageList>& list);
    // The positions of `after` from those of `before` (`earlier`), when
    // `after` is `before` with messages merged in, as a sync that merges its
    // new mail makes it: a walk over both lists, with no sort of every id.
    // Null when `after` is anything else.
    static std::shared_ptr<const MessagePositions>
    mergedPositions(const MessagePositions& earlier, const MessageList& before,
                    const std::shared_ptr<const MessageList>& after);
    // Sets the positions when they are of the current list.
    void takePositions(std::shared_ptr<const MessagePositions> made);
    // The positions in the list of the messages with these ids, in list order.
    std::vector<std::size_t> listedPositions(const std::vector<std::string>& ids) const;
};

} // namespace brevant

Q_DECLARE_METATYPE(brevant::Aspects)
