// The step operations of the reset and of the package removal.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include "base/fs.h"
#include "base/jsontree.h"
#include "base/platform.h"
#include "base/proc.h"
#include "base/text.h"
#include "cli/autostart/autostart.h"
#include "cli/init/adapters.h"
#include "cli/init/claude.h"
#include "cli/init/hooks_common.h"
#include "cli/init/install_manifest.h"
#include "cli/uninstall/uninstall.h"
#include "config/paths.h"

namespace orv::cli {

namespace {

using base::json::Node;

constexpr std::array<std::string_view, 16> kSkipDirs = {
    "node_modules", ".git",   ".cache", ".npm",   "dist",   "build", ".venv", "__pycache__",
    ".bun",         ".cargo", "vendor", ".gradle", ".m2",   "target", ".next", ".nuxt"};
constexpr std::array<std::string_view, 5> kScratchPrefixes = {
    "orv-deny-count-", "orv-serve", "orv-session-start", "orv-payload-", "orv-publish-"};

bool skipDir(std::string_view name) {
  return std::find(kSkipDirs.begin(), kSkipDirs.end(), name) != kSkipDirs.end();
}

// A JSON object file, or nothing when it cannot be read or parsed.
std::optional<Node> readObject(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  auto doc = base::json::ParseTree(*text);
  if (!doc || !doc->IsObject()) return std::nullopt;
  return std::move(*doc);
}

bool rewrite(const std::string& path, const Node& doc) {
  return initWriteJSONFile(path, doc).has_value();
}

int runQuiet(std::vector<std::string> argv, std::string* out = nullptr,
             std::vector<std::string> extraEnv = {}) {
  base::RunOptions opts;
  opts.argv = std::move(argv);
  opts.extra_env = std::move(extraEnv);
  opts.timeout = kUninstallToolTimeout;
  auto r = base::RunProcess(opts);
  if (!r) return -1;
  if (out != nullptr) *out = r->out;
  return r->exit_code;
}

// What init recorded adding to the permissions of the settings file at
// path, in the install manifest of the working folder's project; nothing
// when there is no such record. The project's own settings file is written
// only by init in this project, which records what it adds: with the
// project's manifest there and no record for that file, init added nothing
// to it (a global install leaves it alone), so nothing of it is taken.
std::optional<claudePermissionsAdded> recordedPermissions(const std::string& path) {
  const std::string cwd = base::CurrentDir();
  if (cwd.empty() || !base::IsRegularFile(installManifestPath(cwd))) return std::nullopt;
  const installManifest m = readInstallManifest(cwd);
  const std::string want = base::CleanPath(base::AbsPath(path));
  for (const auto& [recorded, added] : m.claudePermissions) {
    if (base::CleanPath(base::AbsPath(recorded)) == want) return added;
  }
  if (want == base::CleanPath(base::JoinPath(cwd, ".claude/settings.json"))) {
    return claudePermissionsAdded{};
  }
  return std::nullopt;
}

// Removes the string elements of list that are in names; the count.
int removeNamed(Node* list, const std::vector<std::string>& names) {
  int removed = 0;
  std::vector<Node> kept;
  for (Node& item : list->Items()) {
    if (item.IsString() && std::find(names.begin(), names.end(), item.Text()) != names.end()) {
      ++removed;
      continue;
    }
    kept.push_back(std::move(item));
  }
  list->Items() = std::move(kept);
  return removed;
}

struct Walker {
  std::vector<std::string> out;
  std::set<std::string> taken;

  void take(const std::string& path) {
    if (out.size() >= kUninstallMaxSettingsFiles || taken.contains(path)) return;
    if (!base::IsRegularFile(path)) return;
    taken.insert(path);
    out.push_back(path);
  }

