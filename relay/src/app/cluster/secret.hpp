#pragma once
// The cluster's shared secret, from a file or the environment: never a
// built-in value, and never part of an error text.
#include <filesystem>
#include <string>

namespace kelvarin::relay::cluster {

inline constexpr const char* kSecretEnvironment = "KELVARIN_CLUSTER_SECRET";
inline constexpr std::size_t kMinSecretBytes = 16;

// `file` (when not empty) wins over `environment_value` (null when unset).
// One trailing line break of the file is not part of the secret. Throws
// std::runtime_error when there is none or it is too short.
std::string load_secret(const std::filesystem::path& file, const char* environment_value);

}  // namespace kelvarin::relay::cluster
