#include "goengine/hard_blocks.h"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <vector>

#include "base/bytescan.h"
#include "base/platform.h"

namespace orv::goengine {

namespace detail {

size_t FindFrom(std::string_view hay, std::string_view needle, size_t from) {
  const size_t n = hay.size(), m = needle.size();
  if (m < 2 || from > n || n - from < m) return hay.find(needle, from);
  const char* const p = hay.data();
  const char* const nd = needle.data();
  size_t i = from;
  // While the first byte is rare, memchr finds each place worth comparing.
  for (int misses = 0; misses < kFindMissesBeforeScan; ++misses) {
    const void* hit = std::memchr(p + i, nd[0], n - m + 1 - i);
    if (hit == nullptr) return std::string_view::npos;
    const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - p);
    if (std::memcmp(p + at + 1, nd + 1, m - 1) == 0) return at;
    i = at + 1;
  }
#if defined(__SSE2__)
  // A common first byte: sixteen starts at a time are tested on the first
  // two bytes, and only the starts that pass are compared whole.
  const __m128i first = _mm_set1_epi8(nd[0]), second = _mm_set1_epi8(nd[1]);
  for (; i + m + 15 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second))));
    for (; mask != 0; mask &= mask - 1) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (std::memcmp(p + at + 2, nd + 2, m - 2) == 0) return at;
    }
  }
#endif
  return hay.find(needle, i);
}

}  // namespace detail

namespace {

bool isIdentChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool contains(std::string_view hay, std::string_view needle) {
  return detail::FindFrom(hay, needle, 0) != std::string_view::npos;
}

// Whether hay contains a + b, without building the joined text.
bool containsJoined(std::string_view hay, std::string_view a, std::string_view b) {
  for (size_t at = detail::FindFrom(hay, a, 0); at != std::string_view::npos;
       at = detail::FindFrom(hay, a, at + 1)) {
    if (hay.substr(at + a.size()).starts_with(b)) return true;
  }
  return false;
}

template <size_t N>
bool containsAny(std::string_view hay, const std::array<std::string_view, N>& needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return contains(hay, n); });
}

}  // namespace

const std::string& getHome() {
  static const std::string home = base::Getenv("HOME");
  return home;
}

std::string dataHomeAnchor() {
  if (auto v = base::LookupEnv("BRINDLECOT_HOME"); v && !v->empty()) {
    std::string anchor = *v;
    while (!anchor.empty() && anchor.back() == '/') anchor.pop_back();
    return anchor + "/";
  }
  const std::string& home = getHome();
  if (home.empty()) return "";
  return home + "/.brindlecot/";
}

bool containsEnvAssignment(std::string_view command, std::string_view name) {
  if (name.empty()) return false;
  for (size_t at = detail::FindFrom(command, name, 0); at != std::string_view::npos;
       at = detail::FindFrom(command, name, at + 1)) {
    const size_t end = at + name.size();
    if (end >= command.size() || command[end] != '=') continue;
    if (at == 0 || !isIdentChar(static_cast<unsigned char>(command[at - 1]))) return true;
  }
  return false;
}

bool containsSedInPlace(std::string_view command) {
  for (size_t at = detail::FindFrom(command, "sed", 0); at != std::string_view::npos;
       at = detail::FindFrom(command, "sed", at + 1)) {
    if (at > 0 && isIdentChar(static_cast<unsigned char>(command[at - 1]))) continue;
    size_t i = at + 3;
    const size_t blanks = i;
    while (i < command.size() && (command[i] == ' ' || command[i] == '\t')) ++i;
    if (i == blanks) continue;
    if (command.substr(i).starts_with("-i")) return true;
  }
  return false;
}

bool containsRedirectToRules(std::string_view command) {
  const size_t gt = command.find('>');
  return gt != std::string_view::npos && contains(command.substr(gt + 1), ".rules");
}

namespace {

// A byte that continues a word: a command word must not follow one. A "/"
// may come before it (/usr/bin/dd is dd).
bool isWordByte(unsigned char c) { return isIdentChar(c) || c == '-' || c == '.'; }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Where word occurs in command as a command word at or after from: not
// inside a longer word, and followed by a blank or the end ("dd" in
// "dd of=x", not in "add"); npos when it does not.
size_t findCommandWord(std::string_view command, std::string_view word, size_t from = 0) {
  for (size_t at = detail::FindFrom(command, word, from); at != std::string_view::npos;
       at = detail::FindFrom(command, word, at + 1)) {
    if (at > 0 && isWordByte(static_cast<unsigned char>(command[at - 1]))) continue;
    const size_t end = at + word.size();
    if (end == command.size() || isBlank(command[end])) return at;
  }
  return std::string_view::npos;
}

bool containsCommandWord(std::string_view command, std::string_view word) {
  return findCommandWord(command, word) != std::string_view::npos;
}

// "git" followed, within the same simple command, by the subcommand word
// "checkout" or "restore" (options such as -C <dir> may come between).
bool containsGitFileRestore(std::string_view command) {
  for (size_t at = findCommandWord(command, "git"); at != std::string_view::npos;
       at = findCommandWord(command, "git", at + 1)) {
    const size_t end = command.find_first_of(";&|\n", at);
    const std::string_view rest = command.substr(at + 3, end == std::string_view::npos ? end : end - at - 3);
    for (std::string_view sub : {"checkout", "restore"}) {
      const size_t s = findCommandWord(rest, sub);
      if (s != std::string_view::npos && (s == 0 || isBlank(rest[s - 1]))) return true;
    }
  }
  return false;
}

bool isShellSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ';' || c == '&' || c == '|' ||
         c == '<' || c == '>' || c == '(' || c == ')' || c == '`';
}

