#pragma once
// Identities the relay hands out per connection.
#include <string>

namespace kelvarin::relay {

// 128 bits from the system's secure random source, as 32 lower-case hex digits.
std::string new_user_id();
// A short readable name such as "Amber Heron", picked at random.
std::string new_display_name();

}  // namespace kelvarin::relay
