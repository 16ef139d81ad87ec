/*
 * Manages the files that mark a daemon's endpoint: the seven-line PID record, the socket and the
 * legacy link to it. writePidFile builds the record from this process, writes it to a temporary
 * named after its pid and birth token, publishes it through daemonAtomicReplacePIDFile and reads
 * it back; the sweeps remove temporaries that a killed writer left. writePidFile and both
 * clean-ups first check the lease with verify, and the clean-ups check it again before each later
 * removal, so a daemon that lost ownership stops before the next file.
 */
#include "daemon/internal/endpoint.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>

#include "base/fs.h"
#include "base/platform.h"
#include "base/text.h"
#include "config/paths.h"

namespace orv::daemon::detail {

namespace {

// A file already gone counts as removed, so a clean-up can run again after a partial one; any
// other unlink failure is reported through err.
bool removeIfPresent(const std::string& path, base::Error* err) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  *err = base::ErrnoError("remove " + path);
  return false;
}

}  // namespace

// Any stat failure, a non-socket file, or a path with no room left for the terminating zero (the
// zeroed addr supplies it) gives false. The socket is non-blocking, so connect returns at once
// instead of waiting on a busy listener.
bool socketFileUnanswered(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int err = errno;
  ::close(fd);
  // Refused at once: nothing listens. A listener whose queue is full
  // answers "try again" instead, and counts as answering.
  return rc != 0 && err == ECONNREFUSED;
}

// Example: pid 4242 gives "4242", then the version and the executable as bare lines, then four
// key=value lines; parseDaemonPIDRecord reads this layout back.
std::string formatDaemonPIDRecord(const daemonPIDRecord& r) {
  return fmt::format("{}\n{}\n{}\nworkspace={}\nbirth={}\nnonce={}\ncwd={}\n", r.PID, r.Version,
                     r.Executable, r.Workspace, r.Birth, r.Nonce, r.Cwd);
}

// The whole text is trimmed, the first three lines are positional, and each later line must be
// key=value split at the first '=', so "cwd=/a=b" gives cwd "/a=b"; values are not trimmed. A
// missing '=', an empty or repeated key, or an unknown key fails; "startedMs" is accepted once and
// ignored.
base::Result<daemonPIDRecord> parseDaemonPIDRecord(std::string_view text) {
  const auto lines = base::Split(base::TrimSpace(text), "\n");
  if (lines.size() < 3) return base::Failf("incomplete daemon PID record");
  daemonPIDRecord r;
  if (!base::ParseInt(base::TrimSpace(lines[0]), &r.PID) || r.PID < 1) {
    return base::Failf("invalid daemon PID");
  }
  r.Version = std::string(base::TrimSpace(lines[1]));
  r.Executable = std::string(base::TrimSpace(lines[2]));
  std::set<std::string> seen;
  for (size_t i = 3; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0 || !seen.insert(line.substr(0, eq)).second) {
      return base::Failf("invalid or duplicate daemon PID metadata");
    }
    const std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    if (key == "workspace") {
      r.Workspace = std::move(value);
    } else if (key == "birth") {
      r.Birth = std::move(value);
    } else if (key == "nonce") {
      r.Nonce = std::move(value);
    } else if (key == "cwd") {
      r.Cwd = std::move(value);
    } else if (key != "startedMs") {
      return base::Failf("unknown daemon PID metadata {}", base::Quote(key));
    }
  }
  if (r.Version.empty() || r.Executable.empty() || r.Workspace.empty() || r.Birth.empty() ||
      r.Cwd.empty() || !validOwnershipNonce(r.Nonce)) {
    return base::Failf("incomplete daemon PID identity");
  }
  return r;
}

base::Result<daemonPIDRecord> readDaemonPIDRecord(const std::string& path) {
  ORV_ASSIGN_OR_RETURN(std::string text, base::ReadFile(path));
  return parseDaemonPIDRecord(text);
}

// Uses lstat, so a dangling link still counts as existing; an error other than ENOENT, such as
// permission denied, is returned instead of false.
base::Result<bool> regularPathExists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Fail(base::ErrnoError("lstat " + path));
}

// Only a missing file reads as stale; a record that fails to parse, or one written for another
// workspace, is unknown, so cleanupStaleEndpoint refuses to remove it.
daemonPIDStatus pidFileDaemonStatus(const std::string& pid_path, const std::string& workspace) {
  auto rec = readDaemonPIDRecord(pid_path);
  if (!rec) {
    return base::Is(rec.error(), base::kNotExist) ? daemonPIDStatus::kStale
                                                  : daemonPIDStatus::kUnknown;
  }
  if (rec->Workspace != workspace) return daemonPIDStatus::kUnknown;
  return classifyProcessIdentity(rec->PID, rec->Birth, rec->Workspace, rec->Cwd, rec->Executable);
}

