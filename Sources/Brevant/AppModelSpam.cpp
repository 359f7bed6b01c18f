// Spam: hiding a sender's mail or one message (and, when the user asked for
// it, moving received mail to the server's Junk folder), restoring it, the
// pruning of Today content whose sources are all hidden, and the spam list of
// the Settings window.

#include "AppModel.h"
#include "AppModelInternal.h"

#include "Platform/Text.h"

#include <algorithm>

namespace brevant {

// What one spam action changes in the knowledge base, and what follows.
struct AppModel::SpamChange {
    std::optional<std::string> sender;
    std::vector<std::string> messageIDs;
    bool spam = true;
    // The messages whose state changed (for a restored sender: found after the change).
    std::vector<MailMessage> messages;
    bool restoringSender = false;
    // Begins every banner.
    std::string label;
    // The contact page and the source view leave what was just hidden.
    std::optional<std::string> leavePerson;
    std::optional<std::string> closeSource;
};

namespace {

// A message named in a banner: its subject between typographic quotation marks.
std::string quoted(const std::string& subject) {
    return "\u201C" + subject + "\u201D";
}

} // namespace

void AppModel::markSpam(const Person& sender) {
    SpamChange change;
    change.sender = sender.email;
    change.spam = true;
    change.messages.assign(sender.messages.begin(), sender.messages.end());
    change.label = sender.name;
    change.leavePerson = sender.email;
    run("Marking " + sender.name + " as spam",
        [this, change](TaskHandle task) { return changeSpam(std::move(task), change); });
}

void AppModel::markSpam(const MailMessage& message) {
    SpamChange change;
    change.messageIDs = {message.id};
    change.spam = true;
    change.messages = {message};
    change.label = quoted(message.subject);
    change.closeSource = message.id;
    run("Marking the message as spam",
        [this, change](TaskHandle task) { return changeSpam(std::move(task), change); });
}

void AppModel::notSpam(const std::string& sender) {
    SpamChange change;
    change.sender = sender;
    change.spam = false;
    change.restoringSender = true;
    change.label = sender;
    run("Restoring " + sender,
        [this, change](TaskHandle task) { return changeSpam(std::move(task), change); });
}

void AppModel::notSpam(const MailMessage& message) {
    SpamChange change;
    change.messageIDs = {message.id};
    change.spam = false;
    change.messages = {message};
    change.label = quoted(message.subject);
    run("Restoring the message",
        [this, change](TaskHandle task) { return changeSpam(std::move(task), change); });
}

QCoro::Task<void> AppModel::changeSpam(TaskHandle task, SpamChange change) {
    auto generation = generation_;
    // The knowledge base's change and the reads that follow are not stopped
    // halfway: only the server work below honours Stop.
    if (auto database = database_) {
        auto write = [database, sender = change.sender, ids = change.messageIDs,
                      spam = change.spam](std::stop_token) {
            database->with([&](MailDatabase& base) { base.setSpam(sender, ids, spam); });
        };
        co_await onWorker(nullptr, write);
        if (generation != generation_) co_return;
        if (change.restoringSender) {
            auto restored = [database, sender = *change.sender](std::stop_token) {
                auto all = database->with([](MailDatabase& base) { return base.allMessages(); });
                std::erase_if(all, [&](const MailMessage& message) { return message.sender != sender; });
                return all;
            };
            change.messages = co_await onWorker(nullptr, restored);
            if (generation != generation_) co_return;
        }
    }
    if (change.leavePerson && selectedPerson_ == change.leavePerson) {
        selectedPerson_.reset();
        mark(Aspect::people);
    }
    if (change.closeSource && source_ && source_->id == *change.closeSource) {
        source_.reset();
        mark(Aspect::source);
    }
    co_await afterSpamChange(std::move(task), std::move(change.messages), std::move(change.label),
                             change.spam);
}

QCoro::Task<void> AppModel::afterSpamChange(TaskHandle task, std::vector<MailMessage> messages,
                                            std::string label, bool spam) {
    auto generation = generation_;
    auto reloaded = std::make_shared<const MessageList>();
    if (auto database = database_) {
        auto read = [database](std::stop_token) {
            return std::make_shared<const MessageList>(
                database->with([](MailDatabase& base) { return base.allMessages(); }));
        };
        reloaded = co_await onWorker(nullptr, read);
        if (generation != generation_) co_return;
    }
    replaceMessages(std::move(reloaded));
    if (spam) {
        co_await pruneHiddenSources();
        if (generation != generation_) co_return;
    }

    if (state_.preferences.moveSpamToJunk != true || isDemo_) {
        setNotice(label + (spam ? " is marked as spam and hidden in Brevant." : " is back in Brevant."));
        co_return;
    }

    // The server work, one account at a time in account order.
    std::set<std::string> own;
    for (const auto& address : ownAddresses())
        own.insert(text::lowercased(address));
    std::vector<std::string> destinations;
    std::vector<std::string> failures;
    auto accounts = state_.accounts;
    for (const auto& account : accounts) {
        if (!account.enabled) continue;
        std::vector<std::string> ids;
        for (const auto& message : messages)
            if (message.accountID == account.id && !own.contains(text::lowercased(message.sender)))
                ids.push_back(message.id);
        if (ids.empty()) continue;
        // Restoring asks only the hosted service: mail an IMAP server moved to Junk stays there.
        if (!spam && !account.isVeltro()) continue;
        try {
            auto work = [transport = environment_.transport, secrets = environment_.secrets, account, ids,
                         spam](std::stop_token stop) -> std::string {
                std::string secret = MailKeychain::read(account.id, "imap", *secrets);
                if (spam) return transport->moveToJunk(account, secret, ids, stop);
                transport->veltro.markSpam(account, secret, ids, false, stop);
                return "Veltro Inbox";
            };
            std::string destination = co_await onWorker(task, work);
            destinations.push_back(std::move(destination));
        } catch (...) {
            failures.push_back(account.email + ": " + describe(std::current_exception()));
        }
        if (generation != generation_) co_return;
    }

    std::sort(destinations.begin(), destinations.end());
    destinations.erase(std::unique(destinations.begin(), destinations.end()), destinations.end());
    std::string list = text::join(destinations, ", ");
    if (spam)
        setNotice(label + " is marked as spam" +
                  (destinations.empty() ? " and hidden in Brevant." : " and moved to " + list + "."));
    else
        setNotice(label + " is back in Brevant" +
                  (destinations.empty() ? ". If it’s in a Junk folder, move it back in your mail app."
                                        : " and " + list + "."));
    if (!failures.empty())
        setError("Hidden in Brevant, but the server move didn’t finish. " + text::join(failures, " "));
}

QCoro::Task<void> AppModel::pruneHiddenSources() {
    auto generation = generation_;
    // Which of the cited messages are still visible, found off the main thread.
    std::set<std::string> cited;
    auto cite = [&](const std::vector<Source>& sources) {
        for (const auto& source : sources)
            cited.insert(source.id);
    };
    if (state_.briefing && state_.briefing->items)
        for (const auto& item : *state_.briefing->items)
            cite(item.sources);
    for (const auto& insight : state_.insights)
        cite(insight.sources);
    if (state_.replies)
        for (const auto& reply : *state_.replies)
            if (!reply.sendReceipt) cite(reply.sources);

    std::set<std::string> visible;
    for (;;) {
        auto messages = messages_;
        auto find = [messages, cited](std::stop_token) {
            std::set<std::string> found;
            for (const auto& message : *messages)
                if (cited.contains(message.id)) found.insert(message.id);
            return found;
        };
        visible = co_await onWorker(nullptr, find);
        if (generation != generation_) co_return;
        if (messages == messages_) break; // else judge against the list as it is now
    }

    // Content cited only by messages that were looked at and are not visible goes.
    auto hidden = [&](const std::vector<Source>& sources) {
        return !sources.empty() && std::all_of(sources.begin(), sources.end(), [&](const Source& source) {
            return cited.contains(source.id) && !visible.contains(source.id);
        });
    };
    if (state_.briefing && state_.briefing->items)
        std::erase_if(*state_.briefing->items,
                      [&](const BriefingItem& item) { return hidden(item.sources); });
    std::erase_if(state_.insights, [&](const Insight& insight) { return hidden(insight.sources); });
    if (state_.replies)
        std::erase_if(*state_.replies,
                      [&](const ChatEntry& reply) { return !reply.sendReceipt && hidden(reply.sources); });
    mark(Aspect::briefing | Aspect::watches);
    save();
}

QCoro::Task<SpamList> AppModel::spamList() {
    auto database = database_;
    if (!database) co_return SpamList{};
    auto read = [database](std::stop_token) {
        return database->with([](MailDatabase& base) {
            return SpamList{base.spamSenders(), base.spamMessages()};
        });
    };
    try {
        SpamList list = co_await onWorker(nullptr, read);
        co_return list;
    } catch (const std::exception&) {
        co_return SpamList{};
    }
}

} // namespace brevant
