// The foreground and background operations, their stop requests and the
// worker-thread helper, on a real model over a real workspace folder.

#include "AppModelInternal.h"
#include "ModelTestSupport.h"

#include <QThread>
#include <QTimer>

#include <atomic>
#include <thread>

using namespace brevant;
using namespace brevant::testing;

namespace {

using OperationsTest = ModelFixture;

// An operation that waits until it is released or stopped.
struct Gate {
    // The default stop token can never report a stop, so a stop request does not end this wait;
    // firing it does. Tests rely on this to keep a stopped operation alive until they choose to
    // end it.
    std::shared_ptr<Wakeup> release = std::make_shared<Wakeup>(std::stop_token());
    // Counts how often the body was entered. It is shared so that the copy inside the operation
    // and the test's Gate see the same number; 0 means the model dropped the operation without
    // calling it.
    std::shared_ptr<int> runs = std::make_shared<int>(0);

    // The lambda captures copies of the shared pointers rather than this, so an operation may
    // outlive its Gate. Captures live in the closure and not in the coroutine frame, so whoever
    // calls the operation must keep it until the body has ended. A throwing afterRelease makes the
    // operation fail at the moment of release.
    AppModel::Operation waiting(std::function<void()> afterRelease = {}) const {
        return [release = release, runs = runs, afterRelease](TaskHandle) -> QCoro::Task<void> {
            // Counted before the first suspension. Tests read the count straight after run()
            // without turning the event loop, so they also require the model to start the body
            // inside that call.
            ++*runs;
            co_await release->wait();
            if (afterRelease) afterRelease();
        };
    }
};

// An engine call on a worker thread that honours its stop token within 20 ms.
QCoro::Task<void> blockingUntilStopped(TaskHandle task, std::atomic<int>* stopsSeen) {
    // Holds the bare pointer, so the counter must live until the operation has ended. Tests keep
    // it on their stack and wait for busy() to clear before they return.
    auto call = [stopsSeen](std::stop_token stop) {
        while (!stop.stop_requested())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Counted on the worker before the throw, so the count is complete by the time the
        // awaiting coroutine sees the call end. It is atomic because the test thread reads it.
        ++*stopsSeen;
        throw Cancelled();
    };
    // The call is a named local, which keeps it in the coroutine frame while the worker uses it.
    // Cancelled, thrown on the worker, comes out of this co_await.
    co_await onWorker(task, call);
}

TEST_F(OperationsTest, SecondForegroundOperationIsIgnored) {
    auto& model = start();
    Gate first, second;
    model.run("Syncing your knowledge base", first.waiting());
    model.run("Sending", second.waiting());
    EXPECT_EQ(model.busy(), "Syncing your knowledge base");
    EXPECT_EQ(*first.runs, 1);
    EXPECT_EQ(*second.runs, 0);
    // An exact comparison: it holds only while the fixture's clock gives the same time here as it
    // gave inside run().
    EXPECT_EQ(model.operationStartedAt(), time->now());
    first.release->fire();
    ASSERT_TRUE(waitUntil([&] { return !model.busy(); }));
    // Checked again after the first operation ended: had the second been queued rather than
    // dropped, it would have had its turn by now.
    EXPECT_EQ(*second.runs, 0);
    EXPECT_FALSE(model.activeTask());
    EXPECT_FALSE(model.operationStartedAt());
    EXPECT_EQ(model.notice(), std::nullopt);
    EXPECT_EQ(model.error(), std::nullopt);
}

TEST_F(OperationsTest, ForegroundOperationCancelsTheBackgroundOneSilently) {
    auto& model = start();
    auto failedLater = std::make_shared<bool>(false);
    model.runBackground("Reading new mail", [failedLater](TaskHandle task) -> QCoro::Task<void> {
        Wakeup wakeup(task->stopToken());
        try {
            co_await wakeup.wait();
        } catch (const Cancelled&) {
        }
        *failedLater = true;
        // An ordinary error instead of Cancelled, so the model has to keep quiet because the task
        // was replaced, not because of the exception's type.
        throw BrevantError("Codex could not finish.");
    });
    ASSERT_EQ(model.backgroundStatus(), "Reading new mail");
    // Our own handle, taken before run(): the model lets go of the task there, and the
    // cancellation could not be checked afterwards.
    auto background = model.backgroundTask();
    Gate gate;
    model.run("Syncing your knowledge base", gate.waiting());
    // Gone at once, without waiting for the work to notice.
    EXPECT_FALSE(model.backgroundStatus());
    EXPECT_FALSE(model.backgroundTask());
    EXPECT_TRUE(background->isCancelled());
    ASSERT_TRUE(waitUntil([&] { return *failedLater; }));
    // The flag is set before the throw, so the model may not have handled the error yet. Turning
    // the event loop here gives a wrong banner the chance to appear.
    settle();
    EXPECT_EQ(model.error(), std::nullopt);
    EXPECT_EQ(model.notice(), std::nullopt);
    gate.release->fire();
    ASSERT_TRUE(waitUntil([&] { return !model.busy(); }));
}

TEST_F(OperationsTest, BackgroundWaitsForTheForegroundAndForItself) {
    auto& model = start();
    Gate foreground, background, other;
    model.run("Checking your AI connection", foreground.waiting());
    model.runBackground("Reading new mail", background.waiting());
    EXPECT_EQ(*background.runs, 0);
    EXPECT_FALSE(model.backgroundStatus());
    foreground.release->fire();
    ASSERT_TRUE(waitUntil([&] { return !model.busy(); }));
    model.runBackground("Reading new mail", background.waiting());
    model.runBackground("Preparing today’s briefing", other.waiting());
    // The same gate was offered twice, once during the foreground operation and once after it. A
    // count of 1 shows that the first offer was dropped for good and not kept for later.
    EXPECT_EQ(*background.runs, 1);
    EXPECT_EQ(*other.runs, 0);
    EXPECT_EQ(model.backgroundStatus(), "Reading new mail");
    EXPECT_TRUE(model.backgroundTask()->automatic());
    background.release->fire();
    ASSERT_TRUE(waitUntil([&] { return !model.backgroundTask(); }));
    EXPECT_FALSE(model.backgroundStatus());
}

TEST_F(OperationsTest, StopTwiceSendsOneStopAndKeepsStopping) {
    auto& model = start();
    std::atomic<int> stopsSeen = 0;
    auto cancellations = std::make_shared<int>(0);
    model.run("Syncing your knowledge base",
              [&stopsSeen, cancellations](TaskHandle task) -> QCoro::Task<void> {
                  // Registered before the worker call starts, so no stop can slip by uncounted. A
                  // stop callback runs on the thread that requests the stop, here the one calling
                  // cancel(), so a plain int is enough.
                  std::stop_callback counted(task->stopToken(), [cancellations] { ++*cancellations; });
                  co_await blockingUntilStopped(task, &stopsSeen);
              });
    model.cancel();
    EXPECT_TRUE(model.isCancelling());
    // The text changes inside cancel(), while the worker may still be in its polling loop. busy()
    // stays set until the body has really ended, so no other foreground operation can start in
    // between.
    EXPECT_EQ(model.busy(), "Stopping…");
    model.cancel();
    EXPECT_EQ(model.busy(), "Stopping…");
    // A status the operation sets itself still shows.
    model.setStatus("Saving 3 messages", false);
    EXPECT_EQ(model.busy(), "Saving 3 messages");
    ASSERT_TRUE(waitUntil([&] { return !model.busy(); }));
    EXPECT_EQ(*cancellations, 1);
    EXPECT_EQ(stopsSeen.load(), 1);
    EXPECT_EQ(model.notice(), "Stopped. You can retry when you’re ready.");
    EXPECT_EQ(model.error(), std::nullopt);
    EXPECT_FALSE(model.isCancelling());
}

// One row of the table below: stop tells whether cancel() is called before the release, outcome
// how the body then ends, and the last two what the model must show afterwards. An empty optional
// means that nothing may be shown.
struct EndingCase {
    const char* name;
    bool stop;
    enum { succeed, fail, cancelled } outcome;
    std::optional<std::string> notice;
    std::optional<std::string> error;
};

TEST_F(OperationsTest, EndingsOfTheForegroundOperation) {
    const std::string stopped = "Stopped. You can retry when you’re ready.";
    const std::string own = "Send stopped. Delivery is unconfirmed; check your mail before retrying.";
    // The rules in the table: success shows nothing, even after Stop; an error is shown only if
    // nobody asked to stop; the remaining endings show the notice passed to run(). For "failure
    // after Stop" the body throws BrevantError, yet the expected result is that notice and no
    // error.
    std::vector<EndingCase> cases = {
        {"success", false, EndingCase::succeed, std::nullopt, std::nullopt},
        {"failure", false, EndingCase::fail, std::nullopt, "The server refused the message."},
        {"cancellation without Stop", false, EndingCase::cancelled, own, std::nullopt},
        {"success after Stop", true, EndingCase::succeed, std::nullopt, std::nullopt},
        {"failure after Stop", true, EndingCase::fail, own, std::nullopt},
        {"cancellation after Stop", true, EndingCase::cancelled, own, std::nullopt},
    };
    auto& model = start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Something for run() to clear. Without it the check right after run() would pass even if
        // old notices were left standing.
        model.setNotice("Earlier notice");
        auto release = std::make_shared<Wakeup>(std::stop_token());
        // Copied out of the row so that the coroutine captures a plain value and not a reference
        // to the loop variable.
        auto outcome = c.outcome;
        model.run(
            "Sending",
            [release, outcome](TaskHandle) -> QCoro::Task<void> {
                // Ignores the stop request; ends only when released.
                co_await release->wait();
                if (outcome == EndingCase::fail) throw BrevantError("The server refused the message.");
                if (outcome == EndingCase::cancelled) throw Cancelled();
            },
            own);
        EXPECT_EQ(model.notice(), std::nullopt);
        if (c.stop) model.cancel();
        release->fire();
        ASSERT_TRUE(waitUntil([&] { return !model.busy(); }));
        EXPECT_EQ(model.notice(), c.notice);
        EXPECT_EQ(model.error(), c.error);
        EXPECT_FALSE(model.isCancelling());
    }
    // The default notice.
    model.run("Checking", [](TaskHandle) -> QCoro::Task<void> {
        throw Cancelled();
        // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
        // the call itself instead of the task that the model awaits.
        co_return;
    });
    ASSERT_TRUE(waitUntil([&] { return !model.busy(); }));
    EXPECT_EQ(model.notice(), stopped);
}

