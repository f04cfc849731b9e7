#include "protection/wrapping_key_provider.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace kelvarin::protection {

struct WrappingKeyProvider::Shared {
    std::shared_ptr<WrappingKeySource> source;
    std::chrono::milliseconds retry_after;

    mutable std::mutex mutex;
    mutable std::condition_variable idle;
    KeyState state = KeyState::not_asked;
    std::optional<WrappingKey> key;
    std::chrono::steady_clock::time_point failed_at;
    std::function<void()> on_ready;
};

WrappingKeyProvider::WrappingKeyProvider(std::shared_ptr<WrappingKeySource> source,
                                         std::chrono::milliseconds retry_after)
    : shared_(std::make_shared<Shared>()) {
    shared_->source = std::move(source);
    shared_->retry_after = retry_after;
}

WrappingKeyProvider::~WrappingKeyProvider() {
    std::shared_ptr<WrappingKeySource> source;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->on_ready = nullptr;
        if (shared_->state == KeyState::asking) source = shared_->source;
    }
    if (source) source->cancel();
    wait_idle(std::chrono::milliseconds(200));
    std::lock_guard lock(shared_->mutex);
    if (shared_->key) shared_->key->fill(0);
}

void WrappingKeyProvider::request() {
    {
        std::lock_guard lock(shared_->mutex);
        switch (shared_->state) {
            case KeyState::asking:
            case KeyState::ready:
            case KeyState::no_service:
                return;
            case KeyState::unavailable:
                if (std::chrono::steady_clock::now() - shared_->failed_at < shared_->retry_after) return;
                break;
            case KeyState::not_asked:
                break;
        }
        if (!shared_->source) {
            shared_->state = KeyState::no_service;
            return;
        }
        shared_->state = KeyState::asking;
    }
    // Detached: the thread owns what it uses, so a look-up that never
    // returns holds up nothing, not even the end of the process.
    std::thread([shared = shared_] {
        WrappingKeyResult result;
        try {
            result = shared->source->fetch();
        } catch (...) {
            result = WrappingKeyResult{};
        }
        std::function<void()> ready_callback;
        {
            std::lock_guard lock(shared->mutex);
            if (result.answer == KeyAnswer::found && result.key) {
                shared->state = KeyState::ready;
                shared->key = result.key;
                ready_callback = shared->on_ready;
            } else if (result.answer == KeyAnswer::no_service) {
                shared->state = KeyState::no_service;
            } else {
                shared->state = KeyState::unavailable;
                shared->failed_at = std::chrono::steady_clock::now();
            }
        }
        if (result.key) result.key->fill(0);
        shared->idle.notify_all();
        if (ready_callback) ready_callback();
    }).detach();
}

KeyState WrappingKeyProvider::state() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->state;
}

std::optional<WrappingKey> WrappingKeyProvider::key() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->key;
}

bool WrappingKeyProvider::wait_idle(std::chrono::milliseconds limit) const {
    std::unique_lock lock(shared_->mutex);
    return shared_->idle.wait_for(lock, limit, [this] { return shared_->state != KeyState::asking; });
}

void WrappingKeyProvider::on_ready(std::function<void()> callback) {
    std::lock_guard lock(shared_->mutex);
    shared_->on_ready = std::move(callback);
}

}  // namespace kelvarin::protection
