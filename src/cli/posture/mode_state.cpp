/*
 * Builds the mode record from its parts and replaces mode-state.json in the data home.
 */
#include "cli/posture/mode_state.h"

#include "base/fs.h"
#include "cli/atomic_write.h"
#include "config/paths.h"

namespace orv::cli {

base::Status modeWriteState(std::string_view mode, int64_t setAtMs, int64_t rearmAtMs,
                            std::string_view setBy, std::string_view reason) {
  // The data home is created first so the atomic write has a folder for its temporary file; a
  // failure here returns before any write.
  ORV_RETURN_IF_ERROR(base::MkdirAll(config::Dir(), 0755));
  const std::string text = orv::mode::StateJSON({.mode = std::string(mode),
                                                 .setAt = setAtMs,
                                                 .rearmAt = rearmAtMs,
                                                 .setBy = std::string(setBy),
                                                 .reason = std::string(reason)});
  return atomicWriteMode(config::Path("mode-state.json"), text, 0644);
}

}  // namespace orv::cli
