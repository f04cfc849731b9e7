// Socket.IO packets from a peer: the first bytes choose how many binary
// attachments follow, the rest is the packet text. Decoding, reassembly and
// encoding again never crash, and encoding is stable: what the server sends
// for a packet decodes to one it sends the same way. (Not equal to the input:
// a number too large for a double goes out as null, as JSON has no infinity.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "sio/encoded_event.hpp"
#include "sio/sio_packet.hpp"

using namespace kelvarin::sio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t attachment_count = data[0] % 4;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string> attachments;
    for (std::size_t i = 0; i < attachment_count && !rest.empty(); ++i) {
        const std::size_t n = std::min<std::size_t>(static_cast<uint8_t>(rest[0]) % 8, rest.size() - 1);
        attachments.emplace_back(rest.substr(1, n));
        rest.remove_prefix(1 + n);
    }

    auto decoded = decode_sio_packet(rest);
    if (!decoded) return 0;
    SioPacket packet = std::move(*decoded.packet);
    if (packet.attachments > 0) {
        if (!packet.data || !reconstruct_attachments(*packet.data, attachments)) return 0;
        packet.type = packet.type == SioPacketType::binary_event ? SioPacketType::event : SioPacketType::ack;
    }
    // An event the server sends with encode_event has the packet encoder's
    // bytes, whichever of its paths (with or without attachments) it takes.
    if (packet.type == SioPacketType::event && packet.nsp == "/" && !packet.id) {
        const Json& array = *packet.data;
        const Json args(array.begin() + 1, array.end());
        const auto event = encode_event(array[0].get_ref<const std::string&>(), args);
        const auto reference = to_message_frames(encode_sio_packet(packet));
        if (event->frames().size() != reference.size()) std::abort();
        for (std::size_t i = 0; i < reference.size(); ++i)
            if (*event->frames()[i].bytes != *reference[i].bytes) std::abort();
    }
    auto encoded = encode_sio_packet(packet);
    (void)to_message_frames(encoded);

    auto again = decode_sio_packet(encoded.text, SioLimits{encoded.attachments.size() + 1});
    if (!again) {
        // A binary packet with many attachments can exceed the default bound; nothing else may fail.
        std::abort();
    }
    SioPacket second = std::move(*again.packet);
    if (second.attachments > 0) {
        if (!reconstruct_attachments(*second.data, encoded.attachments)) std::abort();
        second.type = second.type == SioPacketType::binary_event ? SioPacketType::event : SioPacketType::ack;
    }
    auto reencoded = encode_sio_packet(second);
    if (reencoded.text != encoded.text || reencoded.attachments != encoded.attachments) std::abort();
    return 0;
}
