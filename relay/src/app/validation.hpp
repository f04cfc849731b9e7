#pragma once
// Checks every client event before the relay acts on it. Each check returns
// either the typed request or a refusal whose text can go back to the client;
// nothing that fails here reaches another member.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

namespace kelvarin::relay {

using Json = nlohmann::json;

namespace limits {
inline constexpr std::size_t kMaxRoomIdLength = 32;
inline constexpr std::size_t kMaxPasswordUnits = 128;  // UTF-16 code units
// A 4096-bit RSA SubjectPublicKeyInfo is 550 bytes; leave room above that.
inline constexpr std::size_t kMaxPublicKeyBytes = 768;
inline constexpr std::size_t kMaxWrappedKeyBytes = 1024;
inline constexpr std::size_t kIvBytes = 12;
inline constexpr std::size_t kGcmTagBytes = 16;
// 4000 UTF-16 code units encode to at most 12000 UTF-8 bytes (3 per unit; a
// surrogate pair is 2 units and 4 bytes), plus the GCM tag.
inline constexpr std::size_t kMaxMessageTextUnits = 4000;
inline constexpr std::size_t kMaxCiphertextBytes = kMaxMessageTextUnits * 3 + kGcmTagBytes;
inline constexpr std::size_t kMaxUserIdLength = 64;
}  // namespace limits

struct Refusal {
    std::string error;
};

template <class T>
using Checked = std::variant<T, Refusal>;

struct JoinRoom {
    std::string room_id;
    std::string public_key;
    std::string password;
};

struct RequestSessionKey {
    std::string room_id;
    std::string public_key;
};

struct ShareSessionKey {
    std::string room_id;
    std::string target_user_id;
    std::string encrypted_key;
};

struct SendMessage {
    std::string encrypted_content;
    std::string iv;
};

bool is_valid_room_id(std::string_view id);
// True when `text` is canonical Base64 of a DER RSA SubjectPublicKeyInfo of
// bounded size, with nothing after the structure.
bool is_valid_rsa_public_key(std::string_view text);
// UTF-16 code units of valid UTF-8 `text`, or -1 when it is not valid UTF-8.
long utf16_length(std::string_view text);

// `args` is the event's argument array as the Socket.IO layer hands it over.
Checked<JoinRoom> check_join_room(const Json& args);
Checked<RequestSessionKey> check_request_session_key(const Json& args);
Checked<ShareSessionKey> check_share_session_key(const Json& args);
Checked<SendMessage> check_send_message(const Json& args);

}  // namespace kelvarin::relay
