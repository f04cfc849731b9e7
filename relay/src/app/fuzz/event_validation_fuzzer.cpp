// Feeds arbitrary bytes to the Base64 decoder, the UTF-16 counter and, read
// as JSON event arguments, to every event check. Checks that decoding is
// canonical (decode then encode gives the input back) and that accepted
// events hold only what the checks promise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "codec/base64.hpp"
#include "validation.hpp"

using namespace kelvarin::relay;
namespace codec = kelvarin::codec;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto bytes = codec::base64_decode(text)) require(codec::base64_encode(*bytes) == text);
    const long units = utf16_length(text);
    require(units <= static_cast<long>(size));
    is_valid_rsa_public_key(text);

    const Json args = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (args.is_discarded()) return 0;
    const auto joined = check_join_room(args);
    const auto requested = check_request_session_key(args);
    const auto shared = check_share_session_key(args);
    const auto sent = check_send_message(args);
    if (const auto* join = std::get_if<JoinRoom>(&joined)) {
        require(is_valid_room_id(join->room_id));
        require(utf16_length(join->password) >= 0 && utf16_length(join->password) <= 128);
    }
    if (const auto* request = std::get_if<RequestSessionKey>(&requested))
        require(is_valid_room_id(request->room_id) && is_valid_rsa_public_key(request->public_key));
    if (const auto* share = std::get_if<ShareSessionKey>(&shared))
        require(is_valid_room_id(share->room_id) && codec::base64_decode(share->encrypted_key).has_value());
    if (const auto* message = std::get_if<SendMessage>(&sent)) {
        const auto iv = codec::base64_decode(message->iv);
        require(iv && iv->size() == limits::kIvBytes);
        const auto content = codec::base64_decode(message->encrypted_content);
        require(content && content->size() <= limits::kMaxCiphertextBytes);
    }
    return 0;
}
