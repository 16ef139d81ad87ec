// Whether a managed span is still exactly what orv wrote: the inputs it was
// rendered from (executable, client, events, MCP launch data) are recovered
// from the span's own TOML, rendered again and compared byte for byte (after
// CRLF becomes LF). Any edit between the markers makes the span customised.
// Pure functions; thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/init/claude.h"
#include "tomlzero/tomlzero.h"

namespace orv::cli {

struct codexHookModel {
  std::vector<initClaudeHookEvent> Events;
  std::string Executable;
  std::string Client;
};

struct codexMCPModel {
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string Client;
  bool Present = false;
};

struct codexHookIdentity {
  std::string Executable;
  std::string Client;
  bool Exact = false;
};

[[nodiscard]] base::Status codexValidateExactManagedSpan(std::string_view span, bool project);
[[nodiscard]] base::Result<codexHookModel> codexManagedHookModel(const tomlzero::Table& root);
codexHookIdentity codexManagedHookIdentity(std::string_view command, const initClaudeHookEvent& ev);
// The text inside a POSIX single-quoted word, and whether the word is
// exactly orv's own quoting of that text.
std::pair<std::string, bool> codexUnquoteManagedPosix(std::string_view word);
[[nodiscard]] base::Result<codexMCPModel> codexManagedMCPModel(const tomlzero::Table& root);
bool codexManagedMCPArgsExact(const std::vector<std::string>& args, std::string_view client);
// tools holds exactly the approval set, each tool only approval_mode = "approve".
bool codexLegacyToolsExact(const tomlzero::Value& tools);
// A TOML value that is a list of strings.
bool codexStringList(const tomlzero::Value& v, std::vector<std::string>* out);

}  // namespace orv::cli
