/*
 * Takes, checks and gives up the daemon's endpoint lease, a folder "<socket>.owner" holding
 * owner.json. Acquisition fsyncs the record in a candidate folder named by its nonce, renames it
 * onto the lease path without replacing, and reads it back. A standing lease is reclaimed only
 * when its owner is proven stale by pid, birth token and a procsweep check, or when it has a
 * missing or unparsable record and no daemon answers or runs. A stale lease is first captured
 * under a unique name and rechecked before removal. Release likewise moves aside, rechecks and
 * removes, and the sweeps clear leftovers of processes that died midway.
 */
#include "daemon/internal/lease.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/rawjson.h"
#include "base/socket.h"
#include "base/text.h"
#include "config/paths.h"
#include "daemon/internal/protocol.h"
#include "lifecycle/lifecycle.h"
#include "procsweep/procsweep.h"

namespace orv::daemon::detail {

namespace {

// Each pass of acquireDaemonOwnership either publishes or clears away one lease it found stale or
// wedged; a lease that keeps reappearing through four passes ends in an error instead of an
// endless loop.
constexpr int kAcquireAttempts = 4;
// Dial timeout of socketAlreadyLiveAt: a connect that takes longer counts as no daemon there.
constexpr std::chrono::milliseconds kLiveProbe{500};
// How often a waiting probe dials again while the socket is not there yet.
constexpr std::chrono::milliseconds kLiveProbeRetry{10};

// Never reports kLive: a non-positive pid, or one base::ProcessAlive denies, is stale, and a
// running process is only unknown because nothing here ties it to a daemon.
daemonPIDStatus processLivenessProbe(int64_t pid) {
  if (pid <= 0) return daemonPIDStatus::kStale;
  if (!base::ProcessAlive(int(pid))) return daemonPIDStatus::kStale;
  return daemonPIDStatus::kUnknown;
}

// The offset just past the object that text starts with (text.size() when
// it never closes); strings are skipped with their escapes.
size_t objectEnd(std::string_view text) {
  // Braces and brackets share one depth counter, so the first closer that brings it back to zero
  // ends the object; e.g. `{"a":[1]} x` returns 9.
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // A backslash skips the next character, so an escaped quote does not end the string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return text.size();
}

// The nonce is fresh per call, so each acquisition names its candidate and captures uniquely; a
// missing executable, birth token or working folder fails here, as validOwnershipRecord would
// reject the record on read-back anyway.
base::Result<daemonOwnershipRecord> newOwnershipRecord(std::string workspace) {
  daemonOwnershipRecord r;
  r.Nonce = base::RandomHex(32);
  r.Executable = base::SelfExecutable();
  if (r.Executable.empty()) return base::Failf("ownership executable unavailable: no path");
  auto birth = processBirthToken(getpid());
  if (!birth) return base::Failf("ownership process birth token unavailable");
  r.Birth = *birth;
  r.Cwd = base::CurrentDir();
  if (r.Cwd.empty()) return base::Failf("ownership cwd unavailable: no working folder");
  r.PID = getpid();
  r.Workspace = std::move(workspace);
  r.Version = 1;
  return r;
}

// The same checks decodeOwnershipRecord applies after parsing, so a record failing here can never
// be read back from disk.
bool validOwnershipRecord(const daemonOwnershipRecord& r) {
  return r.Version == 1 && validOwnershipNonce(r.Nonce) && r.PID > 0 && !r.Birth.empty() &&
         !r.Cwd.empty() && !r.Executable.empty() && !r.Workspace.empty();
}

// A record with invalid fields is never judged stale, so no lease is reclaimed on its say-so.
daemonPIDStatus ownershipRecordReclaimStatus(const daemonOwnershipRecord& r) {
  if (!validOwnershipRecord(r)) return daemonPIDStatus::kUnknown;
  return classifyProcessIdentity(r.PID, r.Birth, r.Workspace, r.Cwd, r.Executable);
}

base::Status publishOwnershipCandidate(const std::string& lease_path,
                                       const daemonOwnershipRecord& r) {
  // Hidden by a leading dot and carrying the nonce, e.g. lease /run/d.sock.owner gives
  // /run/.d.sock.owner.<nonce>.candidate, so racing acquirers never share one and
  // sweepStaleOwnershipCandidates can find it.
  const std::string candidate = base::JoinPath(
      base::DirName(lease_path), "." + base::BaseName(lease_path) + "." + r.Nonce + ".candidate");
  if (::mkdir(candidate.c_str(), 0700) != 0) {
    return base::Fail(base::ErrnoError("create ownership candidate " + candidate));
  }
  // Every failure after the folder exists removes it again, so a failed attempt leaves no
  // candidate behind.
  auto fail = [&](base::Error e) -> base::Status {
    (void)base::RemoveAll(candidate);
    return base::Fail(std::move(e));
  };
  const std::string file = base::JoinPath(candidate, "owner.json");
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(base::ErrnoError("create " + file));
  const std::string text = encodeOwnershipRecord(r);
  const bool wrote = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  // errno is saved right after each call, before close can overwrite it, so the reported error is
  // the one from write or fsync.
  const int werr = errno;
  // Synced before the rename so the lease never appears under its name with a record not yet on
  // disk.
  const bool synced = wrote && ::fsync(fd) == 0;
  const int serr = errno;
  ::close(fd);
  if (!wrote) return fail(base::ErrnoError("write " + file, werr));
  if (!synced) return fail(base::ErrnoError("sync " + file, serr));
  // The rename does not replace, so with a lease already there it fails (EEXIST or ENOTEMPTY,
  // which acquireDaemonOwnership looks for) and exactly one of several racing acquirers wins.
  auto renamed = base::RenameNoReplace(candidate, lease_path);
  if (!renamed) return fail(renamed.error());
  return base::Ok();
}

// A lease folder without a readable record is removed only when its read
// failure is not a file-system refusal, no daemon answers the socket and no
// other daemon process of the workspace runs.
base::Result<bool> recoverWedgedOwnershipLock(const std::string& lease_path,
                                              const std::string& socket_path,
                                              const base::Error& read_err) {
  // Only a missing owner.json or an error carrying no errno, such as a parse failure, qualifies; a
  // permission or I/O error returns false and leaves the folder alone.
  const bool eligible = base::Is(read_err, base::kNotExist) || read_err.sys_errno() == 0;
  if (!eligible) return false;
  // Either probe finding a daemon turns the unreadable record into an error instead of a removal.
  if (socketAlreadyLiveAt(socket_path) || liveWorkspaceDaemonPresent()) {
    return base::Failf(
        "ownership lock {} has no readable owner record ({}) and a live endpoint or workspace "
        "daemon process was found; refusing to clear it automatically — run `orv daemon --stop` "
        "to cleanly stop the owning daemon, then retry (do not hand-remove {}; that is what "
        "wedged this lock)",
        lease_path, read_err.message(), lease_path);
  }
  // Result true means removed, false means not eligible, an error means refused or the removal
  // failed.
  auto removed = base::RemoveAll(lease_path);
  if (!removed) {
    return base::Fail(base::Wrap(removed.error(), "recover wedged ownership lock " + lease_path));
  }
  return true;
}

}  // namespace

const char* statusText(daemonPIDStatus s) {
  switch (s) {
    case daemonPIDStatus::kStale:
      return "stale";
    case daemonPIDStatus::kLive:
      return "live";
    case daemonPIDStatus::kUnknown:
      return "unknown";
  }
  // Covers values outside the three enumerators.
  return "unknown";
}

std::string daemonOwnershipPath(const std::string& socket_path) { return socket_path + ".owner"; }

// An empty token becomes nullopt, which classifyProcessIdentity treats as no identity to compare.
std::optional<std::string> processBirthToken(int pid) {
  std::string token = lifecycle::ProcessStartToken(pid);
  if (token.empty()) return std::nullopt;
  return token;
}

daemonPIDStatus classifyProcessIdentity(int64_t pid, const std::string& birth,
                                        const std::string& workspace, const std::string& cwd,
                                        const std::string& executable) {
  if (pid <= 0) return daemonPIDStatus::kStale;
  // A readable token from a running pid that differs from the recorded birth means the pid now
  // names another process, so stale; a match is live only when procsweep confirms a daemon with
  // this workspace, cwd and executable, else unknown.
  auto token = processBirthToken(int(pid));
  if (token && base::ProcessAlive(int(pid))) {
    if (*token != birth) return daemonPIDStatus::kStale;
    return procsweep::IsWorkspaceDaemonPIDWithExecutable(int(pid), workspace, cwd, executable)
               ? daemonPIDStatus::kLive
               : daemonPIDStatus::kUnknown;
  }
  // No identity to compare: only a provably gone process is stale.
  return processLivenessProbe(pid) == daemonPIDStatus::kStale ? daemonPIDStatus::kStale
                                                              : daemonPIDStatus::kUnknown;
}

bool socketAlreadyLiveAt(const std::string& socket_path) {
  auto fd = base::DialUnix(socket_path, kLiveProbe);
  // Any dial failure counts as not live; a success is closed at once, as only reachability
  // matters.
  if (!fd) return false;
  ::close(*fd);
  return true;
}

bool socketAnswersWithin(const std::string& socket_path, std::chrono::milliseconds window) {
  // Example: a 100 ms window with ENOENT on every dial gives dials about 10 ms apart until the
  // deadline, then false; the last sleep is cut to what remains.
  const auto deadline = std::chrono::steady_clock::now() + window;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto fd = base::DialUnix(socket_path, left);
    if (fd) {
      ::close(*fd);
      return true;
    }
    // Only a socket that is not there yet, or not listening yet, is worth
    // waiting for; any other failure is the answer.
    const int err = fd.error().sys_errno();
    if (err != ENOENT && err != ECONNREFUSED) return false;
    std::this_thread::sleep_for(std::min(kLiveProbeRetry, left));
  }
}

