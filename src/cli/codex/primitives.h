// The only file operations through which the Codex installer opens,
// identifies, moves and replaces files, each with one guarantee its callers
// build on: a final link is never followed; an identity names the open file
// (device and inode), not the path; link counts come from the open file; a
// bound parent is an O_DIRECTORY|O_NOFOLLOW descriptor and every move inside
// it is a renameat2(RENAME_NOREPLACE) on that descriptor, so it lands in the
// folder that was checked and never overwrites; a replacement keeps the old
// file under a backup name; the journal publish is an atomic, synced rename;
// the transaction lock is flock(LOCK_EX|LOCK_NB) and never waits.
// Thread-compatible: the callers run one transaction at a time.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace orv::cli {

// An open descriptor of the folder that holds a target; closed when the
// object goes. dir is the folder's path as given (for messages and the
// same-folder check of the moves).
class codexBoundParent {
 public:
  codexBoundParent() = default;
  codexBoundParent(base::Fd fd, std::string dir) : fd_(std::move(fd)), dir_(std::move(dir)) {}
  bool bound() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  const std::string& dir() const { return dir_; }

 private:
  base::Fd fd_;
  std::string dir_;
};

struct codexIdentity {
  std::string Dev;  // decimal st_dev
  std::string Ino;  // decimal st_ino
};

// Opens path read-only without following a final link and without blocking
// (a FIFO in the file's place cannot hold the caller). A missing file is an
// error of kind kNotExist.
[[nodiscard]] base::Result<base::Fd> codexOpenNoFollow(const std::string& path);
codexIdentity codexStableFileIdentity(const struct stat& st);
// The link count of the open file; known is false when fstat fails or says 0.
struct codexLinkCount {
  uint64_t count = 0;
  bool known = false;
};
codexLinkCount codexFileLinkCount(int fd);

// Binds the folder part of path: refused when it is a symbolic link.
[[nodiscard]] base::Result<codexBoundParent> codexBindParent(const std::string& path);
// An atomic rename inside the bound folder that fails when the destination
// exists, followed by a sync of the folder.
[[nodiscard]] base::Status codexAtomicMoveNoReplaceIn(const codexBoundParent& parent,
                                                      const std::string& source,
                                                      const std::string& destination);
[[nodiscard]] base::Status codexAtomicMoveNoReplace(const std::string& source,
                                                    const std::string& destination);
// Two no-replace moves: target -> backup, then replacement -> target. When
// the second fails the first is undone when it can be; otherwise the target
// name stays empty with the original at the backup name (recovery repairs
// exactly that state).
[[nodiscard]] base::Status codexReplaceWithBackup(const codexBoundParent& parent,
                                                  const std::string& target,
                                                  const std::string& replacement,
                                                  const std::string& backup);
// Puts a prepared file in place: a no-replace move for a new target, a
// replacement with backup for an existing one.
[[nodiscard]] base::Status codexAtomicInstall(const codexBoundParent& parent,
                                              const std::string& prepared,
                                              const std::string& target,
                                              const std::string& backup, bool replace);
// Puts the backup back under the target name, first moving the current
// target to displacement when displace is set; the displacement path used
// (empty when none).
[[nodiscard]] base::Result<std::string> codexAtomicRestoreBackupIn(
    const codexBoundParent& parent, const std::string& target, const std::string& backup,
    const std::string& displacement, bool displace);
[[nodiscard]] base::Result<std::string> codexAtomicRestoreBackup(const std::string& target,
                                                                 const std::string& backup,
                                                                 const std::string& displacement,
                                                                 bool displace);
// Atomically replaces the journal with the temporary file (the one move that
// may overwrite), then syncs the folder.
[[nodiscard]] base::Status codexJournalPublish(const std::string& temporary,
                                               const std::string& journal);
// Opens (creating, 0600) the lock file and takes the exclusive lock without
// waiting: "Codex config transaction is already active" when held elsewhere.
[[nodiscard]] base::Result<base::Fd> codexOpenTransactionLock(const std::string& path);
[[nodiscard]] base::Status codexUnlockTransactionLock(base::Fd& lock);

// Whether two statuses denote one file (hard links included).
inline bool codexSameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace orv::cli
