// `orv dashboard`: how a person reaches the local dashboard — its URL, the
// access token, opening it in the browser, rotating the token and the
// stored authentication preference. Changes take effect at the next start
// of `orv serve`, and the command says so. Turning authentication off
// loosens governance (anyone on the machine could then approve an agent's
// asks), so `auth off` refuses to run under an AI agent.
#pragma once

#include <memory>
#include <string>

#include "cli/human_guard.h"
#include "cmdline/command.h"

namespace orv::cli {

// "http://127.0.0.1:5599", with "?token=<token>" when token is not empty.
// It does not follow `serve --port` or ORV_BIND.
std::string dashMakeURL(const std::string& token);

// isAgent is the human-actor guard's check for `auth off`.
std::unique_ptr<cmdline::Command> newDashboardCmd(ActorCheck isAgent);
std::unique_ptr<cmdline::Command> newDashboardCmd();

}  // namespace orv::cli
