// The process reaper: lists the machine's processes from /proc, recognises
// this program's evaluation daemons and dashboard services by their command
// lines, and sorts them into candidates (competitors of the caller) and
// spared processes (the caller and its ancestors, the other build class,
// daemons of other workspaces). It terminates nothing: callers only learn
// whether a competitor runs. Stateless apart from patterns compiled once;
// every function is safe from any thread and reports failures as an empty
// listing, never as an error.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orv::procsweep {

// One listed process.
struct ProcInfo {
  int PID = 0;
  int PPID = 0;
  std::string Cmdline;  // the arguments joined by single blanks
  std::string Cwd;      // the working folder; empty when it cannot be read
};

// Where a scan reports. The scans of this build only call Info.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Info(std::string_view line) = 0;
  virtual void Warn(std::string_view line) = 0;
};

// What a scan found, each list in listing order.
struct Scan {
  std::vector<int> candidates;
  std::vector<int> spared;
};

using CmdlineFilter = std::function<bool(std::string_view cmdline)>;

// Every process with a non-empty command line that accept takes, by PID.
std::vector<ProcInfo> Enumerate(const CmdlineFilter& accept);
// One process as Enumerate lists it; nullopt when it would not be listed.
std::optional<ProcInfo> LookupProcess(int pid);

// The PID itself and its ancestors (at most 64 of them), walking up the
// listing until a process is not listed, a parent is 0, a loop, or PID 1.
std::set<int> CollectAncestorPids(int pid);

// Build classes: a development build never competes with a release build.
bool SelfIsDev();
bool exeLooksDev(std::string_view exe);
bool isDevClassCmdline(std::string_view cmdline);

// Role matchers over a command line.
bool hasOrvIdentity(std::string_view cmdline);
bool isWorker(std::string_view cmdline);
bool matchesOrvDaemon(std::string_view cmdline);
bool matchesOrvServe(std::string_view cmdline);

// The workspace hash of the first "--ns=<8 to 64 lower-case hex digits>"
// marker; empty when the command line has none.
std::string workspaceMarker(std::string_view cmdline);
// Whether a listed daemon serves the workspace: its marker names it, or,
// without a marker, its known working folder lies within root.
bool daemonBelongsTo(const ProcInfo& p, std::string_view workspace, std::string_view root);

// The other daemons of this build class serving the workspace (candidates).
// With a logger and candidates, one line names them.
Scan ReapStaleSiblingDaemons(std::string_view workspace, std::string_view root,
                             Logger* logger = nullptr);
// The other dashboard services of this build class (candidates).
Scan ReapStaleSiblingServes(Logger* logger = nullptr);

// Whether pid is a running daemon of this program and build class for the
// workspace, started from executable (when given) and, without a workspace
// marker, working within cwd.
bool IsWorkspaceDaemonPIDWithExecutable(int pid, std::string_view workspace, std::string_view cwd,
                                        std::string_view executable);

// "[<tag>] reaping <n> <noun>(s): <pids>" through Info, when there are PIDs.
void logKilled(Logger* logger, std::string_view tag, std::string_view noun,
               const std::vector<int>& pids);
// The PIDs in decimal joined by ", ".
std::string joinInts(const std::vector<int>& pids);

// The scans over a given listing, ancestor set and own build class.
std::set<int> ancestorsIn(const std::vector<ProcInfo>& listing, int pid);
Scan classifyDaemons(const std::vector<ProcInfo>& daemons, const std::set<int>& ancestors,
                     bool self_dev, std::string_view workspace, std::string_view root);
Scan classifyServes(const std::vector<ProcInfo>& serves, const std::set<int>& ancestors,
                    bool self_dev);

}  // namespace orv::procsweep
