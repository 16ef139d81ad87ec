// Rule-pattern matching on our own NFA engine. Compile() turns a pattern of
// the rule dialect (program.h) into a CompiledPattern that answers one
// question: does the pattern match anywhere in the input. Matching is linear
// in the input, never backtracks and allocates nothing per byte.
//
// A pattern the compiler refuses is still a usable object: it is fail-secure,
// matches every input and ticks its fail-secure counter on each match, so the
// rule holding it can't silently stop firing. Callers that know the rule's
// decision pick the secure answer with goengine's FailSecureOutcome().
//
// Thread-safety: a CompiledPattern is immutable once built and may be matched
// from many threads at once; Cache and FailSecureCounter lock internally.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nfaregex/program.h"

namespace orv::nfaregex {

// failSecureCounter: matches answered by fail-secure patterns, saturating.
class FailSecureCounter {
 public:
  void tick();
  uint64_t load() const;
  void reset();

 private:
  mutable std::mutex mu_;
  uint64_t n_ = 0;
};

// The counter of patterns made by Compile() and of any pattern without one.
FailSecureCounter& PackageFailSecureCounter();

namespace detail {
struct MatchPlan;
}

class CompiledPattern {
 public:
  // Compiles pattern; fs is the counter its fail-secure matches tick (the
  // package-wide one when null). Never fails: see ok() and error().
  explicit CompiledPattern(std::string_view pattern, FailSecureCounter* fs = nullptr);
  ~CompiledPattern();
  CompiledPattern(CompiledPattern&&) noexcept;
  CompiledPattern& operator=(CompiledPattern&&) noexcept;

  bool Matches(std::string_view text) const;
  bool MatchBytes(std::span<const uint8_t> bytes) const;
  // For tests: the answer of the state-set simulation alone, which the DFA
  // that Matches may use must always agree with.
  bool MatchesBySimulationForTest(std::string_view text) const;

  // True when the pattern was refused (unsafe, invalid or over a limit).
  bool IsFailSecure() const { return re_.unsafePat || !re_.valid; }
  bool ok() const { return !IsFailSecure(); }
  // Why the pattern was refused; empty when ok().
  const std::string& error() const { return error_; }

  const CompiledRegex& program() const { return re_; }

 private:
  bool Match(const uint8_t* in, size_t n) const;

  CompiledRegex re_;
  FailSecureCounter* fs_ = nullptr;
  std::string error_;
  std::unique_ptr<const detail::MatchPlan> plan_;  // null when fail-secure
};

// Compile (pattern): the compiled pattern, ticking the package-wide counter.
CompiledPattern Compile(std::string_view pattern);

// A fixed 256-slot cache of compiled patterns with its own fail-secure
// counter. Lookups, slot changes and compilations are serialised by one
// mutex, so concurrent requests for a new pattern compile it once. A pattern
// handed out stays valid for its holders after its slot is reused.
class Cache {
 public:
  static constexpr size_t kSlots = 256;

  Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Never fails and never returns null.
  std::shared_ptr<const CompiledPattern> GetOrCompile(std::string_view pattern);
  uint64_t FailSecureCount() const;
  // Empties the cache and zeroes its counter.
  void ResetForTest();

 private:
  struct cacheEntry {
    uint64_t patternHash = 0;
    std::array<char, kMaxPatternBytes> patternBuf{};
    uint16_t patternLen = 0;
    std::shared_ptr<const CompiledPattern> cp;
    bool used = false;
  };

  std::mutex mu_;
  // The slots handed out so far (at most kSlots), in the order they were:
  // a process that compiles few patterns never touches the memory of the
  // rest, which a one-shot hook would pay for in page faults.
  std::vector<cacheEntry> slots_;
  FailSecureCounter own_;
  FailSecureCounter* fs_ = &own_;
};

// New: an empty cache counting into its own counter.
std::unique_ptr<Cache> New();

}  // namespace orv::nfaregex
