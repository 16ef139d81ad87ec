/*
 * Loads, saves and applies the per-domain guard policy, and matches path patterns against files.
 * LoadPolicy reads the shared file, decodes both members with PolicyFromJSON and fills gaps with
 * fillDefaults. SavePolicy holds a process-wide mutex while it re-reads the file, keeps the other
 * member in normalised form and writes both back. LevelFor walks the ignore globs, glob overrides,
 * kind overrides and domain default, in that order. DispositionFor maps a severity and a level to
 * an action, and matchGlob cleans both sides before the segment matcher compares them.
 */
#include "configguard/policy.h"

#include <cmath>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/text.h"
#include "config/paths.h"
#include "configguard/fileinfo.h"

namespace orv::configguard {

using base::json::OrderedJson;

namespace {

// Joined under the home folder's ".brindlecot" folder by policyFilePath.
constexpr std::string_view kPolicyFileName = "configguard-policy.json";

// SavePolicy reads, changes and rewrites one file shared by both domains;
// without this two saves at the same moment could each write back the other
// domain's old member.
std::mutex& policyFileMu() {
  // A function-local static is built once and shared by every SavePolicy call in this process; it
  // does not guard against other processes.
  static std::mutex mu;
  return mu;
}

// The message gives the JSON kind found, the field name and the type wanted.
base::Error decodeError(std::string_view field, std::string_view want, const OrderedJson& got) {
  return base::Errorf("json: cannot unmarshal {} into Go struct field Policy.{} of type {}",
                      base::json::KindName(got), field, want);
}

// Reads a whole number; a fraction or another kind is a decode error.
base::Status readInt(const OrderedJson& obj, std::string_view key, int64_t* out) {
  const OrderedJson* v = base::json::Field(obj, key);
  // A missing or null key leaves *out as it was, so the caller's zero stays and fillDefaults can
  // replace it later.
  if (!v || v->is_null()) return base::Ok();
  if (v->is_number_integer() || v->is_number_unsigned()) {
    *out = v->get<int64_t>();
    return base::Ok();
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    // 30.0 is read as 30, while 30.5 fails. The bound stays below 2^63 (about 9.22e18), so the
    // cast to int64_t cannot overflow.
    if (std::trunc(d) == d && std::fabs(d) < 9.2e18) {
      *out = static_cast<int64_t>(d);
      return base::Ok();
    }
  }
  return base::Fail(decodeError(key, "int64", *v));
}

base::Status readString(const OrderedJson& v, std::string_view field, std::string* out) {
  // Null keeps the string's prior value, as readInt does for numbers.
  if (v.is_null()) return base::Ok();
  if (!v.is_string()) return base::Fail(decodeError(field, "string", v));
  *out = v.get<std::string>();
  return base::Ok();
}

}  // namespace

const std::vector<std::string>& builtinIgnoreGlobs() {
  static const std::vector<std::string> globs = {
      "**/.brindlecot/configguard/**",
      "**/.brindlecot/memoryguard/**",
      "**/.git/worktrees/**",
  };
  return globs;
}

// Only a domain that resolves to the config domain gets kind overrides: hooks, MCP and key
// bindings are strict and runtime settings are relaxed. Every domain gets the normal default, the
// built-in ignore globs and the default timings.
Policy DefaultPolicy(std::string_view domain) {
  Policy p;
  p.DomainDefault = std::string(kLevelNormal);
  if (domainOrConfig(domain) == kDomainConfig) {
    p.KindOverrides = {
        {std::string(kKindHooks), std::string(kLevelStrict)},
        {std::string(kKindMCP), std::string(kLevelStrict)},
        {std::string(kKindKeybindings), std::string(kLevelStrict)},
        {std::string(kKindSettingsRuntime), std::string(kLevelRelaxed)},
    };
  }
  p.IgnoreGlobs = builtinIgnoreGlobs();
  p.RetentionDays = kDefaultRetentionDays;
  p.DebounceMS = kDefaultDebounceMS;
  p.SessionWindowMS = kDefaultSessionWindowMS;
  return p;
}

// DomainDefault is always written, even when empty. Zero numbers and empty collections are left
// out, and PolicyFromJSON reads them back as zero and empty.
OrderedJson PolicyJSON(const Policy& p) {
  OrderedJson o = OrderedJson::object();
  o["domainDefault"] = p.DomainDefault;
  if (!p.KindOverrides.empty()) {
    OrderedJson k = OrderedJson::object();
    // KindOverrides is a std::map, so the keys come out sorted.
    for (const auto& [kind, level] : p.KindOverrides) k[kind] = level;  // sorted by the map
    o["kindOverrides"] = std::move(k);
  }
  if (!p.GlobOverrides.empty()) {
    OrderedJson g = OrderedJson::array();
    for (const auto& ov : p.GlobOverrides) {
      OrderedJson e = OrderedJson::object();
      e["glob"] = ov.Glob;
      e["level"] = ov.Level;
      g.push_back(std::move(e));
    }
    o["globOverrides"] = std::move(g);
  }
  if (!p.IgnoreGlobs.empty()) o["ignoreGlobs"] = p.IgnoreGlobs;
  if (p.RetentionDays != 0) o["retentionDays"] = p.RetentionDays;
  if (p.DebounceMS != 0) o["debounceMS"] = p.DebounceMS;
  if (p.SessionWindowMS != 0) o["sessionWindowMS"] = p.SessionWindowMS;
  return o;
}

base::Result<Policy> PolicyFromJSON(const OrderedJson& v) {
  Policy p;
  // A null value decodes to a zero Policy, not an error.
  if (v.is_null()) return p;
  if (!v.is_object()) {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into Go value of type Policy",
                                   base::json::KindName(v)));
  }
  if (const OrderedJson* d = base::json::Field(v, "domainDefault")) {
    ORV_RETURN_IF_ERROR(readString(*d, "domainDefault", &p.DomainDefault));
  }
  if (const OrderedJson* k = base::json::Field(v, "kindOverrides"); k && !k->is_null()) {
    if (!k->is_object()) return base::Fail(decodeError("kindOverrides", "map", *k));
    for (auto it = k->begin(); it != k->end(); ++it) {
      std::string level;
      ORV_RETURN_IF_ERROR(readString(it.value(), "kindOverrides", &level));
      p.KindOverrides[it.key()] = level;
    }
  }
  if (const OrderedJson* g = base::json::Field(v, "globOverrides"); g && !g->is_null()) {
    if (!g->is_array()) return base::Fail(decodeError("globOverrides", "[]GlobOverride", *g));
    for (const auto& e : *g) {
      GlobOverride ov;
      // A null array element still adds an override, with an empty glob and an empty level.
      if (!e.is_null()) {
        if (!e.is_object()) return base::Fail(decodeError("globOverrides", "GlobOverride", e));
        if (const OrderedJson* x = base::json::Field(e, "glob")) {
          ORV_RETURN_IF_ERROR(readString(*x, "globOverrides.glob", &ov.Glob));
        }
        if (const OrderedJson* x = base::json::Field(e, "level")) {
          ORV_RETURN_IF_ERROR(readString(*x, "globOverrides.level", &ov.Level));
        }
      }
      p.GlobOverrides.push_back(std::move(ov));
    }
  }
  if (const OrderedJson* g = base::json::Field(v, "ignoreGlobs"); g && !g->is_null()) {
    if (!g->is_array()) return base::Fail(decodeError("ignoreGlobs", "[]string", *g));
    for (const auto& e : *g) {
      std::string s;
      ORV_RETURN_IF_ERROR(readString(e, "ignoreGlobs", &s));
      p.IgnoreGlobs.push_back(std::move(s));
    }
  }
  // The numbers are read straight from the object v; readInt looks up its own key.
  ORV_RETURN_IF_ERROR(readInt(v, "retentionDays", &p.RetentionDays));
  ORV_RETURN_IF_ERROR(readInt(v, "debounceMS", &p.DebounceMS));
  ORV_RETURN_IF_ERROR(readInt(v, "sessionWindowMS", &p.SessionWindowMS));
  return p;
}

