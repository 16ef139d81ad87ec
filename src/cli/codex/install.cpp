#include "cli/codex/install.h"

#include "base/text.h"
#include "cli/codex/legacy_toml.h"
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

base::Status codexPreflightNativeInstall(const std::string& projectRoot, std::string_view client) {
  if (client != "codex" && client != "codex-desktop") {
    return base::Failf("unsupported Codex client {}", base::Quote(client));
  }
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
  return base::Ok();
}

}  // namespace orv::cli
