/*
 * Finds this program's daemon and dashboard-service processes in the process listing and sorts
 * them into candidates and spared PIDs. A scan first builds the caller's ancestor set from a full
 * listing, then lists only processes whose command line passes a role matcher. Each listed process
 * is then tested against the ancestor set and the caller's build class; daemons are also tested
 * for workspace ownership. IsWorkspaceDaemonPIDWithExecutable applies the same tests to a single
 * PID and adds an executable check.
 */
#include "procsweep/procsweep.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <unistd.h>

#include <map>

#include "base/platform.h"
#include "base/text.h"
#include "config/paths.h"

namespace orv::procsweep {

namespace {

// Parents walked up from a PID at most; a corrupt chain stops here.
constexpr int kMaxAncestorDepth = 64;

// The name of CMake's scratch folder and the name endings of this build's
// test programs: a command line that holds them runs a development build.
constexpr std::string_view kScratchFolderName = "CMakeFiles";
// A suffix counts when a blank follows it or the command line ends with it, so both "x_test --v"
// and "/bin/x.test" are development builds.
constexpr std::string_view kTestProgramSuffixes[] = {"_test", ".test"};

const RE2& markerPattern() {
  // Upper-case hex does not match, and a run of more than 64 hex digits yields only its first 64.
  static const RE2 re(R"(--ns=([a-f0-9]{8,64}))");
  return re;
}
const RE2& orvAtEndPattern() {
  // The word boundary keeps "xorv" at the end from counting; the text is lower-cased before this
  // is applied.
  static const RE2 re(R"(\borv$)");
  return re;
}
const RE2& bunWordPattern() {
  static const RE2 re(R"(\bbun\b)");
  return re;
}
const RE2& tsScriptPattern() {
  // The extension must be followed by whitespace, the end or a quote, so "app.tsx" does not count.
  static const RE2 re(R"(\.ts(\s|$|['"]))");
  return re;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

bool partialMatch(std::string_view s, const RE2& re) {
  return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), re);
}

// Lower case with back slashes turned into slashes.
std::string normalised(std::string_view s) {
  std::string out = base::ToLower(s);
  for (char& c : out) {
    // Back slashes are turned into slashes so that Windows-style paths meet the same "/orv" and
    // path tests.
    if (c == '\\') c = '/';
  }
  return out;
}

bool cwdWithin(std::string_view cwd, std::string_view root) {
  // A working folder the kernel reports with a " (deleted)" suffix never lies within root.
  if (root.empty() || cwd.empty() || cwd.ends_with(" (deleted)")) return false;
  if (cwd == root) return true;
  // The slash check keeps root "/a/b" from claiming "/a/bc" while "/a/b/c" still counts.
  return cwd.size() > root.size() && cwd.starts_with(root) && cwd[root.size()] == '/';
}

bool sameExecutable(const ProcInfo& p, std::string_view executable) {
  const std::string cmd = normalised(p.Cmdline);
  const std::string path = normalised(executable);
  const size_t slash = path.rfind('/');
  const std::string_view last =
      slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  // For executable "/opt/x/bin/orv" the last part is "orv", so a command line holding either the
  // full path or that bare name counts as the same executable.
  if (contains(cmd, path) || (!last.empty() && contains(cmd, last))) return true;
  // A program started through a link (a PATH entry pointing into an install
  // folder) names the link, not the recorded file; /proc knows the file.
  auto exe = base::ProcessExecutable(p.PID);
  // This compares the raw path, unlike the normalised tests above.
  return exe && *exe == executable;
}

}  // namespace

std::set<int> ancestorsIn(const std::vector<ProcInfo>& listing, int pid) {
  std::set<int> out{pid};
  std::map<int, int> parents;
  // For a duplicated PID, the last entry in the listing decides its parent.
  for (const ProcInfo& p : listing) parents[p.PID] = p.PPID;
  int cur = pid;
  for (int i = 0; i < kMaxAncestorDepth; ++i) {
    auto it = parents.find(cur);
    if (it == parents.end()) break;
    const int parent = it->second;
    // A parent of 0 or one already collected ends the walk, which stops cycles.
    if (parent == 0 || out.contains(parent)) break;
    out.insert(parent);
    // PID 1 is added but not walked further; for example, the chain 50→40→1 gives {50, 40, 1}.
    if (parent <= 1) break;
    cur = parent;
  }
  return out;
}

// Passing a null filter lists every process, which the walk needs to reach every parent.
std::set<int> CollectAncestorPids(int pid) { return ancestorsIn(Enumerate(nullptr), pid); }

bool SelfIsDev() { return config::DevRuntime(); }

bool exeLooksDev(std::string_view exe) { return config::ExecutableLooksDev(exe); }

bool isDevClassCmdline(std::string_view cmdline) {
  if (contains(cmdline, "cli.ts") || contains(cmdline, "CLI.TS") || contains(cmdline, "serve-dev")) {
    return true;
  }
  const std::string slashed = "/" + std::string(kScratchFolderName);
  const std::string backslashed = "\\" + std::string(kScratchFolderName);
  if (contains(cmdline, slashed) || contains(cmdline, backslashed)) return true;
  for (std::string_view suffix : kTestProgramSuffixes) {
    if (contains(cmdline, std::string(suffix) + " ") || cmdline.ends_with(suffix)) return true;
  }
  // Both tests must hold, so "bun x.ts" is a development build, while "bun x.js" or "run x.ts" on
  // its own is not.
  return partialMatch(cmdline, bunWordPattern()) && partialMatch(cmdline, tsScriptPattern());
}