// Replaces every $NAME and ${NAME} (not followed by an identifier byte) by value.
void expandVariable(std::string& word, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  const std::string braced = "${" + std::string(name) + "}";
  for (size_t at = word.find(braced); at != std::string::npos; at = word.find(braced, at)) {
    word.replace(at, braced.size(), value);
    at += value.size();
  }
  const std::string plain = "$" + std::string(name);
  for (size_t at = word.find(plain); at != std::string::npos; at = word.find(plain, at)) {
    const size_t end = at + plain.size();
    if (end < word.size() && isIdentChar(static_cast<unsigned char>(word[end]))) {
      at = end;
      continue;
    }
    word.replace(at, plain.size(), value);
    at += value.size();
  }
}

// "a//b/./c/../d" -> "a/b/d"; the first segment (empty for an absolute
// path, or text such as "--db=") is kept as it is, a trailing "/" too.
std::string collapseSegments(std::string_view word) {
  const size_t first = word.find('/');
  if (first == std::string_view::npos) return std::string(word);
  std::vector<std::string_view> segs;
  size_t start = first + 1;
  while (start <= word.size()) {
    size_t end = word.find('/', start);
    if (end == std::string_view::npos) end = word.size();
    const std::string_view seg = word.substr(start, end - start);
    if (seg == "..") {
      if (!segs.empty() && segs.back() != "..") {
        segs.pop_back();
      } else if (first != 0) {  // above the root is the root
        segs.push_back(seg);
      }
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    start = end + 1;
  }
  std::string out(word.substr(0, first));
  for (std::string_view seg : segs) {
    out.push_back('/');
    out.append(seg);
  }
  if (word.ends_with('/') && !segs.empty()) out.push_back('/');
  if (segs.empty()) out.push_back('/');
  return out;
}

std::string normalizeWord(std::string_view raw, std::string_view home, std::string_view anchor) {
  // The shell's quote removal: quotes and backslash escapes go.
  std::string word;
  word.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '"' || c == '\'') continue;
    if (c == '\\' && i + 1 < raw.size()) {
      word.push_back(raw[++i]);
      continue;
    }
    word.push_back(c);
  }
  if (!home.empty()) {
    // "~" alone or before "/", at the start or after "=" or ":".
    for (size_t at = word.find('~'); at != std::string::npos; at = word.find('~', at + 1)) {
      const bool starts = at == 0 || word[at - 1] == '=' || word[at - 1] == ':';
      const bool ends = at + 1 == word.size() || word[at + 1] == '/';
      if (!starts || !ends) continue;
      word.replace(at, 1, home);
      at += home.size() - 1;
    }
    expandVariable(word, "HOME", home);
  }
  if (!anchor.empty()) expandVariable(word, "BRINDLECOT_HOME", anchor.substr(0, anchor.size() - 1));
  if (word.find('/') == std::string::npos) return word;
  std::string out = collapseSegments(word);
  // A protected folder named without its final slash is the folder too.
  if (out.ends_with("/.brindlecot/rules") || out == ".brindlecot/rules") out.push_back('/');
  if (!anchor.empty()) {
    for (std::string_view name : kProtectedDataHomeNames) {
      if (!name.ends_with('/')) continue;
      const std::string_view bare = name.substr(0, name.size() - 1);
      if (out.ends_with(bare) && std::string_view(out).substr(0, out.size() - bare.size()).ends_with(anchor)) {
        out.push_back('/');
      }
    }
  }
  return out;
}

}  // namespace

namespace {

// Whether text holds one of ~ $ " ' \ (find_first_of searches the set once
// per byte of text, a library call each: a megabyte took thirty million
// instructions).
bool hasSpellingByte(std::string_view text) {
  return base::FindStop</*Controls=*/false, /*High=*/false, '~', '$', '"', '\'', '\\'>(text, 0) !=
         text.size();
}

}  // namespace

namespace detail {

bool needsNormalizing(std::string_view text) {
  if (hasSpellingByte(text)) return true;
  // "//", "/.", "./" and "brindlecot/rules" all hold a "/" (with a "/" or
  // "." after it, a "." before it, or the folder's names around it): one
  // pass over the slashes instead of one search per spelling.
  constexpr std::string_view kBefore = "brindlecot", kAfter = "rules";
  for (size_t at = text.find('/'); at != std::string_view::npos; at = text.find('/', at + 1)) {
    if (at + 1 < text.size() && (text[at + 1] == '/' || text[at + 1] == '.')) return true;
    if (at > 0 && text[at - 1] == '.') return true;
    if (at >= kBefore.size() && text.substr(at - kBefore.size(), kBefore.size()) == kBefore &&
        text.substr(at + 1, kAfter.size()) == kAfter) {
      return true;
    }
  }
  return text.find("keys") != std::string_view::npos;
}

}  // namespace detail

