/*
 * Reads and edits the rule files in the rules folder. A rule block starts at a "rule <id> {" line,
 * and its nesting is tracked through lines that end in "{" and lines that are exactly "}".
 * Scanners take the enabled flag, decision, target and message from the block's own top-level
 * lines and turn them into listings, rule objects and id-to-file maps. Path helpers keep relative
 * paths and file names inside the folder. Editors split the file into lines with CRLF folded to
 * LF, rewrite the lines, join them with the file's own line ending and save through
 * rulesReplaceFile. Rendering helpers build escaped HTML fragments.
 */
#include "server/routes/rule_files.h"

#include <ctime>

#include <algorithm>
#include <array>

#include "base/fs.h"
#include "base/text.h"
#include "base/time.h"
#include "rules/folder.h"

namespace orv::server {

namespace {

// Mode for a rule file that does not exist yet; an existing file keeps its own mode in
// rulesReplaceFile.
constexpr mode_t kRuleFileMode = 0644;

// Decision keywords, matched case-sensitively; each must be followed by white space and then a
// target from kTargets.
constexpr std::array<std::string_view, 6> kKeywords = {"DENY", "ALLOW", "LOG",
                                                      "SHADOW", "ASK", "FORCE"};
// The whole rest of the line after the keyword must equal one of these, so "DENY read # note" is
// not a decision line.
constexpr std::array<std::string_view, 8> kTargets = {"execution", "read",  "write",   "edit",
                                                     "search",    "agent", "network", "any"};

// White space as the rule-file line patterns know it.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
// Rule id characters: rulesFilterID drops any others, and rulesSafeFilename turns them into '-'
// (keeping '.').
bool isIDChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Returns s.size() when only white space remains, so callers can compare the result with i to ask
// whether any space was skipped.
size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// Uses the same white-space set as the line patterns, so a trailing '\r' left on a line is trimmed
// too.
std::string_view trim(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// "rule <id> {" on a trimmed line: the id, or nullopt.
std::optional<std::string_view> headerID(std::string_view t) {
  // "rules x {" fails: after "rule" comes 's', so no gap is found below.
  if (!t.starts_with("rule")) return std::nullopt;
  size_t i = 4;
  const size_t gap = skipSpace(t, i);
  if (gap == i) return std::nullopt;
  i = gap;
  const size_t idStart = i;
  while (i < t.size() && isIDChar(t[i])) ++i;
  if (i == idStart) return std::nullopt;
  const std::string_view id = t.substr(idStart, i - idStart);
  i = skipSpace(t, i);
  // The '{' must be the last character: "rule a {" and "rule a{" match, while "rule a { # x" and
  // "rule a" do not.
  if (i + 1 != t.size() || t[i] != '{') return std::nullopt;
  return id;
}

bool isHeaderOf(std::string_view t, std::string_view id) {
  auto got = headerID(t);
  return got && *got == id;
}

// "enabled true|false" on a trimmed line.
bool isEnabledLine(std::string_view t) {
  if (!t.starts_with("enabled")) return false;
  // "enabledtrue" fails because at least one space must follow the word, and the value must be
  // exactly true or false.
  const size_t i = skipSpace(t, 7);
  if (i == 7) return false;
  const std::string_view v = t.substr(i);
  return v == "true" || v == "false";
}

// Views into the line given to matchDecisionLine, valid only while that line lives; indent is the
// leading white space, which rulesSetDecisionInFile reuses to keep alignment.
struct decisionLine {
  std::string_view indent;
  std::string_view keyword;
  std::string_view target;
};

// "<indent>KEYWORD target" on an untrimmed line.
std::optional<decisionLine> matchDecisionLine(std::string_view line) {
  const size_t start = skipSpace(line, 0);
  for (std::string_view kw : kKeywords) {
    // substr clamps at the end of the line, so a short line simply fails the comparison.
    if (line.substr(start, kw.size()) != kw) continue;
    const size_t afterKw = start + kw.size();
    const size_t t = skipSpace(line, afterKw);
    // Needs space after the keyword: for "LOGGING read" the prefix "LOG" matches, but 'G' follows,
    // so that keyword is skipped.
    if (t == afterKw) continue;
    const std::string_view target = line.substr(t);
    if (std::find(kTargets.begin(), kTargets.end(), target) == kTargets.end()) continue;
    return decisionLine{line.substr(0, start), kw, target};
  }
  return std::nullopt;
}

// MESSAGE "<text>": the text between the first quote and the last.
std::optional<std::string_view> matchMessage(std::string_view line) {
  const size_t start = skipSpace(line, 0);
  if (line.substr(start, 7) != "MESSAGE") return std::nullopt;
  const size_t q = skipSpace(line, start + 7);
  if (q == start + 7 || q >= line.size() || line[q] != '"') return std::nullopt;
  // At least one character must lie between the quotes, so MESSAGE "" fails; inner quotes stay in
  // the text.
  if (line.size() < q + 3 || line.back() != '"') return std::nullopt;
  const std::string_view text = line.substr(q + 1, line.size() - q - 2);
  if (text.find('\n') != std::string_view::npos) return std::nullopt;
  return text;
}

bool isPromptLine(std::string_view line) {
  const size_t start = skipSpace(line, 0);
  // "PROMPT" must be followed by a white-space character, so a bare "PROMPT" or "PROMPTS x" is not
  // a prompt line.
  return line.substr(start, 6) == "PROMPT" && start + 6 < line.size() && isSpace(line[start + 6]);
}

// How a trimmed line inside a rule block changes the nesting: a nested
// block's header (a line ending in "{") opens a level, a "}" line closes one.
int depthStep(std::string_view t) {
  // Only a line that is exactly "}" closes a level; "};" or "} # end" does not.
  if (t == "}") return -1;
  // A comment line ending in "{" opens nothing.
  if (!t.empty() && t.back() == '{' && t.front() != '#') return 1;
  return 0;
}

// The index of the line that closes the block whose header is lines[header]:
// the "}" that brings the nesting back to zero; npos when never closed.
template <typename Lines>
size_t blockClose(const Lines& lines, size_t header) {
  // Starts at 1 for the header: for lines header, "match {", "x", "}", "}" the depth goes 2, 2, 1,
  // 0, so the result is the last index.
  int depth = 1;
  for (size_t i = header + 1; i < lines.size(); ++i) {
    depth += depthStep(trim(lines[i]));
    if (depth == 0) return i;
  }
  return std::string::npos;
}

std::string joinLines(const std::vector<std::string>& lines, bool crlf) {
  return base::Join(lines, crlf ? "\r\n" : "\n");
}

}  // namespace

// Drops every character outside the id set: "a b/c" gives "abc", and an id made only of such
// characters gives "".
std::string rulesFilterID(std::string_view id) {
  std::string out;
  for (char c : id) {
    if (isIDChar(c)) out.push_back(c);
  }
  return out;
}

// DENY becomes "block", not "deny"; any other keyword is just lowercased.
std::string rulesDSLToDecision(std::string_view keyword) {
  if (keyword == "ASK") return "ask";
  if (keyword == "LOG") return "log";
  if (keyword == "DENY") return "block";
  if (keyword == "ALLOW") return "allow";
  if (keyword == "FORCE") return "force";
  if (keyword == "SHADOW") return "shadow";
  return base::ToLower(keyword);
}

// Accepts both "block" and "deny" for DENY; an empty view marks an unknown word, and callers
// reject it.
std::string_view rulesDecisionKeyword(std::string_view word) {
  if (word == "allow") return "ALLOW";
  if (word == "block" || word == "deny") return "DENY";
  if (word == "log") return "LOG";
  if (word == "shadow") return "SHADOW";
  if (word == "ask") return "ASK";
  if (word == "force") return "FORCE";
  return {};
}

// ---- paths ----

std::string rulesResolveRoot(std::string_view p) { return base::AbsPath(p); }

// Adds a slash to the prefix so that "/r/rules2" is not taken as under "/r/rules"; "/" already
// ends in one, and the root itself counts as under.
bool rulesPathUnder(const std::string& dir, const std::string& sf) {
  const std::string root = rulesResolveRoot(dir);
  const std::string p = rulesResolveRoot(sf);
  if (p == root) return true;
  const std::string prefix = root == "/" ? root : root + "/";
  return p.starts_with(prefix);
}

// Any ".." substring is rejected, even in "a..b.rules", as is a backslash or NUL; leading and
// doubled slashes are then collapsed, so "//sub//x.rules" becomes "sub/x.rules".
std::string rulesSafePath(const std::string& dir, std::string_view rel) {
  if (rel.empty() || rel.find("..") != std::string_view::npos ||
      rel.find('\\') != std::string_view::npos || rel.find('\0') != std::string_view::npos) {
    return "";
  }
  std::string cleaned;
  for (char c : rel) {
    if (c == '/' && (cleaned.empty() || cleaned.back() == '/')) continue;
    cleaned.push_back(c);
  }
  if (!cleaned.ends_with(rules::kRuleFileSuffix)) return "";
  const std::string root = rulesResolveRoot(dir);
  const std::string candidate = rulesResolveRoot(base::JoinPath(root, cleaned));
  if (!rulesPathUnder(root, candidate)) return "";
  // A link inside the folder must not carry an edit outside it.
  if (!base::ResolvesInside(root, candidate)) return "";
  return candidate;
}

// Slashes and ".." reject the name outright; other characters outside the id set become '-', as in
// "my rule.rules" to "my-rule.rules", and a result starting with '.' or '-' is rejected.
std::string rulesSafeFilename(std::string_view name) {
  if (name.empty() || name.find("..") != std::string_view::npos ||
      name.find_first_of(std::string_view("\\/\0", 3)) != std::string_view::npos) {
    return "";
  }
  std::string out;
  for (char c : name) out.push_back(isIDChar(c) || c == '.' ? c : '-');
  if (!out.ends_with(rules::kRuleFileSuffix) || out.front() == '.' || out.front() == '-') return "";
  return out;
}

// Tries a real relative path first, then strips the root prefix, and otherwise returns p
// unchanged.
std::string rulesRel(const std::string& dir, const std::string& p) {
  const std::string root = rulesResolveRoot(dir);
  if (auto rel = base::RelPath(root, p)) return *rel;
  if (p.starts_with(root + "/")) return p.substr(root.size() + 1);
  return p;
}

// Gives "" for a missing source file or one outside dir, so such rules show no file.
std::string rulesRelSourceFile(const std::string& dir, const std::optional<std::string>& sf) {
  if (!sf || sf->empty()) return "";
  const std::string r = rulesResolveRoot(*sf);
  if (!rulesPathUnder(dir, r)) return "";
  return rulesRel(dir, r);
}

// ---- listing and scanning ----

std::vector<std::string> rulesScanFiles(const std::string& dir) {
  const std::string root = rulesResolveRoot(dir);
  std::vector<std::string> out;
  if (!base::IsDir(root)) return out;
  // Entries the walk skips (links out of the folder, special files) are not
  // listed, so no edit can reach them either.
  std::vector<std::string> skipped;
  bool complete = true;
  for (const std::string& path : rules::RuleFilesUnder(root, &skipped, &complete)) {
    out.push_back(rulesRel(dir, path));
  }
  // Sorted so that repeated listings of the same folder come out in the same order.
  std::sort(out.begin(), out.end());
  return out;
}

// Unreadable files are skipped without error; each rule is tagged with its file's path relative to
// dir.
std::vector<rulesOnDiskRule> rulesListAllOnDisk(const std::string& dir) {
  std::vector<rulesOnDiskRule> out;
  for (const std::string& rel : rulesScanFiles(dir)) {
    auto text = base::ReadFile(base::JoinPath(dir, rel));
    if (!text) continue;
    for (rulesOnDiskRule& r : rulesScanRules(*text)) {
      r.file = rel;
      out.push_back(std::move(r));
    }
  }
  return out;
}

std::vector<rulesOnDiskRule> rulesScanRules(std::string_view text) {
  const std::vector<std::string> lines = rulesSplitLines(text);
  std::vector<rulesOnDiskRule> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto id = headerID(trim(lines[i]));
    if (!id) continue;
    const size_t close = blockClose(lines, i);
    // Stops the whole scan: with "rule a {" never closed, a following "rule b {" ... "}" only
    // lifts a's depth back to 1, so b is lost as well.
    if (close == std::string::npos) break;  // open to the end: dropped
    rulesOnDiskRule r;
    r.ruleID = std::string(*id);
    int depth = 1;
    for (size_t j = i + 1; j < close; ++j) {
      const std::string_view t = trim(lines[j]);
      const int was = depth;
      depth += depthStep(t);
      // Keeps only top-level lines: both the line that opens a nested block (1 to 2) and its
      // closing "}" (2 to 1) are skipped.
      if (was != 1 || depth != 1) continue;  // a nested block's lines are its own
      // Looser than isEnabledLine: any top-level line starting with "enabled" sets the flag, and
      // it is false only if the line contains "false"; for each field the last match wins.
      if (t.size() >= 7 && t.starts_with("enabled")) r.enabled = t.find("false") == std::string_view::npos;
      if (auto d = matchDecisionLine(t)) {
        r.decision = rulesDSLToDecision(d->keyword);
        r.target = std::string(d->target);
      }
      if (auto m = matchMessage(t)) r.message = std::string(*m);
    }
    out.push_back(std::move(r));
    // Resumes after the close, so headers nested inside this block are never listed as rules of
    // their own.
    i = close;
  }
  return out;
}

std::vector<rulesObject> rulesScanFileObjects(std::string_view text, const std::string& path) {
  std::vector<rulesObject> out;
  for (const rulesOnDiskRule& r : rulesScanRules(text)) {
    rulesObject o;
    o.ID = r.ruleID;
    // The scan does not read priority or severity, so fixed values stand in; a missing decision
    // becomes "log" and a missing target becomes "any".
    o.Priority = 50;
    o.Severity = "warning";
    o.Decision = r.decision.empty() ? "log" : r.decision;
    o.Target = r.target.empty() ? "any" : r.target;
    o.Message = r.message;
    o.Enabled = r.enabled;
    o.SourceFile = path;
    o.Category = rulesInferCategory(r.ruleID, o.Target, o.Decision, std::nullopt, path, path);
    o.CategoryInferred = true;
    out.push_back(std::move(o));
  }
  return out;
}

// Looks only at top-level entries of the folder, unlike rulesScanFiles; when an id appears in
// several files, the file listed last wins in the map.
std::map<std::string, std::string> rulesFileMap(const std::string& dir) {
  std::map<std::string, std::string> out;
  const std::string root = rulesResolveRoot(dir);
  auto names = base::ListDir(root);
  if (!names) return out;
  for (const std::string& name : *names) {
    const std::string path = base::JoinPath(root, name);
    if (!name.ends_with(rules::kRuleFileSuffix) || base::StatPath(path, false).is_dir) continue;
    auto text = base::ReadFile(path);
    if (!text) continue;
    for (const rulesOnDiskRule& r : rulesScanRules(*text)) out[r.ruleID] = name;
  }
  return out;
}

std::vector<std::string> rulesSplitLines(std::string_view text) {
  // Folds CRLF so that lines carry no '\r'; editors record crlf beforehand to restore it when
  // joining.
  return base::Split(base::ReplaceAll(text, "\r\n", "\n"), "\n");
}

std::string rulesJoinLines(const std::vector<std::string>& lines, bool crlf) {
  return joinLines(lines, crlf);
}

std::string_view rulesTrim(std::string_view s) { return trim(s); }

std::optional<std::string_view> rulesHeaderID(std::string_view trimmed) { return headerID(trimmed); }

int rulesDepthStep(std::string_view trimmed) { return depthStep(trimmed); }

std::optional<rulesBlockSpan> rulesFindBlock(const std::vector<std::string>& lines,
                                             std::string_view id) {
  // Only the first header with this id counts; if that block is unclosed, the result is nullopt
  // even when a later one closes.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!isHeaderOf(trim(lines[i]), id)) continue;
    const size_t close = blockClose(lines, i);
    if (close == std::string::npos) return std::nullopt;
    return rulesBlockSpan{i, close};
  }
  return std::nullopt;
}

