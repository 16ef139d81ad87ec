/*
 * Implements the governance mode command and its four argument-less shortcuts, which share one
 * flag set and one switch path. Every switch goes through modeSwitch, which runs the
 * human-governance guard for any mode other than on and then calls modeFlip. modeFlip turns --for
 * into a re-arm time, writes the record through modeWriteState and prints either JSON or a
 * confirmation line. Flags live in a shared_ptr that both the run lambda and the flag bindings
 * refer to, so values parsed from the command line are present when run executes. Bare mode reads
 * the effective record and prints it.
 */
#include "cli/posture/mode.h"

#include <time.h>

#include <ostream>

#include <fmt/format.h>

#include "base/text.h"
#include "base/time.h"
#include "cli/posture/mode_state.h"

namespace orv::cli {

namespace {

// Filled by flag parsing before run is called; one instance per command, never shared between
// commands.
struct modeFlags {
  std::string forText;
  std::string reason;
  bool asJSON = false;
};

// ASCII-only tests that do not depend on the locale; the space test covers the six C whitespace
// characters.
bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }
bool isASCIISpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Binds the flags to fields of f, so f must live as long as cmd; the callers keep it alive in a
// shared_ptr captured by the command's run lambda.
void modeAddFlags(cmdline::Command& cmd, modeFlags* f) {
  cmd.Flags().StringVar(&f->forText, "for", "", "Duration: 30s|15m|1h|2d — auto-rearm to On");
  cmd.Flags().StringVar(&f->reason, "reason", "", "Attach a note to the state file");
  cmd.Flags().BoolVar(&f->asJSON, "json", false, "machine-readable JSON output");
}

// Runs the switch to mode: the guard first when it loosens enforcement, so
// an agent's refusal leaves everything as it was.
base::Status modeSwitch(cmdline::Command& cmd, std::string_view mode, const modeFlags& f,
                        const ActorCheck& isAgent) {
  // Every mode but on, including any word a caller failed to validate, has to pass the guard.
  if (mode != "on") {
    ORV_RETURN_IF_ERROR(requireHumanGovernance(
        f.asJSON, "change the governance mode to " + std::string(mode), cmd.OutOrStdout(),
        cmd.ErrOrStderr(), isAgent));
  }
  return modeFlip(mode, f.forText, f.reason, f.asJSON, cmd.OutOrStdout());
}

// One of the shortcut commands, which take no arguments.
std::unique_ptr<cmdline::Command> newModeShortcutCmd(cmdline::CommandSpec spec, std::string mode,
                                                     ActorCheck isAgent) {
  // Shared so the run lambda and the flag bindings made after New refer to one object for the
  // command's whole life.
  auto flags = std::make_shared<modeFlags>();
  // Overrides whatever args the spec carried, so a shortcut rejects any positional argument.
  spec.args = cmdline::NoArgs();
  spec.run = [flags, mode, isAgent = std::move(isAgent)](cmdline::Command& c,
                                                         const cmdline::Args&) -> base::Status {
    return modeSwitch(c, mode, *flags, isAgent);
  };
  auto cmd = cmdline::Command::New(std::move(spec));
  modeAddFlags(*cmd, flags.get());
  return cmd;
}

}  // namespace

