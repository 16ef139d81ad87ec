// Where the project's rules live and how the `.rules` files under a folder
// become rows: light header rows for listings (rulesFromFiles), full store
// records an evaluator can load (loadGatingDBRules), and the list loader that
// prefers the store. A rule file is any file whose name ends in ".rules"
// (with case); folders are walked depth first in lexical order of their
// entries, symbolic links to folders are not entered. Stateless; reads the
// environment and the file system at each call.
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
// folder, in walk order. A file that does not parse is skipped with
// "Skipped unparseable rule file %s: %v", a rule that does not convert with
// "Skipped rule %q in %s: %v", both on err. verbose has no effect.
std::vector<db::Rule> loadGatingDBRules(const std::string& folder, bool verbose, std::ostream& err);
std::vector<db::Rule> loadGatingDBRules(const std::string& folder, bool verbose);

// The RUN and WEBHOOK values of rules, which the store's rows do not carry:
// read back from each row's source file, keyed by rule id. Files that name
// neither directive are not parsed.
struct RuleTriggers {
  std::string run;
  std::string webhook;
};
std::map<std::string, RuleTriggers> ruleTriggersFromSources(const std::vector<db::Rule>& rows);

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
// Every rule file under folder in walk order; empty when folder is missing.
std::vector<std::string> ruleFilesUnder(const std::string& folder);
}  // namespace detail

}  // namespace orv::cli
