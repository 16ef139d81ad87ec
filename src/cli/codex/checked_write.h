// Checked writes of one Codex file: the new content reaches the path by an
// atomic no-replace move or a replace-with-backup inside a bound, re-checked
// folder, never by writing into the live file; whatever was there stays at a
// side path; a receipt records the identity of the file put in place; and an
// applied change can be rolled back only while the path still holds exactly
// what this transaction committed. Every step is recorded in the active
// journal when there is one. Single-threaded: one transaction at a time.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "cli/codex/strict_read.h"

namespace orv::cli {

// One planned change: the file must still be in Before when it is changed;
// of After only Exists, Data and Mode count (Exists false: delete it).
struct codexFileMutation {
  std::string Path;
  codexFileState Before;
  codexFileState After;
};

struct codexWriteReceipt {
  bool Exists = false;  // a file was put in place (false for a deletion)
  std::optional<struct stat> Info;
  std::string BackupPath;
  std::string IdentityDev;
  std::string IdentityIno;
  uint32_t Mode = 0;
  uint64_t Links = 0;
  int64_t Size = 0;
};

struct codexAppliedMutationState {
  codexFileMutation Mutation;
  codexFileState Committed;
  codexWriteReceipt Receipt;
};

// The receipt comes with some errors: the path may already have changed.
struct codexWriteOutcome {
  codexWriteReceipt Receipt;
  std::optional<base::Error> Error;
};
codexWriteOutcome codexWriteStateWithReceipt(const std::string& path, const codexFileState& desired,
                                             const codexFileState& before);
[[nodiscard]] base::Status codexRevalidateFileState(const std::string& path,
                                                    const codexFileState& expected);
[[nodiscard]] base::Status codexStateMatchesDesired(const codexFileState& current,
                                                    const codexFileState& desired);
[[nodiscard]] base::Status codexReceiptMatchesCommitted(const codexWriteReceipt& receipt,
                                                        const codexFileState& current);
bool codexIdentityMatches(const std::optional<struct stat>& a, const std::optional<struct stat>& b,
                          const std::string& devA, const std::string& inoA,
                          const std::string& devB, const std::string& inoB);
[[nodiscard]] base::Status codexRollbackAppliedMutation(const codexAppliedMutationState& applied);
// Both always return an error: the rollback was not applied.
base::Error codexRestoreRacedRollback(const std::string& captured,
                                      const codexAppliedMutationState& applied,
                                      const codexFileState& capturedState);
base::Error codexUndoUnverifiableRollback(const std::string& captured, const base::Error& readError,
                                          const codexAppliedMutationState& applied);

// A mode printed as a long listing does: -rw-r--r--.
std::string codexModeString(uint32_t mode);

}  // namespace orv::cli