// Also true for empty text.
bool rulesOnlyComments(std::string_view text) {
  for (const std::string& line : base::Split(text, "\n")) {
    const std::string_view t = trim(line);
    if (!t.empty() && t.front() != '#') return false;
  }
  return true;
}

// ---- editors ----

base::Status rulesReplaceFile(const std::string& path, std::string_view text) {
  // The rename replaces whatever stands at the path: a link in the rules
  // folder would become a plain file, so the file it names is replaced.
  std::string target = base::RealPath(path);
  // Writes to the path itself when it cannot be resolved, for example when the file does not exist
  // yet.
  if (target.empty()) target = path;
  const base::FileStat st = base::StatPath(target);
  // Refuses directories and special files instead of replacing them with a regular file.
  if (st.exists && !st.is_regular) return base::Failf("{}: not a regular file", target);
  return base::WriteFileAtomic(target, text, st.exists ? st.mode : kRuleFileMode);
}

std::string rulesRevertAfterStoreError(const std::string& path, std::string_view before,
                                       const base::Error& cause) {
  // Always reports the store failure, and adds the restore error when putting the old text back
  // fails too.
  std::string msg = "store_update_failed: " + cause.message();
  if (auto st = rulesReplaceFile(path, before); !st) {
    msg += "; the rule file keeps the edit: " + st.error().message();
  }
  return msg;
}

