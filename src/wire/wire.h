// The two records every evaluator exchanges: Request, one normalised tool
// call, and EvalResult, one verdict, with their JSON forms. Normalize is the
// one place where the AI clients' field spellings are reconciled. Plain
// value types; all functions are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::wire {

// The largest tool-call body a hook evaluates, and the longest request line
// the daemon takes: that body plus room for what the hook wraps around it
// (tool, process id, client, session and call ids, ask mode). A body the
// hook accepts therefore reaches the daemon whole and is judged there as the
// in-process fallback would judge it.
inline constexpr size_t kMaxRequestBodyBytes = 1 << 20;
inline constexpr size_t kRequestEnvelopeBytes = 64 << 10;
inline constexpr size_t kMaxRequestLineBytes = kMaxRequestBodyBytes + kRequestEnvelopeBytes;

struct Request {
  std::string Tool;
  std::string Input;  // the tool's input as raw JSON text; "{}" when none was given
  int64_t PID = 0;
  std::string Client;
  std::string SessionID;
  std::string ToolUseID;
  std::string AskMode;  // native, tty or dashboard

  // {"tool","input",...}: input embedded as its JSON value (compacted, every
  // byte inside its strings kept, so the daemon judges the same bytes), the
  // last five keys only when set. Fails when Input is not valid JSON.
  [[nodiscard]] base::Result<std::string> MarshalJSON() const;

  // MarshalJSON's line as head + input + tail. An Input that is compact
  // already is input itself (a view of it), so that a long one is written
  // out without a copy; otherwise its compact form ends head and input is
  // empty.
  struct JSONParts {
    std::string head;
    std::string_view input;
    std::string tail;
  };
  [[nodiscard]] base::Result<JSONParts> MarshalJSONParts() const;

  bool operator==(const Request&) const = default;
};

// Builds a Request from the body an AI client wrote: tool_name/tool_input,
// toolName/toolInput or tool/input (chosen by which key is present), and the
// session and tool-use ids in either spelling. PID, Client and AskMode stay
// empty. Fails with the JSON reader's error or "wire: missing tool / tool_name".
[[nodiscard]] base::Result<Request> Normalize(std::string_view body);

// Whether a verdict's decision lets the call run: "allow", "log" and
// "shadow" do. Every other word refuses it, a decision no evaluator should
// send included: a peer that answers a word we do not know is never allowed.
bool IsPermissiveDecision(std::string_view decision);

struct EvalResult {
  std::string Decision;  // allow, block, ask, log, shadow or force
  std::string RuleID;
  std::string Reason;
  std::string MatchedPattern;
  std::string Suggestion;
  std::string Substitute;  // JSON text of a force verdict's replacement
  std::string Run;         // JSON text of the rule's run action
  std::string Webhook;
  std::string Context;
  int64_t DurationNs = 0;
  std::string SourceFile;
  std::string SessionRuleset;
  bool Degraded = false;
  std::string DegradedReason;
  // Whether the reader saw a non-null "degraded" key; never written.
  bool DegradedKnown = false;

  // The keys in declared order, each left out when empty, zero or false.
  // With explicit_degraded (the daemon's answer), "degraded" is always
  // written, so a reader can tell a clean verdict from a peer that does not
  // report the state, and "degraded_reason" comes before it.
  std::string MarshalJSON(bool explicit_degraded = false) const;

  // Decodes one JSON object, replacing every field. A value of the wrong
  // type fails the whole read and leaves the record as it was.
  [[nodiscard]] base::Status UnmarshalJSON(std::string_view data);

  bool operator==(const EvalResult&) const = default;
};

}  // namespace orv::wire
