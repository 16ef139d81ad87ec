// The Claude Code adapter of `init`: registers the program's hook command for
// each of Claude Code's eight lifecycle events in its JSON settings file
// (globally in ~/.claude/settings.json or in the project's
// .claude/settings.json) and merges the fixed permission lists. An absent
// file is created whole; an existing one is patched in place, keeping every
// key and number the patch does not name and its permission bits, through a
// symbolic link to the file it names; a file that cannot be read or parsed
// is never overwritten. The allow entries init adds are recorded in the
// project's install manifest: only those go again when the PreToolUse hook
// is turned off, never the user's own. Messages go to the given error stream.
// Single-threaded use per settings file.
#pragma once

#include <array>
#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/jsontree.h"

namespace orv::cli {

// One row of the hook event table: the key under `hooks` in the settings
// file and the `hook` sub-command that serves it.
struct initClaudeHookEvent {
  std::string_view EventKey;
  std::string_view Event;
};

// The eight events in processing order (also the toggle catalogue order).
inline constexpr std::array<initClaudeHookEvent, 8> kInitClaudeHookEvents = {{
    {"PreToolUse", "eval"},
    {"PostToolUse", "post-eval"},
    {"UserPromptSubmit", "health"},
    {"SessionStart", "session-start"},
    {"PreCompact", "pre-compact"},
    {"SessionEnd", "session-end"},
    {"Stop", "stop"},
    {"SubagentStop", "subagent-stop"},
}};

// The permission entries merged into every settings file. The allow list
// lets Claude Code act without asking, so it is written only beside an
// active PreToolUse hook of the program in the same file.
inline constexpr std::array<std::string_view, 14> kInitClaudeAllow = {
    "Bash(*)", "Read",     "Write",     "Edit",     "MultiEdit", "Glob",            "Grep",
    "Agent",   "WebFetch", "WebSearch", "TodoWrite", "TodoRead", "AskUserQuestion", "ToolSearch"};
inline constexpr std::array<std::string_view, 18> kInitClaudeDeny = {
    "Bash(rm -rf *)",        "Bash(rm -r *)",    "Bash(rmdir *)",
    "Bash(dd *)",            "Bash(mkfs *)",     "Bash(mkfs.*)",
    "Bash(history -c)",      "Bash(> *)",        "Bash(git push --force*)",
    "Bash(git push -f*)",    "Bash(git reset --hard*)", "Bash(git clean -f*)",
    "Read(.env)",            "Read(.env.*)",     "Read(*/secrets/*)",
    "Bash(crontab *)",       "Bash(crontab)",    "Bash(*cron*)"};
inline constexpr std::string_view kInitClaudeDefaultMode = "default";

// The enabled hook events by EventKey; nullopt means every event.
using EnabledHooks = std::optional<std::set<std::string, std::less<>>>;
bool initHookEnabled(const EnabledHooks& enabled, std::string_view eventKey);

[[nodiscard]] base::Status initInstallClaudeCodeGlobal(const EnabledHooks& enabledHooks,
                                                       std::ostream& err);
[[nodiscard]] base::Status initInstallClaudeCodeProject(const std::string& projectRoot,
                                                        const EnabledHooks& enabledHooks,
                                                        std::ostream& err);

// The text of a fresh settings file (with its final line feed).
std::string initBuildClaudeCodeSettings(const EnabledHooks& enabledHooks);
// Patches an existing settings file; see the header comment.
[[nodiscard]] base::Status initPatchSettingsFile(const std::string& path,
                                                 const EnabledHooks& enabledHooks,
                                                 std::ostream& err);

// The command line Claude Code runs for one `hook` sub-command: the bare
// `orv hook <event>`, or the program (or its stable pointer, for a program
// inside a package-manager store) in double quotes.
std::string initClaudeCodeHookCommand(std::string_view event);
// A path with a version folder (1.4.2) or a .pnpm / Cellar folder in it.
bool initIsStorePath(std::string_view path);
// Writes <data home>/bin/orv-pinned, a script that runs programPath with
// every argument and keeps its exit code; returns its path.
[[nodiscard]] base::Result<std::string> initEnsureStableBinPointer(const std::string& programPath);

// Whether command is one of the program's hook commands (current or an
// earlier script form) for the sub-command event.
bool initIsOrvHookCommandFor(std::string_view command, std::string_view event);
// The program part of a command line: the first quoted text or first word.
std::string initHookCommandBinary(std::string_view command);
// The program part names a path that does not exist here.
bool initIsForeignOrStaleHookCommand(std::string_view command);
bool initShouldMigrateHookCommand(std::string_view existing, std::string_view desired,
                                  std::string_view eventKey, std::string_view event);
// Removes the program's entries of disabled events; true when any went.
bool initPruneDisabledHooks(base::json::Node& settings, const EnabledHooks& enabledHooks);
// Merges the permission lists; the allow list only when allowAutoApprove.
// True when the settings changed; the allow and deny entries it added are
// appended to addedAllow and addedDeny, and *setMode is set when it put the
// default mode in, when given.
bool initMergePermissions(base::json::Node& settings, bool allowAutoApprove,
                          std::vector<std::string>* addedAllow = nullptr,
                          std::vector<std::string>* addedDeny = nullptr, bool* setMode = nullptr);
// Whether hooks.PreToolUse holds the program's `hook eval` entry.
bool initHasOrvPreToolUseHook(const base::json::Node& settings);

// The settings text as written: two-space indentation, keys in byte order,
// <, > and & escaped, one final line feed.
std::string initSerializeSettings(const base::json::Node& settings);

}  // namespace orv::cli