// Filters the id before matching, so a header is compared with the filtered id; every failure, the
// write included, comes back as false.
bool rulesSetEnabledInFile(const std::string& path, std::string_view rawID, bool enabled) {
  const std::string id = rulesFilterID(rawID);
  if (id.empty()) return false;
  auto text = base::ReadFile(path);
  if (!text) return false;
  // One CRLF anywhere makes the whole file be written back with CRLF endings.
  const bool crlf = text->find("\r\n") != std::string::npos;
  std::vector<std::string> lines = rulesSplitLines(*text);
  size_t header = std::string::npos;
  for (size_t i = 0; i < lines.size() && header == std::string::npos; ++i) {
    if (isHeaderOf(trim(lines[i]), id)) header = i;
  }
  if (header == std::string::npos) return false;
  const size_t close = blockClose(lines, header);
  if (close == std::string::npos) return false;
  size_t enabledAt = std::string::npos;
  int depth = 1;
  for (size_t i = header + 1; i < close; ++i) {
    const std::string_view t = trim(lines[i]);
    const int was = depth;
    depth += depthStep(t);
    // The last top-level enabled line is rewritten; enabled lines in nested blocks are left alone.
    if (was == 1 && depth == 1 && isEnabledLine(t)) enabledAt = i;
  }
  const std::string line = enabled ? "  enabled true" : "  enabled false";
  if (enabledAt != std::string::npos) {
    lines[enabledAt] = line;
  } else {
    // With no enabled line, one is inserted right after the header with a two-space indent.
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(header) + 1, line);
  }
  return rulesReplaceFile(path, joinLines(lines, crlf)).has_value();
}