std::string NormalizePathSpellings(std::string_view text, std::string_view home,
                                   std::string_view anchor) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (isShellSeparator(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    const size_t start = i;
    while (i < text.size() && !isShellSeparator(text[i])) ++i;
    out.append(normalizeWord(text.substr(start, i - start), home, anchor));
  }
  return out;
}

bool containsPerlInPlace(std::string_view command) {
  for (size_t at = detail::FindFrom(command, "perl", 0); at != std::string_view::npos;
       at = detail::FindFrom(command, "perl", at + 1)) {
    if (at > 0 && isWordByte(static_cast<unsigned char>(command[at - 1]))) continue;
    // The flag words that follow: one holding "i" edits in place (-i, -pi, -i.bak).
    size_t i = at + 4;
    while (i < command.size()) {
      while (i < command.size() && (command[i] == ' ' || command[i] == '\t')) ++i;
      if (i >= command.size() || command[i] != '-') break;
      const size_t end = command.find_first_of(" \t", i);
      const std::string_view flag = command.substr(i, end == std::string_view::npos ? end : end - i);
      // The letters before an attached backup suffix (-i.bak).
      const std::string_view letters = flag.substr(1, flag.find('.') - 1);
      if (letters.find('i') != std::string_view::npos) return true;
      if (end == std::string_view::npos) break;
      i = end;
    }
  }
  return false;
}

bool isShellTool(std::string_view tool) {
  constexpr std::string_view kShells[] = {"bash", "shell", "awaitshell"};
  for (std::string_view s : kShells) {
    if (tool.size() != s.size()) continue;
    bool same = true;
    for (size_t i = 0; i < s.size() && same; ++i) {
      char c = tool[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == s[i];
    }
    if (same) return true;
  }
  return false;
}

namespace {

int checkSpelled(std::string_view anchor, std::string_view tool, std::string_view command,
                 std::string_view path, bool rule_write_enforcement) {
  if (!anchor.empty()) {
    for (std::string_view name : kProtectedDataHomeNames) {
      if (containsJoined(path, anchor, name) || containsJoined(command, anchor, name)) {
        return kHardBlockTamper;
      }
    }
  }
  for (std::string_view var : kProtectedEnvVars) {
    if (containsEnvAssignment(command, var)) return kHardBlockTamper;
  }
  if (!rule_write_enforcement) return kHardBlockNone;
  const bool file_writer =
      std::find(kFileWritingTools.begin(), kFileWritingTools.end(), tool) != kFileWritingTools.end();
  if (file_writer && contains(path, kRulesFolderMarker) && path.ends_with(".rules")) {
    return kHardBlockRuleProtect;
  }
  if (!isShellTool(tool)) return kHardBlockNone;
  if (containsAny(command, kRuleManagementFragments)) return kHardBlockRuleProtect;
  if (!contains(command, kRulesFolderMarker)) return kHardBlockNone;
  if (containsAny(command, kFileChangingFragments)) return kHardBlockRuleProtect;
  for (std::string_view word : kFileChangingCommands) {
    if (containsCommandWord(command, word)) return kHardBlockRuleProtect;
  }
  if (containsSedInPlace(command) || containsPerlInPlace(command) || containsGitFileRestore(command) ||
      containsRedirectToRules(command)) {
    return kHardBlockRuleProtect;
  }
  if (containsAny(command, kScriptWritingMarkers)) return kHardBlockRuleProtect;
  return kHardBlockNone;
}

}  // namespace

namespace detail {

int CheckHardBlocksWithAnchor(std::string_view anchor, std::string_view tool,
                              std::string_view command, std::string_view path,
                              bool rule_write_enforcement, std::string_view home) {
  // The texts as written and with their path spellings normalised: a
  // governance file reached through "~", "$HOME", "./", "//" or ".." is the
  // same file. Tamper protection wins over rule protection across both.
  const int as_written = checkSpelled(anchor, tool, command, path, rule_write_enforcement);
  if (as_written == kHardBlockTamper) return as_written;
  if (!needsNormalizing(command) && !needsNormalizing(path)) return as_written;
  const std::string norm_command = NormalizePathSpellings(command, home, anchor);
  const std::string norm_path = NormalizePathSpellings(path, home, anchor);
  if (norm_command == command && norm_path == path) return as_written;
  const int normalised = checkSpelled(anchor, tool, norm_command, norm_path, rule_write_enforcement);
  if (normalised == kHardBlockTamper) return normalised;
  return as_written != kHardBlockNone ? as_written : normalised;
}

}  // namespace detail

int CheckHardBlocks(std::string_view tool, std::string_view command, std::string_view path,
                    bool rule_write_enforcement) {
  const std::string anchor = dataHomeAnchor();
  return detail::CheckHardBlocksWithAnchor(anchor, tool, command, path, rule_write_enforcement,
                                           getHome());
}

}  // namespace orv::goengine
