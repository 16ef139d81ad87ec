// Finding things on the machine: the installed app (desktop entries,
// installed launchers, Flatpak) and the copies of the program, of which
// the first released one outside the maker's source trees is "shipped".
#include <unistd.h>

#include <algorithm>

#include "base/platform.h"
#include "base/text.h"
#include "cli/desktop/desktop.h"
#include "config/paths.h"

namespace orv::cli {

namespace {

// Folder names of the maker's own trees; copies found below them are
// development builds and never chosen.
constexpr std::string_view kMonorepoFolder = "/brindlecot-gov/";
// The two source-tree folders are matched case-sensitively, while the build-tree markers below are
// matched after lower-casing.
constexpr std::string_view kSecondMonorepoFolder = "/brindlecot-monorepo/";
// Matches only together with a "/build/" folder somewhere in the same path; see
// desktopIsWorkspaceBuild.
constexpr std::string_view kDesktopBuildPrefix = "/brindlecot-desktop-";
constexpr std::string_view kShellBuildTree = "/brindlecot-shell/build/";

// Backslashes become forward slashes so Windows-style paths match the slash-delimited markers.
std::string slashes(std::string_view p) { return base::ReplaceAll(p, "\\", "/"); }

bool exists(const desktopOps& ops, const std::string& path) { return ops.stat(path).exists; }

// The entries of a list variable such as XDG_DATA_DIRS or PATH, blanks dropped.
std::vector<std::string> listEntries(const char* variable) {
  std::vector<std::string> out;
  for (std::string& e : base::Split(base::Getenv(variable), ":")) {
    if (!e.empty()) out.push_back(std::move(e));
  }
  return out;
}

// Search order: XDG_DATA_HOME, ~/.local/share, /usr/share, then each XDG_DATA_DIRS entry. The
// first entry whose Exec program is non-empty, outside a build tree and present on disk wins.
std::optional<desktopInstall> fromDesktopEntries(const desktopOps& ops, const std::string& home) {
  std::vector<std::string> entries;
  if (std::string d = base::Getenv("XDG_DATA_HOME"); !d.empty()) {
    entries.push_back(base::JoinPath(d, "applications", kDesktopEntryName));
  }
  if (!home.empty()) {
    entries.push_back(base::JoinPath(home, ".local", "share", "applications", kDesktopEntryName));
  }
  entries.push_back(base::JoinPath("/usr/share/applications", kDesktopEntryName));
  for (const std::string& d : listEntries("XDG_DATA_DIRS")) {
    entries.push_back(base::JoinPath(d, "applications", kDesktopEntryName));
  }
  for (const std::string& entry : entries) {
    auto content = ops.readFile(entry);
    if (!content) continue;
    const std::string program = desktopParseDesktopExec(*content);
    // An unreadable entry, an unusable Exec line or a missing program makes the search move on to
    // the next location.
    if (program.empty() || desktopIsWorkspaceBuild(program) || !exists(ops, program)) continue;
    return desktopInstall{"desktop-file", entry, program};
  }
  return std::nullopt;
}

// A fixed list, per-user locations first. The first existing path that is not a folder wins, and
// its path is both the install path and what is started.
std::optional<desktopInstall> fromLaunchers(const desktopOps& ops, const std::string& home) {
  std::vector<std::string> launchers;
  if (!home.empty()) {
    launchers.push_back(base::JoinPath(home, ".local/share/BrindlecotDesktop/bin/launcher"));
    launchers.push_back(base::JoinPath(home, ".local/share/brindlecot-desktop/bin/launcher"));
  }
  launchers.push_back("/usr/bin/brindlecot-desktop");
  launchers.push_back("/usr/lib/brindlecot-desktop/BrindlecotDesktop");
  for (const std::string& p : launchers) {
    if (desktopIsWorkspaceBuild(p)) continue;
    const base::FileStat st = ops.stat(p);
    if (st.exists && !st.is_dir) return desktopInstall{"binary", p, p};
  }
  return std::nullopt;
}

std::optional<desktopInstall> fromFlatpak(const desktopOps& ops) {
  if (!ops.flatpakAvailable()) return std::nullopt;
  auto [out, code] = ops.cmdOutput("flatpak", {"info", std::string(kDesktopFlatpakID)});
  // flatpak info must exit 0 and print something other than blanks; anything else counts as not
  // installed.
  if (code != 0 || base::TrimSpace(out).empty()) return std::nullopt;
  return desktopInstall{"flatpak", std::string(kDesktopFlatpakID), std::string(kDesktopFlatpakID)};
}

}  // namespace

// Examples: "1.4.0-dev.3" and "  " are development versions, while "1.4.0" is not.
bool desktopIsDevVersion(std::string_view version) {
  const std::string_view v = base::TrimSpace(version);
  return v.empty() || v == "0.0.0-dev" || v.find("-dev") != std::string_view::npos;
}

bool desktopIsWorkspaceBuild(std::string_view path) {
  // Lower-cased and slash-normalised, so a path with a desktop build prefix folder and a "\Build\"
  // folder matches just as a lower-case one would.
  const std::string p = base::ToLower(slashes(path));
  return (p.find(kDesktopBuildPrefix) != std::string::npos && p.find("/build/") != std::string::npos) ||
         p.find(kShellBuildTree) != std::string::npos;
}

bool desktopIsMonorepoPath(std::string_view path) {
  const std::string p = slashes(path);
  return p.find(kMonorepoFolder) != std::string::npos ||
         p.find(kSecondMonorepoFolder) != std::string::npos || desktopIsWorkspaceBuild(path);
}

// Example: '"/opt/My App/run" --x' gives ["/opt/My App/run", "--x"], and a"b c"d gives one word
// "ab cd". An unclosed quote runs to the end of the text, and an empty quoted pair alone adds no
// word.
std::vector<std::string> desktopSplitExec(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  char quote = 0;
  for (char c : text) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        cur += c;
      }
    } else if (c == ' ' || c == '\t') {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

// Example: "Exec=env FOO=1 %U /opt/app/run" skips env, FOO=1 and %U and returns "/opt/app/run". A
// line with no usable word passes to the next Exec= line.
std::string desktopParseDesktopExec(std::string_view content) {
  for (const std::string& raw : base::Split(content, "\n")) {
    const std::string_view line = base::TrimSpace(raw);
    if (!line.starts_with("Exec=")) continue;
    for (const std::string& w : desktopSplitExec(base::TrimSpace(line.substr(5)))) {
      if (w.starts_with("%") || w == "env") continue;
      // A word with '=' that starts with '/' or '.' is a path, not an assignment, e.g.
      // "/opt/a=b/run" is kept.
      const bool assignment = w.find('=') != std::string::npos && !w.starts_with("/") && !w.starts_with(".");
      if (assignment) continue;
      return w;
    }
  }
  return "";
}

bool desktopTrustedExecutable(const base::FileStat& st) {
  if (!st.exists || !st.is_regular) return false;
  if (st.uid != ::getuid() && st.uid != 0) return false;
  // 022 covers the group-write and others-write bits; either one set rejects the file.
  return (st.mode & 022) == 0;
}

// Desktop entries first, then the fixed launchers, then Flatpak; the first source that yields an
// install wins.
base::Result<desktopInstall> desktopDiscoverInstall(const desktopOps& ops) {
  const std::string home = ops.home();
  if (auto i = fromDesktopEntries(ops, home)) return *i;
  if (auto i = fromLaunchers(ops, home)) return *i;
  if (auto i = fromFlatpak(ops)) return *i;
  return base::Failf("not installed");
}

std::vector<desktopOrvBin> desktopCollectOrvCandidates(const desktopOps& ops) {
  constexpr std::string_view kExe = "orv";
  const std::string home = ops.home();
  std::vector<std::string> paths;
  // The path recorded in the orv-bin-path file is searched first, so it wins whenever it
  // qualifies.
  if (auto pinned = ops.readFile(config::Path("orv-bin-path")); pinned) {
    paths.emplace_back(base::TrimSpace(*pinned));
  }
  if (!home.empty()) {
    for (std::string_view dir : {".local/bin", ".brindlecot/bin", ".bun/bin", ".cargo/bin",
                                 ".local/share/pnpm/bin", ".npm-global/bin", ".volta/bin"}) {
      paths.push_back(base::JoinPath(home, dir, kExe));
    }
  }
  for (std::string_view dir : {"/usr/bin", "/usr/local/bin", "/home/linuxbrew/.linuxbrew/bin"}) {
    paths.push_back(base::JoinPath(dir, kExe));
  }
  for (const std::string& dir : listEntries("PATH")) paths.push_back(base::JoinPath(dir, kExe));

  std::vector<std::string> seen;
  std::vector<desktopOrvBin> found;
  for (const std::string& raw : paths) {
    // An empty path, such as a blank pinned file, is skipped before it is cleaned.
    if (raw.empty()) continue;
    const std::string p = base::CleanPath(raw);
    // Duplicates are compared after CleanPath, so the first occurrence keeps its place in the
    // search order.
    if (std::find(seen.begin(), seen.end(), p) != seen.end()) continue;
    seen.push_back(p);
    const base::FileStat st = ops.stat(p);
    if (!st.exists || st.is_dir) continue;
    // A copy someone else could have planted or changed is never run.
    if (!desktopTrustedExecutable(st)) continue;
    // The version probe runs the file, so it comes only after the ownership and mode checks have
    // passed.
    found.push_back({p, ops.probeVersion(p)});
  }
  return found;
}

std::optional<desktopOrvBin> desktopFindShippedOrv(const desktopOps& ops) {
  for (desktopOrvBin& c : desktopCollectOrvCandidates(ops)) {
    // The first candidate in search order that is outside the source trees and reports a released
    // version is chosen; later ones are never considered.
    if (!desktopIsMonorepoPath(c.Path) && !desktopIsDevVersion(c.Version)) return std::move(c);
  }
  return std::nullopt;
}

bool desktopNeedsDaemonRestart(const desktopDaemonInfo& d) {
  // A stopped daemon never needs a restart; when the executable is unknown, only its version
  // decides.
  return d.running && (desktopIsDevVersion(d.version) ||
                       (!d.executable.empty() && desktopIsMonorepoPath(d.executable)));
}

}  // namespace orv::cli
