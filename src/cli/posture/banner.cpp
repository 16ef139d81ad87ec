#include "cli/posture/banner.h"

namespace orv::cli {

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
      // The switch itself reads and edits config.toml; it lands with the
      // configuration key editor.
      .run = [](cmdline::Command&, const cmdline::Args&) -> base::Status {
        return base::Failf("banner: not available in this build yet");
      },
  });
}

}  // namespace orv::cli
