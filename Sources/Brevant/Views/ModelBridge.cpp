/*
 * Carries out chat and topic actions for the screens directly on the model's state. The actions
 * that change something share one path: look up the id or title, return early if the action does
 * not apply, change the state inside updateState under the aspects concerned, then save. Since the
 * checks come before updateState, a turned-down action changes and saves nothing.
 */
#include "ModelBridge.h"

#include "Platform/Text.h"

#include <algorithm>

namespace brevant::views::bridge {

int todayBadge(const AppModel&) {
    return 0;
}

void editInChat(AppModel& model, const UUID& entryID) {
    if (model.asking()) return;
    const auto& replies = model.state().replies;
    if (!replies) return;
    auto found = std::find_if(replies->begin(), replies->end(),
                              [&](const ChatEntry& entry) { return entry.id == entryID; });
    if (found == replies->end()) return;
    // Copied out first because found points into the queue that erase_if is about to rearrange.
    // Both moves happen in one update, so the entry is not seen in both lists or in neither.
    ChatEntry entry = *found;
    model.updateState(Aspect::chat | Aspect::briefing, [&](WorkspaceState& state) {
        std::erase_if(*state.replies, [&](const ChatEntry& each) { return each.id == entryID; });
        state.chat.push_back(entry);
    });
    model.save();
    model.setComposer("");
    model.setDestination(Destination::ask);
}

namespace {

bool sameTitle(const std::string& a, const std::string& b) {
    return text::lowercased(a) == text::lowercased(b);
}

std::string quoted(const std::string& title) {
    return "\u201C" + title + "\u201D";
}

} // namespace

void acceptWatch(AppModel& model, const Watch& proposal) {
    const auto& watches = model.state().watches;
    if (std::any_of(watches.begin(), watches.end(),
                    [&](const Watch& watch) { return sameTitle(watch.title, proposal.title); })) {
        model.setNotice("You\u2019re already monitoring " + quoted(proposal.title) + ".");
        return;
    }
    // The copy keeps the proposal's id, by which applyWatchEdit finds a topic; only the creation
    // time is replaced.
    Watch stored = proposal;
    stored.created = model.clock().now();
    model.updateState(Aspect::watches, [&](WorkspaceState& state) { state.watches.push_back(stored); });
    model.save();
    model.setNotice("Now monitoring " + quoted(proposal.title) + ".");
}

void applyWatchEdit(AppModel& model, const Watch& proposal) {
    const auto& watches = model.state().watches;
    if (std::none_of(watches.begin(), watches.end(),
                     [&](const Watch& watch) { return watch.id == proposal.id; })) {
        model.setError("That topic no longer exists.");
        return;
    }
    // The topic's own id is left out of the comparison, so changing just the case of its title,
    // "Invoices" to "invoices", is not taken for a clash.
    if (std::any_of(watches.begin(), watches.end(), [&](const Watch& watch) {
            return watch.id != proposal.id && sameTitle(watch.title, proposal.title);
        })) {
        model.setNotice("Another topic is already called " + quoted(proposal.title) + ".");
        return;
    }
    // Fields are assigned one by one so that the rest of the stored topic, such as its creation
    // time, survives the edit. The last result, run and sources go because they answered the old
    // instruction.
    model.updateState(Aspect::watches, [&](WorkspaceState& state) {
        for (auto& watch : state.watches)
            if (watch.id == proposal.id) {
                watch.title = proposal.title;
                watch.instruction = proposal.instruction;
                watch.rule = proposal.rule;
                watch.lastResult.reset();
                watch.lastRun.reset();
                watch.lastSources.reset();
            }
    });
    model.save();
    model.setNotice("Updated " + quoted(proposal.title) + ".");
}

void dismissWatch(AppModel& model, const UUID& entryID) {
    const auto& chat = model.state().chat;
    if (std::none_of(chat.begin(), chat.end(), [&](const ChatEntry& entry) { return entry.id == entryID; }))
        return;
    // The entry itself stays in the chat. Both fields are cleared together, so no edit marker is
    // left behind without its proposal.
    model.updateState(Aspect::chat, [&](WorkspaceState& state) {
        for (auto& entry : state.chat)
            if (entry.id == entryID) {
                entry.watchProposal.reset();
                entry.watchEditOf.reset();
            }
    });
    model.save();
}

} // namespace brevant::views::bridge