std::string HomeForPolicy() { return config::Home(); }

std::string policyFilePath(const std::string& home) {
  return base::JoinPath(home, ".brindlecot", kPolicyFileName);
}

namespace {

std::string_view memberFor(std::string_view domain) {
  // Every domain other than memory is stored under the "config" member.
  return domain == kDomainMemory ? "memory" : "config";
}

void fillDefaults(Policy& p) {
  // A zero read from the file, or a missing value, becomes the default, so a stored 0 cannot
  // survive a load.
  if (p.DomainDefault.empty()) p.DomainDefault = std::string(kLevelNormal);
  if (p.RetentionDays == 0) p.RetentionDays = kDefaultRetentionDays;
  if (p.DebounceMS == 0) p.DebounceMS = kDefaultDebounceMS;
  if (p.SessionWindowMS == 0) p.SessionWindowMS = kDefaultSessionWindowMS;
  // Built-in globs are appended only when absent, so repeated load and save cycles do not
  // duplicate them.
  for (const auto& g : builtinIgnoreGlobs()) {
    bool have = false;
    for (const auto& mine : p.IgnoreGlobs) have = have || mine == g;
    if (!have) p.IgnoreGlobs.push_back(g);
  }
}

}  // namespace

Policy LoadPolicy(std::string_view domain, const std::string& home, base::Error* err) {
  const std::string path = policyFilePath(home);
  auto text = base::ReadFile(path);
  // Any read failure, not only a missing file, gives the default without setting *err.
  if (!text) return DefaultPolicy(domain);
  auto fail = [&](const base::Error& cause) {
    if (err) {
      *err = base::WrapText(cause, fmt::format("configguard: parse policy file {}: {} (using defaults)",
                                               base::Quote(path), cause.message()));
    }
    return DefaultPolicy(domain);
  };
  auto doc = base::json::Parse(*text);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) {
    return fail(base::Errorf("json: cannot unmarshal {} into Go value of type policyFile",
                             base::json::KindName(*doc)));
  }
  // Both members are decoded, as a whole-file decode would: a broken member
  // spoils the file for either domain.
  Policy mine;
  bool present = false;
  // A broken member fails both domains. For example, with "memory":{"retentionDays":"x"} a config
  // load also returns the defaults and sets *err.
  for (std::string_view member : {"config", "memory"}) {
    const OrderedJson* m = base::json::Field(*doc, member);
    if (!m) continue;
    auto p = PolicyFromJSON(*m);
    if (!p) return fail(p.error());
    if (member == memberFor(domain) && !m->is_null()) {
      mine = std::move(*p);
      present = true;
    }
  }
  // An absent member or a null member gives the built-in default, without fillDefaults.
  if (!present) return DefaultPolicy(domain);
  fillDefaults(mine);
  return mine;
}

