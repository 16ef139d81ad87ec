/*
 * Decides whether one Write, Edit or MultiEdit of an agent file goes over a token budget, counting
 * a token as four bytes. CheckWrite decodes the JSON input, rebuilds the file as it would be after
 * the write (Write's content, or the file on disk with each edit applied), and then tests, in
 * order, the whole file, its description: field and the sum of descriptions across its agents
 * folder. The first budget exceeded gives the refusal. Any step that cannot be done (an unguarded
 * tool, a non-agent path, a bad input, an unreadable file) returns an empty Check, so the call
 * passes.
 */
#include "agentbudget/agentbudget.h"

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/text.h"

namespace orv::agentbudget {

namespace {

using base::json::OrderedJson;

constexpr std::string_view kAgentsPair = ".claude/agents";
constexpr std::string_view kSkippedFolders[] = {"node_modules", ".git", "worktrees", "dist",
                                                "build"};

// Integer division rounds down: 1001 bytes give 250 tokens, and fewer than four bytes give none.
int64_t tokensOf(size_t bytes) { return static_cast<int64_t>(bytes / 4); }

// Members are read the way a record decoder does: absent or null leaves
// the value empty, any other kind of value fails the whole decode.
using base::json::ReadOptionalBool;
using base::json::ReadOptionalString;

struct Edit {
  std::string old_string;
  std::string new_string;
  bool replace_all = false;
};

bool readEdit(const OrderedJson& obj, Edit* e) {
  // A null edit leaves every field at its default and still counts as decoded.
  if (obj.is_null()) return true;
  if (!obj.is_object()) return false;
  return ReadOptionalString(obj, "old_string", &e->old_string) &&
         ReadOptionalString(obj, "new_string", &e->new_string) &&
         ReadOptionalBool(obj, "replace_all", &e->replace_all);
}

// The decoded input of a guarded tool; false when it does not decode.
struct Decoded {
  std::string file_path;
  std::string content;      // Write
  std::vector<Edit> edits;  // Edit (one) or MultiEdit
};

// A null document decodes with empty fields, and an unknown tool fails; for Edit the edit's
// members sit at the top level of the document, beside file_path.
bool decode(std::string_view tool, std::string_view input, Decoded* d) {
  auto doc = base::json::Parse(input);
  if (!doc) return false;
  if (doc->is_null()) return true;
  if (!doc->is_object()) return false;
  if (!ReadOptionalString(*doc, "file_path", &d->file_path)) return false;
  if (tool == "Write") return ReadOptionalString(*doc, "content", &d->content);
  if (tool == "Edit") {
    Edit e;
    if (!readEdit(*doc, &e)) return false;
    d->edits.push_back(std::move(e));
    return true;
  }
  if (tool == "MultiEdit") {
    const OrderedJson* edits = base::json::Field(*doc, "edits");
    // Absent or null edits leave the list empty, so the rebuilt content is the current file
    // unchanged.
    if (edits == nullptr || edits->is_null()) return true;
    if (!edits->is_array()) return false;
    for (const auto& item : *edits) {
      Edit e;
      if (!readEdit(item, &e)) return false;
      d->edits.push_back(std::move(e));
    }
    return true;
  }
  return false;
}

bool isGuardedTool(std::string_view tool) {
  return tool == "Write" || tool == "Edit" || tool == "MultiEdit";
}

// Replaces the first occurrence (or every one) of from in s. An empty from
// counts as one occurrence at the start, so a creating edit adds its text once.
std::string replace(const std::string& s, const Edit& e) {
  if (e.old_string.empty()) return e.new_string + s;
  if (e.replace_all) return base::ReplaceAll(s, e.old_string, e.new_string);
  size_t at = s.find(e.old_string);
  if (at == std::string::npos) return s;
  // For example, s "abcabc" with old "b" and new "X" gives "aXcabc"; only the first match changes.
  std::string out = s.substr(0, at);
  out += e.new_string;
  out.append(s, at + e.old_string.size());
  return out;
}

std::string absOrGiven(const std::string& path) {
  if (path.empty()) return path;
  std::string abs = base::AbsPath(path);
  // Falls back to the given path when AbsPath yields nothing, so two such paths can still be
  // compared.
  return abs.empty() ? path : abs;
}

}  // namespace

std::string filePath(std::string_view tool, std::string_view input) {
  Decoded d;
  if (!decode(tool, input, &d)) return {};
  return d.file_path;
}

bool wouldBeContent(std::string_view tool, std::string_view input, std::string* content) {
  Decoded d;
  if (!decode(tool, input, &d)) return false;
  if (tool == "Write") {
    *content = std::move(d.content);
    return true;
  }
  // Edit and MultiEdit rebuild from disk, so an edit of a file that cannot be read is not checked
  // and passes.
  auto current = base::ReadFile(d.file_path);
  if (!current) return false;
  std::string text = std::move(*current);
  // Edits apply in order, each to the previous result, so a later edit can match text an earlier
  // one inserted.
  for (const Edit& e : d.edits) text = replace(text, e);
  *content = std::move(text);
  return true;
}

bool isBlockScalar(std::string_view value) {
  // Trims blanks and then the chomping marks, so "|-", ">+" and " | " all open a block scalar.
  std::string_view v = base::TrimRight(base::TrimSpace(value), "+-");
  return v == ">" || v == "|";
}

int64_t descriptionTokens(std::string_view content) {
  std::string_view text = content;
  // Front matter is used only when the content opens with "---\n" and a closing "\n---" follows;
  // otherwise every line of the content is searched.
  if (content.starts_with("---\n")) {
    std::string_view after = content.substr(4);
    size_t end = after.find("\n---");
    if (end != std::string_view::npos) text = after.substr(0, end);
  }
  const std::vector<std::string> lines = base::Split(text, "\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    // Only a key at the start of a line counts, and the first one found decides the result; an
    // indented "description:" is ignored.
    if (!lines[i].starts_with("description:")) continue;
    std::string_view value =
        base::TrimLeft(std::string_view(lines[i]).substr(std::string_view("description:").size()),
                       " \t");
    if (isBlockScalar(value)) {
      std::vector<std::string> parts;
      for (size_t j = i + 1; j < lines.size(); ++j) {
        const std::string& l = lines[j];
        // The block runs while lines are empty or indented; empty lines add empty parts, which
        // still cost a joining space. For example "  one" and "  two" join to "one two", 7 bytes,
        // 1 token.
        if (!l.empty() && l[0] != ' ' && l[0] != '\t') break;
        parts.emplace_back(base::TrimSpace(l));
      }
      return tokensOf(base::Join(parts, " ").size());
    }
    std::string_view v = base::TrimSpace(value);
    // Matching quotes on both ends are not counted; nothing inside is unescaped, so "\"abcdefgh\""
    // counts 8 bytes, 2 tokens.
    if (v.size() >= 2 && ((v.front() == '"' && v.back() == '"') ||
                          (v.front() == '\'' && v.back() == '\''))) {
      return tokensOf(v.size() - 2);
    }
    return tokensOf(v.size());
  }
  return 0;
}

bool isAgentFile(std::string_view path) {
  return path.ends_with(".md") && path.find(kAgentsPair) != std::string_view::npos;
}

std::string agentsDirOf(std::string_view path) {
  size_t at = path.rfind(kAgentsPair);
  if (at == std::string_view::npos) return base::DirName(path);
  // For example "/p/.claude/agents/sub/a.md" gives "/p/.claude/agents", so files in nested folders
  // share one aggregate.
  return std::string(path.substr(0, at + kAgentsPair.size()));
}

std::vector<std::string> findAgentFiles(const std::string& folder) {
  std::vector<std::string> found;
  // Depth-first with an explicit stack, entries in name order; links are
  // neither listed as folders nor taken as files, so no cycle can form.
  std::vector<std::string> stack{folder};
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    auto names = base::ListDir(dir);
    if (!names) continue;
    std::vector<std::string> subdirs;
    for (const std::string& name : *names) {
      const std::string full = base::JoinPath(dir, name);
      const base::FileStat st = base::StatPath(full, /*follow_symlinks=*/false);
      if (st.is_dir) {
        bool skipped = false;
        // Names are matched against the entry's own name, so these folders are skipped at any
        // depth.
        for (std::string_view s : kSkippedFolders) skipped = skipped || name == s;
        if (!skipped) subdirs.push_back(full);
      } else if (st.is_regular && isAgentFile(full)) {
        found.push_back(full);
      }
    }
    // Pushed in reverse so the first subfolder in listing order is the next one popped.
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack.push_back(std::move(*it));
  }
  return found;
}

