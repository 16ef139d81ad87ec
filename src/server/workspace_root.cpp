/*
 * Turns a requested workspace root into a real directory inside the user's home, and lists the
 * project folders directly under it. Resolution makes the path absolute, cleans it and follows
 * links, then tests it against the home, resolved the same way. Discovery keeps each visible
 * subfolder whose marker files give it a kind. It takes the description from package.json or else
 * CLAUDE.md, and sorts the cards by slug.
 */
#include "server/workspace_root.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/text.h"

namespace orv::server {

namespace {

constexpr size_t kMaxDescriptionFileBytes = 1u << 20;

// Hidden entries and node_modules are never projects and are never searched for go.mod.
bool skipEntry(std::string_view name) { return name.starts_with(".") || name == "node_modules"; }

// The path with every link followed where it exists; the path itself when
// a part cannot be resolved (the lookups that follow then refuse it).
std::string resolved(const std::string& path) { return base::ResolveSymlinks(path).value_or(path); }

// A prefix match must end on a path boundary: with home /home/al, /home/al/x is inside but
// /home/alice is not.
bool inside(std::string_view path, std::string_view home) {
  return path == home || (path.size() > home.size() && path.starts_with(home) && path[home.size()] == '/');
}

}  // namespace

std::string miscHome() {
  if (std::string h = base::Getenv("HOME"); !h.empty()) return h;
  if (std::string h = base::Getenv("USERPROFILE"); !h.empty()) return h;
  passwd pw{};
  passwd* found = nullptr;
  // If this buffer is too small for the entry, the lookup fails and the home comes back empty.
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "";
}

base::Result<std::string> miscResolveWorkspaceRoot(std::string_view root) {
  std::string path(root);
  // An empty root means the working directory.
  if (path.empty()) path = base::CurrentDir();
  if (!path.starts_with("/")) {
    const std::string cwd = base::CurrentDir();
    if (cwd.empty()) return base::Failf("workspace root {}: working directory unknown", path);
    path = base::JoinPath(cwd, path);
  }
  path = base::CleanPath(path);
  // Links first, in the path and in the home folder alike: the test must
  // judge where the path really leads.
  const std::string real = resolved(path);
  const std::string home = miscHome();
  // An empty home refuses every root.
  if (home.empty() || !inside(real, resolved(base::CleanPath(home)))) {
    return base::Fail(base::Error("workspace root must be inside " + home));
  }
  if (!base::IsDir(real)) return base::Fail(base::Error("workspace root not a directory: " + path));
  // The resolved path is returned, while the errors quote the path as asked.
  return real;
}

std::vector<miscMonorepoProjectCard> miscDiscoverProjects(const std::string& root) {
  std::vector<miscMonorepoProjectCard> out;
  auto names = base::ListDir(root);
  // An unreadable root gives an empty list, not an error.
  if (!names) return out;
  for (const std::string& name : *names) {
    if (skipEntry(name)) continue;
    const std::string dir = base::JoinPath(root, name);
    if (!base::IsDir(dir)) continue;
    std::string typ = miscClassifyProject(dir);
    // Folders with no recognized marker are left out.
    if (typ == "unknown") continue;
    std::string desc = miscReadPackageDescription(dir);
    if (desc.empty()) desc = miscReadClaudeMdSummary(dir);
    out.push_back({name, dir, std::move(typ), std::move(desc)});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.slug < b.slug; });
  return out;
}

std::string miscClassifyProject(const std::string& dir) {
  // Markers are tried in this order and the first found wins, so a folder with both wrangler.toml
  // and package.json is a cf-worker.
  static constexpr std::pair<std::string_view, std::string_view> kMarkers[] = {
      {"wrangler.toml", "cf-worker"}, {"mix.exs", "elixir"}, {"Cargo.toml", "native"}, {"package.json", "bun"}};
  for (const auto& [marker, kind] : kMarkers) {
    if (miscPathExists(base::JoinPath(dir, marker))) return std::string(kind);
  }
  // A go.mod counts in the folder itself or one level down.
  return miscHasGoModule(dir) ? "native" : "unknown";
}

bool miscHasGoModule(const std::string& dir) {
  if (miscPathExists(base::JoinPath(dir, "go.mod"))) return true;
  auto names = base::ListDir(dir);
  if (!names) return false;
  for (const std::string& name : *names) {
    if (skipEntry(name)) continue;
    const std::string sub = base::JoinPath(dir, name);
    if (base::IsDir(sub) && miscPathExists(base::JoinPath(sub, "go.mod"))) return true;
  }
  return false;
}

std::string miscReadPackageDescription(const std::string& dir) {
  auto text = base::ReadFileCapped(base::JoinPath(dir, "package.json"), kMaxDescriptionFileBytes);
  if (!text) return "";
  auto doc = base::json::Parse(*text);
  if (!doc || !doc->is_object()) return "";
  auto it = doc->find("description");
  // A missing or non-string description gives empty, so the caller falls back to CLAUDE.md.
  return it != doc->end() && it->is_string() ? it->get<std::string>() : "";
}

std::string miscReadClaudeMdSummary(const std::string& dir) {
  auto text = base::ReadFileCapped(base::JoinPath(dir, "CLAUDE.md"), kMaxDescriptionFileBytes);
  if (!text) return "";
  for (const std::string& raw : base::Split(*text, "\n")) {
    const std::string_view line = base::TrimSpace(raw);
    // Takes the first line that is neither blank nor a heading, cut to kClaudeMdSummaryBytes
    // bytes.
    if (line.empty() || line.starts_with("#")) continue;
    return std::string(line.substr(0, kClaudeMdSummaryBytes));
  }
  return "";
}

bool miscPathExists(const std::string& path) { return base::PathExists(path); }

}  // namespace orv::server