bool liveWorkspaceDaemonPresent() {
  const procsweep::Scan scan =
      procsweep::ReapStaleSiblingDaemons(config::WorkspaceHash(), config::projectRoot());
  // Only the scan's candidate list is read; any entry counts as a daemon present.
  return !scan.candidates.empty();
}

void sweepOrphanedStaleOwnershipCaptures(const std::string& lease_path, base::TimePoint now) {
  auto names = base::ListDir(base::DirName(lease_path));
  // A folder that cannot be listed skips the sweep silently.
  if (!names) return;
  const std::string prefix = base::BaseName(lease_path) + ".stale.";
  // cutoff is now minus 300 s in Unix nanoseconds: a capture last modified 301 s ago is removed,
  // one 299 s ago stays, one exactly at the cutoff goes.
  const int64_t cutoff = base::UnixNanos(now) -
                         std::chrono::duration_cast<std::chrono::nanoseconds>(kStaleCaptureMaxAge).count();
  for (const std::string& name : *names) {
    if (!name.starts_with(prefix)) continue;
    const std::string path = base::JoinPath(base::DirName(lease_path), name);
    // Not following links judges a symlink by itself, not by its target.
    const base::FileStat st = base::StatPath(path, /*follow_symlinks=*/false);
    if (!st.exists || st.mtime_ns > cutoff) continue;
    (void)base::RemoveAll(path);
  }
}

