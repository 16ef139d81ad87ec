/*
 * Downloads, verifies and installs a release archive over a standalone install, and provides the
 * file helpers that the standalone rollback reuses. updateStandalone drives the whole path:
 * platform check, scratch folder, three downloads through updateHTTPGetBytes, the signature check
 * and then the SHA-256 check, unpacking, retaining the previous executable, atomic placement,
 * copying the public folder, sweeping stale names, a version check, the rollback record and the
 * dashboard restart. Each failure up to and including the placement goes through the fail lambda,
 * which deletes the scratch folder and prints the exit-1 report.
 */
#include "cli/update/standalone.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/archive.h"
#include "base/crypto.h"
#include "base/ed25519.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/platform.h"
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

// The archive gets a longer time-out than the two small files, which share kChecksumTimeout.
constexpr auto kArchiveTimeout = std::chrono::seconds(120);
constexpr auto kChecksumTimeout = std::chrono::seconds(30);
// The executable's name at the archive's root.
constexpr std::string_view kArchiveExecutable = "orv";
constexpr std::string_view kChecksumFile = "checksums.sha256";
constexpr std::string_view kSignatureFile = "checksums.sha256.sig";

// An empty TMPDIR value falls back to /tmp.
std::string tempRoot() {
  std::string t = base::Getenv("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

// The scratch folder of this run, made exclusively: a name that exists
// already (a left-over, or someone else's) is not reused.
base::Result<std::string> makeWorkFolder() {
  const std::string root = tempRoot();
  // The temp root itself may be created; only the work folder below it must be new.
  ORV_RETURN_IF_ERROR(base::MkdirAll(root, 0755));
  // The pid plus the current milliseconds make the name, for example orv-update-4242-1234.
  const std::string work = base::JoinPath(
      root, fmt::format("orv-update-{}-{}", ::getpid(), base::UnixMillis(base::Now())));
  // A plain mkdir fails with EEXIST on an existing name, and that failure is what keeps the folder
  // exclusive; MkdirAll would accept it.
  if (::mkdir(work.c_str(), 0755) != 0) return base::Fail(base::ErrnoError("mkdir " + work));
  return work;
}

// Empty input is false, so a bare "orv.new-" with no digits is not treated as a left-over by the
// sweep.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// stop_at_max_body makes the client stop at the limit instead of reading on, and body_truncated
// turns that case into an error. The status error reads "tarball HTTP …" for every download,
// including the checksum and signature files.
base::Result<std::string> updateHTTPGetBytes(const std::string& url,
                                             std::chrono::milliseconds timeout, size_t max_bytes) {
  auto resp = base::http::Do(
      {.url = url, .timeout = timeout, .max_body = max_bytes, .stop_at_max_body = true});
  if (!resp) return base::Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) return base::Failf("tarball HTTP {}", resp->status);
  if (resp->body_truncated) return base::Failf("{} is larger than {} bytes", url, max_bytes);
  return std::move(resp->body);
}

// A missing key, a signature of the wrong length and a failed verification all give the same
// refusal text. The length is checked before Ed25519Verify is called.
base::Status updateVerifyChecksumSignature(std::string_view checksums, std::string_view signature) {
  auto key = update::ReleasePublicKey();
  if (!key || signature.size() != base::kEd25519SignatureBytes ||
      !base::Ed25519Verify(*key, checksums, signature)) {
    return base::Failf("{}", kChecksumSignatureRefusal);
  }
  return base::Ok();
}

base::Status updateVerifyCDNChecksum(std::string_view archive, std::string_view checksums,
                                     std::string_view archive_name) {
  std::string expected;
  bool found = false;
  // Blank and '#' lines are skipped, and only lines with exactly two fields count. For example,
  // "ab12… orv-linux-x64.tar.gz" yields ab12… as the expected hash. A "*name" marker would not
  // match, and the first matching line wins over later duplicates.
  for (const std::string& raw : base::Split(base::TrimSpace(checksums), "\n")) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with('#')) continue;
    const std::vector<std::string> fields = base::Fields(line);
    if (fields.size() == 2 && fields[1] == archive_name) {
      expected = fields[0];
      found = true;
      break;
    }
  }
  if (!found)
    return base::Failf("checksums file has no entry for {} — refusing to install", archive_name);
  const std::string got = base::Sha256Hex(archive);
  // The hashes are compared as exact strings.
  if (got != expected) {
    return base::Failf(
        "SHA-256 mismatch for {} — refusing to install\n  expected: {}\n  got:      {}",
        archive_name, expected, got);
  }
  return base::Ok();
}

