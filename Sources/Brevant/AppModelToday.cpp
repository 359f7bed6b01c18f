// Small actions on what the assistant produced: ticking and pinning briefing
// items, marking findings seen, handing events to the calendar, and the
// sender scores that ticking teaches. Each changes the workspace and saves it
// at once.

#include "AppModel.h"
#include "AppModelInternal.h"
#include "InviteFiles.h"

#include "Platform/Text.h"

#include <QUrl>

#include <algorithm>

namespace brevant {

// ---- Briefing items and pins ----

void AppModel::toggleBriefingItem(const UUID& id) {
    if (!state_.briefing || !state_.briefing->items) return;
    auto& items = *state_.briefing->items;
    auto found =
        std::find_if(items.begin(), items.end(), [&](const BriefingItem& item) { return item.id == id; });
    if (found == items.end()) return;
    BriefingItem before = *found;
    found->done = !found->done;
    logCompleted();
    // Each sender of the item's messages once: it moves up when the item is done.
    std::set<std::string> senders;
    for (const auto& source : before.sources)
        if (const MailMessage* message = indexedMessage(source)) senders.insert(message->sender);
    for (const auto& sender : senders)
        score(sender, before.done ? -1 : 1);
    mark(Aspect::briefing);
    save();
}

void AppModel::togglePin(const BriefingItem& item) {
    std::vector<BriefingItem> pins = state_.pinned.value_or(std::vector<BriefingItem>{});
    bool pinned =
        std::any_of(pins.begin(), pins.end(), [&](const BriefingItem& pin) { return pin.id == item.id; });
    if (pinned)
        std::erase_if(pins, [&](const BriefingItem& pin) { return pin.id == item.id; });
    else
        pins.insert(pins.begin(), item);
    if (pins.empty())
        state_.pinned.reset();
    else
        state_.pinned = std::move(pins);
    mark(Aspect::briefing);
    save();
}

void AppModel::togglePinnedDone(const UUID& id) {
    if (!state_.pinned) return;
    auto found = std::find_if(state_.pinned->begin(), state_.pinned->end(),
                              [&](const BriefingItem& pin) { return pin.id == id; });
    if (found == state_.pinned->end()) return;
    found->done = !found->done;
    mark(Aspect::briefing);
    save();
}

void AppModel::markInsightSeen(const UUID& id) {
    auto found = std::find_if(state_.insights.begin(), state_.insights.end(),
                              [&](const Insight& insight) { return insight.id == id; });
    if (found == state_.insights.end()) return;
    found->isRead = !found->isRead;
    mark(Aspect::watches);
    save();
}

// ---- The calendar ----

bool AppModel::openInvite(const std::string& ics) {
    std::filesystem::path file;
    try {
        file = invites::write(*environment_.inviteFolder, invites::fileName(UUID::random()), ics);
    } catch (const std::exception& failure) {
        setError(describe(failure) + ".");
        return false;
    }
    if (environment_.opener->openFile(file.string())) return true;
    // The file stays: it can be opened by hand.
    setError("No program could open the calendar invite. It is saved as " + file.string() + ".");
    return false;
}

void AppModel::addEventToCalendar(const UUID& entryID) {
    auto entry = std::find_if(state_.chat.begin(), state_.chat.end(),
                              [&](const ChatEntry& candidate) { return candidate.id == entryID; });
    if (entry == state_.chat.end() || !entry->eventProposal) return;
    const CalendarEvent& event = *entry->eventProposal;
    auto start = BriefingItem::parseDue(event.start);
    if (!start) return;
    std::string ics = CalendarInvite::ics(event.title, event.notes.value_or(""), start->first, start->second,
                                          event.endDate(), event.location.value_or(""), clock());
    if (!openInvite(ics)) return;
    // Found again: opening the file changed nothing of the chat, but stays safe if it ever does.
    entry = std::find_if(state_.chat.begin(), state_.chat.end(),
                         [&](const ChatEntry& candidate) { return candidate.id == entryID; });
    if (entry == state_.chat.end()) return;
    entry->eventOpened = true;
    mark(Aspect::chat);
    save();
}

QCoro::Task<void> AppModel::sweepInvites(TaskHandle task, std::chrono::system_clock::time_point runStarted) {
    auto sweep = [folder = *environment_.inviteFolder, runStarted](std::stop_token) {
        try {
            invites::preparePrivateFolder(folder);
        } catch (const std::exception&) {
            // Not a private folder of the user's: nothing in it is touched.
            return;
        }
        invites::sweep(folder, runStarted);
    };
    try {
        co_await onWorker(task, sweep);
    } catch (...) {
        // Only a stop at shutdown.
    }
    invitesSwept_ = true;
}

// ---- Sender scores ----

void AppModel::score(const std::string& sender, std::int64_t change) {
    auto scores = state_.senderScores.value_or(std::map<std::string, std::int64_t>{});
    auto& value = scores[text::lowercased(sender)];
    std::int64_t sum = 0;
    if (__builtin_add_overflow(value, change, &sum)) sum = change > 0 ? 10 : -10;
    value = std::clamp<std::int64_t>(sum, -10, 10);
    state_.senderScores = std::move(scores);
    mark(Aspect::people);
}

} // namespace brevant
