/*
 * Installs the Aider adapter in a fixed order: the runtime hooks first, then the project's rules
 * directory, then .aider.conf.yml only when it is absent. Last, it prints the start instructions
 * built from the hook paths.
 */
#include "cli/init/aider.h"

#include <ostream>

#include "base/fs.h"
#include "cli/atomic_write.h"
#include "cli/init/interception.h"

namespace orv::cli {

base::Status initInstallAider(const std::string& projectRoot, std::ostream& err) {
  // If the hook install fails, it returns before any project directory is created.
  auto paths = installMultiClientRuntimeHooks("aider");
  if (!paths) return base::FailWrap(paths.error(), "aider: install runtime hooks");
  if (auto st = base::MkdirAll(base::JoinPath(projectRoot, ".brindlecot", "rules"), 0755); !st) {
    return base::FailWrap(st.error(), "aider");
  }
  // The user's file (or one written earlier) is never changed.
  const std::string config = base::JoinPath(projectRoot, ".aider.conf.yml");
  // An existing config is only reported on err and still counts as success.
  if (!base::StatPath(config, false).exists) {
    if (auto st = atomicWriteMode(config, kAiderConfig, 0644); !st) {
      return base::FailWrap(st.error(), "aider");
    }
    err << "[orv] ✓ " << config << "\n";
  } else {
    err << "[orv] " << config << " already exists — leaving it unchanged.\n";
  }
  // The hook paths are printed only after every step has succeeded.
  err << "[orv] Created shell wrapper at " << paths->shellWrapper << "\n"
      << "[orv] Created Node runtime hook at " << paths->nodeHook << "\n"
      << "[orv] Created Python runtime hook at " << paths->pythonHook << "\n"
      << "[orv] Aider adapter installed.\n"
      << "[orv] START AIDER WITH:\n"
      << "[orv]   ORV_CLIENT=aider \\\n"
      << runtimeHookStartLines(*paths, "aider");
  return base::Ok();
}

}  // namespace orv::cli
