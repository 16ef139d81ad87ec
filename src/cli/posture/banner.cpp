/*
 * Reads and switches the session-start banner setting. bannerConfigPath picks the config.toml.
 * bannerReadEnabled scans that file for the [hook] session_banner line, unless the
 * ORV_SESSION_BANNER pin decides. bannerWrite sets that line through config::SetConfigKeyLine with
 * an atomic write. bannerRun, which newBannerCmd wires up, uses these for status, on and off, and
 * warns when the environment pin would mask a change.
 */
#include "cli/posture/banner.h"

#include <fmt/format.h>

#include "base/fs.h"
#include "base/platform.h"
#include "base/text.h"
#include "cli/atomic_write.h"
#include "cli/probes.h"
#include "config/keyline.h"
#include "config/paths.h"

namespace orv::cli {

namespace {

// The most of config.toml the banner switch is looked for in.
constexpr size_t kMaxConfigBytes = 16 << 20;

// ORV_SESSION_BANNER when it pins the banner ("0" or "1"), else empty.
std::string bannerEnvPin() {
  // Any other value, such as "true" or empty, is no pin and leaves the file in charge.
  std::string v = base::Getenv("ORV_SESSION_BANNER");
  return v == "0" || v == "1" ? v : "";
}

base::Status bannerRun(cmdline::Command& cmd, const cmdline::Args& args) {
  // No argument means status, and the action is lower-cased, so ON works like on.
  const std::string action = args.empty() ? "status" : base::ToLower(args[0]);
  const std::string path = bannerConfigPath();
  const std::string pin = bannerEnvPin();
  if (action == "status") {
    cmd.Outf("SessionStart banner: {}\n", bannerReadEnabled(path) ? "on" : "off");
    if (!pin.empty()) {
      cmd.Outf("  (pinned by ORV_SESSION_BANNER={} — env overrides config.toml)\n", pin);
    }
    cmd.Out("  Config: .brindlecot/config.toml → [hook] session_banner\n"
            "  Toggle: orv banner on | orv banner off\n");
    return base::Ok();
  }
  if (action != "on" && action != "off") {
    return base::Failf("orv banner: unknown action '{}'. Use 'on', 'off', or 'status'.", action);
  }
  const bool enable = action == "on";
  if (auto st = bannerWrite(path, enable); !st) {
    return base::Fail(base::WrapText(
        st.error(), "orv banner: failed to write config — " + st.error().message()));
  }
  cmd.Outf("SessionStart banner {} (takes effect next session).\n", enable ? "enabled" : "disabled");
  // The warning fires only when the pin opposes the new setting: enabling under pin 0, or
  // disabling under pin 1.
  if (pin == (enable ? "0" : "1")) {
    cmd.Outf("  ⚠ ORV_SESSION_BANNER={} is set and overrides config.toml; unset it for this change "
             "to take effect.\n",
             pin);
  }
  return base::Ok();
}

}  // namespace

std::string bannerConfigPath() {
  const std::string cwd = base::CurrentDir();
  // Without a working folder the data-home config.toml is used. Otherwise an existing file found
  // upward wins over the folder's own .brindlecot/config.toml, which may not exist yet.
  if (cwd.empty()) return config::Path("config.toml");
  if (std::string found = findConfigFile(cwd); !found.empty()) return found;
  return base::JoinPath(cwd, ".brindlecot", "config.toml");
}

std::string bannerParseTomlBool(std::string_view line) {
  const size_t eq = line.find('=');
  std::string_view v = eq == std::string_view::npos ? "" : line.substr(eq + 1);
  // For session_banner = "False" the value is "False", its quotes are cut and it is lower-cased to
  // false; a line without = yields an empty string.
  v = base::TrimSpace(base::Trim(base::TrimSpace(v), "\"'"));
  return base::ToLower(v);
}

bool bannerReadEnabled(const std::string& path) {
  if (const std::string pin = bannerEnvPin(); !pin.empty()) return pin == "1";
  // Only a regular file: a FIFO or device in its place reads as no file
  // instead of holding the command in read().
  auto text = base::ReadRegularFileCapped(path, kMaxConfigBytes);
  // An unreadable file counts as banner on, matching the default.
  if (!text) return true;
  bool enabled = true;
  bool inHook = false;
  for (const std::string& raw : base::Split(*text, "\n")) {
    const std::string_view line = base::TrimSpace(raw);
    // Any section header resets inHook, so a session_banner line in another section is ignored. A
    // later line overrides an earlier one, and only the exact value false turns the banner off.
    if (line.starts_with("[") && line.ends_with("]")) {
      inHook = line == "[hook]";
    } else if (inHook && line.starts_with("session_banner")) {
      enabled = bannerParseTomlBool(line) != "false";
    }
  }
  return enabled;
}

base::Status bannerWrite(const std::string& path, bool enabled) {
  // The key is set inside [hook] by the shared key-line editor, which is handed an atomic 0644
  // writer to save the file.
  return config::SetConfigKeyLine(
      path, "[hook]", "session_banner",
      std::string("session_banner = ") + (enabled ? "true" : "false"),
      [](const std::string& p, std::string_view content) { return atomicWriteMode(p, content, 0644); });
}

std::unique_ptr<cmdline::Command> newBannerCmd() {
  return cmdline::Command::New({
      .use = "banner [on|off|status]",
      .short_help = "Toggle the SessionStart banner ([hook] session_banner)",
      .long_help =
          "Toggle the SessionStart banner (active-rule count + dashboard link) that\n"
          "`orv hook session-start` prints at the top of every session. Flips\n"
          "[hook] session_banner in .brindlecot/config.toml — the same setting the\n"
          "dashboard toggle and the ORV_SESSION_BANNER env var control.\n"
          "\n"
          "  orv banner            — show current state\n"
          "  orv banner status     — show current state\n"
          "  orv banner on         — enable the banner\n"
          "  orv banner off        — disable the banner",
      .args = cmdline::MaximumNArgs(1),
      .run = bannerRun,
  });
}

}  // namespace orv::cli
