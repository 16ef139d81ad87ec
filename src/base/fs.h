// File helpers with errors as values. WriteFileAtomic is the one way state
// files are replaced: a temporary file in the same folder, fsync, rename,
// the wanted permissions, then an fsync of the folder so the rename survives
// a crash. SetAsideBad moves a corrupt state file out of the way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/error.h"

namespace orv::base {

// Whole file; errors carry kNotExist when the file is missing, kNotRegular
// when it is a FIFO (which is never waited on) or a device other than the
// null device (which reads as empty). WriteFile and AppendFile refuse the
// same.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);
// At most max_bytes; *truncated (when given) tells whether more was there.
// A FIFO or device fails as with ReadFile.
[[nodiscard]] Result<std::string> ReadFileCapped(const std::string& path, size_t max_bytes,
                                                 bool* truncated = nullptr);
inline constexpr ErrorKind kNotRegular{"not a regular file"};
// Opens path with flags for a file that must be a regular one: without
// waiting (a FIFO or device never blocks the caller; O_NONBLOCK stays set,
// which changes nothing for a regular file), and anything else is closed
// again and fails with kNotRegular.
[[nodiscard]] Result<int> OpenRegularFile(const std::string& path, int flags, mode_t mode = 0);
// ReadFileCapped for a file that must be a regular one: the file is opened
// without waiting (a FIFO or device never blocks the caller) and anything
// but a regular file fails with kNotRegular, before a byte is read.
[[nodiscard]] Result<std::string> ReadRegularFileCapped(const std::string& path, size_t max_bytes,
                                                        bool* truncated = nullptr);
// The absolute path with every link and "." / ".." resolved; empty when the
// path or a part of it does not exist.
std::string RealPath(const std::string& path);

// Replaces the content in place (open, truncate, write), creating the file with mode.
[[nodiscard]] Status WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);
// Writes all of data to fd, retrying short writes and EINTR; a failure is
// "write <path>: <errno text>".
[[nodiscard]] Status WriteAll(int fd, std::string_view data, const std::string& path);
[[nodiscard]] Status AppendFile(const std::string& path, std::string_view data, mode_t mode = 0644);
[[nodiscard]] Status WriteFileAtomic(const std::string& path, std::string_view data,
                                     mode_t mode = 0644);

// How WriteFileAtomicWith names its temporary file and treats the final
// folder sync. The temporary file is <temp_prefix><random><temp_suffix> in
// the target's folder; an empty prefix gives WriteFileAtomic's own name.
struct AtomicWriteOptions {
  std::string temp_prefix;
  std::string temp_suffix = ".tmp";
  // When false, a failure to sync the folder after the rename is ignored
  // (the new content is in place either way).
  bool report_dir_sync_error = true;
};
// WriteFileAtomic with a chosen temporary name. Every failure before the
// rename removes the temporary file and returns the failing step's error.
[[nodiscard]] Status WriteFileAtomicWith(const std::string& path, std::string_view data,
                                         mode_t mode, const AtomicWriteOptions& opts);

// Renames path to path + ".bad" (replacing an older .bad); returns the new path.
[[nodiscard]] Result<std::string> SetAsideBad(const std::string& path);

[[nodiscard]] Status MkdirAll(const std::string& path, mode_t mode = 0755);
[[nodiscard]] Status RemoveFile(const std::string& path);  // missing is not an error
[[nodiscard]] Status RemoveAll(const std::string& path);
[[nodiscard]] Status SyncDir(const std::string& dir);

bool PathExists(const std::string& path);
bool IsDir(const std::string& path);
bool IsRegularFile(const std::string& path);

struct FileStat {
  bool exists = false;
  bool is_dir = false;
  bool is_regular = false;
  bool is_symlink = false;
  bool is_socket = false;
  int64_t size = 0;
  mode_t mode = 0;
  uid_t uid = 0;  // the owner
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;  // status change time: moves on every write, chmod and rename
};
FileStat StatPath(const std::string& path, bool follow_symlinks = true);

// Folder part and last element, split on the final '/'.
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);
// Joins with single slashes; an absolute later part does not reset the path.
std::string JoinPath(std::string_view a, std::string_view b);
template <typename... Rest>
std::string JoinPath(std::string_view a, std::string_view b, Rest&&... rest) {
  return JoinPath(JoinPath(a, b), std::forward<Rest>(rest)...);
}
// Lexical clean-up: collapses "//", "." and "x/.." (like a clean path).
std::string CleanPath(std::string_view path);
namespace detail {
// CleanPath without its shortcut for a path that is already clean.
std::string CleanPathByElements(std::string_view path);
}  // namespace detail
// Absolute form of path against the working folder, cleaned.
std::string AbsPath(std::string_view path);
std::string CurrentDir();
// target relative to base, lexically (both cleaned, links not looked at):
// "." when they are equal, ".." parts where target lies outside base.
// nullopt when one is absolute and the other is not.
std::optional<std::string> RelPath(std::string_view base, std::string_view target);
// The absolute form of path with every symbolic link followed, for paths
// that need not exist yet: the longest existing leading part is resolved
// and the rest appended. nullopt when a part that exists cannot be resolved
// (a link that leads nowhere, a loop, no permission), since where it leads
// is then unknown.
std::optional<std::string> ResolveSymlinks(std::string_view path);
// Whether path, with its links followed, is folder or lies inside it (the
// folder's links followed too); false when either cannot be resolved.
bool ResolvesInside(std::string_view folder, std::string_view path);

// Names in a folder, sorted, without "." and "..".
[[nodiscard]] Result<std::vector<std::string>> ListDir(const std::string& dir);

}  // namespace orv::base
