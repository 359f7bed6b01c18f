#include "AppModel.h"

#include "AppModelInternal.h"
#include "DemoData.h"
#include "InviteFiles.h"
#include "Platform/Text.h"
#include "ProcessRunner.h"

#include <QCoreApplication>
#include <QDir>
#include <QMetaObject>

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace brevant {

namespace {

constexpr std::size_t kCompletedLogLimit = 200;

const std::string kAppModelWorkspaceUnavailable =
    "The local workspace is unavailable. Reopen Brevant and try again.";

constexpr Aspects kStateAspects = Aspect::accounts | Aspect::chat | Aspect::briefing | Aspect::watches |
                                  Aspect::people | Aspect::preferences | Aspect::usage | Aspect::scheduled |
                                  Aspect::integrations | Aspect::workspace;

// The aspects whose part of the state differs between the two.
Aspects stateDifferences(const WorkspaceState& a, const WorkspaceState& b) {
    Aspects changed;
    if (a.accounts != b.accounts) changed |= Aspect::accounts;
    if (a.chat != b.chat) changed |= Aspect::chat;
    if (a.briefing != b.briefing || a.replies != b.replies || a.completedBriefing != b.completedBriefing ||
        a.pinned != b.pinned || a.pastBriefings != b.pastBriefings ||
        a.briefedMessages != b.briefedMessages || a.keptMail != b.keptMail ||
        a.dismissedFollowUps != b.dismissedFollowUps)
        changed |= Aspect::briefing;
    if (a.watches != b.watches || a.insights != b.insights) changed |= Aspect::watches;
    if (a.profiles != b.profiles || a.senderScores != b.senderScores || a.unsubscribed != b.unsubscribed)
        changed |= Aspect::people;
    if (a.preferences != b.preferences) changed |= Aspect::preferences;
    if (a.usage != b.usage) changed |= Aspect::usage;
    if (a.scheduled != b.scheduled) changed |= Aspect::scheduled;
    if (a.mcpServers != b.mcpServers) changed |= Aspect::integrations;
    if (a.lastMonitor != b.lastMonitor) changed |= Aspect::workspace;
    return changed;
}

QString defaultDataHome() {
    // XDG: an unset, empty or relative XDG_DATA_HOME means ~/.local/share.
    QString home = qEnvironmentVariable("XDG_DATA_HOME");
    if (!home.isEmpty() && QDir::isAbsolutePath(home)) return home;
    return QDir::homePath() + "/.local/share";
}

} // namespace

std::string describe(const std::exception& error) {
    return error.what();
}

std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "An unknown error occurred.";
    }
}

