// Request handling: one decoded line becomes one answer. Evaluations run
// the version check, the agent-file guard, the hot-reload check (unless the
// reload watch runs), the
// engine, the governance mode and the audit hand-over, in that order; this
// is the daemon's hot path. With debug frames on, each step leaves a mark
// of the evaluation's trace, turned into frames just before the answer.
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "agentbudget/agentbudget.h"
#include "base/json.h"
#include "base/text.h"
#include "config/settings.h"
#include "daemon/internal/daemon_impl.h"
#include "daemon/internal/log.h"
#include "engine/audit_entry.h"
#include "mode/mode.h"
#include "wire/wire.h"

namespace orv::daemon::detail {

bool Daemon::ruleWriteEnforcement() {
  const int64_t now = nowNs();
  int64_t last = enforcementReadAt_.load();
  if (last == 0 || now - last >= std::chrono::nanoseconds(kReloadCheckInterval).count()) {
    if (enforcementReadAt_.compare_exchange_strong(last, now)) {
      enforcement_.store(config::HookRuleWriteEnforcement());
    }
  }
  return enforcement_.load();
}

std::string Daemon::answerFor(std::string_view raw) {
  if (raw.size() > kMaxLineBytes) return errorAnswer(kReasonTooLarge);
  auto req = DecodeRequest(stripLineEnd(raw));
  if (!req) return errorAnswer(kReasonMalformed);
  return handleRequest(*req);
}

std::string Daemon::handleRequest(reqIn& req) {
  if (!req.Cmd.empty()) return handleCmd(req);
  return handleEval(req);
}

std::pair<bool, std::string> Daemon::isDegradedWithReason(std::string_view client) const {
  if (!eval_ || eval_->Disabled()) return {true, std::string(kReasonEvaluatorUnavailable)};
  if (base::EqualFold(base::TrimSpace(client), "codex")) {
    return {true, std::string(kReasonSourceIncomplete)};
  }
  return degraded_.Get();
}

std::string Daemon::handleEval(reqIn& req) {
  // Refusals before the evaluation are neither counted nor audited.
  if (!req.ProtocolVersion.empty()) {
    const std::string mm = majorMinor(version_);
    if (!mm.empty() && mm != req.ProtocolVersion) {
      return errorAnswer(fmt::format("orv version mismatch: hook is {}, daemon is {}",
                                     req.ProtocolVersion, mm));
    }
  }
  if (req.Tool.empty()) return errorAnswer(kReasonMissingTool);
  const std::string_view input =
      req.Input && !req.Input->empty() ? std::string_view(*req.Input) : std::string_view("{}");
  const std::string& session = req.sessionID();
  evalTrace trace = beginEvalTrace(req.Tool, input);
  trace.mark(debugframe::kStageParse, debugframe::kResultOK);

  // A serving daemon's reload watch looks at the store beside the answers.
  if (!reloadWatched_.load(std::memory_order_relaxed)) maybeReload();
  const std::string mode = mode::Effective();

  // The agent-file budget stands in every mode, "off" included.
  if (deps_.check_write) {
    BudgetVerdict budget = deps_.check_write(req.Tool, input);
    if (budget.blocked) {
      wire::EvalResult r;
      r.Decision = "block";
      r.Reason = std::move(budget.reason);
      r.SourceFile = std::string(agentbudget::kSourceFile);
      trace.rule("agent-budget");
      trace.mark(debugframe::kStageDecide, debugframe::kResultOK);
      evals_.fetch_add(1, std::memory_order_relaxed);
      blocked_.fetch_add(1, std::memory_order_relaxed);
      if (audit_) {
        engine::AuditEntry e;
        e.Tool = req.Tool;
        e.Input = std::string(input);
        e.Decision = "block";
        e.Source = "daemon";
        e.Client = req.Client;
        e.SessionID = session;
        audit_->Write(std::move(e));
      }
      trace.mark(debugframe::kStageAudit, debugframe::kResultOK);
      trace.mark(debugframe::kStageRespond, debugframe::kResultOK);
      finishEvalTrace(trace, "block");
      return r.MarshalJSON(/*explicit_degraded=*/true);
    }
  }

  const auto start = std::chrono::steady_clock::now();
  std::optional<wire::EvalResult> matched;
  std::string_view matchResult = debugframe::kResultSkip;
  if (mode != "off" && eval_) {
    auto r = eval_->Eval(req.Tool, input, req.PID, ruleWriteEnforcement());
    if (!r) {
      logf("daemon: eval error: {}", r.error().message());
      trace.fail(debugframe::kStageMatch, "EvalError", r.error().message());
      matchResult = debugframe::kResultError;
    } else if (*r) {
      matched = std::move(**r);
      trace.rule(matched->RuleID);
      matchResult = debugframe::kResultOK;
    }
  }
  trace.mark(debugframe::kStageMatch, matchResult);
  wire::EvalResult result;
  if (matched) {
    result = std::move(*matched);
  } else {
    result.Decision = "allow";
  }
  if (mode != "off") result = applySessionOverlay(req, input, std::move(result));
  mode::ApplyGovernanceMode(mode, result);
  result.DurationNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
  auto [degraded, reason] = isDegradedWithReason(req.Client);
  result.Degraded = degraded;
  result.DegradedReason = std::move(reason);
  trace.rule(result.RuleID);
  trace.mark(debugframe::kStageDecide, debugframe::kResultOK);

  evals_.fetch_add(1, std::memory_order_relaxed);
  if (result.Decision == "block") blocked_.fetch_add(1, std::memory_order_relaxed);
  if (result.Decision == "force") forced_.fetch_add(1, std::memory_order_relaxed);
  observeEval(result);

  if (audit_) {
    engine::AuditEntry e;
    e.Tool = req.Tool;
    if (result.Decision != "ask" && req.Input && !req.Input->empty()) {
      // Nothing below reads the input again (an ask records it): a long
      // one moves into the row instead of being copied. input no longer
      // views it from here on.
      e.Input = std::move(*req.Input);
    } else {
      e.Input = std::string(input);
    }
    e.RuleID = result.RuleID;
    e.Decision = result.Decision;
    e.DurationNs = result.DurationNs;
    e.Source = "daemon";
    e.Client = req.Client;
    e.SessionID = session;
    audit_->Write(std::move(e));
  }
  trace.mark(debugframe::kStageAudit, audit_ ? debugframe::kResultOK : debugframe::kResultSkip);
  if (result.Decision == "ask") recordAskApproval(req, result, input);
  trace.mark(debugframe::kStageRespond, debugframe::kResultOK);
  finishEvalTrace(trace, result.Decision);
  if (result.Decision.empty()) result.Decision = "allow";
  return result.MarshalJSON(/*explicit_degraded=*/true);
}

void Daemon::logQueueSaturation(int taken, int size) {
  const int64_t now = nowNs();
  int64_t last = lastQueueWarnAt_.load();
  if (last != 0 && now - last < std::chrono::nanoseconds(kQueueWarnInterval).count()) return;
  if (!lastQueueWarnAt_.compare_exchange_strong(last, now)) return;
  logf("daemon: eval concurrency pool saturated ({}/{} in flight) — new connections are queuing; "
       "sustained saturation risks kernel accept-backlog drops under further load",
       taken, size);
}

}  // namespace orv::daemon::detail
