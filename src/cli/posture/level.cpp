/*
 * Implements the level command, which shows, lists or sets the guardrails strictness level stored
 * as [guardrails] level. Setting first compares the new level's rank with the strictest level in
 * force or stored. When the new level ranks lower, the human-governance guard must pass before
 * anything is written. After the key is written atomically, the command touches the store file so
 * evaluators reload, then prints the level, its description and the baseline-pack counts at that
 * level. The description table and the rank lookup both index config::GuardrailsLevels, so that
 * list's order fixes both strictness and which description each name gets.
 */
#include "cli/posture/level.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "base/text.h"
#include "cli/atomic_write.h"
#include "cli/eval/eval.h"
#include "cli/posture/banner.h"
#include "config/keyline.h"
#include "config/paths.h"
#include "config/settings.h"
#include "guardrails/guardrails.h"

namespace orv::cli {

namespace {

// Descriptions in the order of config::GuardrailsLevels (least to most strict).
constexpr std::string_view kLevelDescriptions[] = {
    "observe only — every guardrail records to the audit log, nothing is blocked or asked",
    "catastrophic only — DENY disk-wipe / ransomware / key-theft etc.; no ASK prompts",
    "recommended default — DENY catastrophic, ASK on dual-use danger, normal coding untouched",
    "balanced + every dual-use ASK becomes a DENY (more blocking, fewer prompts)",
    "strict + extra coverage incl. confirming outbound network calls",
};
// Ties the table's length to the level list, so a level added without a description fails to
// compile and every index from levelRank stays in range.
static_assert(std::size(kLevelDescriptions) == config::GuardrailsLevels.size());

// Position from least strict (0); only for valid names.
size_t levelRank(std::string_view level) {
  // The index in the list is the strictness rank, so the list order alone decides which level
  // counts as lower.
  for (size_t i = 0; i < config::GuardrailsLevels.size(); ++i) {
    if (config::GuardrailsLevels[i] == level) return i;
  }
  // An unknown name ranks 0, the least strict, so it can never raise the bar in
  // strictestStoredRank; stored values are validated there before ranking.
  return 0;
}

std::string_view levelDescription(std::string_view level) {
  return kLevelDescriptions[levelRank(level)];
}

// The strictest level that setting a level at path could lower: the one in
// force, and the ones stored in the file the configuration services read
// and in path itself. ORV_GUARDRAILS_LEVEL and ORV_DESKTOP change only the
// first two, so an agent that sets them for its own call still cannot
// lower the stored level by "keeping" the one it pinned.
size_t strictestStoredRank(const std::string& path) {
  // Starts from the level in force, which the environment may pin, then raises it to any valid
  // stored level.
  size_t rank = levelRank(config::GuardrailsLevel());
  for (const std::string& stored : {config::configValue("guardrails", "level"),
                                    config::configValueAt(path, "guardrails", "level")}) {
    // Empty or unrecognised stored values are skipped, and max keeps the strictest: with ranks 1
    // in force, 3 in the services' file and 2 in path, the result is 3, so setting a rank-2 level
    // still needs the guard.
    if (levelValidate(stored)) rank = std::max(rank, levelRank(stored));
  }
  return rank;
}

base::Status levelSet(cmdline::Command& cmd, const std::string& level, const ActorCheck& isAgent) {
  const std::string path = bannerConfigPath();
  // Only a strictly lower rank asks the guard; re-setting the same level or raising it goes
  // straight to the write, and the guard runs before the write so a refusal changes nothing.
  if (levelRank(level) < strictestStoredRank(path)) {
    // false is the JSON-output flag here (modeSwitch passes asJSON in this place), so a refusal is
    // printed as text.
    ORV_RETURN_IF_ERROR(requireHumanGovernance(false, "lower the guardrails level to " + level,
                                               cmd.OutOrStdout(), cmd.ErrOrStderr(), isAgent));
  }
  // A failed write returns before the reload trigger and the printout, so evaluators are not poked
  // for a change that did not land.
  if (auto st = writeGuardrailsLevel(path, level); !st) {
    return base::FailWrap(st.error(), "write config");
  }
  // Runs after the write so that a reload prompted by the new timestamp reads the new level.
  levelTriggerDaemonReload();
  cmd.Outf("Guardrails level → {} — {}\n", level, levelDescription(level));
  cmd.Outf("  saved to {}; applies to the agent-safety-baseline pack on the next eval.\n", path);
  // Uses the level just set rather than re-reading the one in force, which an environment override
  // could still pin to another value.
  levelPrintPosture(level, cmd.OutOrStdout(), cmd.ErrOrStderr());
  return base::Ok();
}

}  // namespace

// Exact, case-sensitive comparison; the command lower-cases and trims its argument before calling
// this.
bool levelValidate(std::string_view name) {
  for (std::string_view l : config::GuardrailsLevels) {
    if (l == name) return true;
  }
  return false;
}

base::Status writeGuardrailsLevel(const std::string& path, std::string_view level) {
  // The level is placed between quotes as it stands; callers pass only names that levelValidate
  // accepted. The writer lambda replaces the whole file through atomicWriteMode with mode 0644.
  return config::SetConfigKeyLine(
      path, "[guardrails]", "level", fmt::format("level = \"{}\"", level),
      [](const std::string& p, std::string_view content) { return atomicWriteMode(p, content, 0644); });
}

void levelTriggerDaemonReload() {
  (void)::utimensat(AT_FDCWD, config::DBPath().c_str(), nullptr, 0);
}

void levelList(std::ostream& out) {
  const std::string current = config::GuardrailsLevel();
  out << "Guardrails strictness levels (least → most strict):\n";
  for (size_t i = 0; i < config::GuardrailsLevels.size(); ++i) {
    const std::string_view name = config::GuardrailsLevels[i];
    // {:<9} pads each name to nine columns so descriptions line up, and "* " and two blanks have
    // the same width; a level in force that matches no name marks no row.
    out << fmt::format("{}{:<9} {}\n", name == current ? "* " : "  ", name, kLevelDescriptions[i]);
  }
  out << "\n" << fmt::format("Current: {}   (set with: orv level <name>)\n", current) << std::flush;
}

void levelPrintPosture(std::string_view level, std::ostream& out, std::ostream& err) {
  // Skipped rule files are reported on err; no rules at all means no posture line.
  std::vector<db::Rule> rules = evalRulesFromFiles(false, err);
  if (rules.empty()) return;
  const guardrails::Counts c = guardrails::ActiveCounts(level, std::move(rules));
  // A value-initialised Counts is all zeros, so this equality means the loaded rules hold no
  // baseline-pack rules at this level.
  if (c == guardrails::Counts{}) return;
  out << fmt::format("  baseline pack at this level: {} DENY · {} ASK · {} LOG · {} off\n", c.block,
                     c.ask, c.log, c.disabled)
      << std::flush;
}

void levelShow(std::ostream& out, std::ostream& err) {
  // The level in force, with any environment override applied, not necessarily the stored one.
  const std::string level = config::GuardrailsLevel();
  out << fmt::format("Guardrails level: {} — {}\n", level, levelDescription(level));
  levelPrintPosture(level, out, err);
  out << std::flush;
}

std::unique_ptr<cmdline::Command> newLevelCmd(ActorCheck isAgent) {
  return cmdline::Command::New({
      .use = "level [monitor|minimal|balanced|strict|lockdown]",
      .short_help = "Show or set the guardrails strictness level",
      .long_help =
          "orv level — one dial for how strict the default guardrails are.\n"
          "\n"
          "  monitor   observe only (audit, never blocks/asks)\n"
          "  minimal   catastrophic DENYs only\n"
          "  balanced  recommended default (DENY catastrophic + ASK dual-use)\n"
          "  strict    balanced + dual-use ASK → DENY\n"
          "  lockdown  strict + extra coverage (e.g. confirm outbound network)\n"
          "\n"
          "Bare 'orv level' shows the current level. 'orv level list' lists them.\n"
          "The level is stored in config.toml [guardrails].level and applied to the\n"
          "agent-safety-baseline pack only — your own rules are never touched. It is\n"
          "ORTHOGONAL to eval-mode (on/soft/audit/off).",
      .args = cmdline::MaximumNArgs(1),
      .run = [isAgent = std::move(isAgent)](cmdline::Command& c,
                                            const cmdline::Args& args) -> base::Status {
        // No argument means show; otherwise " Strict " and "STRICT" both become "strict" before
        // matching.
        const std::string word = args.empty() ? "show" : base::ToLower(base::TrimSpace(args[0]));
        // The subcommand words are tested before level names, so list, ls, show and status can
        // never be taken as levels.
        if (word == "list" || word == "ls") {
          levelList(c.OutOrStdout());
          return base::Ok();
        }
        if (word == "show" || word == "status") {
          levelShow(c.OutOrStdout(), c.ErrOrStderr());
          return base::Ok();
        }
        if (levelValidate(word)) return levelSet(c, word, isAgent);
        // Copied into strings because base::Join takes a vector of std::string.
        std::vector<std::string> names(config::GuardrailsLevels.begin(),
                                       config::GuardrailsLevels.end());
        return base::Failf("unknown level {} — choose one of: {}", base::Quote(word),
                           base::Join(names, ", "));
      },
  });
}

// Uses the process's own actor check; the overload that takes ActorCheck lets callers supply
// another one.
std::unique_ptr<cmdline::Command> newLevelCmd() { return newLevelCmd(processActorCheck()); }

}  // namespace orv::cli
