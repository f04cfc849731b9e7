/*
 * Answers health and metrics requests as plain values and does no networking itself: the path
 * picks the endpoint, and the matching callback supplies the text afresh for each request.
 */
#include "operator_endpoints.hpp"

namespace kelvarin::relay {

OperatorEndpoints::OperatorEndpoints(std::function<std::string()> metrics, std::function<std::string()> trouble)
    : metrics_(std::move(metrics)), trouble_(std::move(trouble)) {}

std::optional<HttpAnswer> OperatorEndpoints::answer(std::string_view method, std::string_view target) const {
    const std::string_view path = target.substr(0, target.find('?'));
    // Checked before the method, so a POST to an unknown path yields nothing rather than a 405.
    if (path != "/healthz" && path != "/metrics") return std::nullopt;
    if (method != "GET" && method != "HEAD")
        return HttpAnswer{405, "text/plain; charset=utf-8", "method not allowed\n"};
    if (path == "/healthz") {
        if (std::string trouble = trouble_(); !trouble.empty())
            return HttpAnswer{503, "text/plain; charset=utf-8", std::move(trouble) + "\n"};
        return HttpAnswer{200, "text/plain; charset=utf-8", "ok\n"};
    }
    return HttpAnswer{200, "text/plain; version=0.0.4; charset=utf-8", metrics_()};
}

}  // namespace kelvarin::relay
