/*
 * POSIX versions of the Codex installer's file primitives. Each move is a rename of basenames
 * relative to one bound folder descriptor; it never overwrites, using renameat2 or, where that
 * flag is unsupported, a link and unlink. The folder is synced after each move. Replace and
 * restore chain two such moves and try to undo the first when the second fails. The only
 * overwriting rename publishes the journal, and the transaction lock is a non-blocking flock.
 */
#include "cli/codex/primitives.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"

namespace orv::cli {

namespace {

// renameat2 with RENAME_NOREPLACE; where the file system does not support
// the flag, a hard link (which never replaces) and an unlink of the source.
int renameNoReplaceAt(int dirfd, const std::string& from, const std::string& to) {
  // Only errors meaning the flag is unsupported fall back; EEXIST and every other error return -1
  // directly.
  if (::renameat2(dirfd, from.c_str(), dirfd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
  // linkat itself fails when the destination exists, so the fallback still never replaces.
  if (::linkat(dirfd, from.c_str(), dirfd, to.c_str(), 0) != 0) return -1;
  if (::unlinkat(dirfd, from.c_str(), 0) != 0) {
    const int saved = errno;
    (void)::unlinkat(dirfd, to.c_str(), 0);
    errno = saved;
    return -1;
  }
  return 0;
}

// Best effort: fsync errors are ignored because the move has already happened.
void syncDirFd(int fd) { (void)::fsync(fd); }

}  // namespace

base::Result<base::Fd> codexOpenNoFollow(const std::string& path) {
  // c_str would end the path at the NUL and open a different name.
  if (path.find('\0') != std::string::npos) {
    return base::Fail(base::KindErrorf(base::kInvalid, "path contains a NUL byte: {}", path));
  }
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::ErrnoError("open " + path));
  return fd;
}

// Device and inode as decimal strings: st_dev 2049 and st_ino 131 give {"2049", "131"}.
codexIdentity codexStableFileIdentity(const struct stat& st) {
  return {std::to_string(static_cast<uint64_t>(st.st_dev)),
          std::to_string(static_cast<uint64_t>(st.st_ino))};
}

codexLinkCount codexFileLinkCount(int fd) {
  struct stat st {};
  // Zero links means the open file has been unlinked, so the count is reported as unknown.
  if (::fstat(fd, &st) != 0 || st.st_nlink == 0) return {};
  return {static_cast<uint64_t>(st.st_nlink), true};
}

base::Result<codexBoundParent> codexBindParent(const std::string& path) {
  const std::string dir = base::DirName(path);
  struct stat st {};
  // lstat detects a symlinked folder, and O_NOFOLLOW on the open also refuses a symlink swapped in
  // after that check.
  if (::lstat(dir.c_str(), &st) != 0) return base::Fail(base::ErrnoError("lstat " + dir));
  if (S_ISLNK(st.st_mode)) return base::Failf("Codex transaction parent is a reparse point");
  base::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::ErrnoError("open " + dir));
  return codexBoundParent(std::move(fd), dir);
}

base::Status codexAtomicMoveNoReplaceIn(const codexBoundParent& parent, const std::string& source,
                                        const std::string& destination) {
  // The rename uses only basenames against the parent's descriptor, so both paths must name the
  // same folder.
  if (base::DirName(source) != base::DirName(destination)) {
    return base::Failf("atomic move crosses bound parent: {} -> {}", source, destination);
  }
  if (!parent.bound()) return base::Failf("Codex transaction parent is not bound");
  if (renameNoReplaceAt(parent.fd(), base::BaseName(source), base::BaseName(destination)) != 0) {
    return base::FailWrap(base::ErrnoError("rename"),
                          fmt::format("atomic no-replace move {} -> {}", source, destination));
  }
  syncDirFd(parent.fd());
  return base::Ok();
}

base::Status codexAtomicMoveNoReplace(const std::string& source, const std::string& destination) {
  ORV_ASSIGN_OR_RETURN(codexBoundParent parent, codexBindParent(source));
  return codexAtomicMoveNoReplaceIn(parent, source, destination);
}

base::Status codexReplaceWithBackup(const codexBoundParent& parent, const std::string& target,
                                    const std::string& replacement, const std::string& backup) {
  auto fail = [&](const base::Error& e) {
    return base::FailWrap(e, fmt::format("replace {} <- {}", target, replacement));
  };
  // The target is moved aside first so that the second no-replace move can land.
  if (auto st = codexAtomicMoveNoReplaceIn(parent, target, backup); !st) return fail(st.error());
  if (auto st = codexAtomicMoveNoReplaceIn(parent, replacement, target); !st) {
    // Put the original back; if even that fails the target name stays empty
    // with the original at the backup name, which recovery recognises.
    (void)codexAtomicMoveNoReplaceIn(parent, backup, target);
    return fail(st.error());
  }
  return base::Ok();
}

base::Status codexAtomicInstall(const codexBoundParent& parent, const std::string& prepared,
                                const std::string& target, const std::string& backup,
                                bool replace) {
  // A new target needs no backup: a single no-replace move that fails if the target appeared
  // meanwhile.
  if (!replace) return codexAtomicMoveNoReplaceIn(parent, prepared, target);
  if (!parent.bound()) return base::Failf("Codex transaction parent is not bound");
  return codexReplaceWithBackup(parent, target, prepared, backup);
}

base::Result<std::string> codexAtomicRestoreBackupIn(const codexBoundParent& parent,
                                                     const std::string& target,
                                                     const std::string& backup,
                                                     const std::string& displacement,
                                                     bool displace) {
  // Without displace, the restore fails if anything already holds the target name.
  if (!displace) {
    ORV_RETURN_IF_ERROR(codexAtomicMoveNoReplaceIn(parent, backup, target));
    return std::string();
  }
  // The current target is moved aside, then the backup is moved in. On success the displacement
  // path is returned so the caller knows where the replaced file went.
  ORV_RETURN_IF_ERROR(codexAtomicMoveNoReplaceIn(parent, target, displacement));
  auto moved = codexAtomicMoveNoReplaceIn(parent, backup, target);
  if (moved) return displacement;
  // If the backup could not be moved in, the displaced file is moved back. When that also fails,
  // the error names both places where files now lie.
  auto back = codexAtomicMoveNoReplaceIn(parent, displacement, target);
  if (back) return base::Fail(moved.error());
  return base::Fail(base::WrapText(
      moved.error(), fmt::format("rollback retained original at {} and displaced target at {}: "
                                 "{}; restore: {}",
                                 backup, displacement, moved.error().message(),
                                 back.error().message())));
}

base::Result<std::string> codexAtomicRestoreBackup(const std::string& target,
                                                   const std::string& backup,
                                                   const std::string& displacement,
                                                   bool displace) {
  ORV_ASSIGN_OR_RETURN(codexBoundParent parent, codexBindParent(target));
  return codexAtomicRestoreBackupIn(parent, target, backup, displacement, displace);
}

base::Status codexJournalPublish(const std::string& temporary, const std::string& journal) {
  // A plain rename, so an existing journal is replaced atomically. A folder that cannot be opened
  // skips only the sync, since the rename is already done.
  if (::rename(temporary.c_str(), journal.c_str()) != 0) {
    return base::Fail(base::ErrnoError("rename " + temporary + " " + journal));
  }
  base::Fd dir(::open(base::DirName(journal).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) syncDirFd(dir.get());
  return base::Ok();
}

base::Result<base::Fd> codexOpenTransactionLock(const std::string& path) {
  // The returned descriptor carries the lock; it lasts while that descriptor stays open.
  base::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::Fail(base::ErrnoError("open " + path));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return base::Failf("Codex config transaction is already active");
  }
  return fd;
}

base::Status codexUnlockTransactionLock(base::Fd& lock) {
  // An invalid descriptor is treated as already unlocked, so a second unlock is harmless.
  if (!lock.valid()) return base::Ok();
  const int rc = ::flock(lock.get(), LOCK_UN);
  // errno is saved before the close can overwrite it. The descriptor is closed even when unlocking
  // fails, and an unlock error is reported before a close error.
  const int saved = errno;
  const int closed = lock.reset();
  if (rc != 0) return base::Fail(base::ErrnoError("unlock Codex transaction lock", saved));
  if (closed != 0) return base::Fail(base::ErrnoError("close Codex transaction lock"));
  return base::Ok();
}

}  // namespace orv::cli
