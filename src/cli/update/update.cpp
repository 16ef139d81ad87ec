/*
 * Implements `orv update`. newUpdateCmd binds the flags to an UpdateFlags object shared with the
 * run lambda, so parsing fills the same object that updateRun later reads. updateRun first gates
 * --auto on environment variables, then hands --target to updateTarget. Otherwise it fetches the
 * latest version from the release server, compares it with the running version and dispatches by
 * install method: a standalone self-update, the package manager's update, or a printed manual
 * command.
 */
#include "cli/update/update.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/http.h"
#include "base/json.h"
#include "base/platform.h"
#include "cli/root.h"
#include "cli/update/channel.h"
#include "cli/update/install_method.h"
#include "cli/update/package_manager.h"
#include "cli/update/restart.h"
#include "cli/update/standalone.h"
#include "update/release.h"
#include "update/version.h"

namespace orv::cli {

namespace {

// The latest-version check waits at most three seconds, and version strings from outside are
// clipped to 64 bytes when printed.
constexpr auto kLatestTimeout = std::chrono::seconds(3);
constexpr size_t kVersionBytes = 64;

// The --check conflict is tested first. --auto with a target does nothing, and a non-semver target
// is refused before anything is installed.
base::Status updateTarget(UpdateContext& ctx, const UpdateFlags& flags) {
  if (flags.check) return base::Failf("--target cannot be combined with --check");
  if (flags.auto_run) return base::Ok();
  if (!update::IsSemver(flags.target)) {
    return base::Failf("refusing to install non-semver target version: {}",
                       updateClip(flags.target, kVersionBytes));
  }
  if (updateDetectInstallMethod(ctx.exec_path) == "standalone") {
    // force is passed as true, so a standalone install reinstalls or downgrades to the exact
    // target.
    return updateStandalone(ctx, flags.target, true);
  }
  // updatePerform reports one of the statuses "updated", "noop" or "unsupported"; anything else is
  // a failure, with r.detail appended when it is present.
  const updatePerformResult r = updatePerform(ctx, flags.target, flags.force);
  if (r.status == "updated") {
    ctx.Out(fmt::format("\norv changed to {} (installed {}).\n", flags.target, r.installed));
    updateRestartServeIfRunning(ctx, r.launcher);
    return base::Ok();
  }
  if (r.status == "noop") {
    ctx.Out(fmt::format("\norv is already on {}.\n", flags.target));
    return base::Ok();
  }
  if (r.status == "unsupported")
    return base::Fail(updateRollbackUnsupportedError(flags.target, r.method));
  if (r.detail.empty()) return base::Failf("failed to install orv {}", flags.target);
  return base::Failf("failed to install orv {}: {}", flags.target, r.detail);
}

}  // namespace

base::Result<std::string> updateHTTPGetJSON(const std::string& url,
                                            std::chrono::milliseconds timeout) {
  auto resp =
      base::http::Do({.url = url, .headers = {{"Accept", "application/json"}}, .timeout = timeout});
  if (!resp) return base::Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) return base::Failf("HTTP {}", resp->status);
  return std::move(resp->body);
}

base::Result<std::string> updateFetchLatestVersion() {
  const std::string url = update::LatestVersionURL();
  if (url.empty()) {
    return base::Failf("no release server address is configured (set ORV_RELEASE_URL)");
  }
  // The body must be a JSON object with a string "version". Unparsable JSON, a missing key, a
  // non-string value or an empty string all fail as "CDN response missing version". For example,
  // {"version":"1.4.0"} yields 1.4.0.
  ORV_ASSIGN_OR_RETURN(const std::string body, updateHTTPGetJSON(url, kLatestTimeout));
  auto doc = base::json::Parse(body);
  std::string version;
  if (doc && doc->is_object()) {
    if (auto it = doc->find("version"); it != doc->end() && it->is_string()) {
      version = it->get<std::string>();
    }
  }
  if (version.empty()) return base::Failf("CDN response missing version");
  if (!update::IsSemver(version)) {
    return base::Failf("CDN returned a non-semver version: {}", updateClip(version, kVersionBytes));
  }
  return version;
}

