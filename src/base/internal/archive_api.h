// The few libarchive calls the archive reader makes, as pointers, and where
// they come from. A program that can load shared libraries loads libarchive
// on first use (ArchiveLibrary of base, the default), so the hook never pays
// for it; a statically linked program links the reader in and defines
// ArchiveLibrary itself. Internal to base and the programs.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>

namespace orv::base::detail {

struct ArchiveAPI {
  decltype(&archive_read_new) read_new = nullptr;
  decltype(&archive_read_support_filter_gzip) support_gzip = nullptr;
  decltype(&archive_read_support_format_tar) support_tar = nullptr;
  decltype(&archive_read_open_memory) open_memory = nullptr;
  decltype(&archive_read_next_header) next_header = nullptr;
  decltype(&archive_read_data) read_data = nullptr;
  decltype(&archive_read_free) read_free = nullptr;
  decltype(&archive_error_string) error_string = nullptr;
  decltype(&archive_entry_pathname) entry_pathname = nullptr;
  decltype(&archive_entry_filetype) entry_filetype = nullptr;
  decltype(&archive_entry_hardlink) entry_hardlink = nullptr;
  decltype(&archive_entry_perm) entry_perm = nullptr;
  std::string error;  // why the library is unusable; empty when it is
};

// Made once; safe from any thread.
const ArchiveAPI& ArchiveLibrary();

}  // namespace orv::base::detail
