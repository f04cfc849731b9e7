#include "secret_service_key.hpp"

#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <string>

#include "codec/base64.hpp"
#include "glib_error.hpp"
#include "protection/aes_gcm_protector.hpp"

namespace kelvarin::platform::linux_gtk {
namespace {

using protection::KeyAnswer;
using protection::WrappingKeyResult;

const SecretSchema* wrapping_key_schema() {
    static const SecretSchema schema = {
        "com.pellomarsin.kelvarin-desktop.KeyFileWrappingKey",
        SECRET_SCHEMA_NONE,
        {
            {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &schema;
}

constexpr const char* kPurpose = "key-file-wrapping";
constexpr const char* kLabel = "Kelvarin key file protection";

// GLib objects and values released with their own functions (GError has
// glib_error.hpp).
template <typename T, void (*Free)(T*)>
struct Owned {
    T* p = nullptr;
    Owned() = default;
    explicit Owned(T* value) : p(value) {}
    ~Owned() {
        if (p != nullptr) Free(p);
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    T* get() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};
void unref_object(void* object) { g_object_unref(object); }
void unref_value(SecretValue* value) { secret_value_unref(value); }
using Service = Owned<void, unref_object>;
using Collection = Owned<void, unref_object>;
using Item = Owned<void, unref_object>;
using Value = Owned<SecretValue, unref_value>;
using Attributes = Owned<GHashTable, g_hash_table_unref>;

struct ItemList {
    GList* list = nullptr;
    ItemList() = default;
    ~ItemList() { g_list_free_full(list, g_object_unref); }
    ItemList(const ItemList&) = delete;
    ItemList& operator=(const ItemList&) = delete;
};

// Nothing at the other end: no bus to connect to, or no Secret Service on it
// (not running, nothing to activate). Anything else (a timeout, a refusal, a
// cancelled call) is a service that exists but did not answer.
bool means_no_service(const GError* error) {
    if (error == nullptr) return false;
    if (error->domain == G_DBUS_ERROR) {
        return error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
               error->code == G_DBUS_ERROR_FILE_NOT_FOUND || error->code == G_DBUS_ERROR_NO_SERVER ||
               error->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED || error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND;
    }
    if (error->domain == G_IO_ERROR) {
        return error->code != G_IO_ERROR_CANCELLED && error->code != G_IO_ERROR_TIMED_OUT &&
               error->code != G_IO_ERROR_BUSY;
    }
    return false;
}

WrappingKeyResult unavailable() { return {KeyAnswer::unavailable, std::nullopt}; }

std::optional<protection::WrappingKey> decode_key(const char* text) {
    if (text == nullptr) return std::nullopt;
    const std::optional<std::string> bytes = codec::base64_decode(text);
    protection::WrappingKey key{};
    if (!bytes || bytes->size() != key.size()) return std::nullopt;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

// Unlocks `object` (a collection or an item); the service may prompt. False
// when it stays locked: the prompt was dismissed, or the call failed.
bool unlock(SecretService* service, gpointer object, GCancellable* cancellable) {
    GList* objects = g_list_append(nullptr, object);
    ItemList unlocked;
    GErrorPtr error;
    secret_service_unlock_sync(service, objects, cancellable, &unlocked.list, GErrorOut(error));
    g_list_free(objects);
    return !error && unlocked.list != nullptr;
}

class SecretServiceKeySource final : public protection::WrappingKeySource {
public:
    SecretServiceKeySource() : cancellable_(g_cancellable_new()) {}
    ~SecretServiceKeySource() override { g_object_unref(cancellable_); }
    SecretServiceKeySource(const SecretServiceKeySource&) = delete;
    SecretServiceKeySource& operator=(const SecretServiceKeySource&) = delete;

    void cancel() override { g_cancellable_cancel(cancellable_); }

    WrappingKeyResult fetch() override {
        GErrorPtr error;
        Service service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable_, GErrorOut(error)));
        if (!service)
            return {means_no_service(error.get()) ? KeyAnswer::no_service : KeyAnswer::unavailable, std::nullopt};
        auto* secrets = static_cast<SecretService*>(service.get());

        // The collection new items go to; unlocked first, so that the search
        // below sees its items and "none" is an answer to be trusted.
        Collection collection(secret_collection_for_alias_sync(secrets, SECRET_COLLECTION_DEFAULT,
                                                               SECRET_COLLECTION_NONE, cancellable_, GErrorOut(error)));
        if (error) return unavailable();
        if (collection && secret_collection_get_locked(static_cast<SecretCollection*>(collection.get())) &&
            !unlock(secrets, collection.get(), cancellable_)) {
            return unavailable();
        }

        Attributes attributes(secret_attributes_build(wrapping_key_schema(), "purpose", kPurpose, nullptr));
        {
            ItemList items;
            if (!search(secrets, attributes.get(), items)) return unavailable();
            if (items.list != nullptr) return read_entry(items.list);
        }
        if (!create_entry(static_cast<SecretCollection*>(collection.get()), attributes.get())) return unavailable();
        // Read back rather than trust the new key: another instance may have
        // created one at the same time, and every instance must settle on the
        // same (the oldest) entry.
        ItemList items;
        if (!search(secrets, attributes.get(), items) || items.list == nullptr) return unavailable();
        return read_entry(items.list);
    }

private:
    bool search(SecretService* service, GHashTable* attributes, ItemList& items) {
        GErrorPtr error;
        items.list = secret_service_search_sync(
            service, wrapping_key_schema(), attributes,
            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
            cancellable_, GErrorOut(error));
        return !error;
    }

    // The oldest unlocked entry: the same one for every instance and run,
    // even where a race left two.
    WrappingKeyResult read_entry(GList* items) {
        SecretItem* oldest = nullptr;
        bool any_locked = false;
        for (GList* node = items; node != nullptr; node = node->next) {
            auto* item = static_cast<SecretItem*>(node->data);
            if (secret_item_get_locked(item)) {
                any_locked = true;
                continue;
            }
            if (oldest == nullptr || secret_item_get_created(item) < secret_item_get_created(oldest)) oldest = item;
        }
        // A locked entry may be the older one: nothing is taken until all are open.
        if (oldest == nullptr || any_locked) return unavailable();
        Value value(secret_item_get_secret(oldest));
        if (!value) {
            GErrorPtr error;
            if (!secret_item_load_secret_sync(oldest, cancellable_, GErrorOut(error))) return unavailable();
            value.p = secret_item_get_secret(oldest);
        }
        if (!value) return unavailable();
        // A malformed entry is not replaced: something else wrote it, and
        // overwriting it could cut off files sealed with the real key.
        std::optional<protection::WrappingKey> key = decode_key(secret_value_get_text(value.get()));
        if (!key) return unavailable();
        return {KeyAnswer::found, key};
    }

    bool create_entry(SecretCollection* collection, GHashTable* attributes) {
        std::optional<protection::WrappingKey> key = protection::random_wrapping_key();
        if (!key) return false;
        std::string text =
            codec::base64_encode(std::string_view(reinterpret_cast<const char*>(key->data()), key->size()));
        key->fill(0);
        GErrorPtr error;
        bool stored = false;
        if (collection != nullptr) {
            Value value(secret_value_new(text.c_str(), -1, "text/plain"));
            Item item(secret_item_create_sync(collection, wrapping_key_schema(), attributes, kLabel, value.get(),
                                              SECRET_ITEM_CREATE_NONE, cancellable_, GErrorOut(error)));
            stored = item && !error;
        } else {
            // No default collection yet: the service makes one (it may prompt).
            // The error is handed over at the end of the call's statement.
            const gboolean done =
                secret_password_store_sync(wrapping_key_schema(), SECRET_COLLECTION_DEFAULT, kLabel, text.c_str(),
                                           cancellable_, GErrorOut(error), "purpose", kPurpose, nullptr);
            stored = done && !error;
        }
        OPENSSL_cleanse(text.data(), text.size());
        return stored;
    }

    GCancellable* cancellable_;
};

}  // namespace

std::shared_ptr<protection::WrappingKeySource> secret_service_key_source() {
    // Called on the main thread: the look-up's thread then finds the GIO and
    // libsecret types it uses already registered, instead of registering them
    // while the main thread initialises a class that needs one of them (GLib
    // deadlocks on that).
    for (const GType type : {G_TYPE_TASK, G_TYPE_CANCELLABLE, G_TYPE_SOCKET, G_TYPE_SOCKET_CLIENT,
                             G_TYPE_SOCKET_CONNECTION, G_TYPE_DBUS_CONNECTION, G_TYPE_DBUS_PROXY, SECRET_TYPE_SERVICE,
                             SECRET_TYPE_COLLECTION, SECRET_TYPE_ITEM, SECRET_TYPE_PROMPT}) {
        g_type_ensure(type);
    }
    return std::make_shared<SecretServiceKeySource>();
}

}  // namespace kelvarin::platform::linux_gtk