base::Status rulesSetDecisionInFile(const std::string& path, std::string_view id,
                                    std::string_view decision) {
  const std::string_view keyword = rulesDecisionKeyword(decision);
  if (keyword.empty()) return base::Failf("Unknown decision: {}", decision);
  ORV_ASSIGN_OR_RETURN(std::string text, base::ReadFile(path));
  const bool crlf = text.find("\r\n") != std::string::npos;
  const std::vector<std::string> lines = rulesSplitLines(text);

  std::vector<std::string> out;
  std::vector<std::string> block;
  bool inside = false;
  int depth = 0;
  bool promptSeen = false;
  bool replaced = false;
  std::optional<std::string> message;
  // Lines outside the rule are copied as they come; the rule's lines are buffered until its close
  // so that a PROMPT can go in before the "}". Each block with this id is rewritten.
  for (const std::string& line : lines) {
    const std::string_view t = trim(line);
    if (!inside) {
      if (auto hid = headerID(t); hid && *hid == id) {
        inside = true;
        depth = 1;
        block = {line};
        promptSeen = false;
        replaced = false;
        message.reset();
      } else {
        out.push_back(line);
      }
      continue;
    }
    const int was = depth;
    depth += depthStep(t);
    if (depth == 0) {
      // The rule's own closing line.
      if (keyword == "ASK" && !promptSeen) {
        std::string prompt;
        if (message) {
          std::string_view m = *message;
          if (m.ends_with('.')) m.remove_suffix(1);
          prompt = std::string(m) + ". Allow this action?";
        } else {
          prompt = fmt::format("Rule \"{}\" requires approval. Allow this action?", id);
        }
        block.push_back("  PROMPT \"" + prompt + "\"");
      }
      block.push_back(line);
      out.insert(out.end(), block.begin(), block.end());
      block.clear();
      inside = false;
      continue;
    }
    if (was == 1 && depth == 1) {
      if (isPromptLine(t)) promptSeen = true;
      if (auto m = matchMessage(t)) message = std::string(*m);
      // Only the first top-level decision line is replaced; later ones are copied unchanged.
      if (!replaced) {
        if (auto d = matchDecisionLine(line)) {
          block.push_back(std::string(d->indent) + std::string(keyword) + " " +
                          std::string(d->target));
          replaced = true;
          continue;
        }
      }
    }
    block.push_back(line);
  }
  // An unclosed block, or a last block with no decision line, leaves the file untouched.
  if (inside || !replaced) {
    return base::Failf("Rule \"{}\" not found or has no decision line in {}", id, path);
  }
  return rulesReplaceFile(path, joinLines(out, crlf));
}

