// Small probes of the project and the machine that many commands share:
// the project's files, the programs on the PATH, and the running daemon
// and dashboard (each network probe bounded in time). None fails: a probe
// that finds nothing says so in its result. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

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

// ---- the runtime probes: each bounded in time ----

// The dashboard's fixed address as the probes see it (a dashboard started
// with another port counts as not running).
inline constexpr int kDashboardPort = 5599;
inline constexpr std::chrono::seconds kDashboardProbeTimeout{1};
inline constexpr std::chrono::seconds kDaemonDialTimeout{2};
inline constexpr std::chrono::seconds kDaemonExchangeTimeout{2};
// The most of the daemon's answer the probe reads: a metrics line is a few
// hundred bytes, and a socket that streams without end must not fill memory
// for the two seconds the exchange may last.
inline constexpr size_t kDaemonMaxReplyBytes = 65'536;

// (running, detail): a TCP connection to 127.0.0.1:5599 within 1 s, closed
// at once: "Running on http://127.0.0.1:5599", else "Not running (start
// with: orv serve)"; "Not running (port 5599 is held by another user)" when
// the listener there belongs to another user.
std::pair<bool, std::string> probeDashboard();

// (running, detail) of the workspace's daemon: its socket within 2 s, then
// the metrics exchange within 2 s more ("Running (pid N, uptime U, evals
// E)", "Running" for an answer that is not a JSON object, "Running (no
// metrics)" when the request cannot be sent). A socket that does not
// connect: "Running (pid N, no IPC)" when the PID record names a live
// process that is the recorded one (its birth token must match, so a
// reused PID is not taken for the daemon), else daemonOfflineDetail.
std::pair<bool, std::string> probeDaemon(bool dashboardRunning);

// Why the daemon does not answer, from the spawn-status record the
// dashboard service leaves (watchdog gave up, spawn failed, started but
// silent), or the plain advice when there is no record.
std::string daemonOfflineDetail(bool dashboardRunning);

// The stored "mode" of mode-state.json exactly as it stands (not checked,
// the re-arm time not applied); "on" when the file is missing, does not
// decode or the word is empty.
std::string readModeState();

// The daemon's PID from its PID record (first line, trimmed, a decimal
// integer with an optional sign); 0 when unreadable or not a number.
int64_t readDaemonPID();
int64_t readDaemonPIDAt(const std::string& path);
// The PID and the "birth=" start token of the PID record at path (empty
// when the record has none).
struct daemonPIDStamp {
  int64_t pid = 0;
  std::string birth;
};
daemonPIDStamp readDaemonPIDStampAt(const std::string& path);

// Milliseconds as "%ds" below a minute, "%dm" below an hour, else "%dh%dm".
std::string fmtUptime(int64_t ms);

// Resolves a bare program name the way the launcher resolves it when it
// starts the program (base::LookPath: the first executable regular file
// <PATH folder>/<name>), so a name that is found is one that would run;
// else the error "<%q of name>: not found in PATH".
[[nodiscard]] base::Result<std::string> lookPathImpl(const std::string& name);
// The program lookup the commands use; lookPathImpl unless replaced.
using LookPathFunc = base::Result<std::string> (*)(const std::string& name);
extern LookPathFunc lookPath;

// "%-12s %s %s": label and ":" padded to 12 characters, a tick or a cross,
// the detail, and a line feed.
void printStatusLine(std::ostream& out, std::string_view label, bool ok, std::string_view detail);

}  // namespace orv::cli
