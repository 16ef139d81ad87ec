// Where the project's rules live and how the `.rules` files under a folder
// become rows: light header rows for listings (rulesFromFiles), full store
// records an evaluator can load (loadGatingDBRules), and the list loader that
// prefers the store. Rule files are found and read as rules/folder.h says.
// Stateless; reads the environment and the file system at each call.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/rule.h"
#include "rules/rules.h"

namespace orv::cli {

// The light row of one rule, as listing commands show it.
struct listRule {
  std::string ID;
  int64_t Priority = 50;
  std::string Decision;
  std::string Target;
  bool Enabled = true;
  std::string Severity;
  std::string Message;
  std::string File;  // JSON key "file", left out when empty

  bool operator==(const listRule&) const = default;
};

// {"id","priority","decision","target","enabled","severity","message","file"}.
std::string listRuleJSON(const listRule& r);

// <BRINDLECOT_TEST_DIR>/.brindlecot/rules when that variable is set; else the
// nearest .brindlecot/rules folder at or above the working folder
// (findRulesDir); else <data home>/rules. Creates nothing.
std::string defaultRulesDir();

// The text trimmed; when it is then at least two characters that begin and
// end with a double quote, the characters between them, unescaped nothing.
std::string extractQuotedValue(std::string_view s);

// The header rows of one file's text, by a line scanner that needs no valid
// rule syntax; file is copied into each row. Never fails.
std::vector<listRule> parseRuleHeaders(std::string_view text, std::string_view file);

// The header rows of every rule file under folder, in walk order. A missing
// folder gives no rows; unreadable entries are skipped.
[[nodiscard]] base::Result<std::vector<listRule>> rulesFromFiles(const std::string& folder);

// Fills *out from a parsed rule (groups as JSON, optional texts absent when
// empty). On failure *out is reset to an empty record.
[[nodiscard]] base::Status parsedRuleToDBRule(const rules::ParsedRule& rule, db::Rule* out);

// The store records of every non-ambient rule in the rule files under
// folder, in walk order, each with its RUN and WEBHOOK. Every problem of the
// load (a skipped entry or file, a broken block with its line, a duplicate
// id with both places) is one line on err, and so is a rule that does not
// convert ("Skipped rule %q in %s: %v"). verbose has no effect.
std::vector<db::Rule> loadGatingDBRules(const std::string& folder, bool verbose, std::ostream& err);
std::vector<db::Rule> loadGatingDBRules(const std::string& folder, bool verbose);

// The RUN and WEBHOOK of rows read from the store, which keeps neither:
// each row without them takes them from the rule of its id in its own
// source file (the first such rule there). Files that name neither
// directive are not parsed.
void fillTriggersFromSources(std::vector<db::Rule>& rows);

// The rows for listing and their source: the store's rules ("sqlite") when
// it opens and holds any, else rulesFromFiles(defaultRulesDir()) ("files")
// with that loader's status. The store's own errors are not reported.
struct RulesForList {
  std::vector<listRule> rows;
  std::string source;
  base::Status status;
};
RulesForList loadRulesForList();

namespace detail {
// The integer at the start of s (optional sign, then digits, the rest
// ignored); false when s does not start with one.
bool leadingInt(std::string_view s, int64_t* out);
// Every rule file under folder in walk order (rules::RuleFilesUnder, its
// report dropped); empty when folder is missing.
std::vector<std::string> ruleFilesUnder(const std::string& folder);
}  // namespace detail

}  // namespace orv::cli
