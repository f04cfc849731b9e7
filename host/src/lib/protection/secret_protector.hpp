#pragma once
// The operating system's per-user secret protection, as the key file uses it:
// sealed bytes can be opened only by the same user on the same machine.
#include <optional>
#include <string>
#include <string_view>

namespace kelvarin::protection {

class SecretProtector {
public:
    virtual ~SecretProtector() = default;

    // Names the mechanism in the protected form, so a record sealed by one
    // mechanism is never handed to another.
    virtual std::string scheme() const = 0;

    // nullopt when protection is not available right now (no secret service):
    // the caller keeps the record plain.
    virtual std::optional<std::string> seal(std::string_view plain, std::string_view context) = 0;

    // nullopt when the sealed bytes cannot be opened here (other user, lost
    // key, tampered data, mechanism unavailable).
    virtual std::optional<std::string> open(std::string_view sealed, std::string_view context) = 0;
};

}  // namespace kelvarin::protection
