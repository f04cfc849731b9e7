/*
 * Looks the key up on a detached thread and keeps the answer in a Shared block owned jointly by
 * the provider and that thread. request() moves the state to asking and starts the thread, which
 * stores the result, wakes wait_idle() and then runs the callback. A key or no_service is final,
 * while an unavailable answer allows another request() after a growing wait.
 */
#include "protection/wrapping_key_provider.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace kelvarin::protection {

// The mutex guards the state, key, failure data and callback. The source, first wait and clock are
// set in the constructor, before any thread can exist, and are read without it during a look-up.
struct WrappingKeyProvider::Shared {
    std::shared_ptr<WrappingKeySource> source;
    std::chrono::milliseconds first_retry_after;
    Now now;

    mutable std::mutex mutex;
    mutable std::condition_variable idle;
    KeyState state = KeyState::not_asked;
    std::optional<WrappingKey> key;
    std::chrono::steady_clock::time_point failed_at;
    int failures_in_a_row = 0;

    // Caller holds mutex.
    std::chrono::milliseconds retry_wait() const {
        std::chrono::milliseconds wait = first_retry_after;
        // With a first wait of 10 s, the second failure gives 20 s and the third 40 s; the sixth
        // reaches 320 s and is cut to 300 s. Stopping at the limit also keeps the doubling from
        // overflowing.
        for (int i = 1; i < failures_in_a_row && wait < kMaxRetryAfter; ++i) wait *= 2;
        return std::min(wait, kMaxRetryAfter);
    }
    std::function<void()> on_ready;
};

WrappingKeyProvider::WrappingKeyProvider(std::shared_ptr<WrappingKeySource> source,
                                         std::chrono::milliseconds retry_after, Now now)
    : shared_(std::make_shared<Shared>()) {
    shared_->source = std::move(source);
    shared_->first_retry_after = retry_after;
    shared_->now = std::move(now);
}

WrappingKeyProvider::~WrappingKeyProvider() {
    std::shared_ptr<WrappingKeySource> source;
    {
        std::lock_guard lock(shared_->mutex);
        // A look-up that stores its answer after this point finds no callback to run, so it does
        // not call into an owner that is going away.
        shared_->on_ready = nullptr;
        // The source is only copied here, so that cancel() runs with the mutex released and cannot
        // hold up the thread storing its answer.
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
            case KeyState::no_service: return;
            case KeyState::unavailable:
                if (shared_->now() - shared_->failed_at < shared_->retry_wait()) return;
                break;
            case KeyState::not_asked: break;
        }
        // A null source is a final no_service, and no thread is started.
        if (!shared_->source) {
            shared_->state = KeyState::no_service;
            return;
        }
        // Set under the same lock as the checks above, so two simultaneous calls cannot both start
        // a look-up.
        shared_->state = KeyState::asking;
    }
    // Detached: the thread owns what it uses, so a look-up that never
    // returns holds up nothing, not even the end of the process.
    std::thread([shared = shared_] {
        WrappingKeyResult result;
        try {
            // Runs without the mutex, so state() and key() stay quick however long the store
            // takes.
            result = shared->source->fetch();
        } catch (...) {
            // An exception leaving a thread would end the process; the default result makes it an
            // ordinary unavailable answer.
            result = WrappingKeyResult{};
        }
        std::function<void()> ready_callback;
        {
            std::lock_guard lock(shared->mutex);
            // An answer of found without a key drops to the last branch and counts as a failure.
            if (result.answer == KeyAnswer::found && result.key) {
                shared->state = KeyState::ready;
                shared->key = result.key;
                // Copied under the lock but called after its release, so the callback may use the
                // provider without deadlock.
                ready_callback = shared->on_ready;
            } else if (result.answer == KeyAnswer::no_service) {
                shared->state = KeyState::no_service;
            } else {
                shared->state = KeyState::unavailable;
                shared->failed_at = shared->now();
                ++shared->failures_in_a_row;
            }
        }
        if (result.key) result.key->fill(0);
        // Waiters are woken before the callback runs, so a slow callback does not delay them.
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
    // False means the look-up was still running when the limit passed. True says only that none is
    // running, not that there is a key.
    return shared_->idle.wait_for(lock, limit, [this] { return shared_->state != KeyState::asking; });
}

void WrappingKeyProvider::on_ready(std::function<void()> callback) {
    std::lock_guard lock(shared_->mutex);
    // Replaces any earlier callback. If the key has already arrived, the new one is not called for
    // it.
    shared_->on_ready = std::move(callback);
}

}  // namespace kelvarin::protection
