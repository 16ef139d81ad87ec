// `orv update`: brings the installed program to the latest published
// version, or to an exact one (--target), the way it was installed: a
// standalone install replaces its own executable from a verified release,
// npm, pnpm and yarn installs ask their package manager, other installs
// get the manual command. The dashboard's update routes run this command
// as a child, so its lines and exit statuses are an interface.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "cli/update/context.h"
#include "cmdline/command.h"

namespace orv::cli {

struct UpdateFlags {
  bool check = false;
  bool force = false;
  bool auto_run = false;  // --auto
  std::string target;
};

[[nodiscard]] base::Status updateRun(UpdateContext& ctx, const UpdateFlags& flags);

// The latest published version from <release>/cli/latest.json (3 s), or
// the reason it could not be had.
[[nodiscard]] base::Result<std::string> updateFetchLatestVersion();
// GET with Accept: application/json; any 2xx body, else "HTTP <status>".
[[nodiscard]] base::Result<std::string> updateHTTPGetJSON(const std::string& url,
                                                          std::chrono::milliseconds timeout);

std::unique_ptr<cmdline::Command> newUpdateCmd();

}  // namespace orv::cli