void sweepStaleOwnershipCandidates(const std::string& lease_path, const std::string& own_nonce,
                                   base::TimePoint now) {
  const std::string dir = base::DirName(lease_path);
  auto names = base::ListDir(dir);
  if (!names) return;
  // E.g. lease d.sock.owner matches ".d.sock.owner.<nonce>.candidate" here and
  // "d.sock.owner.release.<nonce>" below; stale captures match neither.
  const std::string prefix = "." + base::BaseName(lease_path) + ".";
  constexpr std::string_view kSuffix = ".candidate";
  const std::string releasePrefix = base::BaseName(lease_path) + ".release.";
  const int64_t cutoff = base::UnixNanos(now) -
                         std::chrono::duration_cast<std::chrono::nanoseconds>(kStaleCaptureMaxAge).count();
  for (const std::string& name : *names) {
    std::string_view nonce;
    // The size checks require a non-empty nonce between prefix and suffix.
    if (name.size() > prefix.size() + kSuffix.size() && name.starts_with(prefix) &&
        name.ends_with(kSuffix)) {
      nonce = std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
    } else if (name.size() > releasePrefix.size() && name.starts_with(releasePrefix)) {
      // A lease its owner had moved aside to release it when it died.
      nonce = std::string_view(name).substr(releasePrefix.size());
    } else {
      continue;
    }
    // This process's own candidate or release capture is never touched.
    if (nonce == own_nonce) continue;
    const std::string path = base::JoinPath(dir, name);
    const base::FileStat st = base::StatPath(path, /*follow_symlinks=*/false);
    if (!st.exists || !st.is_dir) continue;
    // A folder names its writer once its record is written; one without a
    // readable record is only a moment old unless its writer died.
    auto rec = readOwnershipRecord(path);
    // A readable record is removed only by reclaim status, so a live or unknown writer's folder
    // stays however old; an unreadable one goes by age alone.
    const bool stale = rec ? ownershipRecordReclaimStatus(*rec) == daemonPIDStatus::kStale
                           : st.mtime_ns <= cutoff;
    if (stale) (void)base::RemoveAll(path);
  }
}

