#pragma once
// Small HTTP helpers: request target splitting and query parameters.
#include <map>
#include <string>
#include <string_view>

namespace kelvarin::sio {

struct RequestTarget {
    std::string path;
    std::string query;
    std::map<std::string, std::string, std::less<>> params;  // percent-decoded; the first of repeated keys wins
};

RequestTarget parse_target(std::string_view target);

// The engine's error answer body: {"code":N,"message":"..."}.
std::string engine_error_body(int code);
const char* engine_error_message(int code);

}  // namespace kelvarin::sio
