// The guards every engine carries: they look at the stream of tool calls
// rather than at one call and refuse calls before any rule is consulted. A
// rate limiter per AI-client process (a burst of 50, then 10 a second), a
// loop guard against the same shell command over and over, and a thrash
// detector against runs of near-identical shell commands. Fixed-size state,
// no allocation. Guards is thread-safe (one mutex); the three parts alone
// are not and are used through it.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace orv::goengine {

// GuardResult: why a call was refused before the rules (0: it was not).
enum GuardResult : int {
  kGuardPass = 0,
  kGuardLoop = -2,
  kGuardRateLimit = -3,
  kGuardThrash = -4,
  kGuardTamperProtect = -5,
  kGuardRuleProtect = -6,
};

inline constexpr uint32_t kRateBucketCapacity = 50;
inline constexpr int64_t kRateRefillMs = 100;  // one token earned per step
inline constexpr uint32_t kRateMaxRefill = 50;
inline constexpr size_t kRateBuckets = 64;
inline constexpr size_t kLoopRing = 5;
inline constexpr size_t kThrashRing = 10;
inline constexpr int kThrashSimilarBits = 12;  // Hamming distance that counts as similar
inline constexpr int kThrashMinSimilar = 9;

class RateLimiter {
 public:
  // True when the call from pid at now (Unix ms) is refused. Pid 0 is exempt.
  bool Check(uint32_t pid, int64_t now_ms);

 private:
  struct rateBucket {
    uint32_t pid = 0;  // 0: free
    uint32_t tokens = 0;
    int64_t lastUpdateMs = 0;
  };
  std::array<rateBucket, kRateBuckets> buckets_{};
};

class LoopGuard {
 public:
  // True when command completes five identical commands in a row.
  bool Check(std::string_view command);
  // The same for a command whose wyhash is given.
  bool CheckHash(uint64_t hash);

 private:
  std::array<uint64_t, kLoopRing> hashes_{};
  size_t head_ = 0;
};

class ThrashDetector {
 public:
  // True when command is similar to at least 9 of the last (up to) 10.
  bool Check(std::string_view command);
  // The same for a command whose wyhash is given.
  bool CheckHash(uint64_t hash);

 private:
  std::array<uint64_t, kThrashRing> hashes_{};
  size_t head_ = 0;
  uint64_t count_ = 0;
};

int hammingDistance(uint64_t a, uint64_t b);

class Guards {
 public:
  // Rate limit for every tool; loop and thrash only for the tool "Bash".
  GuardResult Check(std::string_view tool, std::string_view command, uint32_t pid, int64_t now_ms);

 private:
  std::mutex mu_;
  LoopGuard loop_;
  RateLimiter rate_;
  ThrashDetector thrash_;
};

}  // namespace orv::goengine