base::Status SavePolicy(std::string_view domain, const std::string& home, const Policy& p) {
  std::lock_guard lock(policyFileMu());
  const std::string path = policyFilePath(home);
  ORV_RETURN_IF_ERROR(base::MkdirAll(base::DirName(path), 0700));
  // What the other member holds is kept as it parsed; a file that does not
  // parse at all is replaced by one holding only this member.
  OrderedJson other;
  std::string_view mine = memberFor(domain);
  std::string_view theirs = mine == "memory" ? "config" : "memory";
  // When the file, its parse or the other member fails, other stays null and the new file holds
  // only this domain. A member that does parse is rewritten through PolicyJSON, so keys the reader
  // ignores are dropped.
  if (auto text = base::ReadFile(path)) {
    if (auto doc = base::json::Parse(*text); doc && doc->is_object()) {
      if (const OrderedJson* m = base::json::Field(*doc, theirs); m && !m->is_null()) {
        if (auto parsed = PolicyFromJSON(*m)) other = PolicyJSON(*parsed);
      }
    }
  }
  OrderedJson file = OrderedJson::object();
  // Members in the file's field order: config, then memory.
  for (std::string_view member : {"config", "memory"}) {
    if (member == mine) {
      file[std::string(member)] = PolicyJSON(p);
    } else if (!other.is_null()) {
      file[std::string(member)] = other;
    }
  }
  std::string out = base::json::WriteIndent(file);
  // The file ends with a newline and is replaced atomically with mode 0600, and the folder is
  // created with 0700.
  out.push_back('\n');
  return atomicWrite(path, out, 0600);
}

