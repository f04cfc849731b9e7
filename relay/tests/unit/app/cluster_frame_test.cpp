// The node-link frame codec: what goes out comes back the same, and bytes
// from a broken or hostile peer are refused, never trusted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cluster/frame.hpp"
#include "test_keys.hpp"

namespace kelvarin::relay::cluster {
namespace {

using Json = nlohmann::json;

// Exactly the required length, so that cutting one byte off makes the short nonce used further
// down.
const std::string kNonce(kNonceBytes, '\x5a');
const std::string kUser = "0123456789abcdef0123456789abcdef";

// The body of an encoded frame, after checking its header.
std::string body_of(const std::string& encoded) {
    EXPECT_GE(encoded.size(), kHeaderBytes);
    unsigned char header[kHeaderBytes];
    for (std::size_t i = 0; i < kHeaderBytes; ++i) header[i] = static_cast<unsigned char>(encoded[i]);
    const auto length = frame_length(header);
    EXPECT_TRUE(length.has_value());
    // The length in the header counts the body alone, without the header itself.
    EXPECT_EQ(length.value_or(0), encoded.size() - kHeaderBytes);
    return encoded.substr(kHeaderBytes);
}

// RoomEvent appears twice: once with an excluded user and message id 0, once with no excluded user
// and id 42. The quotes, backslash and unbalanced brackets in the second are plain text inside a
// JSON string and must not disturb the decoder.
std::vector<Frame> valid_frames() {
    return {
        Hello{kProtocolVersion, 7, kNonce},
        Auth{std::string(kMacBytes, '\x01')},
        MemberJoined{"room-1", kUser, "Amber Heron", testing::rsa_public_key()},
        MemberLeft{"room_2", kUser},
        RoomEvent{"r", kUser, 0, "request_session_key",
                  Json{{"requester_user_id", kUser}, {"public_key", testing::rsa_public_key()}}},
        RoomEvent{"r", "", 42, "new_message", Json{{"sender_id", kUser}, {"text", "\"quoted\" \\ {not [nested}"}}},
        DirectEvent{"r", kUser, "session_key_received", Json{{"encrypted_key", "abc="}}},
        Heartbeat{},
    };
}

bool same(const Frame& a, const Frame& b) {
    // Must come first: std::get<T>(b) below throws if b holds another type.
    if (a.index() != b.index()) return false;
    return std::visit(
        [&b](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            const T& y = std::get<T>(b);
            if constexpr (std::is_same_v<T, Hello>) return x.version == y.version && x.node == y.node && x.nonce == y.nonce;
            if constexpr (std::is_same_v<T, Auth>) return x.mac == y.mac;
            if constexpr (std::is_same_v<T, MemberJoined>)
                return x.room_id == y.room_id && x.user_id == y.user_id && x.display_name == y.display_name &&
                       x.public_key == y.public_key;
            if constexpr (std::is_same_v<T, MemberLeft>) return x.room_id == y.room_id && x.user_id == y.user_id;
            if constexpr (std::is_same_v<T, RoomEvent>)
                return x.room_id == y.room_id && x.except_user == y.except_user && x.message_id == y.message_id &&
                       x.event == y.event && x.payload == y.payload;
            if constexpr (std::is_same_v<T, DirectEvent>)
                return x.room_id == y.room_id && x.user_id == y.user_id && x.event == y.event && x.payload == y.payload;
            // Heartbeat ends here, as the same type is all there is to compare. A new frame type
            // would end here too and count as equal whatever it holds, so it needs its own branch
            // above.
            return true;
        },
        a);
}

TEST(ClusterFrame, EveryFrameComesBackAsItWent) {
    for (const auto& frame : valid_frames()) {
        const auto decoded = decode_frame(body_of(encode_frame(frame)));
        // The streamed message is evaluated only when the assertion fails, which is why it may
        // take the FrameError out without checking first.
        ASSERT_TRUE(std::holds_alternative<Frame>(decoded)) << "frame type " << frame.index() << ": "
                                                            << std::get<FrameError>(decoded).what;
        EXPECT_TRUE(same(frame, std::get<Frame>(decoded))) << "frame type " << frame.index();
    }
}

TEST(ClusterFrame, EveryCutOrPaddedFrameIsRefused) {
    for (const auto& frame : valid_frames()) {
        const std::string body = body_of(encode_frame(frame));
        // Tries each proper prefix, from the empty body to one byte short, so a cut inside a
        // length field is covered as well as one between fields.
        for (std::size_t n = 0; n < body.size(); ++n)
            EXPECT_TRUE(std::holds_alternative<FrameError>(decode_frame(body.substr(0, n))))
                << "frame type " << frame.index() << " cut to " << n << " bytes";
        // A char is appended, not a string: the literal "\0" would count as empty and add nothing.
        EXPECT_TRUE(std::holds_alternative<FrameError>(decode_frame(body + '\0'))) << "frame type " << frame.index();
    }
}

TEST(ClusterFrame, HeaderBoundsTheLength) {
    // The four bytes are read with the highest first: {0, 4, 0, 0} is 4 * 65536 = 262144, which
    // must equal kMaxFrameBytes and is still allowed, while one more is refused. Zero is refused
    // as well, so the smallest length is 1.
    const struct {
        unsigned char header[kHeaderBytes];
        std::optional<std::size_t> length;
    } cases[] = {
        {{0, 0, 0, 0}, std::nullopt},
        {{0, 0, 0, 1}, 1},
        {{0, 4, 0, 0}, kMaxFrameBytes},
        {{0, 4, 0, 1}, std::nullopt},
        {{0xff, 0xff, 0xff, 0xff}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(frame_length(c.header), c.length);
}

// A frame body from raw parts: type byte, then length-prefixed texts or raw bytes.
std::string text(std::string_view s) {
    std::string out;
    // Writes the size as four bytes, highest first: "r" becomes 00 00 00 01 72.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((s.size() >> shift) & 0xff));
    return out.append(s);
}

TEST(ClusterFrame, FieldsAPeerMustNotSendAreRefused) {
    const std::string key = testing::rsa_public_key();
    // Relies on encode_frame() writing bad fields as they are given, so that the refusal has to
    // come from decode_frame().
    const auto member = [&](std::string room, std::string user, std::string name, std::string k) {
        return body_of(encode_frame(MemberJoined{std::move(room), std::move(user), std::move(name), std::move(k)}));
    };
    // Put together by hand because a Json value cannot hold broken JSON text. The order is type 5,
    // room, excluded user, eight bytes of message id, event name, payload.
    const auto room_event = [](std::string event, std::string payload_text) {
        return std::string(1, '\x05') + text("r") + text("") + std::string(8, '\0') + text(event) + text(payload_text);
    };
    // Nine arrays inside the payload's object make ten levels of nesting.
    std::string deep = std::string(9, '[') + std::string(9, ']');
    // Eight ff bytes are -1 as a signed 64-bit id. The length ff ff ff ff claims 4294967295 bytes
    // where three follow; "abc" is a literal of its own because a hex escape would otherwise take
    // in its letters as further digits.
    const struct {
        const char* what;
        std::string body;
    } cases[] = {
        {"empty", ""},
        {"unknown type", std::string(1, '\x63')},
        {"hello from node 0", body_of(encode_frame(Hello{kProtocolVersion, 0, kNonce}))},
        {"hello with a short nonce", body_of(encode_frame(Hello{kProtocolVersion, 1, kNonce.substr(1)}))},
        {"auth with a short mac", body_of(encode_frame(Auth{std::string(kMacBytes - 1, 'x')}))},
        {"text length far past the end", std::string(1, '\x04') + "\xff\xff\xff\xff" + "abc"},
        {"room id with a space", member("a room", kUser, "Name", key)},
        {"room id too long", member(std::string(33, 'r'), kUser, "Name", key)},
        {"user id with punctuation", member("r", "ab-cd", "Name", key)},
        {"empty user id", member("r", "", "Name", key)},
        {"display name with a control character", member("r", kUser, "Na\nme", key)},
        {"display name not UTF-8", member("r", kUser, "Na\xffme", key)},
        {"public key not RSA", member("r", kUser, "Name", "bm90IGEga2V5")},
        {"event a node may not relay", room_event("user_joined", "{}")},
        {"payload not JSON", room_event("new_message", "{\"a\":")},
        {"payload an array", room_event("new_message", "[1,2]")},
        {"payload nested too deep", room_event("new_message", "{\"a\":" + deep + "}")},
        {"negative message id",
         std::string(1, '\x05') + text("r") + text("") + std::string(8, '\xff') + text("new_message") + text("{}")},
        {"direct event to nobody",
         body_of(encode_frame(DirectEvent{"r", "", "session_key_received", Json::object()}))},
    };
    // Only the refusal is checked, not its reason. A case therefore proves something only if
    // everything in it but the one bad part is valid, which matters when adding cases.
    for (const auto& c : cases)
        EXPECT_TRUE(std::holds_alternative<FrameError>(decode_frame(c.body))) << c.what;
}

}  // namespace
}  // namespace kelvarin::relay::cluster