bool validOwnershipNonce(std::string_view nonce) {
  // Exactly 64 characters that hex-decode; a 63-character or non-hex string fails.
  if (nonce.size() != 64) return false;
  std::string bytes;
  return base::HexDecode(nonce, &bytes);
}

std::string encodeOwnershipRecord(const daemonOwnershipRecord& r) {
  // Keys inserted in the same order as kKeys in decodeOwnershipRecord; the trailing line feed is
  // trimmed off again there.
  base::json::OrderedJson j = base::json::OrderedJson::object();
  j["birth"] = r.Birth;
  j["cwd"] = r.Cwd;
  j["executable"] = r.Executable;
  j["nonce"] = r.Nonce;
  j["pid"] = r.PID;
  j["version"] = r.Version;
  j["workspace"] = r.Workspace;
  return base::json::Write(j) + "\n";
}

base::Result<daemonOwnershipRecord> decodeOwnershipRecord(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty() || trimmed.front() != '{') {
    return base::Failf("ownership record is not an object");
  }
  // The object ends at its matching brace; what follows must be nothing.
  const size_t end = objectEnd(trimmed);
  // A tail that is not valid JSON reports its parse error, a valid one is rejected as trailing
  // JSON; e.g. `{...} {}` gives the latter.
  if (end < trimmed.size()) {
    const std::string_view rest = base::TrimSpace(trimmed.substr(end));
    auto valid = base::json::Validate(rest);
    if (!valid) return base::Fail(valid.error());
    return base::Failf("ownership record has trailing JSON");
  }
  auto members = base::json::SplitObject(trimmed);
  if (!members) return base::Fail(members.error());
  daemonOwnershipRecord r;
  // Bitmask over kKeys indices, bit 4 pid and bit 5 version; all seven keys seen is 0x7f.
  unsigned seen = 0;
  static constexpr std::string_view kKeys[] = {"birth", "cwd",     "executable", "nonce",
                                               "pid",   "version", "workspace"};
  for (const auto& m : *members) {
    int idx = -1;
    for (int i = 0; i < 7; ++i) {
      if (m.key == kKeys[i]) idx = i;
    }
    // An unknown key, or any key a second time, fails at once even when every value is valid.
    if (idx < 0 || (seen & (1u << idx)) != 0) {
      return base::Failf("ownership record has duplicate or unknown fields");
    }
    seen |= 1u << idx;
    if (idx == 4 || idx == 5) {
      int64_t v = 0;
      if (!parseIntToken(m.value, &v)) {
        return base::Failf("json: cannot unmarshal {} into field {} of type int", m.value, m.key);
      }
      (idx == 4 ? r.PID : r.Version) = v;
      continue;
    }
    // Checked before DecodeString so a number or null in a string field gives the unmarshal-style
    // message.
    if (m.value.empty() || m.value.front() != '"') {
      return base::Failf("json: cannot unmarshal {} into field {} of type string", m.value, m.key);
    }
    ORV_ASSIGN_OR_RETURN(std::string s, base::json::DecodeString(m.value));
    switch (idx) {
      case 0: r.Birth = std::move(s); break;
      case 1: r.Cwd = std::move(s); break;
      case 2: r.Executable = std::move(s); break;
      case 3: r.Nonce = std::move(s); break;
      default: r.Workspace = std::move(s); break;
    }
  }
  // Example: a record without version ends with seen 0x5f and fails here.
  if (seen != 0x7f) return base::Failf("ownership record is incomplete");
  if (!validOwnershipRecord(r)) return base::Failf("ownership record has invalid values");
  return r;
}

