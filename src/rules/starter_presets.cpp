/*
 * Serves the built-in starter presets from a function-local static map keyed by id, built on first
 * call; each lookup copies the matching entry out.
 */
#include "rules/starter_presets.h"

#include <map>

#include "rules/internal/agent_safety_baseline.h"

namespace orv::rules {

namespace {

const std::map<std::string, StarterPreset, std::less<>>& catalog() {
  static const std::map<std::string, StarterPreset, std::less<>> presets = {
      {"agent-safety-baseline",
       {"agent-safety-baseline.rules", detail::AgentSafetyBaselineText(), true}},
  };
  return presets;
}

}  // namespace

StarterPreset StarterPresetContent(std::string_view id) {
  auto it = catalog().find(id);
  // An unknown id yields a default preset with empty texts and found false.
  if (it == catalog().end()) return {};
  return it->second;
}

}  // namespace orv::rules
