// The process listing from /proc: a process's arguments, parent and working
// folder. A process that ends while it is read, a kernel thread and a zombie
// have no command line and are not listed.
#include "base/platform.h"
#include "base/text.h"
#include "procsweep/procsweep.h"

namespace orv::procsweep {

namespace {

std::optional<std::string> commandLine(int pid) {
  auto argv = base::ProcessCmdline(pid);
  if (!argv || argv->empty()) return std::nullopt;
  std::string cmdline = base::Join(*argv, " ");
  if (cmdline.empty()) return std::nullopt;
  return cmdline;
}

ProcInfo describe(int pid, std::string cmdline) {
  ProcInfo p;
  p.PID = pid;
  p.PPID = base::ParentPID(pid);
  p.Cmdline = std::move(cmdline);
  auto cwd = base::ProcessCwd(pid);
  if (cwd) p.Cwd = std::move(*cwd);
  return p;
}

}  // namespace

std::vector<ProcInfo> Enumerate(const CmdlineFilter& accept) {
  std::vector<ProcInfo> out;
  for (int pid : base::ListPIDs()) {
    auto cmdline = commandLine(pid);
    if (!cmdline || (accept && !accept(*cmdline))) continue;
    out.push_back(describe(pid, std::move(*cmdline)));
  }
  return out;
}

std::optional<ProcInfo> LookupProcess(int pid) {
  if (pid <= 0) return std::nullopt;
  auto cmdline = commandLine(pid);
  if (!cmdline) return std::nullopt;
  return describe(pid, std::move(*cmdline));
}

}  // namespace orv::procsweep
