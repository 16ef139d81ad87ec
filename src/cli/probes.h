// Small probes of the project and the machine that many commands share.
// Each is a plain function of the file system; none fails: a probe that
// finds nothing says so with an empty result.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace orv::cli {

// Folders looked at, the start included, when searching upwards for a project.
inline constexpr int kMaxProjectSearchDepth = 50;

// The nearest `.brindlecot/rules` folder, looking in folder itself first and
// then in each parent, at most kMaxProjectSearchDepth folders, stopping at
// the file-system root. Empty when there is none (or folder is empty).
std::string findRulesDir(const std::string& folder);

// The nearest `.brindlecot/config.toml` that exists (anything stat can
// see), with the walk of findRulesDir. Empty when there is none.
std::string findConfigFile(const std::string& folder);

// (wired, detail) of the Claude Code hook wiring seen from folder: the first
// settings layer that registers the PreToolUse hook (the user's file as
// "~/.claude/settings.json — global", else the project or local file's
// path); otherwise why not, depending on whether a settings file exists.
std::pair<bool, std::string> checkHookWiringGo(const std::string& folder);

// (count, problem): the store's rules when it exists, opens and holds any;
// else the rule headers of the rules folder above folder (0 and "error
// scanning rules: <error>" when the walk fails); else 0. The store is closed
// again, and a missing one is not created.
std::pair<int64_t, std::string> countRules(const std::string& folder);

}  // namespace orv::cli
