// The rule files of the rules folder as the dashboard's read routes see
// them: a line scanner that finds each rule block's id, enabled flag,
// decision, target and message without parsing the rules language, the
// table from rule id to the top-level file that defines it, and every block
// of the whole tree. Files are read afresh on every call; nothing is kept.
// Pure functions over the file system; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orv::server {

// One scanned rule block.
struct rulesOnDiskRule {
  std::string file;  // relative to the rules folder, "/" separated; empty from rulesScanRules
  std::string ruleID;
  bool enabled = true;
  std::string decision;  // the dashboard's lower-case word; empty without a decision line
  std::string target;
  std::string message;
};

// The blocks of one file's text, in order; a block still open at the end
// is dropped.
std::vector<rulesOnDiskRule> rulesScanRules(std::string_view text);
// Every block of every ".rules" file under dir (links to folders are not
// followed), files in ascending order of their relative paths.
std::vector<rulesOnDiskRule> rulesListAllOnDisk(const std::string& dir);
// Rule id to the bare name of the file directly in dir that defines it; of
// two files the one whose name sorts last wins. Sub-folders are not read.
std::map<std::string, std::string> rulesFileMap(const std::string& dir);
// ASK "ask", DENY "block", ALLOW "allow", LOG "log", FORCE "force", SHADOW
// "shadow"; any other word lower-cased.
std::string rulesDSLToDecision(std::string_view keyword);

}  // namespace orv::server
