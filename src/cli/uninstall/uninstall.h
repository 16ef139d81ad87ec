// `orv uninstall`: the factory reset that takes out what `init` and later
// use wrote (the clients' wiring, autostart entries, the daemon, the data
// home, the project files the install manifest records as created, the
// scratch files), and `--package-remove`, the data-preserving removal for
// package scripts tracked by the lifecycle marker. The step operations are
// best effort: each reports what it achieved and skips what it cannot do.
// Single-threaded.
#pragma once

#include <chrono>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace orv::cmdline {
class Command;
}

namespace orv::cli {

struct uninstallResult {
  bool DaemonStopped = false;
  bool SystemdDisabled = false;
  bool AutostartRemoved = false;
  bool DesktopAutostartRemoved = false;
  std::vector<std::string> SettingsFiles;  // null in JSON when empty
  int HooksRemoved = 0;
  int PermissionsRemoved = 0;
  bool MCPRemoved = false;
  bool OpenCodeRemoved = false;
  int ProjectFilesRemoved = 0;
  bool DataRemoved = false;
  int TmpRemoved = 0;
  bool PathRemoved = false;
  bool ShortcutsRemoved = false;
  bool DryRun = false;
  std::string UninstallCmd;
};
// Two-space indented, keys in field order, dryRun left out when false, one LF.
std::string uninstallResultJSON(const uninstallResult& r);

// Programs run by the steps (npm, which, systemctl) get at most this long.
inline constexpr std::chrono::seconds kUninstallToolTimeout{5};
// The settings walk stops at this many files and this depth.
inline constexpr size_t kUninstallMaxSettingsFiles = 200;
inline constexpr int kUninstallMaxDepth = 6;

std::vector<std::string> uninstallDiscoverSettingsFiles(const std::vector<std::string>& extraRoots);
int uninstallRemoveOrvHooksFromSettings(const std::string& path);
// Takes out the permission entries init added: those its record names
// where init recorded them, else every built-in entry, unless
// hadOrvHooks says the file held none of the program's hooks either (then
// init never patched it and its entries are all the user's).
int uninstallUnmergeClaudeCodePermissions(const std::string& path, bool hadOrvHooks = true);
bool uninstallRemoveGeminiMcpEntry(const std::string& home);
bool uninstallDisableSystemdUnit(const std::string& home);
// The XDG autostart entries that start orv at login, existing or not.
std::vector<std::string> uninstallAutostartEntries(const std::string& home);
// Removes those that exist; true when one was removed.
bool uninstallRemoveAutostartEntry(const std::string& home);
int uninstallRemoveTmpFiles();
std::string uninstallTempDir();
std::string uninstallDetectCommand();
std::vector<std::string> uninstallManifestCreatedProjectFiles(const std::string& projectRoot);
std::vector<std::string> uninstallOpenCodeCandidates(const std::string& projectRoot);
std::string uninstallReadTTYAnswer();
// Why the data home must not be deleted (it is /, the home folder or one of
// its ancestors), or nothing.
std::optional<std::string> uninstallUnsafeDataHome(const std::string& dataHome,
                                                   const std::string& home);
// The per-client removals both modes run, in order.
std::vector<std::string> uninstallClientRemovals();

[[nodiscard]] base::Status runUninstall(bool yes, bool keepData, const std::string& paths,
                                        bool json, bool dryRun, std::ostream& out,
                                        std::ostream& err);
[[nodiscard]] base::Status runUninstallPackageRemove(int port, bool json, bool dryRun,
                                                     std::ostream& out, std::ostream& err);

std::unique_ptr<cmdline::Command> newUninstallCmd();

}  // namespace orv::cli
