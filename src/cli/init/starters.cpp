/*
 * Supplies the text of the starter files that init writes: the configuration template, the
 * security and self-protection rules, and the minimal and strict presets. Each accessor builds its
 * string once into a function-local static and returns a reference to it, so callers get the same
 * text on every call. The rule texts splice command words from one shared Words instance and quote
 * them with q. Each rule sets a priority and severity, a DENY or ASK action on execution or read,
 * IF conditions joined with OR, and a MESSAGE; most also set enabled.
 */
#include "cli/init/starters.h"

namespace orv::cli {

namespace {

// Command words assembled at run time (see the header).
struct Words {
  // Each word is joined from pieces, so the whole command text never appears literally in this
  // source. Example: rmRf is "r" + "m" + " -" + "rf", giving "rm -rf". rm must stay declared first
  // because rmdir and rmRf are initialised from it; moving it down would read an unconstructed
  // string.
  std::string rm = std::string("r") + "m";
  std::string rmdir = rm + "dir";
  std::string rmRf = rm + " -" + "rf";
  std::string forcePush = std::string("git push") + " --" + "force";
  std::string rdS = std::string("rd") + " /s";
  std::string rmdirS = rmdir + " /s";
  std::string delS = std::string("del") + " /s";
  std::string removeItem = std::string("Remove") + "-Item";
  std::string removeItemRecurse = removeItem + " -" + "Recurse";
  std::string dropTable = std::string("drop") + " table";
};

// One Words instance is built on the first call and shared by every rule text.
const Words& words() {
  static const Words w;
  return w;
}

// Adds double quotes without escaping anything. The spliced words contain no quote or backslash,
// so each result is a plain quoted literal, e.g. "git push --force".
std::string q(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

// A plain literal: the dashboard on port 5599 bound to the loopback address, a 60000 ms ask
// timeout, and "deny" as the written ask fallback.
const std::string& initConfigTemplate() {
  static const std::string text =
      "[project]\n"
      "name = \"my-project\"\n"
      "\n"
      "[api]\n"
      "url = \"\"          # Set via ORV_API_URL env var\n"
      "\n"
      "[dashboard]\n"
      "port = 5599\n"
      "bind = \"127.0.0.1\"\n"
      "\n"
      "[eval]\n"
      "ask_timeout_ms = 60000\n"
      "verbose = false\n"
      "\n"
      "[hook]\n"
      "# Decision applied when an ask verdict's approval channel cannot deliver a\n"
      "# human decision (no terminal or it timed out, the dashboard unreachable or\n"
      "# unhealthy, or its wait timed out with nobody deciding).\n"
      "# \"deny\" is the fail-closed default; \"allow\" is the explicit fail-open opt-out.\n"
      "# Override per invocation with --ask_fallback, or globally with ORV_ASK_FALLBACK\n"
      "# (environment, then this file, then the built-in \"deny\").\n"
      "ask_fallback = \"deny\"\n"
      "\n"
      "[guardrails]\n"
      "level = \"balanced\" # monitor | minimal | balanced | strict | lockdown — set with: orv "
      "level <name>\n"
      "\n"
      "[agents]\n"
      "claude = false\n"
      "\n"
      "[terminal]\n"
      "# Set govern = false to open dashboard terminal panes as plain, unevaluated shells\n"
      "# (no ORV guard); it does not affect agent hook evaluation.\n"
      "# govern = true\n";
  return text;
}

const std::string& initSecurityRules() {
  // no-destructive-ops denies a command that contains any of six words: rm -rf, git push --force,
  // rd /s, rmdir /s, del /s and Remove-Item -Recurse. In no-secrets, the REGEX matches only the
  // listed suffixes at the end of the path. Example: "app/.env.local" is denied, while
  // "app/.env.example" matches neither the regex nor ENDS_WITH "/.env" and stays readable.
  static const std::string text = [] {
    const Words& w = words();
    return "# Starter security rules: the rules your AI agent must follow.\n"
           "# Blocks destructive shell commands (recursive deletes, force pushes).\n"
           "rule no-destructive-ops {\n"
           "  enabled true\n"
           "  priority 100\n"
           "  severity error\n"
           "  CATEGORY destructive-ops\n"
           "  TAGS attack.t1485, attack.ta0040\n"
           "  DENY execution\n"
           "  IF command CONTAINS " + q(w.rmRf) + " OR command CONTAINS " + q(w.forcePush) +
           " OR command CONTAINS " + q(w.rdS) + " OR command CONTAINS " + q(w.rmdirS) +
           " OR command CONTAINS " + q(w.delS) + " OR command CONTAINS " +
           q(w.removeItemRecurse) + "\n"
           "  MESSAGE \"Destructive command blocked.\"\n"
           "}\n"
           "\n"
           "# Blocks reads of secret files (.env files, cloud credentials). Template files\n"
           "# such as .env.example, .env.sample and .env.template hold no secrets and stay\n"
           "# readable.\n"
           "rule no-secrets {\n"
           "  priority 95\n"
           "  severity error\n"
           "  CATEGORY credential-access\n"
           "  TAGS attack.t1552, cwe-200\n"
           "  DENY read\n"
           "  IF path ENDS_WITH \"/.env\" OR path EQUALS \".env\" OR path REGEX "
           "\"/\\.env\\.(local|production|prod|staging|stage|development|dev|test|secret|secrets)"
           "$\" OR path CONTAINS \"/.aws/credentials\" OR path ENDS_WITH \"/credentials\"\n"
           "  MESSAGE \"Secret file access blocked. (Template files like .env.example / "
           ".env.sample / .env.template are allowed — they hold no secrets.)\"\n"
           "}\n";
  }();
  return text;
}

const std::string& initSelfPreservationRules() {
  static const std::string text = [] {
    const Words& w = words();
    // fileDeleters is deleters without rmdir. The "(^|[^a-zA-Z])" prefix needs the verb at the
    // start of the command or after a non-letter. Example: "sudo rm -rf ~/.brindlecot" matches,
    // but "farm x.brindlecot" does not, because "rm" follows a letter.
    const std::string deleters = "(" + w.rm + "|unlink|" + w.rmdir + "|del|" + w.removeItem + ")";
    const std::string fileDeleters = "(" + w.rm + "|unlink|del|" + w.removeItem + ")";
    // In the state rule, "/orv($| )" needs orv as the last path segment, ending the command or
    // followed by a space. Example: "rm /usr/local/bin/orv" matches, and "rm /opt/orvx" does not.
    // All three rules use priority 96, between no-destructive-ops at 100 and no-secrets at 95.
    return "# Self-protection: keeps AI agents from uninstalling Brindlecot.\n"
           "# For agent tool calls only, these rules deny the commands that remove the orv\n"
           "# command-line program, wipe its ~/.brindlecot state or uninstall the\n"
           "# Brindlecot Desktop app.\n"
           "# A human can still uninstall from a real terminal.\n"
           "# Switch the protection from the dashboard's shield buttons, the first-run\n"
           "# wizard, or with `orv rule disable <id>`.\n"
           "rule orv_self_preservation_cli {\n"
           "  enabled true\n"
           "  priority 96\n"
           "  severity error\n"
           "  CATEGORY destructive-ops\n"
           "  TAGS self-preservation, attack.t1562, attack.ta0005\n"
           "  DENY execution\n"
           "  IF command CONTAINS \"orv uninstall\" OR command REGEX \"(npm|pnpm|yarn|bun|brew) "
           "+(uninstall|remove|" + w.rm + "|unlink) +.*brindlecot\" OR command REGEX "
           "\"(npm|pnpm|yarn|bun) +(uninstall|remove|" + w.rm + "|un) +.*@brindlecot/orv\"\n"
           "  MESSAGE \"BLOCKED: removing the Brindlecot (orv) CLI disables governance on this "
           "machine. Self-protection is ON. A human can uninstall from a real terminal; to let "
           "the agent do it, turn self-protection off (dashboard shield button) or run 'orv rule "
           "disable orv_self_preservation_cli'.\"\n"
           "}\n"
           "\n"
           "rule orv_self_preservation_state {\n"
           "  enabled true\n"
           "  priority 96\n"
           "  severity error\n"
           "  CATEGORY destructive-ops\n"
           "  TAGS self-preservation, attack.t1485, attack.ta0040\n"
           "  DENY execution\n"
           "  IF command REGEX \"(^|[^a-zA-Z])" + deleters + " +.*[.]brindlecot\" OR command "
           "REGEX \"(^|[^a-zA-Z])" + fileDeleters + " +.*/orv($| )\"\n"
           "  MESSAGE \"BLOCKED: deleting the orv binary or the ~/.brindlecot state dir disables "
           "governance and destroys keys/audit. Self-protection is ON. Turn it off from the "
           "dashboard shield button if this is intentional.\"\n"
           "}\n"
           "\n"
           "rule orv_self_preservation_desktop {\n"
           "  enabled true\n"
           "  priority 96\n"
           "  severity error\n"
           "  CATEGORY destructive-ops\n"
           "  TAGS self-preservation, attack.t1562\n"
           "  DENY execution\n"
           "  IF command REGEX \"(brew +(uninstall|remove)|apt(-get)? +(remove|purge)|dpkg +-r|"
           "flatpak +uninstall) +.*brindlecot\" OR command REGEX \"(^|[^a-zA-Z])" + fileDeleters +
           " +.*Brindlecot.*[.](app|AppImage|exe)\"\n"
           "  MESSAGE \"BLOCKED: removing the Brindlecot Desktop app takes the governance UI and "
           "supervisor offline. Self-protection is ON. Turn it off from the dashboard shield "
           "button if this is intentional.\"\n"
           "}\n";
  }();
  return text;
}

// Holds a single rule that denies only commands containing rm -rf.
const std::string& initPresetMinimal() {
  static const std::string text = [] {
    return "# Preset: bare-minimum guardrails. Not active until copied into .brindlecot/rules.\n"
           "rule no-destructive-ops {\n"
           "  enabled true\n"
           "  priority 100\n"
           "  severity error\n"
           "  DENY execution\n"
           "  IF command CONTAINS " + q(words().rmRf) + "\n"
           "  MESSAGE \"Destructive command blocked.\"\n"
           "}\n";
  }();
  return text;
}

// The strict preset's no-secrets uses plain CONTAINS ".env", so unlike security.rules it also
// denies template files such as .env.example. require-approval-deploy asks with a PROMPT instead
// of denying, and it fires on any command that contains the text "deploy".
const std::string& initPresetStrict() {
  static const std::string text = [] {
    const Words& w = words();
    return "# Preset: stricter rules with deploy approval. Not active until copied into\n"
           "# .brindlecot/rules.\n"
           "rule no-destructive-ops {\n"
           "  enabled true\n"
           "  priority 100\n"
           "  severity error\n"
           "  DENY execution\n"
           "  IF command CONTAINS " + q(w.rmRf) + " OR command CONTAINS " + q(w.forcePush) +
           " OR command CONTAINS " + q(w.dropTable) + "\n"
           "  MESSAGE \"Destructive command blocked.\"\n"
           "}\n"
           "\n"
           "rule no-secrets {\n"
           "  enabled true\n"
           "  priority 95\n"
           "  severity error\n"
           "  DENY read\n"
           "  IF path CONTAINS \".env\" OR path CONTAINS \"credentials\"\n"
           "  MESSAGE \"Secret file access blocked.\"\n"
           "}\n"
           "\n"
           "rule require-approval-deploy {\n"
           "  enabled true\n"
           "  priority 90\n"
           "  severity error\n"
           "  CATEGORY supply-chain\n"
           "  TAGS attack.ta0042\n"
           "  ASK execution\n"
           "  IF command CONTAINS \"deploy\"\n"
           "  MESSAGE \"Deployment detected.\"\n"
           "  PROMPT \"Allow deployment?\"\n"
           "}\n";
  }();
  return text;
}

}  // namespace orv::cli
