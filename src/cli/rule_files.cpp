#include "cli/rule_files.h"

#include <ostream>

#include "base/fs.h"
#include "base/platform.h"
#include "base/text.h"
#include "cli/probes.h"
#include "config/paths.h"
#include "rules/rules.h"

namespace orv::cli {

namespace {

// Folders deeper than this below the rules folder are not walked.
constexpr int kMaxRulesWalkDepth = 64;

void walkRuleFiles(const std::string& dir, int depth, std::vector<std::string>& out) {
  if (depth > kMaxRulesWalkDepth) return;
  auto names = base::ListDir(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    const std::string path = base::JoinPath(dir, name);
    const base::FileStat st = base::StatPath(path, /*follow_symlinks=*/false);
    if (st.is_dir) {
      walkRuleFiles(path, depth + 1, out);
    } else if (name.size() >= 6 && name.ends_with(".rules")) {
      out.push_back(path);
    }
  }
}

}  // namespace

std::string defaultRulesDir() {
  const std::string testDir = base::Getenv("BRINDLECOT_TEST_DIR");
  if (!testDir.empty()) return base::JoinPath(testDir, ".brindlecot", "rules");
  if (std::string found = findRulesDir(base::CurrentDir()); !found.empty()) return found;
  return config::Path("rules");
}

std::vector<db::Rule> loadGatingDBRules(const std::string& dir, bool /*verbose*/,
                                        std::ostream& err) {
  std::vector<db::Rule> out;
  if (dir.empty() || !base::IsDir(dir)) return out;
  std::vector<std::string> files;
  walkRuleFiles(dir, 0, files);
  for (const std::string& path : files) {
    auto text = base::ReadFile(path);
    if (!text) continue;
    auto parsed = rules::ParseRulesText(*text, path);
    if (!parsed) {
      err << "Skipped unparseable rule file " << path << ": " << parsed.error().Error() << "\n";
      continue;
    }
    for (const rules::ParsedRule& rule : *parsed) {
      if (rule.Ambient) continue;
      auto row = rules::ParsedRuleToDBRule(rule);
      if (!row) {
        err << "Skipped rule " << base::Quote(rule.ID) << " in " << path << ": "
            << row.error().message() << "\n";
        continue;
      }
      out.push_back(std::move(*row));
    }
  }
  return out;
}

}  // namespace orv::cli
