// The guard policy of a domain: which files are ignored, which changes the
// baseline follows at once (announced or silently) and which stay open as
// drift; plus retention, debounce and the session window. Policies live in
// ~/.brindlecot/configguard-policy.json, one member per domain. The path
// patterns are our own segment-wise glob matcher with "**". Policy is a plain
// value; SavePolicy serialises its read-modify-write of the shared file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "configguard/types.h"

namespace orv::configguard {

struct GlobOverride {
  std::string Glob;
  PolicyLevel Level;
  bool operator==(const GlobOverride&) const = default;
};

struct Policy {
  PolicyLevel DomainDefault;
  std::map<Kind, PolicyLevel> KindOverrides;
  std::vector<GlobOverride> GlobOverrides;
  std::vector<std::string> IgnoreGlobs;
  int64_t RetentionDays = 0;
  int64_t DebounceMS = 0;
  int64_t SessionWindowMS = 0;
  bool operator==(const Policy&) const = default;
};

inline constexpr int64_t kDefaultRetentionDays = 90;
inline constexpr int64_t kDefaultDebounceMS = 1500;
inline constexpr int64_t kDefaultSessionWindowMS = 30000;

// Always in force, in this order; the first two keep the guard off its own folders.
const std::vector<std::string>& builtinIgnoreGlobs();

Policy DefaultPolicy(std::string_view domain);

// The policy's JSON record (keys in field order, empty members left out) and
// its reader (keys matched exactly, then in any letter case; a member of the
// wrong type is an error).
base::json::OrderedJson PolicyJSON(const Policy& p);
[[nodiscard]] base::Result<Policy> PolicyFromJSON(const base::json::OrderedJson& v);

// The user's home folder (not the data home) and the file in it.
std::string HomeForPolicy();
std::string policyFilePath(const std::string& home);

// The domain's policy. Missing file or member: the built-in default, no error.
// A file that cannot be parsed: the built-in default, and *err (when given) set.
Policy LoadPolicy(std::string_view domain, const std::string& home, base::Error* err = nullptr);
// Stores p as the domain's member, keeping the other member. Saves of the two
// domains in this process run one after another, so neither loses the other.
[[nodiscard]] base::Status SavePolicy(std::string_view domain, const std::string& home,
                                      const Policy& p);

bool IsKnownLevel(std::string_view level);
PolicyLevel LevelFor(const Policy& p, std::string_view absPath, std::string_view kind);
bool ShouldWatch(const Policy& p, std::string_view absPath, std::string_view kind);

// Exactly one of: advance, advance silently, open.
struct Disposition {
  bool AutoAdvance = false;
  bool Silent = false;
  bool Open = false;
  bool operator==(const Disposition&) const = default;
};
Disposition DispositionFor(std::string_view severity, std::string_view level, bool sessionActive);

// Path patterns: both sides cleaned as slash paths, then matched segment by
// segment; "**" spans any number of whole segments, other segments use shell
// wildcards (*, ?, [class], \ escape). Case-sensitive; a malformed segment
// never matches.
bool matchGlob(std::string_view pattern, std::string_view path);
bool globMatch(std::string_view pattern, std::string_view name);
bool patternAllDoubleStar(const std::vector<std::string>& segments, size_t from);

}  // namespace orv::configguard
