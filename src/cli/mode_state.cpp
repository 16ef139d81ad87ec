/*
 * Saves the governance mode record as indented JSON in mode-state.json under config::Dir(),
 * creating that directory first and writing atomically with mode 0644.
 */
#include "cli/mode_state.h"

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "cli/atomic_write.h"
#include "config/paths.h"

namespace orv::cli {

base::Status modeWriteState(std::string_view mode, int64_t setAtMs, int64_t rearmAtMs,
                            std::string_view setBy, std::string_view reason) {
  ORV_RETURN_IF_ERROR(base::MkdirAll(config::Dir(), 0755));
  base::json::OrderedJson rec;
  rec["mode"] = std::string(mode);
  rec["setAt"] = setAtMs;
  // A zero re-arm time and an empty setBy or reason are left out of the record.
  if (rearmAtMs != 0) rec["rearmAt"] = rearmAtMs;
  if (!setBy.empty()) rec["setBy"] = std::string(setBy);
  if (!reason.empty()) rec["reason"] = std::string(reason);
  return atomicWriteMode(config::Path("mode-state.json"), base::json::WriteIndent(rec) + "\n",
                         0644);
}

}  // namespace orv::cli
