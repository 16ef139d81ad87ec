#include "goengine/operators.h"

#include <charconv>
#include <cstring>
#include <limits>

#include "base/text.h"
#include "goengine/fail_secure.h"
#include "goengine/threat.h"
#include "threatintel/threatintel.h"

namespace orv::goengine {
namespace {

bool isWordChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// The line's text before its first "//".
std::string_view stripLineComment(std::string_view line) {
  const size_t at = line.find("//");
  return at == std::string_view::npos ? line : line.substr(0, at);
}

// Calls fn on each LF-separated line of f (a trailing LF gives a last empty
// line, and an empty f is one empty line) until fn answers true.
template <typename Fn>
bool AnyLine(std::string_view f, Fn&& fn) {
  while (true) {
    const size_t lf = f.find('\n');
    if (fn(stripLineComment(f.substr(0, lf)))) return true;
    if (lf == std::string_view::npos) return false;
    f.remove_prefix(lf + 1);
  }
}

// V trimmed, read as a signed 64-bit decimal (optional sign, digits only).
bool ParseSize(std::string_view v, int64_t& n) {
  v = base::TrimSpace(v);
  if (v.empty()) return false;
  bool neg = false;
  if (v.front() == '+' || v.front() == '-') {
    neg = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return false;
  uint64_t mag = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (mag > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    mag = mag * 10 + d;
  }
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    if (mag > kMaxPos + 1) return false;
    n = mag == kMaxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  } else {
    if (mag > kMaxPos) return false;
    n = static_cast<int64_t>(mag);
  }
  return true;
}

bool sizeCompare(uint8_t op, std::string_view f, std::string_view v) {
  int64_t n = 0;
  if (!ParseSize(v, n)) return false;
  const int64_t len = static_cast<int64_t>(f.size());
  switch (op) {
    case kOpLengthGT:
      return len > n;
    case kOpLengthLT:
      return len < n;
    case kOpTokensGT:
      return len / 4 > n;
    case kOpTokensLT:
      return len / 4 < n;
    default:
      return false;
  }
}

// One class at pattern[i] == '['. Sets `next` to the index after its "]";
// false (no byte matches) when the class is not closed.
bool matchCharClass(std::string_view p, size_t i, unsigned char b, bool& matched, size_t& next) {
  ++i;
  bool negate = false;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    negate = true;
    ++i;
  }
  bool first = true;
  bool hit = false;
  while (true) {
    if (i >= p.size()) return false;
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == ']' && !first) {
      ++i;
      break;
    }
    first = false;
    if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
      const unsigned char hi = static_cast<unsigned char>(p[i + 2]);
      if (c <= b && b <= hi) hit = true;
      i += 3;
    } else {
      if (c == b) hit = true;
      ++i;
    }
  }
  matched = hit != negate;
  next = i;
  return true;
}

}  // namespace

namespace detail {

// Up to this length a haystack is searched by first byte and compare.
constexpr size_t kShortHaystack = 256;

bool Contains(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > hay.size()) return false;
  if (hay.size() > kShortHaystack) {
    return memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
  }
  // Short fields (most commands and paths): first-byte search and compare,
  // cheaper than memmem's set-up and bounded by the haystack length.
  const char* p = hay.data();
  const char* last = hay.data() + (hay.size() - needle.size());
  while (p <= last) {
    p = static_cast<const char*>(std::memchr(p, needle[0], static_cast<size_t>(last - p) + 1));
    if (p == nullptr) return false;
    if (std::memcmp(p + 1, needle.data() + 1, needle.size() - 1) == 0) return true;
    ++p;
  }
  return false;
}

}  // namespace detail

