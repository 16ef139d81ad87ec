// The eval command's two uses of the engine: the hard blocks it judges on
// its own before opening anything, and the evaluation with the governance
// mode applied.
#include <unistd.h>

#include <ostream>

#include "base/rawjson.h"
#include "base/text.h"
#include "base/json.h"
#include "cli/eval/eval.h"
#include "cli/rule_files.h"
#include "cli/posture/mode_state.h"
#include "config/settings.h"
#include "goengine/engine.h"
#include "goengine/fields.h"
#include "goengine/hard_blocks.h"
#include "guardrails/guardrails.h"
#include "mode/mode.h"
#include "serialize/serialize.h"

namespace orv::cli {

std::optional<wire::EvalResult> evalCheckHardBlocks(const wire::Request& req) {
  // The fields as the engine reads them ("cmd", "filePath", a string input
  // ...): a member the engine would test must not slip past this check,
  // which is the one that no governance mode softens.
  const goengine::Fields fields = goengine::ExtractFields(req.Tool, req.Input);
  wire::EvalResult r;
  r.Decision = "block";
  switch (goengine::CheckHardBlocks(req.Tool, fields.Command, fields.Path,
                                    config::HookRuleWriteEnforcement())) {
    case goengine::kHardBlockTamper:
      r.RuleID = "tamper-protect";
      r.Reason =
          "Hard-blocked: access to governance-protected files or environment variables is "
          "restricted to prevent governance tampering.";
      return r;
    case goengine::kHardBlockRuleProtect:
      r.RuleID = "rule-protect";
      r.Reason =
          "Hard-blocked: modifying or destructively affecting governance rule files is "
          "restricted. Rules can only be changed by humans directly.";
      return r;
    default:
      return std::nullopt;
  }
}

wire::EvalResult evalEvaluate(const wire::Request& req, const std::vector<db::Rule>& rules,
                              bool verbose, std::ostream& err) {
  (void)verbose;
  (void)err;  // loading never fails, so there is nothing to report
  wire::EvalResult allow;
  allow.Decision = "allow";
  const std::string mode = orv::mode::ReadState().mode;
  if (mode == "off" || rules.empty()) return allow;

  std::vector<db::Rule> leveled = guardrails::ApplyToRules(rules);
  // The store keeps no RUN/WEBHOOK: its rows take them from their own
  // files; rows read from files brought theirs.
  fillTriggersFromSources(leveled);
  std::vector<engine::RuleMeta> metas;
  if (auto wire_rules = serialize::BuildWire(leveled)) {
    metas = std::move(wire_rules->Metas);
  } else {
    metas = serialize::RuleMetas(leveled);
  }
  std::unique_ptr<goengine::Engine> eng = goengine::New();
  eng->LoadRulesWithReport(leveled, metas, /*covers_all=*/true);

  goengine::EvalResponse resp = eng->Evaluate({.Tool = req.Tool,
                                               .Input = req.Input,
                                               .PID = static_cast<int64_t>(::getppid()),
                                               .RuleWriteEnforcement = true,
                                               .NowMs = 0});
  if (!resp.Matched || !resp.Result) return allow;
  wire::EvalResult r = *resp.Result;
  mode::ApplyGovernanceMode(mode, r);
  return r;
}

}  // namespace orv::cli
