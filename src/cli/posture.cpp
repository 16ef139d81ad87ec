#include "cli/posture.h"

#include "base/fs.h"
#include "base/text.h"
#include "cli/probes.h"

namespace orv::cli {

postureFacts gatherPostureFacts(const std::string& project_dir) {
  postureFacts facts;
  // The stored word, as `status` shows it; a word the card does not know reads ON.
  const std::string mode = readModeState();
  facts.mode = mode == "soft" || mode == "audit" || mode == "off" ? base::ToUpper(mode) : "ON";
  facts.rules = countRules(project_dir).first;
  facts.daemon = probeDaemon(false).first ? "running" : "stopped";
  return facts;
}

base::Status showPostureCard(cmdline::Command& cmd, const cmdline::Args&) {
  const std::string cwd = base::CurrentDir();
  if (findRulesDir(cwd).empty()) {
    cmd.Err("orv: not initialized in this project\nRun: orv init\n");
    return base::Fail(base::Error(""));  // already reported: exit 1, nothing more printed
  }
  const postureFacts facts = gatherPostureFacts(cwd);
  cmd.Outf("orv  mode:{}  rules:{}  daemon:{}\n", facts.mode, facts.rules, facts.daemon);
  cmd.Out("Run `orv status` for full details, `orv --help` for commands.\n");
  return base::Ok();
}

}  // namespace orv::cli
