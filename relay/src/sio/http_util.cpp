/*
 * Splits a request target into its path, raw query and decoded parameters, and turns an engine
 * error code into a JSON answer body.
 */
#include "http_util.hpp"

#include <nlohmann/json.hpp>

#include "codec/percent.hpp"

namespace kelvarin::sio {

RequestTarget parse_target(std::string_view target) {
    RequestTarget out;
    const auto q = target.find('?');
    out.path = std::string(target.substr(0, q));
    if (q == std::string_view::npos) return out;
    std::string_view query = target.substr(q + 1);
    if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
    out.query = std::string(query);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        if (!pair.empty()) {
            const auto eq = pair.find('=');
            // Decoding comes after the split, so an encoded separator stays data: "a=1%262" gives
            // a the value "1&2". A pair without '=' is all key, with an empty value.
            std::string key = codec::percent_decode(pair.substr(0, eq), codec::Plus::space);
            std::string value = eq == std::string_view::npos
                                    ? std::string()
                                    : codec::percent_decode(pair.substr(eq + 1), codec::Plus::space);
            out.params.emplace(std::move(key), std::move(value));
        }
        // The last pair has no '&' after it. Going on would wrap npos + 1 to 0, remove nothing and
        // repeat that pair forever.
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

const char* engine_error_message(int code) {
    switch (code) {
        case 0: return "Transport unknown";
        case 1: return "Session ID unknown";
        case 2: return "Bad handshake method";
        case 3: return "Bad request";
        case 4: return "Forbidden";
        case 5: return "Unsupported protocol version";
    }
    // Other codes borrow the text of code 3, but the body keeps the number given: 9 gives code 9
    // with "Bad request".
    return "Bad request";
}

std::string engine_error_body(int code) {
    return nlohmann::json{{"code", code}, {"message", engine_error_message(code)}}.dump();
}

}  // namespace kelvarin::sio
