// The writing half of `init`: creates the project's .brindlecot folder with
// its configuration, starter rules and presets (keeping a user's customised
// starter unless --force, which backs it up first), optionally deletes the
// rule store, wires the AI clients one by one, adds the autopilot line to
// .gitignore, seeds the rule store from the new rule files and records every
// touched file in the install manifest. Works in the current working folder;
// single-threaded.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/init/init.h"
#include "cli/init/plan.h"

namespace orv::cli {

inline constexpr std::string_view kInitAutopilotIgnoreLine = ".brindlecot/rules/autopilot.rules";

[[nodiscard]] base::Status initScaffold(const cmdline::Args& args, const initFlags& flags,
                                        const initPlan& plan, initIO& io);
// "created", "unchanged", "kept" or "reset".
[[nodiscard]] base::Result<std::string> initWriteScaffoldFile(const std::string& path,
                                                              std::string_view content,
                                                              bool force);
// Adds the autopilot line unless a line (trimmed) already says it; prints
// "Updated: .gitignore (added autopilot.rules)" on out when it did.
[[nodiscard]] base::Status initEnsureGitignore(const std::string& project, std::ostream& out);
// Inserts the rules of defaultRulesDir that the store does not hold yet;
// every failure is silent.
void initSeedRulesDB(const std::string& project, std::ostream& out, std::ostream& err);

}  // namespace orv::cli
