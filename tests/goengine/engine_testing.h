// Helpers for the engine tests: rules built from rule text through the real
// parser, row conversion and wire conversion, and short request builders.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "goengine/engine.h"
#include "rules/rules.h"
#include "serialize/serialize.h"

namespace orv::goengine::testing {

struct LoadedRules {
  std::vector<db::Rule> rows;
  std::vector<engine::RuleMeta> metas;
  bool coversAll = false;
};

// Parses text (rule blocks) and converts it the way every evaluator does.
inline LoadedRules FromText(const std::string& text) {
  LoadedRules out;
  auto parsed = rules::ParseRulesText(text, "test.rules");
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().Error());
  if (!parsed) return out;
  for (const rules::ParsedRule& r : *parsed) {
    auto row = rules::ParsedRuleToDBRule(r);
    EXPECT_TRUE(row.has_value());
    if (row) out.rows.push_back(*row);
  }
  auto wire = serialize::BuildWire(out.rows);
  EXPECT_TRUE(wire.has_value());
  if (wire) {
    out.metas = wire->Metas;
    out.coversAll = wire->CoversAll;
  }
  return out;
}

// One rule block; `body` holds the lines between the braces.
inline std::string Rule(const std::string& id, const std::string& body) {
  return "rule " + id + " {\n" + body + "\nMESSAGE \"" + id + " fired\"\n}\n";
}

inline RuleLoadReport Load(Engine& eng, const std::string& text) {
  LoadedRules lr = FromText(text);
  return eng.LoadRulesWithReport(lr.rows, lr.metas, lr.coversAll);
}

// The JSON text of an object with one string member.
inline std::string Obj(const std::string& key, const std::string& value) {
  base::json::OrderedJson o = base::json::OrderedJson::object();
  o[key] = value;
  return base::json::Write(o);
}

inline EvalRequest Req(const std::string& tool, const std::string& input) {
  EvalRequest r;
  r.Tool = tool;
  r.Input = input;
  r.NowMs = 1'700'000'000'000;
  return r;
}

inline EvalRequest Bash(const std::string& command) { return Req("Bash", Obj("command", command)); }

// "decision rule-id" of a response, "-" for no verdict.
inline std::string Verdict(const EvalResponse& r) {
  if (!r.Matched || !r.Result) return "-";
  return r.Result->Decision + " " + r.Result->RuleID;
}

}  // namespace orv::goengine::testing