base::Result<daemonOwnershipRecord> readOwnershipRecord(const std::string& folder) {
  // Read and decode failures pass through unchanged; recoverWedgedOwnershipLock later tells them
  // apart by kNotExist and errno.
  ORV_ASSIGN_OR_RETURN(std::string text, base::ReadFile(base::JoinPath(folder, "owner.json")));
  return decodeOwnershipRecord(text);
}

base::Result<daemonOwnershipLease> acquireDaemonOwnership(const std::string& socket_path) {
  return acquireDaemonOwnership(socket_path, config::WorkspaceHash());
}

base::Result<daemonOwnershipLease> acquireDaemonOwnership(const std::string& socket_path,
                                                          const std::string& workspace) {
  const std::string lease_path = daemonOwnershipPath(socket_path);
  // Old captures are swept before the first attempt, against the wall clock their modification
  // times are kept in.
  sweepOrphanedStaleOwnershipCaptures(lease_path, base::SystemClock().Now());
  // The record, and so its nonce, stays the same over every attempt.
  ORV_ASSIGN_OR_RETURN(daemonOwnershipRecord own, newOwnershipRecord(workspace));
  bool recovered = false;
  for (int attempt = 0; attempt < kAcquireAttempts; ++attempt) {
    auto published = publishOwnershipCandidate(lease_path, own);
    if (published) {
      // Read-back confirms that the folder now under the lease name holds exactly this record.
      auto back = readOwnershipRecord(lease_path);
      if (!back || !(*back == own)) return base::Failf("ownership publication verification failed");
      return daemonOwnershipLease{lease_path, own, recovered};
    }
    // Only an existing lease folder is worth looking at; any other failure
    // (no folder, no permission) is the answer.
    if (!base::Is(published.error(), base::kExist) && published.error().sys_errno() != ENOTEMPTY) {
      return base::Fail(published.error());
    }
    auto held = readOwnershipRecord(lease_path);
    if (!held) {
      // Unreadable record: removed only under recoverWedgedOwnershipLock's rules; not eligible
      // turns the read error into the failure, and a refusal propagates as is.
      ORV_ASSIGN_OR_RETURN(bool removed,
                           recoverWedgedOwnershipLock(lease_path, socket_path, held.error()));
      if (!removed) {
        return base::Fail(base::Wrap(held.error(), "ownership record unavailable"));
      }
      recovered = true;
      continue;
    }
    // Unknown is treated like live: anything not proven stale is left in place.
    const daemonPIDStatus status = ownershipRecordReclaimStatus(*held);
    if (status != daemonPIDStatus::kStale) {
      if (held->Workspace == own.Workspace) {
        return base::Failf(
            "ownership lock {} could not be classified (status: {}) — recorded owner pid {} could "
            "not be proven dead or alive (ambiguous or possibly-recycled pid), so it was not "
            "automatically reclaimed; if you are certain no orv daemon owns this workspace, run "
            "`orv daemon --stop` if the endpoint is reachable, or otherwise confirm pid {} is not a "
            "live process before manually removing {}",
            lease_path, statusText(status), held->PID, held->PID, lease_path);
      }
      return base::Failf(
          "ownership lock {} is held by a record for a different workspace ({}) that is not "
          "verifiably stale ({}); refusing to reclaim",
          lease_path, held->Workspace, statusText(status));
    }
    // Capture before removing, so that of several acquirers only one removes it.
    const std::string captured = fmt::format("{}.stale.{}.{}", lease_path, own.Nonce, attempt);
    if (::rename(lease_path.c_str(), captured.c_str()) != 0) {
      // ENOENT means another acquirer captured or removed it first; the next attempt tries to
      // publish again.
      if (errno == ENOENT) continue;
      return base::Fail(base::Wrap(base::ErrnoError("rename " + lease_path), "capture stale ownership"));
    }
    auto again = readOwnershipRecord(captured);
    // Rechecked after the move because the lease may have been replaced between classifying and
    // capturing; removed only if it still holds the same record and that record is still stale.
    if (again && *again == *held && ownershipRecordReclaimStatus(*again) == daemonPIDStatus::kStale) {
      ORV_RETURN_IF_ERROR(base::RemoveAll(captured));
      recovered = true;
      continue;
    }
    (void)base::RenameNoReplace(captured, lease_path);
    return base::Failf("captured ownership changed or became unverifiable");
  }
  // Reached after four attempts that each cleared an obstacle without publishing.
  return base::Failf("ownership changed during acquisition");
}