std::string rulesRemoveRuleBlock(std::string_view text, std::string_view id) {
  // Splits on "\n" alone, so a '\r' stays on each line; trim drops it for header and comment
  // matching, and the kept lines keep it.
  const std::vector<std::string> lines = base::Split(text, "\n");
  size_t header = std::string::npos;
  for (size_t i = 0; i < lines.size() && header == std::string::npos; ++i) {
    if (isHeaderOf(trim(lines[i]), id)) header = i;
  }
  if (header == std::string::npos) return std::string(text);
  const size_t close = blockClose(lines, header);
  if (close == std::string::npos) return std::string(text);
  size_t start = header;
  // Comment lines directly above the header go with the block, up to the first blank or
  // non-comment line.
  while (start > 0) {
    const std::string_view above = trim(lines[start - 1]);
    if (above.empty() || above.front() != '#') break;
    --start;
  }
  std::vector<std::string> kept(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(start));
  kept.insert(kept.end(), lines.begin() + static_cast<std::ptrdiff_t>(close) + 1, lines.end());
  std::string joined = base::Join(kept, "\n");
  std::string collapsed;
  size_t run = 0;
  // Cuts any run of newlines to two, leaving at most one blank line where the block was:
  // "a\n\n\n\nb" becomes "a\n\nb".
  for (char c : joined) {
    run = c == '\n' ? run + 1 : 0;
    if (run <= 2) collapsed.push_back(c);
  }
  // The result always ends in exactly one newline.
  std::string out(base::TrimRight(collapsed, " \t\r\n"));
  out.push_back('\n');
  return out;
}

