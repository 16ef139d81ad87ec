#include "cli/probes.h"

#include "base/fs.h"

namespace orv::cli {

std::string findRulesDir(const std::string& folder) {
  if (folder.empty()) return "";
  std::string dir = base::AbsPath(folder);
  for (int i = 0; i < kMaxProjectSearchDepth; ++i) {
    const std::string candidate = base::JoinPath(dir, ".brindlecot", "rules");
    if (base::IsDir(candidate)) return candidate;
    const std::string parent = base::DirName(dir);
    if (parent == dir) break;
    dir = parent;
  }
  return "";
}

}  // namespace orv::cli
