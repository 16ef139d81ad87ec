// Whether Claude Code is told to run the program's hook: which of its JSON
// settings layers (the user's ~/.claude/settings.json, a project's
// .claude/settings.json and the settings.local.json beside it) registers
// `orv hook eval` for PreToolUse, and, for any client with the same settings
// shape, whether an event runs a given hook sub-command. Nothing here writes
// or reports an error: a missing, unreadable or malformed file simply does
// not register the hook. Safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace orv::config {

struct HookWiring {
  bool UserWired = false;     // ~/.claude/settings.json registers the hook
  bool ProjectWired = false;  // the project settings file registers it
  bool LocalWired = false;    // the project's settings.local.json registers it
  // The file FindSettingsFile found (the user's file when no project file
  // exists; empty when none), set even when it cannot be read.
  std::string ProjectSettingsPath;
  std::string LocalSettingsPath;  // set only when LocalWired
};

HookWiring CheckHookWiring(const std::string& start);
// The nearest .claude/settings.json walking up from start (never the home
// folder or above), else the user's file when it exists, else empty.
std::string FindSettingsFile(const std::string& start);
// The folder holding the nearest .claude/settings.json, else the one holding
// the nearest .brindlecot/config.toml (same walk), else empty.
std::string FindProjectRoot(const std::string& start);
// Whether hooks[event] of a settings text holds, anywhere among its string
// values, a command running `orv hook <sub>`.
bool RegistersOrvHook(std::string_view text, std::string_view event, std::string_view sub);

// ---- helpers, exposed for their own tests ----
// Some hooks.PreToolUse[].hooks[].command matches the hook-eval pattern.
bool settingsRegistersOrvHook(std::string_view text);
// The text without // and /* */ comments (outside strings) and without
// commas that only white space separates from a closing } or ].
std::string stripJSONC(std::string_view text);
// The first existing <dir>/<rel> walking up at most 50 folders from start,
// stopping at the home folder; empty when none.
std::string walkUpFor(const std::string& start, std::string_view rel);
std::string absOrSelf(std::string_view path);
bool samePath(std::string_view a, std::string_view b);
// Every string value inside v (object values and array elements, to any
// depth; object keys are not values), in document order.
std::vector<std::string> collectStringLeaves(const base::json::OrderedJson& v);

}  // namespace orv::config
