/*
 * Installs, removes and pre-migrates orv's managed sections in the Codex global and project TOML
 * configs, and deletes legacy hook, MCP and wrapper files. Each entry point first settles an
 * interrupted transaction, reads both configs through codexReadConfigPair, cuts orv's existing
 * spans and exact legacy entries out of the text, and builds whole-file mutations. All files of
 * one operation then go to codexCommitMutations together. Legacy pre-healing is committed as its
 * own transaction before install. codexPreflightNativeInstall repeats the install's reads and cuts
 * to surface refusals early, and writes only through that pre-heal.
 */
#include "cli/codex/install.h"

#include "base/text.h"
#include "cli/codex/commit.h"
#include "cli/codex/journal.h"
#include "cli/codex/legacy_artifacts.h"
#include "cli/codex/legacy_toml.h"
#include "cli/codex/recovery.h"
#include "cli/codex/plugin_conflict.h"
#include "cli/init/orv_command_spec.h"
#include "cli/init/toggles.h"

#include <ostream>

namespace orv::cli {

namespace {

// The bytes with the given span cut out (nothing when it was not found).
std::string cutSpan(std::string_view data, const codexManagedSpan& span) {
  if (!span.Found) return std::string(data);
  return codexRemoveRanges(data, {span});
}

}  // namespace

// Two separate files must keep each span on its own layer: the project span never goes in the
// global file, and the global span never goes in the project file. When both paths are one file,
// it may hold both spans, so nothing is checked.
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

// Paths are compared after canonicalization, and distinct paths that are still one file are hard
// links. Allowed hard links return early with HardLinked set and neither file read, so callers
// must check HardLinked before using Global or Project. For a single file, the project view is a
// copy of the global read, so both describe the same bytes.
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

// Legacy entries are removed only when the configs are not hard-linked and neither file holds an
// orv span; otherwise the result is 0 and nothing changes. The count per file is hook blocks plus
// one for a legacy MCP entry, so two blocks and an MCP entry give 3. Files with nothing to remove
// get no mutation, and an empty list commits nothing.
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
  // Recovery errors carry the actionable hint and name the lock path.
  if (auto st = codexRecoverInterruptedTransaction(); !st) {
    return base::Fail(codexActionablePreflightError(codexTransactionLockPath(), st.error()));
  }
  if (client != "codex" && client != "codex-desktop") {
    return base::Failf("unsupported Codex client {}", base::Quote(client));
  }
  // This pre-heal commits real changes, so the preflight writes to configs that hold exact legacy
  // entries.
  ORV_RETURN_IF_ERROR(codexPreHealLegacyTOML(projectRoot));
  ORV_RETURN_IF_ERROR(codexCheckEnabledPluginConflict());
  // The spec is resolved here only so that its error surfaces.
  if (auto spec = resolveOrvCommandSpecGo(client); !spec) return base::Fail(spec.error());
  ORV_ASSIGN_OR_RETURN(codexConfigPair pair, codexReadConfigPair(projectRoot, false, true));
  // These are the same cuts and legacy removals the install performs. They run on copies and are
  // discarded, so any refusal appears before anything is written.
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

namespace {

// Hooks are off when [features].hooks is false, else when
// [features].codex_hooks is false.
bool hooksFeatureOff(const tomlzero::Table& root) {
  const tomlzero::Value* features = tomlzero::Find(root, "features");
  if (features == nullptr || !features->is_table()) return false;
  // A hooks key that is not boolean is ignored and codex_hooks decides. For example, hooks = "yes"
  // with codex_hooks = false reads as off. A missing or non-table features entry reads as on.
  if (const tomlzero::Value* h = features->Find("hooks"); h != nullptr && h->is_boolean()) {
    return !h->boolean();
  }
  if (const tomlzero::Value* h = features->Find("codex_hooks"); h != nullptr && h->is_boolean()) {
    return !h->boolean();
  }
  return false;
}

// Adds the prepared deletion of a legacy file when there is one.
base::Result<int> addDeletion(base::Result<std::optional<codexFileMutation>> prepared,
                              std::vector<codexFileMutation>* mutations) {
  // The count returned (0 or 1) lets callers add deleted files to their totals.
  if (!prepared) return base::Fail(prepared.error());
  if (!*prepared) return 0;
  mutations->push_back(std::move(**prepared));
  return 1;
}

}  // namespace

base::Result<codexInstallResult> codexInstallNativeTOML(const std::string& projectRoot,
                                                        std::string_view client,
                                                        const EnabledHooks& enabledHooks,
                                                        bool mcpWanted,
                                                        const std::vector<std::string>& toolGroups) {
  // The pre-heal commits as its own transaction and its count starts Removed. The pair is read
  // after it, so every Before state below reflects the healed files.
  ORV_RETURN_IF_ERROR(codexRecoverInterruptedTransaction());
  codexInstallResult out;
  ORV_ASSIGN_OR_RETURN(out.Removed, codexPreHealLegacyTOML(projectRoot));
  ORV_RETURN_IF_ERROR(codexCheckEnabledPluginConflict());
  ORV_ASSIGN_OR_RETURN(orvCommandSpec spec, resolveOrvCommandSpecGo(client));
  spec = initApplyMcpToolGroups(spec, toolGroups);
  std::vector<initClaudeHookEvent> events;
  // Only events whose toggle is on are rendered. ActiveHooks is their count, so 0 means everything
  // was toggled off.
  for (const auto& ev : codexNativeHookEvents()) {
    if (initHookEnabled(enabledHooks, ev.EventKey)) events.push_back(ev);
  }
  ORV_ASSIGN_OR_RETURN(codexConfigPair pair, codexReadConfigPair(projectRoot, false, true));

  // Existing orv spans are cut before the new span is appended, so re-running the install replaces
  // the span instead of adding a second one. In one shared file the project span is cut as well,
  // and no project span is appended; mcpWanted goes only to the global span.
  std::vector<codexManagedSpan> cuts;
  if (pair.Global.Global.Found) cuts.push_back(pair.Global.Global);
  if (pair.SameFile && pair.Global.Project.Found) cuts.push_back(pair.Global.Project);
  auto global = codexRemoveExactLegacyTOML(pair.GlobalPath, codexRemoveRanges(pair.Global.Data, cuts));
  if (!global) return base::FailWrap(global.error(), "migrate " + pair.GlobalPath);
  out.Removed += global->HookBlocks + (global->MCP ? 1 : 0);
  // Validation runs on the text that remains after the cuts and legacy removal, before the new
  // span, and the parsed root feeds the features check.
  ORV_ASSIGN_OR_RETURN(tomlzero::Table root, codexValidateTOML(pair.GlobalPath, global->Data));
  out.HooksFeatureOff = hooksFeatureOff(root);
  const std::string span = codexRenderGlobalSpan(spec.Command, client, events, mcpWanted,
                                                 spec.Command, spec.Args, spec.Env);
  std::vector<codexFileMutation> mutations;
  ORV_ASSIGN_OR_RETURN(
      codexFileMutation gm,
      codexMutationForTOML(codexAppendSpan(global->Data, span, pair.Global.Newline), pair.Global));
  mutations.push_back(std::move(gm));

  if (!pair.SameFile) {
    auto project = codexRemoveExactLegacyTOML(pair.ProjectPath,
                                              cutSpan(pair.Project.Data, pair.Project.Project));
    if (!project) return base::FailWrap(project.error(), "migrate " + pair.ProjectPath);
    const int legacy = project->HookBlocks + (project->MCP ? 1 : 0);
    out.Removed += legacy;
    // The project span uses a bare orv command with the client in its arguments and env, unlike
    // the resolved spec used for the global span.
    if (mcpWanted) {
      orvCommandSpec portable;
      portable.Command = "orv";
      portable.Args = {"mcp-server", "--client=" + std::string(client)};
      portable.Env = {{"ORV_CLIENT", std::string(client)}};
      portable = initApplyMcpToolGroups(portable, toolGroups);
      const std::string pspan = codexRenderProjectSpan(portable.Command, portable.Args, portable.Env);
      ORV_ASSIGN_OR_RETURN(codexFileMutation pm,
                           codexMutationForTOML(
                               codexAppendSpan(project->Data, pspan, pair.Project.Newline),
                               pair.Project));
      mutations.push_back(std::move(pm));
      out.ProjectPath = pair.ProjectPath;
    } else if (pair.Project.Project.Found || legacy > 0) {
      ORV_ASSIGN_OR_RETURN(codexFileMutation pm, codexMutationForTOML(project->Data, pair.Project));
      mutations.push_back(std::move(pm));
    }
  }
  // Legacy-file deletions join the same transaction as the config edits, so all of them are
  // applied or rolled back together.
  ORV_ASSIGN_OR_RETURN(int hooksFile, addDeletion(codexPrepareLegacyDeletion(codexLegacyHooksPath(), "hooks"), &mutations));
  ORV_ASSIGN_OR_RETURN(int mcpFile, addDeletion(codexPrepareLegacyDeletion(codexLegacyProjectMCPPath(projectRoot), "mcp"), &mutations));
  ORV_ASSIGN_OR_RETURN(int wrapper, addDeletion(codexPrepareWrapperDeletion(), &mutations));
  out.Removed += hooksFile + mcpFile + wrapper;
  ORV_RETURN_IF_ERROR(codexCommitMutations(mutations));
  out.GlobalPath = pair.GlobalPath;
  out.ActiveHooks = static_cast<int>(events.size());
  return out;
}

codexUninstallOutcome codexUninstallNativeTOML(const std::string& projectRoot) {
  codexUninstallOutcome out;
  codexUninstallResult& r = out.Result;
  // Errors still return the partly filled result, so callers see what was counted before the
  // failure.
  auto fail = [&](base::Error e) {
    out.Error = std::move(e);
    return out;
  };
  if (auto st = codexRecoverInterruptedTransaction(); !st) return fail(st.error());
  auto pairRead = codexReadConfigPair(projectRoot, false, true);
  if (!pairRead) return fail(pairRead.error());
  const codexConfigPair& pair = *pairRead;
  std::vector<codexFileMutation> mutations;

  std::vector<codexManagedSpan> cuts;
  bool spanMCP = false;
  if (pair.Global.Global.Found) {
    const codexManagedSpan& g = pair.Global.Global;
    const std::string_view text = std::string_view(pair.Global.Data).substr(g.Start, g.End - g.Start);
    // Hooks are counted by their headers inside the global span, two headers per hook, so six
    // headers give 3. Integer division drops an odd leftover header.
    int headers = 0;
    for (size_t at = text.find("[[hooks."); at != std::string_view::npos;
         at = text.find("[[hooks.", at + 1)) {
      ++headers;
    }
    r.HooksRemoved = headers / 2;
    spanMCP = text.find("[mcp_servers.orv-governance]") != std::string_view::npos;
    cuts.push_back(g);
    r.GlobalChanged = true;
  }
  // In one shared file, the project span is cut together with the global span and is counted as an
  // MCP removal.
  if (pair.SameFile && pair.Global.Project.Found) {
    cuts.push_back(pair.Global.Project);
    r.ProjectChanged = true;
    spanMCP = true;
  }
  auto global = codexRemoveExactLegacyTOML(pair.GlobalPath, codexRemoveRanges(pair.Global.Data, cuts));
  if (!global) return fail(base::Wrap(global.error(), "remove legacy entries from " + pair.GlobalPath));
  r.HooksRemoved += global->HookBlocks;
  r.MCPRemoved = spanMCP || global->MCP;
  const bool globalLegacy = global->HookBlocks > 0 || global->MCP;
  if (globalLegacy) r.GlobalChanged = true;
  // The global file is mutated only when a span was cut or legacy entries were found.
  if (!cuts.empty() || globalLegacy) {
    auto m = codexMutationForTOML(global->Data, pair.Global);
    if (!m) return fail(m.error());
    mutations.push_back(std::move(*m));
  }
  if (!pair.SameFile) {
    const bool found = pair.Project.Project.Found;
    // For separate files, the project counts as changed when its span was found, or later when
    // legacy entries were removed.
    r.ProjectChanged = found;
    auto project = codexRemoveExactLegacyTOML(pair.ProjectPath,
                                              cutSpan(pair.Project.Data, pair.Project.Project));
    if (!project) {
      return fail(base::Wrap(project.error(), "remove legacy entries from " + pair.ProjectPath));
    }
    r.HooksRemoved += project->HookBlocks;
    r.MCPRemoved = r.MCPRemoved || found || project->MCP;
    const bool legacy = project->HookBlocks > 0 || project->MCP;
    if (legacy) r.ProjectChanged = true;
    if (found || legacy) {
      auto m = codexMutationForTOML(project->Data, pair.Project);
      if (!m) return fail(m.error());
      mutations.push_back(std::move(*m));
    }
  }
  auto hooksFile = addDeletion(codexPrepareLegacyDeletion(codexLegacyHooksPath(), "hooks"), &mutations);
  if (!hooksFile) return fail(hooksFile.error());
  auto mcpFile = addDeletion(codexPrepareLegacyDeletion(codexLegacyProjectMCPPath(projectRoot), "mcp"), &mutations);
  if (!mcpFile) return fail(mcpFile.error());
  // Deleting the legacy project MCP file counts as removing MCP. The hooks and wrapper deletions
  // do not change any count.
  if (*mcpFile > 0) r.MCPRemoved = true;
  auto wrapper = addDeletion(codexPrepareWrapperDeletion(), &mutations);
  if (!wrapper) return fail(wrapper.error());
  if (auto st = codexCommitMutations(mutations); !st) return fail(st.error());
  return out;
}

base::Status initInstallCodexWithToggles(const std::string& projectRoot, bool desktop,
                                         const EnabledHooks& enabledHooks, bool mcpWanted,
                                         const std::vector<std::string>& toolGroups,
                                         std::ostream& err) {
  const std::string client = desktop ? "codex-desktop" : "codex";
  // Desktop and the plain CLI share the global config, so the desktop tag applies to both; the
  // note is printed before anything is written.
  if (desktop) {
    err << "[orv] Note: " << codexConfigTomlPath()
        << " is shared by Codex Desktop and the plain `codex` CLI — the orv-governance MCP entry "
           "this writes will tag BOTH as \"codex-desktop\". Run `orv init --client=codex` "
           "afterward if you also use the plain CLI and want its sessions labeled correctly.\n";
  }
  auto r = codexInstallNativeTOML(projectRoot, client, enabledHooks, mcpWanted, toolGroups);
  if (!r) return base::FailWrap(r.error(), "codex: configure native TOML");
  err << "[orv] ✓ " << r->GlobalPath << " (native hooks" << (mcpWanted ? " + MCP" : "") << ")\n";
  if (!r->ProjectPath.empty()) err << "[orv] ✓ " << r->ProjectPath << " (project MCP)\n";
  if (r->Removed > 0) err << "[orv] Removed " << r->Removed << " exact legacy Codex artifact(s).\n";
  // Only one hook status line is printed, checked in this order: all toggles off, then the feature
  // flag, then the trust reminder.
  if (r->ActiveHooks == 0) {
    err << "[orv] Codex hooks are configured inactive: every supported lifecycle hook is disabled "
           "by the selected toggles.\n";
  } else if (r->HooksFeatureOff) {
    err << "[orv] Codex hooks are configured but inactive because [features].hooks = false. Set "
           "hooks = true and restart Codex to activate them.\n";
  } else {
    err << "[orv] Codex hooks are configured but require trust. Open `/hooks`, review the exact "
           "commands, and trust them before relying on governance.\n";
  }
  err << "[orv] Restart Codex to load the native TOML and MCP changes. Brindlecot rules remain "
         "external in .brindlecot/rules.\n";
  return base::Ok();
}

}  // namespace orv::cli
