/*
 * Lists the rules written in `.rules` text files by scanning them line by line, without a full
 * parser: each `rule <id> {` … `}` block gives its id, enabled flag, decision, target and message.
 * rulesScanRules handles one text. rulesListAllOnDisk walks a whole directory tree in sorted
 * relative-path order and tags each rule with its file. rulesFileMap reads only the top level and
 * maps each rule id to its file name. The three patterns are compiled once, as function statics.
 */
#include "server/rulefiles.h"

#include <re2/re2.h>

#include <algorithm>
#include <filesystem>

#include "base/fs.h"
#include "base/text.h"

namespace orv::server {

namespace {

namespace fs = std::filesystem;

const RE2& headerRE() {
  // The trimmed line must be exactly `rule <id> {`; an id holds only letters, digits, "_" and "-",
  // and a brace on the next line starts no block.
  static const RE2 re(R"(^rule\s+([a-zA-Z0-9_-]+)\s*\{$)");
  return re;
}
const RE2& decisionRE() {
  static const RE2 re(
      R"(^(\s*)(DENY|ALLOW|LOG|SHADOW|ASK|FORCE)\s+(execution|read|write|edit|search|agent|network|any)$)");
  return re;
}
const RE2& messageRE() {
  // The greedy `.+` runs to the last quote, so `MESSAGE "say "hi""` gives `say "hi"`; `MESSAGE ""`
  // does not match.
  static const RE2 re(R"re(^\s*MESSAGE\s+"(.+)"$)re");
  return re;
}

bool isRulesFile(const fs::path& p) { return p.filename().string().ends_with(".rules"); }

}  // namespace

// decisionRE admits only these six keywords, so the lowercase fallback is reached only by other
// callers.
std::string rulesDSLToDecision(std::string_view keyword) {
  if (keyword == "ASK") return "ask";
  if (keyword == "LOG") return "log";
  if (keyword == "DENY") return "block";
  if (keyword == "ALLOW") return "allow";
  if (keyword == "FORCE") return "force";
  if (keyword == "SHADOW") return "shadow";
  return base::ToLower(keyword);
}

std::vector<rulesOnDiskRule> rulesScanRules(std::string_view text) {
  std::vector<rulesOnDiskRule> out;
  // CRLF is folded to LF so that Windows files split into the same lines.
  const std::string normalised = base::ReplaceAll(text, "\r\n", "\n");
  bool inBlock = false;
  rulesOnDiskRule cur;
  for (const std::string& raw : base::Split(normalised, "\n")) {
    const std::string_view line = base::TrimSpace(raw);
    const re2::StringPiece piece(line.data(), line.size());
    if (!inBlock) {
      std::string id;
      // Outside a block, only a header line counts; every other line is ignored.
      if (RE2::FullMatch(piece, headerRE(), &id)) {
        cur = rulesOnDiskRule{};
        cur.ruleID = std::move(id);
        inBlock = true;
      }
      continue;
    }
    // The first line that is exactly "}" after trimming closes the block; a block still open at
    // the end of the text is not returned.
    if (line == "}") {
      out.push_back(std::move(cur));
      inBlock = false;
      continue;
    }
    if (line.size() >= 7 && line.starts_with("enabled")) {
      // Any trimmed line that starts with "enabled" sets the flag: false if "false" appears
      // anywhere on it, true otherwise.
      cur.enabled = line.find("false") == std::string_view::npos;
    }
    std::string indent, keyword, target, message;
    // A later decision line in the same block overwrites an earlier one.
    if (RE2::FullMatch(piece, decisionRE(), &indent, &keyword, &target)) {
      cur.decision = rulesDSLToDecision(keyword);
      cur.target = std::move(target);
    }
    if (RE2::FullMatch(piece, messageRE(), &message)) cur.message = std::move(message);
  }
  return out;
}

std::vector<rulesOnDiskRule> rulesListAllOnDisk(const std::string& dir) {
  std::vector<rulesOnDiskRule> out;
  const std::string root = base::AbsPath(dir);
  std::error_code ec;
  std::vector<std::string> rels;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  // An iteration error ends the walk, and the files found before it are still read.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code typeErr;
    // Directories are skipped, and so are symlinks that point at directories; a symlink to a file
    // is kept.
    if (it->is_directory(typeErr) && !it->is_symlink(typeErr)) continue;
    if (it->is_symlink(typeErr) && fs::is_directory(it->path(), typeErr)) continue;
    if (!isRulesFile(it->path())) continue;
    rels.push_back(it->path().lexically_relative(root).generic_string());
  }
  // Sorting the relative paths fixes the output order whatever order the walk returned them in.
  std::sort(rels.begin(), rels.end());
  for (const std::string& rel : rels) {
    auto text = base::ReadFile(base::JoinPath(root, rel));
    // A file that cannot be read is skipped, and the others are still listed.
    if (!text) continue;
    for (rulesOnDiskRule& rule : rulesScanRules(*text)) {
      rule.file = rel;
      out.push_back(std::move(rule));
    }
  }
  return out;
}

std::map<std::string, std::string> rulesFileMap(const std::string& dir) {
  std::map<std::string, std::string> out;
  const std::string root = base::AbsPath(dir);
  auto names = base::ListDir(root);
  if (!names) return out;
  std::vector<std::string> sorted = *names;
  std::sort(sorted.begin(), sorted.end());
  for (const std::string& name : sorted) {
    if (!name.ends_with(".rules")) continue;
    const std::string path = base::JoinPath(root, name);
    if (base::IsDir(path)) continue;
    auto text = base::ReadFile(path);
    if (!text) continue;
    // Names are visited in ascending order, so when one id appears in several files, the
    // alphabetically last file name wins. Subfolders are never read.
    for (const rulesOnDiskRule& rule : rulesScanRules(*text)) out[rule.ruleID] = name;
  }
  return out;
}

}  // namespace orv::server
