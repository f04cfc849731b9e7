#pragma once
// Room passwords are kept only as salted scrypt hashes. The stored text names
// its own parameters, so stronger settings later do not break old rooms:
//   scrypt$<log2 N>$<r>$<p>$<salt, Base64>$<hash, Base64>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvarin::relay {

struct ScryptParams {
    int log2_n = 15;  // N = 32768: 32 MiB and some tens of milliseconds per hash
    int r = 8;
    int p = 1;
};

std::string hash_password(std::string_view password, const ScryptParams& params = {});

// True when `password` matches `stored`; the comparison takes the same time
// wherever the first difference is. A malformed `stored` never matches.
bool verify_password(std::string_view password, std::string_view stored);

}  // namespace kelvarin::relay
