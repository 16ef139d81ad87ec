// Settles a Codex transaction that a crash interrupted, before any new one
// starts: a committed journal is rolled forward (its backups verified, the
// journal deleted), an applying one rolled back entry by entry, last first.
// Every file relied on or moved must be exactly orv's own (the original, or
// the prepared file with its recorded identity); anything else stops
// recovery with the journal kept. Runs under the transaction lock.
#pragma once

#include "base/error.h"
#include "cli/codex/journal.h"

namespace orv::cli {

bool codexJournalSnapshotMatches(const codexJournalSnapshot& snapshot, const codexFileState& state);
bool codexJournalPreparedMatches(const codexJournalEntry& entry, const codexFileState& state);
// The caller holds the transaction lock.
[[nodiscard]] base::Status codexRecoverTransactionJournal();
// Takes the lock, settles the journal, releases the lock.
[[nodiscard]] base::Status codexRecoverInterruptedTransaction();

}  // namespace orv::cli
