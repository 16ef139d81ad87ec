// `orv level`: shows, lists or sets the guardrails strictness level, the key
// `[guardrails] level` of the project's config.toml, which evaluators apply
// to the baseline rule pack whenever they load rules. Lowering the level
// refuses to run under an AI agent; raising it or reading it runs anywhere.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/human_guard.h"
#include "cmdline/command.h"

namespace orv::cli {

// True for exactly one of the five level names (lower case).
bool levelValidate(std::string_view name);

// Sets `level = "<level>"` in [guardrails] of the file (atomic, 0644).
[[nodiscard]] base::Status writeGuardrailsLevel(const std::string& path, std::string_view level);

// Sets the store file's access and modification times to now, so evaluators
// reload their rules; never creates the file, and a failure is ignored.
void levelTriggerDaemonReload();

// The five levels with their descriptions, "* " before the level in force.
void levelList(std::ostream& out);

// "  baseline pack at this level: …" for the project's rule files at level;
// nothing when there are no rules or no baseline rules. Skipped rule files
// are reported on err.
void levelPrintPosture(std::string_view level, std::ostream& out, std::ostream& err);

// The level in force with its description, then its posture line.
void levelShow(std::ostream& out, std::ostream& err);

// The command; isAgent is the guard's actor check.
std::unique_ptr<cmdline::Command> newLevelCmd(ActorCheck isAgent);
std::unique_ptr<cmdline::Command> newLevelCmd();

}  // namespace orv::cli
