// The install plan of `init`: every starter file it will create or modify,
// every AI client it will wire with the paths each touches, the hub
// detection result, the autostart announcement, documentation links and the
// rollback line. Shown before the confirmation, printed by --dry-run and
// emitted as InitPlan JSON by --json (the desktop wizard reads those keys).
// Building a plan only reads the disk. Single-threaded.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/init/init.h"
#include "cli/init/adapters.h"
#include "cli/init/install_manifest.h"

namespace orv::cli {

struct initPlanTouchedPath {
  std::string path;  // absolute
  std::string kind;  // "create" or "modify"
  bool existed = false;
};

struct initPlanFileOp {
  std::string path;  // relative to the project
  std::string kind;  // "create", "modify", "unchanged" or "kept"
  std::string summary;
  std::string detail;
  std::string revert;
  std::string contentSample;  // the exact content the scaffold writes
};

struct initPlanAdapterOp {
  std::string name;
  std::string summary;
  std::vector<std::string> touches;
  std::string revert;
  std::vector<initPlanTouchedPath> touchedPaths;
};

struct initPlanSmartDetection {
  bool enabled = true;
  std::vector<std::string> rulesets;
  std::string summary;
};

struct initPlanAutostart {
  bool enabled = false;
  std::string platform;
  std::string revert;
};

struct initPlanDoc {
  std::string label;
  std::string url;
};

struct initPlan {
  std::string cwd;
  std::vector<initPlanFileOp> files;
  std::vector<initPlanAdapterOp> adapters;
  initPlanSmartDetection smartDetection;
  initPlanAutostart autostart;
  std::vector<initPlanDoc> docs;
  std::string rollbackCommand;
  // Not serialised: the adapter set resolved by the flow, and whether the
  // Codex preflight already ran for it.
  std::optional<initResolvedAdapterSet> resolved;
  bool preflightRan = false;
};

// The starter file rows, without those the flags switch off (not yet
// compared with the disk).
std::vector<initPlanFileOp> initPlanFileSeed(const initFlags& flags);
[[nodiscard]] base::Result<initPlan> initBuildPlanWithResolvedAdapters(
    const initFlags& flags, const std::optional<initResolvedAdapterSet>& resolved);
initPlanAdapterOp initAdapterPlanOp(const std::string& id, const std::string& summary,
                                    const std::string& project);
std::vector<initPlanTouchedPath> initAdapterTouchedPaths(const std::string& id,
                                                         const std::string& project);
// One touch per distinct absolute path, at its first position, with the
// source and summary of the last operation that listed it.
std::vector<manifestTouch> initManifestTouchSet(const std::string& project, const initPlan& plan);
// The preview text; the InitPlan JSON (two-space indent, no final newline).
std::string initRenderPlan(const initPlan& plan);
std::string initPlanJSON(const initPlan& plan);

}  // namespace orv::cli
