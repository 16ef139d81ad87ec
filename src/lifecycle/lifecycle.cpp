/*
 * Keeps the lifecycle marker, lifecycle.json, which records the package-removal state (normal,
 * quiescing, reinstalling or removed), and changes it only under an exclusive lock on
 * lifecycle.lock. RunQuiesceOperation writes quiescing with the owner's identity before running
 * cleanup, and removed after it. RepairAbandonedQuiescing finishes a quiescing marker whose owner
 * appears to be gone. ClearRemovedOnInstall deletes a removed marker. Each of them reads the
 * marker through ReadForAdoptSpawn while holding the lock. Every write replaces the file
 * atomically, so a reader sees either the old marker or the new one.
 */
#include "lifecycle/lifecycle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/text.h"
#include "base/time.h"
#include "config/paths.h"
#include "lifecycle/internal/owner.h"

namespace orv::lifecycle {
namespace {

using base::Error;
using base::Result;
using base::Status;

// Only these four states pass ReadForAdoptSpawn; any other string makes the marker count as
// corrupt.
bool knownState(std::string_view s) {
  return s == kStateNormal || s == kStateQuiescing || s == kStateReinstalling ||
         s == kStateRemoved;
}

std::string nowRFC3339() {
  return base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(base::Now()));
}

// Stands for a missing file: the state is normal and every other field keeps its default.
Marker normalMarker() {
  Marker m;
  m.State = std::string(kStateNormal);
  return m;
}

// Decodes lifecycle.json the way a record reader does: keys matched exactly,
// then case-insensitively; unknown keys ignored; null leaves a field empty;
// a value of the wrong type fails.
Result<Marker> decodeMarker(std::string_view text) {
  auto doc = base::json::Parse(text);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) return base::Failf("marker is not a JSON object");
  Marker m;
  // Set to 0 explicitly, so a marker without schema_version decodes as version 0 whatever the
  // struct's default is.
  m.SchemaVersion = 0;
  struct IntField {
    const char* key;
    int64_t* into;
  } ints[] = {{"schema_version", &m.SchemaVersion}, {"owner_pid", &m.OwnerPID}};
  for (const auto& f : ints) {
    const auto* v = base::json::Field(*doc, f.key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_number_integer()) return base::Failf("{} is not an integer", f.key);
    *f.into = v->get<int64_t>();
  }
  struct TextField {
    const char* key;
    std::string* into;
  } texts[] = {{"state", &m.State},
               {"operation_id", &m.OperationID},
               {"actor", &m.Actor},
               {"updated_at", &m.UpdatedAt},
               {"recovery_detail", &m.RecoveryDetail},
               {"owner_start_token", &m.OwnerStartToken},
               {"owner_executable", &m.OwnerExecutable}};
  for (const auto& f : texts) {
    const auto* v = base::json::Field(*doc, f.key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return base::Failf("{} is not a string", f.key);
    *f.into = v->get<std::string>();
  }
  if (const auto* v = base::json::Field(*doc, "cleanup_steps"); v != nullptr && !v->is_null()) {
    if (!v->is_array()) return base::Failf("cleanup_steps is not a list");
    for (const auto& step : *v) {
      // A null entry keeps its place as an empty step, so the length and order of the steps
      // survive. For example, ["hook-strip", null] gives two steps, the second one empty.
      if (step.is_null()) {
        m.CleanupSteps.emplace_back();
        continue;
      }
      if (!step.is_string()) return base::Failf("cleanup_steps holds a value that is not a string");
      m.CleanupSteps.push_back(step.get<std::string>());
    }
  }
  return m;
}

// Temporary file in the target's folder, flushed, made 0644, renamed over
// the target, then the folder flushed: a crash leaves the old or the new
// marker, never a part of one.
Status atomicWriteDurable(const std::string& path, std::string_view data) {
  ORV_RETURN_IF_ERROR(base::MkdirAll(base::DirName(path), 0755));
  // The folder sync is best effort: the rename itself already happened.
  return base::WriteFileAtomicWith(
      path, data, 0644,
      {.temp_prefix = ".orv-lifecycle-", .temp_suffix = ".tmp", .report_dir_sync_error = false});
}

Status writeMarker(const Marker& m) { return atomicWriteDurable(MarkerPath(), EncodeMarker(m)); }

// The exclusive lock on lifecycle.lock, waited for at most `timeout`; the
// lock goes with the returned object on every way out.
Result<base::FileLock> lockExclusive(const std::string& path, std::chrono::milliseconds timeout) {
  ORV_RETURN_IF_ERROR(base::MkdirAll(base::DirName(path), 0700));
  // Zero or a negative timeout means kLockTimeout, so callers can pass 0 to get the default.
  if (timeout.count() <= 0) timeout = kLockTimeout;
  return base::FileLock::Acquire(path, true, timeout);
}

Result<base::FileLock> takeLock(std::chrono::milliseconds timeout) {
  auto lock = lockExclusive(LockPath(), timeout);
  if (!lock) return base::FailWrap(lock.error(), "lifecycle: acquire lock");
  return lock;
}

Marker removedMarker(std::string_view operation_id, std::string_view actor, std::string caveat) {
  Marker m;
  m.State = std::string(kStateRemoved);
  m.OperationID = std::string(operation_id);
  m.Actor = std::string(actor);
  m.UpdatedAt = nowRFC3339();
  m.RecoveryDetail = std::move(caveat);
  return m;
}

// How long ago the marker was last written: its updated_at, else the file's
// modification time; zero when neither can be read.
std::chrono::seconds markerAge(const Marker& m) {
  base::TimePoint at;
  // If updated_at cannot be parsed, the file's modification time is used. With no file either, the
  // age is 0, which the repair check treats as fresh.
  if (!base::ParseRFC3339(m.UpdatedAt, &at)) {
    base::FileStat st = base::StatPath(MarkerPath());
    if (!st.exists) return std::chrono::seconds(0);
    at = base::FromUnixNanos(st.mtime_ns);
  }
  auto age = std::chrono::duration_cast<std::chrono::seconds>(base::Now() - at);
  // A negative age, from a future timestamp or a clock that went back, is clamped to zero, which
  // makes the marker look fresh.
  return age.count() > 0 ? age : std::chrono::seconds(0);
}

}  // namespace