  void walk(const std::string& dir, int level) {
    if (level > kUninstallMaxDepth || out.size() >= kUninstallMaxSettingsFiles) return;
    auto names = base::ListDir(dir);
    if (!names) return;
    for (const auto& name : *names) {
      if (out.size() >= kUninstallMaxSettingsFiles) return;
      if (skipDir(name)) continue;
      const std::string p = base::JoinPath(dir, name);
      if (name == ".claude") {
        take(base::JoinPath(p, "settings.json"));
        continue;
      }
      if (base::IsDir(p)) walk(p, level + 1);
    }
  }
};

// Whether npm's global folder holds the program's package. npm keeps a
// debug log and an update-check stamp under the home on every run (and may
// ask its registry about itself): the query runs with a cache folder of
// its own, removed afterwards, and with neither, so a preview leaves the
// home as it was.
bool npmListsThePackage() {
  std::string tmpl = base::JoinPath(uninstallTempDir(), "orv-npm-query-XXXXXX");
  const char* cache = ::mkdtemp(tmpl.data());
  std::vector<std::string> env = {"npm_config_logs_max=0", "npm_config_update_notifier=false",
                                  "npm_config_fund=false", "npm_config_audit=false"};
  if (cache != nullptr) env.push_back(std::string("npm_config_cache=") + cache);
  const bool listed =
      runQuiet({"npm", "ls", "-g", "--depth=0", "@brindlecot/orv"}, nullptr, std::move(env)) == 0;
  if (cache != nullptr) (void)base::RemoveAll(cache);
  return listed;
}

}  // namespace

std::vector<std::string> uninstallDiscoverSettingsFiles(const std::vector<std::string>& extraRoots) {
  Walker w;
  const std::string home = config::Home();
  w.take(base::JoinPath(home, ".claude", "settings.json"));
  const std::string cwd = base::CurrentDir();
  if (!cwd.empty()) w.take(base::JoinPath(cwd, ".claude", "settings.json"));
  const std::vector<std::string> roots = extraRoots.empty() ? std::vector<std::string>{home} : extraRoots;
  for (const auto& root : roots) {
    w.walk(root, 0);
    if (w.out.size() >= kUninstallMaxSettingsFiles) break;
  }
  return w.out;
}

int uninstallRemoveOrvHooksFromSettings(const std::string& path) {
  auto doc = readObject(path);
  if (!doc) return 0;
  Node* hooks = doc->Find("hooks");
  if (hooks == nullptr || !hooks->IsObject()) return 0;
  int count = 0;
  for (const auto& row : kInitClaudeHookEvents) {
    Node* list = hooks->Find(row.EventKey);
    if (list == nullptr || !list->IsArray()) continue;
    std::vector<Node> groups;
    for (Node& group : list->Items()) {
      Node* entries = group.IsObject() ? group.Find("hooks") : nullptr;
      if (entries == nullptr || !entries->IsArray()) {
        groups.push_back(std::move(group));
        continue;
      }
      std::vector<Node> kept;
      for (Node& h : entries->Items()) {
        const Node* cmd = h.IsObject() ? h.Find("command") : nullptr;
        const std::string command = cmd != nullptr && cmd->IsString() ? cmd->Text() : "";
        if (h.IsObject() && initIsOrvHookCommandFor(command, row.Event)) {
          ++count;
          continue;
        }
        kept.push_back(std::move(h));
      }
      if (kept.empty()) continue;
      entries->Items() = std::move(kept);
      groups.push_back(std::move(group));
    }
    if (groups.empty()) {
      hooks->Erase(row.EventKey);
    } else {
      list->Items() = std::move(groups);
    }
  }
  if (hooks->Members().empty()) doc->Erase("hooks");
  if (count > 0 && !rewrite(path, *doc)) return 0;
  return count;
}

int uninstallUnmergeClaudeCodePermissions(const std::string& path, bool hadOrvHooks) {
  auto doc = readObject(path);
  if (!doc) return 0;
  Node* perms = doc->Find("permissions");
  if (perms == nullptr || !perms->IsObject()) return 0;
  // Where init recorded what it added to this file, only that comes out: an
  // allow or deny entry the user had before (a deny rule of their own that
  // happens to equal one of ours) stays. Without a record, every built-in
  // entry goes.
  std::optional<claudePermissionsAdded> record = recordedPermissions(path);
  // Init writes its hooks and its permissions together: a file of another
  // project that the walk found, without a record and without any hook of
  // the program's, was never patched, and its entries are the user's.
  if (!record && !hadOrvHooks) record = claudePermissionsAdded{};
  const std::vector<std::string> allowNames =
      record ? record->allow : std::vector<std::string>(kInitClaudeAllow.begin(), kInitClaudeAllow.end());
  const std::vector<std::string> denyNames =
      record ? record->deny : std::vector<std::string>(kInitClaudeDeny.begin(), kInitClaudeDeny.end());
  int count = 0;
  if (Node* allow = perms->Find("allow"); allow != nullptr && allow->IsArray()) {
    count += removeNamed(allow, allowNames);
    if (allow->Items().empty()) perms->Erase("allow");
  }
  if (Node* deny = perms->Find("deny"); deny != nullptr && deny->IsArray()) {
    count += removeNamed(deny, denyNames);
    if (deny->Items().empty()) perms->Erase("deny");
  }
  if (const Node* mode = perms->Find("defaultMode");
      mode != nullptr && mode->IsString() && mode->Text() == kInitClaudeDefaultMode &&
      (!record || record->defaultMode)) {
    perms->Erase("defaultMode");
    ++count;
  }
  if (perms->Members().empty()) doc->Erase("permissions");
  if (count > 0 && !rewrite(path, *doc)) return 0;
  return count;
}

bool uninstallRemoveGeminiMcpEntry(const std::string& home) {
  const std::string path = base::JoinPath(home, ".gemini", "settings.json");
  auto doc = readObject(path);
  if (!doc) return false;
  Node* servers = doc->Find("mcpServers");
  if (servers == nullptr || !servers->IsObject() || !servers->Erase("orv-governance")) return false;
  if (servers->Members().empty()) doc->Erase("mcpServers");
  return rewrite(path, *doc);
}

bool uninstallDisableSystemdUnit(const std::string& home) {
  const std::string unit =
      base::JoinPath(autostartConfigHome(home), "systemd", "user", "brindlecot-daemon.service");
  if (!base::StatPath(unit, false).exists) return false;
  (void)runQuiet({"systemctl", "--user", "disable", "--now", "brindlecot-daemon.service"});
  if (::unlink(unit.c_str()) != 0) return false;
  (void)runQuiet({"systemctl", "--user", "daemon-reload"});
  return true;
}

std::vector<std::string> uninstallAutostartEntries(const std::string& home) {
  // The second is the one `orv autostart enable` writes where systemd
  // does not answer.
  return {base::JoinPath(home, ".config", "autostart", "brindlecot-desktop.desktop"),
          base::JoinPath(autostartConfigHome(home), "autostart", "brindlecot-daemon.desktop")};
}

bool uninstallRemoveAutostartEntry(const std::string& home) {
  bool removed = false;
  for (const std::string& entry : uninstallAutostartEntries(home)) {
    if (base::StatPath(entry, false).exists && ::unlink(entry.c_str()) == 0) removed = true;
  }
  return removed;
}

std::string uninstallTempDir() {
  const std::string t = base::Getenv("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

int uninstallRemoveTmpFiles() {
  const std::string dir = uninstallTempDir();
  auto names = base::ListDir(dir);
  if (!names) return 0;
  int removed = 0;
  for (const auto& name : *names) {
    bool scratch = false;
    for (std::string_view p : kScratchPrefixes) scratch = scratch || name.starts_with(p);
    if (!scratch) continue;
    const std::string p = base::JoinPath(dir, name);
    struct stat st {};
    // Only the user's own entries, and a link is removed as itself.
    if (::lstat(p.c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
    const bool ok = S_ISDIR(st.st_mode) ? base::RemoveAll(p).has_value() : ::unlink(p.c_str()) == 0;
    if (ok) ++removed;
  }
  return removed;
}

std::string uninstallDetectCommand() {
  const std::string npm = "npm uninstall -g @brindlecot/orv";
  if (npmListsThePackage()) return npm;
  std::string out;
  if (runQuiet({"which", "orv"}, &out) != 0) return npm;
  const std::string where(base::TrimSpace(out));
  if (where.find("homebrew") != std::string::npos || where.find("Homebrew") != std::string::npos) {
    return "brew uninstall brindlecot/tap/orv";
  }
  if (where.find(".local/bin") != std::string::npos || where.find("pipx") != std::string::npos) {
    return "pipx uninstall orv";
  }
  return npm;
}

std::vector<std::string> uninstallManifestCreatedProjectFiles(const std::string& projectRoot) {
  std::vector<std::string> out;
  const installManifest m = readInstallManifest(projectRoot);
  const std::string scaffold = base::JoinPath(projectRoot, ".brindlecot");
  const std::string manifest = base::JoinPath(scaffold, "install-manifest.json");
  char buf[PATH_MAX];
  const std::string realScaffold = ::realpath(scaffold.c_str(), buf) ? std::string(buf) : "";
  for (const auto& raw : manifestCreatedPaths(m)) {
    const std::string p = base::CleanPath(raw.starts_with('/') ? raw : base::JoinPath(projectRoot, raw));
    if (p == manifest || !manifestProjectScaffoldDir(projectRoot, p)) continue;
    if (!base::StatPath(p, false).exists) continue;
    // Inside the scaffold once links are resolved too: a link planted in
    // place of a recorded folder must not lead the deletion elsewhere.
    const std::string dir = base::DirName(p);
    const std::string realDir = ::realpath(dir.c_str(), buf) ? std::string(buf) : "";
    if (realScaffold.empty() || realDir.empty() ||
        (realDir != realScaffold && !realDir.starts_with(realScaffold + "/"))) {
      continue;
    }
    out.push_back(p);
  }
  return out;
}

std::vector<std::string> uninstallOpenCodeCandidates(const std::string& projectRoot) {
  std::vector<std::string> out;
  for (const std::string& cfg : {opencodeGlobalConfigPath(), opencodeGlobalConfigPathLegacy()}) {
    auto text = base::ReadFile(cfg);
    if (text && (text->find("orv-governance") != std::string::npos ||
                 text->find("orv:authored-keys") != std::string::npos)) {
      out.push_back(cfg);
      break;
    }
  }
  for (const std::string& dir : {opencodeGlobalPluginDir(), opencodeGlobalPluginDirLegacy()}) {
    const std::string p = base::JoinPath(dir, "orv-governance.js");
    if (base::PathExists(p)) out.push_back(p);
  }
  const std::string agents = base::JoinPath(projectRoot, "AGENTS.md");
  if (auto text = base::ReadFile(agents); text && text->find("<!-- orv:governance -->") != std::string::npos) {
    out.push_back(agents);
  }
  const std::string rules = base::JoinPath(projectRoot, ".opencode", "rules.md");
  if (base::PathExists(rules)) out.push_back(rules);
  return out;
}

std::string uninstallReadTTYAnswer() {
  std::FILE* f = std::fopen("/dev/tty", "r");
  std::FILE* in = f != nullptr ? f : stdin;
  char buf[256];
  const bool got = std::fgets(buf, sizeof buf, in) != nullptr;
  if (f != nullptr) std::fclose(f);
  if (!got) return "n";
  return base::ToLower(base::TrimSpace(buf));
}

std::optional<std::string> uninstallUnsafeDataHome(const std::string& dataHome,
                                                   const std::string& home) {
  char buf[PATH_MAX];
  auto resolve = [&](const std::string& p) {
    return ::realpath(p.c_str(), buf) != nullptr ? std::string(buf) : base::CleanPath(base::AbsPath(p));
  };
  const std::string d = resolve(dataHome);
  const std::string h = home.empty() ? "" : resolve(home);
  if (d == "/" || d.empty()) return "it is the root folder";
  if (!h.empty() && (d == h || h.starts_with(d + "/"))) {
    return "it is the home folder or one of its ancestors";
  }
  return std::nullopt;
}

std::vector<std::string> uninstallClientRemovals() {
  // grok and grok-bot too, so no fail-closed hook of theirs is left
  // pointing at a removed program.
  return {"gemini", "cursor", "copilot", "antigravity", "replit", "pi", "aider", "grok", "grok-bot"};
}

}  // namespace orv::cli