bool isCancellation(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const Cancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

// ---- Construction ----

AppModel::AppModel(Environment environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment)) {
    static const int aspectsType = qRegisterMetaType<brevant::Aspects>();
    (void)aspectsType;
    if (!environment_.clock) environment_.clock = std::make_shared<SystemClock>();
    if (!environment_.sleeper) environment_.sleeper = std::make_shared<BootTimeSleeper>();
    if (!environment_.wake) environment_.wake = std::make_shared<LogindWake>();
    if (!environment_.defaults) environment_.defaults = std::make_shared<QSettings>("Brevant", "Brevant");
    if (!environment_.arguments) environment_.arguments = QCoreApplication::arguments();
    if (!environment_.dataHome) environment_.dataHome = defaultDataHome();
    if (!environment_.appIdentifier) environment_.appIdentifier = QString(BREVANT_APP_IDENTIFIER);
    if (!environment_.planReadTimeout) environment_.planReadTimeout = CodexPlan::defaultTimeout;
    if (!environment_.runFolderBase) environment_.runFolderBase = AIClient::runFolderBase();
    if (!environment_.notifier)
        environment_.notifier = std::make_shared<FreedesktopNotifier>(QString(), "Brevant", *environment_.appIdentifier);
    if (!environment_.opener) environment_.opener = std::make_shared<XdgOpener>();
    if (!environment_.transport)
        environment_.transport = std::make_shared<MailTransport>(ProcessRunner::shared());
    if (!environment_.secrets) environment_.secrets = &SecretStore::system();
    if (!environment_.inviteFolder) environment_.inviteFolder = invites::defaultFolder();

    resolveRoot();
    // Another Brevant on this data folder: nothing is opened, started or cleared.
    if (!takeDataFolder()) return;
    // Folders of AI runs that a crashed process left behind; may hold tokens.
    spawn(ModelTask::make(), [this](TaskHandle task) { return removeStaleRunFolders(std::move(task)); });
    // Calendar invites handed over by an earlier run.
    // The sweep runs on a worker whenever that gets to it, and may meet the
    // invites this run writes meanwhile: it takes only those of before now.
    spawn(ModelTask::make(), [this, started = invites::startOfRun()](TaskHandle task) {
        return sweepInvites(std::move(task), started);
    });
    // Whole messages of sends a crashed run left in the temporary folder.
    spawn(ModelTask::make(), [this](TaskHandle task) { return sweepSendFolders(std::move(task)); });
    wireNotifications();
    load(environment_.arguments->contains("--demo"));
    // The first-run sheet is decided when that first load ends.
    startTimer();
    std::weak_ptr<bool> alive = alive_;
    environment_.wake->observe([this, alive] {
        auto still = alive.lock();
        if (still && *still) woke();
    });
    // The notification permission is checked once the first load has ended.
}

AppModel::AppModel() : AppModel(Environment{}) {}

