/*
 * Packs a run of messages into one byte string and unpacks it again. A batch is a format byte,
 * then for each message four length-prefixed fields and a timestamp. Neither the ids nor the count
 * are in the bytes, so decoding must be given the values that belong to the batch.
 */
#include "message_batch.hpp"

#include <array>
#include <limits>

namespace kelvarin::relay {
namespace {

constexpr char kFormat = 1;

// Writes the lowest byte first whatever the machine's own order: 0x0102 as 32 bits becomes 02 01
// 00 00.
template <typename Unsigned>
void put_little_endian(std::string& out, Unsigned value) {
    std::array<char, sizeof(Unsigned)> bytes{};
    for (auto& b : bytes) {
        b = static_cast<char>(value & 0xFFU);
        value = static_cast<Unsigned>(value >> 8U);
    }
    out.append(bytes.data(), bytes.size());
}

void put_field(std::string& out, std::string_view field) {
    if (field.size() > std::numeric_limits<std::uint32_t>::max()) throw StoreError("a message field is too long");
    put_little_endian(out, static_cast<std::uint32_t>(field.size()));
    out.append(field);
}

class Reader {
public:
    explicit Reader(std::string_view bytes) : rest_(bytes) {}

    template <typename Unsigned>
    Unsigned little_endian() {
        const std::string_view bytes = take(sizeof(Unsigned));
        Unsigned value = 0;
        // Starts at the highest byte, which is stored last. The cast to unsigned char keeps a byte
        // such as 0xFF from being sign-extended over the bits already read.
        for (std::size_t i = sizeof(Unsigned); i-- > 0;)
            value = static_cast<Unsigned>((value << 8U) | static_cast<unsigned char>(bytes[i]));
        return value;
    }
    std::string field() { return std::string(take(little_endian<std::uint32_t>())); }
    std::string_view take(std::size_t n) {
        // Checked first because substr would quietly return fewer bytes, and remove_prefix past
        // the end is undefined. A damaged length prefix also stops here, before field() allocates
        // a string for it.
        if (n > rest_.size()) throw StoreError("a stored message batch is cut short");
        const std::string_view taken = rest_.substr(0, n);
        rest_.remove_prefix(n);
        return taken;
    }
    bool at_end() const { return rest_.empty(); }

private:
    // A view of the caller's bytes, which must outlive the reader.
    std::string_view rest_;
};

}  // namespace

std::string encode_message_batch(std::span<const NewMessage* const> messages) {
    std::size_t size = 1;
    // The exact size, so that appending does not reallocate: fields of 2, 3, 10 and 12 bytes need
    // 16 + 8 + 27 = 51.
    for (const NewMessage* m : messages)
        size += 4 * sizeof(std::uint32_t) + sizeof(std::uint64_t) + m->sender_id.size() + m->display_name.size() +
                m->encrypted_content.size() + m->iv.size();
    std::string out;
    out.reserve(size);
    out.push_back(kFormat);
    for (const NewMessage* m : messages) {
        put_field(out, m->sender_id);
        put_field(out, m->display_name);
        put_field(out, m->encrypted_content);
        put_field(out, m->iv);
        put_little_endian(out, static_cast<std::uint64_t>(m->timestamp));
    }
    return out;
}

std::vector<StoredMessage> decode_message_batch(std::string_view bytes, std::int64_t first_id, std::size_t count,
                                                std::int64_t from_id) {
    Reader reader(bytes);
    if (reader.take(1).front() != kFormat) throw StoreError("a stored message batch has an unknown format");
    std::vector<StoredMessage> messages;
    for (std::size_t i = 0; i < count; ++i) {
        StoredMessage m;
        m.id = first_id + static_cast<std::int64_t>(i);
        m.sender_id = reader.field();
        m.display_name = reader.field();
        m.encrypted_content = reader.field();
        m.iv = reader.field();
        m.timestamp = static_cast<std::int64_t>(reader.little_endian<std::uint64_t>());
        // Messages before from_id must still be read, to find where the next one begins: first_id
        // 10, count 3 and from_id 11 give ids 11 and 12.
        if (m.id >= from_id) messages.push_back(std::move(m));
    }
    // A count that is too high fails in take(); one that is too low is caught here.
    if (!reader.at_end()) throw StoreError("a stored message batch holds more than its count");
    return messages;
}

}  // namespace kelvarin::relay
