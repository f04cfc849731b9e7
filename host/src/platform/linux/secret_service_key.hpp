#pragma once
#include <memory>

#include "protection/wrapping_key_provider.hpp"

namespace kelvarin::platform::linux_gtk {

// The key file's wrapping key, kept by the Secret Service (GNOME Keyring,
// KWallet, ...) of the user's session. A new key is created only when the
// service answered, with its collection unlocked, that there is none; a
// locked collection is offered for unlocking (the service may prompt), and a
// dismissed prompt, a failure or a cancelled call is "unavailable", never
// "no entry". No session bus, or no Secret Service on it, is "no service".
std::shared_ptr<protection::WrappingKeySource> secret_service_key_source();

inline constexpr const char* kSecretServiceScheme = "secret-service-aes-256-gcm-v1";

}  // namespace kelvarin::platform::linux_gtk
