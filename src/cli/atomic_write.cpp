/*
 * Writes content to path atomically with the given mode through base::WriteFileAtomicWith, using
 * ".orv-atomic-"/".tmp" temporary names and not reporting directory sync errors.
 */
#include "cli/atomic_write.h"

#include "base/fs.h"

namespace orv::cli {

base::Status atomicWriteMode(const std::string& path, std::string_view content, mode_t mode) {
  base::AtomicWriteOptions opts;
  opts.temp_prefix = ".orv-atomic-";
  opts.temp_suffix = ".tmp";
  opts.report_dir_sync_error = false;
  return base::WriteFileAtomicWith(path, content, mode, opts);
}

}  // namespace orv::cli
