// The Codex adapter of `init`: orv wired natively into Codex's TOML
// configuration (hook tables and the MCP server in the global config.toml,
// a portable MCP entry in the project's .codex/config.toml) and removed
// again, every change committed as one transaction. The preflight runs
// every check of the install before `init` writes anything else.
// Single-threaded.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/codex/strict_read.h"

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

}  // namespace orv::cli
