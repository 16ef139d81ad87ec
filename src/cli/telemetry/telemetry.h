// `orv telemetry`: shows or changes the anonymous usage telemetry opt-in.
#pragma once

#include <memory>

#include "cmdline/command.h"

namespace orv::cli {

std::unique_ptr<cmdline::Command> newTelemetryCmd();

}  // namespace orv::cli