// Copies in 64 KiB chunks. All 07777 bits are carried over, setuid and sticky included.
base::Status updateCopyFile(const std::string& source, const std::string& destination) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail(base::ErrnoError("open " + source));
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    const base::Error e = base::ErrnoError("stat " + source);
    ::close(in);
    return base::Fail(e);
  }
  const mode_t perm = st.st_mode & 07777;
  const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (out < 0) {
    const base::Error e = base::ErrnoError("create " + destination);
    ::close(in);
    return base::Fail(e);
  }
  base::Status result = base::Ok();
  // open applies perm only when it creates the file, and then through the umask, so fchmod sets
  // the bits on a truncated existing file as well. If fchmod fails, the loop below never runs.
  if (::fchmod(out, perm) != 0) result = base::Fail(base::ErrnoError("chmod " + destination));
  char buf[64 * 1024];
  // EINTR retries the read, and any other read or write error ends the loop with that error.
  while (result) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      result = base::Fail(base::ErrnoError("read " + source));
      break;
    }
    result = base::WriteAll(out, std::string_view(buf, static_cast<size_t>(n)), destination);
  }
  // A close error on the output is reported only when nothing failed earlier. The input is always
  // closed.
  if (::close(out) != 0 && result) result = base::Fail(base::ErrnoError("close " + destination));
  ::close(in);
  return result;
}

// A source that is not a directory does nothing, and all errors are ignored. Entries that are
// neither folders nor regular files are skipped.
void updateCopyDir(const std::string& source, const std::string& destination) {
  const base::FileStat top = base::StatPath(source, false);
  if (!top.is_dir) return;
  (void)base::MkdirAll(destination, top.mode & 07777);
  ::chmod(destination.c_str(), top.mode & 07777);
  auto names = base::ListDir(source);
  if (!names) return;
  for (const std::string& name : *names) {
    const std::string from = base::JoinPath(source, name);
    const std::string to = base::JoinPath(destination, name);
    const base::FileStat st = base::StatPath(from, false);
    if (st.is_dir) {
      updateCopyDir(from, to);
    } else if (st.is_regular) {
      (void)updateCopyFile(from, to);
    }
  }
}

base::Status updatePlaceFileAtomically(const std::string& source, const std::string& destination) {
  // For /opt/orv/orv and pid 4242, the names are /opt/orv/orv.new-4242 and /opt/orv/orv.old-4242.
  const std::string incoming = fmt::format("{}.new-{}", destination, ::getpid());
  const std::string outgoing = fmt::format("{}.old-{}", destination, ::getpid());
  ORV_RETURN_IF_ERROR(updateCopyFile(source, incoming));
  // The copy is on disk before it takes the name, so a crash right after
  // the rename cannot leave an empty executable in place.
  if (auto fd = base::OpenRegularFile(incoming, O_RDONLY | O_CLOEXEC)) {
    (void)::fsync(*fd);
    ::close(*fd);
  }
  // The file in place keeps a second name (the old one's, as a running
  // executable would have) and is then replaced by one rename: the
  // destination never goes missing, so a run killed half-way leaves either
  // the old or the new executable there, never none. The second name is a
  // courtesy: where the folder takes no hard links the rename alone does.
  (void)base::RemoveFile(outgoing);
  // A first install has nothing to link. A failed link is ignored, because the rename below does
  // not depend on it.
  if (base::StatPath(destination, false).exists) (void)::link(destination.c_str(), outgoing.c_str());
  // On a failed rename both extra names are removed, and the destination keeps its old content.
  if (::rename(incoming.c_str(), destination.c_str()) != 0) {
    const base::Error e = base::ErrnoError("rename " + incoming);
    (void)base::RemoveFile(incoming);
    (void)base::RemoveFile(outgoing);
    return base::Fail(e);
  }
  return base::Ok();
}

// With exe_name "orv", orv.new-4242 and orv.old-4242 are removed. orv.prev, orv.new- and
// orvx.new-1 are kept. substr(5) works because ".new-" and ".old-" are both five characters long.
void updateSweepStaleArtifacts(const std::string& folder, std::string_view exe_name) {
  auto names = base::ListDir(folder);
  if (!names) return;
  for (const std::string& name : *names) {
    std::string_view rest = name;
    if (!rest.starts_with(exe_name)) continue;
    rest.remove_prefix(exe_name.size());
    if (!rest.starts_with(".new-") && !rest.starts_with(".old-")) continue;
    if (!allDigits(rest.substr(5))) continue;
    (void)base::RemoveFile(base::JoinPath(folder, name));
  }
}

