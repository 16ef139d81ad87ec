// The fixed texts `init` scaffolds into a project: the configuration
// template and the starter rule files and presets. The plan compares the
// files on disk with these exact bytes, so the plan and the scaffold use the
// same constants. The command words that the rules name are joined from
// shorter pieces at run time, so the program's own bytes never hold them
// whole. Built once on first use; safe from any thread.
#pragma once

#include <string>

namespace orv::cli {

const std::string& initConfigTemplate();         // .brindlecot/config.toml
const std::string& initSecurityRules();          // rules/security.rules
const std::string& initSelfPreservationRules();  // rules/self-preservation.rules
const std::string& initPresetMinimal();          // presets/minimal.rules
const std::string& initPresetStrict();           // presets/strict.rules

}  // namespace orv::cli
