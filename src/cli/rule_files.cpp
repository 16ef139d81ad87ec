/*
 * Turns the `.rules` files of a folder into rows of two kinds. parseRuleHeaders scans text line by
 * line for rule blocks and a few header keywords to build light listing rows. rulesFromFiles
 * gathers those rows file by file, and loadRulesForList falls back to them when the store will not
 * open or holds no rules. loadGatingDBRules instead uses the full folder loader, converts each
 * non-ambient rule to a store record and reports problems on a stream. fillTriggersFromSources
 * later restores RUN and WEBHOOK on rows read from the store by reparsing their source files.
 */
#include "cli/rule_files.h"

#include <charconv>
#include <memory>
#include <ostream>
#include <set>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/stdstreams.h"
#include "base/text.h"
#include "cli/probes.h"
#include "config/paths.h"
#include "db/db.h"
#include "rules/folder.h"

namespace orv::cli {

namespace {

// The values a rule block starts with before its lines are read. They are reset at each `rule ...
// {` and each `}`, so one block's settings never reach the next.
struct HeaderDefaults {
  int64_t priority = 50;
  std::string decision = "allow";
  std::string target = "execution";
  bool enabled = true;
  std::string severity = "warning";
  std::string message;
};

}  // namespace

namespace detail {

// The integer at the start of s (optional sign, then digits); false when
// there is none.
bool leadingInt(std::string_view s, int64_t* out) {
  size_t i = 0;
  // At most one sign, then digits: "-12abc" gives -12, "+7" gives 7, and "abc" or "-" give false.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits_end = i;
  while (digits_end < s.size() && s[digits_end] >= '0' && s[digits_end] <= '9') ++digits_end;
  if (digits_end == i) return false;
  int64_t v = 0;
  // from_chars accepts '-' but not '+', so a leading '+' is stepped over; digits_end still bounds
  // the parse.
  const char* first = s.data() + (s[0] == '+' ? 1 : 0);
  auto res = std::from_chars(first, s.data() + digits_end, v);
  // Digits that overflow int64_t make from_chars fail, so false is returned and *out is left as it
  // was.
  if (res.ec != std::errc()) return false;
  *out = v;
  return true;
}

// The loader's problem list and completeness flag are discarded; only the paths are returned.
std::vector<std::string> ruleFilesUnder(const std::string& folder) {
  std::vector<std::string> problems;
  bool complete = true;
  return rules::RuleFilesUnder(folder, &problems, &complete);
}

}  // namespace detail

// id through message are always written, even when they are empty strings.
std::string listRuleJSON(const listRule& r) {
  base::json::OrderedJson o;
  o["id"] = r.ID;
  o["priority"] = r.Priority;
  o["decision"] = r.Decision;
  o["target"] = r.Target;
  o["enabled"] = r.Enabled;
  o["severity"] = r.Severity;
  o["message"] = r.Message;
  if (!r.File.empty()) o["file"] = r.File;
  return base::json::Write(o);
}

// The test variable wins over any folder found by walking up from the working folder, and the
// data-home path comes last. With BRINDLECOT_TEST_DIR=/tmp/t the result is
// /tmp/t/.brindlecot/rules whether or not that folder exists.
std::string defaultRulesDir() {
  if (std::string test_dir = base::Getenv("BRINDLECOT_TEST_DIR"); !test_dir.empty()) {
    return base::JoinPath(test_dir, ".brindlecot", "rules");
  }
  if (std::string found = findRulesDir(base::CurrentDir()); !found.empty()) return found;
  return config::Path("rules");
}

std::string extractQuotedValue(std::string_view s) {
  std::string_view t = base::TrimSpace(s);
  // A lone quote (size 1) is kept as it is, a pair of quotes becomes empty, and quotes inside the
  // value stay.
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
  return std::string(t);
}

std::vector<listRule> parseRuleHeaders(std::string_view text, std::string_view file) {
  // Each word ends with a space, so only a whole first word matches: "DENY exec" sets decision
  // deny and target exec, while "DENYALL exec" matches nothing.
  static constexpr std::string_view kDecisions[] = {"DENY ",   "ALLOW ", "LOG ",
                                                    "SHADOW ", "ASK ",   "FORCE "};
  std::vector<listRule> rows;
  // open is true between a rule header and its closing brace; lines outside any block are ignored.
  bool open = false;
  std::string id;
  HeaderDefaults cur;
  for (const std::string& raw : base::Split(text, "\n")) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    // The id is the header's second field unless that field is the brace itself. So "rule {" opens
    // a block with no id, and that block yields no row at its "}".
    if (line.starts_with("rule ") && line.ends_with("{")) {
      const std::vector<std::string> f = base::Fields(line);
      id = (f.size() < 2 || f[1] == "{") ? "" : f[1];
      cur = HeaderDefaults{};
      open = true;
      continue;
    }
    // Only a bare "}" line closes a block. A block with an id emits one row holding the values
    // collected so far.
    if (line == "}") {
      if (open && !id.empty()) {
        rows.push_back({id, cur.priority, cur.decision, cur.target, cur.enabled, cur.severity,
                        cur.message, std::string(file)});
      }
      open = false;
      id.clear();
      cur = HeaderDefaults{};
      continue;
    }
    if (!open) continue;
    // Keywords match case-insensitively against the uppercased line, but values come from the
    // original fields. Most keywords need exactly one value, so "priority 10 high" is ignored.
    const std::string upper = base::ToUpper(line);
    const std::vector<std::string> f = base::Fields(line);
    if (upper.starts_with("PRIORITY ") && f.size() == 2) {
      int64_t v = 0;
      // A value with no leading integer keeps the earlier priority; "20x" gives 20.
      if (detail::leadingInt(f[1], &v)) cur.priority = v;
    } else if (upper.starts_with("SEVERITY ") && f.size() == 2) {
      cur.severity = base::ToLower(f[1]);
    } else if (upper.starts_with("ENABLED ") && f.size() == 2) {
      // Anything other than "false", in any case, counts as enabled, so "no" leaves the rule
      // enabled.
      cur.enabled = base::ToLower(f[1]) != "false";
    } else if (upper.starts_with("MESSAGE ")) {
      // 8 is the length of "MESSAGE ", so the rest of the line, unquoted, becomes the message;
      // there is no field-count check here.
      cur.message = extractQuotedValue(line.substr(8));
    } else {
      // The first decision word that starts the line wins. The decision is stored lowercased
      // without its trailing space.
      for (std::string_view word : kDecisions) {
        if (upper.starts_with(word) && f.size() == 2) {
          cur.decision = base::ToLower(base::TrimSpace(word));
          cur.target = base::ToLower(f[1]);
          break;
        }
      }
    }
  }
  return rows;
}

