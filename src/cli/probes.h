// Small probes of the project and the machine that many commands share.
// Each is a plain function of the file system; none fails: a probe that
// finds nothing says so with an empty result.
#pragma once

#include <string>

namespace orv::cli {

// Folders looked at, the start included, when searching upwards for a project.
inline constexpr int kMaxProjectSearchDepth = 50;

// The nearest `.brindlecot/rules` folder, looking in folder itself first and
// then in each parent, at most kMaxProjectSearchDepth folders, stopping at
// the file-system root. Empty when there is none (or folder is empty).
std::string findRulesDir(const std::string& folder);

}  // namespace orv::cli
