// The Codex adapter of `init`: orv wired natively into Codex's TOML
// configuration (hook tables and the MCP server in the global config.toml,
// a portable MCP entry in the project's .codex/config.toml) and removed
// again, every change committed as one transaction. The preflight runs
// every check of the install before `init` writes anything else.
// Single-threaded.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/codex/strict_read.h"
#include "cli/init/claude.h"

namespace orv::cli {

// The global and project config.toml, canonical and read strictly.
struct codexConfigPair {
  std::string GlobalPath;
  std::string ProjectPath;
  bool SameFile = false;
  bool HardLinked = false;  // one file under two names (only the pre-heal sees this)
  codexTOMLFile Global;
  codexTOMLFile Project;  // the global record again when SameFile
};

// Canonical paths, the same-file test, the refusal of hard-linked configs
// (unless allowHardLinked, which reports it instead), the strict reads and,
// with checkPlacement, the refusal of a span in the wrong file.
[[nodiscard]] base::Result<codexConfigPair> codexReadConfigPair(const std::string& projectRoot,
                                                                bool allowHardLinked,
                                                                bool checkPlacement);

[[nodiscard]] base::Status codexValidateManagedLayerPlacement(bool sameFile,
                                                              const codexTOMLFile& global,
                                                              const codexTOMLFile& project);

// Removes exactly recognised legacy TOML wiring from configs that carry no
// managed span yet (the first native install); the number removed.
[[nodiscard]] base::Result<int> codexPreHealLegacyTOML(const std::string& projectRoot);

[[nodiscard]] base::Status codexPreflightNativeInstall(const std::string& projectRoot,
                                                       std::string_view client);

struct codexInstallResult {
  std::string GlobalPath;
  std::string ProjectPath;  // empty unless MCP was wanted and the configs differ
  int ActiveHooks = 0;
  bool HooksFeatureOff = false;
  int Removed = 0;
};
[[nodiscard]] base::Result<codexInstallResult> codexInstallNativeTOML(
    const std::string& projectRoot, std::string_view client, const EnabledHooks& enabledHooks,
    bool mcpWanted, const std::vector<std::string>& toolGroups);

struct codexUninstallResult {
  bool GlobalChanged = false;
  bool ProjectChanged = false;
  int HooksRemoved = 0;
  bool MCPRemoved = false;
};
// On an error the results computed so far come back too.
struct codexUninstallOutcome {
  codexUninstallResult Result;
  std::optional<base::Error> Error;
};
codexUninstallOutcome codexUninstallNativeTOML(const std::string& projectRoot);

// The Codex adapter of init's dispatch; its lines go to err.
[[nodiscard]] base::Status initInstallCodexWithToggles(const std::string& projectRoot, bool desktop,
                                                       const EnabledHooks& enabledHooks,
                                                       bool mcpWanted,
                                                       const std::vector<std::string>& toolGroups,
                                                       std::ostream& err);

}  // namespace orv::cli