// Files whose read fails are skipped. Rows keep file order and, within a file, block order; this
// code always returns the rows as a success.
base::Result<std::vector<listRule>> rulesFromFiles(const std::string& folder) {
  std::vector<listRule> rows;
  for (const std::string& path : detail::ruleFilesUnder(folder)) {
    auto text = rules::ReadRuleFile(path);
    if (!text) continue;
    auto part = parseRuleHeaders(*text, path);
    rows.insert(rows.end(), std::make_move_iterator(part.begin()),
                std::make_move_iterator(part.end()));
  }
  return rows;
}

base::Status parsedRuleToDBRule(const rules::ParsedRule& rule, db::Rule* out) {
  auto row = rules::ParsedRuleToDBRule(rule);
  if (!row) {
    *out = db::Rule{};
    return std::unexpected(row.error());
  }
  *out = std::move(*row);
  return base::Ok();
}

std::vector<db::Rule> loadGatingDBRules(const std::string& folder, bool verbose,
                                        std::ostream& err) {
  (void)verbose;
  std::vector<db::Rule> out;
  rules::FolderRules loaded = rules::LoadRulesFolder(folder);
  for (const std::string& line : loaded.problems) err << line << "\n";
  for (const rules::ParsedRule& r : loaded.rules) {
    // Ambient rules are left out of the records.
    if (r.Ambient) continue;
    db::Rule row;
    if (auto st = parsedRuleToDBRule(r, &row); !st) {
      err << "Skipped rule " << base::Quote(r.ID) << " in " << r.SourceFile << ": "
          << st.error().message() << "\n";
      continue;
    }
    // The triggers are copied from the parsed rule here. The store keeps neither, which is why
    // fillTriggersFromSources recovers them for rows read back.
    row.Run = r.Run;
    row.Webhook = r.Webhook;
    out.push_back(std::move(row));
  }
  // One flush after all problem lines, so they appear before the caller goes on.
  err.flush();
  return out;
}

