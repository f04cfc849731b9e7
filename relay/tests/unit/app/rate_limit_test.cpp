// Per-connection event rate and per-address password failures.
#include "rate_limit.hpp"

#include <gtest/gtest.h>

namespace kelvarin::relay {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(TokenBucket, AllowsABurstThenTheRate) {
    const auto t0 = Clock::time_point{} + seconds(100);
    // Ten tokens a second, at most three held, and full at the start.
    TokenBucket bucket(10, 3, t0);
    EXPECT_TRUE(bucket.take(t0));
    EXPECT_TRUE(bucket.take(t0));
    EXPECT_TRUE(bucket.take(t0));
    EXPECT_FALSE(bucket.take(t0));
    // The refused try must not cost the time already waited: 50 ms earn half a token, and the next
    // 50 ms have to complete it for the take at 100 ms to pass.
    EXPECT_FALSE(bucket.take(t0 + milliseconds(50)));  // half a token
    EXPECT_TRUE(bucket.take(t0 + milliseconds(100)));
    EXPECT_FALSE(bucket.take(t0 + milliseconds(100)));
    // A long pause saves up no more than the burst.
    const auto later = t0 + seconds(60);
    // Sixty seconds would earn 600 tokens, but only three are there.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(bucket.take(later)) << i;
    EXPECT_FALSE(bucket.take(later));
}

TEST(TokenBucket, ZeroRateMeansUnlimited) {
    TokenBucket bucket(0, 1, Clock::time_point{});
    // The time never moves, so nothing refills; with a burst of 1 a real limit would refuse the
    // second take.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(bucket.take(Clock::time_point{}));
}

TEST(FailureLimiter, BlocksAnAddressForTheWindow) {
    const auto t0 = Clock::time_point{} + seconds(1000);
    FailureLimiter limiter(3, seconds(60));
    // The failures fall at 0, 1 and 2 seconds. Each check comes before its failure is recorded, so
    // two failures do not block yet.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(limiter.blocked("10.0.0.1", t0));
        limiter.record_failure("10.0.0.1", t0 + seconds(i));
    }
    EXPECT_TRUE(limiter.blocked("10.0.0.1", t0 + seconds(3)));
    EXPECT_FALSE(limiter.blocked("10.0.0.2", t0 + seconds(3))) << "other addresses are not affected";
    // The oldest failure leaves the window first.
    EXPECT_TRUE(limiter.blocked("10.0.0.1", t0 + seconds(59)));
    // At exactly 60 seconds the first failure no longer counts, which leaves two; one more makes
    // three and blocks again.
    EXPECT_FALSE(limiter.blocked("10.0.0.1", t0 + seconds(60)));
    limiter.record_failure("10.0.0.1", t0 + seconds(60));
    EXPECT_TRUE(limiter.blocked("10.0.0.1", t0 + seconds(60)));
}

TEST(FailureLimiter, StaysBoundedUnderManyAddresses) {
    const auto t0 = Clock::time_point{} + seconds(1000);
    // The third argument bounds the table at 100 addresses, and the loop brings ten times as many.
    FailureLimiter limiter(2, seconds(60), 100);
    for (int i = 0; i < 1000; ++i) limiter.record_failure("addr" + std::to_string(i), t0);
    // Still works for a fresh address after the table was reset.
    limiter.record_failure("x", t0);
    limiter.record_failure("x", t0);
    EXPECT_TRUE(limiter.blocked("x", t0));
    limiter.prune(t0 + seconds(61));
    EXPECT_FALSE(limiter.blocked("x", t0 + seconds(61)));
}

}  // namespace
}  // namespace kelvarin::relay
