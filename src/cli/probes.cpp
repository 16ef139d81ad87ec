#include "cli/probes.h"

#include "base/fs.h"
#include "cli/rule_files.h"
#include "config/hookwiring.h"
#include "config/paths.h"
#include "db/db.h"

namespace orv::cli {

namespace {

// The first <folder or a parent>/.brindlecot/<name> that found accepts.
std::string findUpward(const std::string& folder, std::string_view name,
                       bool (*found)(const std::string&)) {
  if (folder.empty()) return "";
  std::string dir = base::AbsPath(folder);
  for (int i = 0; i < kMaxProjectSearchDepth; ++i) {
    const std::string candidate = base::JoinPath(dir, ".brindlecot", name);
    if (found(candidate)) return candidate;
    const std::string parent = base::DirName(dir);
    if (parent == dir) break;
    dir = parent;
  }
  return "";
}

}  // namespace

std::string findRulesDir(const std::string& folder) {
  return findUpward(folder, "rules", base::IsDir);
}

std::string findConfigFile(const std::string& folder) {
  return findUpward(folder, "config.toml", base::PathExists);
}

std::pair<bool, std::string> checkHookWiringGo(const std::string& folder) {
  const config::HookWiring w = config::CheckHookWiring(folder);
  if (w.UserWired) return {true, "~/.claude/settings.json — global"};
  if (w.ProjectWired) return {true, w.ProjectSettingsPath};
  if (w.LocalWired) return {true, w.LocalSettingsPath};
  if (!w.ProjectSettingsPath.empty()) {
    return {false, "PreToolUse hook not registered in any settings layer — run: orv init"};
  }
  return {false, "no .claude/settings.json found — run: orv init --client=claude-code"};
}

std::pair<int64_t, std::string> countRules(const std::string& folder) {
  // A probe makes nothing: a missing store is not created by looking.
  if (auto store = base::StatPath(config::DBPath()).exists ? db::Open(config::DBPath())
                                                           : base::Result<std::unique_ptr<db::DB>>(
                                                                 base::Failf("no store"))) {
    auto listed = (*store)->ListRules();
    (void)(*store)->Close();
    if (listed && !listed->empty()) return {static_cast<int64_t>(listed->size()), ""};
  }
  const std::string dir = findRulesDir(folder);
  if (dir.empty()) return {0, ""};
  auto rows = rulesFromFiles(dir);
  if (!rows) return {0, "error scanning rules: " + rows.error().message()};
  return {static_cast<int64_t>(rows->size()), ""};
}

}  // namespace orv::cli
