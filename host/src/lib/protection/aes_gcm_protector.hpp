#pragma once
// AES-256-GCM under a per-user wrapping key that the platform's secret store
// keeps (Secret Service on Linux). Sealed bytes: 12-byte IV, ciphertext,
// 16-byte tag; the context is authenticated as additional data.
#include <chrono>
#include <memory>
#include <optional>

#include "protection/secret_protector.hpp"
#include "protection/wrapping_key_provider.hpp"

namespace kelvarin::protection {

class AesGcmProtector final : public SecretProtector {
public:
    // The key is asked for on first use, on a thread of its own; after a
    // failed answer it is asked again, first after `retry_after` and then
    // less often (see WrappingKeyProvider), never kept as failed for the run.
    AesGcmProtector(std::string scheme, std::shared_ptr<WrappingKeySource> source,
                    std::chrono::milliseconds retry_after = std::chrono::seconds(10));

    std::string scheme() const override { return scheme_; }
    Protection state() override;
    bool wait_ready(std::chrono::milliseconds limit) override;
    void on_available(std::function<void()> callback) override;
    std::optional<std::string> seal(std::string_view plain, std::string_view context) override;
    std::optional<std::string> open(std::string_view sealed, std::string_view context) override;

private:
    std::optional<WrappingKey> key();

    std::string scheme_;
    WrappingKeyProvider provider_;
};

// Random bytes from the operating system's secure source (OpenSSL).
std::optional<WrappingKey> random_wrapping_key();

}  // namespace kelvarin::protection
