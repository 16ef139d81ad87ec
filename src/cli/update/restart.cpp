#include "cli/update/restart.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/fs.h"
#include "base/platform.h"
#include "base/text.h"
#include "config/paths.h"
#include "config/serve_owner.h"
#include "lifecycle/lifecycle.h"

namespace orv::cli {

namespace {

constexpr auto kStopPoll = std::chrono::milliseconds(100);
constexpr auto kStopWait = std::chrono::seconds(5);
// The PID file holds a decimal number; anything longer is not ours.
constexpr size_t kPidFileBytes = 64;
constexpr size_t kOwnerFileBytes = 64 * 1024;

// The log of a restarted service: it prints its dashboard URL, token
// included, so only the owner may read it. An older log made readable to
// others is tightened too.
std::string openServeLog() {
  const std::string path = base::JoinPath(config::Home(), ".brindlecot", "serve.log");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return "";
  const bool tight = ::fchmod(fd, 0600) == 0;
  ::close(fd);
  return tight ? path : "";
}

}  // namespace

std::string updateServePidPath() { return config::ServePidPath(); }

bool procAlive(int64_t pid) { return lifecycle::OwnerStillAlive(pid, "", ""); }

ServeLookup updateLookupServe() {
  ServeLookup found;
  auto text = base::ReadFileCapped(updateServePidPath(), kPidFileBytes);
  if (!text) return found;
  // The first line is the process id; a "port=" line may follow.
  const std::string_view trimmed = base::TrimSpace(*text);
  int64_t pid = 0;
  if (!base::ParseInt(base::TrimSpace(trimmed.substr(0, trimmed.find('\n'))), &pid) || pid <= 0) {
    return found;
  }
  found.pid = pid;
  found.alive = procAlive(pid);
  if (!found.alive) return found;
  auto owner_text = base::ReadFileCapped(config::ServeOwnerPath(), kOwnerFileBytes);
  if (!owner_text) return found;
  auto owner = config::DecodeServeOwnerRecord(*owner_text);
  if (!owner || owner->Pid != pid || owner->StartToken.empty() || owner->Executable.empty()) {
    return found;
  }
  if (lifecycle::OwnerStillAlive(pid, owner->StartToken, owner->Executable)) {
    found.proof = ServeProof{.pid = pid, .start_token = owner->StartToken};
    // The service finds its project from its working folder: started from
    // wherever the update runs, it would serve another one.
    if (auto dir = base::ProcessCwd(static_cast<int>(pid)); dir && base::IsDir(*dir)) {
      found.proof->dir = *dir;
    }
  }
  return found;
}

void updateNoteServe(UpdateContext& ctx) {
  if (ctx.serve_noted) return;
  ctx.serve_noted = true;
  const ServeLookup found = updateLookupServe();
  ctx.serve = found.proof;
  if (found.alive && !found.proof) ctx.serve_unconfirmed_pid = found.pid;
}

void updateRestartServeIfRunning(UpdateContext& ctx, const std::string& exec_path) {
  updateNoteServe(ctx);
  if (ctx.serve_unconfirmed_pid > 0) {
    ctx.Err(fmt::format(
        "[orv] Dashboard not restarted: process {} named by the serve PID file is not confirmed "
        "as the orv dashboard by servd.owner.json.\n",
        ctx.serve_unconfirmed_pid));
    return;
  }
  if (!ctx.serve) return;
  const ServeProof proof = *ctx.serve;
  // The same process as when the update began: its pid and start token.
  if (!lifecycle::OwnerStillAlive(proof.pid, proof.start_token, "")) return;
  const std::string exe = exec_path.empty() ? updateExecPath() : exec_path;
  ctx.Err("[orv] Restarting orv dashboard with updated binary...\n");
  if (::kill(static_cast<pid_t>(proof.pid), SIGKILL) != 0 && errno != ESRCH) {
    const base::Error why = base::ErrnoError("kill", errno);
    ctx.Err(
        fmt::format("[orv] Could not stop the dashboard (pid {}): {}\n", proof.pid, why.message()));
    return;
  }
  const auto until = std::chrono::steady_clock::now() + kStopWait;
  while (lifecycle::OwnerStillAlive(proof.pid, proof.start_token, "") &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(kStopPoll);
  }
  ctx.serve.reset();
  // A working folder removed meanwhile: the start goes ahead from here.
  const std::string dir = base::IsDir(proof.dir) ? proof.dir : "";
  auto started =
      base::SpawnDetached({.argv = {exe, "serve"}, .dir = dir, .log_path = openServeLog()});
  if (started) {
    ctx.Err("[orv] Dashboard restarted.\n");
  } else {
    ctx.Err(fmt::format(
        "[orv] Could not start the dashboard again: {}\n[orv] Start it with: orv serve\n",
        started.error().message()));
  }
}

}  // namespace orv::cli
