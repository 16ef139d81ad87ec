/*
 * Finds and loads the rule files beneath a folder. RuleFilesUnder walks the tree with an explicit
 * stack, picks entries by suffix and checks links with skipReason. LoadRulesFolder reads each file
 * it returns with ReadRuleFile and parses it with the recovering parser. It then appends
 * refused-pattern and duplicate-id lines to the problems list. Skipped, unreadable and unparseable
 * entries also clear the complete flag; refused-pattern and duplicate-id lines only report.
 */
#include "rules/folder.h"

#include <errno.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/fs.h"
#include "base/text.h"
#include "nfaregex/nfaregex.h"

namespace orv::rules {

namespace {

// The target must lie strictly below the root: the root itself fails the length test. The appended
// '/' stops "/r/rules2/x" from counting as inside "/r/rules".
bool insideFolder(const std::string& root_real, const std::string& target_real) {
  if (root_real.empty() || target_real.empty()) return false;
  const std::string prefix = root_real.ends_with('/') ? root_real : root_real + "/";
  return target_real.size() > prefix.size() && target_real.starts_with(prefix);
}

// Whether the entry at path (not a folder, name ending in ".rules") may be
// read; else the reason it is skipped.
std::optional<std::string> skipReason(const std::string& path, const base::FileStat& st,
                                      const std::string& root_real) {
  if (!st.is_symlink) {
    if (!st.is_regular) return "not a regular file";
    return std::nullopt;
  }
  // An empty resolved path is taken to mean the link could not be resolved.
  const std::string target = base::RealPath(path);
  if (target.empty()) return "its link leads nowhere";
  if (!insideFolder(root_real, target)) return "its link target lies outside the rules folder";
  // A link with the suffix that points at a folder or a device is skipped with this reason.
  if (!base::StatPath(target).is_regular) return "its link target is not a regular file";
  return std::nullopt;
}

std::string skipped(const std::string& path, std::string_view why) {
  return fmt::format("Skipped rule file {}: {}", path, why);
}

}  // namespace

// problems and complete are written without checks, so both pointers must be valid.
std::vector<std::string> RuleFilesUnder(const std::string& folder,
                                        std::vector<std::string>* problems, bool* complete) {
  std::vector<std::string> files;
  if (folder.empty()) return files;
  const base::FileStat root = base::StatPath(folder);
  if (!root.exists) {
    // Missing is complete; anything else that stops us looking is not.
    if (!(::access(folder.c_str(), F_OK) != 0 && errno == ENOENT)) *complete = false;
    return files;
  }
  // A path that is not a folder is treated as a single rule file. A wrong suffix gives nothing and
  // leaves the load complete.
  if (!root.is_dir) {
    if (!base::BaseName(folder).ends_with(kRuleFileSuffix)) return files;
    if (!root.is_regular) {
      problems->push_back(skipped(folder, "not a regular file"));
      *complete = false;
      return files;
    }
    files.push_back(folder);
    return files;
  }
  // Resolved once, so every link target is compared with the real root, not with the path as
  // given.
  const std::string root_real = base::RealPath(folder);
  // Depth first in lexical order, without recursion: each stack entry is a
  // folder's sorted names and the position reached in them.
  struct Frame {
    std::string dir;
    std::vector<std::string> names;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  // A folder that cannot be listed is left out and marks the load incomplete; its siblings are
  // still walked.
  auto enter = [&](const std::string& dir) {
    auto names = base::ListDir(dir);
    if (!names) {
      *complete = false;
      return;
    }
    stack.push_back({dir, std::move(*names)});
  };
  enter(folder);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next >= top.names.size()) {
      stack.pop_back();
      continue;
    }
    // next is advanced before any push, so this frame resumes at the following name. top is not
    // used after enter, whose push_back may move the frames.
    const std::string path = base::JoinPath(top.dir, top.names[top.next++]);
    // Links are not followed, so a link to a folder is not entered, and link entries go through
    // skipReason.
    const base::FileStat st = base::StatPath(path, /*follow_symlinks=*/false);
    // The entry vanished between the listing and the stat.
    if (!st.exists) {
      *complete = false;
      continue;
    }
    if (st.is_dir) {
      enter(path);
      continue;
    }
    // Files without the suffix are ignored silently and do not affect complete.
    if (!base::BaseName(path).ends_with(kRuleFileSuffix)) continue;
    if (auto why = skipReason(path, st, root_real)) {
      problems->push_back(skipped(path, *why));
      *complete = false;
      continue;
    }
    files.push_back(path);
  }
  return files;
}

