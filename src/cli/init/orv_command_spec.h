// The launch spec of the governance MCP server that every client installer
// writes (the running program, `mcp-server --client=<client>` and
// ORV_CLIENT), and the small text helpers of the Codex installer that other
// installers share. Only resolveOrvCommandSpecGo touches the file system (to
// find the running program). Pure otherwise; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/jsontree.h"

namespace orv::cli {

struct orvCommandSpec {
  std::string Command;                     // absolute, link-resolved program path
  std::vector<std::string> Args;           // "mcp-server", "--client=<client>"
  std::map<std::string, std::string> Env;  // ORV_CLIENT=<client>

  // {"command", "args", "env"} in that order; env left out when empty.
  base::json::Node ToJSON() const;
};

// Never falls back to the bare name "orv": a spec that cannot name an
// existing program is an error and the caller writes no entry.
[[nodiscard]] base::Result<orvCommandSpec> resolveOrvCommandSpecGo(std::string_view client);

// Escaped for the inside of a TOML basic string: backslashes doubled, then
// double quotes escaped.
std::string codexEscapeToml(std::string_view text);
// The TOML text without the table [mcp_servers.<server>] and its sub-tables;
// LF line ends, runs of blank lines collapsed, "" or the text and one LF.
std::string codexStripMcpServerBlock(std::string_view toml, std::string_view server);
// The legacy POSIX shell wrapper exactly as earlier versions wrote it, so a
// file holding exactly this text is recognised as the program's own.
std::string codexShellWrapperScript(std::string_view client);

}  // namespace orv::cli