bool verify(const std::optional<daemonOwnershipLease>& lease) {
  if (!lease) return false;
  // The whole record is compared, so a lease now held by another owner with its own nonce does not
  // verify.
  auto r = readOwnershipRecord(lease->path);
  return r && *r == lease->record;
}

base::Status release(const daemonOwnershipLease& lease) {
  if (!verify(lease)) return base::Failf("ownership lease no longer matches");
  // Renamed away first so the lease name frees in one step; if removal never happens,
  // sweepStaleOwnershipCandidates finds this ".release.<nonce>" name later.
  const std::string captured = lease.path + ".release." + lease.record.Nonce;
  if (::rename(lease.path.c_str(), captured.c_str()) != 0) {
    return base::Fail(base::ErrnoError("rename " + lease.path));
  }
  auto r = readOwnershipRecord(captured);
  // Removed only after confirming the moved folder holds this lease's record; RemoveAll's status
  // is the release result.
  if (r && *r == lease.record) return base::RemoveAll(captured);
  (void)base::RenameNoReplace(captured, lease.path);
  return base::Failf("captured release ownership does not match");
}

base::Result<bool> ClearStaleOwnership(const std::string& socket_path) {
  const std::string lease_path = daemonOwnershipPath(socket_path);
  struct stat st {};
  if (::lstat(lease_path.c_str(), &st) != 0) {
    // No lease at all is not an error: false, nothing removed.
    if (errno == ENOENT) return false;
    return base::Fail(base::ErrnoError("inspect " + lease_path));
  }
  auto held = readOwnershipRecord(lease_path);
  // Same recovery as acquisition; false when the read error is not eligible.
  if (!held) return recoverWedgedOwnershipLock(lease_path, socket_path, held.error());
  const daemonPIDStatus status = ownershipRecordReclaimStatus(*held);
  if (status != daemonPIDStatus::kStale) {
    return base::Failf(
        "ownership lock {} is held by pid {}, which is not verifiably stale ({}); refusing to "
        "clear it",
        lease_path, held->PID, statusText(status));
  }
  // Even a stale record stays while the socket answers or another daemon process of the workspace
  // runs.
  if (socketAlreadyLiveAt(socket_path) || liveWorkspaceDaemonPresent()) {
    return base::Failf(
        "ownership record for pid {} is stale but a live endpoint or workspace daemon was found; "
        "refusing to clear {}",
        held->PID, lease_path);
  }
  if (auto st = base::RemoveAll(lease_path); !st) {
    return base::Fail(base::Wrap(st.error(), "clear stale ownership lock " + lease_path));
  }
  return true;
}

}  // namespace orv::daemon::detail