base::Status writePidFile(const std::string& pid_path, const std::string& version,
                          const std::optional<daemonOwnershipLease>& lease) {
  if (!verify(lease)) return base::Failf("endpoint ownership is not held");
  daemonPIDRecord r;
  r.PID = getpid();
  r.Version = version;
  r.Executable = base::SelfExecutable();
  if (r.Executable.empty()) return base::Failf("resolve executable: no path");
  auto birth = processBirthToken(getpid());
  if (!birth || birth->empty()) return base::Failf("process birth token unavailable");
  r.Birth = *birth;
  r.Cwd = base::CurrentDir();
  if (r.Cwd.empty()) return base::Failf("resolve cwd: no working folder");
  r.Workspace = lease->record.Workspace;
  r.Nonce = lease->record.Nonce;
  const std::string text = formatDaemonPIDRecord(r);

  // The name tells whose it is, so that a start-up killed before the
  // rename leaves a file the next daemon can prove stale.
  std::string tmpl = base::JoinPath(base::DirName(pid_path),
                                    fmt::format("{}{}-{}-XXXXXX", kPIDTempPrefix, r.PID, r.Birth));
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("create temporary PID file"));
  // tmp keeps the name mkostemp filled in; the guard below unlinks it on every return, which after
  // a successful rename finds nothing under that name.
  const std::string tmp = tmpl;
  struct Cleanup {
    const std::string& path;
    ~Cleanup() { ::unlink(path.c_str()); }
  } cleanup{tmp};
  // A short write counts as failure; fchmod and fsync run only after the previous step succeeded,
  // so the file is on disk before the rename publishes it.
  const bool wrote = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  const int werr = errno;
  const bool chmoded = wrote && ::fchmod(fd, 0600) == 0;
  const bool synced = chmoded && ::fsync(fd) == 0;
  const int serr = errno;
  ::close(fd);
  if (!wrote) return base::Fail(base::ErrnoError("write " + tmp, werr));
  if (!synced) return base::Fail(base::ErrnoError("sync " + tmp, serr));
  ORV_RETURN_IF_ERROR(daemonAtomicReplacePIDFile(tmp, pid_path));
  // Reads the published file back and compares all seven fields; a field that does not round-trip
  // fails here, e.g. a Cwd containing a newline splits into a line without '=' and the parse
  // rejects it.
  auto back = readDaemonPIDRecord(pid_path);
  if (!back || !(*back == r)) return base::Failf("PID record verification failed after publication");
  return base::Ok();
}

// A temporary whose name carries a pid and birth token is stale when that pid is dead or now has
// another birth token; any other is stale once its mtime is at or before now minus
// kStaleCaptureMaxAge.
void sweepStalePIDTemporaries(const std::string& pid_path, base::TimePoint now) {
  const std::string dir = base::DirName(pid_path);
  auto names = base::ListDir(dir);
  if (!names) return;
  const int64_t cutoff = base::UnixNanos(now) -
                         std::chrono::duration_cast<std::chrono::nanoseconds>(kStaleCaptureMaxAge).count();
  for (const std::string& name : *names) {
    if (!name.starts_with(kPIDTempPrefix)) continue;
    const std::string path = base::JoinPath(dir, name);
    const base::FileStat st = base::StatPath(path, /*follow_symlinks=*/false);
    if (!st.exists || st.is_dir) continue;
    // "<pid>-<birth token>-<random>"; a name without them (an older
    // writer's) is judged by its age alone.
    const std::vector<std::string> parts =
        base::Split(std::string_view(name).substr(kPIDTempPrefix.size()), "-");
    int64_t pid = 0;
    bool stale = st.mtime_ns <= cutoff;
    // A birth token containing '-' yields more than three parts, so such a name falls back to the
    // age test.
    if (parts.size() == 3 && base::ParseInt(parts[0], &pid) && pid > 0 && !parts[1].empty()) {
      const std::optional<std::string> birth = processBirthToken(int(pid));
      stale = !base::ProcessAlive(int(pid)) || !birth || *birth != parts[1];
    }
    if (stale) ::unlink(path.c_str());
  }
}

// Example: legacy path evald.sock and entry evald.sock.tmp-310-2 split into pid 310 and sequence
// 2; the entry is removed only if pid 310 no longer runs and it is a symbolic link, and anything
// else is left.
void sweepStaleLegacyLinkTemporaries(const std::string& legacy_path) {
  const std::string dir = base::DirName(legacy_path);
  auto names = base::ListDir(dir);
  if (!names) return;
  const std::string prefix = base::BaseName(legacy_path) + ".tmp-";
  for (const std::string& name : *names) {
    if (!name.starts_with(prefix)) continue;
    // "<pid>-<sequence>": its writer's; a pid that runs (maybe another
    // process by now) keeps it, as proof of the contrary is missing.
    const std::vector<std::string> parts = base::Split(std::string_view(name).substr(prefix.size()), "-");
    int64_t pid = 0;
    int64_t seq = 0;
    if (parts.size() != 2 || !base::ParseInt(parts[0], &pid) || pid <= 0 || !base::ParseInt(parts[1], &seq) ||
        base::ProcessAlive(int(pid))) {
      continue;
    }
    const std::string path = base::JoinPath(dir, name);
    if (base::StatPath(path, /*follow_symlinks=*/false).is_symlink) ::unlink(path.c_str());
  }
}

