#pragma once

// Passwords and tokens of mail accounts and integrations, kept in the user's
// keyring and never in the workspace file or the knowledge base.

#include "Platform/UUID.h"

#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevant {

// Where one secret lives: the two attributes that address a keyring item.
struct SecretAddress {
    std::string service;
    std::string account;
    friend auto operator<=>(const SecretAddress&, const SecretAddress&) = default;
};

// A failure of the secret store other than a missing item. what() is the
// store's own message; it may be empty when the store gave none.
class SecretStoreError : public std::runtime_error {
public:
    explicit SecretStoreError(const std::string& message) : std::runtime_error(message) {}
};

// A per-user secret store keyed by (service, account). The keyring of the
// user's session is the one the app uses; tests pass MemorySecretStore.
// Every operation throws SecretStoreError on a failure; a missing item is not
// a failure.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // Replaces the secret of the existing item at the address, keeping its
    // attributes; a non-empty `label` also renames it. False when there is no
    // such item.
    virtual bool update(const SecretAddress& address, std::string_view secret, std::string_view label) = 0;
    // Creates a new item at the address, named `label` in the keyring manager
    // (empty: the service and account attributes).
    virtual void add(const SecretAddress& address, std::string_view secret, std::string_view label) = 0;
    // The secret's bytes, or nothing when there is no item at the address.
    virtual std::optional<std::string> read(const SecretAddress& address) = 0;
    // Deletes the item at the address. False when there was none.
    virtual bool remove(const SecretAddress& address) = 0;

    // The Secret Service of the user's session (libsecret). It never prompts:
    // a locked keyring fails with a SecretStoreError.
    static SecretStore& system();
};

// An in-memory store for tests of code that uses the keyring.
class MemorySecretStore final : public SecretStore {
public:
    bool update(const SecretAddress& address, std::string_view secret, std::string_view label) override;
    void add(const SecretAddress& address, std::string_view secret, std::string_view label) override;
    std::optional<std::string> read(const SecretAddress& address) override;
    bool remove(const SecretAddress& address) override;

    // The stored items, and the labels of those that were given one.
    const std::map<SecretAddress, std::string>& items() const { return items_; }
    std::map<SecretAddress, std::string> labels() const {
        std::lock_guard lock(mutex_);
        return labels_;
    }
    // When set, every operation fails with this message (a locked keyring).
    std::optional<std::string> failure;

private:
    // The model reads and writes secrets on its worker threads.
    mutable std::mutex mutex_;
    std::map<SecretAddress, std::string> items_;
    std::map<SecretAddress, std::string> labels_;
};

// The secrets of accounts and integrations, one item per owner and kind.
// Kinds in use: "imap", "smtp" (mail accounts), "mcp" and "mcp-refresh"
// (integrations). All three operations throw BrevantError.
namespace MailKeychain {

// The service attribute of every item: the release identifier and ".mail".
const std::string& serviceName();

// Stores the secret, replacing the one already kept for the owner and kind,
// under `label`, the name a person sees in the keyring manager (see label()).
void save(std::string_view secret, const UUID& account, std::string_view kind,
          SecretStore& store = SecretStore::system(), std::string_view label = {});

// The keyring manager's name of a secret: "Brevant: " and what it is, for
// whom: label("IMAP password", "sam@example.com") is
// "Brevant: IMAP password for sam@example.com".
std::string label(std::string_view what, std::string_view owner);

// The secret kept for the owner and kind. A missing one fails with
// "This account needs a password. Open Connections to add it.".
std::string read(const UUID& account, std::string_view kind, SecretStore& store = SecretStore::system());

// Deletes the owner's secrets of the given kinds, in order; missing ones are
// skipped. The first failure ends the call.
void remove(const UUID& account, const std::vector<std::string>& kinds,
            SecretStore& store = SecretStore::system());

} // namespace MailKeychain

} // namespace brevant
