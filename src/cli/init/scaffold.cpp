/*
 * Creates the project's .brindlecot folder, wires the AI client adapters and records what changed.
 * initScaffold runs the steps in a fixed order: it resolves the working folder, the agent toggles
 * and the adapter set, and runs the Codex preflight. It then snapshots every path the plan will
 * touch, writes the folders and starter files through initWriteScaffoldFile, and optionally
 * deletes the rule store. After that it installs each adapter, updates .gitignore, seeds the rule
 * store and appends the install manifest before handing the outcome to initFinish. The snapshots
 * are taken before any write, so the manifest holds each file's state from before init.
 */
#include "cli/init/scaffold.h"

#include <map>
#include <ostream>
#include <set>

#include "base/fs.h"
#include "base/text.h"
#include "cli/atomic_write.h"
#include "cli/init/adapters.h"
#include "cli/init/starters.h"
#include "cli/init/toggles.h"
#include "cli/init/install_manifest.h"
#include "cli/rule_files.h"
#include "config/paths.h"
#include "db/db.h"
#include "orv/build_info.h"
#include "rules/starter_presets.h"

namespace orv::cli {

namespace {

// One starter file: a path relative to the project and the exact text written there.
struct ScaffoldFile {
  std::string rel;
  std::string content;
};

// config.toml always comes first and both presets always come last. Example: with --no-rules and
// --no-self-protect set, only config.toml, minimal.rules and strict.rules remain. The baseline
// preset is also dropped when StarterPresetContent does not find it or returns empty content.
std::vector<ScaffoldFile> scaffoldFiles(const initFlags& flags) {
  std::vector<ScaffoldFile> files = {{".brindlecot/config.toml", initConfigTemplate()}};
  if (!flags.noRules) {
    files.push_back({".brindlecot/rules/security.rules", initSecurityRules()});
    const rules::StarterPreset baseline = rules::StarterPresetContent("agent-safety-baseline");
    if (baseline.found && !baseline.content.empty()) {
      files.push_back({".brindlecot/rules/" + baseline.filename, baseline.content});
    }
  }
  if (!flags.noSelfProtect) {
    files.push_back({".brindlecot/rules/self-preservation.rules", initSelfPreservationRules()});
  }
  files.push_back({".brindlecot/presets/minimal.rules", initPresetMinimal()});
  files.push_back({".brindlecot/presets/strict.rules", initPresetStrict()});
  return files;
}

// Resolves the per-adapter toggles from the toggles file and the flags, then installs.
// !flags.projectOnly is passed as the sixth argument, so --project-only turns that argument off.
base::Status installOne(std::string_view id, const std::string& project, const initFlags& flags,
                        const std::optional<config::AgentTogglesFile>& toggles, bool explicitChoice,
                        std::ostream& err) {
  const initResolvedToggles t = initToggleStateFor(id, toggles, flags);
  return initInstallAdapter(id, project, t.hooks, t.mcpEnabled, t.toolGroups, !flags.projectOnly,
                            explicitChoice, err);
}

}  // namespace

// Never overwrites differing content without force, and with force it overwrites only after the
// old text is saved next to the file as <path>.bak. Example: the file exists with edited text and
// force is false, so it returns "kept" and nothing is written.
base::Result<std::string> initWriteScaffoldFile(const std::string& path, std::string_view content,
                                                bool force) {
  auto existing = base::ReadFile(path);
  if (!existing) {
    // Only a missing file is created; one that is there but cannot be read
    // holds the user's text, which a fresh starter must not replace.
    if (base::StatPath(path, /*follow_symlinks=*/false).exists) {
      return base::FailWrap(existing.error(), "cannot read " + path + " — leaving it as it is");
    }
    ORV_RETURN_IF_ERROR(atomicWriteMode(path, content, 0644));
    return std::string("created");
  }
  // Identical content reports "unchanged" even under force, so no .bak is made and nothing is
  // rewritten.
  if (*existing == content) return std::string("unchanged");
  if (!force) return std::string("kept");
  // If the backup cannot be written, the original file is left untouched and the error is
  // returned.
  if (auto st = atomicWriteMode(path + ".bak", *existing, 0644); !st) {
    return base::FailWrap(st.error(),
                          "backup of " + path + " failed (overwrite aborted to avoid data loss)");
  }
  ORV_RETURN_IF_ERROR(atomicWriteMode(path, content, 0644));
  return std::string("reset");
}

// A missing .gitignore reads as empty text, so the file is created holding only the autopilot
// line. An existing but unreadable one is left alone and reported as an error.
base::Status initEnsureGitignore(const std::string& project, std::ostream& out) {
  const std::string path = base::JoinPath(project, ".gitignore");
  auto read = base::ReadFile(path);
  if (!read && base::StatPath(path, /*follow_symlinks=*/false).exists) {
    return base::FailWrap(read.error(), "cannot read " + path + " — leaving it as it is");
  }
  std::string text = read.value_or("");
  for (const std::string& line : base::Split(text, "\n")) {
    if (base::TrimSpace(line) == kInitAutopilotIgnoreLine) return base::Ok();
  }
  // Keeps the new entry on its own line. Example: "node_modules" with no final line feed becomes
  // "node_modules\n.brindlecot/rules/autopilot.rules\n".
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  text.append(kInitAutopilotIgnoreLine);
  text.push_back('\n');
  ORV_RETURN_IF_ERROR(atomicWriteMode(path, text, 0644));
  out << "Updated: .gitignore (added autopilot.rules)\n";
  return base::Ok();
}

// Only rule IDs that the store does not already hold are inserted, so stored rules are never
// replaced. If ListRules fails, the set stays empty and every loaded rule is upserted. A store
// that cannot be opened ends the call with nothing printed.
void initSeedRulesDB(const std::string& /*project*/, std::ostream& out, std::ostream& err) {
  std::vector<db::Rule> loaded = loadGatingDBRules(defaultRulesDir(), false, err);
  if (loaded.empty()) return;
  auto store = db::Open(config::DBPath());
  if (!store) return;
  std::set<std::string> stored;
  if (auto existing = (*store)->ListRules()) {
    for (const db::Rule& r : *existing) stored.insert(r.ID);
  }
  int seeded = 0;
  for (const db::Rule& r : loaded) {
    if (stored.contains(r.ID)) continue;
    // Only successful upserts are counted. Adding the ID to the set makes a later duplicate ID
    // skip. Example: loaded IDs a, b, a with b already stored gives one upsert and "Seeded 1
    // rule(s)".
    if ((*store)->UpsertRule(r)) {
      ++seeded;
      stored.insert(r.ID);
    }
  }
  if (seeded > 0) out << "Seeded " << seeded << " rule(s) into the governance database.\n";
  (void)(*store)->Close();
}

base::Status initScaffold(const cmdline::Args& /*args*/, const initFlags& flags,
                          const initPlan& plan, initIO& io) {
  auto cwd = initWorkingDir();
  if (!cwd) return base::FailWrap(cwd.error(), "init");
  const std::string project = *cwd;

  // A toggles load failure aborts here, before anything is written.
  ORV_ASSIGN_OR_RETURN(auto toggles, initLoadAgentToggles());

  // Reusing the plan's set keeps the installed adapters the same as those shown in the preview.
  initResolvedAdapterSet set;
  if (plan.resolved) {
    set = *plan.resolved;
  } else {
    auto resolved = initResolveScaffoldAdapters(base::TrimSpace(flags.client));
    if (!resolved) return base::FailWrap(resolved.error(), "init");
    set = std::move(*resolved);
  }
  // Skipped when the plan step already ran the preflight for this set, so it runs once.
  if (!plan.preflightRan) {
    if (auto st = initPreflightResolvedCodex(project, set.names, set.mode, set.genericFallback);
        !st) {
      return base::FailWrap(st.error(), "init");
    }
  }

  // Snapshots must precede every write below; taken later, the manifest would record init's own
  // output as the prior state.
  const std::vector<manifestTouch> touches = initManifestTouchSet(project, plan);
  std::map<std::string, manifestSnapshot> before;
  for (const manifestTouch& t : touches) before[t.path] = snapshotForManifest(t.path);

  const std::vector<ScaffoldFile> files = scaffoldFiles(flags);
  // Each folder gets an empty .gitkeep; a failed .gitkeep write is ignored, but a failed folder
  // creation aborts.
  for (const char* dir : {".brindlecot", ".brindlecot/rules", ".brindlecot/presets"}) {
    const std::string abs = base::JoinPath(project, dir);
    if (auto st = base::MkdirAll(abs, 0755); !st) return base::FailWrap(st.error(), "init");
    (void)atomicWriteMode(base::JoinPath(abs, ".gitkeep"), "", 0644);
  }

  // Counts both "kept" and "unchanged" files. Example: a repeat run over identical starters prints
  // nothing per file and only feeds the hint below.
  int preserved = 0;
  for (const ScaffoldFile& f : files) {
    const std::string abs = base::JoinPath(project, f.rel);
    if (auto st = base::MkdirAll(base::DirName(abs), 0755); !st) {
      return base::FailWrap(st.error(), "init");
    }
    auto outcome = initWriteScaffoldFile(abs, f.content, flags.force);
    if (!outcome) return base::FailWrap(outcome.error(), "init");
    if (*outcome == "created") {
      io.out << "Created: " << f.rel << "\n";
    } else if (*outcome == "kept") {
      io.out << "Kept: " << f.rel << " (your customizations preserved)\n";
      ++preserved;
    } else if (*outcome == "reset") {
      io.out << "Backed up " << f.rel << " -> " << f.rel << ".bak\n"
             << "Reset: " << f.rel << "\n";
    } else {
      ++preserved;
    }
  }

  // The -wal and -shm side files are removed whether or not the main file existed. The message
  // reflects only the main file.
  if (flags.resetDB) {
    const std::string dbPath = config::DBPath();
    const bool existed = base::StatPath(dbPath, false).exists;
    const bool deleted = existed && base::RemoveFile(dbPath).has_value();
    (void)base::RemoveFile(dbPath + "-wal");
    (void)base::RemoveFile(dbPath + "-shm");
    if (deleted) {
      io.out << "Deleted: " << dbPath << " (will be recreated on next eval)\n";
    } else {
      io.out << "No existing database at " << dbPath << "\n";
    }
  }

  initOutcome outcome;
  // Only the first name is used in explicit mode. A failure here aborts init before the
  // .gitignore, seeding and manifest steps. In the other modes, a failure is printed as a warning
  // and collected in outcome.failed.
  if (set.mode == "explicit") {
    const std::string& id = set.names.front();
    io.err << "\n[orv] Installing adapter: " << id << "\n";
    if (auto st = installOne(id, project, flags, toggles, true, io.err); !st) {
      return base::FailWrap(st.error(), "init: adapter " + base::Quote(id) + " install failed");
    }
    outcome.wired.push_back(id);
  } else {
    if (set.mode == "auto") {
      // The fallback notice lists every ID in kInitAdapterIDs so the user can pick one with
      // --client.
      if (set.genericFallback) {
        io.err << "\n[orv] No AI client detected — installing grok-bot (unhooked-agent) "
                  "adapter.\n"
               << "      To install a specific adapter later, run: orv init --client=<name>\n\n"
               << "      Available clients:\n";
        for (std::string_view id : kInitAdapterIDs) io.err << "        " << id << "\n";
        io.err << "\n      Example: orv init --client=claude-code\n"
               << "      Set ORV_CLIENT=<name> to override auto-detection at runtime.\n\n";
      }
      io.err << "\n[orv] Installing " << set.names.size() << " detected client adapter(s):\n";
    } else {
      io.err << "\n[orv] Installing " << set.names.size() << " client adapters (--client=all):\n";
    }
    for (const std::string& id : set.names) {
      io.err << "\n[orv] ── " << id << " ──\n";
      if (auto st = installOne(id, project, flags, toggles, false, io.err); !st) {
        io.err << "[orv] Warning: " << id << " install failed: " << st.error().message() << "\n";
        outcome.failed.push_back(id);
      } else {
        outcome.wired.push_back(id);
      }
    }
  }

  (void)initEnsureGitignore(project, io.out);
  // A .gitignore error on the line above is ignored; seeding and the manifest still run.
  initSeedRulesDB(project, io.out, io.err);
  // Uses the snapshots and touch set computed before any write.
  appendInstallManifest(project, build::kVersion, before, touches);

  if (!flags.noSmart) {
    io.out << "  No recognized tech stack detected. Running standard init...\n"
              "  Tip: Run `orv setup` to browse Hub rulesets manually.\n\n";
  }
  // Shown only without --force and when at least one starter was kept or unchanged.
  if (!flags.force && preserved > 0) {
    io.out << "\nExisting ORV config detected -- your rules and customizations were preserved ("
           << preserved
           << " kept). Re-run with --force to reset to starters (backs up first).\n";
  }
  // Counted after seeding, so it reflects the rules just inserted.
  outcome.enabledRules = initEnabledRuleCount();
  return initFinish(flags, outcome, io);
}

}  // namespace orv::cli
