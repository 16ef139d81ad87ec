// Clearing a workspace endpoint's ownership lease left behind by a daemon
// that died: for `orv daemon --stop` when no daemon answers, and for the
// dashboard service's daemon start-up. Thread-safe; nothing is kept.
#pragma once

#include <string>

#include "base/error.h"

namespace orv::daemon {

// Removes the lease folder "<socket_path>.owner" when its recorded owner is
// proven dead (or the folder holds no readable record) and neither the
// socket answers nor another daemon of this workspace runs. True when it
// removed one; false without error when there is none or when its record
// cannot be read for a file-system reason. Refusals are errors that say why.
[[nodiscard]] base::Result<bool> ClearStaleOwnership(const std::string& socket_path);

}  // namespace orv::daemon
