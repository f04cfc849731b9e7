#pragma once
#include "protection/aes_gcm_protector.hpp"

namespace kelvarin::platform::linux_gtk {

// The key file's wrapping key, kept by the Secret Service (GNOME Keyring,
// KWallet, ...) of the user's session; created on first use. Unavailable
// when no Secret Service can be reached or it refuses (locked, no prompt).
protection::WrappingKeySource secret_service_key_source();

inline constexpr const char* kSecretServiceScheme = "secret-service-aes-256-gcm-v1";

}  // namespace kelvarin::platform::linux_gtk
