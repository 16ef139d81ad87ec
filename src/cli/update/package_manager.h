// Updates of installs made through npm, pnpm or yarn: the same package
// manager installs an exact version of the program's npm package (a
// coordinator whose optional dependency is this platform's package), then
// the platform package actually installed is checked and repaired when it
// is not the expected version. Every package-manager run has a time-out.
// One command thread runs these.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/update/context.h"

namespace orv::cli {

struct updateInstallCommand {
  std::string bin;
  std::vector<std::string> args;
  std::string forceFlag;
};

// The row of the package-manager table for npm, pnpm or yarn; nullptr otherwise.
const updateInstallCommand* updateInstallCommandFor(std::string_view method);

// The program's npm package and this platform's package beside it.
std::string updateNpmPackage();
std::string updatePlatformPackage();

struct updatePerformResult {
  std::string status;  // noop, updated, failed or unsupported
  std::string method;
  std::string requested;
  std::string installed;  // the version now in place
  std::string launcher;   // the package manager's shim for the program
  std::string detail;     // why, for failed
};

// Installs exactly version through the package manager of the running
// install and records the rollback point on success.
updatePerformResult updatePerform(UpdateContext& ctx, const std::string& version, bool force);

// The `update` branch for package-manager installs: progress lines, the
// install, the dashboard restart; a failure prints the direct command and
// ends with exit status 1.
[[nodiscard]] base::Status updatePackageManagerUpdate(UpdateContext& ctx, const std::string& method,
                                                      const std::string& version, bool force);

struct updateSpawnResult {
  bool ok = false;
  int exit_code = -1;
  std::string text;  // collected standard error, or why it could not run
};
updateSpawnResult updateSpawnInstall(const std::string& program,
                                     const std::vector<std::string>& args);

// The launcher in the manager's global bin folder, or empty.
std::string updateResolveNewBinary(std::string_view method);
std::string updateReadBinaryVersionSafe(std::string_view method);
// Folder and version look-ups around a launcher; empty when anything is
// missing or unreadable.
std::string updateCoordinatorRootFromLauncher(const std::string& launcher);
std::string updateFindNestedPlatformPkg(const std::string& launcher,
                                        const std::string& platform_pkg);
std::string updateReadPlatformPkgVersion(const std::string& folder);
std::string updateReadInstalledPlatformVersion(const std::string& launcher,
                                               const std::string& platform_pkg);
std::string updateReadCoordinatorPlatformPin(const std::string& launcher,
                                             const std::string& platform_pkg);
std::string updatePerformInstalledVersion(std::string_view method, const std::string& launcher,
                                          const std::string& platform_pkg);

// The refusal for installs whose version orv cannot change.
base::Error updateRollbackUnsupportedError(std::string_view version, std::string_view method);

}  // namespace orv::cli