base::Status daemonAtomicReplacePIDFile(const std::string& tmp_path, const std::string& final_path) {
  // The rename replaces in one step; syncing the folder then makes the new
  // entry survive a crash, so a reader never finds the old record back.
  if (::rename(tmp_path.c_str(), final_path.c_str()) != 0) {
    return base::Fail(base::Wrap(base::ErrnoError("rename " + tmp_path),
                                 "atomically replace daemon PID file"));
  }
  if (auto st = base::SyncDir(base::DirName(final_path)); !st) {
    return base::Fail(base::Wrap(st.error(), "atomically replace daemon PID file"));
  }
  return base::Ok();
}

// A missing PID record lets the socket be removed, while a present one must classify as stale for
// this workspace. The socket goes first, then the record, each preceded by a fresh lease check.
base::Status cleanupStaleEndpoint(const std::string& socket_path, const std::string& pid_path,
                                  const std::string& workspace,
                                  const std::optional<daemonOwnershipLease>& lease) {
  if (!verify(lease)) return base::Failf("endpoint ownership changed");
  ORV_ASSIGN_OR_RETURN(bool exists, regularPathExists(pid_path));
  if (exists && pidFileDaemonStatus(pid_path, workspace) != daemonPIDStatus::kStale) {
    return base::Failf("PID identity is not verifiably stale");
  }
  base::Error err;
  if (!verify(lease)) return base::Failf("endpoint ownership changed before socket cleanup");
  if (!removeIfPresent(socket_path, &err)) return base::Fail(err);
  if (!verify(lease)) return base::Failf("endpoint ownership changed before PID cleanup");
  if (!removeIfPresent(pid_path, &err)) return base::Fail(err);
  return base::Ok();
}

// A record with another owner's nonce stops everything before the socket is touched; a missing or
// unreadable record does not. After the socket is removed the record is read again and deleted
// only if it still carries this lease's nonce, so one published meanwhile by another owner
// survives.
base::Status cleanupUnpublishedEndpoint(const std::string& socket_path, const std::string& pid_path,
                                        const std::optional<daemonOwnershipLease>& lease,
                                        bool listener_closed) {
  if (!verify(lease) || !listener_closed) {
    return base::Failf("cannot clean unpublished endpoint without closed listener ownership");
  }
  auto rec = readDaemonPIDRecord(pid_path);
  if (rec && rec->Nonce != lease->record.Nonce) {
    return base::Failf("PID record belongs to a different owner");
  }
  base::Error err;
  if (!removeIfPresent(socket_path, &err)) return base::Fail(err);
  if (!verify(lease)) return base::Failf("endpoint ownership changed during unpublished cleanup");
  rec = readDaemonPIDRecord(pid_path);
  if (rec && rec->Nonce == lease->record.Nonce && !removeIfPresent(pid_path, &err)) {
    return base::Fail(err);
  }
  return base::Ok();
}

// The static sequence gives every call in this process its own temporary name, e.g.
// evald.sock.tmp-310-1 for the first; the link is made under that name and renamed over
// legacy_path, replacing whatever is there in one step.
void installLegacySymlink(const std::string& legacy_path, const std::string& socket_path) {
  static std::atomic<uint64_t> sequence{0};
  if (legacy_path == socket_path || config::SocketIsLive(legacy_path)) return;
  const std::string tmp =
      fmt::format("{}.tmp-{}-{}", legacy_path, ::getpid(), sequence.fetch_add(1) + 1);
  ::unlink(tmp.c_str());
  if (::symlink(socket_path.c_str(), tmp.c_str()) != 0) return;
  if (::rename(tmp.c_str(), legacy_path.c_str()) != 0) ::unlink(tmp.c_str());
}

// readlink adds no terminating zero, so only n bytes are compared; a result filling the whole
// buffer may be truncated and counts as no match, as does a path that is not a link.
bool legacySymlinkPointsAt(const std::string& legacy_path, const std::string& socket_path) {
  if (legacy_path == socket_path) return false;
  char buf[4096];
  const ssize_t n = ::readlink(legacy_path.c_str(), buf, sizeof buf);
  return n >= 0 && size_t(n) < sizeof buf && std::string_view(buf, size_t(n)) == socket_path;
}

}  // namespace orv::daemon::detail