TEST_F(OperationsTest, BackgroundEndingsAreSilentForPausesAndStops) {
    auto& model = start();
    struct Case {
        const char* name;
        // A function rather than a stored exception, so that each row throws its own static type
        // and the model's handlers can tell them apart.
        std::function<void()> fail;
        std::optional<std::string> error;
    };
    std::vector<Case> cases = {
        {"budget pause", [] { throw AppModel::UsagePaused(); }, std::nullopt},
        {"cancellation", [] { throw Cancelled(); }, std::nullopt},
        {"failure", [] { throw BrevantError("Claude could not finish."); }, "Claude could not finish."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model.dismissBanner();
        auto fail = c.fail;
        model.runBackground("Reading new mail", [fail](TaskHandle) -> QCoro::Task<void> {
            // Throws before any suspension, so this also covers an operation that ends without
            // ever having waited.
            fail();
            co_return;
        });
        ASSERT_TRUE(waitUntil([&] { return !model.backgroundTask(); }));
        EXPECT_EQ(model.error(), c.error);
        EXPECT_EQ(model.notice(), std::nullopt);
        EXPECT_FALSE(model.backgroundStatus());
    }
}

TEST_F(OperationsTest, CancelledBackgroundEndingMatchesNothing) {
    auto& model = start();
    Gate old;
    model.runBackground("Reading new mail", old.waiting([] { throw BrevantError("Late failure."); }));
    // Frees the background slot at once although the old body still sits at its gate. Otherwise
    // the next runBackground() would be ignored, as it is while another background operation is
    // current.
    model.cancelBackground();
    EXPECT_FALSE(model.backgroundStatus());
    Gate current;
    model.runBackground("Preparing today’s briefing", current.waiting());
    // The old task ends now: it neither clears the new status nor shows its error.
    old.release->fire();
    // The point is that nothing happens, so there is no condition to wait for; the old ending just
    // gets ample time to arrive.
    settle(100);
    EXPECT_EQ(model.backgroundStatus(), "Preparing today’s briefing");
    EXPECT_TRUE(model.backgroundTask());
    EXPECT_EQ(model.error(), std::nullopt);
    current.release->fire();
    ASSERT_TRUE(waitUntil([&] { return !model.backgroundTask(); }));
}

TEST_F(OperationsTest, BackgroundStatusChangesOnlyWhileItRuns) {
    auto& model = start();
    // The second argument picks the line: true for the background status, false for the foreground
    // one. With no background operation running, the text is dropped and not saved for the next
    // one.
    model.setStatus("Saving", true);
    EXPECT_FALSE(model.backgroundStatus());
    Gate gate;
    model.runBackground("Reading new mail", gate.waiting());
    model.setStatus("Reading 4 messages", true);
    EXPECT_EQ(model.backgroundStatus(), "Reading 4 messages");
    gate.release->fire();
    ASSERT_TRUE(waitUntil([&] { return !model.backgroundTask(); }));
}

// Reports `step` from a thread of its own, as the mail transport does.
void reportFromWorker(const AppModel::ProgressHandler& handler, const MailProgress& step) {
    // The join keeps the captured references valid and makes sure that the handler has returned.
    // It also blocks the main thread, so a handler must hand its step over without waiting for
    // that thread. The model changes later, which is why callers follow up with waitUntil() or
    // settle().
    std::thread([&] { handler(step); }).join();
}

TEST_F(OperationsTest, ForegroundProgressAppliesOnlyToItsOwnRunningOperation) {
    auto& model = start();
    Gate first;
    model.run("Syncing your knowledge base", first.waiting());
    // A handler belongs to the operation that is current when it is made, so it has to be
    // requested after run(). The argument false chooses the foreground.
    auto handler = model.mailProgressHandler(false);
    reportFromWorker(handler, MailProgress::connecting());
    ASSERT_TRUE(waitUntil([&] { return model.mailProgress() == MailProgress::connecting(); }));
    EXPECT_EQ(model.busy(), "Connecting to your mail server…");
    reportFromWorker(handler, MailProgress::importing(3, 10));
    ASSERT_TRUE(waitUntil([&] { return model.busy() == "Importing messages: 3 of 10"; }));
    // In doubles, 3 / 10 rounds to the same value as the literal 0.3, so the exact comparison is
    // sound.
    EXPECT_EQ(model.mailProgress()->fraction(), 0.3);

    // While stopping, progress no longer replaces "Stopping…".
    model.cancel();
    // Both the text and the stored step must ignore this report: the progress checked below is
    // still 3 of 10, not 4 of 10.
    reportFromWorker(handler, MailProgress::importing(4, 10));
    settle(100);
    EXPECT_EQ(model.busy(), "Stopping…");
    EXPECT_EQ(model.mailProgress(), MailProgress::importing(3, 10));
    first.release->fire();
    ASSERT_TRUE(waitUntil([&] { return !model.busy(); }));
    EXPECT_EQ(model.mailProgress(), std::nullopt);

    // After its operation ended.
    reportFromWorker(handler, MailProgress::securing());
    settle(100);
    EXPECT_EQ(model.busy(), std::nullopt);
    EXPECT_EQ(model.mailProgress(), std::nullopt);

    // During the next operation: stale, so nothing; that operation's own
    // callback still works.
    Gate second;
    model.run("Sending", second.waiting());
    reportFromWorker(handler, MailProgress::signingIn());
    settle(100);
    EXPECT_EQ(model.busy(), "Sending");
    EXPECT_EQ(model.mailProgress(), std::nullopt);
    // A fresh handler, bound to the second operation. It shows that the silence above came from
    // the old handler's binding and not from progress being switched off.
    reportFromWorker(model.mailProgressHandler(false), MailProgress::openingFolder());
    ASSERT_TRUE(waitUntil([&] { return model.busy() == "Opening the selected folder…"; }));
    EXPECT_EQ(model.mailProgress(), MailProgress::openingFolder());
    second.release->fire();
    ASSERT_TRUE(waitUntil([&] { return !model.busy(); }));
    EXPECT_EQ(model.mailProgress(), std::nullopt);
}

TEST_F(OperationsTest, BackgroundProgressAndTheSavingStatus) {
    auto& model = start();
    // Made while no background operation runs: nothing to report to.
    auto early = model.mailProgressHandler(true);
    reportFromWorker(early, MailProgress::connecting());
    settle(100);
    EXPECT_EQ(model.backgroundStatus(), std::nullopt);

    Gate first;
    model.runBackground("Reading new mail", first.waiting());
    auto handler = model.mailProgressHandler(true);
    reportFromWorker(handler, MailProgress::importing(2, 5));
    ASSERT_TRUE(waitUntil([&] { return model.backgroundProgress() == MailProgress::importing(2, 5); }));
    EXPECT_EQ(model.backgroundStatus(), "Importing messages: 2 of 5");
    // "Saving" keeps the last import step on screen; anything else clears it.
    model.setStatus("Saving 5 messages", true);
    EXPECT_EQ(model.backgroundStatus(), "Saving 5 messages");
    EXPECT_EQ(model.backgroundProgress(), MailProgress::importing(2, 5));
    model.setStatus("Reading 5 messages", true);
    EXPECT_EQ(model.backgroundProgress(), std::nullopt);
    // The handler is still good after the status texts above: they cleared the shown step, not the
    // link to the running operation.
    reportFromWorker(handler, MailProgress::importing(5, 5));
    ASSERT_TRUE(waitUntil([&] { return model.backgroundProgress() == MailProgress::importing(5, 5); }));
    // A foreground progress callback never touches the background line.
    reportFromWorker(model.mailProgressHandler(false), MailProgress::searching());
    settle(100);
    EXPECT_EQ(model.backgroundStatus(), "Importing messages: 5 of 5");
    EXPECT_EQ(model.busy(), std::nullopt);

    // Stopped: status and progress go at once, and the old callback is stale
    // for the next background operation.
    model.cancelBackground();
    EXPECT_EQ(model.backgroundStatus(), std::nullopt);
    EXPECT_EQ(model.backgroundProgress(), std::nullopt);
    // The first body is still waiting at its gate, which ignores the stop, so two background
    // bodies are alive here while only the second is current.
    Gate second;
    model.runBackground("Preparing today’s briefing", second.waiting());
    reportFromWorker(handler, MailProgress::importing(1, 5));
    // This handler was made when no background operation ran. It must not attach itself to
    // whichever one comes later.
    reportFromWorker(early, MailProgress::importing(1, 5));
    settle(100);
    EXPECT_EQ(model.backgroundStatus(), "Preparing today’s briefing");
    EXPECT_EQ(model.backgroundProgress(), std::nullopt);
    // Both gates are opened, because the body of the stopped operation is still waiting at its
    // own.
    first.release->fire();
    second.release->fire();
    ASSERT_TRUE(waitUntil([&] { return !model.backgroundTask(); }));
    EXPECT_EQ(model.backgroundProgress(), std::nullopt);
}

TEST_F(OperationsTest, ProgressAfterTheModelIsGoneDoesNothing) {
    auto& started = start();
    Gate gate;
    started.run("Syncing your knowledge base", gate.waiting());
    auto handler = started.mailProgressHandler(false);
    // Released before the model goes: an ending model waits for its operation, and this gate does
    // not react to a stop.
    gate.release->fire();
    ASSERT_TRUE(waitUntil([&] { return !started.busy(); }));
    // The reference named started dangles from here on. The handler must notice by itself that its
    // model is gone, since it is called once more below.
    model.reset();
    reportFromWorker(handler, MailProgress::connecting());
    settle(100);
}

TEST_F(OperationsTest, AutomaticFlagReachesChildTasksButNotDetachedOnes) {
    auto& model = start();
    auto seen = std::make_shared<std::vector<bool>>();
    // Used for both runs, so the expected lists differ only by the kind of operation. The order is
    // the task itself, its child, its grandchild and a task made without a parent.
    auto body = [seen](TaskHandle task) -> QCoro::Task<void> {
        seen->push_back(task->automatic());
        seen->push_back(task->child()->automatic());
        seen->push_back(task->child()->child()->automatic());
        // Stays false even inside a background operation: the flag is passed on through child(),
        // not picked up from the surrounding code.
        seen->push_back(ModelTask::make()->automatic());
        co_return;
    };
    model.runBackground("Reading new mail", body);
    ASSERT_TRUE(waitUntil([&] { return seen->size() == 4; }));
    EXPECT_EQ(*seen, (std::vector<bool>{true, true, true, false}));
    seen->clear();
    model.run("Checking", body);
    ASSERT_TRUE(waitUntil([&] { return seen->size() == 4; }));
    EXPECT_EQ(*seen, (std::vector<bool>{false, false, false, false}));
}

TEST_F(OperationsTest, StoppingATaskStopsItsChildrenButNotItsParent) {
    auto parent = ModelTask::make(true);
    auto child = parent->child();
    auto grandchild = child->child();
    auto sibling = parent->child();
    // Stopping the middle of the tree shows both directions at once: the grandchild stops, while
    // the parent and the sibling carry on until the parent itself is stopped.
    child->cancel();
    EXPECT_TRUE(grandchild->isCancelled());
    EXPECT_FALSE(parent->isCancelled());
    EXPECT_FALSE(sibling->isCancelled());
    parent->cancel();
    EXPECT_TRUE(sibling->isCancelled());
    // A child made after the stop starts stopped.
    EXPECT_TRUE(parent->child()->isCancelled());
}

TEST_F(OperationsTest, WorkerCallsRunOffTheMainThreadAndResumeOnIt) {
    auto& model = start();
    // The test body runs on the thread that owns the model, so this is the thread on which the
    // operation has to resume.
    auto main = QThread::currentThread();
    auto result = std::make_shared<std::vector<bool>>();
    model.run("Working", [main, result](TaskHandle task) -> QCoro::Task<void> {
        auto where = [](std::stop_token) { return QThread::currentThread(); };
        auto workerThread = co_await onWorker(task, where);
        result->push_back(workerThread != main);
        result->push_back(QThread::currentThread() == main);
        try {
            // The return type is written out because a body that only throws would be deduced as
            // void; this also covers an error from a call that should give a value.
            auto failing = [](std::stop_token) -> int {
                throw BrevantError("Knowledge base: disk I/O error");
            };
            co_await onWorker(task, failing);
        } catch (const BrevantError& error) {
            result->push_back(std::string(error.what()) == "Knowledge base: disk I/O error");
        }
        // Checked a second time because a failed call resumes the coroutine through an exception,
        // which must also arrive on the main thread.
        result->push_back(QThread::currentThread() == main);
    });
    ASSERT_TRUE(waitUntil([&] { return !model.busy(); }));
    // The entries stand for: ran elsewhere, resumed here, kept the error text, resumed here after
    // the error. If the failing call did not throw, its entry would be missing and the sizes would
    // differ.
    EXPECT_EQ(*result, (std::vector<bool>{true, true, true, true}));
}

TEST_F(OperationsTest, StopReachesTheEngineCallWithinASecond) {
    auto& model = start();
    std::atomic<int> stopsSeen = 0;
    model.run("Syncing", [&stopsSeen](TaskHandle task) -> QCoro::Task<void> {
        co_await blockingUntilStopped(task, &stopsSeen);
    });
    // Gives the worker time to enter its polling loop, so that the stop meets a call already in
    // progress and not one yet to start.
    settle(20);
    auto asked = std::chrono::steady_clock::now();
    model.cancel();
    ASSERT_TRUE(waitUntil([&] { return !model.busy(); }, 5));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
    EXPECT_EQ(stopsSeen.load(), 1);
}

TEST(BulkWork, RunsBelowTheMainThreadsPriorityAndHandsBackItsOutcome) {
    // On Linux niceness belongs to each thread, so the thread id is passed. A process id would
    // name the main thread, whichever thread asked.
    int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    auto niceness = [] { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); };
    auto work = [&] {
        // Outside the niceness range of -20 to 19, so it cannot be taken for a measured value if
        // the inner thread never wrote one.
        int started = -100;
        // Threads the work starts (the readers of a large list) inherit it.
        std::thread([&] { started = niceness(); }).join();
        return std::pair{niceness(), started};
    };
    auto [inWork, inStarted] = atLowerPriority(work);
    // 19 is the highest niceness and the kernel clamps to it. If the test itself already runs at
    // 19, the expected value stays 19 whatever is added.
    EXPECT_EQ(inWork, std::min(own + kBulkWorkNiceness, 19));
    EXPECT_EQ(inStarted, inWork);
    // The calling thread keeps its own.
    EXPECT_EQ(niceness(), own);
    // An error in the work has to reach the caller just as a result does, instead of ending the
    // thread that ran it.
    auto failing = []() -> int { throw BrevantError("Knowledge base: disk I/O error"); };
    EXPECT_THROW(atLowerPriority(failing), BrevantError);
}

