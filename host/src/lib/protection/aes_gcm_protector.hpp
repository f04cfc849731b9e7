#pragma once
// AES-256-GCM under a per-user wrapping key that the platform's secret store
// keeps (Secret Service on Linux). Sealed bytes: 12-byte IV, ciphertext,
// 16-byte tag; the context is authenticated as additional data.
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "protection/secret_protector.hpp"

namespace kelvarin::protection {

using WrappingKey = std::array<std::uint8_t, 32>;

// Fetches the wrapping key, creating it the first time; nullopt when the
// secret store cannot be reached.
using WrappingKeySource = std::function<std::optional<WrappingKey>()>;

class AesGcmProtector final : public SecretProtector {
public:
    AesGcmProtector(std::string scheme, WrappingKeySource source);
    ~AesGcmProtector() override;

    std::string scheme() const override { return scheme_; }
    std::optional<std::string> seal(std::string_view plain, std::string_view context) override;
    std::optional<std::string> open(std::string_view sealed, std::string_view context) override;

private:
    // Asks the source once per run; its answer (a key or "unavailable") holds
    // for the rest of the run, so records are not sealed by some writes only.
    std::optional<WrappingKey> key();

    std::string scheme_;
    WrappingKeySource source_;
    std::mutex mutex_;
    bool asked_ = false;
    std::optional<WrappingKey> key_;
};

// Random bytes from the operating system's secure source (OpenSSL).
std::optional<WrappingKey> random_wrapping_key();

}  // namespace kelvarin::protection
