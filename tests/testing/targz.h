// Gzip-compressed tar archives built in memory for tests of unpacking and
// release updates, including entries no honest release carries (links,
// names that climb out with "..", absolute names).
#pragma once

#include <string>
#include <vector>

namespace orv::testing {

struct TarEntry {
  enum class Type { kFile, kDir, kSymlink, kHardlink };
  std::string name;
  std::string content;  // kFile only
  Type type = Type::kFile;
  int mode = 0644;
  std::string link;  // target of kSymlink and kHardlink
};

// The archive's bytes; an empty string when libarchive refuses an entry.
std::string MakeTarGz(const std::vector<TarEntry>& entries);

}  // namespace orv::testing
