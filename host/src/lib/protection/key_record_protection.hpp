#pragma once
// Protection at rest of the key file's secrets: the `privateKey` member of
// `rsa_keypair` and the `key` member of every `session_key_*` record are kept
// on disk as
//
//   {"protected": "<scheme>", "sealed": "<Base64 of the sealed JSON value>"}
//
// An object with exactly these two string members and no `kty` can never be a
// plain private key (a JSON Web Key always has `kty`) nor a plain session key
// (a string), so the two forms are never confused. Plain records are still
// read, and are sealed the next time they are written.
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "protection/secret_protector.hpp"
#include "store/store_service.hpp"

namespace kelvarin::protection {

// The member of `record_key` that holds a secret, or nullopt.
std::optional<std::string> secret_member_of(const std::string& record_key);

bool is_protected_form(const nlohmann::json& value);

class KeyRecordProtection final : public store::RecordCodec {
public:
    explicit KeyRecordProtection(std::shared_ptr<SecretProtector> protector) : protector_(std::move(protector)) {}

    // A protected member that cannot be opened now (keyring locked, absent or
    // not yet answered) is passed on unchanged and flagged `sealed`: the
    // store then keeps its bytes on disk until it can be opened, and the page
    // sees that it is there. One that the available protection cannot open
    // (another keyring's or mechanism's, damaged) is flagged `unopenable`
    // too, and reaches the page with `"unopenable": true` beside its two
    // members.
    PageForm to_page(const std::string& key, const nlohmann::json& stored) override;
    // Seals the secret member. Plain only where the system has no protection
    // at all; while it exists but cannot be used, nullopt (not written now).
    std::optional<nlohmann::json> to_disk(const std::string& key, const nlohmann::json& record) override;
    bool wait_ready(std::chrono::milliseconds limit) override;
    void on_available(std::function<void()> callback) override;

private:
    std::shared_ptr<SecretProtector> protector_;
};

}  // namespace kelvarin::protection
