/*
 * Wires the real daemon together. DefaultDeps fills Deps with the in-process engine evaluator, the
 * guardrail level and the agent-file budget check. Run and RunWith hand those Deps to
 * detail::Daemon, whose Run is the daemon's whole life.
 */
#include "daemon/daemon.h"

#include "agentbudget/agentbudget.h"
#include "base/text.h"
#include "daemon/internal/adapter_evaluator.h"
#include "daemon/internal/log.h"
#include "daemon/internal/daemon_impl.h"
#include "db/rule.h"
#include "engine/audit_entry.h"
#include "engine/rule_meta.h"
#include "goengine/engine.h"
#include "guardrails/guardrails.h"
#include "wire/wire.h"

namespace orv::daemon {

// The default import drops the carried-over time and hands the entry to Write like a fresh one.
void Auditer::Import(const engine::AuditEntry& entry, int64_t unix_seconds) {
  (void)unix_seconds;
  Write(entry);
}

namespace {

// The in-process engine as the daemon's evaluator and rule loader.
class engineEvaluator final : public detail::adapterEvaluator, public RuleLoader {
 public:
  bool Disabled() const override { return adapter_->Disabled(); }

  base::Status LoadRulesWithReport(const std::vector<db::Rule>& rules,
                                   const std::vector<engine::RuleMeta>& metas,
                                   bool covers_all) override {
    // The engine swaps its index in one step and reports rules it could not
    // take instead of failing; those rules are not enforced, so say which.
    const goengine::RuleLoadReport report =
        adapter_->Engine().LoadRulesWithReport(rules, metas, covers_all);
    // Rules the engine could not take are logged by count and by list, yet success is returned, so
    // a few unevaluable rules never fail the load.
    if (!report.NotLoaded.empty()) {
      detail::logf("daemon: {} enabled rule(s) the engine cannot evaluate are not enforced: {}",
                   report.NotLoaded.size(), base::Join(report.NotLoaded, ", "));
    }
    return base::Ok();
  }
};

}  // namespace

Deps DefaultDeps(std::string version) {
  // new_auditer and clock are left empty here, so the daemon takes their defaults.
  Deps deps;
  deps.version = std::move(version);
  deps.new_evaluator = [] { return std::make_shared<engineEvaluator>(); };
  deps.apply_guardrails = [](std::vector<db::Rule> rules) {
    return guardrails::ApplyToRules(std::move(rules));
  };
  deps.check_write = [](std::string_view tool, std::string_view input) {
    agentbudget::Check c = agentbudget::CheckWrite(tool, input);
    // The check's refused flag becomes the verdict's blocked flag.
    return BudgetVerdict{c.refused, std::move(c.reason)};
  };
  return deps;
}

base::Status Run(std::string_view version) { return RunWith(DefaultDeps(std::string(version))); }

base::Status RunWith(Deps deps) {
  detail::Daemon d(std::move(deps));
  return d.Run();
}

}  // namespace orv::daemon
