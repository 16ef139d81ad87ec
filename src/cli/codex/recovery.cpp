/*
 * Settles a leftover transaction journal by comparing each entry's recorded snapshots with what
 * the strict reader finds now. codexRecoverTransactionJournal loads the journal into a controller
 * that is set as the active scope. A committed journal only has its backups checked. Any other
 * journal is walked last entry first through settleEntry, which records each entry as applied or
 * rolled back, or undoes it through codexRollbackAppliedMutation. The first failure returns at
 * once, so codexFinishTransactionJournal runs only after every entry has settled.
 */
#include "cli/codex/recovery.h"

#include "cli/codex/legacy_artifacts.h"

namespace orv::cli {

namespace {

constexpr std::string_view kNoError = "<nil>";

// Yields the read's error message, or kNoError when the read succeeded, so a divergence message
// still shows whether an artifact was unreadable or was read but unequal.
std::string errText(const base::Result<codexFileState>& r) {
  return r ? std::string(kNoError) : r.error().message();
}

// Every artifact goes through the strict reader, so a link, a hard-linked or non-regular file, or
// one that changes mid-read fails instead of being compared.
base::Result<codexFileState> readArtifact(const std::string& path) {
  return codexReadStrictState(path, "legacy Codex artifact");
}

// Moves the backup back to the empty target name and checks the result.
base::Status restoreBackup(const codexJournalEntry& e, const codexFileState& current,
                           std::string_view notExact) {
  ORV_ASSIGN_OR_RETURN(codexBoundParent parent, codexBindParent(e.Path));
  // The bound directory must be the one seen when current was read, so the backup is not moved
  // into a swapped folder; the check is skipped when that read found no parent.
  ORV_RETURN_IF_ERROR(codexAssertBoundParentExpected(parent, e.Path, current));
  ORV_RETURN_IF_ERROR(
      codexAtomicRestoreBackupIn(parent, e.Path, *e.Prepared->BackupPath, "", false));
  // The restore counts only if the target now equals Before exactly; when this read itself
  // succeeded, the message shows kNoError.
  auto again = readArtifact(e.Path);
  if (!again || !codexJournalSnapshotMatches(e.Before, *again)) {
    return base::Failf("{}: {}", notExact, errText(again));
  }
  return base::Ok();
}

base::Status settleEntry(codexJournalController& c, size_t index) {
  codexJournalEntry& e = c.journal.Entries[index];
  ORV_ASSIGN_OR_RETURN(codexFileState target, readArtifact(e.Path));
  // A pending entry moved nothing, so its target must still equal Before, and nothing is recorded.
  if (e.Stage == "pending") {
    if (!codexJournalSnapshotMatches(e.Before, target)) {
      return base::Failf("pending Codex transaction target {} diverged", e.Path);
    }
    return base::Ok();
  }
  // A target that still equals Before was never replaced or is already restored. Leftover
  // temporary or recovery files are only checked here, and pass when absent or when holding the
  // prepared state.
  if (codexJournalSnapshotMatches(e.Before, target)) {
    if (!e.Prepared->TempPath.empty()) {
      ORV_ASSIGN_OR_RETURN(codexFileState tmp, readArtifact(e.Prepared->TempPath));
      if (tmp.Exists && !codexJournalPreparedMatches(e, tmp)) {
        return base::Failf("Codex prepared temporary {} is not owned", e.Prepared->TempPath);
      }
    }
    if (e.RecoveryPath) {
      ORV_ASSIGN_OR_RETURN(codexFileState rec, readArtifact(*e.RecoveryPath));
      if (rec.Exists && !codexJournalPreparedMatches(e, rec)) {
        return base::Failf("Codex rollback recovery {} is not owned", *e.RecoveryPath);
      }
    }
    return c.recordRolledBack(e.Path);
  }
  if (e.Stage == "prepared") {
    const bool backup = e.Prepared->BackupPath.has_value();
    // A target already holding the prepared state is recorded as applied, then re-read and carried
    // on to the checks below.
    if (codexJournalPreparedMatches(e, target)) {
      ORV_RETURN_IF_ERROR(c.recordApplied(e.Path));
    } else if (!e.After.Exists && !target.Exists && backup) {
      auto b = readArtifact(*e.Prepared->BackupPath);
      if (!b || !codexJournalSnapshotMatches(e.Before, *b)) {
        return base::Failf("prepared Codex deletion backup is not owned: {}", errText(b));
      }
      ORV_RETURN_IF_ERROR(c.recordApplied(e.Path));
    } else if (e.Before.Exists && e.After.Exists && !target.Exists && backup &&
               !e.Prepared->TempPath.empty()) {
      // A replacement that stopped between its two moves: the original at
      // the backup name, the prepared file still at its temporary name.
      auto tmp = readArtifact(e.Prepared->TempPath);
      auto b = readArtifact(*e.Prepared->BackupPath);
      if (!tmp || !b || !codexJournalPreparedMatches(e, *tmp) ||
          !codexJournalSnapshotMatches(e.Before, *b)) {
        return base::Failf("partial replacement artifacts diverged: temp={} backup={}",
                           errText(tmp), errText(b));
      }
      // The backup goes back to the target name; the temporary file is verified but not removed
      // here.
      ORV_RETURN_IF_ERROR(restoreBackup(e, target, "partial replacement restore was not exact"));
      return c.recordRolledBack(e.Path);
    } else {
      return base::Failf("prepared Codex transaction target {} diverged", e.Path);
    }
    ORV_ASSIGN_OR_RETURN(target, readArtifact(e.Path));
  }
  if (e.Stage == "rolled-back") return base::Ok();
  // An interrupted rollback: the target is gone, the prepared file sits at RecoveryPath and the
  // original at the backup. Both are verified before the backup is restored.
  if (e.Stage == "rolling-back" && !target.Exists && e.Before.Exists && e.RecoveryPath &&
      e.Prepared->BackupPath) {
    auto rec = readArtifact(*e.RecoveryPath);
    auto b = readArtifact(*e.Prepared->BackupPath);
    if (!rec || !b || !codexJournalPreparedMatches(e, *rec) ||
        !codexJournalSnapshotMatches(e.Before, *b)) {
      return base::Failf("interrupted rollback artifacts diverged: quarantine={} backup={}",
                         errText(rec), errText(b));
    }
    ORV_RETURN_IF_ERROR(restoreBackup(e, target, "interrupted rollback restore was not exact"));
    return c.recordRolledBack(e.Path);
  }
  // Anything left is treated as applied. The target must hold the prepared state, and the
  // journal's snapshots and receipt are rebuilt into the form codexRollbackAppliedMutation takes.
  if (!codexJournalPreparedMatches(e, target)) {
    return base::Failf("applied Codex transaction target {} diverged", e.Path);
  }
  codexAppliedMutationState applied;
  applied.Mutation.Path = e.Path;
  applied.Mutation.Before = codexStateFromSnapshot(e.Before);
  applied.Mutation.After = codexStateFromSnapshot(e.After);
  applied.Committed = target;
  applied.Receipt = codexReceiptFromPrepared(*e.Prepared);
  return codexRollbackAppliedMutation(applied);
}

}  // namespace

// Two absent states match whatever their data. Device and inode are compared only when an identity
// with a non-empty Dev was recorded. File mode and link count are taken as 0 when no identity was
// recorded. Permissions and bytes are always compared.
bool codexJournalSnapshotMatches(const codexJournalSnapshot& s, const codexFileState& state) {
  if (s.Exists != state.Exists) return false;
  if (!s.Exists) return true;
  if (s.Identity && !s.Identity->Dev.empty() &&
      (state.IdentityDev != s.Identity->Dev || state.IdentityIno != s.Identity->Ino)) {
    return false;
  }
  const uint32_t fileMode = s.Identity ? s.Identity->FileMode : 0;
  const uint64_t nlink = s.Identity ? s.Identity->Nlink : 0;
  return state.FileMode == fileMode && state.Mode == s.Mode && state.Links == nlink &&
         state.Data == s.Data;
}

bool codexJournalPreparedMatches(const codexJournalEntry& e, const codexFileState& state) {
  if (!e.Prepared) return false;
  if (!codexStateMatchesDesired(state, codexStateFromSnapshot(e.After))) return false;
  return codexReceiptMatchesCommitted(codexReceiptFromPrepared(*e.Prepared), state).has_value();
}

base::Status codexRecoverTransactionJournal() {
  ORV_ASSIGN_OR_RETURN(std::optional<codexTransactionJournal> found, codexReadTransactionJournal());
  if (!found) return base::Ok();
  codexJournalController c(std::move(*found));
  codexActiveJournalScope scope(&c);
  // A committed journal is kept as applied. Each backup that still exists must equal its Before,
  // absent backups pass, and entries with no prepared backup are skipped.
  if (c.journal.Phase == "committed") {
    for (const auto& e : c.journal.Entries) {
      if (!e.Prepared || !e.Prepared->BackupPath) continue;
      ORV_ASSIGN_OR_RETURN(codexFileState b, readArtifact(*e.Prepared->BackupPath));
      if (b.Exists && !codexJournalSnapshotMatches(e.Before, b)) {
        return base::Failf("committed Codex recovery artifact {} is not owned",
                           *e.Prepared->BackupPath);
      }
    }
    return codexFinishTransactionJournal();
  }
  // Walks from the last entry down to index 0; the post-decrement test also stops at once for an
  // empty journal.
  for (size_t i = c.journal.Entries.size(); i-- > 0;) {
    ORV_RETURN_IF_ERROR(settleEntry(c, i));
  }
  return codexFinishTransactionJournal();
}

base::Status codexRecoverInterruptedTransaction() {
  ORV_ASSIGN_OR_RETURN(codexTransactionLock lock, codexAcquireTransactionLock());
  auto recovered = codexRecoverTransactionJournal();
  // The lock is released even when recovery failed, and the recovery error takes precedence over a
  // release error.
  auto released = codexReleaseTransactionLock(lock);
  if (!recovered) return recovered;
  return released;
}

}  // namespace orv::cli
