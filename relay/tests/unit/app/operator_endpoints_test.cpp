// /healthz and /metrics, and the paths they leave to the Socket.IO server.
#include "operator_endpoints.hpp"

#include <gtest/gtest.h>

namespace kelvarin::relay {
namespace {

TEST(OperatorEndpoints, AnswersOnlyItsOwnPaths) {
    // Captured by reference, so each health answer reads the current text: empty gives 200,
    // anything else 503 with that text as its body.
    std::string trouble;
    const OperatorEndpoints endpoints([] { return std::string("kelvarin_relay_connections 3\n"); },
                                      [&] { return trouble; });
    const auto health = endpoints.answer("GET", "/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    const auto metrics = endpoints.answer("GET", "/metrics?x=1");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->status, 200);
    EXPECT_EQ(metrics->content_type.rfind("text/plain; version=0.0.4", 0), 0u);
    EXPECT_EQ(metrics->body, "kelvarin_relay_connections 3\n");
    // A known path with the wrong method still gets an answer, unlike a foreign path.
    EXPECT_EQ(endpoints.answer("POST", "/metrics")->status, 405);

    // An empty result leaves the request to others. The whole path must match once the query is
    // cut off, so neither a trailing slash nor a longer name counts.
    for (const char* other : {"/socket.io/?EIO=4&transport=polling", "/", "/healthz/", "/metricsx"})
        EXPECT_FALSE(endpoints.answer("GET", other)) << other;

    trouble = "store cannot write";
    const auto unhealthy = endpoints.answer("GET", "/healthz");
    EXPECT_EQ(unhealthy->status, 503);
    EXPECT_EQ(unhealthy->body, "store cannot write\n");
}

}  // namespace
}  // namespace kelvarin::relay
