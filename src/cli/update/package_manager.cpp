/*
 * Updates a package-manager install of the program to one exact version. updatePerform checks the
 * target, picks the npm, pnpm or yarn row from a fixed table and notes any running dashboard. It
 * then runs the global install with a ten-minute limit and compares the platform package on disk
 * with the version the coordinator pins, running a second install of that package when they
 * differ. The look-up helpers resolve the manager's launcher, follow it to the coordinator's
 * folder and read versions from package.json files, returning empty strings instead of errors.
 * updatePackageManagerUpdate wraps updatePerform with the user-facing lines; on success the
 * rollback point is written before the dashboard restart.
 */
#include "cli/update/package_manager.h"

#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/proc.h"
#include "base/text.h"
#include "base/time.h"
#include "cli/root.h"
#include "cli/update/install_method.h"
#include "cli/update/restart.h"
#include "cli/update/rollback.h"
#include "update/release.h"
#include "update/version.h"

namespace orv::cli {

namespace {

// A global install downloads and links packages; one that takes longer
// than this is stopped and reported as failed.
constexpr auto kInstallTimeout = std::chrono::minutes(10);
// Caps on quoted and read text: a failed install's standard error is clipped to 300 bytes, a
// rejected version to 64, and package.json reads to 1 << 20 = 1,048,576 bytes.
constexpr size_t kDetailBytes = 300;
constexpr size_t kVersionBytes = 64;
constexpr size_t kPackageJSONBytes = 1 << 20;

// Built once on first use. The transparent std::less<> lets updateInstallCommandFor look up a
// std::string_view without building a string. forceFlag keeps a leading space so it can be
// appended directly to a printed command line, and installArgs trims it for argv.
const std::map<std::string, updateInstallCommand, std::less<>>& installTable() {
  static const std::map<std::string, updateInstallCommand, std::less<>> table = {
      {"npm", {.bin = "npm", .args = {"install", "-g"}, .forceFlag = " --force"}},
      {"pnpm", {.bin = "pnpm", .args = {"add", "-g"}, .forceFlag = ""}},
      {"yarn", {.bin = "yarn", .args = {"global", "add"}, .forceFlag = ""}},
  };
  return table;
}

std::string packageSpec(std::string_view name, std::string_view version) {
  return std::string(name) + "@" + std::string(version);
}

std::vector<std::string> installArgs(const updateInstallCommand& cmd, bool force,
                                     const std::string& spec) {
  std::vector<std::string> args = cmd.args;
  if (force) {
    if (const std::string flag(base::TrimSpace(cmd.forceFlag)); !flag.empty()) args.push_back(flag);
  }
  args.push_back(spec);
  return args;
}

// The JSON object of folder/package.json, or none.
std::optional<base::json::OrderedJson> readPackageJSON(const std::string& folder) {
  // An empty folder comes from an earlier failed look-up, so it is turned away before any path is
  // built. Unreadable, unparsable or non-object files also give none.
  if (folder.empty()) return std::nullopt;
  auto text = base::ReadFileCapped(base::JoinPath(folder, "package.json"), kPackageJSONBytes);
  if (!text) return std::nullopt;
  auto doc = base::json::Parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

// Empty when the key is absent or its value is not a JSON string, so a number-typed version reads
// as missing.
std::string stringMember(const base::json::OrderedJson& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Resolves every link, so a launcher shim gives the file inside the package; empty when the path
// cannot be resolved.
std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : "";
}

}  // namespace

// The pointer refers into the static table and stays valid for the whole process.
const updateInstallCommand* updateInstallCommandFor(std::string_view method) {
  const auto& table = installTable();
  auto it = table.find(method);
  return it == table.end() ? nullptr : &it->second;
}

std::string updateNpmPackage() { return update::NpmPackageName(); }
std::string updatePlatformPackage() { return updateNpmPackage() + "-" + update::PlatformKey(); }

// argv[0] is the program itself. There are three outcomes: the process could not start (exit -1,
// text is the error), it ran past kInstallTimeout (exit -1, standard error with the stop note
// appended), or it ended, where only exit 0 counts as success.
updateSpawnResult updateSpawnInstall(const std::string& program,
                                     const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = base::RunProcess({.argv = argv, .timeout = kInstallTimeout});
  if (!run) return {.ok = false, .exit_code = -1, .text = run.error().message()};
  if (run->timed_out) {
    return {.ok = false,
            .exit_code = -1,
            .text = run->err +
                    fmt::format("(stopped after {})", base::FormatDuration(kInstallTimeout))};
  }
  if (run->exit_code == 0) return {.ok = true, .exit_code = 0, .text = run->err};
  return {.ok = false, .exit_code = run->exit_code, .text = run->err};
}

// Candidates are tried in order and the first existing path wins. npm tries <folder>/bin/orv and
// then <folder>/orv, while pnpm and yarn only try <folder>/orv. Any other method, or an empty
// global folder, gives an empty string.
std::string updateResolveNewBinary(std::string_view method) {
  std::string folder;
  std::vector<std::string> candidates;
  if (method == "npm") {
    // On this system npm's global shims sit in <prefix>/bin.
    folder = updateResolveNpmGlobalBin();
    if (!folder.empty()) candidates.push_back(base::JoinPath(folder, "bin", "orv"));
  } else if (method == "pnpm") {
    folder = updateResolvePnpmGlobalBin();
  } else if (method == "yarn") {
    folder = updateResolveYarnGlobalBin();
  } else {
    return "";
  }
  if (folder.empty()) return "";
  candidates.push_back(base::JoinPath(folder, "orv"));
  for (const std::string& c : candidates) {
    if (base::PathExists(c)) return c;
  }
  return "";
}

// Empty when no launcher is found, so callers can ask for a version without checking the launcher
// first.
std::string updateReadBinaryVersionSafe(std::string_view method) {
  const std::string launcher = updateResolveNewBinary(method);
  return launcher.empty() ? "" : updateReadBinaryVersion(launcher);
}

// The launcher's real path decides the coordinator root: its folder, or that folder's parent when
// it is named bin. For example a shim resolving to <modules>/pkg/bin/orv gives <modules>/pkg.
std::string updateCoordinatorRootFromLauncher(const std::string& launcher) {
  if (launcher.empty()) return "";
  const std::string real = realPath(launcher);
  if (real.empty()) return "";
  const std::string folder = base::DirName(real);
  return base::BaseName(folder) == "bin" ? base::DirName(folder) : folder;
}

// The nested copy is the platform package under the coordinator's own node_modules; it counts only
// when its package.json is a regular file.
std::string updateFindNestedPlatformPkg(const std::string& launcher,
                                        const std::string& platform_pkg) {
  const std::string root = updateCoordinatorRootFromLauncher(launcher);
  if (root.empty()) return "";
  const std::string nested = base::JoinPath(root, "node_modules", platform_pkg);
  return base::IsRegularFile(base::JoinPath(nested, "package.json")) ? nested : "";
}

std::string updateReadPlatformPkgVersion(const std::string& folder) {
  auto doc = readPackageJSON(folder);
  return doc ? stringMember(*doc, "version") : "";
}

// Two copies can exist: the nested one and a hoisted one two folders above the coordinator root.
// When only one version is readable, that one is returned. When both are, the hoisted one wins
// only if update::IsNewerVersion(nested, hoisted) holds, the ordering updatePackageManagerUpdate
// uses for "Updating a → b".
std::string updateReadInstalledPlatformVersion(const std::string& launcher,
                                               const std::string& platform_pkg) {
  const std::string root = updateCoordinatorRootFromLauncher(launcher);
  if (root.empty()) return "";
  const std::string nested =
      updateReadPlatformPkgVersion(updateFindNestedPlatformPkg(launcher, platform_pkg));
  const std::string hoisted = updateReadPlatformPkgVersion(
      base::JoinPath(base::DirName(base::DirName(root)), platform_pkg));
  if (nested.empty()) return hoisted;
  if (hoisted.empty()) return nested;
  return update::IsNewerVersion(nested, hoisted) ? hoisted : nested;
}

// A pin is taken only when the root's package.json names the program's npm package, so an
// unrelated folder cannot supply a version, and only a semver value under optionalDependencies is
// returned.
std::string updateReadCoordinatorPlatformPin(const std::string& launcher,
                                             const std::string& platform_pkg) {
  auto doc = readPackageJSON(updateCoordinatorRootFromLauncher(launcher));
  if (!doc || stringMember(*doc, "name") != updateNpmPackage()) return "";
  auto deps = doc->find("optionalDependencies");
  if (deps == doc->end() || !deps->is_object()) return "";
  const std::string pin = stringMember(*deps, platform_pkg);
  return update::IsSemver(pin) ? pin : "";
}

// The platform package's version on disk is preferred; running the launcher to ask its version is
// the fallback when that gives nothing.
std::string updatePerformInstalledVersion(std::string_view method, const std::string& launcher,
                                          const std::string& platform_pkg) {
  if (!launcher.empty()) {
    if (std::string v = updateReadInstalledPlatformVersion(launcher, platform_pkg); !v.empty())
      return v;
  }
  return updateReadBinaryVersionSafe(method);
}

base::Error updateRollbackUnsupportedError(std::string_view version, std::string_view method) {
  if (method == "store") {
    return base::Errorf(
        "rollback to {} is managed by the Microsoft Store; use the store update history to change "
        "versions",
        version);
  }
  const std::string site = update::InstallerSiteURL();
  return base::Errorf(
      "rollback to {} is not supported for {} installs; reinstall from {} or your "
      "package manager",
      version, method, site.empty() ? std::string("the orv installer") : site);
}

// The steps run in a fixed order: the target is checked before anything runs, the method must have
// a table row, and a same-version request without force ends as noop with only the launcher
// resolved. r.installed starts as the running version and is replaced by the measured version on
// each later path.
updatePerformResult updatePerform(UpdateContext& ctx, const std::string& version, bool force) {
  updatePerformResult r;
  r.method = updateDetectInstallMethod(ctx.exec_path);
  r.requested = version;
  r.installed = ctx.running_version;
  if (!update::IsSemver(version)) {
    r.status = "failed";
    r.detail =
        "refusing to install non-semver target version: " + updateClip(version, kVersionBytes);
    return r;
  }
  const updateInstallCommand* cmd = updateInstallCommandFor(r.method);
  if (cmd == nullptr) {
    r.status = "unsupported";
    return r;
  }
  if (version == ctx.running_version && !force) {
    r.status = "noop";
    r.launcher = updateResolveNewBinary(r.method);
    return r;
  }

  // The dashboard lookup is taken before the install changes files on disk, so the later restart
  // still has its proof.
  updateNoteServe(ctx);
  const updateSpawnResult install = updateSpawnInstall(
      cmd->bin, installArgs(*cmd, force, packageSpec(updateNpmPackage(), version)));
  if (!install.ok) {
    r.status = "failed";
    // After a failed install the version on disk is probed again, because the manager may have
    // left a partly changed install.
    r.installed = updateReadBinaryVersionSafe(r.method);
    r.launcher = updateResolveNewBinary(r.method);
    r.detail = fmt::format("{} install failed (exit {}): {}", r.method, install.exit_code,
                           updateClip(install.text, kDetailBytes));
    return r;
  }

  const std::string platform_pkg = updatePlatformPackage();
  const std::string launcher = updateResolveNewBinary(r.method);
  // The coordinator's pin for the platform package overrides the requested version when present.
  // For example, a request for 1.4.2 whose coordinator pins the platform package at 1.4.1 expects
  // 1.4.1.
  std::string expected = version;
  if (!launcher.empty()) {
    if (std::string pin = updateReadCoordinatorPlatformPin(launcher, platform_pkg); !pin.empty()) {
      expected = pin;
    }
  }
  std::string installed = updatePerformInstalledVersion(r.method, launcher, platform_pkg);
  // On a mismatch, only the platform package is installed at the expected version, and the version
  // is then read again. The result fails when either the repair run failed or the version still
  // differs.
  if (installed != expected) {
    const updateSpawnResult repair =
        updateSpawnInstall(cmd->bin, installArgs(*cmd, force, packageSpec(platform_pkg, expected)));
    // The nested copy is removed whether or not the repair run succeeded.
    if (!launcher.empty()) {
      if (std::string nested = updateFindNestedPlatformPkg(launcher, platform_pkg);
          !nested.empty()) {
        // The hoisted copy is the one the repair installed.
        (void)base::RemoveAll(nested);
      }
    }
    installed = updatePerformInstalledVersion(r.method, launcher, platform_pkg);
    if (!repair.ok || installed != expected) {
      r.status = "failed";
      r.installed = installed;
      r.launcher = launcher;
      if (repair.ok) {
        r.detail = fmt::format("binary did not reach {}{}", expected,
                               installed.empty() ? "" : fmt::format(" (reports {})", installed));
      } else {
        r.detail = fmt::format("platform package install failed (exit {}): {}", repair.exit_code,
                               updateClip(repair.text, kDetailBytes));
      }
      return r;
    }
  }

  // Only the running version and the method are recorded, with no retained binary. A failed write
  // is only a warning, and the update still counts as updated.
  if (auto st = updateWriteRollbackState(ctx.running_version, r.method, "", base::Now()); !st) {
    ctx.Err(
        fmt::format("[orv] Warning: could not record rollback state: {}\n", st.error().message()));
  }
  r.status = "updated";
  r.installed = installed;
  // Resolved again after the repair so the restart uses the launcher now in place.
  r.launcher = updateResolveNewBinary(r.method);
  return r;
}

base::Status updatePackageManagerUpdate(UpdateContext& ctx, const std::string& method,
                                        const std::string& version, bool force) {
  // The first line says "Updating" only when the target is newer than the running version; a same
  // or older target reads as "Reinstalling".
  if (update::IsNewerVersion(ctx.running_version, version)) {
    ctx.Out(fmt::format("Updating orv {} → {} via {}...\n", ctx.running_version, version, method));
  } else {
    ctx.Out(fmt::format("Reinstalling orv {} via {}...\n", version, method));
  }
  const updatePerformResult r = updatePerform(ctx, version, force);
  if (r.status == "noop") {
    ctx.Out(fmt::format("\norv is already on {}.\n", r.requested));
    return base::Ok();
  }
  if (r.status == "updated") {
    ctx.Out(fmt::format("\norv updated to {}.\n", updateOrUnknownParen(r.installed)));
    updateRestartServeIfRunning(ctx, r.launcher);
    return base::Ok();
  }
  // A result with no detail, such as unsupported, is described by its status.
  const std::string reason =
      r.detail.empty() ? "update failed (status: " + r.status + ")" : r.detail;
  std::string direct;
  // The suggested command is built from the table row (binary, arguments, the stored force flag
  // text) followed by the exact spec; it stays empty for a method without a row.
  if (const updateInstallCommand* cmd = updateInstallCommandFor(method)) {
    direct = cmd->bin + " " + base::Join(cmd->args, " ") + cmd->forceFlag + " " +
             packageSpec(updateNpmPackage(), version);
  }
  ctx.Err(fmt::format(
      "\n[orv] Update via {} failed: {}\n[orv] Try the package manager directly:\n  {}\n"
      "[orv] Or reinstall via the CDN installer (note: a package-manager\n"
      "      launcher earlier on PATH will shadow a CDN install):\n  {}\n",
      method, reason, direct, updateReinstallHint()));
  // The messages above are already written; the returned error carries exit status 1.
  return base::Fail(newReportedError(1));
}

}  // namespace orv::cli
