/*
 * Turns random bytes from OpenSSL into user IDs and display names. Both kinds draw through
 * random_bytes, which throws when the source fails, so no identity is ever built from an unfilled
 * buffer. Nothing is remembered between calls: with 32 * 32 = 1024 possible pairs, display names
 * can repeat, and only the user ID is fit to tell users apart.
 */
#include "identity.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <stdexcept>

#include "codec/hex.hpp"

namespace kelvarin::relay {
namespace {

template <std::size_t N>
void random_bytes(std::array<unsigned char, N>& out) {
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
        throw std::runtime_error("the secure random source failed");
}

// Keep the declared size equal to the number of words: missing entries would be null pointers,
// which new_display_name cannot turn into text.
constexpr std::array<const char*, 32> kAdjectives = {
    "Amber",  "Brave", "Calm",   "Clever", "Cosmic", "Crimson", "Daring", "Eager",  "Gentle", "Golden", "Happy",
    "Hidden", "Jolly", "Keen",   "Lively", "Lucky",  "Mellow",  "Misty",  "Noble",  "Quiet",  "Rapid",  "Rusty",
    "Silver", "Sly",   "Smooth", "Sunny",  "Swift",  "Teal",    "Tidy",   "Velvet", "Witty",  "Zesty"};
constexpr std::array<const char*, 32> kAnimals = {
    "Badger", "Bear",  "Beaver", "Bison", "Crane", "Crow",  "Deer",  "Dolphin", "Eagle",  "Falcon", "Ferret",
    "Fox",    "Gecko", "Heron",  "Ibis",  "Koala", "Lemur", "Lion",  "Lynx",    "Marten", "Moose",  "Otter",
    "Owl",    "Panda", "Puffin", "Raven", "Seal",  "Swan",  "Tiger", "Turtle",  "Walrus", "Wolf"};

}  // namespace

std::string new_user_id() {
    std::array<unsigned char, 16> bytes{};
    random_bytes(bytes);
    return codec::hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string new_display_name() {
    std::array<unsigned char, 2> bytes{};
    random_bytes(bytes);
    // 256 is a multiple of 32, so the remainder favours no word. Bytes 37 and 13 give indexes 5
    // and 13, "Crimson Heron".
    return std::string(kAdjectives[bytes[0] % kAdjectives.size()]) + " " + kAnimals[bytes[1] % kAnimals.size()];
}

}  // namespace kelvarin::relay