std::string MarkerPath() { return config::Path("lifecycle.json"); }
std::string LockPath() { return config::Path("lifecycle.lock"); }

std::vector<std::string> DefaultCleanupSteps() {
  return {"hook-strip", "autostart-disable", "eval-daemon-stop", "serve-stop-attempt"};
}

// Optional fields are written only when they are set, and OrderedJson keeps insertion order, so
// the five fixed keys always come first. decodeMarker leaves an omitted key at its default, so an
// unset field survives a write and a later read.
std::string EncodeMarker(const Marker& m) {
  base::json::OrderedJson j;
  j["schema_version"] = m.SchemaVersion;
  j["state"] = m.State;
  j["operation_id"] = m.OperationID;
  j["actor"] = m.Actor;
  j["updated_at"] = m.UpdatedAt;
  if (!m.RecoveryDetail.empty()) j["recovery_detail"] = m.RecoveryDetail;
  if (m.OwnerPID != 0) j["owner_pid"] = m.OwnerPID;
  if (!m.OwnerStartToken.empty()) j["owner_start_token"] = m.OwnerStartToken;
  if (!m.OwnerExecutable.empty()) j["owner_executable"] = m.OwnerExecutable;
  if (!m.CleanupSteps.empty()) j["cleanup_steps"] = m.CleanupSteps;
  return base::json::WriteIndent(j);
}

