// `orv rollback` and the rollback point it restores: rollback.json in the
// data home, written after every successful update, and the retained copy
// of the previous executable (<name>.prev beside it) of standalone
// installs. One command thread uses these.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "cli/update/context.h"
#include "cmdline/command.h"

namespace orv::cli {

struct updateRollbackState {
  std::string PreviousVersion;  // "previous_version"
  std::string InstallMethod;    // "install_method"
  std::string RetainedBinary;   // "retained_binary", left out when empty
  std::string RecordedAt;       // "recorded_at", RFC 3339 as stored
};

std::string rollbackStatePath();  // <data home>/rollback.json

[[nodiscard]] base::Status updateWriteRollbackState(const std::string& previous_version,
                                                    const std::string& install_method,
                                                    const std::string& retained_path,
                                                    base::TimePoint at);
// Fails when the file is missing or unparsable, or names no previous version.
[[nodiscard]] base::Result<updateRollbackState> updateReadRollbackState();

// Copies folder/name to folder/name.prev (through a staging name); the
// error of the first examination carries kNotExist when there is nothing.
[[nodiscard]] base::Result<std::string> updateRetainPreviousBinary(const std::string& folder,
                                                                   const std::string& name);

[[nodiscard]] base::Status rollbackRun(UpdateContext& ctx, bool check, bool json);

std::unique_ptr<cmdline::Command> newRollbackCmd();

}  // namespace orv::cli
