/*
 * Builds the launch spec for the governance MCP server and holds the Codex text helpers that other
 * installers reuse. resolveOrvCommandSpecGo asks the platform for this process's executable, makes
 * that path absolute against the working directory, resolves links with realpath and checks that
 * the result exists before it fills in the command, arguments and environment. ToJSON then turns
 * the spec into the record the installers write. codexStripMcpServerBlock filters TOML text one
 * line at a time, and codexShellWrapperScript rebuilds the legacy wrapper line by line, splicing
 * in only the client name and the quoted program path.
 */
#include "cli/init/orv_command_spec.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/platform.h"
#include "base/text.h"

namespace orv::cli {

using base::json::Node;

// Keys are set in the order command, args, env; args is written even when it is an empty array,
// env only when it has entries.
Node orvCommandSpec::ToJSON() const {
  Node rec = Node::Record();
  rec.Set("command", Node::String(Command));
  Node args = Node::Array();
  for (const auto& a : Args) args.Append(Node::String(a));
  rec.Set("args", std::move(args));
  if (!Env.empty()) {
    // Env is a std::map, so its variables are set in ascending key order whatever order the caller
    // inserted them in.
    Node env = Node::Object();
    for (const auto& [k, v] : Env) env.Set(k, Node::String(v));
    rec.Set("env", std::move(env));
  }
  return rec;
}

// Every failure returns before a spec is built, so a caller gets either a complete spec or an
// error, never a partial one.
base::Result<orvCommandSpec> resolveOrvCommandSpecGo(std::string_view client) {
  auto exe = base::ProcessExecutable(static_cast<int>(::getpid()));
  // A failed lookup and an empty path are both refused; cause records which of the two happened so
  // the message can say so.
  if (!exe || exe->empty()) {
    const std::string cause = exe ? "empty path" : exe.error().message();
    return base::Failf(
        "cannot resolve the orv executable path (readlink /proc/self/exe: {}) — refusing to "
        "write a hook pointing at a bare \"orv\" that may not be on PATH",
        cause);
  }
  std::string path = *exe;
  // Reading path[0] relies on the empty case having returned above. A relative result is joined
  // onto the current directory, and getcwd fails instead of truncating when 4096 bytes are not
  // enough.
  if (path[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      return base::FailWrap(base::ErrnoError("getwd"),
                            "cannot make the orv executable path absolute");
    }
    path = base::JoinPath(cwd, path);
  }
  char resolved[PATH_MAX];
  // realpath resolves every symbolic link and every . or .. part, so the spec names the file
  // itself rather than a link to it.
  if (::realpath(path.c_str(), resolved) == nullptr) {
    return base::FailWrap(base::ErrnoError("realpath"),
                          "cannot resolve the orv executable symlink " + base::Quote(path));
  }
  const std::string real = base::CleanPath(resolved);
  // A missing target is reported as ENOENT under the resolved path, so the message names the file
  // that was actually looked for.
  if (!base::StatPath(real).exists) {
    return base::FailWrap(base::ErrnoError("stat " + real, ENOENT),
                          "resolved orv executable " + base::Quote(real) +
                              " does not exist on disk");
  }
  orvCommandSpec spec;
  spec.Command = real;
  // Example: client "codex" gives args ["mcp-server", "--client=codex"] and env {ORV_CLIENT:
  // "codex"}.
  spec.Args = {"mcp-server", "--client=" + std::string(client)};
  spec.Env = {{"ORV_CLIENT", std::string(client)}};
  return spec;
}

// Backslashes are doubled before quotes are escaped, because the reverse order would double the
// backslashes just added. Example: a"b\c becomes a\"b\\c.
std::string codexEscapeToml(std::string_view text) {
  return base::ReplaceAll(base::ReplaceAll(text, "\\", "\\\\"), "\"", "\\\"");
}

std::string codexStripMcpServerBlock(std::string_view toml, std::string_view server) {
  const std::string target = "mcp_servers." + std::string(server);
  // CRLF is normalised to LF first, so headers are still recognised in CRLF files and the output
  // uses LF only.
  const std::string text = base::ReplaceAll(toml, "\r\n", "\n");
  std::vector<std::string> kept;
  bool skipping = false;
  for (const std::string& line : base::Split(text, "\n")) {
    std::string_view t = base::TrimSpace(line);
    const bool header = !t.empty() && t.front() == '[' && t.back() == ']';
    if (header) {
      std::string_view name = base::TrimSpace(base::Trim(t, "[]"));
      // Skipping is recomputed at every header. With server orv-governance,
      // [mcp_servers.orv-governance] and [mcp_servers.orv-governance.env] are dropped, while
      // [mcp_servers.orv-governanceX] is kept because it lacks the dot, and any other header ends
      // the skipped run.
      skipping = name == target || name.starts_with(target + ".");
      if (!skipping) kept.push_back(line);
      continue;
    }
    if (!skipping) kept.push_back(line);
  }
  std::string out = base::Join(kept, "\n");
  while (out.find("\n\n\n") != std::string::npos) out = base::ReplaceAll(out, "\n\n\n", "\n\n");
  std::string_view trimmed = base::TrimSpace(out);
  // Output that is only whitespace becomes the empty string; anything else ends with exactly one
  // newline.
  if (trimmed.empty()) return "";
  return std::string(trimmed) + "\n";
}

namespace {

// The running program as the legacy wrapper wrote it: single-quoted, with
// each single quote written as '\''; the bare word when it is unknown.
std::string wrapperInvocation() {
  const std::string exe = base::SelfExecutable();
  if (exe.empty()) return "orv";
  // Example: /opt/it's/orv is written as '/opt/it'\''s/orv'.
  return "'" + base::ReplaceAll(exe, "'", "'\\''") + "'";
}

}  // namespace

// Only the client name and the program path vary. Every other character is fixed, because changing
// any of them changes the exact text that identifies an earlier wrapper.
std::string codexShellWrapperScript(std::string_view client) {
  const std::vector<std::string> lines = {
      "#!/bin/bash",
      "# ~/.brindlecot/hooks/bin/bash — ORV governance shell wrapper (multi-client)",
      "# Intercepts \"bash -c <command>\" calls and evaluates them through orv hook eval.",
      "# Non -c invocations (interactive shells, script files) pass through unchanged.",
      "#",
      "# Installed by: orv init (last client: " + std::string(client) + ")",
      "# Supports: claude-code, antigravity, gemini, codex, pi, generic",
      "# To disable: remove this file or set SHELL=/bin/bash before starting the agent.",
      "",
      "REAL_BASH=\"\"",
      "for b in /bin/bash /usr/bin/bash /opt/homebrew/bin/bash /usr/local/bin/bash; do",
      "  if [ -x \"$b\" ] && [ \"$b\" != \"$0\" ]; then",
      "    REAL_BASH=\"$b\"",
      "    break",
      "  fi",
      "done",
      "",
      "if [ -z \"$REAL_BASH\" ]; then",
      "  REAL_BASH=\"$(command -p -v bash)\"",
      "fi",
      "",
      "# Pass through non \"bash -c\" invocations.",
      "if [ \"$1\" != \"-c\" ] || [ $# -lt 2 ]; then",
      "  exec \"$REAL_BASH\" \"$@\"",
      "fi",
      "",
      "COMMAND=\"$2\"",
      "",
      "# JSON-escape the command string for orv hook eval.",
      "# We use printf + sed to handle backslashes and double-quotes.",
      "# Newlines become \\n; tabs become \\t.",
      "ESCAPED=$(printf '%s' \"$COMMAND\" | sed 's/\\\\/\\\\\\\\/g; s/\"/\\\\\"/g; s/$/\\\\n/g' | "
      "tr -d '\\n' | sed 's/\\\\n$//')",
      "",
      "# Evaluate through orv hook eval.",
      "# ORV_CLIENT is inherited from the parent process (each AI client sets it).",
      "# If not set, orv hook eval auto-detects the client from env vars.",
      "# orv hook eval exits: 0=allow, non-zero=block/ask/force OR eval error. This",
      "# wrapper is fail-CLOSED: it execs the command only on exit 0, so a crash,",
      "# timeout, missing binary, or non-zero from orv all block. (The one fail-OPEN",
      "# path lives inside orv hook eval itself — the intentional sidecar-absent allow",
      "# so a stopped daemon doesn't brick development — not here.)",
      "printf '{\"tool\":\"bash\",\"input\":{\"command\":\"%s\"}}' \"$ESCAPED\" | " +
          wrapperInvocation() + " hook eval",
      "RESULT=$?",
      "",
      "if [ $RESULT -eq 0 ]; then",
      "  exec \"$REAL_BASH\" -c \"$COMMAND\"",
      "else",
      "  exit 1",
      "fi",
  };
  return base::Join(lines, "\n") + "\n";
}

}  // namespace orv::cli
