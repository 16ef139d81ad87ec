// The governance mode switches: `orv mode [on|soft|audit|off]` and its
// shortcuts `on`, `soft`, `audit-mode` and `off`, which write the mode record
// (mode_state.h) that every evaluator reads at its next tool call. Switches
// that loosen enforcement refuse to run under an AI agent; `on` and reading
// the mode run anywhere.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/human_guard.h"
#include "cmdline/command.h"

namespace orv::cli {

// Milliseconds of a --for value: digits, optional blanks, then an optional
// unit s (the default), m, h or d in either case. nullopt for anything else,
// for 0, and for a value whose milliseconds do not fit in 64 bits.
std::optional<int64_t> modeParseDuration(std::string_view text);

// The instant as local time of day, "HH:MM" on the 24-hour clock.
std::string modeFmtRearm(int64_t unixMillis);

// Sets the mode (one of the four lower-case words; not checked here): with
// forText (ignored for "on") the record re-arms to on after that long. Writes
// the record with setBy "cli", then prints it (asJSON) or the confirmation
// on out. A bad --for value, or one that would put the re-arm past the end
// of 64-bit time, fails with the invalid-value message and writes nothing.
[[nodiscard]] base::Status modeFlip(std::string_view mode, std::string_view forText,
                                    std::string_view reason, bool asJSON, std::ostream& out);

// Prints the effective record (asJSON) or "ORV: <MODE>" with its re-arm
// time. Never fails.
base::Status modeShow(bool asJSON, std::ostream& out);

// The commands; isAgent is the guard's actor check.
std::unique_ptr<cmdline::Command> newModeCmd(ActorCheck isAgent);
std::unique_ptr<cmdline::Command> newOnCmd(ActorCheck isAgent);
std::unique_ptr<cmdline::Command> newOffCmd(ActorCheck isAgent);
std::unique_ptr<cmdline::Command> newSoftCmd(ActorCheck isAgent);
std::unique_ptr<cmdline::Command> newAuditModeCmd(ActorCheck isAgent);
// The same with the process's own actor check (ActorIsAgent).
std::unique_ptr<cmdline::Command> newModeCmd();
std::unique_ptr<cmdline::Command> newOnCmd();
std::unique_ptr<cmdline::Command> newOffCmd();
std::unique_ptr<cmdline::Command> newSoftCmd();
std::unique_ptr<cmdline::Command> newAuditModeCmd();

}  // namespace orv::cli
