#pragma once
// The node-link protocol between the relay nodes of a cluster: frames of a
// 4-byte big-endian length, then a type byte and the type's fields (integers
// big-endian, texts as a 4-byte length and bytes). A peer's bytes are
// untrusted until proven otherwise: decoding checks every bound and field.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace kelvarin::relay::cluster {

using NodeId = std::uint32_t;

inline constexpr std::uint16_t kProtocolVersion = 1;
inline constexpr std::size_t kHeaderBytes = 4;
// A message event with its largest ciphertext is about 17 KB; a frame far
// above that is a broken or hostile peer.
inline constexpr std::size_t kMaxFrameBytes = 256 * 1024;
inline constexpr std::size_t kNonceBytes = 32;
inline constexpr std::size_t kMacBytes = 32;
inline constexpr std::size_t kMaxDisplayNameBytes = 128;

// First frame each side sends: who it is and its challenge to the other.
struct Hello {
    std::uint16_t version = kProtocolVersion;
    NodeId node = 0;
    std::string nonce;  // kNonceBytes random bytes
};
// The answer to the other side's challenge (see node_auth.hpp).
struct Auth {
    std::string mac;  // kMacBytes
};
// A member of a room on the sending node; also sent for every member when a
// link comes up.
struct MemberJoined {
    std::string room_id;
    std::string user_id;
    std::string display_name;
    std::string public_key;
};
struct MemberLeft {
    std::string room_id;
    std::string user_id;
};
// An event for the receiving node's members of a room.
struct RoomEvent {
    std::string room_id;
    std::string except_user;  // empty: nobody is skipped
    // A stored message's id: members whose joining history already held it
    // are skipped. 0 for events that are not stored messages.
    std::int64_t message_id = 0;
    std::string event;
    nlohmann::json payload;  // an object
};
// An event for one member of the receiving node.
struct DirectEvent {
    std::string room_id;
    std::string user_id;
    std::string event;
    nlohmann::json payload;  // an object
};
// Keeps an idle link known to be alive.
struct Heartbeat {};

using Frame = std::variant<Hello, Auth, MemberJoined, MemberLeft, RoomEvent, DirectEvent, Heartbeat>;

// The frame with its length header, ready to write.
std::string encode_frame(const Frame& frame);

// The body length announced by a header; nullopt when it is 0 or above
// kMaxFrameBytes.
std::optional<std::size_t> frame_length(const unsigned char (&header)[kHeaderBytes]);

struct FrameError {
    std::string what;  // of our own making, safe to log
};
// Decodes one frame body (after the header).
std::variant<Frame, FrameError> decode_frame(std::string_view body);

// Events a node may hand to another node's members.
bool is_relayed_event(std::string_view event);

}  // namespace kelvarin::relay::cluster
