// How the guard looks at a file: one status query, the content hash (the
// lower-case hex SHA-256 of at most the first 4 MiB), both together, the
// capped read, and the guard's atomic writer (a ".cg-tmp-*" file beside the
// target, then a rename). Pure functions over the file system; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/error.h"

namespace orv::configguard {

// The status of one file at one moment; every field zero or empty when the
// status query failed.
struct fileSnapshot {
  bool Exists = false;  // a folder counts as existing
  int64_t Size = 0;     // 0 for a folder
  int64_t Mode = 0;     // permission bits; only compared and stored
  int64_t MTimeNS = 0;
  // Status change time: every write, chmod or rename moves it, also one that
  // puts size, modification time and mode back as they were.
  int64_t CTimeNS = 0;
  std::string Hash;  // filled only by snapshotWithHash
};

fileSnapshot statPath(const std::string& path);
// Empty when the file cannot be read.
std::string hashPath(const std::string& path);
std::string hashBytes(std::string_view bytes);
fileSnapshot snapshotWithHash(const std::string& path);
// At most the first 4 MiB; nullopt when the file cannot be read.
std::optional<std::string> readCapped(const std::string& path);

// Writes the whole file so that a reader sees the old one or the complete
// new one; creates the folder (0755) when missing; mode 0 means 0600.
[[nodiscard]] base::Status atomicWrite(const std::string& path, std::string_view content,
                                       mode_t mode);

// The first n characters of a hash (all of it when shorter).
std::string shortHash(std::string_view hash, size_t n = 12);

}  // namespace orv::configguard
