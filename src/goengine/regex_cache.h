// The evaluation engine's view of rule patterns: RegexCache turns a pattern
// text into a Regex that matches. The process-wide cache is shared by the
// short-lived evaluators of one process; long-lived engines make their own
// with NewRegexCache(). Implementations are thread-safe; a Regex handed out
// is shared and stays valid for as long as it is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orv::nfaregex {
class Cache;
}

namespace orv::goengine {

class Regex {
 public:
  virtual ~Regex() = default;
  // True when the pattern was refused and stands in fail-secure: the engine
  // must then use FailSecureOutcome() instead of trusting Matches().
  virtual bool IsFailSecure() const = 0;
  virtual bool Matches(std::string_view text) const = 0;
  // Bytes every match contains, as the rule index's RequiredLiteral of the
  // pattern text would find them, without compiling it again; none when this
  // kind of pattern cannot tell.
  virtual std::optional<std::string> RequiredLiteral() const { return std::nullopt; }
};

class RegexCache {
 public:
  virtual ~RegexCache() = default;
  virtual uint64_t FailSecureCount() const = 0;
  // Never fails and never returns null.
  virtual std::shared_ptr<const Regex> GetOrCompile(std::string_view pattern) = 0;
  virtual void ResetForTest() = 0;
};

// nfaCache: a RegexCache over one nfaregex::Cache.
class nfaCache final : public RegexCache {
 public:
  nfaCache();
  ~nfaCache() override;
  uint64_t FailSecureCount() const override;
  std::shared_ptr<const Regex> GetOrCompile(std::string_view pattern) override;
  void ResetForTest() override;

 private:
  std::unique_ptr<nfaregex::Cache> c_;
};

// failSecureRegex matches every text and reports itself fail-secure.
class failSecureRegex final : public Regex {
 public:
  bool IsFailSecure() const override { return true; }
  bool Matches(std::string_view) const override { return true; }
};

// stubRegexCache hands out failSecureRegex and counts the requests.
class stubRegexCache final : public RegexCache {
 public:
  uint64_t FailSecureCount() const override { return count_.load(); }
  std::shared_ptr<const Regex> GetOrCompile(std::string_view pattern) override;
  void ResetForTest() override { count_.store(0); }

 private:
  std::atomic<uint64_t> count_{0};
};

// NewRegexCache: an NFA cache with its own fail-secure counter.
std::shared_ptr<RegexCache> NewRegexCache();

// The process-wide regex cache, read and replaced under a read-write lock.
// It is an NFA cache from the first read on, until SetRegexCache replaces it.
void SetRegexCache(std::shared_ptr<RegexCache> cache);
std::shared_ptr<RegexCache> getCache();

}  // namespace orv::goengine