bool hasOrvIdentity(std::string_view cmdline) {
  const std::string c = normalised(cmdline);
  // A program started by its bare name from a shell has "orv" as its first
  // argument, with no folder before it and no blank in front.
  return contains(c, "/orv") || contains(c, " orv ") || c.starts_with("orv ") ||
         partialMatch(c, orvAtEndPattern()) || contains(c, "cli.ts");
}

bool isWorker(std::string_view cmdline) {
  return contains(cmdline, "--ffi-worker") || contains(cmdline, "audit-worker") ||
         contains(cmdline, "orv-eval-server");
}

bool matchesOrvDaemon(std::string_view cmdline) {
  // Workers and --lsp processes are rejected even when their command line contains "daemon".
  if (isWorker(cmdline) || contains(cmdline, "--lsp")) return false;
  if (!contains(cmdline, "daemon")) return false;
  return hasOrvIdentity(cmdline);
}

bool matchesOrvServe(std::string_view cmdline) {
  if (isWorker(cmdline) || contains(cmdline, "--lsp")) return false;
  if (!contains(cmdline, "serve")) return false;
  return hasOrvIdentity(cmdline);
}

std::string workspaceMarker(std::string_view cmdline) {
  std::string hash;
  if (!RE2::PartialMatch(re2::StringPiece(cmdline.data(), cmdline.size()), markerPattern(),
                         &hash)) {
    return "";
  }
  return hash;
}

bool daemonBelongsTo(const ProcInfo& p, std::string_view workspace, std::string_view root) {
  const std::string marker = workspaceMarker(p.Cmdline);
  // A marker takes precedence: a daemon whose marker names another workspace is spared even if its
  // folder lies within root.
  if (!marker.empty()) return marker == workspace;
  return cwdWithin(p.Cwd, root);
}

Scan classifyDaemons(const std::vector<ProcInfo>& daemons, const std::set<int>& ancestors,
                     bool self_dev, std::string_view workspace, std::string_view root) {
  Scan s;
  for (const ProcInfo& p : daemons) {
    // All three tests must hold; for example, a release daemon seen by a development caller is
    // spared.
    const bool compete = !ancestors.contains(p.PID) && isDevClassCmdline(p.Cmdline) == self_dev &&
                         daemonBelongsTo(p, workspace, root);
    (compete ? s.candidates : s.spared).push_back(p.PID);
  }
  return s;
}

Scan classifyServes(const std::vector<ProcInfo>& serves, const std::set<int>& ancestors,
                    bool self_dev) {
  Scan s;
  for (const ProcInfo& p : serves) {
    // PID 1 is never a candidate, even when it is missing from the ancestor set.
    const bool compete =
        p.PID != 1 && !ancestors.contains(p.PID) && isDevClassCmdline(p.Cmdline) == self_dev;
    (compete ? s.candidates : s.spared).push_back(p.PID);
  }
  return s;
}

Scan ReapStaleSiblingDaemons(std::string_view workspace, std::string_view root, Logger* logger) {
  // The caller's own PID is always in this set, so the caller never lists itself as a candidate.
  const std::set<int> ancestors = CollectAncestorPids(int(::getpid()));
  const std::vector<ProcInfo> daemons = Enumerate(matchesOrvDaemon);
  Scan s = classifyDaemons(daemons, ancestors, SelfIsDev(), workspace, root);
  if (logger != nullptr && !s.candidates.empty()) {
    // Candidates are only named in the log; nothing is signalled here.
    logger->Info("[daemon] refusing PID-only reap for candidate(s): " + joinInts(s.candidates));
  }
  return s;
}

Scan ReapStaleSiblingServes(Logger* logger) {
  const std::set<int> ancestors = CollectAncestorPids(int(::getpid()));
  const std::vector<ProcInfo> serves = Enumerate(matchesOrvServe);
  Scan s = classifyServes(serves, ancestors, SelfIsDev());
  logKilled(logger, "serve", "sibling serve", s.candidates);
  return s;
}

bool IsWorkspaceDaemonPIDWithExecutable(int pid, std::string_view workspace, std::string_view cwd,
                                        std::string_view executable) {
  // PIDs 0, 1 and negative values are refused before /proc is read.
  if (pid <= 1) return false;
  auto p = LookupProcess(pid);
  if (!p || !matchesOrvDaemon(p->Cmdline)) return false;
  if (isDevClassCmdline(p->Cmdline) != SelfIsDev()) return false;
  // An empty executable skips this check.
  if (!executable.empty() && !sameExecutable(*p, executable)) return false;
  const std::string marker = workspaceMarker(p->Cmdline);
  // This is the same precedence as daemonBelongsTo, with cwd in place of root.
  if (!marker.empty()) return marker == workspace;
  return cwdWithin(p->Cwd, cwd);
}

void logKilled(Logger* logger, std::string_view tag, std::string_view noun,
               const std::vector<int>& pids) {
  if (logger == nullptr || pids.empty()) return;
  logger->Info(fmt::format("[{}] reaping {} {}(s): {}", tag, pids.size(), noun, joinInts(pids)));
}

std::string joinInts(const std::vector<int>& pids) {
  std::string out;
  for (size_t i = 0; i < pids.size(); ++i) {
    // {3, 17} gives "3, 17"; an empty list gives "".
    if (i > 0) out += ", ";
    out += std::to_string(pids[i]);
  }
  return out;
}

}  // namespace orv::procsweep
