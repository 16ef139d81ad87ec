/*
 * Writes or removes one file as a checked transaction, and rolls it back the same way.
 * codexWriteStateWithReceipt stages new bytes in a private file beside the target, records them in
 * the active journal when there is one, and installs them atomically while moving any previous
 * file to a side path. It then checks that what it displaced is the state the caller prepared
 * against. codexRollbackAppliedMutation returns an applied mutation to its before state; when the
 * file it moves aside is not the committed one, the two restore helpers put that foreign file
 * back.
 */
#include "cli/codex/checked_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/fs.h"
#include "cli/codex/journal.h"
#include "cli/codex/legacy_artifacts.h"

namespace orv::cli {

namespace {

std::string boolText(bool b) { return b ? "true" : "false"; }

// Collapses a mode to 0666 or 0444 by its owner-write bit alone, so a mismatch message shows only
// the bit that is compared: 0640 prints as "-rw-rw-rw-".
uint32_t ownerWriteForm(uint32_t mode) { return (mode & kCodexOwnerWrite) ? 0666 : 0444; }

// True for anything but a regular file, such as a directory, link, FIFO or device mode.
bool hasTypeBits(uint32_t mode) { return !S_ISREG(mode); }

base::Error wrapf(const base::Error& cause, std::string msg) {
  return base::WrapText(cause, std::move(msg));
}

// Removes the prepared file only while its name still denotes it.
void removePreparedIfOurs(const std::string& tmp, const struct stat& created) {
  // lstat is used so that a symbolic link now at tmp is compared itself rather than its target; a
  // name taken over by another file is left in place.
  struct stat now {};
  if (::lstat(tmp.c_str(), &now) == 0 && codexSameFile(now, created)) (void)::unlink(tmp.c_str());
}

base::Result<std::string> createPrepared(const std::string& dir, base::Fd* fd) {
  // Tries up to 16 random names; only a name clash (EEXIST) tries again, and any other open error
  // ends the loop at once.
  for (int i = 0; i < 16; ++i) {
    const std::string p = base::JoinPath(dir, ".orv-codex-" + base::RandomHex(8));
    // O_EXCL with O_NOFOLLOW means the call only creates a new file, never opening an existing
    // file or a symbolic link at that name, and 0600 keeps it private until its final mode is set.
    base::Fd f(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (f.valid()) {
      *fd = std::move(f);
      return p;
    }
    if (errno != EEXIST) return base::Fail(base::ErrnoError("create prepared transaction file"));
  }
  return base::Failf("create prepared transaction file: no free name");
}

}  // namespace

std::string codexModeString(uint32_t mode) {
  std::string s = "-";
  // File types exclude each other, so at most one of these replaces the "-"; L, S and D mark a
  // link, a socket and a block device.
  if (S_ISDIR(mode)) s = "d";
  if (S_ISLNK(mode)) s = "L";
  if (S_ISFIFO(mode)) s = "p";
  if (S_ISSOCK(mode)) s = "S";
  if (S_ISCHR(mode)) s = "c";
  if (S_ISBLK(mode)) s = "D";
  const char* rwx = "rwxrwxrwx";
  // Bit i of the nine permission bits runs from 0400 down to 0001; type and setuid bits are not
  // shown, so 0100755 gives "-rwxr-xr-x".
  for (int i = 0; i < 9; ++i) s += (mode & (0400 >> i)) ? rwx[i] : '-';
  return s;
}

bool codexIdentityMatches(const std::optional<struct stat>& a, const std::optional<struct stat>& b,
                          const std::string& devA, const std::string& inoA,
                          const std::string& devB, const std::string& inoB) {
  // Two stat records are compared directly. Otherwise the recorded device and inode strings must
  // both be present and equal, so two states with empty identity never match.
  if (a && b) return codexSameFile(*a, *b);
  return !devA.empty() && !inoA.empty() && devA == devB && inoA == inoB;
}

// Fails at the first difference, checked in this order: parent directory identity, existence, file
// identity, type and mode, link count, bytes. A file that is absent both times passes.
base::Status codexRevalidateFileState(const std::string& path, const codexFileState& expected) {
  ORV_ASSIGN_OR_RETURN(codexFileState cur, codexReadStrictState(path, "legacy Codex artifact"));
  // A prepared state without parent information skips this check.
  if (expected.ParentInfo &&
      (!cur.ParentInfo || !codexSameFile(*expected.ParentInfo, *cur.ParentInfo))) {
    return base::Failf("parent directory identity changed");
  }
  if (expected.Exists != cur.Exists) {
    return base::Failf("existence changed (prepared={} current={})", boolText(expected.Exists),
                       boolText(cur.Exists));
  }
  if (!cur.Exists) return base::Ok();
  if (!codexIdentityMatches(expected.Info, cur.Info, expected.IdentityDev, expected.IdentityIno,
                            cur.IdentityDev, cur.IdentityIno)) {
    return base::Failf("file identity changed");
  }
  // A difference in either stored mode fails, and the message prints the FileMode forms.
  if (expected.FileMode != cur.FileMode || expected.Mode != cur.Mode) {
    return base::Failf("file type/mode changed (prepared={} current={})",
                       codexModeString(expected.FileMode), codexModeString(cur.FileMode));
  }
  if (expected.Links != cur.Links) {
    return base::Failf("hard-link metadata changed (prepared={} current={})", expected.Links,
                       cur.Links);
  }
  if (expected.Data != cur.Data) return base::Failf("file bytes changed");
  return base::Ok();
}

// Checks content rather than identity: a written file must be regular, agree with the wanted mode
// in the owner-write bit only, have exactly one link and hold the wanted bytes.
base::Status codexStateMatchesDesired(const codexFileState& current, const codexFileState& desired) {
  if (current.Exists != desired.Exists) {
    return base::Failf("existence={} want {}", boolText(current.Exists), boolText(desired.Exists));
  }
  if (!current.Exists) return base::Ok();
  if (hasTypeBits(current.FileMode)) {
    return base::Failf("written artifact is not regular: {}", codexModeString(current.FileMode));
  }
  if ((current.FileMode & kCodexOwnerWrite) != (desired.Mode & kCodexOwnerWrite)) {
    return base::Failf("mode={} want {}", codexModeString(ownerWriteForm(current.FileMode)),
                       codexModeString(ownerWriteForm(desired.Mode)));
  }
  if (current.Links != 1) return base::Failf("link count={} want 1", current.Links);
  if (current.Data != desired.Data) return base::Failf("written bytes differ from prepared mutation");
  return base::Ok();
}

// Compares only existence and identity, so a file at the path with the same bytes but another
// inode fails.
base::Status codexReceiptMatchesCommitted(const codexWriteReceipt& receipt,
                                          const codexFileState& current) {
  if (receipt.Exists != current.Exists) {
    return base::Failf("written identity existence={} current={}", boolText(receipt.Exists),
                       boolText(current.Exists));
  }
  if (receipt.Exists &&
      !codexIdentityMatches(receipt.Info, current.Info, receipt.IdentityDev, receipt.IdentityIno,
                            current.IdentityDev, current.IdentityIno)) {
    return base::Failf("committed path is not the file identity written by this transaction");
  }
  return base::Ok();
}

codexWriteOutcome codexWriteStateWithReceipt(const std::string& path, const codexFileState& desired,
                                             const codexFileState& before) {
  // On failure the outcome carries the error, plus a receipt when the change already reached the
  // path, so the caller can tell a change that never happened from one that did.
  codexWriteOutcome out;
  auto fail = [&](base::Error e) {
    out.Error = std::move(e);
    return out;
  };
  codexJournalController* journal = codexActiveJournal();
  if (!desired.Exists) {
    // Removing a file that is already absent is a successful no-op with no receipt.
    if (!before.Exists) return out;
    auto parent = codexBindParent(path);
    if (!parent) return fail(parent.error());
    auto side = codexTransactionSidePath(path, "removed");
    if (!side) return fail(side.error());
    // The parent directory and the target are checked against the prepared before state right
    // before anything moves.
    if (auto st = codexAssertBoundParentExpected(*parent, path, before); !st) return fail(st.error());
    codexWriteReceipt receipt;
    receipt.BackupPath = *side;
    if (journal != nullptr) {
      // Journaled as prepared, with no staged file and the side path in the receipt, before the
      // move.
      if (auto st = journal->recordPrepared(path, "", receipt); !st) return fail(st.error());
    }
    // The target is moved to the side path rather than deleted, and the no-replace move never
    // overwrites an existing side file.
    if (auto st = codexAtomicMoveNoReplaceIn(*parent, path, *side); !st) return fail(st.error());
    // The receipt is set before the journal update, so a failure there still reports that the file
    // was moved.
    out.Receipt = receipt;
    if (journal != nullptr) {
      if (auto st = journal->recordApplied(path); !st) return fail(st.error());
    }
    // The moved file must be exactly the before state; if it changed between the check and the
    // move, the error names the side path that keeps it.
    if (auto st = codexRevalidateFileState(*side, before); !st) {
      return fail(wrapf(st.error(), fmt::format("captured unexpected deletion target; recovery "
                                                "retained at {}: {}",
                                                *side, st.error().message())));
    }
    return out;
  }

  const std::string dir = base::DirName(path);
  // Creates any missing parent directories first, so binding the parent below finds a directory.
  if (auto st = base::MkdirAll(dir, 0755); !st) return fail(st.error());
  auto parent = codexBindParent(path);
  if (!parent) return fail(parent.error());
  base::Fd fd;
  auto tmp = createPrepared(dir, &fd);
  if (!tmp) return fail(tmp.error());
  // Checked after the staged file exists; on failure that file is unlinked by name, since nothing
  // has been written to it yet.
  if (auto st = codexAssertBoundParentExpected(*parent, path, before); !st) {
    fd.reset();
    (void)::unlink(tmp->c_str());
    return fail(st.error());
  }
  // The staged file's identity, taken before writing, lets later cleanup remove it only while the
  // name still denotes it.
  struct stat created {};
  if (::fstat(fd.get(), &created) != 0) {
    const base::Error e = base::ErrnoError("fstat");
    fd.reset();
    (void)::unlink(tmp->c_str());
    return fail(base::Wrap(e, "stat prepared transaction file"));
  }
  auto failRemoving = [&](base::Error e) {
    fd.reset();
    removePreparedIfOurs(*tmp, created);
    return fail(std::move(e));
  };
  if (auto st = base::WriteAll(fd.get(), desired.Data, *tmp); !st) return failRemoving(st.error());
  // The before file's own permission bits (0644 for a new file), never more.
  if (::fchmod(fd.get(), desired.Mode & 0777) != 0) {
    return failRemoving(base::ErrnoError("chmod " + *tmp));
  }
  // The file is synced before install so its bytes are on disk before the target name points at
  // them.
  if (::fsync(fd.get()) != 0) return failRemoving(base::ErrnoError("sync " + *tmp));
  struct stat written {};
  // The file is re-read after writing so the receipt records the size, mode and identity of the
  // finished file.
  if (::fstat(fd.get(), &written) != 0) {
    return failRemoving(base::Wrap(base::ErrnoError("fstat"), "stat prepared transaction target"));
  }
  const codexIdentity id = codexStableFileIdentity(written);
  // A failing close counts as an error too, since reset returns close's result.
  if (fd.reset() != 0) return failRemoving(base::ErrnoError("close " + *tmp));
  std::string backup;
  // A side path for the displaced original is needed only when there was one; an empty backup
  // tells the install there is nothing to keep.
  if (before.Exists) {
    auto side = codexTransactionSidePath(path, "replaced");
    if (!side) return failRemoving(side.error());
    backup = *side;
  }
  codexWriteReceipt receipt;
  receipt.Exists = true;
  receipt.Info = written;
  receipt.BackupPath = backup;
  receipt.IdentityDev = id.Dev;
  receipt.IdentityIno = id.Ino;
  receipt.Mode = written.st_mode;
  receipt.Links = 1;
  receipt.Size = written.st_size;
  if (journal != nullptr) {
    // The journal learns the staged file and its expected identity before the path changes, so
    // recovery can find either.
    if (auto st = journal->recordPrepared(path, *tmp, receipt); !st) return failRemoving(st.error());
  }
  // From here on the prepared file is a recovery artefact and stays.
  if (auto st = codexAtomicInstall(*parent, *tmp, path, backup, before.Exists); !st) {
    return fail(wrapf(st.error(), fmt::format("{}; transaction recovery artifact retained at {}",
                                              st.error().message(), *tmp)));
  }
  // As in removal, the receipt is set before the applied record, so a journal failure still shows
  // the install happened.
  out.Receipt = receipt;
  if (journal != nullptr) {
    if (auto st = journal->recordApplied(path); !st) return fail(st.error());
  }
  // The file moved to the backup path must be the one prepared against; a concurrent replacement
  // is reported with that path rather than lost.
  if (before.Exists) {
    if (auto st = codexRevalidateFileState(backup, before); !st) {
      return fail(wrapf(st.error(), fmt::format("captured unexpected replacement target; recovery "
                                                "retained at {}: {}",
                                                backup, st.error().message())));
    }
  }
  return out;
}

// Used during rollback when the file moved out of the path was not the committed one. It puts that
// file back and always returns an error, so the rollback is reported as not done even when the
// restore works.
base::Error codexRestoreRacedRollback(const std::string& captured,
                                      const codexAppliedMutationState& applied,
                                      const codexFileState& capturedState) {
  const std::string& path = applied.Mutation.Path;
  // The original is already back at the path, so it moves to a rollback-original side path as the
  // concurrent file takes the path again; both are then verified.
  if (applied.Mutation.Before.Exists) {
    auto original = codexTransactionSidePath(path, "rollback-original");
    if (!original) {
      return wrapf(original.error(), fmt::format("rollback captured a concurrent target at {}; "
                                                 "original remains live: {}",
                                                 captured, original.error().message()));
    }
    if (auto r = codexAtomicRestoreBackup(path, captured, *original, true); !r) {
      return wrapf(r.error(), fmt::format("rollback captured a concurrent target at {} and could "
                                          "not restore it: {}",
                                          captured, r.error().message()));
    }
    if (auto st = codexRevalidateFileState(path, capturedState); !st) {
      return wrapf(st.error(), fmt::format("concurrent target restoration could not be verified; "
                                           "original recovery retained at {}: {}",
                                           *original, st.error().message()));
    }
    if (auto st = codexRevalidateFileState(*original, applied.Mutation.Before); !st) {
      return wrapf(st.error(), fmt::format("original rollback recovery retained at {} but could "
                                           "not be verified: {}",
                                           *original, st.error().message()));
    }
    return base::Errorf("concurrent target was restored; original rollback artifact retained at {}",
                        *original);
  }
  // With no original, nothing stands at the path now, so the captured file moves back with a
  // no-replace move.
  if (auto st = codexAtomicMoveNoReplace(captured, path); !st) {
    return wrapf(st.error(), fmt::format("rollback captured concurrent target at {} and could not "
                                         "restore it: {}",
                                         captured, st.error().message()));
  }
  if (auto st = codexRevalidateFileState(path, capturedState); !st) {
    return wrapf(st.error(),
                 fmt::format("restored concurrent target could not be verified: {}",
                             st.error().message()));
  }
  return base::Errorf("concurrent target was restored; rollback was not applied");
}

// Like the raced restore, except the captured file could not be read, so its return cannot be
// checked against a known state; only the original moved aside is verified.
base::Error codexUndoUnverifiableRollback(const std::string& captured, const base::Error& readError,
                                          const codexAppliedMutationState& applied) {
  const std::string& path = applied.Mutation.Path;
  const std::string& re = readError.message();
  if (applied.Mutation.Before.Exists) {
    auto original = codexTransactionSidePath(path, "rollback-original");
    if (!original) {
      return wrapf(original.error(),
                   fmt::format("unverifiable concurrent target retained at {} and original remains "
                               "live: {}; recovery path: {}",
                               captured, re, original.error().message()));
    }
    if (auto r = codexAtomicRestoreBackup(path, captured, *original, true); !r) {
      return wrapf(r.error(), fmt::format("unverifiable concurrent target retained at {}; original "
                                          "remains live: {}; reverse: {}",
                                          captured, re, r.error().message()));
    }
    if (auto st = codexRevalidateFileState(*original, applied.Mutation.Before); !st) {
      return wrapf(st.error(), fmt::format("concurrent target was restored but original recovery "
                                           "at {} is unverifiable: {}; original: {}",
                                           *original, re, st.error().message()));
    }
    // Even after a successful restore, the read error is returned, wrapped.
    return wrapf(readError, fmt::format("unverifiable concurrent target was restored; original "
                                        "rollback artifact retained at {}: {}",
                                        *original, re));
  }
  if (auto st = codexAtomicMoveNoReplace(captured, path); !st) {
    return wrapf(st.error(), fmt::format("unverifiable concurrent target retained at {}: {}; "
                                         "restore: {}",
                                         captured, re, st.error().message()));
  }
  return wrapf(readError,
               fmt::format("unverifiable concurrent target was restored; rollback was not applied: {}",
                           re));
}

// Refuses to touch a path that no longer holds the committed file. Otherwise it swaps the backup
// back in, or moves the created file aside, then checks both the file moved out and what now
// stands at the path.
base::Status codexRollbackAppliedMutation(const codexAppliedMutationState& applied) {
  const codexFileMutation& m = applied.Mutation;
  const std::string& path = m.Path;
  ORV_ASSIGN_OR_RETURN(codexBoundParent parent, codexBindParent(path));
  // The parent and the file must still be the committed ones, so a change made since the commit is
  // never overwritten.
  ORV_RETURN_IF_ERROR(codexAssertBoundParentExpected(parent, path, applied.Committed));
  if (auto st = codexRevalidateFileState(path, applied.Committed); !st) {
    return base::FailWrap(st.error(), "diverged before rollback and was not overwritten");
  }
  std::string rollbackSide;
  // A rollback side path is needed only when the mutation left a file at the path that must be
  // moved away.
  if (m.After.Exists) {
    ORV_ASSIGN_OR_RETURN(rollbackSide, codexTransactionSidePath(path, "rollback"));
  }
  codexJournalController* journal = codexActiveJournal();
  // Journaled before any file moves, naming where the committed file will go.
  if (journal != nullptr) ORV_RETURN_IF_ERROR(journal->recordRollbackPrepared(path, rollbackSide));
  std::string displaced;
  if (m.Before.Exists) {
    if (applied.Receipt.BackupPath.empty()) return base::Failf("rollback backup is missing");
    // The recorded backup goes back into the path and the committed file, if any, goes to the
    // rollback side path; the call returns the displaced path.
    ORV_ASSIGN_OR_RETURN(displaced,
                         codexAtomicRestoreBackupIn(parent, path, applied.Receipt.BackupPath,
                                                    rollbackSide, m.After.Exists));
  } else {
    // The mutation created the file, so rollback moves it aside instead of deleting it.
    ORV_RETURN_IF_ERROR(codexAtomicMoveNoReplaceIn(parent, path, rollbackSide));
    displaced = rollbackSide;
  }
  if (!displaced.empty()) {
    // The displaced file must be the committed one; if it cannot be read or it differs, it is put
    // back and the rollback fails.
    auto captured = codexReadStrictState(displaced, "legacy Codex artifact");
    if (!captured) return base::Fail(codexUndoUnverifiableRollback(displaced, captured.error(), applied));
    if (auto st = codexRevalidateFileState(displaced, applied.Committed); !st) {
      return base::Fail(codexRestoreRacedRollback(displaced, applied, *captured));
    }
  }
  auto now = codexReadFileState(path);
  if (!now) return base::FailWrap(now.error(), "rollback verification read failed");
  // The path must now hold the before state: the same existence and, for a file, a regular file
  // with one link, the same owner-write bit and the same bytes.
  if (auto st = codexStateMatchesDesired(*now, m.Before); !st) {
    return base::FailWrap(st.error(), "rollback verification state failed");
  }
  if (m.Before.Exists) {
    // An existing original must also be the very same file, not a copy with equal bytes.
    if (auto st = codexRevalidateFileState(path, m.Before); !st) {
      return base::FailWrap(st.error(), "rollback verification identity failed");
    }
  }
  if (journal != nullptr) {
    // A failure here is reported separately, since the files are already rolled back.
    if (auto st = journal->recordRolledBack(path); !st) {
      return base::FailWrap(st.error(), "rollback completed but journal update failed");
    }
  }
  return base::Ok();
}

}  // namespace orv::cli
