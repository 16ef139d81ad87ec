// An evaluator over an engine adapter of its own, so each evaluator keeps
// its own rule index and regex cache. A match answers its verdict; no match
// answers none. Safe for concurrent use as the adapter is.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "daemon/daemon.h"
#include "goengine/engine.h"
#include "wire/wire.h"

namespace orv::daemon::detail {

class adapterEvaluator : public Evaluer {
 public:
  adapterEvaluator() : adapter_(goengine::NewGoEvalAdapter()) {}

  base::Result<std::optional<wire::EvalResult>> Eval(std::string_view tool, std::string_view input,
                                                     int64_t pid,
                                                     bool rule_write_enforcement) override {
    ORV_ASSIGN_OR_RETURN(auto out, adapter_->Eval(tool, input, pid, rule_write_enforcement));
    if (!out.Matched) return std::optional<wire::EvalResult>();
    return std::move(out.Result);
  }
  void Shutdown() override { adapter_->Shutdown(); }

 protected:
  std::unique_ptr<goengine::GoEvalAdapter> adapter_;
};

}  // namespace orv::daemon::detail
