// Candidate extraction: which substrings of a field's text may be
// indicators of each kind. Every scan is a single pass over the text.
#include <array>
#include <unordered_set>

#include "base/text.h"
#include "threatintel/internal/helpers.h"

namespace orv::threatintel {
namespace {

// Compared against the lower-cased first word of a shell segment.
constexpr std::array<std::string_view, 14> kPackageManagers = {
    "npm", "npx", "pnpm", "yarn", "bun", "bunx", "pip", "pip3", "pipx", "poetry", "uv", "gem", "cargo", "go"};
constexpr std::array<std::string_view, 4> kInstallVerbs = {"install", "add", "i", "require"};

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view w) {
  for (std::string_view s : set) {
    if (s == w) return true;
  }
  return false;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Tokens of text made of the bytes `keep` accepts, in order, empties dropped.
template <typename Pred>
std::vector<std::string_view> Tokens(std::string_view text, Pred keep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // The loop runs one step past the end so that the last token is flushed; start skips the
  // rejected byte.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || !keep(text[i])) {
      if (i > start) out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// at must not exceed s.size(), or the subtraction wraps; extractURLs only passes i < size.
bool HasPrefixFold(std::string_view s, size_t at, std::string_view prefix) {
  return s.size() - at >= prefix.size() && base::EqualFold(s.substr(at, prefix.size()), prefix);
}

std::string_view StripOneDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

}  // namespace

bool isURLByte(unsigned char c) {
  // The ranges take in "*+,-./", digits, ":;", "?@" and capitals; space, quotes, brackets,
  // parentheses, braces, '<', '>', '|', '\\' and '`' end a URL.
  return c == '!' || c == '#' || c == '$' || c == '%' || c == '&' || (c >= '*' && c <= ';') || c == '=' ||
         (c >= '?' && c <= 'Z') || c == '^' || c == '_' || (c >= 'a' && c <= 'z') || c == '~';
}

std::string_view trimURLTrailing(std::string_view url) {
  while (!url.empty() && std::string_view(".,;:!?").find(url.back()) != std::string_view::npos) {
    url.remove_suffix(1);
  }
  return url;
}

std::vector<std::string> extractURLs(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t scheme = 0;
    if (HasPrefixFold(text, i, "https://")) {
      scheme = 8;
    } else if (HasPrefixFold(text, i, "http://")) {
      scheme = 7;
    }
    if (scheme == 0) {
      ++i;
      continue;
    }
    size_t j = i + scheme;
    while (j < text.size() && isURLByte(static_cast<unsigned char>(text[j]))) ++j;
    const std::string_view url = trimURLTrailing(text.substr(i, j - i));
    if (url.size() > scheme) out.emplace_back(url);
    i = j;
  }
  return out;
}

// The host of a URL as written: the authority after "://", without user
// information or port, one trailing dot removed, lower-cased. The authority
// ends at the first '/', '?' or '#' before user information is looked for,
// so an '@' in the path can't pose as the host ("https://evil.example/@github.com").
std::string hostFromURL(std::string_view url) {
  std::string_view s = url;
  if (const size_t sep = s.find("://"); sep != std::string_view::npos) s = s.substr(sep + 3);
  s = s.substr(0, s.find_first_of("/?#"));
  if (const size_t at = s.rfind('@'); at != std::string_view::npos) s = s.substr(at + 1);
  s = s.substr(0, s.find(':'));
  return base::ToLower(StripOneDot(s));
}

// The canonical form has no user information, so this gives the same host that hostFromURL finds
// in it.
std::string hostFromCanonicalURL(std::string_view url) { return hostFromURL(url); }

// The split keeps letters, digits, '-' and '.'; a URL splits at '/' and ':', so its host also
// turns up here as a separate token.
std::vector<std::string> splitDomainTokens(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view t :
       Tokens(text, [](char c) { return IsLetter(c) || IsDigit(c) || c == '-' || c == '.'; })) {
    out.emplace_back(t);
  }
  return out;
}

bool isIPv4(std::string_view s) {
  int parts = 0;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && s[i] != '.') continue;
    const std::string_view part = s.substr(start, i - start);
    if (part.empty() || part.size() > 3 || ++parts > 4) return false;
    int v = 0;
    for (char c : part) {
      if (!IsDigit(c)) return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255 || (part.size() > 1 && part[0] == '0')) return false;
    start = i + 1;
  }
  return parts == 4;
}

bool looksLikeDomain(std::string_view token) {
  const std::string_view t = StripOneDot(token);
  if (t.size() < 4 || t.find('.') == std::string_view::npos || isIPv4(t)) return false;
  size_t start = 0;
  std::string_view last;
  for (size_t i = 0; i <= t.size(); ++i) {
    if (i < t.size() && t[i] != '.') continue;
    last = t.substr(start, i - start);
    if (last.empty()) return false;
    start = i + 1;
  }
  if (last.size() < 2) return false;
  for (char c : last) {
    if (!IsLetter(c)) return false;
  }
  return true;
}

std::vector<std::string> extractDomains(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& url : extractURLs(text)) {
    if (std::string host = hostFromURL(url); !host.empty()) out.push_back(std::move(host));
  }
  for (const std::string& tok : splitDomainTokens(text)) {
    if (looksLikeDomain(tok)) out.push_back(base::ToLower(StripOneDot(tok)));
  }
  return out;
}