base::Status updateRun(UpdateContext& ctx, const UpdateFlags& flags) {
  if (flags.auto_run) {
    // Outside the scheduler, --auto ends with exit 2. Inside it, auto updates stay quiet no-ops
    // unless ORV_AUTO_UPDATE_OK is exactly "1".
    if (base::Getenv("ORV_UPDATE_INVOKED_BY") != "scheduler") {
      ctx.Err(
          "[orv] --auto is reserved for the background update scheduler.\n"
          "      Run `orv update` (without --auto) to update interactively.\n");
      return base::Fail(newReportedError(2));
    }
    if (base::Getenv("ORV_AUTO_UPDATE_OK") != "1") return base::Ok();
  }
  // A target skips the channel note and the latest-version lookup entirely.
  if (!flags.target.empty()) return updateTarget(ctx, flags);

  if (updateReadChannel() == "unstable") {
    ctx.Err("[orv] Note: unstable channel is not available on the CDN; using latest.\n");
  }
  ctx.Err("[orv] Checking for updates...\n");
  auto latest = updateFetchLatestVersion();
  if (!latest) {
    const std::string where = update::LatestVersionURL();
    ctx.Err(fmt::format(
        "[orv] Update check failed: {}\n[orv] Check manually: {}\n", latest.error().message(),
        where.empty() ? std::string("(no release server address in this build)") : where));
    return base::Fail(newReportedError(1));
  }
  const bool newer = update::IsNewerVersion(ctx.running_version, *latest);
  // An equal version prints plain "up to date". A running 2.1.0 against a CDN latest of 2.0.0 also
  // prints the CDN version and the --force hint.
  if (!newer && !flags.force) {
    if (*latest == ctx.running_version) {
      ctx.Out(fmt::format("orv {} is already up to date.\n", ctx.running_version));
    } else {
      ctx.Out(
          fmt::format("orv {} is already up to date (CDN latest: {}). Use --force to reinstall.\n",
                      ctx.running_version, *latest));
    }
    return base::Ok();
  }
  // --check is tested only after the up-to-date branch, so --check --force on a current version
  // prints "already up to date".
  if (flags.check) {
    if (newer) {
      ctx.Out(fmt::format("orv {} is available (you have {}).\nRun: orv update\n", *latest,
                          ctx.running_version));
    } else {
      ctx.Out(fmt::format("orv {} is already up to date.\n", ctx.running_version));
    }
    return base::Ok();
  }
  const std::string method = updateDetectInstallMethod(ctx.exec_path);
  // Standalone is tested before the --auto return, so an automatic run installs only standalone
  // installs and leaves every other method silently alone.
  if (method == "standalone") return updateStandalone(ctx, *latest, flags.force);
  if (flags.auto_run) return base::Ok();
  if (method == "npm" || method == "pnpm" || method == "yarn") {
    return updatePackageManagerUpdate(ctx, method, *latest, flags.force);
  }
  // Other methods, such as Homebrew, pip or store installs, only get the command to run
  // themselves.
  ctx.Out(fmt::format(
      "\norv {} is available (you have {}).\nDetected {}-installed binary at {}.\n"
      "Update with:\n  {}\n",
      *latest, ctx.running_version, method, ctx.exec_path, updateManualUpdateCommand(method)));
  return base::Ok();
}

std::unique_ptr<cmdline::Command> newUpdateCmd() {
  auto flags = std::make_shared<UpdateFlags>();
  auto cmd = cmdline::Command::New({
      .use = "update",
      .short_help = "Update orv to the latest published version",
      .long_help =
          "Update orv to the latest version published on the release server's download CDN.\n"
          "\n"
          "The release channel is checked first (stable or unstable; the CDN has no unstable\n"
          "pointer, so unstable aliases to latest). A standalone install updates itself in\n"
          "place from a signed, checksum-verified release. npm, pnpm and yarn installs are\n"
          "updated through the package manager that installed them, pinned to the CDN's\n"
          "latest version. Homebrew, pip and store installs print the matching manual update\n"
          "command. Each successful update keeps a rollback point: `orv rollback` restores it.",
      .args = cmdline::NoArgs(),
      .run = [flags](cmdline::Command& c, const cmdline::Args&) -> base::Status {
        UpdateContext ctx = updateProcessContext(c);
        return updateRun(ctx, *flags);
      },
  });
  cmd->Flags().BoolVar(&flags->check, "check", false, "check only, do not install");
  cmd->Flags().BoolVarP(&flags->force, "force", "f", false, "reinstall even if already on latest");
  cmd->Flags().StringVar(&flags->target, "target", "", "install an exact orv semver version");
  cmd->Flags().BoolVar(&flags->auto_run, "auto", false, "(reserved) background scheduler update");
  // The auto flag still parses but is hidden from help.
  if (cmdline::Flag* f = cmd->Flags().Lookup("auto")) f->hidden = true;
  return cmd;
}

}  // namespace orv::cli
