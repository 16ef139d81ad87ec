#include "cli/posture.h"

#include "base/fs.h"
#include "base/text.h"
#include "cli/posture/mode_state.h"
#include "cli/probes.h"
#include "config/paths.h"

namespace orv::cli {

postureFacts gatherPostureFacts(const std::string& project_dir) {
  postureFacts facts;
  facts.mode = base::ToUpper(modeReadFull().mode);
  facts.rules = countRules(project_dir).first;
  facts.daemon = config::SocketIsLive(config::ResolveDaemonSocket()) ? "running" : "stopped";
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
