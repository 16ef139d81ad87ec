/*
 * Backs `orv plugins emit`, which checks the client name and writes the plugin text from
 * opencodeRenderGenericPlugin to the given stream. newPluginsCmd builds the parent command and
 * attaches emit as its subcommand.
 */
#include "cli/plugins/plugins.h"

#include <ostream>

#include "base/text.h"
#include "cli/init/opencode.h"

namespace orv::cli {

base::Status pluginsRunEmit(std::string_view client, std::ostream& out) {
  // Normalising first means " OpenCode " is accepted; an unknown name fails with the normalised,
  // quoted name and nothing is written.
  const std::string name = base::ToLower(base::TrimSpace(client));
  if (name != "opencode") {
    return base::Failf("plugins emit: unknown client {} (supported: opencode)", base::Quote(name));
  }
  out << opencodeRenderGenericPlugin();
  return base::Ok();
}

std::unique_ptr<cmdline::Command> newPluginsCmd() {
  auto cmd = cmdline::Command::New({
      .use = "plugins <subcommand>",
      .short_help = "Author, install, and manage ORV dashboard plugins",
      .long_help = "orv plugins — Plugin authoring and management\n\n"
                   "  orv plugins emit <client>   Print the install-independent plugin for a "
                   "client",
  });
  cmd->AddCommand({
      .use = "emit <client>",
      .short_help = "Print the install-independent (CDN/PATH) plugin for a client to stdout",
      .long_help = "Render the canonical, install-independent plugin for the given client and "
                   "print it to standard output.\n\nThe output resolves `orv` from PATH — no "
                   "absolute path or environment is baked in — so it is the artefact the "
                   "distribution download site serves.\n\nSupported clients: opencode",
      .example = "  orv plugins emit opencode > orv-governance.js",
      .args = cmdline::ExactArgs(1),
      .run = [](cmdline::Command& c, const cmdline::Args& args) -> base::Status {
        // ExactArgs(1) has already checked the count, so at(0) exists; the text goes to the
        // command's output stream, standard output unless another is set.
        return pluginsRunEmit(args.at(0), c.OutOrStdout());
      },
  });
  return cmd;
}

}  // namespace orv::cli
