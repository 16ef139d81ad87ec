// Applies a list of Codex file mutations as one transaction across several
// files: all take effect, or every applied one is rolled back, or the commit
// stops with a message naming what cannot be settled and where the recovery
// files lie. Runs under the cross-process transaction lock, with the journal
// recording every step. Single-threaded.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/codex/checked_write.h"

namespace orv::cli {

[[nodiscard]] base::Result<codexFileMutation> codexMutationForTOML(const std::string& data,
                                                                   const codexTOMLFile& file);
// False when the mutation changes nothing (bytes, existence and permissions agree).
bool codexMutationEffective(const codexFileMutation& m);
[[nodiscard]] base::Status codexCommitMutations(const std::vector<codexFileMutation>& mutations);
base::Error codexMutationFailure(const std::string& path, const base::Error& cause,
                                 const std::vector<codexAppliedMutationState>& applied);
base::Error codexPostWriteReadFailure(const base::Error& cause,
                                      std::vector<codexAppliedMutationState> applied,
                                      const codexFileMutation& m, const codexWriteReceipt& receipt);
base::Error codexActionablePreflightError(const std::string& path, const base::Error& cause);

}  // namespace orv::cli
