// Reading the rule files under a folder, the one way every loader of rules
// from files does it: the folder and its subfolders are walked depth first
// with entries in lexical order (links to folders are not entered); a rule
// file is an entry whose name ends in ".rules" that is, or links to, a
// regular file inside the folder; each is read up to kMaxRuleFileBytes and
// parsed with the recovering parse, so a broken block costs only itself.
// Everything left out is reported, one line each, and makes the load
// incomplete. A report line names files and lines, never their content
// beyond what the parser quotes of a rule file it read. Stateless.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "rules/rules.h"

namespace orv::rules {

inline constexpr std::string_view kRuleFileSuffix = ".rules";
inline constexpr size_t kMaxRuleFileBytes = size_t{8} << 20;

struct FolderRules {
  // Every rule of every file, in walk order, ambient rules included.
  std::vector<ParsedRule> rules;
  // "Skipped ...", refused-pattern and "Duplicate rule id ..." lines,
  // without line feeds.
  std::vector<std::string> problems;
  // False when the folder could not be examined (other than missing), an
  // entry was skipped or unreadable, or a file or block did not parse.
  bool complete = true;
};

// The rules under folder (a folder, or one rule file). A missing folder
// gives nothing, complete.
FolderRules LoadRulesFolder(const std::string& folder);

// The rule files under folder in walk order, each checked as above; skipped
// entries are reported to *problems and clear *complete.
std::vector<std::string> RuleFilesUnder(const std::string& folder,
                                        std::vector<std::string>* problems, bool* complete);

// Reads one rule file found by RuleFilesUnder: a regular file of at most
// kMaxRuleFileBytes. The error names the file, never its content.
[[nodiscard]] base::Result<std::string> ReadRuleFile(const std::string& path);

// One line for each REGEX or LINE_REGEX pattern of rule that the pattern
// compiler refuses (such a condition fails secure: it matches every input).
std::vector<std::string> RefusedPatternReport(const ParsedRule& rule);

// One line for each rule whose id an earlier rule of the list already has:
// Duplicate rule id "<id>" in <file>:<line> (first defined in <file>:<line>).
std::vector<std::string> DuplicateIDReport(const std::vector<ParsedRule>& rules);

}  // namespace orv::rules
