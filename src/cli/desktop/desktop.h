// `orv desktop`: starts the companion desktop app. Before the launch it
// makes sure the workspace's daemon runs from a released ("stamped") copy
// of the program: when a shipped copy exists and the live daemon is a
// development build or runs from a source tree, that daemon is stopped and
// one is started from the shipped copy. Then it leaves the
// desktop-open.stamp that lets the app's first page loads through the
// dashboard without the token, launches the app detached with ORV_BIN
// naming the shipped copy, and opens the dashboard's /terminal page once a
// dashboard port answers.
//
// Every operating-system query, the daemon and browser operations and the
// launch go through desktopOps, so tests exchange any of them. Candidate
// copies of the program are run (for their version) only when they are
// regular files owned by the user or root and writable by nobody else.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "cmdline/command.h"

namespace orv::cli {

// One discovered installation of the app.
struct desktopInstall {
  std::string Kind;      // "binary", "desktop-file", "app" or "flatpak"
  std::string Path;      // the executable, the entry file, the bundle or the application id
  std::string ExecPath;  // what is started
};

// One copy of the program found on the machine.
struct desktopOrvBin {
  std::string Path;
  std::string Version;  // empty when it reports none
};

// What is known of the live daemon.
struct desktopDaemonInfo {
  bool running = false;
  std::string version;
  std::string executable;
  int64_t pid = 0;
};

// The exchangeable operations; desktopDefaultOps gives the real ones.
struct desktopOps {
  std::function<std::string()> home;
  std::function<std::string(const std::string& executable)> probeVersion;
  std::function<base::Status(std::ostream& out)> stopDaemon;
  std::function<base::Status(const std::string& executable)> startDaemon;
  // (opened, reason)
  std::function<std::pair<bool, std::string>(const std::string& url)> openURL;
  std::function<std::optional<int>()> probePort;
  std::function<base::Status(const desktopInstall&, const std::string& shipped)> launch;
  std::function<desktopDaemonInfo()> readDaemon;
  std::function<bool()> flatpakAvailable;
  std::function<base::FileStat(const std::string& path)> stat;
  std::function<base::Result<std::string>(const std::string& path)> readFile;
  // (output, exit code) of a program run with arguments.
  std::function<std::pair<std::string, int>(const std::string& program,
                                            const std::vector<std::string>& args)>
      cmdOutput;
  // The program lookup by name; empty when not found.
  std::function<std::string(const std::string& name)> lookPath;
};
desktopOps desktopDefaultOps();

inline constexpr std::string_view kDesktopEntryName = "brindlecot-desktop.desktop";
inline constexpr std::string_view kDesktopFlatpakID = "com.brindlecot.Desktop";
inline constexpr int kDesktopFirstPort = 5599;
inline constexpr int kDesktopLastPort = 5610;

// A development version: blank, "0.0.0-dev", or containing "-dev".
bool desktopIsDevVersion(std::string_view version);
// A desktop build tree, letters and separators folded.
bool desktopIsWorkspaceBuild(std::string_view path);
// The maker's source trees (letter case kept) or a desktop build tree.
bool desktopIsMonorepoPath(std::string_view path);
// Words of an Exec value: blanks split, quotes group, no escapes.
std::vector<std::string> desktopSplitExec(std::string_view text);
// The program of a desktop entry's first usable Exec= line: not a field
// code, not "env", not an assignment; empty when none.
std::string desktopParseDesktopExec(std::string_view content);
// A file the launcher may run: a regular file owned by this user or root,
// not writable by group or others.
bool desktopTrustedExecutable(const base::FileStat& st);

// The installation (desktop entries, installed launchers, Flatpak), or
// the error "not installed".
base::Result<desktopInstall> desktopDiscoverInstall(const desktopOps& ops);
// Every trusted copy of the program in search order, with its version.
std::vector<desktopOrvBin> desktopCollectOrvCandidates(const desktopOps& ops);
// The first candidate outside the source trees with a stamped version.
std::optional<desktopOrvBin> desktopFindShippedOrv(const desktopOps& ops);
bool desktopNeedsDaemonRestart(const desktopDaemonInfo& d);
// http://127.0.0.1:<port>/terminal, with ?token= when the dashboard's
// token authentication is on and a token exists.
std::string desktopTerminalOpenURL(int port);
// <data home>/desktop-open.stamp: Unix seconds and a line feed, 0600.
void desktopWriteOpenStamp();
std::string desktopInstallHint();

[[nodiscard]] base::Status runDesktop(bool noTerminal, const desktopOps& ops, std::ostream& out,
                                      std::ostream& err);

std::unique_ptr<cmdline::Command> newDesktopCmd();
std::unique_ptr<cmdline::Command> newDesktopCmd(desktopOps ops);

}  // namespace orv::cli
