/*
 * Stores mail secrets under a service and account pair, either in the desktop keyring through
 * libsecret or in a map in memory. The MailKeychain functions build the address from an account id
 * and a kind, then call whichever store they are given. Both stores report trouble by throwing
 * SecretStoreError, which MailKeychain turns into a BrevantError with a "Keyring: " prefix. A
 * missing item is not a store error: update and remove return false and read returns nullopt.
 * Saving relies on update being tried before add.
 */
#include "Keychain.h"

#include "Platform/Error.h"
#include "Platform/Text.h"

#include <libsecret/secret.h>

#include <memory>

#ifndef BREVANT_RELEASE_IDENTIFIER
#error "BREVANT_RELEASE_IDENTIFIER must be defined by the build"
#endif

namespace brevant {

// ---- The Secret Service through libsecret ----

namespace {

// The deleters below let unique_ptr own C results. unique_ptr skips its deleter for null, so a
// null result from the library can be wrapped without a check.
struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
// Frees the list nodes and also drops the reference held on each item, so an item pointer taken
// from the list must not outlive it.
struct ItemListFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
struct HashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct SecretValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ItemList = std::unique_ptr<GList, ItemListFree>;

// The error's text without the D-Bus error name that GDBus puts in front of
// remote errors, ending with a full stop.
std::string describe(GError* error) {
    // No error gives an empty string, which keychainFail reads as "use the fallback".
    if (!error) return {};
    std::string message = error->message ? error->message : "";
    if (g_dbus_error_is_remote_error(error)) {
        // Stripping edits the message in place, so it is done on a copy and the caller's error
        // stays as it was. For example, "GDBus.Error:org.example.Failed: Access denied" becomes
        // "Access denied", and the full stop is added below.
        ErrorPtr copy(g_error_copy(error));
        g_dbus_error_strip_remote_error(copy.get());
        message = copy->message ? copy->message : "";
    }
    message = text::trimmed(message);
    if (!message.empty() && message.back() != '.' && message.back() != '!' && message.back() != '?')
        message += ".";
    return message;
}

// Takes ownership of the error and frees it as the exception leaves, so callers must not free it.
// A null error is allowed. If the fallback is empty too, the exception carries an empty message,
// which keychainError later replaces with "Access was denied."
[[noreturn]] void keychainFail(GError* error, const std::string& fallback = {}) {
    ErrorPtr owned(error);
    auto message = describe(error);
    throw SecretStoreError(message.empty() ? fallback : message);
}

const std::string kLocked = "The keyring is locked. Unlock it and try again.";

class SecretServiceStore final : public SecretStore {
public:
    bool update(const SecretAddress& address, std::string_view secret, std::string_view label) override {
        // Without SECRET_SEARCH_ALL the search returns at most one item, so the first node is the
        // one to change.
        auto items = search(address, SECRET_SEARCH_NONE);
        if (!items) return false;
        auto* item = SECRET_ITEM(items->data);
        if (secret_item_get_locked(item)) throw SecretStoreError(kLocked);
        auto value = makeValue(secret);
        GError* error = nullptr;
        if (!secret_item_set_secret_sync(item, value.get(), nullptr, &error)) keychainFail(error);
        std::string name(label);
        // An empty label means "keep the present one", and an equal label is not written again.
        // The secret has already been replaced by now, so a failure here throws with the new
        // secret in place.
        if (!name.empty()) {
            std::unique_ptr<gchar, decltype(&g_free)> current(secret_item_get_label(item), &g_free);
            if ((!current || name != current.get()) &&
                !secret_item_set_label_sync(item, name.c_str(), nullptr, &error))
                keychainFail(error);
        }
        return true;
    }