int64_t envInt(const char* name, int64_t def) {
  const std::string raw = base::Getenv(name);
  int64_t v = 0;
  // Unset, empty, non-numeric, zero and negative values all give the default.
  if (!base::ParseInt(base::TrimSpace(raw), &v) || v <= 0) return def;
  return v;
}

std::string fileBudgetReason(int64_t tokens, int64_t budget, std::string_view path) {
  return fmt::format(
      "agent-budget: whole-file token count {} > {} (ORV_AGENT_TOKEN_BUDGET) for {}. "
      "Claude Code injects every agent file into the main session context. "
      "Trim the file to reduce its total token footprint.",
      tokens, budget, path);
}

std::string descBudgetReason(int64_t tokens, int64_t budget, std::string_view path) {
  return fmt::format(
      "agent-budget: description: token count {} > {} (ORV_AGENT_DESC_BUDGET) for {}. "
      "The description: field is injected into every main-session turn. "
      "Trim the description: to a few sentences of routing signal.",
      tokens, budget, path);
}

std::string aggBudgetReason(int64_t sum, int64_t budget, std::string_view dir, size_t agents) {
  return fmt::format(
      "agent-budget: directory description aggregate {} tok > {} tok (ORV_AGENT_DESC_AGGREGATE) "
      "in {} ({} agents load every turn here). "
      "Trim description: fields to a few sentences each so the aggregate stays under the budget.",
      sum, budget, dir, agents);
}