TEST_F(OperationsTest, ChangesArePublishedOncePerEventLoopTurn) {
    auto& model = start();
    // Lets changes left over from start() go out before the listener is connected, or they would
    // be counted below.
    settle();
    std::vector<Aspects> published;
    QObject::connect(&model, &AppModel::changed, [&](Aspects aspects) { published.push_back(aspects); });
    // Four changes but three aspects: the error and the notice both belong to the banner, so they
    // merge into one flag in the single signal.
    model.setError("One");
    model.setNotice("Two");
    model.setDestination(Destination::people);
    model.setComposer("Hello");
    // Nothing is emitted inside the caller's own turn.
    EXPECT_TRUE(published.empty());
    settle();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0], Aspect::banner | Aspect::destination | Aspect::chat);
    model.setState([&] {
        auto state = model.state();
        state.preferences.notifications = true;
        return state;
    }());
    settle();
    ASSERT_EQ(published.size(), 2u);
    // The whole state was replaced, but just one preference differs from before, so no other
    // aspect may be reported.
    EXPECT_EQ(published[1], Aspects(Aspect::preferences));
}

TEST_F(OperationsTest, AnEndingModelPublishesNothingWhileItWaitsForItsTasks) {
    auto& model = start();
    settle();
    // An operation that takes a moment to wind down after the stop, and
    // changes what the model shows while it does.
    auto woundDown = std::make_shared<bool>(false);
    model.run("Syncing your knowledge base", [&model, woundDown](TaskHandle task) -> QCoro::Task<void> {
        // Tied to the task's token, unlike the later one: it is never fired, so only the stop made
        // by the ending model gets the body past this wait, by way of Cancelled.
        Wakeup stopped(task->stopToken());
        try {
            co_await stopped.wait();
        } catch (const Cancelled&) {
        }
        // An empty token again, because the task is already stopped by now and the winding down
        // must not be cut short by that.
        auto later = std::make_shared<Wakeup>(std::stop_token());
        // The timer fires only if this thread's event loop runs, so the ending model must process
        // events while it waits for the operation; blocking the thread would never let it finish.
        QTimer::singleShot(100, [later] { later->fire(); });
        co_await later->wait();
        // The model is still valid here although it is ending, because it does not go away before
        // this body has finished. The change must not reach the listener.
        model.setNotice("Stopped syncing.");
        *woundDown = true;
        throw Cancelled();
    });
    // Brings the operation to its first wait and flushes the changes made by starting it, so the
    // list below begins empty.
    settle();
    ASSERT_TRUE(model.busy());
    std::vector<Aspects> published;
    QObject::connect(&model, &AppModel::changed, [&](Aspects aspects) { published.push_back(aspects); });
    // A publish pending when the model ends, and more while it waits.
    model.setError("One");
    // The local reference hides the fixture's member of the same name, hence this->. The reference
    // must not be used after this line.
    this->model.reset();
    EXPECT_TRUE(*woundDown) << "the model waited for its operation";
    EXPECT_TRUE(published.empty()) << published.size() << " publishes reached a listener of an ending model";
}

} // namespace
