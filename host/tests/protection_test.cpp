#include <gtest/gtest.h>

#include "protection/aes_gcm_protector.hpp"
#include "protection/key_record_protection.hpp"
#include "store/store_service.hpp"
#include "test_support.hpp"

using nlohmann::json;
using namespace kelvarin::protection;
using kelvarin::store::StoreOptions;
using kelvarin::store::StoreService;
using kelvarin::testing::read_file;
using kelvarin::testing::TempDir;
using kelvarin::testing::write_file;

namespace {

WrappingKeySource fixed_key(std::uint8_t fill, int* asked = nullptr) {
    return [fill, asked]() -> std::optional<WrappingKey> {
        if (asked != nullptr) ++*asked;
        WrappingKey key{};
        key.fill(fill);
        return key;
    };
}

TEST(AesGcmProtector, SealsAndOpensOnlyWithTheSameKeyAndContext) {
    AesGcmProtector protector("test-v1", fixed_key(7));
    const auto sealed = protector.seal("secret bytes", "rsa_keypair/privateKey");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->find("secret"), std::string::npos);
    EXPECT_EQ(protector.open(*sealed, "rsa_keypair/privateKey"), "secret bytes");
    EXPECT_NE(protector.seal("secret bytes", "rsa_keypair/privateKey"), sealed);  // fresh IV each time

    EXPECT_FALSE(protector.open(*sealed, "session_key_x/key"));  // moved to another record
    AesGcmProtector other_user("test-v1", fixed_key(8));
    EXPECT_FALSE(other_user.open(*sealed, "rsa_keypair/privateKey"));
    for (std::size_t i = 0; i < sealed->size(); i += 5) {
        std::string tampered = *sealed;
        tampered[i] = static_cast<char>(tampered[i] ^ 0x01);
        EXPECT_FALSE(protector.open(tampered, "rsa_keypair/privateKey")) << "byte " << i;
    }
    EXPECT_FALSE(protector.open(sealed->substr(0, 20), "rsa_keypair/privateKey"));
}

TEST(AesGcmProtector, AsksForTheKeyOncePerRun) {
    int asked = 0;
    AesGcmProtector protector("test-v1", fixed_key(1, &asked));
    protector.seal("a", "c");
    protector.seal("b", "c");
    EXPECT_EQ(asked, 1);

    int unavailable_asked = 0;
    AesGcmProtector unavailable("test-v1", [&]() -> std::optional<WrappingKey> {
        ++unavailable_asked;
        return std::nullopt;
    });
    EXPECT_FALSE(unavailable.seal("a", "c"));
    EXPECT_FALSE(unavailable.seal("a", "c"));
    EXPECT_EQ(unavailable_asked, 1);
}

// The key file as the page writes it through the store.
class KeyFileProtection : public ::testing::Test {
protected:
    std::unique_ptr<StoreService> service(std::shared_ptr<SecretProtector> protector) {
        StoreOptions options;
        options.directory = dir.path();
        options.background_writer = false;
        options.codec = std::make_shared<KeyRecordProtection>(std::move(protector));
        return std::make_unique<StoreService>(options);
    }
    std::shared_ptr<SecretProtector> keyring(std::uint8_t fill = 42) {
        return std::make_shared<AesGcmProtector>("secret-service-aes-256-gcm-v1", fixed_key(fill));
    }
    std::filesystem::path key_file() const { return dir.path() / "kelvarin-keys.json"; }

    const json private_jwk = {{"kty", "RSA"}, {"alg", "RSA-OAEP-256"}, {"n", "modulus"}, {"e", "AQAB"},
                              {"d", "PRIVATE-EXPONENT-d"}, {"p", "prime-p"}, {"q", "prime-q"},
                              {"key_ops", {"decrypt"}}, {"ext", true}};
    const json public_jwk = {{"kty", "RSA"}, {"n", "modulus"}, {"e", "AQAB"}};
    const std::string session_key = "c2Vzc2lvbi1rZXktYnl0ZXMtMzItbG9uZy4uLi4uLi4=";
    const json keypair = {{"publicKey", public_jwk}, {"privateKey", private_jwk}, {"timestamp", 1}};
    const json session = {{"roomId", "room-1"}, {"key", session_key}, {"timestamp", 2}};
    TempDir dir;
};

