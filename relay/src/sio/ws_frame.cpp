/*
 * Turns client bytes into events and builds the frames sent back. next() runs a loop over two
 * states: outside a frame it gathers and checks a header, then begin_frame() records length, mask
 * and opcode; inside one it unmasks what has arrived, and end_frame() turns a finished frame into
 * an event. What belongs to a fragmented message (its type, its size so far, the UTF-8 state)
 * outlives single frames, so a ping between fragments leaves it untouched. Errors go through
 * fail(), which ends parsing for good. The encoders at the end keep no state.
 */
#include "ws_frame.hpp"

#include <cstring>

namespace kelvarin::sio {

namespace {

bool is_control(WsOpcode op) { return static_cast<std::uint8_t>(op) >= 0x8; }

// 3 to 7 and 0xb to 0xf are refused.
bool known_opcode(std::uint8_t op) { return op <= 0x2 || (op >= 0x8 && op <= 0xa); }

// Codes a peer may put in a close frame; 1004-1006 and 1015 are reserved
// for local use, and below 3000 only the registered ones are allowed.
bool valid_close_code(std::uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

}  // namespace

WsFrameParser::Held& WsFrameParser::held() {
    if (!held_) held_ = std::make_unique<Held>();
    return *held_;
}

// The event carries no payload, so dropping the held bytes here leaves no view dangling, even when
// the caller was looking at them.
std::optional<WsEvent> WsFrameParser::fail(std::uint16_t code) {
    finished_ = true;
    held_.reset();
    release_ = false;
    return WsEvent{WsEvent::Type::error, {}, code};
}

// Changes no state: a header that trickles in is checked again on each call until it is whole.
// in_message_ still describes the frames before this one.
std::uint16_t WsFrameParser::check_start(unsigned char b0, unsigned char b1) const {
    const bool fin = b0 & 0x80;
    const std::uint8_t op = b0 & 0x0f;
    // No extension is ever negotiated, so no RSV bit has a meaning.
    if (b0 & 0x70) return ws_close::protocol_error;
    if (!known_opcode(op)) return ws_close::protocol_error;
    // Every client frame is masked.
    if (!(b1 & 0x80)) return ws_close::protocol_error;
    if (is_control(static_cast<WsOpcode>(op))) {
        // The length markers 126 and 127 are above 125 too, so a control frame that passes has no
        // extended length.
        if (!fin || (b1 & 0x7f) > 125) return ws_close::protocol_error;
    } else if (op == 0) {
        if (!in_message_) return ws_close::protocol_error;  // a continuation of nothing
    } else if (in_message_) {
        return ws_close::protocol_error;  // a new message inside a fragmented one
    }
    return 0;
}

// Two fixed bytes, the extended length, then the four mask bytes: 6, 8 or 14 in all. The largest
// is the size of header_.
std::size_t WsFrameParser::header_length(unsigned char b1) {
    const std::uint8_t len = b1 & 0x7f;
    return 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + 4;
}

// Needs the whole header, already passed by check_start(). Returns an event only for an error or a
// frame without payload; otherwise next() goes on to read the payload.
std::optional<WsEvent> WsFrameParser::begin_frame(const unsigned char* h) {
    fin_ = h[0] & 0x80;
    opcode_ = static_cast<WsOpcode>(h[0] & 0x0f);
    std::uint64_t len = h[1] & 0x7f;
    const unsigned char* p = h + 2;
    if (len == 126) {
        len = (std::uint64_t(p[0]) << 8) | p[1];
        p += 2;
    } else if (len == 127) {
        if (p[0] & 0x80) return fail(ws_close::protocol_error);
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | p[i];
        p += 8;
    }
    std::memcpy(mask_, p, 4);
    mask_at_ = 0;
    // Control frames skip this block, so one arriving between fragments doesn't disturb the
    // message's type, size or UTF-8 state.
    if (!is_control(opcode_)) {
        if (opcode_ != WsOpcode::continuation) {
            in_message_ = true;
            message_text_ = opcode_ == WsOpcode::text;
            message_size_ = 0;
            utf8_.reset();
        }
        // Refused on what the header declares, before a byte is kept.
        if (len > max_payload_ - message_size_) return fail(ws_close::too_big);
        message_size_ += len;
    }
    remaining_ = len;
    in_frame_ = true;
    // An empty frame must end here: next() takes zero available bytes to mean that it needs more
    // input, and would never finish it.
    if (len == 0) {
        // An empty last fragment ends what the earlier ones brought.
        if (!is_control(opcode_) && fin_ && held_ && !held_->message.empty()) {
            release_ = true;
            return end_frame(held_->message);
        }
        return end_frame({});
    }
    return std::nullopt;
}

std::optional<WsEvent> WsFrameParser::end_frame(std::string_view payload) {
    in_frame_ = false;
    switch (opcode_) {
        case WsOpcode::ping: return WsEvent{WsEvent::Type::ping, payload, 0};
        case WsOpcode::pong: return WsEvent{WsEvent::Type::pong, payload, 0};
        case WsOpcode::close: {
            if (payload.empty()) {
                finished_ = true;
                return WsEvent{WsEvent::Type::close, {}, ws_close::no_status};
            }
            if (payload.size() < 2) return fail(ws_close::protocol_error);
            // Network byte order: 0x03 0xe8 gives 1000. The casts keep bytes above 0x7f from being
            // sign-extended.
            const auto code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                         static_cast<unsigned char>(payload[1]));
            if (!valid_close_code(code)) return fail(ws_close::protocol_error);
            const auto reason = payload.substr(2);
            if (!codec::is_valid_utf8(reason)) return fail(ws_close::invalid_payload);
            finished_ = true;
            return WsEvent{WsEvent::Type::close, reason, code};
        }
        default: break;
    }
    // An empty fragment that isn't the last; next() deals with the others itself. in_message_
    // stays set for the continuation.
    if (!fin_) return std::nullopt;
    // Each piece was checked as it came, but a character cut off by the message's end shows only
    // now.
    if (message_text_ && !utf8_.complete()) return fail(ws_close::invalid_payload);
    in_message_ = false;
    return WsEvent{message_text_ ? WsEvent::Type::text : WsEvent::Type::binary, payload, 0};
}

// The key is rotated to where the last piece stopped. Eight bytes hold the mask twice, so whole
// words keep its phase and the tail can go on with key[i & 7]. With 13 bytes from mask_at_ 0, one
// word is done, five bytes use key[0] to key[4], and mask_at_ becomes 1 for the next piece.
void WsFrameParser::unmask(char* data, std::size_t size) {
    unsigned char key[8];
    for (int i = 0; i < 8; ++i) key[i] = mask_[(mask_at_ + i) & 3];
    std::uint64_t key64 = 0;
    std::memcpy(&key64, key, 8);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, data + i, 8);
        word ^= key64;
        std::memcpy(data + i, &word, 8);
    }
    for (; i < size; ++i) data[i] = static_cast<char>(data[i] ^ key[i & 7]);
    mask_at_ = static_cast<std::uint8_t>((mask_at_ + size) & 3);
}

