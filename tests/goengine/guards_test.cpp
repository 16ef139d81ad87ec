/*
 * Tests for the per-pid token-bucket RateLimiter, for Guards, which applies that limit before
 * judging repeated Bash commands, and for wyhash. A bucket holds 50 calls and refills one every
 * 100 ms. Only 64 buckets exist, so a new pid takes over the one used least recently.
 */
#include "goengine/guards.h"

#include <gtest/gtest.h>

#include <string>

#include "goengine/wyhash.h"

namespace orv::goengine {
namespace {

TEST(RateLimiter, BurstThenTenPerSecond) {
  RateLimiter rl;
  const int64_t t = 1'000'000;
  // Check returns false to let a call through, so all 50 calls at one instant pass.
  for (int i = 1; i <= 50; ++i) EXPECT_FALSE(rl.Check(7, t)) << "call " << i;
  EXPECT_TRUE(rl.Check(7, t)) << "call 51";
  EXPECT_TRUE(rl.Check(7, t + 99));
  EXPECT_FALSE(rl.Check(7, t + 100));
  EXPECT_TRUE(rl.Check(7, t + 150));
  // The refusal at t+150 does not reset the refill clock. Its half step adds up with the next half
  // to a whole token by t+250.
  EXPECT_FALSE(rl.Check(7, t + 250)) << "the unspent part of a step is carried over";
  int passed = 0;
  for (int i = 0; i < 60; ++i) passed += !rl.Check(7, t + 5250);
  EXPECT_EQ(passed, 50) << "after 5 s of silence the bucket is full again";
  EXPECT_FALSE(rl.Check(8, t)) << "another process has its own bucket";
}

TEST(RateLimiter, PidZeroIsExempt) {
  RateLimiter rl;
  for (int i = 0; i < 200; ++i) ASSERT_FALSE(rl.Check(0, 5));
}

TEST(RateLimiter, SixtyFifthProcessTakesTheOldestBucket) {
  RateLimiter rl;
  // Pid 1 is oldest; drain pid 2 so a takeover of its bucket would show.
  for (uint32_t pid = 1; pid <= 64; ++pid) rl.Check(pid, 1000 + pid);
  for (int i = 0; i < 60; ++i) rl.Check(2, 2000);
  for (int i = 1; i <= 50; ++i) EXPECT_FALSE(rl.Check(65, 3000)) << "fresh bucket, call " << i;
  EXPECT_TRUE(rl.Check(65, 3000));
  EXPECT_TRUE(rl.Check(2, 2000)) << "pid 2 kept its drained bucket";
  // Pid 1 lost its bucket; it takes over the now-oldest one (pid 3) with 50 tokens.
  for (int i = 1; i <= 50; ++i) EXPECT_FALSE(rl.Check(1, 3000)) << "call " << i;
}

TEST(Guards, RepeatedBashCommand) {
  Guards g;
  // Call by call: 1-4 pass, 5 loop, 6-9 pass, 10 loop, 11 pass, 12-14
  // thrash, 15 loop, 16-19 thrash, 20 loop.
  const std::string want = "....L....L.TTTLTTTTL";
  std::string got;
  for (size_t i = 0; i < want.size(); ++i) {
    // Pid 0 is exempt from the rate limit, so only repeat detection shapes the pattern.
    const GuardResult r = g.Check("Bash", "npm test", 0, 1000);
    got += r == kGuardPass ? '.' : r == kGuardLoop ? 'L' : r == kGuardThrash ? 'T' : '?';
  }
  EXPECT_EQ(got, want);
}

TEST(Guards, OnlyTheBashToolIsLoopGuarded) {
  for (const char* tool : {"bash", "Shell", "Read"}) {
    Guards g;
    for (int i = 0; i < 30; ++i) ASSERT_EQ(g.Check(tool, "npm test", 0, 1000), kGuardPass) << tool;
  }
  Guards g;
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(g.Check("Bash", i % 2 ? "npm test" : "cmd " + std::to_string(i), 0, 1000), kGuardPass) << i;
  }
}

TEST(Guards, RateLimitComesFirst) {
  Guards g;
  for (int i = 0; i < 50; ++i) g.Check("Read", "", 42, 1000);
  EXPECT_EQ(g.Check("Bash", "ls", 42, 1000), kGuardRateLimit);
}

TEST(Wyhash, SpreadsAndIsStable) {
  EXPECT_EQ(wyhash("npm test"), wyhash(std::string("npm test")));
  // Lengths around every branch of the function differ from their neighbours.
  const std::string s(200, 'a');
  for (size_t n = 0; n < 120; ++n) {
    EXPECT_NE(wyhash(s.substr(0, n)), wyhash(s.substr(0, n + 1))) << n;
    // Successive numbered commands must differ in more than 12 bits of their hashes.
    EXPECT_GT(hammingDistance(wyhash("cmd " + std::to_string(n)), wyhash("cmd " + std::to_string(n + 1))), 12) << n;
  }
}

}  // namespace
}  // namespace orv::goengine
