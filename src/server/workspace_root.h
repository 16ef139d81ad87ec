// The folder of several projects that workspace routes work on, and the
// projects found directly inside it. A root taken from a request is always
// an existing folder inside the user's home folder, links resolved first,
// so a link inside the home cannot lead a route outside it. Nothing is
// cached: each call looks at the disk. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orv::server {

// One project folder directly inside a root.
struct miscMonorepoProjectCard {
  std::string slug;         // the folder's own name
  std::string dir;          // root joined with slug
  std::string typ;          // "cf-worker", "elixir", "native" or "bun"
  std::string description;  // from package.json, else CLAUDE.md, else ""
};

inline constexpr size_t kClaudeMdSummaryBytes = 200;

// HOME, else USERPROFILE, else the account's home folder; "" when none.
std::string miscHome();
// root (the working folder when empty) as an absolute, cleaned path with
// its links resolved, when that lies in the home folder (links resolved
// too) and is a folder. The refusals read "workspace root must be inside
// <home>" and "workspace root not a directory: <absolute path>".
[[nodiscard]] base::Result<std::string> miscResolveWorkspaceRoot(std::string_view root);
// The projects directly inside root, sorted by slug; empty when the root
// cannot be listed. Hidden folders and node_modules are skipped.
std::vector<miscMonorepoProjectCard> miscDiscoverProjects(const std::string& root);
// "cf-worker", "elixir", "native", "bun" or "unknown", by marker files.
std::string miscClassifyProject(const std::string& dir);
// go.mod in dir or in one of its direct subfolders.
bool miscHasGoModule(const std::string& dir);
std::string miscReadPackageDescription(const std::string& dir);
// The first line of CLAUDE.md that is neither blank nor a heading, cut to
// 200 bytes.
std::string miscReadClaudeMdSummary(const std::string& dir);
bool miscPathExists(const std::string& path);

}  // namespace orv::server