base::Result<std::string> ReadRuleFile(const std::string& path) {
  bool truncated = false;
  // A file larger than the cap is refused whole rather than parsed in part.
  auto text = base::ReadRegularFileCapped(path, kMaxRuleFileBytes, &truncated);
  if (!text) {
    if (base::Is(text.error(), base::kNotRegular)) return base::Failf("not a regular file");
    return std::unexpected(text.error());
  }
  if (truncated) return base::Failf("larger than {} bytes", kMaxRuleFileBytes);
  return text;
}

std::vector<std::string> RefusedPatternReport(const ParsedRule& rule) {
  std::vector<std::string> lines;
  for (const ConditionGroup& g : rule.Groups) {
    for (const Condition& c : g.Conditions) {
      if (c.OpTag != kOpRegex && c.OpTag != kOpLineRegex) continue;
      // Compiles each REGEX and LINE_REGEX value with the pattern compiler and reports only the
      // ones it refuses.
      const nfaregex::CompiledPattern p(c.Value);
      if (p.ok()) continue;
      std::string line = fmt::format("Rule {} in {}:{}: {} pattern {} refused ({}); the condition matches every input",
                                     base::Quote(rule.ID), rule.SourceFile, rule.StartLine, c.Operator,
                                     base::Quote(c.Value), p.error());
      // A pattern expanded into several groups is reported once.
      if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(std::move(line));
    }
  }
  return lines;
}

std::vector<std::string> DuplicateIDReport(const std::vector<ParsedRule>& rules) {
  std::vector<std::string> lines;
  // The keys are views of IDs inside rules, so the map is valid only while rules is unchanged.
  // emplace keeps the first rule, so every later duplicate is reported against that first
  // definition.
  std::map<std::string_view, const ParsedRule*> first;
  for (const ParsedRule& r : rules) {
    auto [it, fresh] = first.emplace(r.ID, &r);
    if (fresh) continue;
    lines.push_back(fmt::format("Duplicate rule id {} in {}:{} (first defined in {}:{})",
                                base::Quote(r.ID), r.SourceFile, r.StartLine,
                                it->second->SourceFile, it->second->StartLine));
  }
  return lines;
}

FolderRules LoadRulesFolder(const std::string& folder) {
  FolderRules out;
  for (const std::string& path : RuleFilesUnder(folder, &out.problems, &out.complete)) {
    auto text = ReadRuleFile(path);
    if (!text) {
      out.problems.push_back(skipped(path, text.error().message()));
      out.complete = false;
      continue;
    }
    RecoveredRules parsed = ParseRulesTextRecovering(*text, path);
    for (const ParseFailure& e : parsed.errors) {
      out.problems.push_back(
          fmt::format("Skipped unparseable rule {} {}: {}",
                      parsed.rules.empty() ? "file" : "block in", path, e.Error()));
      out.complete = false;
    }
    for (ParsedRule& r : parsed.rules) {
      for (std::string& line : RefusedPatternReport(r)) out.problems.push_back(std::move(line));
      out.rules.push_back(std::move(r));
    }
  }
  // Run after every file is loaded, so ids are compared across files in walk order.
  for (std::string& line : DuplicateIDReport(out.rules)) out.problems.push_back(std::move(line));
  return out;
}

}  // namespace orv::rules
