#pragma once
// WebSocket framing, server side: an incremental parser for what a client
// sends and the encoder for what the server sends. No I/O here; the
// transport feeds bytes in and writes the encoded headers out.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "codec/utf8.hpp"

namespace kelvarin::sio {

enum class WsOpcode : std::uint8_t {
    continuation = 0x0,
    text = 0x1,
    binary = 0x2,
    close = 0x8,
    ping = 0x9,
    pong = 0xa,
};

// Close codes the server sends.
namespace ws_close {
inline constexpr std::uint16_t normal = 1000;
inline constexpr std::uint16_t protocol_error = 1002;
inline constexpr std::uint16_t no_status = 1005;  // a close frame without a code
inline constexpr std::uint16_t invalid_payload = 1007;
inline constexpr std::uint16_t too_big = 1009;
}  // namespace ws_close

struct WsEvent {
    enum class Type { text, binary, ping, pong, close, error };
    Type type = Type::text;
    // The message, the ping/pong data or the close reason. Valid until the
    // parser is fed again.
    std::string_view payload;
    // close: the client's code (1005 when it sent none); error: the code to
    // close with.
    std::uint16_t code = 0;

    bool operator==(const WsEvent&) const = default;
};

// Parses client frames: masked, no extensions, messages of at most
// `max_payload` bytes. Bytes are unmasked in place; a message that arrives
// whole in one piece of input is handed out without a copy, and only a
// message or frame cut across pieces is kept here until it completes.
class WsFrameParser {
public:
    explicit WsFrameParser(std::size_t max_payload) : max_payload_(max_payload) {}

    // Consumes `input` from the front until one event is complete and
    // returns it, or returns nullopt with all of `input` consumed. After a
    // close or an error the parser is finished: it consumes and ignores
    // everything.
    std::optional<WsEvent> next(std::span<char>& input);

    bool finished() const { return finished_; }
    // A frame or message is half received.
    bool partial() const { return header_have_ != 0 || in_frame_ || in_message_; }
    // Holds bytes of its own (a message or frame cut across pieces).
    bool holds_bytes() const { return held_ != nullptr; }

private:
    std::optional<WsEvent> fail(std::uint16_t code);
    // Checks the first two header bytes; an error code or 0.
    std::uint16_t check_start(unsigned char b0, unsigned char b1) const;
    // The header's full length from its second byte.
    static std::size_t header_length(unsigned char b1);
    std::optional<WsEvent> begin_frame(const unsigned char* header);
    std::optional<WsEvent> end_frame(std::string_view payload);
    void unmask(char* data, std::size_t size);

    const std::size_t max_payload_;
    // A header split across pieces of input.
    unsigned char header_[14] = {};
    std::uint8_t header_have_ = 0;

    // The frame being read.
    bool in_frame_ = false;
    bool fin_ = false;
    WsOpcode opcode_ = WsOpcode::continuation;
    std::uint64_t remaining_ = 0;
    unsigned char mask_[4] = {};
    std::uint8_t mask_at_ = 0;

    // The data message being read (text or binary), across frames.
    bool in_message_ = false;
    bool message_text_ = false;
    std::uint64_t message_size_ = 0;
    codec::Utf8Validator utf8_;
    // Payload cut across pieces of input: the message's, or a control
    // frame's (which may come between a message's fragments). Allocated only
    // then, and released once handed out: most connections never need it.
    struct Held {
        std::string message;
        std::string control;
    };
    Held& held();
    std::unique_ptr<Held> held_;
    bool release_ = false;

    bool finished_ = false;
};

// A server frame header (FIN set, unmasked) for `size` payload bytes; writes
// 2, 4 or 10 bytes to `out` and returns how many.
std::size_t encode_frame_header(unsigned char* out, WsOpcode opcode, std::uint64_t size);
inline constexpr std::size_t kMaxFrameHeader = 10;

// A whole control frame: a close with its code (and a reason cut to fit),
// or a ping/pong carrying `payload` (at most 125 bytes).
std::string encode_close_frame(std::uint16_t code, std::string_view reason = {});
std::string encode_control_frame(WsOpcode opcode, std::string_view payload);

}  // namespace kelvarin::sio
