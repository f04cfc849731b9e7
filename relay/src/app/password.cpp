/*
 * Turns room passwords into self-describing scrypt texts and checks passwords against them.
 * Hashing draws a fresh salt, derives the key and joins parameters, salt and key with "$";
 * verifying takes such a text apart, bounds its parameters and derives again with the same salt.
 * Both go through derive(), where a process-wide semaphore makes callers wait while four
 * derivations are running.
 */
#include "password.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <semaphore>
#include <stdexcept>
#include <vector>

#include "codec/base64.hpp"

namespace kelvarin::relay {
namespace {

constexpr std::size_t kSaltBytes = 16;
// Verification accepts only this length, so changing it makes all hashes stored before stop
// matching.
constexpr std::size_t kHashBytes = 32;
// Caps what a damaged or hostile stored text can make a verification cost.
constexpr int kMaxLog2N = 20;
// Raising the parameters used for hashing beyond these limits produces texts that verify_password
// refuses.
constexpr int kMaxR = 16;
constexpr int kMaxP = 4;

// Each derivation holds 128 * N * r * p bytes (32 MiB by default); a few at a
// time bound the memory that a burst of joins can take.
std::counting_semaphore<> derivations(4);

// Holds one of the semaphore's places for a scope, so it is given back even when scrypt throws.
class DerivationSlot {
public:
    DerivationSlot() { derivations.acquire(); }
    ~DerivationSlot() { derivations.release(); }
    DerivationSlot(const DerivationSlot&) = delete;
    DerivationSlot& operator=(const DerivationSlot&) = delete;
};

std::string derive(std::string_view password, std::string_view salt, const ScryptParams& params) {
    const DerivationSlot slot;
    const std::uint64_t n = std::uint64_t{1} << params.log2_n;
    // OpenSSL fails the call when the work needs more than maxmem. With the defaults the product
    // is 128 * 32768 * 8 * 1 = 32 MiB, which the main table alone uses up; the extra 2 MiB leaves
    // room for the smaller buffers.
    const std::uint64_t maxmem = 128 * n * static_cast<std::uint64_t>(params.r) * static_cast<std::uint64_t>(params.p) +
                                 (std::uint64_t{1} << 20) * 2;
    std::string out(kHashBytes, '\0');
    if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                       salt.size(), n, static_cast<std::uint64_t>(params.r), static_cast<std::uint64_t>(params.p),
                       maxmem, reinterpret_cast<unsigned char*>(out.data()), out.size()) != 1)
        throw std::runtime_error("scrypt failed");
    return out;
}

// The whole text has to be a number: "15x" stops before the end, and empty or overflowing text
// sets ec.
bool parse_int(std::string_view text, int& value) {
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc{} && ptr == end;
}

// Gives one part more than there are separators, empty ones included, so a missing or extra field
// shows in the count. The parts are views into the caller's text.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto pos = text.find(sep);
        parts.push_back(text.substr(0, pos));
        if (pos == std::string_view::npos) return parts;
        text.remove_prefix(pos + 1);
    }
}

}  // namespace

std::string hash_password(std::string_view password, const ScryptParams& params) {
    std::string salt(kSaltBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1)
        throw std::runtime_error("no random bytes for a password salt");
    return "scrypt$" + std::to_string(params.log2_n) + "$" + std::to_string(params.r) + "$" + std::to_string(params.p) +
           "$" + codec::base64_encode(salt) + "$" + codec::base64_encode(derive(password, salt, params));
}

bool verify_password(std::string_view password, std::string_view stored) {
    const auto parts = split(stored, '$');
    if (parts.size() != 6 || parts[0] != "scrypt") return false;
    ScryptParams params;
    if (!parse_int(parts[1], params.log2_n) || !parse_int(parts[2], params.r) || !parse_int(parts[3], params.p))
        return false;
    // Comes before derive(), which shifts by log2_n and spends memory according to all three
    // numbers without checking them.
    if (params.log2_n < 1 || params.log2_n > kMaxLog2N || params.r < 1 || params.r > kMaxR || params.p < 1 ||
        params.p > kMaxP)
        return false;
    const auto salt = codec::base64_decode(parts[4]);
    const auto expected = codec::base64_decode(parts[5]);
    // The comparison below reads kHashBytes from both sides, so a shorter decoded hash must not
    // reach it.
    if (!salt || !expected || expected->size() != kHashBytes) return false;
    const std::string actual = derive(password, *salt, params);
    return CRYPTO_memcmp(actual.data(), expected->data(), kHashBytes) == 0;
}

}  // namespace kelvarin::relay
