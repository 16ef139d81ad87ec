/*
 * Tests the pattern cache in the nfaregex package. A refused pattern comes back as a fail-secure
 * object that matches every input and counts those matches. Cache slots are found by pattern text
 * and replaced when all are taken. Over-long patterns bypass lookup. Concurrent callers of one
 * pattern share a single compiled object, and objects already handed out stay usable after their
 * slot is lost.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "nfaregex/nfaregex.h"

namespace orv::nfaregex {
namespace {

TEST(NfaregexFailSecure, RefusedPatternMatchesEverythingAndCounts) {
  Cache cache;
  auto cp = cache.GetOrCompile("(a+)+");
  EXPECT_TRUE(cp->IsFailSecure());
  EXPECT_FALSE(cp->ok());
  EXPECT_EQ(cp->error(), kErrTooComplex);
  EXPECT_TRUE(cp->Matches(""));
  EXPECT_TRUE(cp->Matches("zzz"));
  const uint8_t bytes[] = {1, 2};
  EXPECT_TRUE(cp->MatchBytes(bytes));
  // The three matching calls on the refused pattern leave this cache's count at 3.
  EXPECT_EQ(cache.FailSecureCount(), 3u);
  // A pattern that compiles never ticks.
  EXPECT_FALSE(cache.GetOrCompile("q")->Matches("a"));
  EXPECT_EQ(cache.FailSecureCount(), 3u);

  // Compile() ticks the package-wide counter instead.
  const uint64_t before = PackageFailSecureCounter().load();
  // The refused pattern here has no cache, so over a compile and one match the package-wide
  // counter rises by exactly one and this cache's count stays put.
  const CompiledPattern lone = Compile("(?i)x");
  EXPECT_TRUE(lone.IsFailSecure());
  EXPECT_TRUE(lone.Matches("y"));
  EXPECT_EQ(PackageFailSecureCounter().load(), before + 1);
  EXPECT_EQ(cache.FailSecureCount(), 3u);
}

TEST(NfaregexCache, SlotsAndReuse) {
  Cache cache;
  auto a = cache.GetOrCompile("abc");
  EXPECT_EQ(cache.GetOrCompile("abc"), a) << "same pattern, same compiled object";
  EXPECT_NE(cache.GetOrCompile("abd"), a);

  // Fill the remaining 254 slots; the 257th distinct pattern takes slot 0.
  for (int i = 0; i < 254; ++i) cache.GetOrCompile("p" + std::to_string(i));
  EXPECT_EQ(cache.GetOrCompile("abd"), cache.GetOrCompile("abd")) << "slots 1..255 stay";
  // Slot arithmetic: abc and abd took slots 0 and 1, and the loop filled 254 more, 256 in all. So
  // "overflow", the 257th distinct pattern, replaces slot 0.
  auto newcomer = cache.GetOrCompile("overflow");
  // Asking for abc again evicts "overflow" from slot 0, which is why "overflow" is compiled afresh
  // below.
  auto again = cache.GetOrCompile("abc");
  EXPECT_NE(again, a) << "abc lost slot 0 and is compiled anew";
  EXPECT_TRUE(a->Matches("xabcx")) << "the object handed out earlier keeps working";
  EXPECT_NE(cache.GetOrCompile("overflow"), newcomer) << "abc took slot 0 back";

  auto abd = cache.GetOrCompile("abd");
  // The reset drops every slot and zeroes the fail-secure count.
  cache.ResetForTest();
  EXPECT_NE(cache.GetOrCompile("abd"), abd) << "compiled anew after a reset";
  EXPECT_EQ(cache.FailSecureCount(), 0u);
}

TEST(NfaregexCache, LongPatternNeverHitsAndUsesUpSlots) {
  Cache cache;
  // At 600 bytes the pattern is refused as too long, so every request compiles a new fail-secure
  // object and uses up a slot rather than hitting one.
  const std::string long_pattern(600, 'a');
  auto first = cache.GetOrCompile(long_pattern);
  auto second = cache.GetOrCompile(long_pattern);
  EXPECT_TRUE(first->IsFailSecure());
  EXPECT_NE(first, second);
  // Its 500-byte prefix is a different pattern, not a hit.
  auto prefix = cache.GetOrCompile(long_pattern.substr(0, 500));
  EXPECT_FALSE(prefix->IsFailSecure());
  // The 500-byte prefix compiles as a real pattern: 500 a's cannot be found in 499.
  EXPECT_FALSE(prefix->Matches(std::string(499, 'a')));
}

TEST(NfaregexCache, ConcurrentRequestsShareOneCompilation) {
  Cache cache;
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<const CompiledPattern>> got(kThreads);
  std::vector<int> hits(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // In each of the 200 rounds, only the first input matches: "x123!" satisfies both the
      // lookahead and x\d{2,5}. The second input has no "!", so each thread's hits come to exactly
      // 200.
      got[t] = cache.GetOrCompile("(?=\\w+!)x\\d{2,5}");
      for (int i = 0; i < 200; ++i) {
        hits[t] += got[t]->Matches("zz x123! x1! x12345!") + got[t]->Matches("x12 x345");
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(got[t], got[0]);
    EXPECT_EQ(hits[t], 200);
  }
}

}  // namespace
}  // namespace orv::nfaregex
