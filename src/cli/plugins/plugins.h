// `orv plugins`: the plugin commands. This build has `emit`, which prints
// the install-independent plugin of a client (the download site's
// artefact) to standard output.
#pragma once

#include <iosfwd>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "cmdline/command.h"

namespace orv::cli {

// client is trimmed and lower-cased; only "opencode" is known.
[[nodiscard]] base::Status pluginsRunEmit(std::string_view client, std::ostream& out);

std::unique_ptr<cmdline::Command> newPluginsCmd();

}  // namespace orv::cli
