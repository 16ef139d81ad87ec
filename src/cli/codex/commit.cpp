/*
 * Turns prepared file mutations into one locked, journaled transaction. codexCommitMutations drops
 * no-op mutations, takes the cross-process lock and hands the rest to commitLocked, which settles
 * any earlier journal, opens a new one and runs applyAll. applyAll changes files strictly in list
 * order and checks each one before and after its write. On failure, codexMutationFailure rolls
 * back what was applied, newest first, and codexPostWriteReadFailure decides whether the file just
 * written may join that rollback. The journal is marked committed only after every file has been
 * verified.
 */
#include "cli/codex/commit.h"

#include "base/text.h"
#include "cli/codex/journal.h"
#include "cli/codex/legacy_artifacts.h"
#include "cli/codex/recovery.h"

namespace orv::cli {

namespace {

base::Error wrapText(const base::Error& cause, std::string msg) {
  return base::WrapText(cause, std::move(msg));
}

}  // namespace

// Data that does not validate as TOML is refused before any mutation exists. Before is the file as
// it was read, so the commit later refuses the write if the file has changed since. The new file
// keeps the old mode.
base::Result<codexFileMutation> codexMutationForTOML(const std::string& data,
                                                     const codexTOMLFile& file) {
  ORV_RETURN_IF_ERROR(codexValidateTOML(file.Path, data));
  codexFileMutation m;
  m.Path = file.Path;
  m.Before = file.State();
  m.After.Exists = true;
  m.After.Data = data;
  m.After.Mode = file.Mode;
  return m;
}

// Only the low nine permission bits count. For example, 0644 changed to 0600 with identical bytes
// is effective, while a change to other mode bits alone is not.
bool codexMutationEffective(const codexFileMutation& m) {
  // Permissions are compared in full: a mutation that only changes them is
  // still a change.
  return m.Before.Exists != m.After.Exists || m.Before.Data != m.After.Data ||
         (m.Before.Mode & 0777) != (m.After.Mode & 0777);
}

base::Error codexActionablePreflightError(const std::string& path, const base::Error& cause) {
  return wrapText(cause,
                  fmt::format("orv could not access {}: {} — check that this path exists, is "
                              "writable (not on a read-only mount, correct file/directory "
                              "ownership and permissions), and has free disk space, then re-run "
                              "`orv init`; to use a different Codex config location, set "
                              "CODEX_HOME to a writable directory",
                              path, cause.message()));
}

// With nothing applied, the cause is only wrapped. Otherwise every applied mutation is rolled
// back, newest first. One failed rollback does not stop the rest, and each failure is listed by
// path in the message.
base::Error codexMutationFailure(const std::string& path, const base::Error& cause,
                                 const std::vector<codexAppliedMutationState>& applied) {
  if (applied.empty()) return base::Wrap(cause, "write " + path);
  std::vector<std::string> errors;
  for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
    if (auto st = codexRollbackAppliedMutation(*it); !st) {
      errors.push_back(fmt::format("{}: {}", it->Mutation.Path, st.error().message()));
    }
  }
  if (errors.empty()) {
    return wrapText(cause, fmt::format("write {}: {} (applied changes rolled back)", path,
                                       cause.message()));
  }
  return wrapText(cause, fmt::format("write {}: {}; rollback errors: {}", path, cause.message(),
                                     base::Join(errors, "; ")));
}

// The file just written joins the rollback only when its path can be read, still has the identity
// in the receipt and holds exactly m.After. Otherwise it is left in place and the reason is added
// to the message. applied is taken by value, so the push does not change the caller's list.
base::Error codexPostWriteReadFailure(const base::Error& cause,
                                      std::vector<codexAppliedMutationState> applied,
                                      const codexFileMutation& m, const codexWriteReceipt& receipt) {
  auto current = codexReadFileState(m.Path);
  if (!current) {
    return codexMutationFailure(
        m.Path,
        wrapText(cause, fmt::format("{}; current mutation could not be verified for rollback and "
                                    "was not overwritten: {}",
                                    cause.message(), current.error().message())),
        applied);
  }
  if (auto st = codexReceiptMatchesCommitted(receipt, *current); !st) {
    return codexMutationFailure(
        m.Path,
        wrapText(cause, fmt::format("{}; current mutation has a foreign post-write identity and "
                                    "was not overwritten: {}",
                                    cause.message(), st.error().message())),
        applied);
  }
  if (auto st = codexStateMatchesDesired(*current, m.After); !st) {
    return codexMutationFailure(
        m.Path,
        wrapText(cause, fmt::format("{}; current mutation diverged after write and was not "
                                    "overwritten: {}",
                                    cause.message(), st.error().message())),
        applied);
  }
  applied.push_back({m, *current, receipt});
  return codexMutationFailure(m.Path, cause, applied);
}

