#pragma once

// What the tests of the mail actions share: a model whose notifications are
// recorded, and the real peers a test may ask for (a Dovecot with its own
// aiosmtpd under the same test authority, the hosted service's stand-in),
// with accounts of them and their secrets.

#include "ModelTestSupport.h"

#include "DovecotServer.h"
#include "SMTPPeer.h"
#include "VeltroPeer.h"

#include "Keychain.h"
#include "MIMEParser.h"
#include "MailTransport.h"
#include "ProcessRunner.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brevant::testing {

// Keeps every notification the model posts.
class RecordingNotifier final : public Notifier {
public:
    void post(Note note) override { posted.push_back(std::move(note)); }
    QCoro::Task<Permission> permission() override { co_return Permission::allowed; }
    void openSettings() override {}
    void observeClicks(std::function<void(const NotificationInfo&, const std::string&)>) override {}

    std::vector<Note> posted;
};

template <class T> struct TaskOutcome {
    std::optional<T> value;
    std::exception_ptr failure;
    bool done = false;
};

template <class T>
QCoro::Task<void> collectOutcome(QCoro::Task<T> task, std::shared_ptr<TaskOutcome<T>> outcome) {
    try {
        outcome->value.emplace(co_await std::move(task));
    } catch (...) {
        outcome->failure = std::current_exception();
    }
    outcome->done = true;
}

// Runs one of the model's coroutines to its end on the event loop and returns its result.
template <class T> T resultOf(QCoro::Task<T> task, double seconds = 60) {
    auto outcome = std::make_shared<TaskOutcome<T>>();
    auto collecting = collectOutcome(std::move(task), outcome);
    if (!waitUntil([&] { return outcome->done; }, seconds)) throw std::runtime_error("the call did not end");
    if (outcome->failure) std::rethrow_exception(outcome->failure);
    return std::move(*outcome->value);
}

// A header of a delivered message, decoded ("" when it has none).
// What an action says for an account whose password is not in the keyring.
inline const std::string kNeedsPassword = "This account needs a password. Open Connections to add it.";

inline std::string deliveredHeader(const std::string& raw, const std::string& name) {
    std::string text = "\n" + raw.substr(0, raw.find("\r\n\r\n"));
    auto start = text.find("\n" + name + ": ");
    if (start == std::string::npos) return "";
    start += name.size() + 3;
    return MIMEParser::decodeHeader(text.substr(start, text.find_first_of("\r\n", start) - start));
}

struct MailActionsFixture : ModelFixture {
    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
    std::optional<unsubscribe::Session> unsubscribeSession;
    std::shared_ptr<URLOpener> opener;
    std::unique_ptr<DovecotServer> dovecot;
    std::unique_ptr<SMTPPeer> smtp;
    std::unique_ptr<VeltroPeer> veltro;

    MailActionsFixture() { transport = std::make_shared<MailTransport>(ProcessRunner::shared()); }

    // A Dovecot and an SMTP peer that share its certificate, trusted by the transport.
    void useMailServers(DovecotServer::Options options = {}) {
        dovecot = std::make_unique<DovecotServer>(options);
        smtp = std::make_unique<SMTPPeer>(dovecot->folder() / "server.crt", dovecot->folder() / "server.key",
                                          DovecotServer::user, DovecotServer::password);
        auto veltroClient = transport->veltro;
        transport = std::make_shared<MailTransport>(ProcessRunner::shared(), dovecot->caCertificate());
        transport->veltro = veltroClient;
    }
    // The hosted service's stand-in, reached by the transport.
    void useVeltro() {
        veltro = std::make_unique<VeltroPeer>();
        transport->veltro = veltro->client();
    }

    // An account of the test servers, with its secrets unless told.
    MailAccount serverAccount(std::string email, bool keepSecrets = true) {
        MailAccount account;
        account.name = "Work";
        account.email = std::move(email);
        account.imapHost = "localhost";
        account.imapPort = dovecot ? dovecot->imapsPort() : 993;
        account.imapUser = DovecotServer::user;
        account.imapSecurity = MailSecurity::tls;
        account.smtpHost = "localhost";
        account.smtpPort = smtp ? smtp->tlsPort() : 465;
        account.smtpUser = DovecotServer::user;
        account.smtpSecurity = MailSecurity::tls;
        account.syncLimit = 100;
        if (keepSecrets) {
            MailKeychain::save(DovecotServer::password, account.id, "imap", *secrets);
            MailKeychain::save(DovecotServer::password, account.id, "smtp", *secrets);
        }
        return account;
    }
    // A hosted account of one address, with its token under both kinds unless told.
    MailAccount veltroAccount(std::string email, std::string addressID = "addr-1", bool keepToken = true) {
        MailAccount account;
        account.name = "Veltro";
        account.email = std::move(email);
        account.provider = MailProvider::veltro;
        account.remoteAddressID = std::move(addressID);
        if (keepToken) {
            MailKeychain::save("tok-1", account.id, "imap", *secrets);
            MailKeychain::save("tok-1", account.id, "smtp", *secrets);
        }
        return account;
    }

    // Starts the model over this workspace state (the sample one with `demo`).
    AppModel& startWith(const WorkspaceState& state, bool demo = false) {
        writeState(demo ? sample() : personal(), state);
        auto env = environment(demo ? QStringList{"--demo"} : QStringList{});
        env.notifier = notifier;
        env.unsubscribeSession = unsubscribeSession;
        if (opener) env.opener = opener;
        if (model) idle();
        model.reset();
        model = std::make_unique<AppModel>(env);
        idle();
        return *model;
    }

    // Waits until the foreground operation has ended and everything is saved.
    void finish(double seconds = 60) {
        EXPECT_TRUE(waitUntil([&] { return !model->busy(); }, seconds));
        idle();
    }

    // Keeps a foreground operation running until `release` is called.
    std::shared_ptr<Wakeup> holdForeground(const std::string& title = "Holding") {
        auto gate = std::make_shared<Wakeup>(std::stop_token());
        model->run(title, [gate](TaskHandle) { return waitFor(gate); });
        EXPECT_TRUE(model->busy().has_value());
        return gate;
    }
    void release(const std::shared_ptr<Wakeup>& gate) {
        gate->fire();
        finish();
    }
    static QCoro::Task<void> waitFor(std::shared_ptr<Wakeup> gate) { co_await gate->wait(); }

    std::string error() const { return model->error().value_or(""); }
    std::string notice() const { return model->notice().value_or(""); }

    // The bodies and titles of the notifications posted so far.
    std::vector<std::pair<std::string, std::string>> notifications() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& note : notifier->posted)
            out.emplace_back(note.title, note.body);
        return out;
    }
};

} // namespace brevant::testing
