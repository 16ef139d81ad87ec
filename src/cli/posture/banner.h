// `orv banner`: shows or switches the session-start banner, the key
// `[hook] session_banner` of the project's config.toml (ORV_SESSION_BANNER
// pins it either way). Reads the environment, the working folder and the
// file at each call.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cmdline/command.h"

namespace orv::cli {

// The config.toml that `banner` and `level` edit: the nearest existing
// .brindlecot/config.toml at or above the working folder, else the working
// folder's .brindlecot/config.toml (which need not exist), else the data
// home's config.toml when the working folder is unknown.
std::string bannerConfigPath();

// The value of a trimmed `key = value` line: the text after the first "=",
// trimmed, quotes cut from both ends, trimmed again and lower-cased.
std::string bannerParseTomlBool(std::string_view line);

// Whether the banner is on: ORV_SESSION_BANNER "0" or "1" when so set; else
// the last session_banner line of a [hook] section in the file, off only
// for the value false; on when the file cannot be read or has no such line.
bool bannerReadEnabled(const std::string& path);

// Sets `session_banner = true|false` in [hook] of the file (atomic, 0644).
[[nodiscard]] base::Status bannerWrite(const std::string& path, bool enabled);

std::unique_ptr<cmdline::Command> newBannerCmd();

}  // namespace orv::cli
