// Origin matching for CORS answers and WebSocket refusal.
#include "sio/origin.hpp"

#include <gtest/gtest.h>

namespace kelvarin::sio {
namespace {

TEST(OriginPolicy, MatchesExactOriginsAndPortWildcards) {
    const OriginPolicy policy(
        {"kelvarin://app", "http://localhost:*", "http://127.0.0.1:*", "https://chat.example.org:8443"});
    struct Case {
        const char* origin;
        bool allowed;
    } cases[] = {
        {"kelvarin://app", true},
        {"KELVARIN://APP", true},
        {"http://localhost:5173", true},
        {"http://localhost", true},
        {"http://LocalHost:80", true},
        {"http://127.0.0.1:39606", true},
        {"https://chat.example.org:8443", true},
        {"kelvarin://app:1", false},  // exact entry: no port allowed
        {"kelvarin://app.evil", false},
        {"kelvarin://evil", false},
        {"https://localhost:5173", false},  // scheme matters
        {"http://localhost.evil.com:80", false},
        {"http://evil.com?x=http://localhost:1", false},
        {"http://localhost:5173/path", false},  // an origin carries no path
        {"http://user@localhost:1", false},
        {"http://localhost:*", false},  // a pattern is not an origin
        {"http://localhost:abc", false},
        {"https://chat.example.org", false},
        {"https://chat.example.org:443", false},
        {"null", false},
        {"", false},
    };
    // The origin is streamed into the failure message, because the rows carry no name of their
    // own.
    for (const auto& c : cases) EXPECT_EQ(policy.allows(c.origin), c.allowed) << c.origin;
}

// Without entries even a local origin is refused. A lone star passes the literal "null" too, which
// the list in the test above turns away.
TEST(OriginPolicy, EmptyAllowsNoneAndStarAllowsAll) {
    EXPECT_FALSE(OriginPolicy().allows("http://localhost:1"));
    const OriginPolicy all({"*"});
    EXPECT_TRUE(all.allows("https://anything.example"));
    EXPECT_TRUE(all.allows("null"));
}

TEST(OriginPolicy, HandlesIpv6Literals) {
    // The colons inside the brackets belong to the address, so only one after the closing bracket
    // may start a port.
    const OriginPolicy policy({"http://[::1]:*"});
    EXPECT_TRUE(policy.allows("http://[::1]:8080"));
    EXPECT_TRUE(policy.allows("http://[::1]"));
    EXPECT_FALSE(policy.allows("http://[::2]:8080"));
}

}  // namespace
}  // namespace kelvarin::sio
