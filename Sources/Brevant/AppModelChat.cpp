// Chat questions: the one chat request that answers a question from the
// knowledge base (a ranked local search, refined by an AI search plan, or the
// images or attachment text of given messages), the follow-ups under an
// answer, and the topic the chat proposes to watch.

#include "AppModel.h"
#include "AppModelInternal.h"

#include "AnswerBlocks.h"
#include "Platform/Text.h"

#include <QCoreApplication>
#include <QSysInfo>

#include <algorithm>

namespace brevant {

namespace {

// Turns a stop into an exception, so one catch block in answerQuestion ends the request as
// stopped. It is called after waits because a result may still arrive after Stop was pressed. A
// null task counts as not stopped.
void throwIfStopped(const TaskHandle& task) {
    if (task && task->isCancelled()) throw Cancelled();
}

// Text placed inside one of the search plan's data blocks cannot end it.
std::string asPlanData(std::string_view value) {
    return neutralisingClosingTags(value, {"question", "recent", "watch_topics"});
}

std::vector<std::string> asPlanData(std::vector<std::string> values) {
    for (auto& value : values)
        value = asPlanData(value);
    return values;
}

} // namespace

// ---- Asking ----

void AppModel::ask(std::optional<std::string> typed, std::optional<std::vector<MailMessage>> imagesFrom,
                   std::optional<std::vector<MailMessage>> attachmentsFrom,
                   std::optional<std::int64_t> days) {
    // Without a typed text the composer's content is asked. Trimming comes first, so a text of
    // spaces alone counts as empty and asks nothing.
    std::string question = text::trimmed(typed ? *typed : composer_);
    // One question runs at a time: asking_ holds a status from here until answerQuestion clears
    // it, and a question asked in between is ignored.
    if (question.empty() || asking_) return;
    // An empty message list alone does not refuse the question: with an account present it goes
    // on, since answerQuestion waits for the whole mail first.
    if (messages_->empty() && state_.accounts.empty()) {
        setSettingsRequested(true);
        setNotice(chat::kNothingToAsk);
        return;
    }
    setDestination(Destination::ask);
    // Follow-ups that bring messages or a number of days leave a half-written question in the
    // composer. watchTopic passes none of these, so it clears the composer like a typed question.
    if (!imagesFrom && !attachmentsFrom && !days) setComposer("");

    chat::ChatRequest request;
    request.question = question;
    request.imagesFrom = std::move(imagesFrom);
    request.attachmentsFrom = std::move(attachmentsFrom);
    request.days = days;
    // The history is chosen on a worker: it looks the cited messages up.
    request.chatBefore = state_.chat;
    // Compared with generation_ after the waits, to notice that another workspace was opened
    // meanwhile.
    request.generation = generation_;
    // The entry is added after chatBefore was taken, so the question is not part of its own
    // history. The text can be moved because the request already has its copy.
    ChatEntry entry("user", std::move(question), {}, false, std::nullopt, clock());
    // Read before the entry is moved into the chat. answerQuestion looks for this ID at the end to
    // see whether the question is still there.
    request.entryID = entry.id;
    state_.chat.push_back(std::move(entry));
    mark(Aspect::chat);
    save();

    // Set before the task is spawned, so the guard above already holds when the task starts.
    setAsking(chat::searchingStatus(messages_->size()));
    // Not automatic: the budget gate lets the request through while usage is near the limit and
    // refuses it only once the limit is reached.
    auto task = ModelTask::make(false);
    chatTask_ = task;
    spawn(task, [this, request = std::move(request)](TaskHandle task) {
        return answerQuestion(std::move(task), request);
    });
}

// Only asks for the stop. answerQuestion still has to notice it, add the stopped entry and clear
// the status, so a new question is ignored until then.
void AppModel::stopAsking() {
    if (chatTask_) chatTask_->cancel();
}

// The status text is also the busy flag: no value means that no question is running and ask may
// start one.
void AppModel::setAsking(std::optional<std::string> status) {
    asking_ = std::move(status);
    mark(Aspect::chat);
}

// Gathers evidence, integrations and the answer in turn, and reaches its end with either an
// outcome or a failure. After a wait, current() is checked before the stop: a changed workspace
// gets no entry at all, while a stop in the same workspace writes one.
QCoro::Task<void> AppModel::answerQuestion(TaskHandle task, chat::ChatRequest request) {
    const UUID generation = request.generation;
    // A request that outlives its workspace changes nothing of the next one.
    auto current = [this, generation] { return generation == generation_; };
    // Refers to the coroutine's own request, so it stays valid across the waits. Only chatBefore
    // is moved out of the request; the question must stay in place.
    const std::string& question = request.question;
    std::optional<ChatEntry> outcome;
    std::exception_ptr failure;
    try {
        // Questions are answered from the whole mailbox.
        co_await wholeMail(task);
        // Captures the shared pointer, so the worker keeps reading the same list even if the model
        // replaces messages_ meanwhile.
        auto pickHistory = [chat = std::move(request.chatBefore), messages = messages_](std::stop_token) {
            return chat::history(chat, *messages);
        };
        std::vector<ChatEntry> history = co_await onWorker(task, pickHistory);
        if (!current()) co_return;
        throwIfStopped(task);

        // 1. The evidence.
        std::vector<MailMessage> evidence;
        std::optional<MailSearchSummary> summary;
        std::map<std::string, std::vector<MailImage>> images;
        std::map<std::string, std::string> attachmentText;
        if (request.imagesFrom) {
            setAsking(chat::kDownloadingImages);
            std::size_t inHand = 0;
            for (const auto& message : *request.imagesFrom) {
                // Tested before each download, so the message that passes the limit keeps all its
                // images and later ones are skipped. With a limit of 10, a message of 4 after 9
                // gives 13, and nothing more is downloaded.
                if (inHand > chat::kImagesInHand) continue;
                auto content = co_await original(message, task);
                if (!current()) co_return;
                throwIfStopped(task);
                // A message whose original can't be had is passed over. The question fails only if
                // no message at all gave an image.
                if (!content) continue;
                // Counted before the next line moves the images away.
                inHand += content->images.size();
                images[message.id] = std::move(content->images);
            }
            if (inHand == 0) throw BrevantError(chat::kNoImages);
            setAsking(chat::kLookingAtImages);
            // All given messages are evidence, including those that gave no image.
            evidence = *request.imagesFrom;
        } else if (request.attachmentsFrom) {
            setAsking(chat::kDownloadingAttachments);
            for (const auto& message : *request.attachmentsFrom) {
                auto content = co_await original(message, task);
                if (!current()) co_return;
                throwIfStopped(task);
                if (!content) continue;
                std::string read = content->attachmentText();
                // Messages without readable text get no entry, so an empty map below means that
                // nothing could be read.
                if (!read.empty()) attachmentText[message.id] = std::move(read);
            }
            if (attachmentText.empty()) throw BrevantError(chat::kNoAttachmentText);
            setAsking(chat::kReadingAttachments);
            evidence = *request.attachmentsFrom;
        } else {
            // The first search runs without a plan. Its summary helps decide whether an AI search
            // plan is worth a request.
            MailSearchResult result = co_await searchEvidence(question, std::nullopt, task);
            if (!current()) co_return;
            throwIfStopped(task);
            if (chat::wantsPlan(request.days, state_.preferences, question, result.summary)) {
                setAsking(chat::kChoosingTerms);
                auto plan = co_await searchPlan(question, history, task);
                if (!current()) co_return;
                throwIfStopped(task);
                // No plan is not an error: the result of the first search is then used.
                if (plan) {
                    // Days given by the caller win over the plan's. A question from searchWider
                    // thus keeps kWiderDays whatever the plan proposes.
                    SearchPlan refined{plan->terms, request.days ? request.days : plan->days, plan->sender};
                    result = co_await searchEvidence(question, refined, task);
                    if (!current()) co_return;
                    throwIfStopped(task);
                }
            }
            evidence = std::move(result.messages);
            summary = std::move(result.summary);
            setAsking(summary->kind == MailSearchSummary::Kind::recent ? chat::kReadingRecent
                                                                       : chat::kReadingResults);
        }

        // 2. Integrations tagged with "@".
        IntegrationRuns integrations = co_await integrationRuns(question, task);
        if (!current()) co_return;
        throwIfStopped(task);
        // A single problem with a tag ends the question here, before the answer's AI request is
        // made.
        if (!integrations.problems.empty()) throw BrevantError(text::join(integrations.problems, " "));
        if (!integrations.runs.empty()) setAsking(chat::workingWithStatus(integrations.runs));

        // 3. The AI request.
        std::vector<std::string> samples = co_await styleSamples(task);
        if (!current()) co_return;
        throwIfStopped(task);
        AIRequest ai;
        ai.question = question;
        // Only the search path sets a summary. For images and attachments the total is the size of
        // the message list.
        ai.total = summary ? summary->indexedCount : static_cast<std::int64_t>(messages_->size());
        ai.messages = std::move(evidence);
        ai.preferences = state_.preferences;
        ai.history = std::move(history);
        ai.allowDraft = true;
        auto own = ownAddresses();
        ai.sendingAddresses.assign(own.begin(), own.end());
        ai.styleSamples = std::move(samples);
        ai.searchSummary = summary;
        ai.watchTopics = chat::answerTopics(state_.watches);
        ai.images = std::move(images);
        ai.attachmentText = std::move(attachmentText);
        ai.tools = std::move(integrations.runs);
        AIAnswer answer = co_await askAI("chat", std::move(ai), task);
        if (!current()) co_return;

        // 4. The answer's entry; an answer that arrives after Stop is dropped.
        throwIfStopped(task);
        ChatEntry entry = chat::answerEntry(answer, summary, clock());
        auto step = chat::applyWatchBlock(entry, answer.text, question, state_.watches, clock());
        // This takes a second AI request. If it fails, proposeWatch returns no topic and the
        // answer is still kept.
        if (step.propose) {
            auto proposed = co_await proposeWatch(question, entry.text, task);
            if (!current()) co_return;
            throwIfStopped(task);
            chat::settleProposal(entry, std::move(proposed), answer.text);
        }
        chat::finishEntry(entry, answer.text);
        outcome = std::move(entry);
    } catch (...) {
        // Kept rather than handled here, so success, failure and stop share the steps below.
        failure = std::current_exception();
    }
    if (!current()) co_return;
    if (failure) {
        // Both are checked because a stop can surface as some other error. The user then reads
        // that it was stopped, not that error's text.
        bool stopped = task->isCancelled() || isCancellation(failure);
        outcome = chat::failedEntry(stopped ? chat::kStopped : describe(failure), clock());
    }
    // 5. Kept only while the question is still in the chat (it may have been cleared).
    bool asked = std::any_of(state_.chat.begin(), state_.chat.end(),
                             [&](const ChatEntry& entry) { return entry.id == request.entryID; });
    if (asked && outcome) {
        state_.chat.push_back(std::move(*outcome));
        mark(Aspect::chat);
        save();
    }
    // 6. The request is over.
    setAsking(std::nullopt);
    // Cleared only if it is still this task, so the handle of another one is never dropped.
    if (chatTask_ == task) chatTask_.reset();
}

QCoro::Task<AppModel::IntegrationRuns> AppModel::integrationRuns(std::string question, TaskHandle task) {
    auto servers = state_.mcpServers.value_or(std::vector<MCPServer>{});
    MCPMentions::Resolved tagged = MCPMentions::resolve(question, servers);
    IntegrationRuns found;
    // Problems come back alone: if one tag can't be resolved, no integration is run, not even
    // those that were found.
    if (!tagged.problems.empty()) {
        found.problems = std::move(tagged.problems);
        co_return found;
    }
    if (tagged.servers.empty()) co_return found;
    found.runs = co_await mcpRuns(std::move(tagged.servers), task);
    co_return found;
}

// Every AI request of the chat passes here, and the feature name is what its usage is recorded
// under. The call must run on a worker: the metered client blocks its thread until the main thread
// has answered, so on the main thread it would wait for itself.
QCoro::Task<AIAnswer> AppModel::askAI(std::string feature, AIRequest request, TaskHandle task) {
    AIClient client = metered(std::move(feature), task);
    auto call = [client = std::move(client), request = std::move(request),
                 answerAI = environment_.answerAI](std::stop_token stop) {
        // A function set in the environment takes the place of the client's own answer and is
        // handed the same metered client.
        return answerAI ? answerAI(client, request, stop) : client.answer(request, stop);
    };
    AIAnswer answer = co_await onWorker(task, call);
    co_return answer;
}

// ---- Evidence ----

QCoro::Task<MailSearchResult> AppModel::searchEvidence(std::string question, std::optional<SearchPlan> plan,
                                                       TaskHandle task) {
    if (!database_) throw BrevantError(chat::kIndexUnavailable);
    // The earlier source IDs are collected here on the model's side, so the worker doesn't touch
    // state_.
    auto search = [database = database_, question = std::move(question),
                   ids = chat::previousSourceIDs(state_.chat), plan = std::move(plan)](std::stop_token) {
        return database->with(
            [&](MailDatabase& base) { return base.chatEvidence(question, ids, chat::kEvidenceLimit, plan); });
    };
    MailSearchResult result = co_await onWorker(task, search);
    co_return result;
}

QCoro::Task<std::optional<SearchPlan>> AppModel::searchPlan(std::string question,
                                                            std::vector<ChatEntry> history, TaskHandle task) {
    // Earlier answers and topics were written from mail: they stay inside their blocks.
    auto recent = asPlanData(chat::recentTurns(history));
    auto topics = asPlanData(chat::planTopics(state_.watches));
    AIRequest request;
    // The question is neutralised too, since its text goes into a block like the others.
    request.question = SearchPlan::prompt(asPlanData(question), recent, topics);
    request.total = static_cast<std::int64_t>(messages_->size());
    request.preferences = state_.preferences;
    AIAnswer answer;
    try {
        // This request passes the budget gate by itself and is recorded apart from the answer it
        // prepares.
        answer = co_await askAI("search terms", std::move(request), task);
    } catch (...) {
        // Any failure means no plan, even a refusal by the budget gate. A stop is swallowed here
        // as well, and the caller's throwIfStopped after the wait picks it up.
        co_return std::nullopt;
    }
    co_return SearchPlan::parse(answer.text);
}

QCoro::Task<std::vector<std::string>> AppModel::styleSamples(TaskHandle task) {
    // ownMail() is evaluated before the worker starts; the list is shared with the worker, not
    // searched on the main thread.
    auto pick = [messages = messages_, own = ownMail()](std::stop_token) {
        return chat::styleSamples(*messages, own);
    };
    std::vector<std::string> samples = co_await onWorker(task, pick);
    co_return samples;
}

// ---- Topic proposals ----

QCoro::Task<std::optional<Watch>> AppModel::proposeWatch(std::string asked, std::string reply,
                                                         TaskHandle task) {
    AIRequest request;
    request.question = chat::topicProposalPrompt(asked, reply, state_.watches);
    request.total = static_cast<std::int64_t>(messages_->size());
    request.preferences = state_.preferences;
    AIAnswer answer;
    try {
        answer = co_await askAI("topic proposal", std::move(request), task);
    } catch (...) {
        // The answer is already there, so a failed proposal costs only the topic. As in
        // searchPlan, the caller checks for a stop itself.
        co_return std::nullopt;
    }
    co_return WatchProposal::extract(answer.text, state_.watches, clock());
}

// ---- Follow-ups under an answer ----

const MailMessage* AppModel::indexedMessage(const Source& source) const {
    // The pointer returned points into this list, so callers use it at once or copy the message.
    const auto& list = *messages_;
    // The list is newest first: a cited message is looked for among those of
    // its date, without a pass over the whole mailbox.
    if (indexedList_.lock() != messages_) {
        // The order is checked once for each list and remembered until messages_ points to another
        // one. Equal dates count as sorted.
        newestFirst_ =
            std::is_sorted(list.begin(), list.end(),
                           [](const MailMessage& a, const MailMessage& b) { return a.date > b.date; });
        // Held weakly, so remembering the list does not keep a replaced one in memory.
        indexedList_ = messages_;
    }
    if (newestFirst_ && source.date) {
        // Finds the first message that is not newer than the source. For dates 9, 7, 7, 4 and a
        // source of 7 it lands on the first 7; the loop then compares the IDs of both and stops at
        // 4.
        auto at = std::lower_bound(list.begin(), list.end(), *source.date,
                                   [](const MailMessage& message, Date date) { return message.date > date; });
        for (; at != list.end() && at->date == *source.date; ++at)
            if (at->id == source.id) return &*at;
        // A message keeps the date it was cited with: it is no longer indexed.
        return nullptr;
    }
    // The full pass remains for a list out of order or a source without a date.
    for (const auto& message : list)
        if (message.id == source.id) return &message;
    return nullptr;
}

// Returns copies in the order of the sources, as a question keeps them while it runs. Sources that
// are no longer indexed are left out.
std::vector<MailMessage> AppModel::citedMessages(const ChatEntry& entry) const {
    std::vector<MailMessage> cited;
    for (const auto& source : entry.sources)
        if (const MailMessage* message = indexedMessage(source)) cited.push_back(*message);
    return cited;
}

bool AppModel::mayHaveAttachments(const MailMessage& message) {
    // A guess made without downloading: a lone "invite.ICS" doesn't count, but with "see attached"
    // in the body the message does. If the guess is wrong, the question ends with
    // kNoAttachmentText.
    for (const auto& name : message.attachments)
        if (!text::endsWith(text::lowercased(name), ".ics")) return true;
    return text::contains(text::lowercased(message.body), "attach");
}

bool AppModel::hasImages(const ChatEntry& entry) const {
    if (isDemo_) return false;
    for (const auto& source : entry.sources)
        if (const MailMessage* message = indexedMessage(source);
            message && message->imageCount.value_or(0) > 0)
            return true;
    return false;
}

bool AppModel::hasAttachments(const ChatEntry& entry) const {
    if (isDemo_) return false;
    for (const auto& source : entry.sources)
        if (const MailMessage* message = indexedMessage(source); message && mayHaveAttachments(*message))
            return true;
    return false;
}

void AppModel::lookAtImages(const ChatEntry& entry) {
    std::vector<MailMessage> withImages;
    // The messages are copies made for this loop, so they can be moved out.
    for (auto& message : citedMessages(entry))
        if (message.imageCount.value_or(0) > 0) withImages.push_back(std::move(message));
    if (withImages.empty()) return;
    ask(chat::kLookAtImages, std::move(withImages));
}

void AppModel::readAttachments(const ChatEntry& entry) {
    std::vector<MailMessage> withFiles;
    // Messages past the cap are dropped, so the first ones cited are the ones read.
    for (auto& message : citedMessages(entry))
        if (mayHaveAttachments(message) && withFiles.size() < chat::kMaxAttachmentMessages)
            withFiles.push_back(std::move(message));
    if (withFiles.empty()) return;
    ask(chat::kReadAttachments, std::nullopt, std::move(withFiles));
}

void AppModel::searchWider(const ChatEntry& entry) {
    const auto& chat = state_.chat;
    auto at = std::find_if(chat.begin(), chat.end(), [&](const ChatEntry& e) { return e.id == entry.id; });
    if (at == chat.end()) return;
    // Steps back before looking, so the entry itself is skipped and the first entry of the chat is
    // still reached. The nearest earlier user entry is the question that gets repeated.
    for (auto earlier = at; earlier != chat.begin();) {
        --earlier;
        if (earlier->role != "user") continue;
        // The text is copied into the argument before ask adds to the chat. That addition can
        // invalidate the iterators, so the loop must end right after.
        ask(earlier->text, std::nullopt, std::nullopt, chat::kWiderDays);
        return;
    }
}

void AppModel::watchTopic(const std::string& title, const std::string& detail) {
    // Done before asking, so the chat is shown even when ask ignores the topic because another
    // question is running.
    setDestination(Destination::ask);
    ask(chat::watchTopicQuestion(title, detail));
}

void AppModel::startFeedback() {
    QString version = QCoreApplication::applicationVersion();
    std::string shown = version.isEmpty() ? "development build" : version.toStdString();
    // Only fills the composer, replacing what was there; nothing is asked until the user sends it.
    setComposer(
        chat::feedbackText(BREVANT_SUPPORT_ADDRESS, shown, QSysInfo::prettyProductName().toStdString()));
    setDestination(Destination::ask);
}

} // namespace brevant
