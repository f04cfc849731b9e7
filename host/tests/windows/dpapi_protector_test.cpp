// DPAPI sealing of the key file's secrets, with the system's own
// CryptProtectData, and through the key-record codec the store uses.
#include "platform/windows/dpapi_protector.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "protection/key_record_protection.hpp"

using kelvarin::platform::windows::make_dpapi_protector;
using nlohmann::json;

TEST(DpapiProtector, SealsAndOpensOnlyWithTheSameContext) {
    const auto protector = make_dpapi_protector();
    EXPECT_EQ(protector->scheme(), "dpapi-current-user-v1");
    const std::string secret = R"({"kty":"RSA","d":"secret-exponent"})";
    const auto sealed = protector->seal(secret, "rsa_keypair");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->find("secret-exponent"), std::string::npos);
    EXPECT_EQ(protector->open(*sealed, "rsa_keypair"), secret);
    EXPECT_FALSE(protector->open(*sealed, "session_key_room1"));  // another record's place

    // A flipped bit in the encrypted data or in its signature (the blob's
    // tail; wine, unlike Windows, ignores damage to the header before it).
    ASSERT_GT(sealed->size(), 40u);
    for (std::size_t from_end : {1u, 20u, 40u}) {
        std::string tampered = *sealed;
        tampered[tampered.size() - from_end] = static_cast<char>(tampered[tampered.size() - from_end] ^ 0x20);
        EXPECT_FALSE(protector->open(tampered, "rsa_keypair")) << "byte " << from_end << " from the end";
    }
    EXPECT_FALSE(protector->open("not sealed at all", "rsa_keypair"));
    EXPECT_FALSE(protector->open("", "rsa_keypair"));

    const auto empty = protector->seal("", "session_key_room1");
    ASSERT_TRUE(empty);
    EXPECT_EQ(protector->open(*empty, "session_key_room1"), "");
}

TEST(DpapiProtector, KeyRecordsGoToDiskSealedAndComeBackPlain) {
    kelvarin::protection::KeyRecordProtection codec(make_dpapi_protector());
    const json record = {{"privateKey", {{"kty", "RSA"}, {"d", "secret-exponent"}}},
                         {"publicKey", {{"kty", "RSA"}, {"n", "modulus"}}}};
    const std::optional<json> written = codec.to_disk("rsa_keypair", record);
    ASSERT_TRUE(written);
    const json& disk = *written;
    ASSERT_TRUE(kelvarin::protection::is_protected_form(disk["privateKey"])) << disk.dump();
    EXPECT_EQ(disk["privateKey"]["protected"], "dpapi-current-user-v1");
    EXPECT_EQ(disk["publicKey"], record["publicKey"]);
    EXPECT_EQ(disk.dump().find("secret-exponent"), std::string::npos);
    const auto page = codec.to_page("rsa_keypair", disk);
    EXPECT_FALSE(page.sealed);
    EXPECT_EQ(page.record, record);
}
