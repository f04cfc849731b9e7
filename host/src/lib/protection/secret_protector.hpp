#pragma once
// The operating system's per-user secret protection, as the key file uses it:
// sealed bytes can be opened only by the same user on the same machine.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvarin::protection {

enum class Protection {
    available,        // seal() and open() work
    absent,           // this system has no such mechanism at all: records stay plain
    unavailable_now,  // it exists but cannot be used now (locked, busy, refused, not yet answered)
};

class SecretProtector {
public:
    virtual ~SecretProtector() = default;

    // Names the mechanism in the protected form, so a record sealed by one
    // mechanism is never handed to another.
    virtual std::string scheme() const = 0;

    // Never blocks. A mechanism that must be asked first (a keyring) starts
    // asking here, or asks again after an earlier failure.
    virtual Protection state() { return Protection::available; }
    // Waits up to `limit` for a question already asked to be answered; true
    // when nothing is left to wait for.
    virtual bool wait_ready(std::chrono::milliseconds /*limit*/) { return true; }
    // Called, on some thread, each time the mechanism becomes available.
    // By value: an implementation keeps the callback.
    virtual void on_available(std::function<void()> /*callback*/) {}  // NOLINT(performance-unnecessary-value-param)

    // nullopt when the bytes cannot be sealed right now.
    virtual std::optional<std::string> seal(std::string_view plain, std::string_view context) = 0;

    // nullopt when the sealed bytes cannot be opened here (other user, lost
    // key, tampered data, mechanism unavailable).
    virtual std::optional<std::string> open(std::string_view sealed, std::string_view context) = 0;
};

}  // namespace kelvarin::protection