AppModel::~AppModel() {
    *alive_ = false;
    // An ending model tells no one anything: whoever listened may be going too.
    blockSignals(true);
    // Stop everything and let every task of the model end before its fields go.
    if (monitor_) monitor_->cancel();
    if (activeTask_) activeTask_->cancel();
    if (backgroundTask_) backgroundTask_->cancel();
    if (chatTask_) chatTask_->cancel();
    if (liveSync_) liveSync_->cancel();
    for (auto& [id, watcher] : watchers_)
        watcher->cancel();
    for (auto& weak : spawned_)
        if (auto task = weak.lock()) task->cancel();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((liveTasks_ > 0 || writingSaves_) && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (liveTasks_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The knowledge base closes now; the mailbox is freed off the main thread.
    database_.reset();
    releaseOnWorker(std::move(messages_));
    // Only then may another process write the data folder.
    dataFolderLock_.reset();
}

QCoro::Task<void> AppModel::removeStaleRunFolders(TaskHandle task) {
    auto remove = [base = *environment_.runFolderBase](std::stop_token) {
        AIClient::removeStaleRunFolders(base);
    };
    try {
        co_await onWorker(task, remove);
    } catch (...) {
        // Only a stop at shutdown: nothing is waiting any more.
    }
    runFoldersCleared_ = true;
    for (auto& waiter : std::exchange(runFolderWaiters_, {}))
        waiter->fire();
}

QCoro::Task<void> AppModel::runFoldersCleared() {
    if (runFoldersCleared_) co_return;
    auto wakeup = std::make_shared<Wakeup>(std::stop_token());
    runFolderWaiters_.push_back(wakeup);
    co_await wakeup->wait();
}

void AppModel::resolveRoot() {
    root_ = dataRoot(*environment_.arguments, environment_.dataHome, environment_.appIdentifier);
}

std::filesystem::path AppModel::dataRoot(const QStringList& arguments, std::optional<QString> dataHome,
                                         std::optional<QString> appIdentifier) {
    auto flag = arguments.indexOf("--data-dir");
    if (flag >= 0 && flag + 1 < arguments.size())
        return std::filesystem::absolute(std::filesystem::path(arguments[flag + 1].toStdString()));
    QString identifier = appIdentifier.value_or(QString(BREVANT_APP_IDENTIFIER));
    QString folder = identifier.endsWith(".development") ? "Brevant Development" : "Brevant";
    return std::filesystem::path(dataHome.value_or(defaultDataHome()).toStdString()) / folder.toStdString();
}

bool AppModel::takeDataFolder() {
    if (environment_.dataFolderLock &&
        environment_.dataFolderLock->root() == DataFolderLock::normalized(root_)) {
        dataFolderLock_ = std::move(environment_.dataFolderLock);
        return true;
    }
    environment_.dataFolderLock.reset();
    try {
        auto lock = DataFolderLock::acquire(root_);
        if (lock) {
            dataFolderLock_ = std::move(lock);
            return true;
        }
        dataFolderInUse_ = true;
        setError(DataFolderLock::heldElsewhere(root_));
    } catch (const std::exception& error) {
        openFailed(describe(error));
    }
    return false;
}

std::string AppModel::password(const MailAccount& account, std::string_view kind) const {
    return MailKeychain::read(account.id, kind, *environment_.secrets);
}

// ---- Publishing ----

void AppModel::mark(Aspects aspects) {
    if (!aspects) return;
    pendingChanges_ |= aspects;
    if (flushScheduled_) return;
    flushScheduled_ = true;
    QMetaObject::invokeMethod(this, &AppModel::flushChanges, Qt::QueuedConnection);
}

void AppModel::flushChanges() {
    if (!*alive_) return;
    Aspects aspects = pendingChanges_;
    pendingChanges_ = {};
    flushScheduled_ = false;
    if (aspects & (Aspect::messages | Aspect::accounts)) refreshContacts();
    if (aspects & (Aspect::messages | Aspect::accounts | Aspect::briefing)) refreshFollowUps();
    if (aspects & Aspect::messages) refreshPositions();
    if (aspects) Q_EMIT changed(aspects);
}

void AppModel::setBusy(std::optional<std::string> title) {
    busy_ = std::move(title);
    mark(Aspect::operation);
}

void AppModel::setBackgroundStatus(std::optional<std::string> status) {
    backgroundStatus_ = std::move(status);
    if (!backgroundStatus_) backgroundProgress_.reset();
    mark(Aspect::background);
}

void AppModel::setMailProgress(std::optional<MailProgress> progress) {
    mailProgress_ = std::move(progress);
    mark(Aspect::operation);
}

void AppModel::setBackgroundProgress(std::optional<MailProgress> progress) {
    backgroundProgress_ = std::move(progress);
    mark(Aspect::background);
}

void AppModel::setError(std::optional<std::string> text) {
    error_ = std::move(text);
    mark(Aspect::banner);
}

void AppModel::setNotice(std::optional<std::string> text) {
    notice_ = std::move(text);
    mark(Aspect::banner);
}

void AppModel::setDestination(Destination destination) {
    destination_ = destination;
    mark(Aspect::destination);
}

void AppModel::setComposer(std::string text) {
    composer_ = std::move(text);
    mark(Aspect::chat);
}

void AppModel::selectPerson(std::optional<std::string> email) {
    selectedPerson_ = std::move(email);
    mark(Aspect::people);
}

void AppModel::selectWatch(std::optional<UUID> id) {
    selectedWatch_ = id;
    mark(Aspect::watches);
}

void AppModel::setShowCompose(bool show) {
    showCompose_ = show;
    mark(Aspect::sheets);
}

void AppModel::setSettingsRequested(bool requested) {
    settingsRequested_ = requested;
    mark(Aspect::sheets);
}

void AppModel::setShowOnboarding(bool show) {
    showOnboarding_ = show;
    mark(Aspect::sheets);
}

void AppModel::dismissBanner() {
    error_.reset();
    notice_.reset();
    mark(Aspect::banner);
}

void AppModel::setState(WorkspaceState state) {
    Aspects aspects = stateDifferences(state_, state);
    state_ = std::move(state);
    mark(aspects);
}

void AppModel::updateState(Aspects aspects, const std::function<void(WorkspaceState&)>& change) {
    change(state_);
    mark(aspects);
}

// ---- Tasks ----

void AppModel::spawn(TaskHandle task, Operation body) {
    std::erase_if(spawned_, [](const std::weak_ptr<ModelTask>& weak) { return weak.expired(); });
    spawned_.push_back(task);
    tracked(std::move(task), std::move(body));
}

QCoro::Task<void> AppModel::tracked(TaskHandle task, Operation body) {
    ++liveTasks_;
    try {
        co_await body(task);
    } catch (...) {
        // Tasks report their own failures; nothing may escape into the event loop.
    }
    --liveTasks_;
}

// ---- Loading ----

struct AppModel::Loaded {
    std::shared_ptr<SharedDatabase> database;
    WorkspaceState state;
    std::shared_ptr<const MessageList> messages;
    // Why the hosted accounts could not be combined, when they could not.
    std::optional<std::string> mergeFailure;
    // The knowledge base's version that `messages` shows.
    std::uint64_t version = 0;
    // False when `messages` holds only the newest of `total` visible messages.
    bool complete = true;
    std::int64_t total = 0;
};

namespace {

// How many of the newest messages show while the rest of a large store is read.
constexpr std::int64_t kFirstPage = 1000;

} // namespace

void AppModel::load(bool demo) {
    if (busy_ || !dataFolderLock_) return;
    auto request = ++loadRequest_;
    ++loadsInFlight_;
    spawn(ModelTask::make(), [this, demo, request](TaskHandle) { return loadWorkspace(demo, request); });
}

QCoro::Task<void> AppModel::loadWorkspace(bool demo, std::uint64_t request) {
    auto folder = root_ / (demo ? "Sample" : "Personal");
    auto clock = environment_.clock;
    auto secrets = environment_.secrets;
    std::optional<Loaded> loaded;
    std::optional<std::string> failure;
    for (;;) {
        // A save still on its way to a workspace file is written first.
        co_await saved();
        // Knowledge bases let go of earlier are closed first (on their worker).
        auto closed = [count = openDatabases_, allowed = database_ ? 1 : 0](std::stop_token) {
            while (count->open > allowed)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        };
        co_await onWorker(nullptr, closed);
        auto savesBefore = savesAsked_;
        loaded.reset();
        try {
            // This process sends nothing in a folder it has not opened yet:
            // a mark found there was left by a run that ended while sending.
            bool recover = !recoveredFolders_.contains(folder);
            auto page = environment_.firstMailPage.value_or(kFirstPage);
            auto read = [folder, demo, clock, count = openDatabases_, secrets, recover,
                         page](std::stop_token) {
                auto bulk = [&] {
                    return readWorkspace(folder, demo, *clock, count, *secrets, recover, page);
                };
                return atLowerPriority(bulk);
            };
            loaded = co_await onWorker(nullptr, read);
        } catch (const std::exception& error) {
            failure = describe(error);
        }
        if (request != loadRequest_) {
            // A newer load was asked for meanwhile; it decides.
            --loadsInFlight_;
            if (loaded) releaseOnWorker(std::move(*loaded));
            loadEnded();
            co_return;
        }
        if (failure) break;
        if (busy_) {
            // A foreground operation started while the workspace was read: it
            // ends first, on the workspace it started on, and the load reads again.
            releaseOnWorker(std::move(*loaded));
            co_await foregroundEnded();
            continue;
        }
        if (deliveringScheduled_) {
            // So does a delivery of scheduled sends: what it sends is recorded
            // in its own workspace, and the load reads again.
            releaseOnWorker(std::move(*loaded));
            co_await deliveriesEnded();
            continue;
        }
        if (!removing_.empty()) {
            // So does the removal of an account: its mail, secrets and entry
            // all go from the workspace it started on, which is saved first.
            releaseOnWorker(std::move(*loaded));
            co_await removalsEnded();
            continue;
        }
        if (savesAsked_ != savesBefore && folder == workspaceFolder_) {
            // The open workspace changed while it was read again: read once more.
            releaseOnWorker(std::move(*loaded));
            continue;
        }
        break;
    }
    if (failure) {
        openFailed(*failure);
    } else {
        workspaceFolder_ = folder;
        recoveredFolders_.insert(folder);
        bool complete = loaded->complete;
        publish(std::move(*loaded), demo);
        // The newest mail shows; the rest follows before the load counts as done.
        if (!complete) co_await openWholeMail();
    }
    --loadsInFlight_;
    if (firstLoad_) {
        firstLoad_ = false;
        bool complete = environment_.defaults->value("onboardingComplete", false).toBool();
        if (!isDemo_ && state_.accounts.empty() && !complete) setShowOnboarding(true);
        syncNotificationPermission();
    }
    loadEnded();
}

QCoro::Task<void> AppModel::openWholeMail() {
    auto generation = generation_;
    for (;;) {
        auto partial = messages_;
        auto database = database_;
        std::optional<std::string> failure;
        std::shared_ptr<const MessageList> whole;
        std::uint64_t version = 0;
        try {
            auto read = [database, hold = environment_.beforeWholeMailRead](std::stop_token) {
                if (hold) hold();
                auto bulk = [&] {
                    return database->with([](MailDatabase& base) {
                        auto messages = std::make_shared<const MessageList>(base.allMessages());
                        return std::make_pair(std::move(messages), base.version());
                    });
                };
                auto result = atLowerPriority(bulk);
                // The reading threads' buffers are freed now; what the C
                // library keeps of them goes back before the app comes to rest.
                giveBackFreedMemory();
                return result;
            };
            auto [messages, readVersion] = co_await onWorker(nullptr, read);
            whole = std::move(messages);
            version = readVersion;
        } catch (const std::exception& error) {
            failure = describe(error);
        }
        // Another workspace shows meanwhile: its own load decides.
        if (generation != generation_) {
            releaseOnWorker(std::move(whole));
            co_return;
        }
        if (failure) {
            mailFailure_ = failure;
            wholeMailSettled();
            openFailed(*failure);
            co_return;
        }
        if (messages_ != partial) {
            // The list was replaced while the rest was read (from the
            // knowledge base): read once more so that nothing written is missed.
            releaseOnWorker(std::move(whole));
            continue;
        }
        releaseOnWorker(std::exchange(messages_, std::move(whole)));
        setPublishedVersion(version);
        wholeMailSettled();
        mark(Aspect::messages | Aspect::people);
        co_return;
    }
}

void AppModel::wholeMailSettled() {
    mailOpening_ = false;
    openingTotal_ = 0;
    mark(Aspect::messages | Aspect::operation);
    for (auto& waiter : std::exchange(mailWaiters_, {}))
        waiter->fire();
}

QCoro::Task<void> AppModel::wholeMail(TaskHandle task) {
    while (mailOpening_) {
        auto wakeup = std::make_shared<Wakeup>(task ? task->stopToken() : std::stop_token());
        mailWaiters_.push_back(wakeup);
        co_await wakeup->wait();
    }
    if (mailFailure_) throw BrevantError("Your mail could not be opened: " + *mailFailure_);
}

void AppModel::loadEnded() {
    if (loadsInFlight_ > 0) return;
    for (auto& waiter : std::exchange(loadWaiters_, {}))
        waiter->fire();
}

AppModel::Loaded AppModel::readWorkspace(const std::filesystem::path& folder, bool demo, const Clock& clock,
                                         std::shared_ptr<SharedDatabase::OpenCount> count,
                                         SecretStore& secrets, bool recoverSends, std::int64_t page) {
    auto database = std::make_unique<MailDatabase>(folder, clock);
    WorkspaceState state = database->loadState();
    // A message the last run was handing to its server may have left: it is
    // never sent again by itself, the user decides.
    if (recoverSends && state.scheduled && ScheduledSend::failInterrupted(*state.scheduled))
        database->saveState(state);
    if (!state.chat.empty() && state.chat.back().role == "user") {
        state.chat.emplace_back("assistant", kInterruptedText, std::vector<Source>{}, true, std::nullopt,
                                clock);
        database->saveState(state);
    }
    // The sample workspace is small and read whole; a large store shows its
    // newest messages first.
    bool complete = true;
    std::int64_t total = 0;
    std::vector<MailMessage> messages;
    auto readMessages = [&] {
        if (demo || page <= 0) {
            messages = database->allMessages();
            complete = true;
            total = static_cast<std::int64_t>(messages.size());
            return;
        }
        auto newest = database->newestMessages(page);
        messages = std::move(newest.messages);
        total = newest.visibleCount;
        complete = static_cast<std::int64_t>(messages.size()) >= total;
    };
    readMessages();
    if (demo && messages.empty()) {
        auto sample = DemoData::messages(clock);
        database->upsert(sample);
        state = DemoData::state(sample, clock);
        database->saveState(state);
        readMessages();
    }
    // Hosted accounts stored with one address each are combined before the workspace shows.
    std::optional<std::string> mergeFailure;
    if (!demo) {
        std::vector<MailMessage> merged;
        mergeFailure = mergeVeltroAccounts(*database, state, merged, secrets);
        // Combining moved messages between accounts: what shows is read again.
        if (!merged.empty()) readMessages();
    }
    auto version = database->version();
    return Loaded{std::make_shared<SharedDatabase>(std::move(database), std::move(count)),
                  std::move(state),
                  std::make_shared<const MessageList>(std::move(messages)),
                  std::move(mergeFailure),
                  version,
                  complete,
                  total};
}

void AppModel::openFailed(const std::string& description) {
    setError("Your workspace could not be opened: " + description);
}

void AppModel::publish(Loaded loaded, bool demo) {
    // The old workspace's work stops before anything of the new one shows.
    if (chatTask_) chatTask_->cancel();
    if (backgroundTask_) backgroundTask_->cancel();
    stopWatchers();
    chatTask_.reset();
    backgroundTask_.reset();

    asking_.reset();
    setBackgroundStatus(std::nullopt);
    auto oldDatabase = std::exchange(database_, std::move(loaded.database));
    auto oldMessages = std::exchange(messages_, std::move(loaded.messages));
    // Only the whole list shows a version of the knowledge base.
    if (loaded.complete)
        setPublishedVersion(loaded.version);
    else
        versionedMessages_.reset();
    mailOpening_ = !loaded.complete;
    openingTotal_ = loaded.total;
    mailFailure_.reset();
    // Whoever waited for the previous workspace's whole list looks again.
    for (auto& waiter : std::exchange(mailWaiters_, {}))
        waiter->fire();
    auto oldState = std::make_shared<WorkspaceState>(std::exchange(state_, std::move(loaded.state)));
    // The old workspace's people do not show in the new one, and a
    // computation still running for it never publishes.
    releaseOnWorker(std::move(contacts_));
    contactsAskedOwn_.reset();
    ++contactsRequest_;
    releaseOnWorker(std::move(followUps_));
    followUpsAskedOwn_.reset();
    ++followUpsRequest_;
    isDemo_ = demo;
    generation_ = UUID::random();
    selectedPerson_.reset();
    selectedWatch_.reset();
    source_.reset();
    error_.reset();
    notice_.reset();
    mark(kStateAspects | Aspect::messages | Aspect::chat | Aspect::background | Aspect::banner |
         Aspect::source);
    // Freeing a large mailbox takes a while: it happens off the main thread.
    releaseOnWorker(std::make_tuple(std::move(oldDatabase), std::move(oldMessages), std::move(oldState)));

    if (loaded.mergeFailure)
        setError("Veltro addresses couldn’t be combined into one account: " + *loaded.mergeFailure);
    refreshWatchers();
    logCompleted();
    if (state_.rollBriefing(clock().now())) {
        mark(Aspect::briefing);
        save();
    }
}

// ---- Saving ----

void AppModel::save() {
    queueSave(nullptr);
}

QCoro::Task<void> AppModel::saveAndCheck() {
    if (!database_) throw BrevantError(kAppModelWorkspaceUnavailable);
    auto failure = std::make_shared<std::optional<std::string>>();
    queueSave(failure);
    co_await saved();
    if (*failure) throw BrevantError(**failure);
}

void AppModel::queueSave(std::shared_ptr<std::optional<std::string>> failure) {
    if (!database_) return;
    saves_.push_back({database_, std::make_shared<const WorkspaceState>(state_), std::move(failure)});
    ++savesAsked_;
    if (writingSaves_) return;
    writingSaves_ = true;
    spawn(ModelTask::make(), [this](TaskHandle) { return writeSaves(); });
}

QCoro::Task<void> AppModel::writeSaves() {
    while (!saves_.empty()) {
        // Saves of one workspace that queued up behind each other: the latest wins.
        PendingSave next = std::move(saves_.front());
        saves_.pop_front();
        std::uint64_t count = 1;
        std::vector<std::shared_ptr<std::optional<std::string>>> waiting;
        if (next.failure) waiting.push_back(next.failure);
        while (!saves_.empty() && saves_.front().database == next.database) {
            next = std::move(saves_.front());
            saves_.pop_front();
            if (next.failure) waiting.push_back(next.failure);
            ++count;
        }
        try {
            auto write = [next](std::stop_token) {
                next.database->with([&](MailDatabase& database) { database.saveState(*next.state); });
            };
            co_await onWorker(nullptr, write);
            if (saveFailure_ && error_ == saveFailure_) setError(std::nullopt);
            saveFailure_.reset();
        } catch (const std::exception& error) {
            std::string sentence = "Changes could not be saved: " + describe(error);
            for (auto& failure : waiting)
                *failure = sentence;
            saveFailure_ = sentence;
            setError(std::move(sentence));
        }
        savesDone_ += count;
        for (auto& [target, wakeup] : saveWaiters_)
            if (target <= savesDone_) wakeup->fire();
        std::erase_if(saveWaiters_, [this](const auto& waiter) { return waiter.first <= savesDone_; });
    }
    writingSaves_ = false;
}

QCoro::Task<void> AppModel::saved() {
    auto target = savesAsked_;
    if (savesDone_ >= target) co_return;
    auto wakeup = std::make_shared<Wakeup>(std::stop_token());
    saveWaiters_.emplace_back(target, wakeup);
    co_await wakeup->wait();
}

// ---- Derived values ----

std::set<std::string> AppModel::ownAddresses() const {
    if (isDemo_) return {std::string(DemoData::ownAddress)};
    std::set<std::string> own;
    for (const auto& account : state_.accounts)
        for (const auto& email : account.allEmails())
            own.insert(text::lowercased(email));
    return own;
}

Conversation::OwnMail AppModel::ownMail() const {
    if (isDemo_) return Conversation::OwnMail::anywhere(ownAddresses());
    Conversation::OwnMail own;
    own.addresses = ownAddresses();
    for (const auto& account : state_.accounts)
        if (!account.provider && account.sentMailbox && !account.sentMailbox->empty() &&
            *account.sentMailbox != account.mailbox)
            own.sentPrefixes.insert(account.id.string() + "/" + *account.sentMailbox + "/");
    return own;
}

std::optional<Date> AppModel::lastSync() const {
    std::optional<Date> newest;
    for (const auto& account : state_.accounts)
        if (account.lastSync && (!newest || *account.lastSync > *newest)) newest = account.lastSync;
    return newest;
}

// ---- Briefing bookkeeping ----

void AppModel::logCompleted() {
    std::vector<BriefingItem> items;
    if (state_.briefing && state_.briefing->items) items = *state_.briefing->items;
    std::set<UUID> done;
    for (const auto& item : items)
        if (item.done) done.insert(item.id);
    std::vector<BriefingItem> log;
    if (state_.completedBriefing)
        for (const auto& entry : *state_.completedBriefing)
            if (!done.contains(entry.id)) log.push_back(entry);
    for (const auto& item : items)
        if (item.done) log.push_back(item);
    if (log.size() > kCompletedLogLimit) log.erase(log.begin(), log.end() - kCompletedLogLimit);
    if (state_.completedBriefing != log) {
        state_.completedBriefing = std::move(log);
        mark(Aspect::briefing);
    }
}

void AppModel::invalidateSummaries() {
    state_.briefing.reset();
    state_.profiles.clear();
    state_.insights.clear();
    state_.completedBriefing.reset();
    state_.pastBriefings.reset();
    state_.briefedMessages.reset();
    for (auto& watch : state_.watches) {
        watch.lastResult.reset();
        watch.lastRun.reset();
        watch.lastSources.reset();
    }
    mark(Aspect::briefing | Aspect::people | Aspect::watches);
}

QCoro::Task<void> AppModel::reconcile() {
    auto generation = generation_;
    // The source lists to check: open briefing items that are not deadlines,
    // and reply drafts never sent.
    std::vector<std::pair<UUID, std::vector<Source>>> items;
    std::vector<std::pair<UUID, std::vector<Source>>> replies;
    if (state_.briefing && state_.briefing->items)
        for (const auto& item : *state_.briefing->items)
            if (item.kind != BriefingItem::Kind::deadline && !item.done)
                items.emplace_back(item.id, item.sources);
    if (state_.replies)
        for (const auto& reply : *state_.replies)
            if (!reply.sendReceipt) replies.emplace_back(reply.id, reply.sources);

    auto match = [messages = messages_, own = ownMail(), items = std::move(items),
                  replies = std::move(replies)](std::stop_token) {
        // Only the sources' messages are looked up.
        std::unordered_set<std::string_view> wanted;
        for (const auto& list : {&items, &replies})
            for (const auto& [id, sources] : *list)
                for (const auto& source : sources)
                    wanted.insert(source.id);
        std::unordered_map<std::string_view, const MailMessage*> byID;
        if (!wanted.empty())
            for (const auto& message : *messages)
                if (wanted.contains(message.id)) byID.try_emplace(message.id, &message);
        auto isAnswered = [&](const std::vector<Source>& sources) {
            for (const auto& source : sources) {
                auto found = byID.find(source.id);
                if (found != byID.end() && Conversation::answered(*found->second, *messages, own))
                    return true;
            }
            return false;
        };
        std::pair<std::set<UUID>, std::set<UUID>> result;
        for (const auto& [id, sources] : items)
            if (isAnswered(sources)) result.first.insert(id);
        for (const auto& [id, sources] : replies)
            if (isAnswered(sources)) result.second.insert(id);
        return result;
    };
    auto answered = co_await onWorker(nullptr, match);
    if (generation != generation_) co_return;

    // Named references, not a structured binding: clang before 16 cannot capture one in a lambda.
    const auto& doneItems = answered.first;
    const auto& answeredReplies = answered.second;
    if (state_.briefing && state_.briefing->items) {
        for (auto& item : *state_.briefing->items)
            if (doneItems.contains(item.id) && item.kind != BriefingItem::Kind::deadline) item.done = true;
        logCompleted();
    }
    if (state_.replies)
        std::erase_if(*state_.replies, [&](const ChatEntry& reply) {
            return !reply.sendReceipt && answeredReplies.contains(reply.id);
        });
    mark(Aspect::briefing);
    save();
}

} // namespace brevant