std::optional<WsEvent> WsFrameParser::next(std::span<char>& input) {
    // What the last event pointed into is no longer needed.
    if (release_) {
        release_ = false;
        // Within an open message, only the control frame's bytes were handed out; the fragments
        // held so far are still needed.
        if (!in_message_)
            held_.reset();
        else if (held_)
            std::string().swap(held_->control);
    }
    while (true) {
        if (finished_) {
            input = {};
            return std::nullopt;
        }
        if (!in_frame_) {
            if (header_have_ == 0 && input.size() >= 2) {
                // The usual case: the whole header is in this piece.
                const auto* p = reinterpret_cast<const unsigned char*>(input.data());
                // Nothing is consumed on this error; the next call discards the input.
                if (auto code = check_start(p[0], p[1])) return fail(code);
                const std::size_t need = header_length(p[1]);
                if (input.size() >= need) {
                    auto event = begin_frame(p);
                    input = input.subspan(need);
                    if (event) return event;
                    continue;
                }
            }
            while (header_have_ < 2 && !input.empty()) {
                header_[header_have_++] = static_cast<unsigned char>(input[0]);
                input = input.subspan(1);
            }
            if (header_have_ < 2) return std::nullopt;
            if (auto code = check_start(header_[0], header_[1])) return fail(code);
            const std::size_t need = header_length(header_[1]);
            const std::size_t take = std::min(need - header_have_, input.size());
            std::memcpy(header_ + header_have_, input.data(), take);
            header_have_ = static_cast<std::uint8_t>(header_have_ + take);
            input = input.subspan(take);
            if (header_have_ < need) return std::nullopt;
            // Cleared first, so that the next header starts afresh whatever begin_frame() returns.
            header_have_ = 0;
            if (auto event = begin_frame(header_)) return event;
            continue;
        }

        const std::size_t avail = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
        // A frame being read has bytes remaining, so zero means that the input is used up.
        if (avail == 0) return std::nullopt;
        char* data = input.data();
        unmask(data, avail);
        input = input.subspan(avail);
        remaining_ -= avail;
        const std::string_view piece(data, avail);

        if (is_control(opcode_)) {
            if (remaining_ == 0 && (!held_ || held_->control.empty())) return end_frame(piece);
            auto& control = held().control;
            control.append(piece);
            if (remaining_ != 0) return std::nullopt;
            release_ = true;
            return end_frame(control);
        }
        // Checked before anything is kept. The validator carries a character over from one piece
        // or fragment to the next.
        if (message_text_ && !utf8_.feed(piece)) return fail(ws_close::invalid_payload);
        // With nothing held, the event points straight into the caller's buffer, which must stay
        // unchanged while the payload is in use.
        if (remaining_ == 0 && fin_ && (!held_ || held_->message.empty())) return end_frame(piece);
        auto& message = held().message;
        message.append(piece);
        if (remaining_ != 0) return std::nullopt;
        if (!fin_) {
            // The fragment is complete but its message isn't: the bytes stay held and the loop
            // looks for the next header.
            in_frame_ = false;
            continue;
        }
        release_ = true;
        return end_frame(message);
    }
}

