#include "cli/codex/install.h"

#include "base/text.h"
#include "cli/codex/commit.h"
#include "cli/codex/journal.h"
#include "cli/codex/legacy_artifacts.h"
#include "cli/codex/legacy_toml.h"
#include "cli/codex/recovery.h"
#include "cli/codex/plugin_conflict.h"
#include "cli/init/orv_command_spec.h"

namespace orv::cli {

namespace {

// The bytes with the given span cut out (nothing when it was not found).
std::string cutSpan(std::string_view data, const codexManagedSpan& span) {
  if (!span.Found) return std::string(data);
  return codexRemoveRanges(data, {span});
}

}  // namespace

base::Status codexValidateManagedLayerPlacement(bool sameFile, const codexTOMLFile& global,
                                                const codexTOMLFile& project) {
  if (sameFile) return base::Ok();
  if (global.Project.Found) {
    return base::Failf("project-managed ORV span is in the global Codex config {}; refusing "
                       "wrong-layer mutation",
                       global.Path);
  }
  if (project.Global.Found) {
    return base::Failf("global-managed ORV span is in the project Codex config {}; refusing "
                       "wrong-layer mutation",
                       project.Path);
  }
  return base::Ok();
}

base::Result<codexConfigPair> codexReadConfigPair(const std::string& projectRoot,
                                                  bool allowHardLinked, bool checkPlacement) {
  codexConfigPair pair;
  ORV_ASSIGN_OR_RETURN(pair.GlobalPath, codexCanonicalConfigPath(codexConfigTomlPath()));
  ORV_ASSIGN_OR_RETURN(pair.ProjectPath,
                       codexCanonicalConfigPath(codexProjectConfigPath(projectRoot)));
  pair.SameFile = pair.GlobalPath == pair.ProjectPath;
  if (!pair.SameFile) {
    ORV_ASSIGN_OR_RETURN(bool linked,
                         codexExistingConfigsSameFile(pair.GlobalPath, pair.ProjectPath));
    if (linked) {
      if (allowHardLinked) {
        pair.HardLinked = true;
        return pair;
      }
      return base::Failf("refusing hard-linked global and project Codex configs {} and {}",
                         pair.GlobalPath, pair.ProjectPath);
    }
  }
  ORV_ASSIGN_OR_RETURN(pair.Global, codexReadTOMLFile(pair.GlobalPath));
  if (pair.SameFile) {
    pair.Project = pair.Global;
  } else {
    ORV_ASSIGN_OR_RETURN(pair.Project, codexReadTOMLFile(pair.ProjectPath));
  }
  if (checkPlacement) {
    ORV_RETURN_IF_ERROR(codexValidateManagedLayerPlacement(pair.SameFile, pair.Global, pair.Project));
  }
  return pair;
}

base::Result<int> codexPreHealLegacyTOML(const std::string& projectRoot) {
  ORV_ASSIGN_OR_RETURN(codexConfigPair pair, codexReadConfigPair(projectRoot, true, false));
  if (pair.HardLinked) return 0;
  if (pair.Global.Global.Found || pair.Global.Project.Found) return 0;
  if (!pair.SameFile && (pair.Project.Global.Found || pair.Project.Project.Found)) return 0;
  int count = 0;
  std::vector<codexFileMutation> mutations;
  auto heal = [&](const std::string& path, const codexTOMLFile& file) -> base::Status {
    auto r = codexRemoveExactLegacyTOML(path, file.Data);
    if (!r) return base::FailWrap(r.error(), "migrate " + path);
    const int n = r->HookBlocks + (r->MCP ? 1 : 0);
    if (n == 0) return base::Ok();
    count += n;
    ORV_ASSIGN_OR_RETURN(codexFileMutation m, codexMutationForTOML(r->Data, file));
    mutations.push_back(std::move(m));
    return base::Ok();
  };
  ORV_RETURN_IF_ERROR(heal(pair.GlobalPath, pair.Global));
  if (!pair.SameFile) ORV_RETURN_IF_ERROR(heal(pair.ProjectPath, pair.Project));
  ORV_RETURN_IF_ERROR(codexCommitMutations(mutations));
  return count;
}

base::Status codexPreflightNativeInstall(const std::string& projectRoot, std::string_view client) {
  if (auto st = codexRecoverInterruptedTransaction(); !st) {
    return base::Fail(codexActionablePreflightError(codexTransactionLockPath(), st.error()));
  }
  if (client != "codex" && client != "codex-desktop") {
    return base::Failf("unsupported Codex client {}", base::Quote(client));
  }
  ORV_RETURN_IF_ERROR(codexPreHealLegacyTOML(projectRoot));
  ORV_RETURN_IF_ERROR(codexCheckEnabledPluginConflict());
  if (auto spec = resolveOrvCommandSpecGo(client); !spec) return base::Fail(spec.error());
  ORV_ASSIGN_OR_RETURN(codexConfigPair pair, codexReadConfigPair(projectRoot, false, true));
  std::vector<codexManagedSpan> cuts;
  if (pair.Global.Global.Found) cuts.push_back(pair.Global.Global);
  if (pair.SameFile && pair.Global.Project.Found) cuts.push_back(pair.Global.Project);
  const std::string global = codexRemoveRanges(pair.Global.Data, cuts);
  if (auto r = codexRemoveExactLegacyTOML(pair.GlobalPath, global); !r) {
    return base::FailWrap(r.error(), "migrate " + pair.GlobalPath);
  }
  if (!pair.SameFile) {
    const std::string project = cutSpan(pair.Project.Data, pair.Project.Project);
    if (auto r = codexRemoveExactLegacyTOML(pair.ProjectPath, project); !r) {
      return base::FailWrap(r.error(), "migrate " + pair.ProjectPath);
    }
  }
  // Prepared only to surface their refusals before anything is written.
  ORV_RETURN_IF_ERROR(codexPrepareLegacyDeletion(codexLegacyHooksPath(), "hooks"));
  ORV_RETURN_IF_ERROR(codexPrepareLegacyDeletion(codexLegacyProjectMCPPath(projectRoot), "mcp"));
  ORV_RETURN_IF_ERROR(codexPrepareWrapperDeletion());
  return base::Ok();
}

}  // namespace orv::cli