// Never fails. A missing file gives Missing with a normal marker. A read, parse, schema or state
// problem gives Corrupt with Err set and the marker still normal, so callers must check Corrupt
// before trusting State.
MarkerRead ReadForAdoptSpawn() {
  MarkerRead r;
  r.Marker = normalMarker();
  auto text = base::ReadFile(MarkerPath());
  if (!text) {
    if (base::Is(text.error(), base::kNotExist)) {
      r.Missing = true;
      return r;
    }
    r.Corrupt = true;
    r.Err = base::Wrap(text.error(), "lifecycle: read marker");
    return r;
  }
  auto m = decodeMarker(*text);
  if (!m) {
    r.Corrupt = true;
    r.Err = base::Wrap(m.error(), "lifecycle: parse marker");
    return r;
  }
  if (m->SchemaVersion != kSchemaVersion) {
    r.Corrupt = true;
    r.Err = base::Errorf("lifecycle: unknown schema_version {}", m->SchemaVersion);
    return r;
  }
  if (!knownState(m->State)) {
    r.Corrupt = true;
    r.Err = base::Errorf("lifecycle: unknown state {}", base::Quote(m->State));
    return r;
  }
  r.Marker = std::move(*m);
  return r;
}

Status RunQuiesceOperation(std::string_view operation_id, int64_t owner_pid,
                           std::string_view owner_start_token, std::string_view owner_executable,
                           const CleanupFunc& cleanup, const std::vector<std::string>& cleanup_steps,
                           std::chrono::milliseconds lock_timeout) {
  ORV_ASSIGN_OR_RETURN(base::FileLock lock, takeLock(lock_timeout));

  // The marker is read only after the lock is held, so no other lifecycle operation can change it
  // between this check and the write below.
  MarkerRead read = ReadForAdoptSpawn();
  if (read.Corrupt) {
    return base::Fail(base::Wrap(
        *read.Err, "lifecycle: refusing to start over an unreadable marker (run `orv doctor --fix`)"));
  }
  const Marker& cur = read.Marker;  // NORMAL when the file is missing
  // Retrying over a quiescing marker with the same operation id is allowed and rewrites the
  // marker. A different id, or any state other than normal (for example removed to quiescing), is
  // an illegal transition.
  if (cur.State == kStateQuiescing) {
    if (cur.OperationID != operation_id) {
      return base::Fail(Error(fmt::format("{}: another package-remove operation ({}) is already QUIESCING",
                                          ErrIllegalTransition.name, cur.OperationID),
                              &ErrIllegalTransition));
    }
  } else if (cur.State != kStateNormal) {
    return base::Fail(Error(
        fmt::format("{}: {} -> {}", ErrIllegalTransition.name, cur.State, kStateQuiescing),
        &ErrIllegalTransition));
  }

  Marker q;
  q.State = std::string(kStateQuiescing);
  q.OperationID = std::string(operation_id);
  q.Actor = std::string(kActorUninstall);
  q.UpdatedAt = nowRFC3339();
  q.OwnerPID = owner_pid;
  q.OwnerStartToken = std::string(owner_start_token);
  q.OwnerExecutable = std::string(owner_executable);
  q.CleanupSteps = cleanup_steps;
  // The quiescing marker, with the owner's identity, is written durably before cleanup starts. A
  // crash during cleanup therefore leaves a marker that RepairAbandonedQuiescing can find and
  // resume.
  if (auto st = writeMarker(q); !st) {
    return base::FailWrap(st.error(), "lifecycle: durably write QUIESCING");
  }

  // A null cleanup counts as success with no caveat. On failure, the marker stays quiescing with
  // the error in recovery_detail, and the cleanup error is returned. If that write fails too, both
  // messages are reported.
  auto caveat = cleanup ? cleanup() : Result<std::string>(std::string());
  if (!caveat) {
    q.RecoveryDetail = caveat.error().message();
    q.UpdatedAt = nowRFC3339();
    if (auto st = writeMarker(q); !st) {
      return base::Fail(base::WrapText(
          st.error(), fmt::format("lifecycle: durably record cleanup failure: {} (cleanup error: {})",
                                  st.error().message(), caveat.error().message())));
    }
    return base::Fail(caveat.error());
  }
  // On success the whole marker is replaced, dropping the owner fields and the steps; the caveat
  // from cleanup becomes recovery_detail.
  return writeMarker(removedMarker(operation_id, kActorUninstall, std::move(*caveat)));
}

