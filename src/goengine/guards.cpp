/*
 * Serialises three guards under one mutex, in the order rate, loop, thrash. The first is a token
 * bucket per process id over a fixed bucket array. The loop guard fires when a whole ring of
 * command hashes is identical, and the thrash detector counts recent hashes within
 * kThrashSimilarBits differing bits. Only Bash calls reach the two command guards.
 */
#include "goengine/guards.h"

#include <algorithm>
#include <bit>

#include "goengine/wyhash.h"

namespace orv::goengine {

// A new pid takes the first free bucket, or else the one updated longest ago; its state is
// replaced with a full bucket.
bool RateLimiter::Check(uint32_t pid, int64_t now_ms) {
  if (pid == 0) return false;
  rateBucket* bucket = nullptr;
  rateBucket* free_bucket = nullptr;
  rateBucket* oldest = &buckets_[0];
  for (rateBucket& b : buckets_) {
    if (b.pid == pid) {
      bucket = &b;
      break;
    }
    if (b.pid == 0 && free_bucket == nullptr) free_bucket = &b;
    if (b.lastUpdateMs < oldest->lastUpdateMs) oldest = &b;
  }
  if (bucket == nullptr) {
    bucket = free_bucket != nullptr ? free_bucket : oldest;
    bucket->pid = pid;
    bucket->tokens = kRateBucketCapacity;
    bucket->lastUpdateMs = now_ms;
  }
  // Refills whole periods only and advances the clock by just those. With period P, an elapsed
  // 2.5P earns two tokens and the half period carries over. Time that goes backwards earns
  // nothing.
  const int64_t elapsed = now_ms - bucket->lastUpdateMs;
  if (elapsed > 0) {
    const int64_t earned = std::min<int64_t>(elapsed / kRateRefillMs, kRateMaxRefill);
    if (earned > 0) {
      bucket->tokens = std::min<uint32_t>(bucket->tokens + static_cast<uint32_t>(earned),
                                          kRateBucketCapacity);
      bucket->lastUpdateMs += earned * kRateRefillMs;
    }
  }
  if (bucket->tokens == 0) return true;
  --bucket->tokens;
  return false;
}

bool LoopGuard::Check(std::string_view command) { return CheckHash(wyhash(command)); }

bool LoopGuard::CheckHash(uint64_t hash) {
  hashes_[head_] = hash;
  head_ = (head_ + 1) % kLoopRing;
  // A zero in slot 0 reads as a ring not yet filled; the ring is zeroed after each firing.
  if (hashes_[0] == 0) return false;
  for (size_t i = 1; i < kLoopRing; ++i) {
    if (hashes_[i] != hashes_[0]) return false;
  }
  hashes_.fill(0);  // head_ stays: another five are needed to fire again
  return true;
}

int hammingDistance(uint64_t a, uint64_t b) { return std::popcount(a ^ b); }

bool ThrashDetector::Check(std::string_view command) { return CheckHash(wyhash(command)); }

bool ThrashDetector::CheckHash(uint64_t h) {
  const size_t n = static_cast<size_t>(std::min<uint64_t>(count_, kThrashRing));
  int similar = 0;
  // Compared before recording, so this hash never matches itself; identical commands count as
  // distance zero.
  for (size_t i = 0; i < n; ++i) {
    if (hammingDistance(hashes_[i], h) <= kThrashSimilarBits) ++similar;
  }
  hashes_[head_] = h;  // recorded even when refused
  head_ = (head_ + 1) % kThrashRing;
  ++count_;
  return n >= static_cast<size_t>(kThrashMinSimilar) && similar >= kThrashMinSimilar;
}

GuardResult Guards::Check(std::string_view tool, std::string_view command, uint32_t pid,
                          int64_t now_ms) {
  // Both command guards key on the one hash, taken before the lock: a long
  // command is hashed once, and other calls do not wait for it.
  const bool bash = tool == "Bash";
  const uint64_t hash = bash ? wyhash(command) : 0;
  std::lock_guard lock(mu_);
  // An early return stops the later guards from recording this call, so a rate-limited Bash
  // command enters neither hash ring.
  if (rate_.Check(pid, now_ms)) return kGuardRateLimit;
  if (bash) {
    if (loop_.CheckHash(hash)) return kGuardLoop;
    if (thrash_.CheckHash(hash)) return kGuardThrash;
  }
  return kGuardPass;
}

}  // namespace orv::goengine
