// Unsubscribing from a sender: finding its offer (on the stored messages, else
// once per address and run in a fresh download of its newest message) and
// carrying it out by one-click request, in the browser, or by a prepared mail.

#include "AppModel.h"
#include "AppModelInternal.h"
#include "AttachmentFiles.h"

#include "MIMEParser/Internal.h"

#include <algorithm>

namespace brevant {

namespace {

const std::string kSampleMode =
    "Sample mode uses fictional mail. Switch to your workspace to connect an account.";

// Only web addresses open in the browser.
bool isWebAddress(const std::string& url) {
    auto parts = mime_detail::parseURL(url);
    return parts && (parts->scheme == "https" || parts->scheme == "http") && parts->hasAuthority &&
           !parts->host.empty();
}

// The offer as it stands when its one-click address may not be used.
Unsubscribe withoutOneClick(Unsubscribe info) {
    info.oneClick = false;
    return info;
}

} // namespace

QCoro::Task<std::optional<Unsubscribe>> AppModel::unsubscribeInfo(Person person) {
    for (const auto& message : person.messages)
        if (message.unsubscribe) co_return message.unsubscribe;
    if (isDemo_ || unsubscribeChecked_.contains(person.email) || person.messages.empty())
        co_return std::nullopt;
    MailMessage message = person.messages.front();
    const MailAccount* found = accountWithID(message.accountID);
    if (!found) co_return std::nullopt;
    // From here on the address is not looked up again while the app runs.
    unsubscribeChecked_.insert(person.email);

    auto generation = generation_;
    MailAccount account = attachments::accountForOriginal(*found, message.id);
    auto fetch = [transport = environment_.transport, secrets = environment_.secrets, account,
                  message](std::stop_token stop) {
        std::string secret = MailKeychain::read(account.id, "imap", *secrets);
        return unsubscribe::from(transport->fetchOriginal(account, secret, message, stop));
    };
    std::optional<Unsubscribe> info;
    try {
        info = co_await onWorker(nullptr, fetch);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    if (!info) co_return std::nullopt;
    // What was downloaded belongs to the workspace it was asked for.
    if (generation != generation_) co_return std::nullopt;

    message.unsubscribe = info;
    auto database = database_;
    auto messages = messages_;
    auto store = [database, messages, message](std::stop_token) {
        if (database) {
            try {
                database->with([&](MailDatabase& base) { base.upsert({message}); });
            } catch (const std::exception&) {
                // The offer still counts for this run; the next download finds it again.
            }
        }
        std::shared_ptr<const MessageList> updated;
        auto found = std::find_if(messages->begin(), messages->end(),
                                  [&](const MailMessage& each) { return each.id == message.id; });
        if (found != messages->end()) {
            // The other messages are shared with the listed ones.
            auto entries = messages->entries();
            entries[static_cast<std::size_t>(found - messages->begin())] =
                std::make_shared<const MailMessage>(message);
            updated = std::make_shared<const MessageList>(std::move(entries));
        }
        return updated;
    };
    auto updated = co_await onWorker(nullptr, store);
    // A list published meanwhile came from the knowledge base and is left as it is.
    if (generation == generation_ && updated && messages == messages_) replaceMessages(std::move(updated));
    co_return info;
}

std::optional<Date> AppModel::unsubscribedDate(const Person& person) const {
    if (!state_.unsubscribed) return std::nullopt;
    auto found = state_.unsubscribed->find(person.email);
    if (found == state_.unsubscribed->end()) return std::nullopt;
    return found->second;
}

void AppModel::unsubscribe(const Person& person, const Unsubscribe& info) {
    auto method = unsubscribe::method(info);
    if (!method) {
        setError(unsubscribe::kUnusableLink);
        return;
    }
    if (isDemo_) {
        setNotice(kSampleMode);
        return;
    }
    if (auto* oneClick = std::get_if<unsubscribe::OneClick>(&*method)) {
        // Only public https addresses on their standard port are posted to;
        // a refused one counts as no one-click offer at all.
        auto session = environment_.unsubscribeSession.value_or(unsubscribe::Session{});
        if (!unsubscribe::allowsOneClick(oneClick->url, session.policy)) {
            unsubscribe(person, withoutOneClick(info));
            return;
        }
        run("Unsubscribing from " + person.name, [this, person, info, url = oneClick->url](TaskHandle task) {
            return oneClickUnsubscribe(std::move(task), person, info, url);
        });
    } else if (auto* page = std::get_if<unsubscribe::WebPage>(&*method)) {
        if (!isWebAddress(page->url)) {
            setError(unsubscribe::kUnusableLink);
            return;
        }
        if (!environment_.opener->open(page->url)) {
            setError("Brevant couldn’t open your browser. Open " + page->url + " to unsubscribe.");
            return;
        }
        setNotice("Opened " + person.name + "’s unsubscribe page in your browser. Finish there.");
    } else if (auto* mail = std::get_if<unsubscribe::Email>(&*method)) {
        std::optional<UUID> account;
        if (!person.messages.empty()) account = person.messages.front().accountID;
        presentCompose(std::nullopt, MailDraft{mail->to, mail->subject, mail->body, std::nullopt}, std::nullopt,
                       account);
    }
}

QCoro::Task<void> AppModel::oneClickUnsubscribe(TaskHandle task, Person person, Unsubscribe info,
                                                std::string url) {
    auto generation = generation_;
    auto post = [session = environment_.unsubscribeSession.value_or(unsubscribe::Session{}),
                 url](std::stop_token stop) {
        try {
            unsubscribe::oneClick(url, &session, stop);
        } catch (const unsubscribe::AddressRefused&) {
            return false;
        }
        return true;
    };
    bool sent = co_await onWorker(task, post);
    if (generation != generation_) co_return;
    if (!sent) {
        // The address resolved to one that is not public: nothing was sent.
        // Once this operation has ended, the sender's other ways are tried,
        // as for an offer without one-click.
        QMetaObject::invokeMethod(
            this,
            [this, generation, person, fallback = withoutOneClick(info)] {
                if (generation == generation_) unsubscribe(person, fallback);
            },
            Qt::QueuedConnection);
        co_return;
    }
    if (!state_.unsubscribed) state_.unsubscribed.emplace();
    (*state_.unsubscribed)[person.email] = clock().now();
    mark(Aspect::people);
    save();
    setNotice("Unsubscribed from " + person.name +
              ". Mail already on its way may still arrive for a few days.");
}

} // namespace brevant
