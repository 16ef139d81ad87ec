/*
 * Builds a gzip-compressed pax tar archive in memory with libarchive. Each TarEntry becomes a
 * header, and regular files also get their data. The bytes come through a callback that appends
 * them to a string, and any failed step makes the result empty.
 */
#include "testing/targz.h"

#include <archive.h>
#include <archive_entry.h>

namespace orv::testing {

namespace {

// Write callback: libarchive hands each compressed block here, and data is the string passed to
// archive_write_open. Returning len reports the whole block as written.
la_ssize_t appendTo(struct archive*, void* data, const void* buf, size_t len) {
  static_cast<std::string*>(data)->append(static_cast<const char*>(buf), len);
  return static_cast<la_ssize_t>(len);
}

}  // namespace

std::string MakeTarGz(const std::vector<TarEntry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // A last-block size of one means the gzip output is not padded out to a full block.
  archive_write_set_bytes_in_last_block(a, 1);
  bool ok = archive_write_open(a, &out, nullptr, appendTo, nullptr) == ARCHIVE_OK;
  for (const TarEntry& e : entries) {
    if (!ok) break;
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    switch (e.type) {
      case TarEntry::Type::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Type::kDir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::Type::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case TarEntry::Type::kHardlink:
        // A hard link is typed as a regular file with no size set, and no data is written for it
        // below.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        break;
    }
    ok = archive_write_header(a, entry) == ARCHIVE_OK;
    if (ok && e.type == TarEntry::Type::kFile && !e.content.empty()) {
      ok = archive_write_data(a, e.content.data(), e.content.size()) ==
           static_cast<la_ssize_t>(e.content.size());
    }
    archive_entry_free(entry);
  }
  // Close runs even after a failure, because it flushes the gzip stream; its result is combined
  // with ok.
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  return ok ? out : std::string();
}

}  // namespace orv::testing
