/*
 * Unpacks a gzip-compressed tar archive held in memory through libarchive functions reached via
 * the ArchiveAPI table. ExtractTarGz walks the headers in order, maps each name to a
 * destination-relative path with relativeName or the caller's entry_path, and checks the entry's
 * kind. It then makes folders or streams file data through writeEntryData. Reader owns the
 * libarchive handle and frees it on every return path. An entry's data is read right after its
 * header, because the library reads the archive sequentially.
 */
#include "base/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/fs.h"
#include "base/internal/archive_api.h"
#include "base/text.h"

namespace orv::base {

namespace {

// The entry's name as a path relative to the destination ("" for the
// archive's root folder), or an error when it would leave it.
Result<std::string> relativeName(std::string_view name) {
  if (name.starts_with('/')) return Failf("archive entry {}: absolute name", Quote(name));
  std::vector<std::string> kept;
  for (const std::string& part : Split(name, "/")) {
    // Empty and "." parts are dropped, so "./a//b" becomes "a/b" and "./" becomes "", the root
    // folder.
    if (part.empty() || part == ".") continue;
    // Any ".." part refuses the archive, even one that stays inside, such as "a/../b".
    if (part == "..") return Failf("archive entry {}: name leaves the destination", Quote(name));
    kept.push_back(part);
  }
  return Join(kept, "/");
}

// Copying is deleted, so the handle is freed exactly once. The handle is null when read_new fails,
// which ExtractTarGz checks before any use.
class Reader {
 public:
  explicit Reader(const detail::ArchiveAPI& api) : api_(api), a_(api.read_new()) {}
  ~Reader() {
    if (a_ != nullptr) api_.read_free(a_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  struct archive* get() const {
    return a_;
  }
  Error error(std::string_view what) const {
    const char* why = a_ != nullptr ? api_.error_string(a_) : nullptr;
    return Errorf("archive: {}: {}", what, why != nullptr ? why : "unknown error");
  }

 private:
  const detail::ArchiveAPI& api_;
  struct archive* a_;
};

// O_NOFOLLOW makes open fail when the final path component is a symbolic link. O_TRUNC lets a
// later entry with the same name replace an earlier one. Data is read in 64 KiB chunks until
// read_data returns 0.
Status writeEntryData(const detail::ArchiveAPI& api, struct archive* a, const std::string& path,
                      mode_t perm) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoError("archive: create " + path));
  char buf[64 * 1024];
  Status st = Ok();
  for (;;) {
    const la_ssize_t n = api.read_data(a, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      const char* why = api.error_string(a);
      st = Failf("archive: read {}: {}", path, why != nullptr ? why : "unknown error");
      break;
    }
    if (st = WriteAll(fd, std::string_view(buf, static_cast<size_t>(n)), path); !st) break;
  }
  // The file is created 0600 and gets its archive bits only after all its data is written.
  if (st && ::fchmod(fd, perm) != 0) st = Fail(ErrnoError("archive: chmod " + path));
  // Close always runs, but its failure is reported only when nothing failed earlier, so the first
  // error is the one returned.
  if (::close(fd) != 0 && st) st = Fail(ErrnoError("archive: close " + path));
  return st;
}

}  // namespace

Status ExtractTarGz(std::string_view data, const std::string& dest, const ExtractOptions& opts) {
  const detail::ArchiveAPI& api = detail::ArchiveLibrary();
  // A non-empty error means loading the library or one of its symbols failed.
  if (!api.error.empty()) return Failf("archive: {}", api.error);
  Reader r(api);
  if (r.get() == nullptr) return Failf("archive: cannot allocate a reader");
  // ARCHIVE_WARN here means gzip would run as an outside program: refused.
  if (api.support_gzip(r.get()) != ARCHIVE_OK) return Fail(r.error("gzip support"));
  if (api.support_tar(r.get()) != ARCHIVE_OK) return Fail(r.error("tar support"));
  if (api.open_memory(r.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return Fail(r.error("open"));
  }
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int rc = api.next_header(r.get(), &entry);
    // End of archive is the only successful exit from the loop.
    if (rc == ARCHIVE_EOF) return Ok();
    if (rc != ARCHIVE_OK) return Fail(r.error("read header"));
    const char* raw = api.entry_pathname(entry);
    const std::string_view name = raw != nullptr ? raw : "";
    // A caller's entry_path replaces relativeName entirely, so its own checks are the only ones
    // applied to the name.
    ORV_ASSIGN_OR_RETURN(const std::string rel,
                         opts.entry_path ? opts.entry_path(name) : relativeName(name));
    const mode_t type = api.entry_filetype(entry);
    // For example, 04755 becomes 0755; with mode_mask 0750, an entry with 0777 keeps 0750.
    const mode_t perm = api.entry_perm(entry) & 0777 & opts.mode_mask;
    // A hard link is reported as a regular file with a link target, so it is excluded here.
    const bool regular = type == AE_IFREG && api.entry_hardlink(entry) == nullptr;
    if (!regular && type != AE_IFDIR) {
      if (opts.skip_other_kinds) continue;
      return Failf("archive entry {}: not a regular file or folder", Quote(name));
    }
    if (type == AE_IFDIR) {
      // The archive's root folder is dest itself, which already exists.
      if (rel.empty()) continue;
      const std::string path = JoinPath(dest, rel);
      ORV_RETURN_IF_ERROR(MkdirAll(path, 0755));
      // Adding 0700 keeps the owner able to create later entries inside; for example, 0555 becomes
      // 0755.
      if (::chmod(path.c_str(), perm | 0700) != 0) {
        return Fail(ErrnoError("archive: chmod " + path));
      }
      continue;
    }
    if (rel.empty()) return Failf("archive entry {}: a file without a name", Quote(name));
    const std::string path = JoinPath(dest, rel);
    // Parents are made first because a tar archive may list a file before its folder's own entry.
    ORV_RETURN_IF_ERROR(MkdirAll(DirName(path), 0755));
    ORV_RETURN_IF_ERROR(writeEntryData(api, r.get(), path, perm));
  }
}

}  // namespace orv::base
