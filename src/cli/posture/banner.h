// `orv banner`: shows or switches the session-start banner.
#pragma once

#include <memory>

#include "cmdline/command.h"

namespace orv::cli {

std::unique_ptr<cmdline::Command> newBannerCmd();

}  // namespace orv::cli
