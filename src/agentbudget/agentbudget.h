// The agent-file token budget: a built-in guard that refuses a Write, Edit or
// MultiEdit that would make a Claude Code agent definition (.claude/agents/*.md),
// its description: field, or the sum of the descriptions in its agents folder
// too large to load into every session turn. It runs before any rule, in the
// hook's in-process evaluation and in the daemon. It never fails closed: an
// input it cannot read passes. Budgets are read from the environment on each
// call. Thread-safe; it reads files but keeps no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orv::agentbudget {

// What a refusal is recorded as: the verdict's source file.
inline constexpr std::string_view kSourceFile = "agent-budget (native guard)";

inline constexpr int64_t kDefaultFileBudget = 15000;       // ORV_AGENT_TOKEN_BUDGET
inline constexpr int64_t kDefaultDescBudget = 600;         // ORV_AGENT_DESC_BUDGET
inline constexpr int64_t kDefaultAggregateBudget = 12500;  // ORV_AGENT_DESC_AGGREGATE

struct Check {
  bool refused = false;
  std::string reason;  // one line, set when refused
};

// Checks one tool call (tool name, raw JSON input) against the three budgets.
Check CheckWrite(std::string_view tool, std::string_view input);

// ---- the parts, exposed for tests and for callers that estimate budgets ----

// The input's file_path; empty when the input does not decode.
std::string filePath(std::string_view tool, std::string_view input);
// The file's content after the write; false when it cannot be computed (the
// input does not decode, or an edited file cannot be read).
bool wouldBeContent(std::string_view tool, std::string_view input, std::string* content);
// Tokens (bytes / 4) of the description: field of an agent file's content.
int64_t descriptionTokens(std::string_view content);
bool isBlockScalar(std::string_view value);
// Ends in ".md" and contains the folder pair .claude/agents.
bool isAgentFile(std::string_view path);
// The path up to and including the last .claude/agents; else its parent folder.
std::string agentsDirOf(std::string_view path);
// Every agent file below folder, skipping node_modules, .git, worktrees,
// dist and build; symbolic links are not followed.
std::vector<std::string> findAgentFiles(const std::string& folder);
// The environment value as a positive decimal integer, else def.
int64_t envInt(const char* name, int64_t def);

std::string fileBudgetReason(int64_t tokens, int64_t budget, std::string_view path);
std::string descBudgetReason(int64_t tokens, int64_t budget, std::string_view path);
std::string aggBudgetReason(int64_t sum, int64_t budget, std::string_view dir, size_t agents);

}  // namespace orv::agentbudget