Check CheckWrite(std::string_view tool, std::string_view input) {
  if (!isGuardedTool(tool)) return {};
  const std::string path = filePath(tool, input);
  if (path.empty() || !isAgentFile(path)) return {};
  std::string content;
  if (!wouldBeContent(tool, input, &content)) return {};

  const int64_t file_budget = envInt("ORV_AGENT_TOKEN_BUDGET", kDefaultFileBudget);
  const int64_t desc_budget = envInt("ORV_AGENT_DESC_BUDGET", kDefaultDescBudget);
  const int64_t agg_budget = envInt("ORV_AGENT_DESC_AGGREGATE", kDefaultAggregateBudget);

  // The whole file is measured first, so an oversized file is reported by its total even when its
  // description is also too long.
  const int64_t file_tokens = tokensOf(content.size());
  if (file_tokens > file_budget) {
    return {true, fileBudgetReason(file_tokens, file_budget, path)};
  }
  const int64_t desc_tokens = descriptionTokens(content);
  if (desc_tokens > desc_budget) {
    return {true, descBudgetReason(desc_tokens, desc_budget, path)};
  }
  const std::string dir = agentsDirOf(path);
  const std::string self = absOrGiven(path);
  const std::vector<std::string> files = findAgentFiles(dir);
  // The sum starts from the new description; the copy of this file on disk is skipped below by
  // comparing absolute paths, so it is not counted twice.
  int64_t sum = desc_tokens;
  for (const std::string& f : files) {
    if (absOrGiven(f) == self) continue;
    // A file that cannot be read adds nothing to the sum.
    if (auto text = base::ReadFile(f)) sum += descriptionTokens(*text);
  }
  // Only a sum above the budget refuses; one equal to it passes. The agent count reported is the
  // number of files found on disk.
  if (sum > agg_budget) return {true, aggBudgetReason(sum, agg_budget, dir, files.size())};
  return {};
}

}  // namespace orv::agentbudget