// force is accepted but not read here. Whether a reinstall happens was already decided by the
// callers.
base::Status updateStandalone(UpdateContext& ctx, const std::string& version, bool /*force*/) {
  const std::string key = update::PlatformKey();
  // An unpublished platform ends with exit 1 before any scratch folder exists.
  if (!update::PlatformPublished(key)) {
    ctx.Err(fmt::format(
        "[orv] No CDN binary is published for platform {}.\n[orv] Reinstall manually: {}\n", key,
        updateReinstallHint()));
    return base::Fail(newReportedError(1));
  }
  const std::string folder = base::DirName(ctx.exec_path);
  const std::string exe_name = base::BaseName(ctx.exec_path);
  // Only a strictly newer version prints "Updating". The same or an older version, reached through
  // force or a target, prints "Reinstalling".
  if (update::IsNewerVersion(ctx.running_version, version)) {
    ctx.Out(fmt::format("Updating orv {} → {} (standalone install at {})...\n", ctx.running_version,
                        version, folder));
  } else {
    ctx.Out(fmt::format("Reinstalling orv {} (standalone install at {})...\n", version, folder));
  }

  // work stays empty until the folder is made, so an early fail deletes nothing.
  std::string work;
  auto fail = [&](std::string_view reason) -> base::Status {
    if (!work.empty()) (void)base::RemoveAll(work);
    ctx.Err(
        fmt::format("\n[orv] Update failed: {}\n[orv] Your existing install is untouched.\n"
                    "[orv] Reinstall manually: {}\n",
                    reason, updateReinstallHint()));
    return base::Fail(newReportedError(1));
  };

  auto made = makeWorkFolder();
  if (!made) return fail(made.error().message());
  work = *made;

  const std::string archive_name = fmt::format("orv-{}.tar.gz", key);
  if (update::ReleaseBaseURL().empty()) return fail("no release server address is configured");
  auto archive = updateHTTPGetBytes(update::ReleaseFileURL(version, archive_name), kArchiveTimeout,
                                    kArchiveMaxBytes);
  if (!archive) return fail(archive.error().message());
  auto checksums = updateHTTPGetBytes(update::ReleaseFileURL(version, kChecksumFile),
                                      kChecksumTimeout, kChecksumMaxBytes);
  if (!checksums) return fail("could not fetch checksums: " + checksums.error().message());
  auto signature = updateHTTPGetBytes(update::ReleaseFileURL(version, kSignatureFile),
                                      kChecksumTimeout, kSignatureMaxBytes);
  // A missing signature file gets the same refusal text as a bad signature.
  if (!signature) return fail(kChecksumSignatureRefusal);
  // The checksum file is trusted only after its signature verifies, and only then is the archive's
  // hash compared against it.
  if (auto st = updateVerifyChecksumSignature(*checksums, *signature); !st) {
    return fail(st.error().message());
  }
  if (auto st = updateVerifyCDNChecksum(*archive, *checksums, archive_name); !st) {
    return fail(st.error().message());
  }

  const std::string unpacked = base::JoinPath(work, "x");
  if (::mkdir(unpacked.c_str(), 0755) != 0) {
    return fail(base::ErrnoError("mkdir " + unpacked).message());
  }
  if (auto st = base::ExtractTarGz(*archive, unpacked); !st) {
    return fail("unpack failed: " + st.error().message());
  }
  const std::string incoming = base::JoinPath(unpacked, kArchiveExecutable);
  // The executable must be a regular file at the archive root.
  if (!base::StatPath(incoming, false).is_regular) {
    return fail(
        fmt::format("tarball missing {} at archive root (expected CDN layout: binary at root)",
                    kArchiveExecutable));
  }

  // From here on files of the install change; a running dashboard is
  // identified before its executable moves.
  updateNoteServe(ctx);
  std::string retained;
  // kNotExist means there was nothing to retain, and it is passed over silently. Other errors only
  // warn. In both cases retained stays empty, so no rollback state is written later.
  if (auto kept = updateRetainPreviousBinary(folder, exe_name)) {
    retained = *kept;
  } else if (!base::Is(kept.error(), base::kNotExist)) {
    ctx.Err(fmt::format("[orv] Warning: could not retain previous version for rollback: {}\n",
                        kept.error().message()));
  }
  if (auto st = updatePlaceFileAtomically(incoming, ctx.exec_path); !st) {
    return fail(st.error().message());
  }
  // An existing public folder is removed and copied afresh; copy errors are ignored.
  if (const std::string pub = base::JoinPath(unpacked, "public");
      base::StatPath(pub, false).is_dir) {
    const std::string target = base::JoinPath(folder, "public");
    (void)base::RemoveAll(target);
    updateCopyDir(pub, target);
  }
  (void)base::RemoveAll(work);
  // The sweep also removes this run's own .old- name, since it has the same pid pattern.
  updateSweepStaleArtifacts(folder, exe_name);

  // Reads the version reported by the placed executable. A mismatch gets its own report, returns a
  // plain error rather than a reported exit, writes no rollback state and skips the restart.
  const std::string installed = updateReadBinaryVersion(ctx.exec_path);
  if (installed != version) {
    const std::string reason =
        fmt::format("binary version mismatch after update: expected {}, installed {}", version,
                    updateOrUnknownParen(installed));
    ctx.Err(
        fmt::format("\n[orv] Update failed: {}\n[orv] Dashboard was not restarted.\n"
                    "[orv] Reinstall manually: {}\n",
                    reason, updateReinstallHint()));
    return base::Fail(base::Error(reason));
  }
  ctx.Out(fmt::format("\norv updated to {}.\n", version));
  if (!retained.empty()) {
    // The version that was running before the update becomes the rollback target, paired with the
    // retained copy.
    if (auto st =
            updateWriteRollbackState(ctx.running_version, "standalone", retained, base::Now());
        !st) {
      ctx.Err(fmt::format("[orv] Warning: could not record rollback state: {}\n",
                          st.error().message()));
    }
  }
  // The restart uses the path that now holds the new executable.
  updateRestartServeIfRunning(ctx, ctx.exec_path);
  return base::Ok();
}

}  // namespace orv::cli
