#include <cstdint>
#include <cstring>
#include <limits>

#include "base/platform.h"
#include "nfaregex/nfaregex.h"

namespace orv::nfaregex {
namespace {

uint64_t HashSeed() {
  // One getrandom call: the seed only spreads lookups, and a one-shot hook
  // process must not pay for starting a cryptographic library for it.
  static const uint64_t seed = [] {
    uint64_t s = 0;
    if (auto r = base::SystemRandomBytes(sizeof s)) {
      std::memcpy(&s, r->data(), sizeof s);
    } else {
      s = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&s));
    }
    return s;
  }();
  return seed;
}

uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// hashPattern: a seeded 64-bit hash of all of the pattern's bytes. It only
// lets a lookup skip byte comparisons, so any well-mixed hash will do.
uint64_t hashPattern(std::string_view p) {
  uint64_t h = Mix(HashSeed() ^ p.size());
  size_t i = 0;
  for (; i + 8 <= p.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, p.data() + i, 8);
    h = Mix(h ^ w);
  }
  uint64_t tail = 0;
  if (i < p.size()) std::memcpy(&tail, p.data() + i, p.size() - i);
  return Mix(h ^ tail ^ (uint64_t{p.size() - i} << 56));
}

}  // namespace

void FailSecureCounter::tick() {
  std::lock_guard lock(mu_);
  if (n_ != std::numeric_limits<uint64_t>::max()) ++n_;
}

uint64_t FailSecureCounter::load() const {
  std::lock_guard lock(mu_);
  return n_;
}

void FailSecureCounter::reset() {
  std::lock_guard lock(mu_);
  n_ = 0;
}

FailSecureCounter& PackageFailSecureCounter() {
  static FailSecureCounter counter;
  return counter;
}

Cache::Cache() = default;

std::unique_ptr<Cache> New() { return std::make_unique<Cache>(); }

std::shared_ptr<const CompiledPattern> Cache::GetOrCompile(std::string_view pattern) {
  const uint64_t h = hashPattern(pattern);
  std::lock_guard lock(mu_);
  for (const cacheEntry& e : slots_) {
    if (e.used && e.patternHash == h && e.patternLen == pattern.size() &&
        std::memcmp(e.patternBuf.data(), pattern.data(), e.patternLen) == 0) {
      return e.cp;
    }
  }
  // Once every slot has been handed out, slot 0 is the one overwritten.
  if (slots_.capacity() == 0) slots_.reserve(kSlots);  // reserved, not touched
  cacheEntry& e = slots_.size() < kSlots ? slots_.emplace_back() : slots_[0];
  const size_t held = std::min(pattern.size(), kMaxPatternBytes);
  e.patternHash = h;
  e.used = true;
  std::memcpy(e.patternBuf.data(), pattern.data(), held);
  e.patternLen = static_cast<uint16_t>(held);
  // Compiling under the lock makes concurrent requests for one new pattern
  // compile it once.
  e.cp = std::make_shared<const CompiledPattern>(pattern, fs_);
  return e.cp;
}

uint64_t Cache::FailSecureCount() const { return fs_->load(); }

void Cache::ResetForTest() {
  {
    std::lock_guard lock(mu_);
    slots_.clear();
  }
  fs_->reset();
}

}  // namespace orv::nfaregex
