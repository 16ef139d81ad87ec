/*
 * Records, inspects and carries out a return to the version in place before the last update.
 * updateWriteRollbackState writes rollback.json in the config folder after a successful update,
 * and updateRetainPreviousBinary keeps a standalone executable beside itself under a .prev name.
 * rollbackRun reads that record and answers --check without acting. Otherwise it dispatches on the
 * install method detected from the running executable: npm, pnpm and yarn reinstall the recorded
 * version through updatePerform, standalone installs put the retained file back, and every other
 * method is refused. Both acting paths note the dashboard before files change and restart it
 * afterwards.
 */
#include "cli/update/rollback.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/root.h"
#include "cli/atomic_write.h"
#include "cli/update/install_method.h"
#include "cli/update/package_manager.h"
#include "cli/update/restart.h"
#include "cli/update/standalone.h"
#include "config/paths.h"

namespace orv::cli {

namespace {

constexpr size_t kStateFileBytes = 64 * 1024;
constexpr std::string_view kNoPointAdvice =
    "A rollback point is created automatically the next time `orv update` runs.";

void rollbackPrintJSON(UpdateContext& ctx, const base::json::Json& obj) {
  ctx.Out(base::json::Write(obj) + "\n");
}

// One JSON line or one "[orv] " line, then exit status 1.
base::Status rollbackFail(UpdateContext& ctx, bool json, std::string_view message) {
  // In JSON mode the failure goes to the output stream as an object with ok false; in either mode
  // the status is 1.
  if (json) {
    rollbackPrintJSON(ctx, base::json::Json{{"error", std::string(message)}, {"ok", false}});
  } else {
    ctx.Err(fmt::format("[orv] {}\n", message));
  }
  return base::Fail(newReportedError(1));
}

constexpr std::string_view kRetainedSuffix = ".prev";

// Whether both paths name one file (links followed).
bool sameFile(const std::string& a, const std::string& b) {
  // stat follows links on both paths; if either path cannot be stat'ed the answer is false rather
  // than an error.
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The recorded time in RFC 3339 without fractional seconds, in UTC.
std::string recordedSeconds(std::string_view recorded_at) {
  // An unparsable value is shown as stored. Records are written with nanoseconds (nano=true in
  // updateWriteRollbackState), and a parsed time comes back without the fraction.
  base::TimePoint t;
  if (!base::ParseRFC3339(recorded_at, &t)) return std::string(recorded_at);
  return base::FormatRFC3339(t);
}

base::Status rollbackStandalone(UpdateContext& ctx, const updateRollbackState& state, bool json) {
  // Two refusals come first: a record without retained_binary, which is what package-manager
  // updates write, and a retained path that is no longer a regular file.
  if (state.RetainedBinary.empty()) {
    return rollbackFail(ctx, json,
                        fmt::format("no previous binary was retained for this install; nothing to "
                                    "roll back to.\n      {}",
                                    kNoPointAdvice));
  }
  if (!base::IsRegularFile(state.RetainedBinary)) {
    return rollbackFail(
        ctx, json,
        fmt::format("retained previous binary is missing at {}; nothing to roll back to.",
                    state.RetainedBinary));
  }
  const std::string folder = base::DirName(ctx.exec_path);
  std::string destination = base::JoinPath(folder, base::BaseName(ctx.exec_path));
  // Run from the retained copy itself (the way back when the new version
  // does not start), the copy goes back under the name it was kept for:
  // placed over itself it would restore nothing and report success.
  const std::string& retained = state.RetainedBinary;
  // For example, when run as /opt/orv/orv.prev with that same file recorded as retained, the
  // destination becomes /opt/orv/orv. The suffix test keeps a retained file with another name from
  // being cut.
  if (sameFile(destination, retained) && retained.ends_with(kRetainedSuffix)) {
    destination = retained.substr(0, retained.size() - kRetainedSuffix.size());
  }
  if (!json) {
    ctx.Out(fmt::format("Rolling back orv {} → {} (standalone install at {})...\n",
                        ctx.running_version, state.PreviousVersion, folder));
  }
  // The dashboard proof is taken before the file is placed, because the restart afterwards depends
  // on it.
  updateNoteServe(ctx);
  if (auto st = updatePlaceFileAtomically(state.RetainedBinary, destination); !st) {
    return rollbackFail(ctx, json,
                        fmt::format("rollback failed: {}\nYour existing install is untouched.",
                                    st.error().message()));
  }
  // The restored file is asked for its version. Only a readable answer that differs raises a
  // warning, and the rollback still succeeds.
  if (const std::string probed = updateReadBinaryVersion(destination);
      !probed.empty() && probed != state.PreviousVersion) {
    ctx.Err(fmt::format("[orv] Warning: restored binary reports {}, expected {}.\n", probed,
                        state.PreviousVersion));
  }
  if (json) {
    rollbackPrintJSON(ctx, base::json::Json{{"install_method", "standalone"},
                                            {"ok", true},
                                            {"restored_version", state.PreviousVersion}});
  } else {
    ctx.Out(fmt::format("\norv rolled back to {}.\n", state.PreviousVersion));
  }
  // The dashboard restarts on the restored executable at destination.
  updateRestartServeIfRunning(ctx, destination);
  return base::Ok();
}

base::Status rollbackPackageManager(UpdateContext& ctx, const std::string& method, bool json,
                                    const updateRollbackState& state) {
  if (!json) {
    ctx.Out(fmt::format("Rolling back orv {} → {} via {}...\n", ctx.running_version,
                        state.PreviousVersion, method));
  }
  // force is always true here, so updatePerform reinstalls even when the recorded version equals
  // the running one. On success updatePerform writes a fresh record naming the version being left,
  // so a second rollback goes back again.
  const updatePerformResult r = updatePerform(ctx, state.PreviousVersion, true);
  if (r.status == "updated" || r.status == "noop") {
    // An empty measured version falls back to the recorded one in the report.
    const std::string restored = r.installed.empty() ? state.PreviousVersion : r.installed;
    if (json) {
      rollbackPrintJSON(
          ctx, base::json::Json{
                   {"install_method", method}, {"ok", true}, {"restored_version", restored}});
    } else {
      ctx.Out(fmt::format("\norv rolled back to {}.\n", restored));
    }
    updateRestartServeIfRunning(ctx, r.launcher);
    return base::Ok();
  }
  // unsupported turns into the same refusal text rollbackRun gives for other methods, built from
  // updatePerform's requested version and method.
  if (r.status == "unsupported") {
    return rollbackFail(ctx, json, updateRollbackUnsupportedError(r.requested, r.method).message());
  }
  const std::string detail =
      r.detail.empty() ? fmt::format("rollback failed (status: {})", r.status) : r.detail;
  return rollbackFail(ctx, json,
                      fmt::format("failed to roll back to {}: {}", state.PreviousVersion, detail));
}

}  // namespace

std::string rollbackStatePath() { return config::Path("rollback.json"); }

base::Status updateWriteRollbackState(const std::string& previous_version,
                                      const std::string& install_method,
                                      const std::string& retained_path, base::TimePoint at) {
  // OrderedJson keeps this insertion order in the written file. retained_binary appears only for a
  // non-empty path, so package-manager records lack it.
  base::json::OrderedJson rec;
  rec["previous_version"] = previous_version;
  rec["install_method"] = install_method;
  if (!retained_path.empty()) rec["retained_binary"] = retained_path;
  rec["recorded_at"] = base::FormatRFC3339(at, /*nano=*/true);
  // The config folder is created first, so the very first update can still write the record; the
  // write then goes through atomicWriteMode with mode 0644.
  ORV_RETURN_IF_ERROR(base::MkdirAll(config::Dir(), 0755));
  return atomicWriteMode(rollbackStatePath(), base::json::WriteIndent(rec) + "\n", 0644);
}

base::Result<updateRollbackState> updateReadRollbackState() {
  // Any read or parse failure is returned as an error, and rollbackRun treats every such error the
  // same way: as no rollback point.
  ORV_ASSIGN_OR_RETURN(const std::string text,
                       base::ReadFileCapped(rollbackStatePath(), kStateFileBytes));
  auto doc = base::json::Parse(text);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) return base::Failf("rollback state is not a JSON object");
  updateRollbackState s;
  const std::pair<const char*, std::string*> fields[] = {
      {"previous_version", &s.PreviousVersion},
      {"install_method", &s.InstallMethod},
      {"retained_binary", &s.RetainedBinary},
      {"recorded_at", &s.RecordedAt},
  };
  // All four keys are read through one table, and the first field that fails ends the whole read.
  for (const auto& [key, into] : fields) {
    ORV_RETURN_IF_ERROR(base::json::ReadStringField(*doc, key, "updateRollbackState", into));
  }
  base::TimePoint t;
  // recorded_at may be empty, but a non-empty value must parse as RFC 3339.
  if (!s.RecordedAt.empty() && !base::ParseRFC3339(s.RecordedAt, &t)) {
    return base::Failf("rollback state: recorded_at {} is not an RFC 3339 time",
                       base::Quote(s.RecordedAt));
  }
  // previous_version is the only field that must be non-empty.
  if (s.PreviousVersion.empty()) return base::Failf("rollback state missing previous_version");
  return s;
}

base::Result<std::string> updateRetainPreviousBinary(const std::string& folder,
                                                     const std::string& name) {
  const std::string current = base::JoinPath(folder, name);
  const base::FileStat st = base::StatPath(current);
  // A missing executable carries the kNotExist tag, so callers can tell it apart from a copy
  // failure.
  if (!st.exists)
    return base::Fail(base::Error("stat " + current + ": no such file", &base::kNotExist));
  const std::string retained = current + std::string(kRetainedSuffix);
  // The copy goes to a staging name ending in this process's id, and a rename then replaces any
  // older .prev in one step. For example, folder/orv is kept as folder/orv.prev via
  // folder/orv.prev.staging-4242.
  const std::string staging = fmt::format("{}.staging-{}", retained, ::getpid());
  base::Status done = updateCopyFile(current, staging);
  if (done && ::rename(staging.c_str(), retained.c_str()) != 0) {
    done = base::Fail(base::ErrnoError("rename " + staging));
  }
  // On a failed copy or rename the staging file is removed, and any earlier .prev stays as it was.
  if (!done) {
    (void)base::RemoveFile(staging);
    return base::Fail(done.error());
  }
  return retained;
}

base::Status rollbackRun(UpdateContext& ctx, bool check, bool json) {
  auto state = updateReadRollbackState();
  if (!state) {
    return rollbackFail(
        ctx, json,
        fmt::format("no previous version is retained; nothing to roll back to.\n      {}",
                    kNoPointAdvice));
  }
  const std::string method = updateDetectInstallMethod(ctx.exec_path);
  if (check) {
    // --check reports both the recorded and the currently detected install method and never
    // touches the retained file or the package manager.
    if (json) {
      rollbackPrintJSON(ctx, base::json::Json{{"current_version", ctx.running_version},
                                              {"install_method", method},
                                              {"ok", true},
                                              {"recorded_at", state->RecordedAt},
                                              {"recorded_install_method", state->InstallMethod},
                                              {"restore_version", state->PreviousVersion}});
    } else {
      ctx.Out(fmt::format(
          "Would restore orv {} (you have {}), via {}.\nRollback point recorded {}.\n",
          state->PreviousVersion, ctx.running_version, method, recordedSeconds(state->RecordedAt)));
    }
    return base::Ok();
  }
  // Dispatch uses the method detected now, not the recorded one, so a record is applied through
  // the install method currently running.
  if (method == "npm" || method == "pnpm" || method == "yarn") {
    return rollbackPackageManager(ctx, method, json, *state);
  }
  if (method == "standalone") return rollbackStandalone(ctx, *state, json);
  return rollbackFail(ctx, json,
                      updateRollbackUnsupportedError(state->PreviousVersion, method).message());
}

std::unique_ptr<cmdline::Command> newRollbackCmd() {
  struct Flags {
    bool check = false;
    bool json = false;
  };
  // The run lambda holds a copy of the shared pointer, so the Flags object outlives this function
  // and the addresses passed to BoolVar stay valid while the command keeps the lambda.
  auto flags = std::make_shared<Flags>();
  auto cmd = cmdline::Command::New({
      .use = "rollback",
      .short_help = "Roll back orv to the version installed before the last update",
      .long_help =
          "Restore the orv version that was installed before the last successful `orv update`.\n"
          "\n"
          "Standalone installs restore fully offline from the copy of the previous executable\n"
          "kept beside it, even when the new version does not start. npm, pnpm and yarn\n"
          "installs reinstall the recorded previous version through the same package manager\n"
          "(the `--target` machinery of `orv update`).\n"
          "\n"
          "  orv rollback --check   show what would be restored, without acting",
      .args = cmdline::NoArgs(),
      .run = [flags](cmdline::Command& c, const cmdline::Args&) -> base::Status {
        UpdateContext ctx = updateProcessContext(c);
        return rollbackRun(ctx, flags->check, flags->json);
      },
  });
  cmd->Flags().BoolVar(&flags->check, "check", false, "show what would be restored, do not act");
  cmd->Flags().BoolVar(&flags->json, "json", false, "machine-readable JSON output");
  return cmd;
}

}  // namespace orv::cli