TEST_F(KeyFileProtection, SecretsAreSealedOnDiskAndPlainForThePage) {
    {
        auto s = service(keyring());
        auto store = s->open("kelvarin-keys.json");
        store->set("rsa_keypair", keypair);
        store->set("session_key_room-1", session);
        store->set("unrelated", {{"key", "stays plain"}});
        store->save();
        EXPECT_EQ(store->get("rsa_keypair"), keypair);  // the page's view is unchanged
    }
    const std::string bytes = read_file(key_file());
    EXPECT_EQ(bytes.find("PRIVATE-EXPONENT-d"), std::string::npos);
    EXPECT_EQ(bytes.find("prime-p"), std::string::npos);
    EXPECT_EQ(bytes.find(session_key), std::string::npos);
    const json disk = json::parse(bytes);
    EXPECT_TRUE(is_protected_form(disk["rsa_keypair"]["privateKey"]));
    EXPECT_TRUE(is_protected_form(disk["session_key_room-1"]["key"]));
    EXPECT_EQ(disk["rsa_keypair"]["publicKey"], public_jwk);  // public parts stay readable
    EXPECT_EQ(disk["session_key_room-1"]["roomId"], "room-1");
    EXPECT_EQ(disk["unrelated"]["key"], "stays plain");

    auto again = service(keyring());  // the next run, same user
    auto store = again->open("kelvarin-keys.json");
    EXPECT_EQ(store->get("rsa_keypair"), keypair);
    EXPECT_EQ(store->get("session_key_room-1"), session);
}

TEST_F(KeyFileProtection, PlainRecordsAreReadAndComeBackSealed) {
    write_file(key_file(), json({{"rsa_keypair", keypair}, {"session_key_room-1", session}}).dump(2));
    auto s = service(keyring());
    auto store = s->open("kelvarin-keys.json");
    EXPECT_EQ(store->get("rsa_keypair"), keypair);
    EXPECT_EQ(store->get("session_key_room-1"), session);
    s->on_exit();
    const std::string bytes = read_file(key_file());
    EXPECT_EQ(bytes.find("PRIVATE-EXPONENT-d"), std::string::npos);
    EXPECT_EQ(bytes.find(session_key), std::string::npos);
}

TEST_F(KeyFileProtection, WithoutProtectionTheRecordsStayPlainAndWork) {
    auto unavailable = std::make_shared<AesGcmProtector>("secret-service-aes-256-gcm-v1",
                                                         []() -> std::optional<WrappingKey> { return std::nullopt; });
    auto s = service(unavailable);
    auto store = s->open("kelvarin-keys.json");
    store->set("rsa_keypair", keypair);
    store->save();
    EXPECT_EQ(json::parse(read_file(key_file()))["rsa_keypair"], keypair);
}

TEST_F(KeyFileProtection, TheMarkerIsNeverConfusedWithPlainRecords) {
    // A private key that happens to carry the marker's member names is still a
    // JSON Web Key (it has kty), and a session key is plain text whatever it says.
    const json odd_jwk = {{"kty", "RSA"}, {"protected", "x"}, {"sealed", "y"}, {"d", "odd-d"}};
    const json odd_session = {{"roomId", "r"}, {"key", R"({"protected":"x","sealed":"y"})"}};
    {
        auto s = service(keyring());
        auto store = s->open("kelvarin-keys.json");
        store->set("rsa_keypair", {{"privateKey", odd_jwk}});
        store->set("session_key_r", odd_session);
        store->save();
    }
    const json disk = json::parse(read_file(key_file()));
    EXPECT_TRUE(is_protected_form(disk["rsa_keypair"]["privateKey"]));
    EXPECT_TRUE(is_protected_form(disk["session_key_r"]["key"]));
    auto s = service(keyring());
    auto store = s->open("kelvarin-keys.json");
    EXPECT_EQ(store->get("rsa_keypair"), json({{"privateKey", odd_jwk}}));
    EXPECT_EQ(store->get("session_key_r"), odd_session);
}

TEST_F(KeyFileProtection, SealedRecordsThatCannotBeOpenedAreKeptAsTheyAre) {
    {
        auto s = service(keyring(1));
        auto store = s->open("kelvarin-keys.json");
        store->set("rsa_keypair", keypair);
        store->set("session_key_a", session);
        store->save();
    }
    json disk = json::parse(read_file(key_file()));
    // Sealed bytes moved to another room do not open there.
    disk["session_key_b"] = {{"roomId", "b"}, {"key", disk["session_key_a"]["key"]}};
    write_file(key_file(), disk.dump(2));

    auto s = service(keyring(2));  // another user's key
    auto store = s->open("kelvarin-keys.json");
    EXPECT_TRUE(is_protected_form((*store->get("rsa_keypair"))["privateKey"]));
    store->set("session_key_c", session);
    store->save();
    const json after = json::parse(read_file(key_file()));
    EXPECT_EQ(after["rsa_keypair"], disk["rsa_keypair"]);  // untouched, not lost

    auto own = service(keyring(1));
    auto own_store = own->open("kelvarin-keys.json");
    EXPECT_EQ(own_store->get("rsa_keypair"), keypair);
    EXPECT_TRUE(is_protected_form((*own_store->get("session_key_b"))["key"]));
}

}  // namespace
