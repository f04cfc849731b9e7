// Room passwords: salted scrypt hashes, and what never verifies.
#include "password.hpp"

#include <gtest/gtest.h>

namespace kelvarin::relay {
namespace {

// A low cost keeps the many hashes here quick: the 10 is an exponent, so scrypt takes 2^10 blocks
// of 128 * 8 bytes, 1 MiB a hash.
const ScryptParams kFast{10, 8, 1};

TEST(Password, VerifiesOnlyTheHashedPassword) {
    const std::string stored = hash_password("correct horse", kFast);
    EXPECT_TRUE(verify_password("correct horse", stored));
    EXPECT_FALSE(verify_password("correct hors", stored));
    EXPECT_FALSE(verify_password("correct horse ", stored));
    EXPECT_FALSE(verify_password("", stored));
    EXPECT_EQ(stored.find("correct"), std::string::npos);
    // The parameters travel with the hash, so verifying needs no settings. rfind at position 0
    // tests only the start of the text.
    EXPECT_EQ(stored.rfind("scrypt$10$8$1$", 0), 0u) << stored;
}

TEST(Password, SaltsEveryHash) {
    const std::string a = hash_password("same", kFast);
    const std::string b = hash_password("same", kFast);
    EXPECT_NE(a, b);
    EXPECT_TRUE(verify_password("same", a));
    EXPECT_TRUE(verify_password("same", b));
}

TEST(Password, HandlesNonAsciiAndEmbeddedNul) {
    // The length is given because a plain literal would end at the NUL: five bytes before it, the
    // NUL, then four, ten in all.
    const std::string password = std::string("p\xc3\xa4ss\0word", 10);
    const std::string stored = hash_password(password, kFast);
    EXPECT_TRUE(verify_password(password, stored));
    EXPECT_FALSE(verify_password("p\xc3\xa4ss", stored)) << "cut at the NUL";
}

TEST(Password, MalformedStoredTextsNeverVerify) {
    const std::string good = hash_password("pw", kFast);
    // What is left is the salt, a "$" and the hash, so most cases below spoil one field and keep
    // the rest genuine.
    const std::string salt_and_hash = good.substr(std::string("scrypt$10$8$1$").size());
    const std::string cases[] = {
        "",
        "pw",
        "scrypt$10$8$1$" + salt_and_hash.substr(0, salt_and_hash.find('$')),  // no hash part
        "pbkdf2$10$8$1$" + salt_and_hash,
        "scrypt$x$8$1$" + salt_and_hash,
        "scrypt$10$8$1$$" + salt_and_hash,
        "scrypt$40$8$1$" + salt_and_hash,  // would need terabytes
        "scrypt$0$8$1$" + salt_and_hash,
        "scrypt$10$0$1$" + salt_and_hash,
        "scrypt$10$8$1$" + salt_and_hash + "$",
        good.substr(0, good.size() - 4),  // hash cut short
    };
    // A malformed text must give false, not an exception, which would fail the test as well.
    for (const auto& stored : cases) EXPECT_FALSE(verify_password("pw", stored)) << stored;
}

}  // namespace
}  // namespace kelvarin::relay