std::optional<int64_t> modeParseDuration(std::string_view text) {
  const std::string_view s = base::TrimSpace(text);
  size_t i = 0;
  while (i < s.size() && isASCIIDigit(s[i])) ++i;
  // A value must start with a digit, so a sign, a blank after trimming or a bare unit fails here.
  if (i == 0) return std::nullopt;
  const std::string_view digits = s.substr(0, i);
  while (i < s.size() && isASCIISpace(s[i])) ++i;
  // Seconds are the default: "90" gives 90 000 ms, and "12 m" gives 12 × 60 000 = 720 000 ms.
  int64_t unit = 1000;
  if (i < s.size()) {
    // Exactly one character may remain, so "1h30m" and "5 min" fail; trailing blanks were already
    // trimmed, so "15m " passes.
    if (i + 1 != s.size()) return std::nullopt;
    switch (s[i]) {
      case 's': case 'S': unit = 1000; break;
      case 'm': case 'M': unit = 60'000; break;
      case 'h': case 'H': unit = 3'600'000; break;
      case 'd': case 'D': unit = 86'400'000; break;
      default: return std::nullopt;
    }
  }
  int64_t n = 0;
  // Zero is refused, so --for=0s cannot produce a re-arm time equal to now; a failed parse is
  // refused the same way.
  if (!base::ParseInt(digits, &n) || n == 0) return std::nullopt;
  int64_t ms = 0;
  // Catches products beyond 64 bits, for instance a day count with more than about twelve digits.
  if (__builtin_mul_overflow(n, unit, &ms)) return std::nullopt;
  return ms;
}

std::string modeFmtRearm(int64_t unixMillis) {
  // Sub-second milliseconds are dropped and the minute is truncated, so 09:41:59.9 prints as
  // 09:41.
  const time_t secs = static_cast<time_t>(unixMillis / 1000);
  struct tm local {};
  if (::localtime_r(&secs, &local) == nullptr) return "??:??";
  return fmt::format("{:02}:{:02}", local.tm_hour, local.tm_min);
}

base::Status modeFlip(std::string_view mode, std::string_view forText, std::string_view reason,
                      bool asJSON, std::ostream& out) {
  const int64_t now = base::UnixMillis(base::Now());
  // 0 means no re-arm; it stays 0 for on or for an empty --for.
  int64_t rearmAt = 0;
  // For on, --for is ignored entirely, not even parsed, so a bad value with on still succeeds.
  if (mode != "on" && !forText.empty()) {
    const std::optional<int64_t> ms = modeParseDuration(forText);
    // A re-arm time past the end of 64-bit milliseconds would wrap into the
    // past (or below zero, where it never re-arms): refused like any bad value.
    if (!ms || __builtin_add_overflow(now, *ms, &rearmAt)) {
      return base::Failf(
          "orv {}: invalid --for value '{}'.\nExamples: --for=30s, --for=15m, --for=1h, --for=2d.",
          mode, forText);
    }
  }
  // The fields are gathered once, so the stored record and the JSON printed afterwards carry the
  // same timestamp and re-arm time.
  const orv::mode::State rec{.mode = std::string(mode),
                           .setAt = now,
                           .rearmAt = rearmAt,
                           .setBy = "cli",
                           .reason = std::string(reason)};
  if (auto st = modeWriteState(rec.mode, rec.setAt, rec.rearmAt, rec.setBy, rec.reason); !st) {
    return base::FailWrap(st.error(), "mode");
  }
  if (asJSON) {
    out << orv::mode::StateJSON(rec) << std::flush;
    return base::Ok();
  }
  // The suffix appears only when a re-arm time was set, for example " until 14:05".
  const std::string until = rearmAt != 0 ? " until " + modeFmtRearm(rearmAt) : "";
  if (mode == "on") {
    out << "ORV: ON - normal evaluation resumed.\n";
  } else if (mode == "off") {
    out << "ORV: OFF - evaluator short-circuiting to allow" << until << ".\n"
        << "  Re-enable enforcement: orv on\n";
  } else if (mode == "soft") {
    out << "ORV: SOFT - blocks downgraded to prompts, prompts downgraded to logs" << until << ".\n"
        << "  Re-enable strict enforcement: orv on\n";
  } else {
    // Any mode other than on, off and soft reaches this branch; callers pass only the four words,
    // so here it is audit.
    out << "ORV: AUDIT - rules logged, nothing blocked or prompted" << until << ".\n"
        << "  Re-enable enforcement: orv on\n";
  }
  out << std::flush;
  return base::Ok();
}