bool globMatch(std::string_view p, std::string_view t) {
  constexpr size_t kNone = std::numeric_limits<size_t>::max();
  size_t px = 0;
  size_t tx = 0;
  size_t star_px = kNone, star_tx = 0;    // last single star: pattern after it, text it absorbed to
  size_t dstar_px = kNone, dstar_tx = 0;  // last double star, likewise
  while (tx < t.size()) {
    if (px < p.size()) {
      const char c = p[px];
      if (c == '*') {
        if (px + 1 < p.size() && p[px + 1] == '*') {
          px += 2;
          if (px < p.size() && p[px] == '/') ++px;  // "**/" also matches no folder at all
          dstar_px = px;
          dstar_tx = tx;
          star_px = kNone;
        } else {
          ++px;
          star_px = px;
          star_tx = tx;
        }
        continue;
      }
      if (c == '?') {
        if (t[tx] != '/') {
          ++px;
          ++tx;
          continue;
        }
      } else if (c == '[') {
        bool matched = false;
        size_t next = 0;
        if (matchCharClass(p, px, static_cast<unsigned char>(t[tx]), matched, next) && matched) {
          px = next;
          ++tx;
          continue;
        }
      } else if (c == t[tx]) {
        ++px;
        ++tx;
        continue;
      }
    }
    // A mismatch, or pattern used up with text left: widen a star.
    if (star_px != kNone && t[star_tx] != '/') {
      ++star_tx;
      tx = star_tx;
      px = star_px;
      continue;
    }
    star_px = kNone;
    if (dstar_px != kNone) {
      ++dstar_tx;
      tx = dstar_tx;
      px = dstar_px;
      continue;
    }
    return false;
  }
  while (px < p.size() && p[px] == '*') ++px;
  return px == p.size();
}

bool wordMatch(std::string_view f, std::string_view v) {
  if (v.empty() || v.size() > f.size()) return false;
  for (size_t at = f.find(v); at != std::string_view::npos; at = f.find(v, at + 1)) {
    const bool before_ok = at == 0 || !isWordChar(static_cast<unsigned char>(f[at - 1]));
    const size_t end = at + v.size();
    const bool after_ok = end >= f.size() || !isWordChar(static_cast<unsigned char>(f[end]));
    if (before_ok && after_ok) return true;
  }
  return false;
}

bool lineContains(std::string_view f, std::string_view v) {
  if (v.empty()) return false;
  if (f.find("//") == std::string_view::npos) return detail::Contains(f, v);
  return AnyLine(f, [&](std::string_view line) { return detail::Contains(line, v); });
}

namespace detail {

ConditionMatch MatchConditionWith(uint8_t op, std::string_view f, std::string_view v, bool negate,
                                  int decision, const Regex* compiled, RegexCache* cache,
                                  std::string_view required) {
  ConditionMatch out;
  bool raw = false;
  switch (op) {
    case kOpContains:
      raw = Contains(f, v);
      break;
    case kOpGlob:
      raw = globMatch(v, f);
      break;
    case kOpRegex:
    case kOpLineRegex: {
      std::shared_ptr<const Regex> held;
      if (compiled == nullptr) {
        if (cache == nullptr) break;
        held = cache->GetOrCompile(v);
        compiled = held.get();
      }
      if (compiled->IsFailSecure()) {
        // A refused pattern must not decide by matching everything: it takes
        // the value that keeps the rule on the secure side.
        if (op == kOpRegex) compiled->Matches(f);  // ticks the cache's counter
        out.failSecure = true;
        raw = FailSecureOutcome(decision, negate);
        break;
      }
      if (!required.empty() && !Contains(f, required)) {
        raw = false;  // no line of f holds it either
      } else if (op == kOpRegex) {
        raw = compiled->Matches(f);
      } else {
        raw = AnyLine(f, [&](std::string_view line) { return compiled->Matches(line); });
      }
      break;
    }
    case kOpStartsWith:
      raw = f.starts_with(v);
      break;
    case kOpEndsWith:
      raw = f.ends_with(v);
      break;
    case kOpEquals:
      raw = f == v;
      break;
    case kOpWord:
      raw = wordMatch(f, v);
      break;
    case kOpLineContains:
      raw = lineContains(f, v);
      break;
    case kOpLengthGT:
    case kOpLengthLT:
    case kOpTokensGT:
    case kOpTokensLT:
      raw = sizeCompare(op, f, v);
      break;
    case kOpThreatMatch:
      raw = threatVerdict(f, v) == threatintel::kVerdictBlock;
      break;
    case kOpThreatMatchAsk:
      raw = threatVerdict(f, v) == threatintel::kVerdictAsk;
      break;
    default:
      raw = false;
  }
  out.matched = raw != negate;
  return out;
}

}  // namespace detail

ConditionMatch MatchCondition(uint8_t op, std::string_view f, std::string_view v, bool negate,
                              RegexCache& cache, int decision) {
  return detail::MatchConditionWith(op, f, v, negate, decision, nullptr, &cache);
}

}  // namespace orv::goengine
