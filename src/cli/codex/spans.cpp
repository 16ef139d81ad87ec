/*
 * Finds, renders and splices orv's fenced blocks in a Codex config.toml. codexFindManagedSpan
 * locates the marker lines through tomlzero's comment expressions and returns byte offsets, and
 * codexTOMLHeaders gives each table header's byte range. The renderers build hook array tables and
 * an MCP server table as LF text between the marker constants. Each command line is quoted for a
 * POSIX shell and for Windows, then TOML-escaped. codexAppendSpan converts that text to the file's
 * newline when appending.
 */
#include "cli/codex/spans.h"

#include <algorithm>

#include "base/text.h"
#include "cli/init/orv_command_spec.h"
#include "tomlzero/tomlzero.h"

namespace orv::cli {

std::vector<initClaudeHookEvent> codexNativeHookEvents() {
  std::vector<initClaudeHookEvent> out;
  for (const auto& row : kInitClaudeHookEvents) {
    if (row.EventKey != "UserPromptSubmit" && row.EventKey != "SessionEnd") out.push_back(row);
  }
  return out;
}

// PreToolUse runs hook codex --source=native; every other event passes its Event field, so client
// codex gives hook, Event, --client=codex.
std::vector<std::string> codexManagedHookArgs(const initClaudeHookEvent& event,
                                              std::string_view client) {
  const std::string clientArg = "--client=" + std::string(client);
  if (event.EventKey == "PreToolUse") return {"hook", "codex", "--source=native", clientArg};
  return {"hook", std::string(event.Event), clientArg};
}

base::Result<codexManagedSpan> codexFindManagedSpan(std::string_view data, std::string_view begin,
                                                    std::string_view end) {
  auto doc = tomlzero::Parse(data);
  if (!doc) return base::FailWrap(doc.error(), "parse TOML comments");
  int begins = 0, ends = 0;
  size_t begin_at = 0, end_at = 0;
  bool end_before_begin = false;
  for (const tomlzero::Expression& e : doc->Expressions) {
    if (e.Kind != tomlzero::ExpressionComment) continue;
    // The comment's whole physical line is compared, so text before the comment on that line keeps
    // it from matching. For example, with a=1 and a newline before a comment at byte 4, rfind from
    // byte 3 finds the newline at 3 and the line starts at 4.
    const size_t nl = e.Start == 0 ? std::string_view::npos : data.rfind('\n', e.Start - 1);
    const size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = data.substr(line_start, e.End - line_start);
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line == begin) {
      ++begins;
      begin_at = line_start;
    } else if (line == end) {
      // An end marker before any begin marker makes the pair malformed, even if the counts later
      // balance.
      if (begins == 0) end_before_begin = true;
      ++ends;
      end_at = e.End;
    }
  }
  codexManagedSpan span;
  // No marker at all is not an error: Found stays false and every offset stays 0.
  if (begins == 0 && ends == 0) return span;
  if (begins != 1 || ends != 1 || end_before_begin) {
    return base::Failf(
        "malformed ORV managed span {}/{}: expected exactly one balanced marker pair",
        base::Quote(begin), base::Quote(end));
  }
  span.Found = true;
  span.MarkerStart = begin_at;
  // Start steps back over the preceding CRLF or LF. A begin line at byte 5 after a=1 and CRLF
  // gives Start 3; a begin line that is the file's first line keeps Start 0.
  if (begin_at >= 2 && data.substr(begin_at - 2, 2) == "\r\n") {
    span.Start = begin_at - 2;
  } else if (begin_at >= 1 && data[begin_at - 1] == '\n') {
    span.Start = begin_at - 1;
  }
  span.End = end_at;
  return span;
}

bool codexManagedSpansOverlap(const codexManagedSpan& a, const codexManagedSpan& b) {
  return a.Start < b.End && b.Start < a.End;
}

base::Result<std::vector<codexTOMLHeader>> codexTOMLHeaders(std::string_view data) {
  ORV_ASSIGN_OR_RETURN(tomlzero::Document doc, tomlzero::Parse(data));
  std::vector<codexTOMLHeader> out;
  for (const auto& e : doc.Expressions) {
    if (e.Kind != tomlzero::ExpressionTable && e.Kind != tomlzero::ExpressionArrayTable) continue;
    out.push_back({e.Path, e.Kind == tomlzero::ExpressionArrayTable, e.Start, 0});
  }
  // Each End is the next header's Start or the file length, so a range holds its header's keys
  // plus any comments or spans up to the next header.
  std::stable_sort(out.begin(), out.end(),
                   [](const codexTOMLHeader& a, const codexTOMLHeader& b) { return a.Start < b.Start; });
  for (size_t i = 0; i < out.size(); ++i) {
    out[i].End = i + 1 < out.size() ? out[i + 1].Start : data.size();
  }
  return out;
}