bool IsKnownLevel(std::string_view level) {
  return level == kLevelStrict || level == kLevelNormal || level == kLevelRelaxed ||
         level == kLevelIgnore;
}

PolicyLevel LevelFor(const Policy& p, std::string_view absPath, std::string_view kind) {
  const std::string path = base::ReplaceAll(absPath, "\\", "/");
  // The built-in globs win over everything. For example, /r/.git/worktrees/a/settings.json is
  // ignored even when a glob override names it.
  for (const auto& g : builtinIgnoreGlobs()) {
    if (matchGlob(g, path)) return std::string(kLevelIgnore);
  }
  for (const auto& g : p.IgnoreGlobs) {
    if (matchGlob(g, path)) return std::string(kLevelIgnore);
  }
  for (const auto& ov : p.GlobOverrides) {
    // The first matching glob override wins, and its level is returned as stored, without
    // IsKnownLevel.
    if (matchGlob(ov.Glob, path)) return ov.Level;
  }
  if (auto it = p.KindOverrides.find(std::string(kind)); it != p.KindOverrides.end()) {
    return it->second;
  }
  if (!p.DomainDefault.empty()) return p.DomainDefault;
  return std::string(kLevelNormal);
}

bool ShouldWatch(const Policy& p, std::string_view absPath, std::string_view kind) {
  return LevelFor(p, absPath, kind) != kLevelIgnore;
}

// A critical change is always open. Normal advances. Strict advances only while a session is
// active. Relaxed advances silently. Ignore or an unknown level gives open.
Disposition DispositionFor(std::string_view severity, std::string_view level, bool sessionActive) {
  const Disposition advance{.AutoAdvance = true};
  const Disposition silent{.AutoAdvance = true, .Silent = true};
  const Disposition open{.Open = true};
  if (severity == kSeverityCritical) return open;
  if (level == kLevelNormal) return advance;
  if (level == kLevelStrict) return sessionActive ? advance : open;
  if (level == kLevelRelaxed) return silent;
  return open;
}

// ---- path patterns ----

namespace {

// One character class "[...]" starting at p[i] == '['; on success *i is past
// the closing bracket and *matched tells whether r is in the class.
bool matchClass(std::string_view p, size_t* i, char32_t r, bool* matched) {
  size_t j = *i + 1;
  bool negated = false;
  // A '^' right after '[' negates the class.
  if (j < p.size() && p[j] == '^') {
    negated = true;
    ++j;
  }
  bool in = false;
  int n = 0;
  while (true) {
    if (j >= p.size()) return false;
    // ']' closes the class only after at least one item. Inside a class a bare ']' or '-' is
    // refused, so it must be escaped with a backslash: "[]]" fails and "[\]]" matches ']'.
    if (p[j] == ']' && n > 0) {
      ++j;
      break;
    }
    auto readChar = [&](char32_t* out) {
      if (j >= p.size()) return false;
      if (p[j] == '\\') {
        ++j;
        if (j >= p.size()) return false;
      } else if (p[j] == '-' || p[j] == ']') {
        return false;
      }
      // Items are decoded as UTF-8 runes, so ranges compare code points. For "[a-c]" and 'b',
      // lo='a' and hi='c' give in=true.
      base::DecodedRune d = base::DecodeRune(p, j);
      *out = d.rune;
      j += d.size;
      return true;
    };
    char32_t lo = 0;
    if (!readChar(&lo)) return false;
    char32_t hi = lo;
    if (j < p.size() && p[j] == '-') {
      ++j;
      if (!readChar(&hi)) return false;
    }
    if (lo <= r && r <= hi) in = true;
    ++n;
  }
  *i = j;
  *matched = in != negated;
  return true;
}

// Checks that every bracket expression and escape of the segment is well formed.
bool segmentWellFormed(std::string_view p) {
  // Only the syntax matters here, so rune 0 is passed just to walk each class. A trailing lone
  // backslash is malformed.
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '\\') {
      if (i + 1 >= p.size()) return false;
      i += 2;
    } else if (p[i] == '[') {
      bool unused = false;
      if (!matchClass(p, &i, 0, &unused)) return false;
    } else {
      ++i;
    }
  }
  return true;
}

