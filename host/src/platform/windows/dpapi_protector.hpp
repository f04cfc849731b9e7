#pragma once
// The key file's secrets sealed with DPAPI for the current user: only the same
// user on the same machine can open them.
#include <memory>

#include "protection/secret_protector.hpp"

namespace kelvarin::platform::windows {

inline constexpr const char* kDpapiScheme = "dpapi-current-user-v1";

std::shared_ptr<protection::SecretProtector> make_dpapi_protector();

}  // namespace kelvarin::platform::windows
