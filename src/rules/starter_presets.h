// The starter presets carried inside the program: rule files installable
// like hub rulesets, the first of which (agent-safety-baseline) the project
// scaffold of `init` writes. Built once on first use; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace orv::rules {

struct StarterPreset {
  std::string filename;  // always <id>.rules
  std::string content;   // the whole rules file
  bool found = false;
};

// The preset of that id, or found false.
StarterPreset StarterPresetContent(std::string_view id);

}  // namespace orv::rules
