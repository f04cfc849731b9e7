#include "secret_service_key.hpp"

#include <libsecret/secret.h>

#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "codec/base64.hpp"
#include "glib_error.hpp"

namespace kelvarin::platform::linux_gtk {
namespace {

const SecretSchema* wrapping_key_schema() {
    static const SecretSchema schema = {
        "com.pellomarsin.kelvarin-desktop.KeyFileWrappingKey",
        SECRET_SCHEMA_NONE,
        {
            {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

constexpr const char* kPurpose = "key-file-wrapping";

// Cancels the pending Secret Service call if it has not answered in time, so
// a service that waits for a prompt nobody can answer does not hang writes.
class Deadline {
public:
    explicit Deadline(std::chrono::seconds limit) : cancellable_(g_cancellable_new()) {
        watcher_ = std::thread([this, limit] {
            std::unique_lock lock(mutex_);
            if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
        });
    }
    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        watcher_.join();
        g_object_unref(cancellable_);
    }
    GCancellable* get() const { return cancellable_; }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread watcher_;
};

std::optional<protection::WrappingKey> decode_key(const char* text) {
    const std::optional<std::string> bytes = codec::base64_decode(text);
    protection::WrappingKey key{};
    if (!bytes || bytes->size() != key.size()) return std::nullopt;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

std::optional<protection::WrappingKey> fetch_or_create() {
    // Long enough for the user to answer an unlock prompt.
    Deadline deadline(std::chrono::seconds(30));
    GErrorPtr error;
    gchar* stored = secret_password_lookup_sync(wrapping_key_schema(), deadline.get(), GErrorOut(error), "purpose",
                                                kPurpose, nullptr);
    if (error) return std::nullopt;
    if (stored != nullptr) {
        std::optional<protection::WrappingKey> key = decode_key(stored);
        secret_password_free(stored);
        // A malformed entry is not replaced: something else wrote it, and
        // overwriting it could cut off files sealed with the real key.
        return key;
    }

    std::optional<protection::WrappingKey> key = protection::random_wrapping_key();
    if (!key) return std::nullopt;
    std::string text = codec::base64_encode(
        std::string_view(reinterpret_cast<const char*>(key->data()), key->size()));
    const gboolean stored_ok = secret_password_store_sync(
        wrapping_key_schema(), SECRET_COLLECTION_DEFAULT, "Kelvarin key file protection", text.c_str(),
        deadline.get(), GErrorOut(error), "purpose", kPurpose, nullptr);
    OPENSSL_cleanse(text.data(), text.size());
    if (error || !stored_ok) return std::nullopt;
    return key;
}

}  // namespace

protection::WrappingKeySource secret_service_key_source() { return fetch_or_create; }

}  // namespace kelvarin::platform::linux_gtk
