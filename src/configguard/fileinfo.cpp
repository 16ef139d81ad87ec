/*
 * Snapshots files, hashes their content and writes files atomically for the guard. Every content
 * read and hash stops at kContentCap, so hashBytes over content held in memory gives the same
 * value as hashPath over the file it came from.
 */
#include "configguard/fileinfo.h"

#include "base/crypto.h"
#include "base/fs.h"
#include "configguard/types.h"

namespace orv::configguard {

fileSnapshot statPath(const std::string& path) {
  fileSnapshot s;
  base::FileStat st = base::StatPath(path, /*follow_symlinks=*/true);
  if (!st.exists) return s;
  s.Exists = true;
  // Links are followed, so this describes the target; a folder reports size 0.
  s.Size = st.is_dir ? 0 : st.size;
  s.Mode = st.mode;
  s.MTimeNS = st.mtime_ns;
  s.CTimeNS = st.ctime_ns;
  return s;
}

std::optional<std::string> readCapped(const std::string& path) {
  auto data = base::ReadFileCapped(path, kContentCap);
  if (!data) return std::nullopt;
  return std::move(*data);
}

std::string hashBytes(std::string_view bytes) {
  // Truncating here keeps the hash of content longer than the cap equal to the hash of its capped
  // read.
  if (bytes.size() > kContentCap) bytes = bytes.substr(0, kContentCap);
  return base::Sha256Hex(bytes);
}

std::string hashPath(const std::string& path) {
  auto data = readCapped(path);
  // An unreadable file yields an empty hash, which callers can tell apart from any hex digest.
  if (!data) return "";
  return hashBytes(*data);
}

fileSnapshot snapshotWithHash(const std::string& path) {
  fileSnapshot s = statPath(path);
  if (s.Exists) s.Hash = hashPath(path);
  return s;
}

base::Status atomicWrite(const std::string& path, std::string_view content, mode_t mode) {
  ORV_RETURN_IF_ERROR(base::MkdirAll(base::DirName(path), 0755));
  base::AtomicWriteOptions opts;
  opts.temp_prefix = ".cg-tmp-";
  opts.temp_suffix = "";
  // The new content is in place once the rename succeeded; a failed folder
  // sync after it is no failure of the write.
  opts.report_dir_sync_error = false;
  return base::WriteFileAtomicWith(path, content, mode == 0 ? 0600 : mode, opts);
}

std::string shortHash(std::string_view hash, size_t n) {
  return std::string(hash.substr(0, std::min(n, hash.size())));
}

}  // namespace orv::configguard