// `out` needs room for up to kMaxFrameHeader bytes. The shortest form that fits is used: a size of
// 300 becomes 126, 1, 44.
std::size_t encode_frame_header(unsigned char* out, WsOpcode opcode, std::uint64_t size) {
    out[0] = static_cast<unsigned char>(0x80 | static_cast<std::uint8_t>(opcode));
    if (size < 126) {
        out[1] = static_cast<unsigned char>(size);
        return 2;
    }
    if (size <= 0xffff) {
        out[1] = 126;
        out[2] = static_cast<unsigned char>(size >> 8);
        out[3] = static_cast<unsigned char>(size);
        return 4;
    }
    out[1] = 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<unsigned char>(size >> (56 - 8 * i));
    return 10;
}

std::string encode_control_frame(WsOpcode opcode, std::string_view payload) {
    // Keeps the length in the second header byte, as control frames require.
    if (payload.size() > 125) payload = payload.substr(0, 125);
    unsigned char header[kMaxFrameHeader];
    const std::size_t used = encode_frame_header(header, opcode, payload.size());
    std::string frame(reinterpret_cast<const char*>(header), used);
    frame.append(payload);
    return frame;
}

std::string encode_close_frame(std::uint16_t code, std::string_view reason) {
    // The code takes two of the 125 bytes.
    if (reason.size() > 123) {
        reason = reason.substr(0, 123);
        // Cut at a character boundary: the reason must stay valid UTF-8.
        for (int i = 0; i < 3 && !codec::is_valid_utf8(reason); ++i) reason.remove_suffix(1);
    }
    std::string payload;
    payload.reserve(2 + reason.size());
    payload += static_cast<char>(code >> 8);
    payload += static_cast<char>(code & 0xff);
    payload.append(reason);
    return encode_control_frame(WsOpcode::close, payload);
}

}  // namespace kelvarin::sio