    // Creates a new item without looking for an existing one, because SECRET_ITEM_CREATE_NONE does
    // not replace. Callers must try update first, or the address ends up with two items.
    void add(const SecretAddress& address, std::string_view secret, std::string_view name) override {
        auto service = connect();
        GError* error = nullptr;
        std::unique_ptr<SecretCollection, GObjectUnref> collection(secret_collection_for_alias_sync(
            service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
        // A null collection without an error means that no default keyring is set, so the two
        // cases are told apart here.
        if (error) keychainFail(error);
        if (!collection) throw SecretStoreError("There is no default keyring to keep the secret in.");
        // A locked keyring would need a password prompt; the app never shows one.
        if (secret_collection_get_locked(collection.get())) throw SecretStoreError(kLocked);
        auto attributes = attributesOf(address);
        auto value = makeValue(secret);
        auto label = name.empty() ? address.service + " " + address.account : std::string(name);
        std::unique_ptr<SecretItem, GObjectUnref> item(
            secret_item_create_sync(collection.get(), nullptr, attributes.get(), label.c_str(), value.get(),
                                    SECRET_ITEM_CREATE_NONE, nullptr, &error));
        if (error || !item) keychainFail(error, "The secret could not be stored.");
    }

    std::optional<std::string> read(const SecretAddress& address) override {
        auto items = search(address, SECRET_SEARCH_LOAD_SECRETS);
        if (!items) return std::nullopt;
        auto* item = SECRET_ITEM(items->data);
        if (secret_item_get_locked(item)) throw SecretStoreError(kLocked);
        std::unique_ptr<SecretValue, SecretValueUnref> value(secret_item_get_secret(item));
        // The search may return an item whose secret was not loaded, so it is fetched once more on
        // its own before giving up.
        if (!value) {
            GError* error = nullptr;
            if (!secret_item_load_secret_sync(item, nullptr, &error)) keychainFail(error);
            value.reset(secret_item_get_secret(item));
        }
        if (!value) throw SecretStoreError("The secret could not be read.");
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        // The string is built from the reported length, not up to the first zero byte, so a secret
        // with embedded zeros comes back whole.
        return std::string(bytes ? bytes : "", bytes ? length : 0);
    }

    bool remove(const SecretAddress& address) override {
        // Every item at the address goes, so that stray duplicates cannot
        // bring an old secret back.
        auto items = search(address, SECRET_SEARCH_ALL);
        if (!items) return false;
        // All items are checked before the first is deleted, so one locked duplicate stops the
        // removal while everything is still there. A delete that fails in the second loop can
        // still leave earlier items gone.
        for (GList* l = items.get(); l; l = l->next)
            if (secret_item_get_locked(SECRET_ITEM(l->data))) throw SecretStoreError(kLocked);
        for (GList* l = items.get(); l; l = l->next) {
            GError* error = nullptr;
            if (!secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, &error)) keychainFail(error);
        }
        return true;
    }

private:
    using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;

    // The service proxy shared by the process (libsecret keeps one).
    static ServicePtr connect() {
        GError* error = nullptr;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
        if (!service) {
            ErrorPtr owned(error);
            auto reason = describe(error);
            throw SecretStoreError("No keyring service is available." + (reason.empty() ? "" : " " + reason));
        }
        return ServicePtr(service);
    }

    static std::unique_ptr<GHashTable, HashTableUnref> attributesOf(const SecretAddress& address) {
        // The table frees its keys and values with g_free, so each string put in must be a
        // g_strdup copy, literals included.
        std::unique_ptr<GHashTable, HashTableUnref> table(
            g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
        g_hash_table_insert(table.get(), g_strdup("service"), g_strdup(address.service.c_str()));
        g_hash_table_insert(table.get(), g_strdup("account"), g_strdup(address.account.c_str()));
        return table;
    }

    // The size is passed explicitly because a string_view need not end in a zero byte. libsecret
    // copies the bytes, so the view may go away afterwards.
    static std::unique_ptr<SecretValue, SecretValueUnref> makeValue(std::string_view secret) {
        return std::unique_ptr<SecretValue, SecretValueUnref>(
            secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    }

    // The items at the address (locked ones included, never unlocked here);
    // null when there are none.
    static ItemList search(const SecretAddress& address, SecretSearchFlags flags) {
        auto service = connect();
        auto attributes = attributesOf(address);
        GError* error = nullptr;
        // An empty GList is a null pointer, so "nothing found" and "failed" look alike until the
        // error is checked.
        ItemList items(
            secret_service_search_sync(service.get(), nullptr, attributes.get(), flags, nullptr, &error));
        if (error) keychainFail(error);
        return items;
    }
};

} // namespace

// The store is built on the first call, and C++ makes that safe across threads. It has no fields,
// since each operation connects for itself.
SecretStore& SecretStore::system() {
    static SecretServiceStore store;
    return store;
}

// ---- In memory ----

bool MemorySecretStore::update(const SecretAddress& address, std::string_view secret,
                               std::string_view label) {
    std::lock_guard lock(mutex_);
    // When failure is set, each operation throws it before touching the maps, so the stored items
    // stay unchanged.
    if (failure) throw SecretStoreError(*failure);
    auto it = items_.find(address);
    if (it == items_.end()) return false;
    it->second = std::string(secret);
    if (!label.empty()) labels_.insert_or_assign(address, std::string(label));
    return true;
}

void MemorySecretStore::add(const SecretAddress& address, std::string_view secret, std::string_view label) {
    std::lock_guard lock(mutex_);
    if (failure) throw SecretStoreError(*failure);
    items_.insert_or_assign(address, std::string(secret));
    // Unlike update, which keeps the old label when given an empty one, add starts afresh and
    // drops it.
    if (label.empty())
        labels_.erase(address);
    else
        labels_.insert_or_assign(address, std::string(label));
}

std::optional<std::string> MemorySecretStore::read(const SecretAddress& address) {
    std::lock_guard lock(mutex_);
    if (failure) throw SecretStoreError(*failure);
    auto it = items_.find(address);
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

bool MemorySecretStore::remove(const SecretAddress& address) {
    std::lock_guard lock(mutex_);
    if (failure) throw SecretStoreError(*failure);
    return items_.erase(address) > 0;
}

// ---- MailKeychain ----

namespace MailKeychain {

namespace {

// Joins the account id and the kind with a dot, so one account can hold a separate secret per
// kind. Secrets already saved are found only under this exact form, so changing it would orphan
// them.
SecretAddress base(const UUID& account, std::string_view kind) {
    return SecretAddress{serviceName(), account.string() + "." + std::string(kind)};
}

[[noreturn]] void keychainError(const std::string& message) {
    throw BrevantError("Keyring: " + (message.empty() ? std::string("Access was denied.") : message));
}

} // namespace

const std::string& serviceName() {
    static const std::string name = std::string(BREVANT_RELEASE_IDENTIFIER) + ".mail";
    return name;
}

std::string label(std::string_view what, std::string_view owner) {
    return "Brevant: " + std::string(what) + " for " + std::string(owner);
}

// If update throws, add is never tried. With a locked keyring the caller gets "Keyring: The
// keyring is locked. Unlock it and try again." and no second item appears.
void save(std::string_view secret, const UUID& account, std::string_view kind, SecretStore& store,
          std::string_view label) {
    auto address = base(account, kind);
    try {
        // Update first and add only when nothing was found, so one address
        // never holds two items.
        if (store.update(address, secret, label)) return;
        store.add(address, secret, label);
    } catch (const SecretStoreError& e) {
        keychainError(e.what());
    }
}

std::string read(const UUID& account, std::string_view kind, SecretStore& store) {
    std::optional<std::string> secret;
    try {
        secret = store.read(base(account, kind));
    } catch (const SecretStoreError& e) {
        keychainError(e.what());
    }
    // A missing secret gets its own sentence without the "Keyring: " prefix, because the user can
    // cure it by entering the password.
    if (!secret) throw BrevantError("This account needs a password. Open Connections to add it.");
    if (!text::isValidUTF8(*secret)) keychainError("The stored secret is not valid text.");
    return std::move(*secret);
}

// Kinds are removed in order and the first failure ends the loop, leaving later kinds in place.
// The result of store.remove is ignored, so an absent kind is no error and the call can be
// repeated after a failure.
void remove(const UUID& account, const std::vector<std::string>& kinds, SecretStore& store) {
    for (const auto& kind : kinds) {
        try {
            store.remove(base(account, kind));
        } catch (const SecretStoreError& e) {
            keychainError(e.what());
        }
    }
}

} // namespace MailKeychain

} // namespace brevant