base::Status modeShow(bool asJSON, std::ostream& out) {
  const orv::mode::State s = orv::mode::ReadState();
  if (asJSON) {
    out << orv::mode::StateJSON(s) << std::flush;
    return base::Ok();
  }
  std::string tail;
  // A re-arm time is shown only while the mode is not on, because on has nothing to return to.
  if (s.rearmAt != 0 && s.mode != "on") tail = " (rearms On at " + modeFmtRearm(s.rearmAt) + ")";
  out << "ORV: " << base::ToUpper(s.mode) << tail << "\n" << std::flush;
  return base::Ok();
}

std::unique_ptr<cmdline::Command> newModeCmd(ActorCheck isAgent) {
  auto flags = std::make_shared<modeFlags>();
  auto cmd = cmdline::Command::New({
      .use = "mode [on|soft|audit|off]",
      .short_help = "Read or set the governance mode (on/soft/audit/off)",
      .long_help =
          "One-shot governance mode switches. Writes ~/.brindlecot/mode-state.json,\n"
          "which the daemon's evaluator mtime-watches, so flips take effect on the\n"
          "next tool call without a daemon restart. Bare `orv mode` prints the\n"
          "current effective mode.\n"
          "\n"
          "  on    — normal evaluation (default).\n"
          "  soft  — non-blocking: block→ask, ask→log.\n"
          "  audit — keep matching, downgrade enforcement to logs.\n"
          "  off   — short-circuit to allow before any rule runs.",
      .args = cmdline::MaximumNArgs(1),
      .run = [flags, isAgent = std::move(isAgent)](cmdline::Command& c,
                                                   const cmdline::Args& args) -> base::Status {
        // No argument shows the mode, and --json is honoured there too.
        if (args.empty()) return modeShow(flags->asJSON, c.OutOrStdout());
        // Lower-cased but not trimmed, unlike the level command; the error message quotes the
        // argument as typed.
        const std::string mode = base::ToLower(args[0]);
        if (mode != "on" && mode != "off" && mode != "soft" && mode != "audit") {
          return base::Failf("mode: unknown mode '{}'. Use one of: on, soft, audit, off", args[0]);
        }
        return modeSwitch(c, mode, *flags, isAgent);
      },
  });
  // Flags are bound after New because they need the created command's flag set.
  modeAddFlags(*cmd, flags.get());
  return cmd;
}

std::unique_ptr<cmdline::Command> newOnCmd(ActorCheck isAgent) {
  return newModeShortcutCmd({.use = "on", .short_help = "Resume normal evaluation (mode → on)"},
                            "on", std::move(isAgent));
}

std::unique_ptr<cmdline::Command> newOffCmd(ActorCheck isAgent) {
  return newModeShortcutCmd(
      {.use = "off", .short_help = "Short-circuit to allow before any rule runs (mode → off)"},
      "off", std::move(isAgent));
}

std::unique_ptr<cmdline::Command> newSoftCmd(ActorCheck isAgent) {
  return newModeShortcutCmd(
      {.use = "soft",
       .short_help = "Non-blocking enforcement: block→ask, ask→log (mode → soft)",
       .aliases = {"soft-mode"}},
      "soft", std::move(isAgent));
}

// The command is named audit-mode while the word it writes is audit.
std::unique_ptr<cmdline::Command> newAuditModeCmd(ActorCheck isAgent) {
  return newModeShortcutCmd(
      {.use = "audit-mode",
       .short_help = "Keep matching but downgrade enforcement to logs (mode → audit)",
       .aliases = {"audit-only"}},
      "audit", std::move(isAgent));
}

// Each overload without an argument uses the process's own actor check.
std::unique_ptr<cmdline::Command> newModeCmd() { return newModeCmd(processActorCheck()); }
std::unique_ptr<cmdline::Command> newOnCmd() { return newOnCmd(processActorCheck()); }
std::unique_ptr<cmdline::Command> newOffCmd() { return newOffCmd(processActorCheck()); }
std::unique_ptr<cmdline::Command> newSoftCmd() { return newSoftCmd(processActorCheck()); }
std::unique_ptr<cmdline::Command> newAuditModeCmd() {
  return newAuditModeCmd(processActorCheck());
}

}  // namespace orv::cli