std::string codexAppendSpan(std::string_view data, std::string_view span,
                            std::string_view newline) {
  std::string out(data);
  // A separating newline is added only when there are existing bytes. For data a=1 plus LF, span X
  // plus LF and newline LF, the result has a blank line between a=1 and X.
  if (!out.empty()) out += newline;
  out += base::ReplaceAll(span, "\n", newline);
  if (!out.ends_with(newline)) out += newline;
  return out;
}

base::Result<std::string> codexManagedSpanLF(std::string_view span) {
  // CRLF becomes LF and any remaining lone CR is refused, so the span can be compared with the LF
  // rendering.
  std::string out = base::ReplaceAll(span, "\r\n", "\n");
  if (out.find('\r') != std::string::npos) {
    return base::Failf("managed span contains a bare carriage return");
  }
  return out;
}

std::string codexPosixQuote(std::string_view word) {
  // Each single quote becomes close-quote, a double-quoted quote, then reopen: it's becomes
  // 'it'"'"'s'.
  return "'" + base::ReplaceAll(word, "'", "'\"'\"'") + "'";
}

std::string codexWindowsQuote(std::string_view word) {
  // Only double quotes are escaped, as backslash-quote; backslashes pass through unchanged.
  return "\"" + base::ReplaceAll(word, "\"", "\\\"") + "\"";
}

std::string codexCommandLine(std::string_view program, const std::vector<std::string>& args,
                             bool windows) {
  auto quote = windows ? codexWindowsQuote : codexPosixQuote;
  std::string out = quote(program);
  for (const auto& a : args) out += " " + quote(a);
  return out;
}

std::string codexRenderHookTables(std::string_view program, std::string_view client,
                                  const std::vector<initClaudeHookEvent>& events) {
  std::string c(base::TrimSpace(client));
  if (c.empty()) c = "codex";
  std::vector<std::string> lines;
  for (const auto& ev : events) {
    const std::string key(ev.EventKey);
    const auto args = codexManagedHookArgs(ev, c);
    lines.push_back("[[hooks." + key + "]]");
    if (key == "PreToolUse" || key == "PostToolUse") lines.push_back("matcher = \"\"");
    lines.push_back("");
    lines.push_back("[[hooks." + key + ".hooks]]");
    lines.push_back("type = \"command\"");
    // The shell line is built first and then TOML-escaped, so the TOML string decodes back to the
    // exact shell line.
    lines.push_back("command = \"" + codexEscapeToml(codexCommandLine(program, args, false)) + "\"");
    lines.push_back("command_windows = \"" +
                    codexEscapeToml(codexCommandLine(program, args, true)) + "\"");
    lines.push_back("timeout = 30");
    lines.push_back("statusMessage = \"Checking ORV governance\"");
    lines.push_back("");
  }
  // The empty line pushed after each event makes the joined text end with a single LF.
  return base::Join(lines, "\n");
}

std::string codexRenderMCPBlock(std::string_view command, const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& env) {
  const std::string table = "mcp_servers." + std::string(kCodexMcpServerName);
  std::vector<std::string> lines = {"[" + table + "]",
                                    "command = \"" + codexEscapeToml(command) + "\""};
  std::vector<std::string> quoted;
  for (const auto& a : args) quoted.push_back("\"" + codexEscapeToml(a) + "\"");
  lines.push_back("args = [" + base::Join(quoted, ", ") + "]");
  if (!env.empty()) {
    lines.push_back("");
    lines.push_back("[" + table + ".env]");
    // Env keys come out in std::map's sorted order and are written bare; only the values are
    // escaped.
    for (const auto& [k, v] : env) lines.push_back(k + " = \"" + codexEscapeToml(v) + "\"");
  }
  for (std::string_view tool : kCodexApprovedTools) {
    lines.push_back("");
    lines.push_back("[" + table + ".tools." + std::string(tool) + "]");
    lines.push_back("approval_mode = \"approve\"");
  }
  return base::Join(lines, "\n");
}

std::string codexRenderGlobalSpan(std::string_view program, std::string_view client,
                                  const std::vector<initClaudeHookEvent>& events, bool mcp,
                                  std::string_view command, const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& env) {
  std::vector<std::string> parts = {std::string(kCodexGlobalBeginMarker)};
  if (!events.empty()) parts.push_back(codexRenderHookTables(program, client, events));
  if (mcp) parts.push_back(codexRenderMCPBlock(command, args, env));
  parts.emplace_back(kCodexGlobalEndMarker);
  // The hook text already ends in LF, so joining adds a blank line before the MCP block or the end
  // marker. Byte-identity checks depend on this exact spacing.
  return base::Join(parts, "\n") + "\n";
}

std::string codexRenderProjectSpan(std::string_view command, const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env) {
  return std::string(kCodexProjectBeginMarker) + "\n" + codexRenderMCPBlock(command, args, env) +
         "\n" + std::string(kCodexProjectEndMarker) + "\n";
}

}  // namespace orv::cli