Result<RepairResult> RepairAbandonedQuiescing(const ResumeFunc& resume,
                                              std::chrono::milliseconds lock_timeout) {
  return detail::repairAbandonedQuiescing(resume, lock_timeout, &detail::ownerLiveness);
}

Result<RepairResult> detail::repairAbandonedQuiescing(const ResumeFunc& resume,
                                                      std::chrono::milliseconds lock_timeout,
                                                      LivenessFunc liveness) {
  ORV_ASSIGN_OR_RETURN(base::FileLock lock, takeLock(lock_timeout));

  MarkerRead read = ReadForAdoptSpawn();
  // A corrupt marker is reported as an outcome, not an error, and is left untouched.
  if (read.Corrupt) return RepairResult{"refused-corrupt", read.Err->message()};
  if (read.Missing || read.Marker.State != kStateQuiescing) {
    return RepairResult{"not-applicable", read.Missing ? std::string(kStateNormal) : read.Marker.State};
  }
  Marker m = read.Marker;
  // A marker without a positive owner pid has no owner to wait for, so repair goes straight to
  // resuming.
  if (m.OwnerPID > 0) {
    const detail::Liveness live = liveness(m.OwnerPID, m.OwnerStartToken, m.OwnerExecutable);
    // An owner that cannot be told apart from a stranger holds off repair
    // only for a while: the owner runs its cleanup under this very lock, so
    // a marker left untouched that long belongs to an operation that ended.
    const bool blocks = live == detail::Liveness::kAlive ||
                        (live == detail::Liveness::kUnknown && markerAge(m) < kUnknownOwnerStaleAfter);
    if (blocks) {
      return RepairResult{"refused-owner-alive",
                          fmt::format("pid {} (operation {}) appears to still be running this uninstall",
                                      m.OwnerPID, m.OperationID)};
    }
  }

  // Resumes the steps recorded in the marker, which may be an empty list. On failure the marker
  // stays quiescing with the prefixed error, so a later repair can try again.
  auto caveat = resume ? resume(m.CleanupSteps) : Result<std::string>(std::string());
  if (!caveat) {
    m.RecoveryDetail = "doctor --fix resume: " + caveat.error().message();
    m.UpdatedAt = nowRFC3339();
    ORV_RETURN_IF_ERROR(writeMarker(m));
    return RepairResult{"resume-failed", caveat.error().message()};
  }
  std::string detail = *caveat;
  // detail is copied first because the caveat is moved into the marker. The removed marker names
  // the doctor as actor but keeps the original operation id.
  ORV_RETURN_IF_ERROR(writeMarker(removedMarker(m.OperationID, kActorDoctor, std::move(*caveat))));
  return RepairResult{"resumed-cleanup", std::move(detail)};
}

Result<bool> ClearRemovedOnInstall(std::chrono::milliseconds lock_timeout) {
  ORV_ASSIGN_OR_RETURN(base::FileLock lock, takeLock(lock_timeout));
  MarkerRead read = ReadForAdoptSpawn();
  // Any marker other than a readable removed one is left alone and gives false, and that includes
  // a corrupt marker.
  if (read.Missing || read.Corrupt || read.Marker.State != kStateRemoved) return false;
  if (auto st = base::RemoveFile(MarkerPath()); !st) {
    return base::FailWrap(st.error(), "lifecycle: clear REMOVED marker");
  }
  (void)base::SyncDir(base::DirName(MarkerPath()));
  return true;
}

}  // namespace orv::lifecycle
