#pragma once
// The key file's wrapping key, asked of the platform's secret store on a
// thread of its own. A secret store may take any time to answer (an unlock
// prompt waits for the user, a busy service for its timeout), and neither the
// page's store calls nor the window's close may wait for it.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace kelvarin::protection {

using WrappingKey = std::array<std::uint8_t, 32>;

enum class KeyAnswer {
    found,        // the stored key, or one just created where the service said there was none
    no_service,   // no secret store exists in this session
    unavailable,  // locked, prompt dismissed, cancelled, failed, malformed entry: try again later
};

struct WrappingKeyResult {
    KeyAnswer answer = KeyAnswer::unavailable;
    std::optional<WrappingKey> key;  // with `found` only
};

// One look-up of the key, blocking. cancel() may be called from another
// thread and makes a look-up in progress give up soon.
class WrappingKeySource {
public:
    virtual ~WrappingKeySource() = default;
    virtual WrappingKeyResult fetch() = 0;
    virtual void cancel() {}
};

enum class KeyState { not_asked, asking, ready, no_service, unavailable };

class WrappingKeyProvider {
public:
    using Now = std::function<std::chrono::steady_clock::time_point()>;

    // After an unavailable answer, the next request() asks again once
    // `retry_after` has passed; each further failure in a row doubles the
    // wait (up to kMaxRetryAfter), so a user who keeps dismissing the unlock
    // prompt is not asked every few seconds.
    WrappingKeyProvider(std::shared_ptr<WrappingKeySource> source, std::chrono::milliseconds retry_after,
                        Now now = std::chrono::steady_clock::now);
    static constexpr std::chrono::milliseconds kMaxRetryAfter{std::chrono::minutes(5)};
    // Cancels a look-up in progress and waits for it only briefly: a look-up
    // stuck in the secret store is left to end on its own.
    ~WrappingKeyProvider();
    WrappingKeyProvider(const WrappingKeyProvider&) = delete;
    WrappingKeyProvider& operator=(const WrappingKeyProvider&) = delete;

    // Starts a look-up unless one is running, the answer is final (a key, or
    // no service), or the last failure is more recent than the retry wait.
    void request();
    KeyState state() const;
    std::optional<WrappingKey> key() const;
    // Waits up to `limit` while a look-up runs; true when none is running.
    bool wait_idle(std::chrono::milliseconds limit) const;
    // Called on the look-up's thread, without any lock held, whenever a
    // look-up ends with the key.
    void on_ready(std::function<void()> callback);

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace kelvarin::protection
