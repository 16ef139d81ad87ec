/*
 * Builds the telemetry command: a shared flag struct is filled by the --enable and --disable
 * options and read, after parsing, by the run callback, which passes it with standard output to
 * config::RunTelemetry.
 */
#include "cli/telemetry/telemetry.h"

#include "config/telemetry.h"

namespace orv::cli {

std::unique_ptr<cmdline::Command> newTelemetryCmd() {
  auto flags = std::make_shared<config::TelemetryFlags>();
  auto cmd = cmdline::Command::New({
      .use = std::string(config::kTelemetryUse),
      .short_help = std::string(config::kTelemetryShort),
      .long_help = std::string(config::kTelemetryLong),
      .args = cmdline::NoArgs(),
      .run = [flags](cmdline::Command& c, const cmdline::Args&) -> base::Status {
        return config::RunTelemetry(*flags, c.OutOrStdout());
      },
  });
  cmd->Flags().BoolVar(&flags->enable, "enable", false, config::kTelemetryEnableHelp);
  cmd->Flags().BoolVar(&flags->disable, "disable", false, config::kTelemetryDisableHelp);
  return cmd;
}

}  // namespace orv::cli
