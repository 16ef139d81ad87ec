#include <limits.h>
#include <stdlib.h>

#include <vector>

#include "allowrule/allowrule.h"
#include "base/fs.h"
#include "base/platform.h"
#include "base/text.h"
#include "rules/rules.h"

namespace orv::allowrule {
namespace {

using base::Result;

// Byte offsets of each line start; line n (1-based) starts at starts[n-1].
std::vector<size_t> lineStarts(std::string_view text) {
  std::vector<size_t> starts{0};
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') starts.push_back(i + 1);
  }
  return starts;
}

// The blocks of rule_id as the rules parser sees them, so comments, messages
// and longer ids that merely begin with this one are never touched. Empty
// when the text does not parse; then blocks are found by their opening line.
std::vector<BlockSpan> blocksByParser(std::string_view text, std::string_view rule_id, bool* parsed) {
  std::vector<BlockSpan> spans;
  auto rules = rules::ParseRulesText(text, "");
  *parsed = rules.has_value();
  if (!rules) return spans;
  const std::vector<size_t> starts = lineStarts(text);
  for (const auto& r : *rules) {
    if (r.ID != rule_id || r.StartLine < 1 || r.EndLine < r.StartLine) continue;
    const size_t first = static_cast<size_t>(r.StartLine) - 1;
    const size_t last = static_cast<size_t>(r.EndLine);  // index of the line after the block
    if (first >= starts.size()) continue;
    spans.push_back({starts[first], last < starts.size() ? starts[last] : text.size()});
  }
  return spans;
}

// For a text that does not parse: a line "rule <id> {" (free indentation)
// up to the next line that is "}" after trimming, and its line feed.
std::vector<BlockSpan> blocksByOpeningLine(std::string_view text, std::string_view rule_id) {
  std::vector<BlockSpan> spans;
  const std::vector<size_t> starts = lineStarts(text);
  auto line = [&](size_t i) {
    size_t b = starts[i];
    size_t e = i + 1 < starts.size() ? starts[i + 1] : text.size();
    return text.substr(b, e - b);
  };
  for (size_t i = 0; i < starts.size(); ++i) {
    std::string_view l = base::TrimSpace(line(i));
    if (!l.starts_with("rule") || !l.ends_with("{")) continue;
    std::string_view mid = l.substr(4, l.size() - 5);
    if (mid.empty() || (mid.front() != ' ' && mid.front() != '\t')) continue;
    if (base::TrimSpace(mid) != rule_id) continue;
    size_t j = i + 1;
    while (j < starts.size() && base::TrimSpace(line(j)) != "}") ++j;
    if (j >= starts.size()) break;  // no closing line: leave the text alone
    spans.push_back({starts[i], j + 1 < starts.size() ? starts[j + 1] : text.size()});
    i = j;
  }
  return spans;
}

// Where the rules file really is: a symbolic link is followed, so the
// atomic rename replaces the file it points to, not the link.
std::string resolveTarget(const std::string& path) {
  if (!base::StatPath(path, false).is_symlink) return path;
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

std::string lockPathFor(const std::string& path) {
  return base::JoinPath(base::DirName(path), "." + base::BaseName(path) + ".lock");
}

}  // namespace

std::vector<BlockSpan> FindRuleBlocks(std::string_view text, std::string_view rule_id) {
  bool parsed = false;
  std::vector<BlockSpan> spans = blocksByParser(text, rule_id, &parsed);
  if (!parsed) spans = blocksByOpeningLine(text, rule_id);
  return spans;
}

std::string AppendBlock(std::string_view text, std::string_view block) {
  std::string out(text);
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  out.append(block);
  return out;
}

std::string ReplaceBlocks(std::string_view text, const std::vector<BlockSpan>& spans,
                          std::string_view block) {
  std::string out;
  size_t at = 0;
  for (const BlockSpan& s : spans) {
    out.append(text, at, s.begin - at);
    out.append(block);
    at = s.end;
  }
  out.append(text, at, std::string::npos);
  return out;
}

Result<bool> EditRulesFileLocked(const std::string& rules_path, const RulesFileEdit& edit) {
  const std::string path = resolveTarget(rules_path);
  ORV_RETURN_IF_ERROR(base::MkdirAll(base::DirName(path), 0755));
  // Two writers (the dashboard and the command line) read, change and write
  // the same file; the lock keeps one from dropping the other's rule.
  ORV_ASSIGN_OR_RETURN(base::FileLock lock,
                       base::FileLock::Acquire(lockPathFor(path), true, kUpsertLockTimeout));

  std::string text;
  if (auto cur = base::ReadFile(path); cur) {
    text = std::move(*cur);
  } else if (!base::Is(cur.error(), base::kNotExist)) {
    return base::Fail(cur.error());
  }
  std::optional<std::string> out = edit(text);
  if (!out) return false;
  ORV_RETURN_IF_ERROR(base::WriteFileAtomic(path, *out, 0644));
  return true;
}

Result<std::string> AllowlistUpsertBlock(const std::string& rules_path, std::string_view rule_id,
                                         std::string_view block) {
  std::string status;
  ORV_ASSIGN_OR_RETURN(bool written,
                       EditRulesFileLocked(rules_path, [&](const std::string& text) {
                         const std::vector<BlockSpan> spans = FindRuleBlocks(text, rule_id);
                         status = spans.empty() ? "created" : "updated";
                         return std::optional<std::string>(
                             spans.empty() ? AppendBlock(text, block)
                                           : ReplaceBlocks(text, spans, block));
                       }));
  (void)written;
  return status;
}

}  // namespace orv::allowrule
