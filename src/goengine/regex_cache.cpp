#include "goengine/regex_cache.h"

#include <mutex>
#include <shared_mutex>

#include "goengine/internal/required_literal.h"
#include "nfaregex/nfaregex.h"

namespace orv::goengine {
namespace {

// Adapts a compiled pattern to the engine's interface; shares ownership so
// the pattern outlives a reuse of its cache slot.
class nfaRegex final : public Regex {
 public:
  explicit nfaRegex(std::shared_ptr<const nfaregex::CompiledPattern> cp) : cp_(std::move(cp)) {}
  bool IsFailSecure() const override { return cp_->IsFailSecure(); }
  bool Matches(std::string_view text) const override { return cp_->Matches(text); }
  std::optional<std::string> RequiredLiteral() const override {
    return cp_->IsFailSecure() ? std::string() : detail::RequiredLiteral(cp_->program());
  }

 private:
  std::shared_ptr<const nfaregex::CompiledPattern> cp_;
};

struct ProcessCache {
  std::shared_mutex mu;
  std::shared_ptr<RegexCache> cache;
};

// Built on first use, which stands for the package's start-up replacing the
// initial stub by an NFA cache; the stub is never observable before that.
ProcessCache& Process() {
  static ProcessCache p{.mu = {}, .cache = NewRegexCache()};
  return p;
}

}  // namespace

nfaCache::nfaCache() : c_(nfaregex::New()) {}
nfaCache::~nfaCache() = default;

uint64_t nfaCache::FailSecureCount() const { return c_->FailSecureCount(); }

std::shared_ptr<const Regex> nfaCache::GetOrCompile(std::string_view pattern) {
  return std::make_shared<const nfaRegex>(c_->GetOrCompile(pattern));
}

void nfaCache::ResetForTest() { c_->ResetForTest(); }

std::shared_ptr<const Regex> stubRegexCache::GetOrCompile(std::string_view) {
  count_.fetch_add(1);
  static const auto kFailSecure = std::make_shared<const failSecureRegex>();
  return kFailSecure;
}

std::shared_ptr<RegexCache> NewRegexCache() { return std::make_shared<nfaCache>(); }

void SetRegexCache(std::shared_ptr<RegexCache> cache) {
  ProcessCache& p = Process();
  if (!cache) cache = NewRegexCache();  // evaluators rely on a cache being there
  std::unique_lock lock(p.mu);
  p.cache = std::move(cache);
}

std::shared_ptr<RegexCache> getCache() {
  ProcessCache& p = Process();
  std::shared_lock lock(p.mu);
  return p.cache;
}

}  // namespace orv::goengine
