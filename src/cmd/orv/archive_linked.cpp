// The static orv carries libarchive's reader itself: a static program cannot
// load the shared library. Replaces base's loader when linked.
#include "base/internal/archive_api.h"

namespace orv::base::detail {

const ArchiveAPI& ArchiveLibrary() {
  static const ArchiveAPI api{
      .read_new = &archive_read_new,
      .support_gzip = &archive_read_support_filter_gzip,
      .support_tar = &archive_read_support_format_tar,
      .open_memory = &archive_read_open_memory,
      .next_header = &archive_read_next_header,
      .read_data = &archive_read_data,
      .read_free = &archive_read_free,
      .error_string = &archive_error_string,
      .entry_pathname = &archive_entry_pathname,
      .entry_filetype = &archive_entry_filetype,
      .entry_hardlink = &archive_entry_hardlink,
      .entry_perm = &archive_entry_perm,
  };
  return api;
}

}  // namespace orv::base::detail
