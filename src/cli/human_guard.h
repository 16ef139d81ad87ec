// The human-actor guard: commands that loosen or change what is enforced run
// only for a person at a real terminal, never for an AI agent through its
// shell tool. ActorIsAgent judges the process; requireHumanGovernance
// refuses the command before it does any work. There is no exemption for
// test programs (a copied binary could claim one): tests hand the guard an
// actor check of their own. Reads only the environment and the two standard
// streams; call it on the command's own thread.
#pragma once

#include <array>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::cli {

// Environment variables that mark a process started by an AI agent, in the
// order they are tested; any value other than white space counts.
inline constexpr std::array<std::string_view, 12> kAgentMarkers = {
    "ORV_CLIENT",     "CLAUDECODE",      "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_CODE_SESSION",
    "CURSOR_AGENT",   "CURSOR_AGENT_ID", "GROK_BOT",               "GROK_BOT_SESSION",
    "GROK_HOOK_EVENT", "GROK_SESSION_ID", "ANTIGRAVITY_AGENT",      "ORV_HOOK_EVENT"};

// What ActorIsAgent looks at. processActorFacts() gives the real process's:
// the environment and isatty on descriptors 0 and 1 (a stream whose state
// cannot be read is no terminal).
struct ActorFacts {
  std::function<std::optional<std::string>(const char* name)> lookupEnv;
  std::function<bool()> stdinIsTerminal;
  std::function<bool()> stdoutIsTerminal;
};
ActorFacts processActorFacts();

// True when a marker is set, or standard input or output is not a terminal.
bool ActorIsAgent(const ActorFacts& facts);
bool ActorIsAgent();

// "Does an AI agent run this command?" — ActorIsAgent unless a test says.
using ActorCheck = std::function<bool()>;
// ActorIsAgent() as an ActorCheck: what the commands use outside tests.
ActorCheck processActorCheck();

// The error the guard returns after refusing; Execute turns it into exit
// status 2 and prints nothing more.
inline constexpr base::ErrorKind humanGovernanceDenied{"agent governance mutation denied"};

// The JSON line of a refusal under --json.
inline constexpr std::string_view kHumanGovernanceDeniedJSON =
    R"({"ok":false,"decision":"deny","rule_id":"rule-protect","error":"agent governance mutation denied"})";

// No error, and nothing printed, when isAgent answers false. Otherwise the
// refusal — the JSON line on out when json is set, else on err the message
// for the action ("[orv] DENY: AI agents cannot <action>." and the terminal
// line) or, with no action, the general three-line refusal — and an error
// of kind humanGovernanceDenied, "agent governance mutation denied".
[[nodiscard]] base::Status requireHumanGovernance(bool json, std::string_view action,
                                                  std::ostream& out, std::ostream& err,
                                                  const ActorCheck& isAgent);

}  // namespace orv::cli
