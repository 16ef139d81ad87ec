/*
 * Builds the lists of files the guard protects. These are fixed settings, keybinding and mcp files
 * under the project root and the home folder, every file in each root's hooks folder, and memory
 * notes, including the markdown files of the project's memory folder under home. Each list is
 * deduplicated by absolute path, keeping the first entry. The live variants take both roots from
 * config and, when ORV_MAS is 1, drop every path inside home.
 */
#include "configguard/paths.h"

#include <unordered_set>

#include "base/fs.h"
#include "base/platform.h"
#include "base/text.h"
#include "config/paths.h"

namespace orv::configguard {
namespace {

// Order is kept and the first entry for a path wins, so when project and home are the same folder,
// the project entry for a shared file stays.
std::vector<ProtectedPath> dedupePaths(std::vector<ProtectedPath> in) {
  std::unordered_set<std::string> seen;
  std::vector<ProtectedPath> out;
  out.reserve(in.size());
  for (auto& p : in) {
    if (seen.insert(p.AbsPath).second) out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::string> listFiles(const std::string& dir, bool markdownOnly) {
  std::vector<std::string> out;
  auto names = base::ListDir(dir);
  if (!names) return out;
  for (const auto& name : *names) {
    std::string full = base::JoinPath(dir, name);
    // Entries are checked without following links, folders are skipped, and the listing goes only
    // one level deep.
    base::FileStat st = base::StatPath(full, /*follow_symlinks=*/false);
    if (!st.exists || st.is_dir) continue;
    if (markdownOnly) {
      size_t dot = name.rfind('.');
      // The extension after the last dot is compared without case: "Notes.MD" is kept, while
      // "notes" and "a.md.bak" are not.
      if (dot == std::string::npos || !base::EqualFold(name.substr(dot), ".md")) continue;
    }
    out.push_back(std::move(full));
  }
  return out;
}

// Whether dir, followed through any links, still lies inside root. A cloned
// project can ship its hooks folder as a link to a system or personal
// folder: every file there would be hashed, copied into the content store
// and the mirror, and shown in diffs.
bool staysInside(const std::string& root, const std::string& dir) {
  const std::string real = base::RealPath(dir);
  // A folder that cannot be resolved, such as a missing one, counts as outside, and its files are
  // skipped.
  if (real.empty()) return false;
  std::string realRoot = base::RealPath(root);
  if (realRoot.empty()) realRoot = base::CleanPath(root);
  // The added slash keeps /a/bc from counting as inside /a/b.
  return real == realRoot || realRoot == "/" || real.starts_with(realRoot + "/");
}

}  // namespace

std::vector<std::string> listHookFiles(const std::string& dir) { return listFiles(dir, false); }
std::vector<std::string> listMarkdownFiles(const std::string& dir) { return listFiles(dir, true); }

std::vector<ProtectedPath> ConfigPaths(const std::string& project, const std::string& home) {
  auto j = [](const std::string& a, std::string_view b) { return base::JoinPath(a, b); };
  std::vector<ProtectedPath> out = {
      {j(project, ".claude/settings.json"), "claude", "settings"},
      {j(project, ".claude/settings.local.json"), "claude", "settings"},
      {j(project, ".claude/keybindings.json"), "claude", "keybindings"},
      {j(project, ".mcp.json"), "claude", "mcp"},
      {j(project, ".cursor/mcp.json"), "cursor", "mcp"},
      {j(project, ".vscode/mcp.json"), "vscode", "mcp"},
      {j(project, ".codex/config.toml"), "codex", "settings"},
      {j(project, ".gemini/settings.json"), "gemini", "settings"},
      {j(home, ".claude.json"), "claude", "settings-runtime"},
      {j(home, ".claude/settings.json"), "claude", "settings"},
      {j(home, ".codex/config.toml"), "codex", "settings"},
      {j(home, ".gemini/settings.json"), "gemini", "settings"},
  };
  for (const auto& root : {project, home}) {
    const std::string hooks = j(root, ".claude/hooks");
    // Hooks are taken from a root only when its hooks folder resolves inside that root.
    if (!staysInside(root, hooks)) continue;
    for (auto& f : listHookFiles(hooks)) {
      out.push_back({std::move(f), "claude", "hooks"});
    }
  }
  return dedupePaths(std::move(out));
}

// Every separator and dot becomes a dash: "/home/u/my.app" gives "-home-u-my-app".
std::string projectMemorySlug(const std::string& projectRoot) {
  std::string s = base::ReplaceAll(projectRoot, "\\", "/");
  s = base::ReplaceAll(s, "/", "-");
  return base::ReplaceAll(s, ".", "-");
}

std::vector<ProtectedPath> MemoryPaths(const std::string& project, const std::string& home) {
  auto j = [](const std::string& a, std::string_view b) { return base::JoinPath(a, b); };
  std::vector<ProtectedPath> out = {
      {j(home, ".claude/CLAUDE.md"), "claude", "memory"},
      {j(project, "CLAUDE.md"), "claude", "memory"},
      {j(project, "AGENTS.md"), "codex", "memory"},
      {j(home, ".codex/AGENTS.md"), "codex", "memory"},
      {j(home, ".codex/instructions.md"), "codex", "memory"},
  };
  std::string memDir =
      base::JoinPath(home, ".claude/projects", projectMemorySlug(project), "memory");
  for (auto& f : listMarkdownFiles(memDir)) out.push_back({std::move(f), "claude", "memory"});
  return dedupePaths(std::move(out));
}

std::vector<ProtectedPath> dropMASContainerPaths(std::vector<ProtectedPath> list,
                                                 const std::string& home) {
  // Paths are removed only when ORV_MAS is exactly 1 and home is known.
  if (base::Getenv("ORV_MAS") != "1" || home.empty()) return list;
  std::vector<ProtectedPath> out;
  // Matching on home plus a slash drops /home/u itself and /home/u/x but keeps /home/user2/x.
  const std::string prefix = home.back() == '/' ? home : home + "/";
  for (auto& p : list) {
    if (p.AbsPath == home || p.AbsPath.starts_with(prefix)) continue;
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<ProtectedPath> LiveConfigPaths() {
  std::string home = config::Home();
  return dropMASContainerPaths(ConfigPaths(config::projectRoot(), home), home);
}

std::vector<ProtectedPath> LiveMemoryPaths() {
  std::string home = config::Home();
  return dropMASContainerPaths(MemoryPaths(config::projectRoot(), home), home);
}

}  // namespace orv::configguard
