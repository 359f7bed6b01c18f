#pragma once

// Helpers shared by the model's source files.

#include "ModelTask.h"
#include "Models/MailMessage.h"
#include "Models/MessageList.h"
#include "Platform/Memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace brevant {

// The text a failure shows: a BrevantError's sentence, else the description.
std::string describe(const std::exception& error);
std::string describe(std::exception_ptr error);
// True for the error of a stopped engine call.
bool isCancellation(std::exception_ptr error);

// What Edit, Send, Send later and Cancel say for a scheduled send whose
// message is on its way to the server.
inline const std::string kScheduledBeingSent =
    "This scheduled message is being sent right now, so it can’t be changed or cancelled.";

// Counts a message being handed to a mail server for as long as it exists.
struct InFlight {
    explicit InFlight(int& count) : count_(count) { ++count_; }
    ~InFlight() { --count_; }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

private:
    int& count_;
};

// Whether releasing `value` frees a mailbox's worth of messages: only a list
// (or contacts) held nowhere else whose messages are held nowhere else either
// (a merged list shares them with the list that replaced it; the contacts of
// a list share its messages, and whichever of the two goes last frees them).
inline constexpr std::size_t kFreedMailbox = 4096;
inline std::size_t soleMessages(const MessageList& list) {
    std::size_t sole = 0;
    for (const auto& entry : list.entries())
        sole += entry.use_count() == 1 ? 1 : 0;
    return sole;
}
template <class T> bool freesMailbox(const T&) {
    return false;
}
inline bool freesMailbox(const std::shared_ptr<const MessageList>& list) {
    return list && list.use_count() == 1 && list->size() >= kFreedMailbox &&
           soleMessages(*list) >= kFreedMailbox;
}
template <class T>
requires requires(const T& contacts) {
    contacts->people.front().messages;
}
bool freesMailbox(const T& contacts) {
    if (!contacts || contacts.use_count() != 1) return false;
    std::size_t sole = 0;
    for (const auto& person : contacts->people)
        sole += soleMessages(person.messages);
    return sole >= kFreedMailbox;
}

// Destroys `value` on a worker thread (a replaced mailbox frees slowly).
// The caller keeps no reference: were it to drop one after the worker had
// dropped its own, the value would be freed on the caller's thread after all.
// A freed mailbox's memory goes back to the system there: the C library
// would otherwise keep its pages resident for later allocations.
template <class T> void releaseOnWorker(T&& value) {
    auto holder = std::make_shared<std::decay_t<T>>(std::forward<T>(value));
    detail::workerPool().start([holder = std::move(holder)]() mutable {
        const bool mailbox = freesMailbox(*holder);
        holder.reset();
        if (mailbox) giveBackFreedMemory();
    });
}

// True when the two refer to the same list (even one freed since: the
// identity is the list's control block, which a weak reference keeps).
inline bool sameMessageList(const std::weak_ptr<const MessageList>& a,
                            const std::weak_ptr<const MessageList>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

// How much lower than the process's own the priority of bulk work is (reading
// a whole workspace): the main thread then wins a processor over the reading
// threads whenever it has a turn to run.
inline constexpr int kBulkWorkNiceness = 5;

// Runs `work` on a thread of its own whose priority is lowered by
// kBulkWorkNiceness (the threads it starts inherit that), and returns its
// result or throws its exception. A thread's priority cannot be raised again
// without privileges, so a pooled thread is never the one lowered.
template <class Work> std::invoke_result_t<Work&> atLowerPriority(Work& work) {
    using Result = std::invoke_result_t<Work&>;
    static_assert(!std::is_void_v<Result>);
    std::optional<Result> result;
    std::exception_ptr failure;
    std::thread([&] {
        errno = 0;
        int niceness = ::getpriority(PRIO_PROCESS, 0);
        if (errno == 0)
            ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), niceness + kBulkWorkNiceness);
        try {
            result.emplace(work());
        } catch (...) {
            failure = std::current_exception();
        }
    }).join();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

} // namespace brevant
