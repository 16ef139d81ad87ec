#include "cli/posture/level.h"

namespace orv::cli {

std::unique_ptr<cmdline::Command> newLevelCmd() {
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
      // Showing and setting the level needs the configuration editor and
      // the baseline pack; it lands with them.
      .run = [](cmdline::Command&, const cmdline::Args&) -> base::Status {
        return base::Failf("level: not available in this build yet");
      },
  });
}

}  // namespace orv::cli
