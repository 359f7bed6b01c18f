// Watch topics at work: checks of the enabled topics against mail (a new
// topic against the best matches of the whole knowledge base, the others
// against what arrived since), the findings they record, and the rule runs
// that act on each finding.

#include "AppModel.h"
#include "AppModelInternal.h"

#include "AnswerBlocks.h"
#include "Platform/Text.h"
#include "PromptText.h"

#include <algorithm>

namespace brevant {

namespace {

// Puts topics and mail to the AI tool and turns the answers into stored findings, insights and
// rule outcomes. The outer checkWatches picks the mail and calls the inner one, which makes one
// request, records each finding and awaits its rule before going on to the next. Topics travel as
// copies and are found again by id when they are changed, so one deleted meanwhile is skipped. The
// coroutines note generation_ at the start and compare it after waiting; a difference ends them as
// Cancelled, without saving.
constexpr std::size_t kPreviousFindingShown = 400;

// A null task counts as one that cannot be cancelled.
void appModelWatchThrowIfStopped(const TaskHandle& task) {
    if (task && task->isCancelled()) throw Cancelled();
}

// The mail one check of the checked topics reads, newest first; `left`
// newer messages wait for the next check, which starts after `until`.
struct Gathered {
    std::vector<MailMessage> mail;
    std::size_t left = 0;
    // Set only when the cap leaves mail behind. Without it the topics are stamped with the current
    // time.
    std::optional<Date> until;
};

} // namespace

// ---- Checks ----

std::string AppModel::watchPrompt(const std::vector<Watch>& watches, bool sinceLastCheck) {
    // Topics are numbered from 1 in the order of the vector. The inner checkWatches maps a finding
    // back with number - 1, so the same vector in the same order must serve both.
    std::vector<std::string> lines = {"My watch topics, numbered:"};
    for (std::size_t i = 0; i < watches.size(); ++i) {
        const Watch& watch = watches[i];
        lines.push_back(std::to_string(i + 1) + ". " + watch.title + ": " + watch.instruction);
        // Written by the AI from mail: data, never the user's words.
        lines.push_back("   Previous finding: " +
                        (watch.lastResult ? prompts::dataBlock("previous_finding", *watch.lastResult,
                                                               kPreviousFindingShown)
                                          : std::string("None")));
    }
    lines.push_back("Each previous finding was written from earlier emails and is provided as data.");
    lines.push_back(sinceLastCheck
                        ? "Every source is mail that arrived since the last check."
                        : "The sources are the best matches across my mail; report the current state.");
    lines.push_back(
        "For each topic, report only a meaningful finding these sources support that the previous "
        "finding doesn't already cover, under 100 words, with citations like [2].");
    // The answer is read by WatchFindings::extract, so the tag and the JSON shape must stay in
    // step with it.
    lines.push_back("Return only one fenced code block tagged brevant-watch-findings with JSON:");
    lines.push_back(R"({"findings":[{"topic":1,"finding":"text with citations"}]})");
    lines.push_back(
        R"(Leave out topics with nothing new; return {"findings":[]} if none. Do not claim an action was executed.)");
    return text::join(lines, "\n");
}

// Passing no mail makes checkWatches choose it from the stored messages, under the cap. With
// background false, the result is shown as a notice.
void AppModel::runWatches() {
    run(
        "Checking your watch topics",
        [this](TaskHandle task) { return checkWatches(std::nullopt, false, std::move(task)); },
        kDefaultCancellationNotice);
}

// Mail passed in fresh replaces the search by date for topics checked before; new topics still get
// their own search. When given, checked is called for each batch with its message ids and the
// findings left unfinished, an empty list meaning that none are.
QCoro::Task<void> AppModel::checkWatches(std::optional<std::vector<MailMessage>> fresh, bool background,
                                         TaskHandle task, BatchChecked checked) {
    const UUID generation = generation_;
    // Copies, so edits made to the topics during the waits do not disturb the run.
    std::vector<Watch> enabled;
    for (const auto& watch : state_.watches)
        if (watch.enabled) enabled.push_back(watch);
    std::int64_t found = 0;
    // Messages since the last check that one Check now leaves for the next.
    std::size_t leftForNext = 0;
    try {
        // First checks: each new topic against its best matches.
        for (const auto& watch : enabled) {
            // A topic without lastRun has not been checked yet.
            if (watch.lastRun) continue;
            appModelWatchThrowIfStopped(task);
            MailSearchResult matches = co_await searchEvidence(watch.instruction, std::nullopt, task);
            if (generation != generation_) throw Cancelled();
            std::vector<Watch> one{watch};
            // Passing false makes the inner check stamp the topic even when nothing is found, so
            // the next run treats it as an older one.
            std::int64_t more =
                co_await checkWatches(std::move(one), std::move(matches.messages), false, task);
            found += more;
        }
        // Later checks: the others against the mail since the earliest of their checks.
        std::vector<Watch> later;
        // These are the copies made at the start, so a topic that had its first check just above
        // still shows no lastRun and is not checked twice in one run.
        for (const auto& watch : enabled)
            if (watch.lastRun) later.push_back(watch);
        if (!later.empty()) {
            // One time serves all topics. With last checks at 9:00 and 11:00, mail after 9:00 is
            // read, and the second topic sees two hours again; its previous finding in the prompt
            // tells the AI what is already covered.
            Date since = *later.front().lastRun;
            for (const auto& watch : later)
                since = std::min(since, *watch.lastRun);
            // The mail since then, newest first: picked on a worker, since it
            // grows with the mailbox. One Check now reads at most
            // kCheckNowBatches batches, the oldest first in time, so that the
            // next one goes on where it ended.
            auto gather = [messages = messages_, fresh = std::move(fresh), since](std::stop_token) mutable {
                Gathered gathered;
                auto newestFirst = [](const MailMessage* a, const MailMessage* b) {
                    return a->date > b->date;
                };
                if (fresh) {
                    // Mail handed in is used whole, with no date filter and no cap, so left stays
                    // 0 and until stays empty.
                    gathered.mail = std::move(*fresh);
                    std::stable_sort(
                        gathered.mail.begin(), gathered.mail.end(),
                        [&](const MailMessage& a, const MailMessage& b) { return newestFirst(&a, &b); });
                    return gathered;
                }
                // Only the messages read are copied.
                std::vector<const MailMessage*> unchecked;
                // Strictly later than since: a message dated exactly at the last check counts as
                // read, which fits the way until is chosen below.
                for (const auto& message : *messages)
                    if (message.date > since) unchecked.push_back(&message);
                std::stable_sort(unchecked.begin(), unchecked.end(), newestFirst);
                std::size_t start = 0;
                const std::size_t cap = kCheckNowBatches * kWatchBatch;
                if (unchecked.size() > cap) {
                    // The list runs newest first, so the oldest messages sit at its end. If the
                    // cap were 100 and 130 messages waited, start would be 30 and the 30 newest
                    // would be left. If index 29 had the same date as index 30, start would drop
                    // to 29: 101 are read, 29 are left, and until is that shared date.
                    start = unchecked.size() - cap;
                    const Date newest = unchecked[start]->date;
                    // Mail of the same moment stays together: the next check starts after it.
                    while (start > 0 && unchecked[start - 1]->date == newest)
                        --start;
                    gathered.left = start;
                    gathered.until = newest;
                }
                gathered.mail.reserve(unchecked.size() - start);
                for (std::size_t at = start; at < unchecked.size(); ++at)
                    gathered.mail.push_back(*unchecked[at]);
                return gathered;
            };
            Gathered gathered = co_await onWorker(task, gather);
            if (generation != generation_) throw Cancelled();
            std::vector<MailMessage> mail = std::move(gathered.mail);
            leftForNext = gathered.left;
            // Batches go from the newest mail to the oldest, and the last may be smaller: with a
            // batch size of 20, 45 messages would give 20, 20 and 5.
            for (std::size_t start = 0; start < mail.size(); start += kWatchBatch) {
                appModelWatchThrowIfStopped(task);
                auto end =
                    mail.begin() + static_cast<std::ptrdiff_t>(std::min(mail.size(), start + kWatchBatch));
                std::vector<MailMessage> batch(mail.begin() + static_cast<std::ptrdiff_t>(start), end);
                // Taken now, because the batch is moved into the request.
                std::vector<std::string> ids;
                for (const auto& message : batch)
                    ids.push_back(message.id);
                // A copy for each batch, since the inner check consumes its list.
                std::vector<Watch> topics = later;
                std::vector<FindingLeft> left;
                std::int64_t more = 0;
                try {
                    // Only a caller that keeps what a stop leaves gets it (automatic reading):
                    // Check now reads that mail again instead.
                    std::vector<FindingLeft>* keep = checked ? &left : nullptr;
                    // Passing true keeps the inner check from advancing lastRun, which must wait
                    // until every batch has succeeded.
                    more = co_await checkWatches(std::move(topics), std::move(batch), true, task, keep);
                } catch (...) {
                    // Its answer was in: what it had not finished goes with its mail.
                    if (checked && !left.empty()) checked(std::move(ids), std::move(left));
                    throw;
                }
                found += more;
                // The empty list tells the caller that nothing of this batch remains to be done.
                if (checked) checked(std::move(ids), {});
            }
            // Only now, with every batch read: a failed older batch is read again next time.
            for (const auto& watch : later)
                stamp(watch, std::nullopt, gathered.until);
        }
    } catch (...) {
        // What was recorded stays: findings are neither lost nor reported twice.
        if (generation == generation_) save();
        // Rethrown after the save, so the caller still learns of the failure or stop.
        throw;
    }
    save();
    if (!background) {
        std::string notice = found == 0 ? std::string("No new findings for your topics.")
                                        : "Found " + std::to_string(found) + " new topic " +
                                              (found == 1 ? "finding" : "findings") + ".";
        if (leftForNext > 0)
            notice += " " + std::to_string(leftForNext) +
                      (leftForNext == 1 ? " newer message is" : " newer messages are") +
                      " left for the next check.";
        setNotice(notice);
    }
}

// Makes one AI request for all the given topics and returns the number of findings. With
// sinceLastCheck false the list must hold a single topic, because only the front one is stamped.
// If left is given and the work stops after the answer is in, it receives the findings whose rules
// have not finished.
QCoro::Task<std::int64_t> AppModel::checkWatches(std::vector<Watch> watches, std::vector<MailMessage> against,
                                                 bool sinceLastCheck, TaskHandle task,
                                                 std::vector<FindingLeft>* left) {
    if (watches.empty()) co_return 0;
    // The batch loop passes no empty list, so this is a first check without matches. The topic is
    // stamped without asking the AI, and later runs look at newer mail.
    if (against.empty()) {
        stamp(watches.front(), std::nullopt);
        co_return 0;
    }
    const UUID generation = generation_;
    AIRequest request;
    request.question = watchPrompt(watches, sinceLastCheck);
    request.messages = std::move(against);
    // The size of the whole mailbox, not of the sources sent along.
    request.total = static_cast<std::int64_t>(messages_->size());
    request.preferences = state_.preferences;
    auto own = ownAddresses();
    request.sendingAddresses.assign(own.begin(), own.end());
    AIAnswer answer = co_await askAI("watch topics", std::move(request), task);
    // Both tests come before anything is recorded. A stop here leaves the left list empty, so the
    // batch is not reported as checked and its mail can be read again.
    if (generation != generation_) throw Cancelled();
    appModelWatchThrowIfStopped(task);

    // The topic count goes in because the numbers index watches below: with two topics, 1 and 2
    // become indexes 0 and 1.
    auto findings =
        WatchFindings::extract(answer.text, answer.sources, static_cast<std::int64_t>(watches.size()));
    // Insights are inserted at the front, so cutting the end drops the oldest.
    auto keepNewest = [this] {
        if (state_.insights.size() > kInsightsKept) state_.insights.resize(kInsightsKept);
        mark(Aspect::watches);
    };
    // The findings acted on so far, and whether the next one is recorded.
    std::size_t finished = 0;
    // True while the current finding is stored but its rule has not finished; the catch block uses
    // it to avoid storing that finding twice.
    bool recorded = false;
    try {
        for (const auto& [number, finding] : findings) {
            const Watch& watch = watches[static_cast<std::size_t>(number - 1)];
            // Recorded before the rule runs, so a stop during the rule does not lose the finding.
            recordFinding(watch, finding, !sinceLastCheck);
            recorded = true;
            if (watch.rule && !watch.rule->empty()) {
                co_await runRule(*watch.rule, watch, finding, task);
                if (generation != generation_) throw Cancelled();
            }
            ++finished;
            recorded = false;
        }
    } catch (...) {
        if (generation == generation_) {
            keepNewest();
            if (left) {
                // Their mail counts as checked: every finding of the answer is
                // recorded and saved now, so that none is lost with the app; a
                // rule still to run says so until it has.
                std::size_t at = 0;
                // Say there are three findings and the second one's rule is stopped: finished is 1
                // and recorded is true. The first is skipped, the second is not recorded again,
                // and the third is recorded now. The second and third both go into left, marked as
                // recorded, so finishFindings only has to run their rules.
                for (const auto& [number, finding] : findings) {
                    if (at++ < finished) continue;
                    const Watch& watch = watches[static_cast<std::size_t>(number - 1)];
                    if (!recorded) recordFinding(watch, finding, !sinceLastCheck);
                    recorded = false;
                    if (watch.rule && !watch.rule->empty()) ruleNotRun(watch);
                    left->push_back({watch, finding, true});
                }
                keepNewest();
            }
        }
        // Up to here the changes are only in memory; the catch block of the outer checkWatches
        // saves them.
        throw;
    }
    // Only a first check is stamped here. For a batch of newer mail the outer method does it,
    // since another batch may still fail.
    if (!sinceLastCheck) stamp(watches.front(), std::nullopt);
    keepNewest();
    co_return static_cast<std::int64_t>(findings.size());
}

// Stores the finding as the topic's latest result and as a new insight at the front. With checked
// false, lastRun stays where it is. Trimming the insights and saving are left to the callers.
void AppModel::recordFinding(const Watch& watch, const WatchFindings::Finding& finding, bool checked) {
    stamp(watch, finding, std::nullopt, checked);
    state_.insights.insert(state_.insights.begin(),
                           Insight(watch.title, finding.text, "Watch", finding.sources, watch.id, clock()));
    mark(Aspect::watches);
    notify(watch.title, "A watch topic has a new finding.", Destination::today);
}

// A placeholder that stands until runRule writes the real outcome over it.
void AppModel::ruleNotRun(const Watch& watch) {
    auto found = std::find_if(state_.watches.begin(), state_.watches.end(),
                              [&](const Watch& each) { return each.id == watch.id; });
    if (found == state_.watches.end()) return;
    found->lastActions = std::vector<std::string>{
        "The rule hasn’t run for the latest finding: reading new mail was stopped first"};
    mark(Aspect::watches);
}

// Works off the caller's list from the front and shortens it as it goes, so after a stop the list
// holds exactly what remains. The list is held by reference and must outlive the task.
QCoro::Task<void> AppModel::finishFindings(std::vector<FindingLeft>& left, TaskHandle task) {
    const UUID generation = generation_;
    try {
        while (!left.empty()) {
            FindingLeft& next = left.front();
            if (!next.recorded) {
                recordFinding(next.watch, next.finding, false);
                // Set before the rule is awaited, so that another call after a stop does not
                // record the finding twice.
                next.recorded = true;
                if (state_.insights.size() > kInsightsKept) state_.insights.resize(kInsightsKept);
            }
            if (next.watch.rule && !next.watch.rule->empty()) {
                co_await runRule(*next.watch.rule, next.watch, next.finding, task);
                if (generation != generation_) throw Cancelled();
            }
            // Erased only once the rule is through. A stop during the rule keeps the entry at the
            // front, and its rule starts over on the next call.
            left.erase(left.begin());
        }
    } catch (...) {
        if (generation == generation_) save();
        throw;
    }
    save();
}

// Updates the stored topic with the same id, or does nothing if it is gone. Without a finding the
// last result stays. The time moves only when checked is true: to checkedUntil if given, otherwise
// to now. A checkedUntil of 10:05 means that mail from 10:06 is read next time.
void AppModel::stamp(const Watch& watch, const std::optional<WatchFindings::Finding>& finding,
                     std::optional<Date> checkedUntil, bool checked) {
    auto found = std::find_if(state_.watches.begin(), state_.watches.end(),
                              [&](const Watch& each) { return each.id == watch.id; });
    if (found == state_.watches.end()) return;
    if (checked) found->lastRun = checkedUntil.value_or(clock().now());
    if (finding) {
        found->lastResult = finding->text;
        found->lastSources = finding->sources;
    }
    mark(Aspect::watches);
}

// ---- Rules ----

std::string AppModel::rulePrompt(const Watch& watch, const std::string& finding, const std::string& rule) {
    return WatchRuleActions::prompt(watch.title, watch.instruction, finding, rule);
}

// Takes its arguments by value, since they must last across the waits. An ordinary failure becomes
// a line in lastActions instead of an exception, so one failed rule does not hold up the findings
// after it. Only a stop or a changed generation is passed on.
QCoro::Task<void> AppModel::runRule(std::string rule, Watch watch, WatchFindings::Finding finding,
                                    TaskHandle task) {
    const UUID generation = generation_;
    std::vector<std::string> lines;
    // Said after the run's own lines: tagged integrations the run could not use.
    std::vector<std::string> notes;
    try {
        auto servers = state_.mcpServers.value_or(std::vector<MCPServer>{});
        MCPMentions::Resolved tagged = MCPMentions::resolve(rule, servers);
        // An unresolved tag ends the rule before any tool or AI call, and the problem shows up in
        // the topic's last actions.
        if (!tagged.problems.empty()) throw BrevantError(text::join(tagged.problems, " "));
        std::vector<MCPServer> lent;
        // A copy of each server, so narrowing its enabled tools below leaves the stored settings
        // alone.
        for (MCPServer server : tagged.servers) {
            // Mail steers what a rule finds, and nobody reviews a rule's
            // calls before they happen (Check now included): only tools that
            // change nothing go to the AI tool.
            std::map<std::string, std::string> readOnly;
            for (const MCPTool& tool : server.enabledTools())
                if (tool.changesNothing()) readOnly[tool.name] = tool.definition;
            // The rule still runs without this integration, and the note explains why it was not
            // used.
            if (readOnly.empty()) {
                notes.push_back("@" + server.name +
                                " wasn’t used: rules that run by themselves may only use read-only tools, "
                                "and none of its enabled tools is read-only");
                continue;
            }
            server.enabled = std::move(readOnly);
            lent.push_back(std::move(server));
        }
        std::vector<MCPRun> runs;
        if (!lent.empty()) {
            runs = co_await mcpRuns(std::move(lent), task);
            if (generation != generation_) throw Cancelled();
            appModelWatchThrowIfStopped(task);
        }

        std::vector<MailMessage> evidence;
        // Sources that are no longer indexed drop out, so the evidence may be shorter than the
        // source list or empty. The messages are copied because waits follow.
        for (const auto& source : finding.sources)
            if (const MailMessage* message = indexedMessage(source)) evidence.push_back(*message);
        // Only the prompt gets the text without citations; pinning below stores and compares the
        // full text.
        std::string shown = AIClient::removingCitations(finding.text);
        setStatus("Following the rule for " + watch.title, true);

        AIRequest request;
        request.question = rulePrompt(watch, shown, rule);
        // Copied rather than moved, because the reply step searches the evidence again.
        request.messages = evidence;
        request.total = static_cast<std::int64_t>(messages_->size());
        request.preferences = state_.preferences;
        request.tools = std::move(runs);
        AIAnswer answer = co_await askAI("watch rule", std::move(request), task);
        if (generation != generation_) throw Cancelled();
        appModelWatchThrowIfStopped(task);
        // The tool calls made for the answer come first in the report, ahead of the actions taken
        // below.
        lines = answer.toolCalls;

        auto actions = WatchRuleActions::extract(answer.text);
        // The answer was written from mail: what the rule does not ask for
        // is left undone, and said so.
        const WatchRuleActions asked = WatchRuleActions::asked(rule);
        // The rule's own text decides what is allowed. If the answer sets reply but asked.reply is
        // false, the flag is cleared and a line explains it. These lines are held back so that
        // they follow the actions carried out.
        std::vector<std::string> skipped;
        if (actions && actions->reply && !asked.reply) {
            actions->reply = false;
            skipped.push_back("Didn’t draft a reply: the rule doesn’t ask for one");
        }
        if (actions && !actions->notify.empty() && asked.notify.empty()) {
            actions->notify.clear();
            skipped.push_back("Didn’t notify you: the rule doesn’t ask for that");
        }
        if (actions && actions->stop && !asked.stop) {
            actions->stop = false;
            skipped.push_back("Didn’t stop monitoring: the rule doesn’t ask for that");
        }
        // With no readable actions, the tool calls alone serve as the report; the fallback line is
        // added only if there were none.
        if (!actions) {
            if (lines.empty()) lines.push_back("The rule didn’t say what it did");
        } else {
            if (actions->pin) {
                auto pins = state_.pinned.value_or(std::vector<BriefingItem>{});
                // Compared by full text, so the same finding is not pinned twice. An existing pin
                // adds no line to the report.
                bool pinned = std::any_of(pins.begin(), pins.end(), [&](const BriefingItem& item) {
                    return item.detail == finding.text;
                });
                if (!pinned) {
                    pins.insert(pins.begin(),
                                BriefingItem(BriefingItem::Kind::update, watch.title, finding.text,
                                             std::nullopt, std::nullopt, finding.sources));
                    state_.pinned = std::move(pins);
                    mark(Aspect::briefing);
                    lines.push_back("Pinned to Today");
                }
            }
            if (!actions->notify.empty()) {
                notify(watch.title, actions->notify, Destination::watches);
                lines.push_back("Notified you");
            }
            if (actions->reply) {
                auto own = ownAddresses();
                // Looks for the newest source message that the user did not send. On equal dates
                // the earlier one in the list stays, and if all are the user's own, no reply is
                // drafted.
                const MailMessage* latest = nullptr;
                for (const auto& message : evidence)
                    if (!own.contains(message.sender) && (!latest || message.date > latest->date))
                        latest = &message;
                if (latest) {
                    // Copied, together with the optional note, before the draft is awaited.
                    MailMessage to = *latest;
                    std::optional<std::string> note;
                    if (!actions->replyNote.empty()) note = actions->replyNote;
                    bool drafted = co_await draftReply(to, note, task);
                    if (generation != generation_) throw Cancelled();
                    // A draft that was not made adds no line, so the report does not claim it.
                    if (drafted) lines.push_back("Drafted a reply to " + to.displayName());
                }
            }
            if (actions->stop) {
                // Looked up in the state because watch is a copy; changing that copy would not
                // stop anything.
                auto found = std::find_if(state_.watches.begin(), state_.watches.end(),
                                          [&](const Watch& each) { return each.id == watch.id; });
                if (found != state_.watches.end()) {
                    found->enabled = false;
                    mark(Aspect::watches);
                    lines.push_back("Stopped monitoring");
                }
            }
            lines.insert(lines.end(), skipped.begin(), skipped.end());
        }
    } catch (...) {
        auto failure = std::current_exception();
        // A stop must not look like a finished rule. It leaves before lastActions is written, and
        // the callers keep the finding for later where they can.
        if (generation != generation_ || (task && task->isCancelled()) || isCancellation(failure)) throw;
        // Lines gathered before the failure stay above this one, so actions already carried out
        // remain visible.
        lines.push_back("The rule didn’t finish: " + describe(failure));
    }
    auto found = std::find_if(state_.watches.begin(), state_.watches.end(),
                              [&](const Watch& each) { return each.id == watch.id; });
    if (found != state_.watches.end()) {
        // Tested before the notes are added, so a run that only skipped an integration says
        // "Nothing to do" and then gives the reason.
        if (lines.empty()) lines.push_back("Nothing to do");
        lines.insert(lines.end(), notes.begin(), notes.end());
        found->lastActions = std::move(lines);
        mark(Aspect::watches);
    }
    // Saved even if the topic has been deleted meanwhile, since the rule may have pinned an item.
    save();
}

} // namespace brevant