namespace {

base::Status applyAll(const std::vector<codexFileMutation>& effective,
                      codexJournalController* journal);

// Recovery runs before the new journal is created, so an interrupted earlier transaction is
// settled first. The scope keeps this journal active for the writes in applyAll.
base::Status commitLocked(const std::vector<codexFileMutation>& effective) {
  ORV_RETURN_IF_ERROR(codexRecoverTransactionJournal());
  ORV_ASSIGN_OR_RETURN(std::unique_ptr<codexJournalController> journal,
                       codexCreateTransactionJournal(effective));
  codexActiveJournalScope scope(journal.get());
  auto st = applyAll(effective, journal.get());
  if (st) return st;
  // A failed commit whose every entry is untouched ("pending") or verified
  // as restored ("rolled-back") leaves nothing to recover. Its journal is
  // removed, since a pending target that someone else edited (the very
  // reason a commit stops before touching it) would otherwise never settle
  // and block every later transaction.
  bool settled = true;
  for (const auto& e : journal->journal.Entries) {
    settled = settled && (e.Stage == "pending" || e.Stage == "rolled-back");
  }
  if (settled && journal->journal.Phase == "applying") (void)codexFinishTransactionJournal();
  return st;
}

base::Status applyAll(const std::vector<codexFileMutation>& effective,
                      codexJournalController* journal) {
  std::vector<codexAppliedMutationState> applied;
  // Each file is checked against Before just before its own write. A file edited by someone else
  // after planning stops the commit, and earlier files are rolled back.
  for (const auto& m : effective) {
    if (auto st = codexRevalidateFileState(m.Path, m.Before); !st) {
      return base::Fail(codexMutationFailure(
          m.Path, base::Wrap(st.error(), "prepared file diverged before commit"), applied));
    }
    codexWriteOutcome w = codexWriteStateWithReceipt(m.Path, m.After, m.Before);
    if (w.Error) {
      // A receipt showing a file put in place, or a backup made, means the path was touched
      // despite the error. It therefore needs the post-write check rather than only a rollback of
      // earlier files.
      if (w.Receipt.Exists || !w.Receipt.BackupPath.empty()) {
        return base::Fail(codexPostWriteReadFailure(*w.Error, applied, m, w.Receipt));
      }
      return base::Fail(codexMutationFailure(m.Path, *w.Error, applied));
    }
    auto entry = journal->entry(m.Path);
    if (!entry) return base::Fail(codexMutationFailure(m.Path, entry.error(), applied));
    // The entry is advanced here only if it is still pending after the write. A journal failure
    // after the write goes through the post-write check, so the new file can be rolled back too.
    if ((*entry)->Stage == "pending") {
      auto st = journal->recordPrepared(m.Path, "", w.Receipt);
      if (st) st = journal->recordApplied(m.Path);
      if (!st) return base::Fail(codexPostWriteReadFailure(st.error(), applied, m, w.Receipt));
    }
    // After a foreign identity or different content, the mutation is not added to applied, so the
    // rollback leaves that path as it is.
    auto committed = codexReadFileState(m.Path);
    if (!committed) {
      return base::Fail(codexPostWriteReadFailure(
          base::Wrap(committed.error(), "write succeeded but its committed state could not be "
                                        "verified"),
          applied, m, w.Receipt));
    }
    if (auto st = codexReceiptMatchesCommitted(w.Receipt, *committed); !st) {
      return base::Fail(codexMutationFailure(
          m.Path,
          base::Wrap(st.error(), "committed path has a foreign post-write identity and was not "
                                 "overwritten"),
          applied));
    }
    if (auto st = codexStateMatchesDesired(*committed, m.After); !st) {
      return base::Fail(codexMutationFailure(
          m.Path,
          base::Wrap(st.error(), "committed state differs from prepared mutation and was not "
                                 "overwritten"),
          applied));
    }
    applied.push_back({m, *committed, w.Receipt});
  }
  // If persisting fails, the in-memory phase goes back to applying. commitLocked can then still
  // remove a journal whose entries are all rolled back.
  journal->journal.Phase = "committed";
  if (auto st = journal->persist(); !st) {
    journal->journal.Phase = "applying";
    return base::Fail(codexMutationFailure("transaction journal", st.error(), applied));
  }
  // Each backup must still hold the Before state. If one diverged, the error is returned with no
  // rollback and the committed journal is kept.
  for (const auto& a : applied) {
    if (a.Receipt.BackupPath.empty()) continue;
    if (auto st = codexRevalidateFileState(a.Receipt.BackupPath, a.Mutation.Before); !st) {
      return base::Failf("committed recovery artifact {} diverged: {}", a.Receipt.BackupPath,
                         st.error().message());
    }
  }
  if (auto st = codexFinishTransactionJournal(); !st) {
    return base::FailWrap(st.error(), "Codex config committed but journal cleanup failed");
  }
  return base::Ok();
}

}  // namespace

// A list of only no-ops returns before the lock is taken.
base::Status codexCommitMutations(const std::vector<codexFileMutation>& mutations) {
  std::vector<codexFileMutation> effective;
  for (const auto& m : mutations) {
    if (codexMutationEffective(m)) effective.push_back(m);
  }
  if (effective.empty()) return base::Ok();
  auto lock = codexAcquireTransactionLock();
  if (!lock) return base::Fail(codexActionablePreflightError(codexTransactionLockPath(), lock.error()));
  auto result = commitLocked(effective);
  // The lock is released whatever the result. A release failure is reported only when the commit
  // succeeded; otherwise the commit's own error is returned.
  auto released = codexReleaseTransactionLock(*lock);
  if (result && !released) {
    return base::FailWrap(released.error(), "Codex config committed but transaction lock cleanup failed");
  }
  return result;
}

}  // namespace orv::cli