// ---- rendering ----

std::string rulesHTMLEscape(std::string_view s) {
  // Escapes both quote kinds as well as &, < and >, so an id or file name cannot end a data-*
  // attribute in the fragment.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&quot;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string rulesToggleFragment(std::string_view id, bool enabled, std::string_view file) {
  return fmt::format(
      "<div class=\"rule-row\" data-rule-id=\"{}\" data-file=\"{}\" data-enabled=\"{}\">{} {}</div>",
      rulesHTMLEscape(id), rulesHTMLEscape(file), enabled ? "true" : "false", rulesHTMLEscape(id),
      enabled ? "enabled" : "disabled");
}

void rulesWriteHTML(Response& w, int status, std::string_view body) {
  w.Header().Set("Content-Type", "text/html");
  w.WriteHeader(status);
  w.Write(body);
}

void rulesWriteHTMLError(Response& w, int status, std::string_view message) {
  rulesWriteHTML(w, status, "<span style=\"color:#ef4444\">" + rulesHTMLEscape(message) + "</span>");
}

void rulesWriteHTMLErrorBody(Response& w, std::string_view message) {
  // Puts the error in the body while the status stays 200.
  rulesWriteHTMLError(w, 200, message);
}

int64_t rulesStartOfDay() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  // A tm_isdst of -1 makes mktime work out daylight saving for local midnight; the result is that
  // midnight in Unix seconds.
  local.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&local));
}

}  // namespace orv::server
