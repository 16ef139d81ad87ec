#include "cli/probes.h"

#include "base/crypto.h"
#include "base/fs.h"
#include "base/proc.h"
#include "base/text.h"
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

std::pair<std::string, int> probeCmdOutput(const std::string& program,
                                           const std::vector<std::string>& args) {
  base::RunOptions opts;
  opts.argv.push_back(program);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.timeout = kProbeCmdLimit;
  opts.grace = kProbeCmdGrace;
  auto run = base::RunProcess(opts);
  if (!run || !run->started) return {"", -1};
  if (run->timed_out || run->term_signal != 0) return {std::move(run->out), -1};
  return {std::move(run->out), run->exit_code};
}

std::string probeOrvVersion(const std::string& executable) {
  auto [out, code] = probeCmdOutput(executable, {"--version"});
  if (code != 0) return "";
  std::string_view s = base::TrimSpace(out);
  if (s.size() >= 3 && base::EqualFold(s.substr(0, 3), "orv")) s.remove_prefix(3);
  s = base::TrimLeft(s, " \t");
  if (s.starts_with('v')) s.remove_prefix(1);
  const std::vector<std::string> words = base::Fields(s);
  return words.empty() ? "" : words.front();
}

std::string probeDesktopHomeNamespace() {
  return base::Sha256Hex(config::Home()).substr(0, 12);
}

}  // namespace orv::cli
