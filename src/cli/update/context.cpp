/*
 * Builds the update context from a command's streams, the running executable and the built-in
 * version, and supplies small text helpers for update messages. Out and Err flush after every
 * write so progress appears before a long step.
 */
#include "cli/update/context.h"

#include <ostream>

#include "base/platform.h"
#include "config/paths.h"
#include "orv/build_info.h"
#include "update/release.h"

namespace orv::cli {

void UpdateContext::Out(std::string_view text) const {
  *out << text;
  out->flush();
}

void UpdateContext::Err(std::string_view text) const {
  *err << text;
  err->flush();
}

UpdateContext updateProcessContext(const cmdline::Command& cmd) {
  UpdateContext ctx;
  ctx.out = &cmd.OutOrStdout();
  ctx.err = &cmd.ErrOrStderr();
  ctx.exec_path = updateExecPath();
  ctx.running_version = build::kVersion;
  return ctx;
}

// When the system cannot report the executable's path, config::ORVBinary stands in.
std::string updateExecPath() {
  std::string self = base::SelfExecutable();
  return self.empty() ? config::ORVBinary() : self;
}

std::string updateClip(std::string_view text, size_t n) {
  // An n past the end gives the whole text: clipping "abc" to 10 gives "abc".
  return std::string(text.substr(0, std::min(n, text.size())));
}

std::string updateOrUnknownParen(std::string_view text) {
  return text.empty() ? "(unknown)" : std::string(text);
}

std::string updateReinstallHint() {
  const std::string site = update::InstallerSiteURL();
  if (site.empty()) return "reinstall with the installer orv came from";
  return "download and run the installer from " + site;
}

}  // namespace orv::cli
