// atomicWriteMode: the one file writer of the commands. A reader of the path
// sees either the old content or the new one, never a mixture; a failed
// write leaves the old file untouched. Holds no lock and no state; safe from
// any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::cli {

// Replaces the whole content of path with content (exactly as given) and
// gives the file exactly mode. The folder must exist; it is not created.
// The temporary file ".orv-atomic-*.tmp" in the target's folder is removed
// on every failure before the rename, and the failing step's own error is
// returned. A failed sync of the folder after the rename is ignored.
[[nodiscard]] base::Status atomicWriteMode(const std::string& path, std::string_view content,
                                           mode_t mode);

}  // namespace orv::cli