std::vector<db::Rule> loadGatingDBRules(const std::string& folder, bool verbose) {
  return loadGatingDBRules(folder, verbose, base::Stderr());
}

void fillTriggersFromSources(std::vector<db::Rule>& rows) {
  // Each source file is parsed once; its rules by id, the first of an id.
  std::map<std::string, std::map<std::string, const rules::ParsedRule*>> by_file;
  // by_file holds pointers into these parsed rule vectors, so each parse is kept in its own
  // unique_ptr for the whole call. This way the rules do not move when the outer vector grows.
  std::vector<std::unique_ptr<rules::RecoveredRules>> parsed_files;
  for (db::Rule& row : rows) {
    // Rows that already have a trigger, or that have no source file, are left as they are.
    if (!row.Run.empty() || !row.Webhook.empty()) continue;
    if (!row.SourceFile || row.SourceFile->empty()) continue;
    // The first time a file is seen it gets an empty id map, so each file is read at most once. A
    // file that fails to read, or names neither RUN nor WEBHOOK, keeps that empty map, and every
    // later row from it finds nothing.
    auto [it, fresh] = by_file.try_emplace(*row.SourceFile);
    if (fresh) {
      auto text = rules::ReadRuleFile(*row.SourceFile);
      if (!text || (text->find("RUN") == std::string::npos &&
                    text->find("WEBHOOK") == std::string::npos)) {
        continue;
      }
      parsed_files.push_back(std::make_unique<rules::RecoveredRules>(
          rules::ParseRulesTextRecovering(*text, *row.SourceFile)));
      // try_emplace keeps the first rule of a repeated id.
      for (const rules::ParsedRule& r : parsed_files.back()->rules) it->second.try_emplace(r.ID, &r);
    }
    auto found = it->second.find(row.ID);
    if (found == it->second.end()) continue;
    row.Run = found->second->Run;
    row.Webhook = found->second->Webhook;
  }
}

RulesForList loadRulesForList() {
  if (auto store = db::Open(config::DBPath())) {
    // The store is closed right after the read, and its close status is ignored.
    auto listed = (*store)->ListRules();
    (void)(*store)->Close();
    // An open failure, a list error or an empty store all fall through to the files.
    if (listed && !listed->empty()) {
      RulesForList r{.source = "sqlite"};
      for (const db::Rule& row : *listed) {
        // Enabled is stored as a number, and any non-zero value lists as enabled; a missing source
        // file lists as an empty string.
        r.rows.push_back({row.ID, row.Priority, row.Decision, row.Target, row.Enabled != 0,
                          row.Severity, row.Message, row.SourceFile.value_or("")});
      }
      return r;
    }
  }
  RulesForList r{.source = "files"};
  auto rows = rulesFromFiles(defaultRulesDir());
  if (rows) {
    r.rows = std::move(*rows);
  } else {
    // When the file loader fails, rows stay empty and status carries its error.
    r.status = std::unexpected(rows.error());
  }
  return r;
}

}  // namespace orv::cli
