/*
 * Builds, records and renders the preview of what `orv init` will do.
 * initBuildPlanWithResolvedAdapters seeds the file list from the starter texts and reclassifies
 * each file to be created against what is already on disk. It picks adapters from a preflight
 * result, the client flag or detection, and fills in the smart-detection, autostart, docs and
 * rollback sections. initRenderPlan turns the plan into the numbered text preview and initPlanJSON
 * into indented JSON with the same fields. initManifestTouchSet flattens the plan's file and
 * adapter paths into manifest entries.
 */
#include "cli/init/plan.h"

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/text.h"
#include "cli/init/starters.h"
#include "config/paths.h"
#include "rules/starter_presets.h"

namespace orv::cli {

namespace {

constexpr std::string_view kAutostartRevert =
    "orv autostart disable  (or remove the orv systemd user unit or XDG autostart entry)";
constexpr std::string_view kAutostartPlatform = "linux";
constexpr std::string_view kNothingDetected =
    "No AI client detected — installing grok-bot (unhooked-agent) adapter.";

std::string wireSummary(std::string_view id) { return fmt::format("Wire ORV into {}.", id); }
std::string detectedSummary(std::string_view id) {
  return fmt::format("Detected — wire ORV into {}.", id);
}

// kind and existed come from one stat call, so they always agree: an existing path gives modify
// and true, a missing one gives create and false.
initPlanTouchedPath touched(const std::string& path) {
  const bool exists = base::StatPath(path).exists;
  return {path, exists ? "modify" : "create", exists};
}

// Only the ids listed here produce paths; any other id gets an empty list and shows no file lines
// in the preview.
std::vector<initPlanTouchedPath> touchedPathsFor(const std::string& id, const std::string& project,
                                                 bool projectOnly) {
  const std::string home = config::Home();
  std::vector<std::string> paths;
  if (id == "claude-code") {
    // The settings file the install will actually write: the project's under
    // --project-only, the user's otherwise.
    paths = {base::JoinPath(projectOnly ? project : home, ".claude", "settings.json")};
  } else if (id == "codex" || id == "codex-desktop") {
    // codex and codex-desktop share one pair of paths: the user's .codex/config.toml and the
    // project's .codex/mcp.json.
    paths = {base::JoinPath(home, ".codex", "config.toml"),
             base::JoinPath(project, ".codex", "mcp.json")};
  } else if (id == "gemini") {
    paths = {base::JoinPath(home, ".gemini", "settings.json")};
  } else if (id == "grok") {
    paths = {base::JoinPath(project, ".grok", "hooks", "orv-governance.json"),
             base::JoinPath(project, ".grok", "config.toml"),
             base::JoinPath(home, ".grok", "hooks", "orv-governance.json"),
             base::JoinPath(home, ".grok", "config.toml")};
  } else if (id == "grok-bot") {
    paths = {base::JoinPath(project, ".cursor", "hooks.json"),
             base::JoinPath(project, ".cursor", "mcp.json"),
             base::JoinPath(project, ".cursor", "rules", "orv-grok-bot.mdc"),
             base::JoinPath(project, "AGENTS.md"), base::JoinPath(home, ".cursor", "mcp.json")};
  } else if (id == "opencode") {
    // The opencode plugin file is listed under both the current and the legacy plugin folder, next
    // to the global config and the project's AGENTS.md.
    paths = {opencodeGlobalConfigPath(), base::JoinPath(opencodeGlobalPluginDir(), "orv-governance.js"),
             base::JoinPath(opencodeGlobalPluginDirLegacy(), "orv-governance.js"),
             base::JoinPath(project, "AGENTS.md")};
  }
  std::vector<initPlanTouchedPath> out;
  for (const auto& p : paths) out.push_back(touched(p));
  return out;
}

// summary is passed through unchanged; touches is one generic line and revert a fixed sentence,
// both built from the id alone, while touchedPaths carries the per-file detail.
initPlanAdapterOp adapterOp(const std::string& id, const std::string& summary,
                            const std::string& project, bool projectOnly) {
  initPlanAdapterOp op;
  op.name = id;
  op.summary = summary;
  op.touches = {fmt::format("{} settings/permissions file (see docs)", id)};
  op.revert = fmt::format(
      "remove the orv entries that the {} adapter added to the files above (or run `orv "
      "uninstall` to undo everything)",
      id);
  op.touchedPaths = touchedPathsFor(id, project, projectOnly);
  return op;
}

base::json::OrderedJson touchedJSON(const initPlanTouchedPath& t) {
  base::json::OrderedJson j;
  j["path"] = t.path;
  j["kind"] = t.kind;
  j["existed"] = t.existed;
  return j;
}

}  // namespace

// The add helper sets each entry's revert to "delete <path>". .gitignore is pushed directly
// because its revert is an edit; its kind modify keeps it out of the on-disk comparison, and its
// empty sample keeps contentSample out of the JSON.
std::vector<initPlanFileOp> initPlanFileSeed(const initFlags& flags) {
  std::vector<initPlanFileOp> ops;
  auto add = [&](std::string path, std::string kind, std::string summary, std::string detail,
                 std::string content) {
    std::string revert = "delete " + path;
    ops.push_back({std::move(path), std::move(kind), std::move(summary), std::move(detail),
                   std::move(revert), std::move(content)});
  };
  add(".brindlecot/config.toml", "create", "ORV config file.",
      "Top-level config for the dashboard port, eval timeout, and per-agent toggles. Safe to "
      "edit by hand.",
      initConfigTemplate());
  // --no-rules drops both security.rules and the baseline; the config file and the two presets are
  // seeded whatever the flags say.
  if (!flags.noRules) {
    add(".brindlecot/rules/security.rules", "create",
        "Starter security rules (the rules your AI agent must follow).",
        "Blocks destructive shell commands and prevents reads of .env / credentials files. You "
        "can disable any rule from the dashboard in one tap.",
        initSecurityRules());
    const rules::StarterPreset baseline = rules::StarterPresetContent("agent-safety-baseline");
    // The baseline is listed only when the preset lookup finds it with non-empty content, and its
    // file name is taken from the preset.
    if (baseline.found && !baseline.content.empty()) {
      add(".brindlecot/rules/" + baseline.filename, "create",
          "Agent safety baseline — broad attack coverage that stays out of your way.",
          "Denies the catastrophic (disk wipes, recovery inhibition, ransomware loops, "
          "~/.ssh/authorized_keys, /etc/sudoers, secret exfiltration) and asks once on dual-use "
          "danger (a recursive forced delete of /, ~ or a system folder; DROP DATABASE; cron, "
          "systemd or Run-key persistence; installers piped from curl into a shell; reading a "
          "raw private key). Ordinary work (npm install, git, removing dist, docker build, cargo "
          "test) is never touched. Disable any rule from the dashboard, or skip this file with "
          "--no-rules.",
          baseline.content);
    }
  }
  if (!flags.noSelfProtect) {
    add(".brindlecot/rules/self-preservation.rules", "create",
        "Self-protection — stops AI agents from uninstalling Brindlecot.",
        "Denies agent commands that remove the orv CLI, wipe ~/.brindlecot, or uninstall the "
        "Brindlecot Desktop app. Stays on even with zero other rules — you (a human) can still "
        "uninstall from a terminal. Toggle it from the dashboard shield button, the wizard, or "
        "pass --no-self-protection.",
        initSelfPreservationRules());
  }
  add(".brindlecot/presets/minimal.rules", "create", "Preset: bare-minimum guardrails.",
      "A near-empty starter ruleset. Useful if you want full manual control. Presets are not "
      "active by default.",
      initPresetMinimal());
  add(".brindlecot/presets/strict.rules", "create", "Preset: stricter rules with deploy approval.",
      "Adds approval gates for deployment commands and blocks drop-table SQL. Activate later "
      "with `orv setup` if you want the extra checks.",
      initPresetStrict());
  ops.push_back({".gitignore", "modify",
                 "Add one line so auto-generated rules stay out of commits.",
                 "Appends `.brindlecot/rules/autopilot.rules` to .gitignore. Idempotent — "
                 "re-running `orv init` will not duplicate it. Remove the line if you want "
                 "auto-generated rules in version control.",
                 "edit .gitignore and delete the .brindlecot/rules/autopilot.rules line", ""});
  return ops;
}

initPlanAdapterOp initAdapterPlanOp(const std::string& id, const std::string& summary,
                                    const std::string& project) {
  // These public wrappers always pass projectOnly as false, so a claude-code plan built through
  // them names the user's settings file.
  return adapterOp(id, summary, project, false);
}

std::vector<initPlanTouchedPath> initAdapterTouchedPaths(const std::string& id,
                                                         const std::string& project) {
  return touchedPathsFor(id, project, false);
}

base::Result<initPlan> initBuildPlanWithResolvedAdapters(
    const initFlags& flags, const std::optional<initResolvedAdapterSet>& resolved) {
  initPlan plan;
  // If the working directory cannot be resolved, the error is returned and no plan is produced.
  ORV_ASSIGN_OR_RETURN(plan.cwd, initWorkingDir());

  plan.files = initPlanFileSeed(flags);
  // Only create entries are compared. A file already on disk becomes unchanged when its bytes
  // equal the starter text and kept otherwise; a file that cannot be read stays create.
  for (initPlanFileOp& op : plan.files) {
    if (op.kind != "create") continue;
    auto disk = base::ReadFile(base::JoinPath(plan.cwd, op.path));
    if (!disk) continue;
    if (*disk == op.contentSample) {
      op.kind = "unchanged";
      op.revert = "nothing to revert — file already matches the starter";
    } else {
      op.kind = "kept";
      op.revert = "--force to reset (backs up first)";
    }
  }

  // The flag is trimmed, so " all " still selects every adapter.
  const std::string client(base::TrimSpace(flags.client));
  auto addOp = [&](const std::string& id, const std::string& summary) {
    plan.adapters.push_back(adapterOp(id, summary, plan.cwd, flags.projectOnly));
  };
  // Precedence is a preflight result, then client all, then one named client, then detection. With
  // a preflight, genericFallback is checked before mode, so a fallback set shows the
  // nothing-detected line even in auto mode.
  if (resolved) {
    for (const std::string& id : resolved->names) {
      addOp(id, resolved->genericFallback ? std::string(kNothingDetected)
                : resolved->mode == "auto" ? detectedSummary(id)
                                           : wireSummary(id));
    }
    plan.resolved = resolved;
    plan.preflightRan = true;
  } else if (client == "all") {
    for (std::string_view id : kInitAdapterIDs) addOp(std::string(id), wireSummary(id));
  } else if (!client.empty()) {
    // A named client is added without checking it against kInitAdapterIDs; an id that
    // touchedPathsFor does not know gets an entry with no touched paths.
    addOp(client, wireSummary(client));
  } else {
    for (std::string_view id : kInitAdapterIDs) {
      if (initDetectAdapter(id)) addOp(std::string(id), detectedSummary(id));
    }
    // When detection finds nothing, grok-bot is added, so this branch never ends with zero
    // adapters.
    if (plan.adapters.empty()) addOp("grok-bot", std::string(kNothingDetected));
  }

  plan.smartDetection.enabled = !flags.noSmart;
  plan.smartDetection.summary =
      flags.noSmart ? "Disabled (--no-smart was passed)."
                    : "No matching Hub rulesets for this project — nothing will be pulled.";
  // Autostart is off when --no-autostart is passed or CI is set to any non-empty value; the
  // platform and revert text are filled in either way.
  plan.autostart.enabled = !flags.noAutostart && base::Getenv("CI").empty();
  plan.autostart.platform = std::string(kAutostartPlatform);
  plan.autostart.revert = std::string(kAutostartRevert);
  const std::string docs(kInitDocsURL);
  // Each doc link is the docs base plus a fixed suffix, for example <docs>/rule-syntax.
  plan.docs = {{"Getting started", docs + "/getting-started"},
               {"Rule syntax", docs + "/rule-syntax"},
               {"Uninstall", docs + "/uninstall"}};
  plan.rollbackCommand = std::string(kInitRollbackCommand);
  return plan;
}

// Entries are matched by exact path string and the last writer wins. If two adapters list the same
// AGENTS.md, the later one's source and summary replace the earlier one's, while the entry keeps
// the position where it was first added.
std::vector<manifestTouch> initManifestTouchSet(const std::string& project, const initPlan& plan) {
  std::vector<manifestTouch> touches;
  auto put = [&](const std::string& path, const std::string& source, const std::string& summary) {
    for (manifestTouch& t : touches) {
      if (t.path == path) {
        t.source = source;
        t.summary = summary;
        return;
      }
    }
    touches.push_back({path, source, summary});
  };
  for (const initPlanFileOp& op : plan.files) {
    // File paths in the plan are relative and are joined to project here; adapter paths are
    // already complete, since they were built from the plan's working directory.
    put(base::JoinPath(project, op.path), "core",
        op.summary.empty() ? "ORV scaffold file" : op.summary);
  }
  for (const initPlanAdapterOp& op : plan.adapters) {
    for (const initPlanTouchedPath& t : op.touchedPaths) {
      put(t.path, op.name, op.summary.empty() ? "AI client adapter wiring" : op.summary);
    }
  }
  return touches;
}

std::string initRenderPlan(const initPlan& plan) {
  std::string o;
  // Each call appends one newline, so line("") produces a blank line and the text starts and ends
  // with one.
  auto line = [&](std::string_view s) {
    o.append(s);
    o.push_back('\n');
  };
  line("");
  line("orv init — transparent preview");
  line("working directory: " + plan.cwd);
  line("every file change below is captured into .brindlecot/install-manifest.json — run `orv "
       "whatchanged` later to re-read this list");
  line("");
  line("1) Files we will create or modify");
  line("   (everything below is reversible — see the revert line for each)");
  for (const initPlanFileOp& f : plan.files) {
    line("");
    line("   " + f.kind + "  " + f.path);
    line("            " + f.summary);
    line("            " + f.detail);
    line("            revert: " + f.revert);
  }
  line("");
  line("2) AI client integrations");
  // An empty adapter list prints a single none line in place of adapter blocks.
  if (plan.adapters.empty()) line("   none — generic fallback only");
  for (const initPlanAdapterOp& a : plan.adapters) {
    line("");
    line("   adapter  " + a.name);
    line("            " + a.summary);
    for (const initPlanTouchedPath& t : a.touchedPaths) {
      // Only kind create renders as new; modify and any other kind render as edit.
      line("              " + std::string(t.kind == "create" ? "new" : "edit") + "  " + t.path +
           (t.existed ? " (merged into existing file)" : ""));
    }
    for (const std::string& t : a.touches) line("            touches: " + t);
    line("            revert:  " + a.revert);
  }
  line("");
  line("3) Hub rulesets (smart detection)");
  line("   " + plan.smartDetection.summary);
  for (const std::string& r : plan.smartDetection.rulesets) line("     → " + r);
  line("");
  line("4) Background daemon auto-start");
  if (plan.autostart.enabled) {
    line("   Will register an OS service (" + plan.autostart.platform +
         ") so `orv daemon` runs at login.");
    line("   revert: " + plan.autostart.revert);
  } else {
    // The skipped line names both causes because the plan records only whether autostart is
    // enabled, not why it is off.
    line("   skipped (--no-autostart or CI)");
  }
  line("");
  line("5) Roll back the whole thing later");
  line("   " + plan.rollbackCommand);
  line("");
  line("Documentation");
  for (const initPlanDoc& d : plan.docs) line("   " + d.label + ": " + d.url);
  line("");
  return o;
}

// Fields are added in a fixed order. touchedPaths is left out for an adapter with none and
// contentSample for a file with an empty sample, while touches and rulesets are always arrays,
// possibly empty.
std::string initPlanJSON(const initPlan& plan) {
  using base::json::OrderedJson;
  OrderedJson j = OrderedJson::object();
  j["cwd"] = plan.cwd;
  OrderedJson files = OrderedJson::array();
  for (const initPlanFileOp& f : plan.files) {
    OrderedJson op;
    op["path"] = f.path;
    op["kind"] = f.kind;
    op["summary"] = f.summary;
    op["detail"] = f.detail;
    op["revert"] = f.revert;
    if (!f.contentSample.empty()) op["contentSample"] = f.contentSample;
    files.push_back(std::move(op));
  }
  j["files"] = std::move(files);
  OrderedJson adapters = OrderedJson::array();
  for (const initPlanAdapterOp& a : plan.adapters) {
    OrderedJson op;
    op["name"] = a.name;
    op["summary"] = a.summary;
    op["touches"] = a.touches;
    op["revert"] = a.revert;
    if (!a.touchedPaths.empty()) {
      OrderedJson paths = OrderedJson::array();
      for (const auto& t : a.touchedPaths) paths.push_back(touchedJSON(t));
      op["touchedPaths"] = std::move(paths);
    }
    adapters.push_back(std::move(op));
  }
  j["adapters"] = std::move(adapters);
  OrderedJson smart;
  smart["enabled"] = plan.smartDetection.enabled;
  smart["rulesets"] = OrderedJson::array();
  for (const auto& r : plan.smartDetection.rulesets) smart["rulesets"].push_back(r);
  smart["summary"] = plan.smartDetection.summary;
  j["smartDetection"] = std::move(smart);
  OrderedJson autostart;
  autostart["enabled"] = plan.autostart.enabled;
  autostart["platform"] = plan.autostart.platform;
  autostart["revert"] = plan.autostart.revert;
  j["autostart"] = std::move(autostart);
  OrderedJson docs = OrderedJson::array();
  for (const auto& d : plan.docs) {
    OrderedJson doc;
    doc["label"] = d.label;
    doc["url"] = d.url;
    docs.push_back(std::move(doc));
  }
  j["docs"] = std::move(docs);
  j["rollbackCommand"] = plan.rollbackCommand;
  return base::json::WriteIndent(j);
}

}  // namespace orv::cli
