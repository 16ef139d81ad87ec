// The release channel (`orv channel`): channel.json in the data home, either
// stable (the default) or unstable. Both follow the release server's latest
// version; unstable only adds notes. Replaced whole; one command thread.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "cmdline/command.h"

namespace orv::cli {

std::string updateChannelPath();  // <data home>/channel.json
// "stable" or "unstable"; anything unreadable or unknown is "stable".
std::string updateReadChannel();
// Writes {"channel": name}.
[[nodiscard]] base::Status updateWriteChannel(const std::string& name);

std::unique_ptr<cmdline::Command> newChannelCmd();

}  // namespace orv::cli
