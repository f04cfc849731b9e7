#include "protection/key_record_protection.hpp"

#include "codec/base64.hpp"

namespace kelvarin::protection {

using nlohmann::json;

std::optional<std::string> secret_member_of(const std::string& record_key) {
    if (record_key == "rsa_keypair") return "privateKey";
    if (record_key.starts_with("session_key_")) return "key";
    return std::nullopt;
}

bool is_protected_form(const json& value) {
    return value.is_object() && value.size() == 2 && value.contains("protected") && value.contains("sealed") &&
           value["protected"].is_string() && value["sealed"].is_string();
}

namespace {
// Binds sealed bytes to their place, so they cannot be moved to another record.
std::string context_of(const std::string& key, const std::string& member) { return key + "/" + member; }
}  // namespace

store::RecordCodec::PageForm KeyRecordProtection::to_page(const std::string& key, const json& stored) {
    const std::optional<std::string> member = secret_member_of(key);
    if (!member || !stored.is_object()) return {stored, false};
    const auto it = stored.find(*member);
    if (it == stored.end() || !is_protected_form(*it)) return {stored, false};
    PageForm locked{stored, true};
    if (!protector_ || protector_->state() != Protection::available) return locked;
    // The protection answered with its key and these bytes do not open with
    // it (another keyring's key, another mechanism's, damaged): they never
    // will here. The page is told, so that it makes new keys rather than run
    // on temporary ones for good, and the store sets these bytes aside when
    // it does.
    PageForm unopenable{stored, true, true};
    unopenable.record[*member]["unopenable"] = true;
    if ((*it)["protected"].get<std::string>() != protector_->scheme()) return unopenable;

    const std::optional<std::string> sealed = codec::base64_decode((*it)["sealed"].get<std::string>());
    if (!sealed) return unopenable;
    const std::optional<std::string> plain = protector_->open(*sealed, context_of(key, *member));
    if (!plain) return unopenable;
    json value = json::parse(*plain, nullptr, false);
    if (value.is_discarded()) return unopenable;
    json record = stored;
    record[*member] = std::move(value);
    return {std::move(record), false};
}

std::optional<json> KeyRecordProtection::to_disk(const std::string& key, const json& record) {
    const std::optional<std::string> member = secret_member_of(key);
    if (!member || !protector_ || !record.is_object()) return record;
    const auto it = record.find(*member);
    if (it == record.end() || is_protected_form(*it)) return record;

    switch (protector_->state()) {
        case Protection::absent: return record;  // the file itself is private to the user
        case Protection::unavailable_now: return std::nullopt;
        case Protection::available: break;
    }
    const std::optional<std::string> sealed =
        protector_->seal(it->dump(-1, ' ', false, json::error_handler_t::replace), context_of(key, *member));
    if (!sealed) return std::nullopt;
    json out = record;
    out[*member] = json{{"protected", protector_->scheme()}, {"sealed", codec::base64_encode(*sealed)}};
    return out;
}

bool KeyRecordProtection::wait_ready(std::chrono::milliseconds limit) {
    return protector_ ? protector_->wait_ready(limit) : true;
}

void KeyRecordProtection::on_available(std::function<void()> callback) {
    if (protector_) protector_->on_available(std::move(callback));
}

}  // namespace kelvarin::protection
