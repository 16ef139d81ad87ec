// Small probes of the project and the machine that many commands share.
// Each is a plain function of the file system; none fails: a probe that
// finds nothing says so with an empty result.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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

// How long probeCmdOutput lets a program run, and how long it keeps
// reading after the kill.
inline constexpr std::chrono::seconds kProbeCmdLimit{2};
inline constexpr std::chrono::milliseconds kProbeCmdGrace{200};

// (standard output, exit code) of program run with args under
// kProbeCmdLimit: the code on a normal exit, -1 with the output so far on
// time-out or a signal, -1 and no output when it cannot be started. The
// program is looked up on PATH when it has no '/'.
std::pair<std::string, int> probeCmdOutput(const std::string& program,
                                           const std::vector<std::string>& args);

// The version an orv executable reports: its `--version` output on exit
// code 0, trimmed, without a leading "orv" (any case), blanks and an
// optional "v", cut at the first blank; empty in every other case. It runs
// the file, so callers pass only executables they trust.
std::string probeOrvVersion(const std::string& executable);

// The first 12 lower-case hexadecimal digits of the SHA-256 of the home
// folder path: the workspace a daemon started from the home folder serves.
std::string probeDesktopHomeNamespace();

}  // namespace orv::cli
