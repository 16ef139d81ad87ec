/*
 * Turns an evaluation result into the hook's output and exit code, either in text form
 * (handleDecision) or JSON form (handleDecisionJSON). Both follow the same order. An ask goes to
 * the dashboard first through askDashboard. A decision that is not permissive refuses with exit 2.
 * A permissive but degraded verdict refuses only when config::FailClosed is set. The emit helpers
 * build each JSON line by hand from quoted values and write it through put.
 */
#include "hook/verdict.h"

#include "askwait/askwait.h"
#include "base/json.h"
#include "config/settings.h"

namespace orv::hook {

namespace {

// The result is a view into s, so it is valid only while s lives.
std::string_view orDefault(const std::string& s, std::string_view def) {
  return s.empty() ? def : std::string_view(s);
}

void put(std::FILE* f, std::string_view s) { std::fwrite(s.data(), 1, s.size(), f); }

// The reason, then "Source: <file>" on the next line when there is one.
void putReasonWithSource(std::FILE* err, std::string_view reason, const std::string& source) {
  std::string text(reason);
  text += '\n';
  if (!source.empty()) {
    text += "Source: ";
    text += source;
    text += '\n';
  }
  put(err, text);
}

}  // namespace

std::string_view degradedHint(std::string_view reason) {
  struct Hint {
    std::string_view reason;
    std::string_view line;
  };
  // The degraded reason must match exactly. Any reason not listed here, including an empty one,
  // gets the generic doctor line.
  static constexpr Hint kHints[] = {
      {"zero_rules", "No enabled rules are loaded — run: orv rule sync (or check: orv status)"},
      {"rules_corrupt",
       "Rules database is corrupt — run: orv doctor --fix (may require: orv rule sync)"},
      {"rule_load_failed", "Rule loading failed — run: orv doctor --fix"},
      {"source_incomplete",
       "Governance source coverage is incomplete for this client — run: orv doctor --fix"},
      {"incomplete_coverage",
       "Some rules failed to load and were silently dropped — run: orv lint && orv rule sync"},
      {"rule_load_transient",
       "Rule store is temporarily unavailable (daemon is retrying) — if this persists, run: orv "
       "doctor --fix"},
      {"evaluator_unavailable", "The eval engine is unavailable — run: orv doctor --fix"},
  };
  for (const Hint& h : kHints) {
    if (h.reason == reason) return h.line;
  }
  return "Run: orv doctor --fix";
}

// The keys always appear in the order decision, reason, source, and every value is JSON-quoted. An
// empty source therefore still appears, as an empty string.
void emitVerdictJSON(std::FILE* out, std::string_view decision, std::string_view reason,
                     std::string_view source) {
  std::string line = "{\"decision\":";
  base::json::AppendQuoted(line, decision);
  line += ",\"reason\":";
  base::json::AppendQuoted(line, reason);
  line += ",\"source\":";
  base::json::AppendQuoted(line, source);
  line += "}\n";
  put(out, line);
}

void emitHookAskOutput(std::FILE* out, std::string_view reason) {
  std::string line =
      "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"ask\","
      "\"permissionDecisionReason\":";
  base::json::AppendQuoted(line, reason);
  line += "}}\n";
  put(out, line);
}

void emitHookContextOutput(std::FILE* out, std::string_view context) {
  std::string line = "{\"hookSpecificOutput\":{\"additionalContext\":";
  base::json::AppendQuoted(line, context);
  line += ",\"hookEventName\":\"PreToolUse\"}}\n";
  put(out, line);
}

std::string resolveAskFallback(std::string_view flag_value) {
  // An empty flag means the flag was not given, so the configured fallback applies. Anything other
  // than the exact word "allow" resolves to block; for example, "Allow" and "yes" both do.
  const std::string value = flag_value.empty() ? config::AskFallback() : std::string(flag_value);
  return value == "allow" ? "allow" : "block";
}

std::optional<std::string> askDashboard(const wire::EvalResult& verdict, const wire::Request& req) {
  // An empty tool input is sent as "{}" so the dashboard never gets an empty input. The wait lies
  // between the 20 s default and the 45 s cap.
  return askwait::Wait(req.Tool, req.Input.empty() ? std::string_view("{}") : req.Input,
                       verdict.RuleID, verdict.Reason,
                       askwait::TimeoutMs(kAskWaitDefaultMs, kAskWaitCapMs));
}

int handleDecision(const wire::EvalResult& v, const wire::Request& req, const EvalOptions&,
                   std::FILE* out, std::FILE* err) {
  if (v.Decision == "ask") {
    const std::string_view reason = orDefault(v.Reason, kDefaultAskReason);
    const std::optional<std::string> decided = askDashboard(v, req);
    // Comparing an optional with a string is false for nullopt. A dashboard that gave no decision
    // therefore falls through to the client's own prompt below.
    if (decided == "allow") return 0;
    if (decided == "block") {
      putReasonWithSource(err, reason, v.SourceFile);
      put(err, "Denied via the ORV dashboard.\n");
      return 2;
    }
    emitHookAskOutput(out, reason);
    // Exit 0 with nothing on standard output lets the call run unasked: a
    // prompt that did not reach the client refuses the call instead.
    if (std::fflush(out) != 0 || std::ferror(out)) {
      putReasonWithSource(err, reason, v.SourceFile);
      put(err, "orv: the approval prompt could not be written to standard output; blocking "
               "(fail-closed)\n");
      return 2;
    }
    return 0;
  }
  // Block, force and any decision outside the known words refuse.
  if (!wire::IsPermissiveDecision(v.Decision)) {
    putReasonWithSource(err, orDefault(v.Reason, kDefaultBlockReason), v.SourceFile);
    return 2;
  }
  // A permissive but degraded verdict always prints the warning and the hint. It refuses only
  // under fail-closed; otherwise it carries on and proceeds.
  if (v.Degraded) {
    std::string text;
    const bool closed = config::FailClosed();
    text = closed ? "orv: governance daemon is DEGRADED (rules not fully loaded); blocking "
                    "(fail-closed)\n"
                  : "orv: warning — governance daemon is DEGRADED (rules not fully loaded); "
                    "allowing without full governance\n";
    text += degradedHint(v.DegradedReason);
    text += '\n';
    put(err, text);
    if (closed) return 2;
  }
  // Context is written only on the proceed path; a refused call never gets the context object.
  if (!v.Context.empty()) emitHookContextOutput(out, v.Context);
  return 0;
}

int handleDecisionJSON(const wire::EvalResult& v, const wire::Request& req,
                       const EvalOptions& opts, std::FILE* out) {
  if (v.Decision == "ask") {
    const std::string reason(orDefault(v.Reason, kDefaultAskReason));
    // With DeferAsk, both the dashboard and the ask fallback are skipped: the caller receives the
    // unresolved ask with exit 3.
    if (opts.DeferAsk) {
      emitVerdictJSON(out, "ask", reason, v.SourceFile);
      return 3;
    }
    const std::optional<std::string> decided = askDashboard(v, req);
    if (decided == "allow") {
      emitVerdictJSON(out, "allow", "Approved via the ORV dashboard.", v.SourceFile);
      return 0;
    }
    if (decided == "block") {
      emitVerdictJSON(out, "deny", reason + "\nDenied via the ORV dashboard.", v.SourceFile);
      return 2;
    }
    // When the dashboard gave no decision, the ask fallback decides, because this form has no
    // client prompt to hand the ask to.
    if (resolveAskFallback(opts.AskFallback) == "allow") {
      emitVerdictJSON(out, "allow", reason + " (ASK channel unreachable; ask_fallback=allow)",
                      v.SourceFile);
      return 0;
    }
    emitVerdictJSON(out, "deny",
                    reason +
                        "\nApproval required — dashboard/ASK channel unreachable; start `orv "
                        "serve` or set ask_fallback=\"allow\" (config [hook].ask_fallback, "
                        "ORV_ASK_FALLBACK, or --ask_fallback=allow) to restore fail-open.",
                    v.SourceFile);
    return 2;
  }
  if (!wire::IsPermissiveDecision(v.Decision)) {
    emitVerdictJSON(out, "deny", orDefault(v.Reason, kDefaultBlockReason), v.SourceFile);
    return 2;
  }
  // This refusal uses a fixed reason and an empty source instead of the rule's own. Without
  // fail-closed, a degraded verdict proceeds here with no warning.
  if (v.Degraded && config::FailClosed()) {
    emitVerdictJSON(out, "deny", "governance daemon is DEGRADED (rules not fully loaded)", "");
    return 2;
  }
  // Every permissive decision word is emitted as "allow", so a caller that reads only the decision
  // cannot tell log or shadow apart from allow.
  emitVerdictJSON(out, "allow", v.Reason, v.SourceFile);
  return 0;
}

}  // namespace orv::hook
