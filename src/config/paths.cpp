/*
 * Builds every path the program uses from environment overrides, falling back to the data home,
 * the user's home and the project root. The project root comes from walking upward from the start
 * folder. Its hash names the per-workspace run folder that holds the daemon's socket, PID and log.
 * Socket helpers dial the daemon's socket briefly to find a live one. Other helpers detect
 * development or test executables, list agent config files and check session ids. Only projectRoot
 * keeps state: a mutex-guarded memo, used only in processes that end after one call.
 */
#include "config/paths.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/platform.h"
#include "base/socket.h"
#include "base/text.h"

namespace orv::config {

namespace {

// Folders walked upward from the start folder, the start folder included.
constexpr int kMaxWalkLevels = 50;
constexpr auto kLiveProbeTimeout = std::chrono::milliseconds(50);
// Upper bound on a session id's length, checked before its characters.
constexpr size_t kMaxSessionIDBytes = 128;

// Names the operating system reserves for devices; refused as a stem.
constexpr std::array<std::string_view, 22> kReservedDeviceNames = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

// CMake's scratch folder, where the build compiles and runs its probe programs.
constexpr std::string_view kBuildScratchFolder = "/cmakefiles/";

// An unset and an empty variable both give the fallback.
std::string EnvOr(const char* name, const std::string& fallback) {
  std::string v = base::Getenv(name);
  return v.empty() ? fallback : v;
}

// An empty string passes; callers check the length themselves.
bool IsLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// True when path is folder itself or lies inside it.
bool Within(std::string_view path, std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  // Trailing slashes are dropped except from "/" itself, so "/tmp/" is compared as "/tmp".
  if (folder.empty()) return false;
  if (!path.starts_with(folder)) return false;
  // The byte after the prefix must be a separator: "/tmpx" is not within "/tmp", but "/tmp/x" is;
  // "/" contains every absolute path.
  return path.size() == folder.size() || path[folder.size()] == '/' || folder == "/";
}

}  // namespace

std::string Home() {
  // The first non-empty variable wins, so BRINDLECOT_TEST_DIR beats HOME.
  for (const char* name : {"BRINDLECOT_TEST_DIR", "HOME", "USERPROFILE"}) {
    std::string v = base::Getenv(name);
    if (!v.empty()) return v;
  }
  return base::UserHomeDir();
}

std::string Dir() {
  std::string test_dir = base::Getenv("BRINDLECOT_TEST_DIR");
  // The test folder overrides BRINDLECOT_HOME too.
  if (!test_dir.empty()) return base::JoinPath(test_dir, ".brindlecot");
  std::string home = base::Getenv("BRINDLECOT_HOME");
  if (!home.empty()) return home;
  return base::JoinPath(Home(), ".brindlecot");
}

std::string PathOf(std::initializer_list<std::string_view> parts) {
  std::string out = base::CleanPath(Dir());
  for (std::string_view p : parts) out = base::JoinPath(out, p);
  return out;
}

namespace {

// The project root for start, and whether a marker folder decided it (when
// none did, start itself is the root, and a folder made later may change
// that).
std::pair<std::string, bool> findProjectRoot(const std::string& start) {
  // The outermost repository within reach wins, so a nested repository
  // (a vendored checkout, a submodule folder) resolves to its enclosing one.
  std::string outermost_git;
  // The first walk never stops at a .git folder; each hit overwrites the last, so the highest one
  // wins. Example: /a/.git and /a/b/.git from /a/b/c give /a.
  std::string dir = start;
  for (int i = 0; i < kMaxWalkLevels; ++i) {
    if (base::IsDir(base::JoinPath(dir, ".git"))) outermost_git = dir;
    std::string parent = base::DirName(dir);
    // DirName of the file system root returns the root itself, which ends the walk.
    if (parent == dir) break;
    dir = std::move(parent);
  }
  if (!outermost_git.empty()) return {outermost_git, true};
  dir = start;
  // Searched only when no .git folder was in reach, so a nearer .brindlecot never beats a
  // repository further up.
  for (int i = 0; i < kMaxWalkLevels; ++i) {
    if (base::IsDir(base::JoinPath(dir, ".brindlecot")) ||
        base::IsDir(base::JoinPath(dir, ".claude"))) {
      return {dir, true};
    }
    std::string parent = base::DirName(dir);
    if (parent == dir) break;
    dir = std::move(parent);
  }
  return {start, false};
}

}  // namespace

std::string projectRoot() {
  std::string start = base::Getenv("ORV_PROJECT_CWD");
  if (start.empty()) {
    char buf[4096];
    // A failed getcwd, including a working folder longer than the buffer, gives an empty root.
    if (::getcwd(buf, sizeof buf) == nullptr) return "";
    start = buf;
  }
  // Other processes redo the walk on every call.
  if (!base::ProcessEndsAfterCall()) return findProjectRoot(start).first;
  // A hook call asks for the root several times (its settings, the
  // daemon's socket, the mode): a root that a marker folder decided is
  // looked up once for the folder it starts from. One that none decided is
  // looked up again, since the call itself may make a data home above it.
  static std::mutex mu;
  static std::string memo_start, memo_root;
  std::lock_guard lock(mu);
  // The memo is keyed on the start folder; an empty memo_start means nothing is cached yet.
  if (!memo_start.empty() && memo_start == start) return memo_root;
  auto [root, decided] = findProjectRoot(start);
  if (decided) {
    memo_start = start;
    memo_root = root;
  }
  return root;
}

std::string WorkspaceHash() {
  std::string ns = base::Getenv("ORV_WORKSPACE_NS");
  // A value outside the rules, such as uppercase hex or 7 characters, is ignored and the root's
  // hash is used.
  if (ns.size() >= 8 && ns.size() <= 64 && IsLowerHex(ns)) return ns;
  return base::Sha256Hex(projectRoot()).substr(0, 12);
}

std::string DBPath() { return EnvOr("ORV_DB_PATH", Path("rules.db")); }

std::string DaemonSocketPath() {
  std::string v = base::Getenv("ORV_DAEMON_SOCKET");
  // The workspace hash gives each project root its own folder, so daemons of different projects
  // get different sockets.
  return v.empty() ? Path("run", WorkspaceHash(), "evald.sock") : v;
}

std::string DaemonPIDPath() {
  std::string v = base::Getenv("ORV_DAEMON_PID");
  return v.empty() ? Path("run", WorkspaceHash(), "evald.pid") : v;
}

std::string DaemonLogPath() {
  std::string v = base::Getenv("ORV_DAEMON_LOG");
  return v.empty() ? Path("run", WorkspaceHash(), "evald.log") : v;
}

std::string ServePidPath() {
  std::string v = base::Getenv("ORV_SERVE_PID_PATH");
  if (!v.empty()) return v;
  // A development build never touches the PID file of an installed service.
  if (DevRuntime()) return Path("run", "dev", "servd.pid");
  return Path("servd.pid");
}

namespace {

// The liveness test's connection to path, or -1.
int probeSocket(const std::string& path) {
  // An empty path is refused without dialing.
  if (path.empty()) return -1;
  auto fd = base::DialUnix(path, kLiveProbeTimeout);
  return fd ? *fd : -1;
}

}  // namespace

bool SocketIsLive(const std::string& path) {
  const int fd = probeSocket(path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string ResolveDaemonSocket() {
  int probe = -1;
  std::string path = ResolveDaemonSocket(&probe);
  // The convenience form only needs the path, so the probe connection is closed here.
  if (probe >= 0) ::close(probe);
  return path;
}

std::string ResolveDaemonSocket(int* probe) {
  *probe = -1;
  // An explicit socket is returned without dialing, so *probe stays -1.
  if (!base::Getenv("ORV_DAEMON_SOCKET").empty()) return DaemonSocketPath();
  std::string workspace = DaemonSocketPath();
  // The assignment inside the test keeps the open connection for the caller.
  if ((*probe = probeSocket(workspace)) >= 0) return workspace;
  std::string legacy = Path("evald.sock");
  // The legacy path is dialed only when it differs from the workspace path, so one path is never
  // tried twice.
  if (legacy != workspace && (*probe = probeSocket(legacy)) >= 0) return legacy;
  // With nothing live, the workspace path is returned even though dead.
  return workspace;
}

base::Status CheckSocketPath(std::string_view path) {
  // Exactly 107 bytes passes; 108 fails.
  if (path.size() <= kMaxSocketPathBytes) return base::Ok();
  return base::Fail(base::KindErrorf(
      base::kInvalid,
      "socket path {} is {} bytes, longer than the {} bytes a Unix socket path may have; "
      "set BRINDLECOT_HOME or ORV_DAEMON_SOCKET to a shorter path",
      base::Quote(path), path.size(), kMaxSocketPathBytes));
}

base::Result<std::string> DaemonSocketPathChecked() {
  std::string p = DaemonSocketPath();
  if (auto st = CheckSocketPath(p); !st) return base::FailWrap(st.error(), "config.DaemonSocketPath");
  return p;
}

base::Result<std::string> ResolveDaemonSocketChecked() {
  std::string p = ResolveDaemonSocket();
  if (auto st = CheckSocketPath(p); !st) {
    return base::FailWrap(st.error(), "config.ResolveDaemonSocket");
  }
  return p;
}

std::string TerminalEvalFlagPath() { return Path("orv-eval-terminal"); }
std::string PendingAuditPath() { return Path("pending_audit.jsonl"); }

bool DevRuntime() {
  // Either environment switch decides before the executable is looked at.
  if (base::Getenv("ORV_DEV") == "1" || !base::Getenv("ORV_SOURCE_ENTRY").empty()) return true;
  const std::string exe = base::SelfExecutable();
  // An executable path that cannot be found counts as not development.
  if (exe.empty()) return false;
  return ExecutableLooksDev(exe);
}

bool ExecutableLooksDev(std::string_view exe) {
  const std::string lower = base::ToLower(exe);
  const std::string name = base::ToLower(base::BaseName(exe));
  // Names are lowercased first, so "Foo_TEST" counts as a test program.
  if (name.ends_with(".test") || name.ends_with("_test") || name == "bun" || name == "bun.exe") {
    return true;
  }
  // The path is lowercased too, so "/CMakeFiles/" matches.
  if (lower.find(kBuildScratchFolder) != std::string::npos) return true;
  // TMPDIR unset or empty falls back to "/tmp"; both sides are lowercased before Within compares
  // them.
  const std::string tmp = base::ToLower(EnvOr("TMPDIR", "/tmp"));
  return !tmp.empty() && Within(lower, tmp);
}

bool RunningFromTestBinary() {
  const std::string exe = base::SelfExecutable();
  if (exe.empty()) return false;
  // Unlike ExecutableLooksDev, the name is not lowercased, and bun and the temporary folder do not
  // count.
  const std::string name = base::BaseName(exe);
  // GoogleTest programs of this build are named <package>_test.
  if (name.ends_with(".test") || name.ends_with("_test")) return true;
  return base::ToLower(exe).find(kBuildScratchFolder) != std::string::npos;
}

std::string ORVBinary() {
  std::string bin = base::Getenv("ORV_BIN");
  if (!bin.empty()) return bin;
  const std::string exe = base::SelfExecutable();
  // When the running executable cannot be found, "orv" is returned without a warning.
  if (!exe.empty()) {
    if (!RunningFromTestBinary()) return exe;
    std::fprintf(stderr,
                 "orv: ORVBinary: refusing to return test binary %s as orv path; using PATH "
                 "fallback \"orv\"\n",
                 base::Quote(exe).c_str());
  }
  return "orv";
}

std::vector<std::string> ConfigPaths() {
  const std::string r = projectRoot();
  const std::string h = Home();
  // Project files come before home files; when the root equals the home folder, some entries
  // repeat.
  const std::string candidates[] = {
      base::JoinPath(r, ".claude", "settings.json"),
      base::JoinPath(r, ".claude", "settings.local.json"),
      base::JoinPath(r, ".claude", "keybindings.json"),
      base::JoinPath(r, ".mcp.json"),
      base::JoinPath(r, ".cursor", "mcp.json"),
      base::JoinPath(r, ".vscode", "mcp.json"),
      base::JoinPath(r, ".codex", "config.toml"),
      base::JoinPath(r, ".gemini", "settings.json"),
      base::JoinPath(h, ".claude.json"),
      base::JoinPath(h, ".claude", "settings.json"),
      base::JoinPath(h, ".codex", "config.toml"),
      base::JoinPath(h, ".gemini", "settings.json"),
  };
  std::vector<std::string> out;
  for (const std::string& c : candidates) {
    // A repeat keeps only its first position.
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  }
  return out;
}

bool ValidSessionRulesID(std::string_view id) {
  // Length and the dot names are checked before any character.
  if (id.empty() || id.size() > kMaxSessionIDBytes || id == "." || id == "..") return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  // The stem runs to the first dot, or the whole id without one: "CON.txt" gives "con" and is
  // refused; "com10" is allowed.
  const std::string stem = base::ToLower(id.substr(0, id.find('.')));
  return std::find(kReservedDeviceNames.begin(), kReservedDeviceNames.end(), stem) ==
         kReservedDeviceNames.end();
}

std::pair<std::string, bool> SessionRulesPath(std::string_view id) {
  if (!ValidSessionRulesID(id)) return {"", false};
  // The ".rules" suffix is added here; the check above has already refused "." and "..".
  return {Path("session-rules", std::string(id) + ".rules"), true};
}

}  // namespace orv::config
