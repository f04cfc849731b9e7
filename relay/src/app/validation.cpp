/*
 * Turns the JSON arguments of a client event into a typed request or a Refusal. Each check
 * function unwraps the single object payload, then tests the fields in turn and returns at the
 * first bad one, so a refusal names one problem. Base64 fields have their length bounded before
 * they are decoded, which keeps oversized input cheap to refuse. The functions share no state, so
 * they can run on several threads at once.
 */
#include "validation.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>

#include "codec/base64.hpp"

namespace kelvarin::relay {
namespace {

using namespace std::string_literals;

// The single object payload of an event, or null when the arguments are
// anything else (missing, several, not an object).
const Json* single_object(const Json& args) {
    if (!args.is_array() || args.size() != 1 || !args[0].is_object()) return nullptr;
    return &args[0];
}

// A string member of `payload`, or null when missing or of another type.
const std::string* string_field(const Json& payload, const char* name) {
    const auto it = payload.find(name);
    if (it == payload.end() || !it->is_string()) return nullptr;
    // Points into `payload`, so nothing is copied; the pointer holds only as long as the JSON
    // does. The checks copy the text when they build their result.
    return it->get_ptr<const std::string*>();
}

bool is_canonical_base64_of(std::string_view text, std::size_t min_bytes, std::size_t max_bytes) {
    // Goes first, so that an oversized text is refused without being scanned. For a 12-byte IV the
    // bound is 16 characters.
    if (text.size() > codec::base64_encoded_length(max_bytes)) return false;
    const auto bytes = codec::base64_decoded_size(text);
    return bytes && *bytes >= min_bytes && *bytes <= max_bytes;
}

// Lets the unique_ptr below free the key on every return path.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

const char* const kBadPayload = "expected one object payload";
const char* const kBadRoomId = "Invalid room ID: use 1 to 32 letters, digits, hyphens or underscores";
const char* const kBadPublicKey = "Invalid public key: expected the Base64 SubjectPublicKeyInfo of an RSA key";

}  // namespace

bool is_valid_room_id(std::string_view id) {
    if (id.empty() || id.size() > limits::kMaxRoomIdLength) return false;
    for (const char c : id) {
        // Plain ASCII ranges, unlike isalnum, do not depend on the locale. Bytes of multi-byte
        // UTF-8 characters match none of them, so for an accepted id the length in bytes is also
        // its length in characters.
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool is_valid_rsa_public_key(std::string_view text) {
    // 768 bytes encode to 1024 characters; anything longer never reaches the decoder or the DER
    // parser. The bound also keeps the size well within the `long` that d2i_PUBKEY takes.
    if (text.size() > codec::base64_encoded_length(limits::kMaxPublicKeyBytes)) return false;
    const auto der = codec::base64_decode(text);
    if (!der || der->empty()) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    // d2i_PUBKEY moves `p` past the bytes it consumed, which is why it gets a separate pointer:
    // the check below compares where it stopped with the end of the buffer.
    std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
    if (!key) return false;
    // Trailing bytes after the structure would make two texts one key.
    if (p != reinterpret_cast<const unsigned char*>(der->data()) + der->size()) return false;
    // A well-formed key of another type, such as an EC key, parses too and is refused only here.
    return EVP_PKEY_base_id(key.get()) == EVP_PKEY_RSA;
}

long utf16_length(std::string_view text) {
    long units = 0;
    std::size_t i = 0;
    // Decodes one character per round. The bytes F0 9F 98 80 give len 4 and cp 0, then 0x1F, 0x7D8
    // and 0x1F600; that is past 0xFFFF, so it counts as 2 units and i moves on by 4.
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            len = 1;
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            // Either a continuation byte (0x80 to 0xBF) where a character should begin, or 0xF8
            // and above, which begin none.
            return -1;
        }
        // A character cut off by the end of the text. This has to precede the loop, which reads
        // text[i + k] with no bounds test of its own.
        if (i + len > text.size()) return -1;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return -1;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr std::uint32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
        // The table is indexed by length in bytes. C0 AF, for one, decodes to 0x2F, below the 0x80
        // minimum for two bytes, and is refused.
        if (cp < kMinForLength[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
        units += cp >= 0x10000 ? 2 : 1;
        i += len;
    }
    return units;
}

Checked<JoinRoom> check_join_room(const Json& args) {
    const Json* payload = single_object(args);
    // The `s` suffix makes the left side a std::string; two plain character pointers could not be
    // added.
    if (!payload) return Refusal{"Invalid join request: "s + kBadPayload};
    const std::string* room_id = string_field(*payload, "room_id");
    if (!room_id || !is_valid_room_id(*room_id)) return Refusal{kBadRoomId};
    const std::string* public_key = string_field(*payload, "public_key");
    if (!public_key || !is_valid_rsa_public_key(*public_key)) return Refusal{kBadPublicKey};
    // The client always sends a password, empty for none; a missing one means
    // none as well, but any other type is a mistake worth refusing.
    std::string password;
    if (const auto it = payload->find("password"); it != payload->end()) {
        if (!it->is_string()) return Refusal{"Invalid password: must be text"};
        const long units = utf16_length(it->get_ref<const std::string&>());
        // Invalid UTF-8 (-1) gets the same refusal as a password that is too long. The limit is in
        // UTF-16 units, not bytes: 64 characters of 4 bytes each come to exactly 128 units and
        // pass, though they take 256 bytes.
        if (units < 0 || static_cast<std::size_t>(units) > limits::kMaxPasswordUnits)
            return Refusal{"Invalid password: at most 128 characters"};
        password = it->get<std::string>();
    }
    return JoinRoom{*room_id, *public_key, std::move(password)};
}

Checked<RequestSessionKey> check_request_session_key(const Json& args) {
    const Json* payload = single_object(args);
    if (!payload) return Refusal{"Invalid session key request: "s + kBadPayload};
    const std::string* room_id = string_field(*payload, "room_id");
    if (!room_id || !is_valid_room_id(*room_id)) return Refusal{kBadRoomId};
    const std::string* public_key = string_field(*payload, "public_key");
    if (!public_key || !is_valid_rsa_public_key(*public_key)) return Refusal{kBadPublicKey};
    return RequestSessionKey{*room_id, *public_key};
}

Checked<ShareSessionKey> check_share_session_key(const Json& args) {
    const Json* payload = single_object(args);
    if (!payload) return Refusal{"Invalid session key share: "s + kBadPayload};
    const std::string* room_id = string_field(*payload, "room_id");
    if (!room_id || !is_valid_room_id(*room_id)) return Refusal{kBadRoomId};
    const std::string* target = string_field(*payload, "target_user_id");
    // The limit is in bytes, and only the shape is tested: whether such a member is in the room is
    // not looked up here.
    if (!target || target->empty() || target->size() > limits::kMaxUserIdLength)
        return Refusal{"Invalid session key share: target_user_id must be a user ID"};
    const std::string* key = string_field(*payload, "encrypted_key");
    // The minimum of 1 refuses an encoding of no bytes.
    if (!key || !is_canonical_base64_of(*key, 1, limits::kMaxWrappedKeyBytes))
        return Refusal{"Invalid session key share: encrypted_key must be canonical Base64 of at most 1024 bytes"};
    return ShareSessionKey{*room_id, *target, *key};
}

Checked<SendMessage> check_send_message(const Json& args) {
    const Json* payload = single_object(args);
    if (!payload) return Refusal{"Invalid message: "s + kBadPayload};
    const std::string* content = string_field(*payload, "encrypted_content");
    // AES-GCM output is as long as its plaintext plus the 16-byte tag, so 17 bytes is the least
    // that carries any text, and 4000 * 3 + 16 = 12016 the most.
    if (!content || !is_canonical_base64_of(*content, limits::kGcmTagBytes + 1, limits::kMaxCiphertextBytes))
        return Refusal{"Invalid message: encrypted_content must be canonical Base64 of 17 to 12016 bytes"};
    const std::string* iv = string_field(*payload, "iv");
    // Equal bounds demand exactly 12 bytes.
    if (!iv || !is_canonical_base64_of(*iv, limits::kIvBytes, limits::kIvBytes))
        return Refusal{"Invalid message: iv must be canonical Base64 of 12 bytes"};
    return SendMessage{*content, *iv};
}

}  // namespace kelvarin::relay
