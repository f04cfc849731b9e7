/*
 * Turns frames into the bytes that travel between nodes, and such bytes back into frames.
 * encode_frame visits the variant with Encode, which chains Writer calls; decode_frame switches on
 * the type byte, pulls the fields out of a Reader and then judges their values. The field order is
 * written down only as the order of those calls, so a change on one side needs the same change on
 * the other. Payloads travel as JSON text and are parsed again on arrival.
 */
#include "frame.hpp"

#include <array>

#include "../validation.hpp"

namespace kelvarin::relay::cluster {
namespace {

// The value is the first body byte on the wire. The names count up from 1 to 7, so a name put in
// the middle would renumber the later ones and break the exchange with nodes still using the old
// numbers.
enum Type : unsigned char { kHello = 1, kAuth, kMemberJoined, kMemberLeft, kRoomEvent, kDirectEvent, kHeartbeat };

class Writer {
public:
    // The four zero bytes hold the header's place until finish() knows the body length; the type
    // byte lands at index 4.
    explicit Writer(unsigned char type) : out_(kHeaderBytes, '\0') { out_.push_back(static_cast<char>(type)); }
    Writer& u16(std::uint16_t v) { return big_endian(v, 2); }
    Writer& u32(std::uint32_t v) { return big_endian(v, 4); }
    // The cast keeps the two's complement bits: -1 travels as eight 0xff bytes, and Reader::i64
    // casts them back to -1.
    Writer& i64(std::int64_t v) { return big_endian(static_cast<std::uint64_t>(v), 8); }
    // The length counts bytes, not characters; an empty text is just four zero bytes.
    Writer& text(std::string_view s) {
        u32(static_cast<std::uint32_t>(s.size()));
        out_.append(s);
        return *this;
    }
    std::string finish() {
        // The type byte counts as body, so a heartbeat gives the bytes 0 0 0 1 7.
        const std::size_t body = out_.size() - kHeaderBytes;
        // The shift runs 24, 16, 8, 0 for the highest byte first: a body of 300 bytes gives the
        // header 0 0 1 44.
        for (std::size_t i = 0; i < kHeaderBytes; ++i)
            out_[i] = static_cast<char>((body >> (8 * (kHeaderBytes - 1 - i))) & 0xff);
        // The buffer is moved out, so a Writer is used up after this call.
        return std::move(out_);
    }

private:
    Writer& big_endian(std::uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
        return *this;
    }
    std::string out_;
};

// Reads fields front to back; any shortfall marks the reader bad and every
// later read returns empty values, so callers check once at the end.
class Reader {
public:
    explicit Reader(std::string_view in) : in_(in) {}
    // take() has already moved pos_ past the field, so the field starts at pos_ - bytes.
    std::uint64_t big_endian(std::size_t bytes) {
        if (!take(bytes)) return 0;
        std::uint64_t v = 0;
        // Without the cast to unsigned char, a byte of 0x80 or more would be sign-extended where
        // char is signed and would set all the higher bits of v.
        for (std::size_t i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(in_[pos_ - bytes + i]);
        return v;
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(big_endian(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(big_endian(4)); }
    std::int64_t i64() { return static_cast<std::int64_t>(big_endian(8)); }
    std::string text(std::size_t max) {
        const std::size_t n = u32();
        // The limit is tested before anything is copied, so an announced length alone cannot cause
        // a large allocation. When the length itself could not be read, n is 0 and take() still
        // refuses because ok_ is already false.
        if (n > max || !take(n)) {
            ok_ = false;
            return {};
        }
        return std::string(in_.substr(pos_ - n, n));
    }
    // Bytes left over count as an error too, not just missing ones.
    bool done() const { return ok_ && pos_ == in_.size(); }

private:
    bool take(std::size_t n) {
        // pos_ never passes in_.size(), so the subtraction cannot wrap, and no sum with a peer's
        // length is needed. A refused read leaves pos_ where it was.
        if (!ok_ || in_.size() - pos_ < n) {
            ok_ = false;
            return false;
        }
        pos_ += n;
        return true;
    }
    std::string_view in_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

bool is_user_id(std::string_view id) {
    if (id.empty() || id.size() > limits::kMaxUserIdLength) return false;
    // Plain ASCII ranges, so the answer does not depend on the locale.
    for (const char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    return true;
}

bool is_display_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxDisplayNameBytes || utf16_length(name) < 0) return false;
    // Bytes of multi-byte UTF-8 characters are 0x80 or more; the cast keeps them from looking
    // negative and being refused as control characters.
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

// Nesting of JSON text, counted outside strings; events are shallow, and a
// deep document is refused before the parser sees it.
bool shallow_json(std::string_view text, int max_depth) {
    // For {"a":[1]} the depth reaches 2. Mismatched brackets are not noticed here; the parser
    // refuses them.
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Steps over the escaped character, so that \" does not end the string and brackets
            // after it are not counted.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            if (++depth > max_depth) return false;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return true;
}

// The payload text of an event: a JSON object, or nullopt.
std::optional<nlohmann::json> payload_object(const std::string& text) {
    if (!shallow_json(text, 8)) return std::nullopt;
    // With exceptions off, a failed parse gives a discarded value, which is not an object, so the
    // next test covers bad JSON as well as arrays and plain values.
    auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return std::nullopt;
    return value;
}

// std::visit needs an overload for every alternative of Frame, so a frame type added without one
// does not compile.
struct Encode {
    std::string operator()(const Hello& f) const {
        return Writer(kHello).u16(f.version).u32(f.node).text(f.nonce).finish();
    }
    std::string operator()(const Auth& f) const { return Writer(kAuth).text(f.mac).finish(); }
    std::string operator()(const MemberJoined& f) const {
        return Writer(kMemberJoined).text(f.room_id).text(f.user_id).text(f.display_name).text(f.public_key).finish();
    }
    std::string operator()(const MemberLeft& f) const {
        return Writer(kMemberLeft).text(f.room_id).text(f.user_id).finish();
    }
    std::string operator()(const RoomEvent& f) const {
        // dump() throws for strings that are not valid UTF-8, and the exception passes through
        // encode_frame to its caller.
        return Writer(kRoomEvent)
            .text(f.room_id)
            .text(f.except_user)
            .i64(f.message_id)
            .text(f.event)
            .text(f.payload.dump())
            .finish();
    }
    std::string operator()(const DirectEvent& f) const {
        return Writer(kDirectEvent).text(f.room_id).text(f.user_id).text(f.event).text(f.payload.dump()).finish();
    }
    std::string operator()(const Heartbeat&) const { return Writer(kHeartbeat).finish(); }
};

}  // namespace

bool is_relayed_event(std::string_view event) {
    // decode_frame applies this list too: a room or direct event with another name is refused as
    // an invalid field.
    return event == "new_message" || event == "request_session_key" || event == "session_key_received";
}

std::string encode_frame(const Frame& frame) { return std::visit(Encode{}, frame); }

std::optional<std::size_t> frame_length(const unsigned char (&header)[kHeaderBytes]) {
    std::size_t n = 0;
    for (const unsigned char b : header) n = (n << 8) | b;
    // Checked before a caller sizes a buffer by it: 0 4 0 0 is 262144 and just fits, 0 4 0 1 is
    // refused.
    if (n == 0 || n > kMaxFrameBytes) return std::nullopt;
    return n;
}

std::variant<Frame, FrameError> decode_frame(std::string_view body) {
    if (body.empty()) return FrameError{"empty frame"};
    if (body.size() > kMaxFrameBytes) return FrameError{"frame too large"};
    const auto type = static_cast<unsigned char>(body.front());
    Reader in(body.substr(1));
    // Shape comes before values: a short frame leaves empty fields behind, which would otherwise
    // be reported as invalid instead of malformed.
    const auto finish = [&in](Frame frame, bool valid) -> std::variant<Frame, FrameError> {
        if (!in.done()) return FrameError{"malformed frame"};
        if (!valid) return FrameError{"invalid field in frame"};
        return frame;
    };
    switch (type) {
        case kHello: {
            Hello f;
            f.version = in.u16();
            f.node = in.u32();
            f.nonce = in.text(kNonceBytes);
            // The version is passed on unjudged, so that the link can name it when it refuses the
            // peer. A nonce that is too long already failed in text(); this catches one that is
            // too short.
            return finish(f, f.node != 0 && f.nonce.size() == kNonceBytes);
        }
        case kAuth: {
            Auth f{in.text(kMacBytes)};
            return finish(f, f.mac.size() == kMacBytes);
        }
        case kMemberJoined: {
            MemberJoined f;
            f.room_id = in.text(limits::kMaxRoomIdLength);
            f.user_id = in.text(limits::kMaxUserIdLength);
            f.display_name = in.text(kMaxDisplayNameBytes);
            f.public_key = in.text(limits::kMaxPublicKeyBytes * 2);
            return finish(f, is_valid_room_id(f.room_id) && is_user_id(f.user_id) && is_display_name(f.display_name) &&
                                 is_valid_rsa_public_key(f.public_key));
        }
        case kMemberLeft: {
            MemberLeft f;
            f.room_id = in.text(limits::kMaxRoomIdLength);
            f.user_id = in.text(limits::kMaxUserIdLength);
            return finish(f, is_valid_room_id(f.room_id) && is_user_id(f.user_id));
        }
        case kRoomEvent: {
            RoomEvent f;
            f.room_id = in.text(limits::kMaxRoomIdLength);
            f.except_user = in.text(limits::kMaxUserIdLength);
            f.message_id = in.i64();
            // The longest relayed name, session_key_received, has 20 bytes.
            f.event = in.text(32);
            const std::string payload = in.text(kMaxFrameBytes);
            // Stops here so that a payload from a cut-off or overlong frame is not parsed at all.
            if (!in.done()) return FrameError{"malformed frame"};
            auto object = payload_object(payload);
            const bool valid = is_valid_room_id(f.room_id) && (f.except_user.empty() || is_user_id(f.except_user)) &&
                               f.message_id >= 0 && is_relayed_event(f.event) && object.has_value();
            // Without an object the payload stays null, and valid is false, so such a frame does
            // not get out.
            if (object) f.payload = std::move(*object);
            return finish(std::move(f), valid);
        }
        case kDirectEvent: {
            DirectEvent f;
            f.room_id = in.text(limits::kMaxRoomIdLength);
            f.user_id = in.text(limits::kMaxUserIdLength);
            f.event = in.text(32);
            const std::string payload = in.text(kMaxFrameBytes);
            if (!in.done()) return FrameError{"malformed frame"};
            auto object = payload_object(payload);
            const bool valid =
                is_valid_room_id(f.room_id) && is_user_id(f.user_id) && is_relayed_event(f.event) && object.has_value();
            if (object) f.payload = std::move(*object);
            return finish(std::move(f), valid);
        }
        case kHeartbeat:
            // A heartbeat has no fields, so a single byte after its type makes it malformed.
            return finish(Heartbeat{}, true);
        default:
            return FrameError{"unknown frame type"};
    }
}

}  // namespace kelvarin::relay::cluster
