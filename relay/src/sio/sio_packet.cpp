/*
 * Turns the text part of a Socket.IO packet into a SioPacket and back. Decoding reads left to
 * right (type digit, attachment count, namespace, ack id, JSON), and the JSON is built under a
 * depth limit before the finished packet is checked against its type. Binary data takes a second
 * step: the decoder only reports how many attachments are due, and the caller collects them and
 * then has the placeholders replaced. Encoding lifts binary values out first, since their number
 * decides the type digit and the count. Nothing is shared between calls, and malformed input comes
 * back as an error text or false.
 */
#include "sio_packet.hpp"

#include <array>

namespace kelvarin::sio {
namespace {

constexpr std::array<std::string_view, 6> kReservedEvents = {"connect",       "connect_error", "disconnect",
                                                             "disconnecting", "newListener",   "removeListener"};

// Ack ids stay below 2^53 so a JavaScript peer reads them exactly.
constexpr std::size_t kMaxAckIdDigits = 15;

// Unlike std::isdigit, this ignores the locale and is defined for negative char values, which
// bytes above 0x7F can be.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

SioDecodeResult fail(std::string why) { return SioDecodeResult{std::nullopt, std::move(why)}; }

// Checks the payload against the packet type, setting `why` when it returns false. Later code
// relies on it: the event handler reads element 0 as a string without looking again.
bool payload_valid(const SioPacket& p, std::string& why) {
    switch (p.type) {
        case SioPacketType::connect:
            if (p.data && !p.data->is_object()) return why = "connect payload is not an object", false;
            return true;
        case SioPacketType::disconnect:
            if (p.data) return why = "disconnect carries a payload", false;
            return true;
        case SioPacketType::connect_error:
            if (!p.data || !(p.data->is_string() || p.data->is_object()))
                return why = "connect_error payload is neither string nor object", false;
            return true;
        case SioPacketType::event:
        case SioPacketType::binary_event:
            if (!p.data || !p.data->is_array() || p.data->empty())
                return why = "event payload is not a non-empty array", false;
            if (!(*p.data)[0].is_string()) return why = "event name is not a string", false;
            if (is_reserved_event_name((*p.data)[0].get_ref<const std::string&>()))
                return why = "reserved event name", false;
            return true;
        case SioPacketType::ack:
        case SioPacketType::binary_ack:
            if (!p.id) return why = "ack without id", false;
            if (!p.data || !p.data->is_array()) return why = "ack payload is not an array", false;
            return true;
    }
    return why = "unknown packet type", false;
}

// Walks depth first and replaces each binary value by a placeholder holding its index in
// `attachments`. For ["f", A, {"x": B}] with binary A and B, A becomes num 0 and B num 1, the
// order in which they must be sent.
void deconstruct(Json& value, std::vector<std::string>& attachments) {
    if (value.is_binary()) {
        const auto& bin = value.get_binary();
        attachments.emplace_back(bin.begin(), bin.end());
        // The bytes were copied out above, because this assignment destroys the value `bin` refers
        // to.
        value = Json{{"_placeholder", true}, {"num", attachments.size() - 1}};
    } else if (value.is_array() || value.is_object()) {
        for (auto& child : value) deconstruct(child, attachments);
    }
}

// Builds the payload as the library's own DOM parser does, but gives up once
// the nesting passes `max_depth`: the limit costs a counter, not a scan of
// the text before parsing it.
class BoundedDomBuilder {
public:
    explicit BoundedDomBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

