#pragma once
// The relay's plain HTTP endpoints next to the Socket.IO path:
//   GET /healthz   200 "ok" while the relay serves clients, else 503 and why
//   GET /metrics   counters in the Prometheus text format
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvarin::relay {

struct HttpAnswer {
    int status = 200;
    std::string content_type;
    std::string body;
};

class OperatorEndpoints {
public:
    // `metrics` renders the counters; `trouble` says why the relay is not
    // healthy ("stopping", say), or nothing while it is.
    OperatorEndpoints(std::function<std::string()> metrics, std::function<std::string()> trouble);

    // An answer for `target` (path and query), or nothing when the path is not one of ours.
    std::optional<HttpAnswer> answer(std::string_view method, std::string_view target) const;

private:
    std::function<std::string()> metrics_;
    std::function<std::string()> trouble_;
};

}  // namespace kelvarin::relay