// Shell wildcards over one segment (no '/' on either side), runes for '?' and classes.
bool matchSegment(std::string_view p, size_t pi, std::string_view s, size_t si) {
  while (pi < p.size()) {
    char c = p[pi];
    if (c == '*') {
      while (pi < p.size() && p[pi] == '*') ++pi;
      if (pi == p.size()) return true;
      for (size_t k = si; k <= s.size();) {
        if (matchSegment(p, pi, s, k)) return true;
        if (k == s.size()) break;
        // Stepping by at least one byte ensures progress even if DecodeRune reports size 0.
        k += std::max<size_t>(1, base::DecodeRune(s, k).size);
      }
      return false;
    }
    if (si >= s.size()) return false;
    base::DecodedRune r = base::DecodeRune(s, si);
    if (c == '?') {
      ++pi;
      si += r.size;
    } else if (c == '[') {
      bool in = false;
      if (!matchClass(p, &pi, r.rune, &in) || !in) return false;
      si += r.size;
    } else {
      // A literal, or an escaped character, is compared one byte at a time, so a multibyte
      // character matches over several passes of the loop.
      if (c == '\\') ++pi;
      if (pi >= p.size() || p[pi] != s[si]) return false;
      ++pi;
      ++si;
    }
  }
  // The pattern is used up here, so the match holds only if the name is too.
  return si == s.size();
}

bool segmentMatch(std::string_view pattern, std::string_view name) {
  // Well-formedness is checked over the whole segment first. "a*[" never matches, even though the
  // star could end the match before the broken class.
  return segmentWellFormed(pattern) && matchSegment(pattern, 0, name, 0);
}

}  // namespace

bool patternAllDoubleStar(const std::vector<std::string>& segments, size_t from) {
  // This is true when from is at or past the end, so an empty tail counts as all "**".
  for (size_t i = from; i < segments.size(); ++i) {
    if (segments[i] != "**") return false;
  }
  return true;
}

bool globMatch(std::string_view pattern, std::string_view name) {
  const std::vector<std::string> pat = base::Split(pattern, "/");
  const std::vector<std::string> nm = base::Split(name, "/");
  const size_t P = pat.size(), N = nm.size();
  // failed[pi * (N + 1) + ni]: that pair is known not to match; keeps a
  // pattern with many "**" segments from trying the same split twice.
  std::vector<char> failed((P + 1) * (N + 1), 0);
  auto rec = [&](auto&& self, size_t pi, size_t ni) -> bool {
    if (failed[pi * (N + 1) + ni]) return false;
    bool ok = false;
    if (pi == P) {
      ok = ni == N;
    } else if (pat[pi] == "**") {
      // Trailing "**" segments match whatever remains, including nothing.
      if (patternAllDoubleStar(pat, pi + 1)) return true;
      for (size_t k = ni; k <= N && !ok; ++k) ok = self(self, pi + 1, k);
    } else if (ni < N && segmentMatch(pat[pi], nm[ni])) {
      ok = self(self, pi + 1, ni + 1);
    }
    if (!ok) failed[pi * (N + 1) + ni] = 1;
    return ok;
  };
  return rec(rec, 0, 0);
}

bool matchGlob(std::string_view pattern, std::string_view path) {
  // Both sides are cleaned first, so "a//b/../c" and "a/c" match alike.
  return globMatch(base::CleanPath(pattern), base::CleanPath(path));
}

}  // namespace orv::configguard