    bool null() { return value(nullptr); }
    bool boolean(bool v) { return value(v); }
    bool number_integer(Json::number_integer_t v) { return value(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return value(v); }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return value(v); }
    bool string(Json::string_t& v) { return value(v); }
    bool binary(Json::binary_t& v) { return value(Json::binary(v)); }
    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool key(Json::string_t& k) {
        // A repeated key finds the existing member, so its later value replaces the earlier one.
        member_ = &(*open_.back())[k];
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool end_array() { return close(); }
    // Returning false makes sax_parse report failure instead of throwing.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    bool too_deep() const { return too_deep_; }
    Json take() { return std::move(root_); }

private:
    template <class V>
    Json* place(V&& v) {
        if (open_.empty()) {
            root_ = Json(std::forward<V>(v));
            return &root_;
        }
        // The pointers in `open_` stay valid although push_back may move an array's elements: an
        // array grows only while it is the innermost open container, when no pointer to one of its
        // elements is on the stack.
        Json& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(Json(std::forward<V>(v)));
            return &parent.back();
        }
        *member_ = Json(std::forward<V>(v));
        return member_;
    }
    template <class V>
    bool value(V&& v) {
        place(std::forward<V>(v));
        return true;
    }
    bool open(Json::value_t type) {
        // With a limit of 32, 32 nested containers are accepted and the 33rd stops the parse.
        if (open_.size() == max_depth_) {
            too_deep_ = true;
            return false;
        }
        open_.push_back(place(type));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    const std::size_t max_depth_;
    Json root_;
    std::vector<Json*> open_;  // the arrays and objects being filled, outermost first
    Json* member_ = nullptr;   // where an object's next value goes
    bool too_deep_ = false;
};

// The reverse of deconstruct(). On false, placeholders visited earlier are already replaced, so
// the caller should discard the value.
bool reconstruct(Json& value, const std::vector<std::string>& attachments) {
    if (value.is_object()) {
        auto marker = value.find("_placeholder");
        if (marker != value.end() && *marker == true) {
            auto num = value.find("num");
            // A negative or fractional "num" is not stored as unsigned, so it is refused here,
            // before the range check.
            if (num == value.end() || !num->is_number_unsigned()) return false;
            const auto index = num->get<uint64_t>();
            if (index >= attachments.size()) return false;
            const auto& bytes = attachments[index];
            value = Json::binary(Json::binary_t::container_type(bytes.begin(), bytes.end()));
            return true;
        }
    }
    if (value.is_array() || value.is_object()) {
        for (auto& child : value)
            if (!reconstruct(child, attachments)) return false;
    }
    return true;
}

}  // namespace

bool is_reserved_event_name(std::string_view name) {
    for (auto reserved : kReservedEvents)
        if (name == reserved) return true;
    return false;
}

SioDecodeResult decode_sio_packet(std::string_view text, const SioLimits& limits) {
    if (text.empty()) return fail("empty packet");
    // The accepted digits are exactly the values of SioPacketType, which makes the cast below
    // valid.
    if (text[0] < '0' || text[0] > '6') return fail("unknown packet type");
    SioPacket p;
    p.type = static_cast<SioPacketType>(text[0] - '0');
    std::size_t i = 1;

    if (p.type == SioPacketType::binary_event || p.type == SioPacketType::binary_ack) {
        // At most 8 digits are read, so stoul cannot overflow; a ninth sits where "-" must be and
        // fails the packet. "52-/chat,7[...]" gives count 2, namespace "/chat" and id 7.
        const std::size_t start = i;
        while (i < text.size() && is_digit(text[i]) && i - start < 8) ++i;
        if (i == start || i >= text.size() || text[i] != '-') return fail("illegal attachments");
        const auto count = std::stoul(std::string(text.substr(start, i - start)));
        // Zero is refused because the receiver takes a count of 0 as a packet that is already
        // complete.
        if (count < 1 || count > limits.max_attachments) return fail("illegal attachments");
        p.attachments = count;
        ++i;  // '-'
    }

    if (i < text.size() && text[i] == '/') {
        const std::size_t comma = text.find(',', i);
        // Without a comma the namespace runs to the end, as in "0/admin", leaving no id or
        // payload.
        if (comma == std::string_view::npos) {
            p.nsp = std::string(text.substr(i));
            i = text.size();
        } else {
            p.nsp = std::string(text.substr(i, comma - i));
            i = comma + 1;
        }
    }

    if (i < text.size() && is_digit(text[i])) {
        const std::size_t start = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        // Checked before stoull, which would throw on a number too long for 64 bits.
        if (i - start > kMaxAckIdDigits) return fail("bad ack id");
        p.id = std::stoull(std::string(text.substr(start, i - start)));
    }

    const std::string_view json_text = text.substr(i);
    // No text leaves `data` unset, whereas a literal "null" sets it to a JSON null, which
    // payload_valid() refuses for every type.
    if (!json_text.empty()) {
        BoundedDomBuilder builder(limits.max_depth);
        if (!Json::sax_parse(json_text, &builder))
            return fail(builder.too_deep() ? "payload nested too deeply" : "invalid JSON payload");
        p.data = builder.take();
    }

    std::string why;
    if (!payload_valid(p, why)) return fail(std::move(why));
    return SioDecodeResult{std::move(p), {}};
}

bool reconstruct_attachments(Json& data, const std::vector<std::string>& attachments) {
    return reconstruct(data, attachments);
}

EncodedSioPacket encode_sio_packet(SioPacket packet) {
    EncodedSioPacket out;
    if (packet.data) deconstruct(*packet.data, out.attachments);
    auto type = packet.type;
    if (!out.attachments.empty()) {
        if (type == SioPacketType::event) type = SioPacketType::binary_event;
        if (type == SioPacketType::ack) type = SioPacketType::binary_ack;
    }
    out.text.push_back(static_cast<char>('0' + static_cast<int>(type)));
    if (type == SioPacketType::binary_event || type == SioPacketType::binary_ack) {
        out.text += std::to_string(out.attachments.size());
        out.text.push_back('-');
    }
    // The default namespace is left out, as the decoder assumes "/" when none is given: an event
    // goes out as 2["x"] there, and as 2/chat,["x"] in "/chat".
    if (!packet.nsp.empty() && packet.nsp != "/") {
        out.text += packet.nsp;
        out.text.push_back(',');
    }
    if (packet.id) out.text += std::to_string(*packet.id);
    // With `replace`, invalid UTF-8 in a string becomes U+FFFD; the default handler would throw.
    if (packet.data) out.text += packet.data->dump(-1, ' ', false, Json::error_handler_t::replace);
    return out;
}

}  // namespace kelvarin::sio
