// Where the program's files live: the user's home folder, the data home
// (normally ~/.brindlecot), the project root and every named file in them.
// No other code builds a path into these folders by itself. Every function
// reads the environment and the file system at the moment of the call and
// caches nothing; none creates a folder. All are safe from any thread.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orv::config {

// The user's home folder: BRINDLECOT_TEST_DIR, else HOME, else USERPROFILE,
// else the account's home folder; empty when none can be named.
// BRINDLECOT_HOME does not move it.
std::string Home();

// The data home: <BRINDLECOT_TEST_DIR>/.brindlecot, else BRINDLECOT_HOME
// itself, else <Home>/.brindlecot.
std::string Dir();

// The parts joined under Dir and cleaned; with no parts, Dir cleaned.
std::string PathOf(std::initializer_list<std::string_view> parts);
template <typename... Parts>
std::string Path(const Parts&... parts) {
  return PathOf({std::string_view(parts)...});
}

// The workspace this process serves: from ORV_PROJECT_CWD or the working
// folder, the outermost of at most 50 folders holding a .git folder, else
// the nearest holding .brindlecot or .claude, else the start folder.
std::string projectRoot();

// ORV_WORKSPACE_NS when it is 8 to 64 characters of [0-9a-f], else the first
// 12 hexadecimal digits of the SHA-256 of projectRoot.
std::string WorkspaceHash();

std::string DBPath();            // ORV_DB_PATH, else <data home>/rules.db
std::string DaemonSocketPath();  // ORV_DAEMON_SOCKET, else run/<hash>/evald.sock
std::string DaemonPIDPath();     // ORV_DAEMON_PID, else run/<hash>/evald.pid
std::string DaemonLogPath();     // ORV_DAEMON_LOG, else run/<hash>/evald.log
// ORV_SERVE_PID_PATH, else run/dev/servd.pid for a development runtime,
// else servd.pid.
std::string ServePidPath();

// <data home>/orv-eval-terminal: the marker that switches evaluation of the
// Grok clients' shell calls on or off.
std::string TerminalEvalFlagPath();
// <data home>/pending_audit.jsonl: calls no evaluator judged, imported by the
// daemon at its next start.
std::string PendingAuditPath();

// True when a Unix stream connection to path succeeds within 50 ms (closed
// at once); false for an empty path or any failure.
bool SocketIsLive(const std::string& path);

// The socket a client dials: ORV_DAEMON_SOCKET unchecked when set; else the
// workspace socket, unless it is dead and the legacy <data home>/evald.sock
// answers. Costs at most two 50 ms connection attempts.
std::string ResolveDaemonSocket();
// The same, handing over the connection of the liveness test that chose the
// path: *probe is that open connection (the caller closes it) when the path
// was found live, else -1 (ORV_DAEMON_SOCKET set, or nothing live). A client
// that talks on *probe connects once instead of twice.
std::string ResolveDaemonSocket(int* probe);

// The longest path a Unix socket can bind or dial (sun_path holds 108 bytes
// with the terminating NUL).
inline constexpr size_t kMaxSocketPathBytes = 107;

// An error naming the path when it is too long to be a Unix socket path, so
// a daemon or client fails with a clear message instead of in bind/connect.
[[nodiscard]] base::Status CheckSocketPath(std::string_view path);
// DaemonSocketPath and ResolveDaemonSocket, checked with CheckSocketPath.
[[nodiscard]] base::Result<std::string> DaemonSocketPathChecked();
[[nodiscard]] base::Result<std::string> ResolveDaemonSocketChecked();

// True for a development build or run: ORV_DEV=1, ORV_SOURCE_ENTRY set, a
// test executable, a script runtime (bun), or an executable under the
// build's scratch folder or the temporary folder.
bool DevRuntime();
// The executable half of DevRuntime: a test program's name, bun, or a path
// under the build's scratch folder or the temporary folder.
bool ExecutableLooksDev(std::string_view exe);
// True when the running executable is a test build.
bool RunningFromTestBinary();
// The program to start for child processes: ORV_BIN, else the running
// executable unless it is a test build (then a warning line on standard
// error), else "orv", resolved through PATH when started.
std::string ORVBinary();

// The AI agents' configuration files under the project root and the home
// folder, in a fixed order without repeats; none needs to exist.
std::vector<std::string> ConfigPaths();

// A session id names a file in session-rules/: 1 to 128 bytes of
// [A-Za-z0-9._-], not "." or "..", and no reserved device name as its stem.
bool ValidSessionRulesID(std::string_view id);
// <data home>/session-rules/<id>.rules and true; empty and false for an
// invalid id.
std::pair<std::string, bool> SessionRulesPath(std::string_view id);

}  // namespace orv::config