bool isHexColonToken(std::string_view s) {
  // Only the byte set and the presence of a colon are checked, not group structure; "[::1]" passes
  // and "[deadbeef]" does not.
  if (s.empty() || s.find(':') == std::string_view::npos) return false;
  for (char c : s) {
    if (!IsHexDigit(c) && c != ':') return false;
  }
  return true;
}

std::vector<std::string> extractIPs(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view t : Tokens(text, [](char c) { return IsDigit(c) || c == '.'; })) {
    if (isIPv4(t)) out.emplace_back(t);
  }
  size_t i = 0;
  while ((i = text.find('[', i)) != std::string_view::npos) {
    const size_t close = text.find(']', i + 1);
    // A '[' with no closing ']' ends the bracket scan.
    if (close == std::string_view::npos) break;
    const std::string_view inner = text.substr(i + 1, close - i - 1);
    if (isHexColonToken(inner)) out.push_back(base::ToLower(inner));
    i = close + 1;
  }
  return out;
}

std::vector<std::string> extractHashes(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view t : Tokens(text, IsHexDigit)) {
    // Runs must be exactly 32, 40 or 64 hex digits; longer runs are not split, so a 65-digit run
    // yields nothing.
    if (t.size() == 32 || t.size() == 40 || t.size() == 64) out.push_back(base::ToLower(t));
  }
  return out;
}

std::vector<std::string> splitShellSegments(std::string_view line) {
  std::vector<std::string> out;
  size_t start = 0;
  size_t i = 0;
  while (i < line.size()) {
    size_t sep = 0;
    // Two-byte separators are tested first so "&&" is one break, not two. Quotes are not
    // respected, and empty segments are kept for packagesFromSegment to reject.
    if (line.substr(i, 2) == "&&" || line.substr(i, 2) == "||") {
      sep = 2;
    } else if (line[i] == ';' || line[i] == '|' || line[i] == '&') {
      sep = 1;
    }
    if (sep == 0) {
      ++i;
      continue;
    }
    out.emplace_back(line.substr(start, i - start));
    i += sep;
    start = i;
  }
  out.emplace_back(line.substr(start));
  return out;
}

std::string stripVersionSpec(std::string_view word) {
  std::string_view w = word;
  for (std::string_view op : {"==", ">=", "<=", "~=", "!=", ">", "<"}) {
    // Each operator cuts at its first position past index 0: "requests>=2.0" becomes "requests".
    if (const size_t at = w.find(op); at != std::string_view::npos && at > 0) w = w.substr(0, at);
  }
  // A scoped package ("@scope/pkg@^2") keeps its leading '@'.
  const size_t at = !w.empty() && w[0] == '@' ? w.rfind('@') : w.find('@');
  // Example: "lodash@4" becomes "lodash"; "@scope/pkg@^2" cuts at its last '@' to "@scope/pkg",
  // while "@scope/pkg" alone keeps its only '@' at index 0.
  if (at != std::string_view::npos && at > 0) w = w.substr(0, at);
  return std::string(base::TrimSpace(w));
}

std::vector<std::string> packagesFromSegment(std::string_view segment) {
  std::vector<std::string> out;
  const std::vector<std::string> words = base::Fields(segment);
  // The manager is the first word, matched case-insensitively; "sudo npm i x" yields nothing.
  if (words.size() < 2 || !OneOf(kPackageManagers, base::ToLower(words[0]))) return out;
  size_t verb = 1;
  while (verb < words.size() && !OneOf(kInstallVerbs, base::ToLower(words[verb]))) ++verb;
  for (size_t i = verb + 1; i < words.size(); ++i) {
    // Example: "pip3 install -U requests==2.31 flask" skips "-U" and yields "requests" and
    // "flask".
    if (words[i].starts_with('-')) continue;
    if (std::string pkg = stripVersionSpec(words[i]); !pkg.empty()) out.push_back(std::move(pkg));
  }
  return out;
}

std::vector<std::string> extractPackages(std::string_view text) {
  std::vector<std::string> out;
  // Lines are split on '\n' alone, and blank lines are dropped.
  for (std::string_view line : Tokens(text, [](char c) { return c != '\n'; })) {
    for (const std::string& seg : splitShellSegments(line)) {
      for (std::string& pkg : packagesFromSegment(seg)) out.push_back(std::move(pkg));
    }
  }
  return out;
}

std::vector<std::string> dedupStrings(std::vector<std::string> in) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (std::string& s : in) {
    // The first occurrence of each string is kept, in input order.
    if (seen.insert(s).second) out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> ExtractCandidates(std::string_view text, std::string_view kind) {
  // Results are raw matches, not canonical forms: URLs and packages keep their case, while
  // domains, IPs and hashes come out lower-cased.
  if (text.empty()) return {};
  std::vector<std::string> found;
  if (kind == "ip") {
    found = extractIPs(text);
  } else if (kind == "url") {
    found = extractURLs(text);
  } else if (kind == "hash") {
    found = extractHashes(text);
  } else if (kind == "domain") {
    found = extractDomains(text);
  } else if (kind == "package") {
    found = extractPackages(text);
  } else {
    // Any kind name outside the five handled here yields no candidates.
    return {};
  }
  return dedupStrings(std::move(found));
}

}  // namespace orv::threatintel
