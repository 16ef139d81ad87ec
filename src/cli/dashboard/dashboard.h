// `orv dashboard`: how a person reaches the local dashboard — its URL, the
// access token, opening it in the browser, rotating the token and the
// stored authentication preference. Changes take effect at the next start
// of `orv serve`, and the command says so.
#pragma once

#include <memory>
#include <string>

#include "cmdline/command.h"

namespace orv::cli {

// "http://127.0.0.1:5599", with "?token=<token>" when token is not empty.
// It does not follow `serve --port` or ORV_BIND.
std::string dashMakeURL(const std::string& token);

std::unique_ptr<cmdline::Command> newDashboardCmd();

}  // namespace orv::cli
