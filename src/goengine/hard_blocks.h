// Hard blocks: the tool calls with which an agent could switch off or rewrite
// the governance that watches it, refused before any rule is consulted (so no
// rule can allow them, and they apply with no rules loaded). Tamper protect
// covers the data home's own files and the control variables; rule protect,
// while rule-write enforcement is on, covers writes to rules files and shell
// commands that manage rules or change a project rules folder. Reads only the
// environment (HOME once per process) and the given fields; thread-safe.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace orv::goengine {

enum HardBlock : int {
  kHardBlockNone = 0,
  kHardBlockTamper = 1,
  kHardBlockRuleProtect = 2,
};

inline constexpr std::string_view kTamperProtectReason = "tamper protect: governance file access blocked";
inline constexpr std::string_view kRuleProtectReason = "rule protect: governance rule modification blocked";

// Appended to the data-home anchor, in this order.
inline constexpr std::array<std::string_view, 6> kProtectedDataHomeNames = {
    "audit_log.db", "evald.sock", "rules.db", "global.db", "keys/", "dashboard.token"};

inline constexpr std::array<std::string_view, 7> kProtectedEnvVars = {
    "ORV_HOOK_FAIL_OPEN", "ORV_TRIGGERS_ENABLED", "ORV_DASHBOARD_TOKEN", "NODE_ENV",
    "ORV_MAS",            "ORV_FAIL_CLOSED",      "ORV_FAIL_OPEN"};

inline constexpr std::array<std::string_view, 18> kFileWritingTools = {
    "Write",         "Edit",          "MultiEdit",     "apply_patch",
    "update_plan",   "write_file",    "write_to_file", "edit_file",
    "replace_file_content", "multi_replace_file_content", "create_file", "str_replace_editor",
    "patch",         "CopyFromBox",   "CopyToBox",     "copy_file",
    "copy_from_box", "copy_to_box"};

inline constexpr std::array<std::string_view, 5> kRuleManagementFragments = {
    "orv rule sync", "orv rule install", "orv rule uninstall", "orv hub pull", "orv_write_rule"};

inline constexpr std::array<std::string_view, 12> kFileChangingFragments = {
    "rm ",           "mv ",           "cp ",           "tee ",
    "truncate",      "chmod",         "chown",         "orv rule sync",
    "orv rule install", "orv rule uninstall", "orv hub pull", "orv_write_rule"};

// Commands that change the files they name, matched as command words (not
// inside a longer word; a path before them counts) when the command names
// the rules folder. git checkout and git restore are matched beside them.
inline constexpr std::array<std::string_view, 3> kFileChangingCommands = {"ln", "dd", "sqlite3"};

inline constexpr std::array<std::string_view, 3> kScriptWritingMarkers = {"python", "Path.write_text",
                                                                          "writeFile"};

inline constexpr std::string_view kRulesFolderMarker = ".brindlecot/rules/";

// 0 nothing to block, 1 tamper protect, 2 rule protect. command and path are
// the extracted (bounded) fields; tool is the request's tool name. Both are
// tested as written and with their path spellings normalised.
int CheckHardBlocks(std::string_view tool, std::string_view command, std::string_view path,
                    bool rule_write_enforcement);

// The data home as "/"-terminated text: BRINDLECOT_HOME (trailing "/" cut,
// one added), else HOME + "/.brindlecot/"; empty when neither is set.
std::string dataHomeAnchor();
// HOME, read once per process.
const std::string& getHome();

bool containsEnvAssignment(std::string_view command, std::string_view name);
bool containsSedInPlace(std::string_view command);
// "perl" followed by a flag word that edits in place (-i, -pi, -i.bak).
bool containsPerlInPlace(std::string_view command);
// Each word of text (split at blanks and shell separators, which stay as
// they are) with its path spelling made plain: quotes and backslash escapes
// removed, "~" (alone, before "/", at a word's start or after "=" or ":"),
// $HOME and ${HOME} as home, $BRINDLECOT_HOME and ${BRINDLECOT_HOME} as the
// data home (anchor without its final "/"), runs of "/" as one, "."
// segments dropped, "x/.." resolved, and a protected folder (the rules
// folder, the data home's keys/) written without its final "/" given one.
std::string NormalizePathSpellings(std::string_view text, std::string_view home,
                                   std::string_view anchor);
bool containsRedirectToRules(std::string_view command);
bool isShellTool(std::string_view tool);

namespace detail {
// False only when NormalizePathSpellings would return text unchanged (no
// quote, escape, "~" or "$", no "//", "/." or "./", no folder it completes),
// as for most commands: the engine's hot path then builds no copy.
bool needsNormalizing(std::string_view text);
// hay.find(needle, from), the same answer, for texts of any length: after
// kFindMissesBeforeScan places where only the first byte matched, the rest
// is scanned on the first two bytes sixteen places at a time (a megabyte
// of shell text full of a fragment's first letter cost millions of
// instructions per fragment).
inline constexpr int kFindMissesBeforeScan = 16;
size_t FindFrom(std::string_view hay, std::string_view needle, size_t from);
// CheckHardBlocks with the anchor and home given, so tests need not touch HOME.
int CheckHardBlocksWithAnchor(std::string_view anchor, std::string_view tool,
                              std::string_view command, std::string_view path,
                              bool rule_write_enforcement, std::string_view home = "");
}  // namespace detail

}  // namespace orv::goengine
