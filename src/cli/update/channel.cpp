/*
 * Implements `orv channel`. With no argument it reads channel.json and prints the current channel.
 * With one argument, or through the stable and unstable subcommands, it checks the name, records
 * it and prints a confirmation. Reading is forgiving: a file that cannot be read, parsed or
 * understood counts as "stable". Each command keeps its --json flag in a shared bool; the flag
 * parser fills it and the run lambda reads it.
 */
#include "cli/update/channel.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "cli/root.h"
#include "cli/update/context.h"
#include "config/paths.h"

namespace orv::cli {

namespace {

// Upper bound on the bytes read from channel.json, which holds one small object.
constexpr size_t kChannelFileBytes = 64 * 1024;
constexpr std::string_view kUnstableNote =
    "Note: unstable channel is not available on the CDN; using latest.";

// In text mode the unstable note sits on its own line after the channel name, and the two help
// lines follow a blank line. JSON mode prints only {"channel": name}.
void updateShowChannel(const cmdline::Command& cmd, bool json) {
  const std::string current = updateReadChannel();
  if (json) {
    cmd.Out(base::json::Write(base::json::Json{{"channel", current}}) + "\n");
    return;
  }
  cmd.Outf(
      "Current channel: {}{}\n\n"
      "  orv channel stable    — track stable releases (default)\n"
      "  orv channel unstable  — track unstable/pre-release builds (CDN: aliases to latest)\n",
      current, current == "unstable" ? "\n" + std::string(kUnstableNote) : "");
}

base::Status updateSwitchChannel(const cmdline::Command& cmd, const std::string& name, bool json) {
  // Names match exactly and case-sensitively, so "Stable" is rejected with exit status 1, nothing
  // is written, and the message is already printed before the failure returns.
  if (name != "stable" && name != "unstable") {
    cmd.Errf("orv channel: unknown channel '{}'. Valid values: stable, unstable\n", name);
    return base::Fail(newReportedError(1));
  }
  // A switch that was not recorded is no switch: the next update and notice
  // would still follow the old channel.
  if (auto st = updateWriteChannel(name); !st) return base::FailWrap(st.error(), "channel");
  // The JSON reply is the same for both channels; only the text reply differs.
  if (json) {
    cmd.Out(base::json::Write(base::json::Json{{"channel", name}, {"switched", true}}) + "\n");
  } else if (name == "unstable") {
    cmd.Outf("Switched to unstable channel.\n{}\nRun `orv update` to install the latest version.\n",
             kUnstableNote);
  } else {
    cmd.Outf(
        "Switched to {} channel (CDN latest).\nRun `orv update` to install the latest {} "
        "version.\n",
        name, name);
  }
  return base::Ok();
}

std::unique_ptr<cmdline::Command> switchSubcommand(const std::string& name) {
  // The flag set writes through the raw pointer, while the run lambda's shared_ptr copy keeps the
  // bool alive for as long as the command exists.
  auto json = std::make_shared<bool>(false);
  auto cmd = cmdline::Command::New({
      .use = name,
      .short_help = "Switch to the " + name + " channel",
      .args = cmdline::NoArgs(),
      .run = [json, name](cmdline::Command& c,
                          const cmdline::Args&) { return updateSwitchChannel(c, name, *json); },
  });
  cmd->Flags().BoolVar(json.get(), "json", false, "machine-readable JSON output");
  return cmd;
}

}  // namespace

std::string updateChannelPath() { return config::Path("channel.json"); }

std::string updateReadChannel() {
  auto text = base::ReadFileCapped(updateChannelPath(), kChannelFileBytes);
  if (!text) return "stable";
  auto doc = base::json::Parse(*text);
  if (!doc || !doc->is_object()) return "stable";
  const auto* v = base::json::Field(*doc, "channel");
  // Only the exact string "unstable" selects unstable. A missing field, a non-string or any other
  // value, such as "beta", gives "stable".
  return v != nullptr && v->is_string() && v->get<std::string>() == "unstable" ? "unstable"
                                                                               : "stable";
}

base::Status updateWriteChannel(const std::string& name) {
  // The folder is created first so the first write on a fresh machine succeeds. WriteFileAtomic
  // then replaces the file whole, so a reader sees either the old record or the new one.
  ORV_RETURN_IF_ERROR(base::MkdirAll(config::Dir(), 0755));
  base::json::OrderedJson rec;
  rec["channel"] = name;
  return base::WriteFileAtomic(updateChannelPath(), base::json::WriteIndent(rec) + "\n", 0644);
}

std::unique_ptr<cmdline::Command> newChannelCmd() {
  auto json = std::make_shared<bool>(false);
  auto cmd = cmdline::Command::New({
      .use = "channel [stable|unstable]",
      .short_help = "Show or switch the release channel (stable / unstable)",
      .long_help = "Show or switch the release channel.\n"
                   "\n"
                   "  orv channel           — show the current channel (default: stable)\n"
                   "  orv channel stable    — switch to stable (the CDN's latest)\n"
                   "  orv channel unstable  — switch to unstable (on the CDN: aliases to latest)",
      .args = cmdline::MaximumNArgs(1),
      .run = [json](cmdline::Command& c, const cmdline::Args& args) -> base::Status {
        // No argument shows the channel. One argument switches, and MaximumNArgs(1) rejects more.
        // The positional form and the subcommands both end in updateSwitchChannel with the same
        // name.
        if (args.empty()) {
          updateShowChannel(c, *json);
          return base::Ok();
        }
        return updateSwitchChannel(c, args[0], *json);
      },
  });
  cmd->Flags().BoolVar(json.get(), "json", false, "machine-readable JSON output");
  cmd->AddCommand(switchSubcommand("stable"));
  cmd->AddCommand(switchSubcommand("unstable"));
  return cmd;
}

}  // namespace orv::cli
