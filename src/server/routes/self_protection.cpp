// The self-protection routes (GET and POST /api/json/self-protection): the
// three DENY rules of self-preservation.rules in the dashboard's rules
// folder that keep agents from uninstalling orv, switched on and off as a
// whole in the file and in the store. The file's parser and enabled editor
// here are shared with Rirav az Odude (routes/sleep_mode.cpp).
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/text.h"
#include "db/db.h"
#include "rules/rules.h"
#include "server/posture.h"
#include "server/respond.h"
#include "server/router.h"
#include "server/routes/rule_files.h"

namespace orv::server {

namespace {

using base::json::Json;

// Comment block that opens a newly created self-preservation file; selfProtTitleOnlyFile keeps
// only its first line, newline included, ahead of the same rule blocks.
constexpr std::string_view kSelfProtHeader = R"orv(# self-preservation.rules — keep AI agents from uninstalling Brindlecot itself.
# For agent tool calls only, these rules deny removing the orv CLI, wiping the
# ~/.brindlecot data home and uninstalling the Brindlecot Desktop app.
# A human can still uninstall any of them from a real terminal: the hook
# governs agent tool calls, not your shell.
# Switch the protection from the dashboard's shield button, the first-run
# wizard, or by disabling a rule.
)orv";

// @RM@ is put together at run time, as in the other fixed rule files, so
// the program's own bytes never hold the command word whole.
constexpr std::string_view kSelfProtRules = R"orv(
rule orv_self_preservation_cli {
  enabled true
  priority 96
  severity error
  CATEGORY destructive-ops
  TAGS self-preservation, attack.t1562, attack.ta0005
  DENY execution
  IF command CONTAINS "orv uninstall"
  OR command REGEX "(npm|pnpm|yarn|bun|brew) +(uninstall|remove|@RM@|unlink) +.*brindlecot"
  OR command REGEX "(npm|pnpm|yarn|bun) +(uninstall|remove|@RM@|un) +.*@brindlecot/orv"
  MESSAGE "BLOCKED: removing the Brindlecot (orv) CLI disables governance on this machine. Self-protection is ON. A human can uninstall from a real terminal; to let the agent do it, turn self-protection off (dashboard shield button) or run 'orv rule disable orv_self_preservation_cli'."
}

rule orv_self_preservation_state {
  enabled true
  priority 96
  severity error
  CATEGORY destructive-ops
  TAGS self-preservation, attack.t1485, attack.ta0040
  DENY execution
  IF command REGEX "(^|[^a-zA-Z])(@RM@|unlink|@RM@dir|del|Remove-Item) +.*[.]brindlecot"
  OR command REGEX "(^|[^a-zA-Z])(@RM@|unlink|del|Remove-Item) +.*/orv($| )"
  MESSAGE "BLOCKED: deleting the orv binary or the ~/.brindlecot state dir disables governance and destroys its keys and audit history. Self-protection is ON. Turn it off from the dashboard shield button if this is intentional."
}

rule orv_self_preservation_desktop {
  enabled true
  priority 96
  severity error
  CATEGORY destructive-ops
  TAGS self-preservation, attack.t1562
  DENY execution
  IF command REGEX "(brew +(uninstall|remove)|apt(-get)? +(remove|purge)|dpkg +-r|flatpak +uninstall) +.*brindlecot"
  OR command REGEX "(^|[^a-zA-Z])(@RM@|unlink|del|Remove-Item) +.*Brindlecot.*[.](app|AppImage|exe)"
  MESSAGE "BLOCKED: removing the Brindlecot Desktop app takes the governance UI and supervisor offline. Self-protection is ON. Turn it off from the dashboard shield button if this is intentional."
}
)orv";

// Characters a rule id may hold: ASCII letters, digits, underscore and hyphen; the header scan
// ends the id at the first other character.
bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The id of a trimmed rule header line "rule <id> {"; empty when the line
// is not one.
std::string_view ruleHeaderName(std::string_view line) {
  // The line must already be trimmed, start with "rule" and end with "{"; for "rule ab {" the scan
  // starts at index 4, skips one blank, reads "ab" up to index 7, skips to index 8, which is
  // size-1, so "ab" is returned.
  if (!line.starts_with("rule") || !line.ends_with("{")) return {};
  size_t i = 4;
  const size_t start0 = i;
  while (i < line.size() && isBlank(line[i])) ++i;
  // At least one blank must follow "rule", so a line like "rules_x {" is not taken as the header
  // of a rule named "s_x".
  if (i == start0) return {};
  const size_t start = i;
  while (i < line.size() && isNameChar(line[i])) ++i;
  if (i == start) return {};
  const std::string_view name = line.substr(start, i - start);
  while (i < line.size() && isBlank(line[i])) ++i;
  // Only blanks may sit between the id and the final "{": "rule ab{" is accepted, while "rule ab x
  // {" stops at 'x' short of the brace and gives an empty id.
  return i == line.size() - 1 ? name : std::string_view();
}

// Fills each @RM@ placeholder with the command word joined from two one-letter pieces at run time.
std::string rulesText() { return base::ReplaceAll(kSelfProtRules, "@RM@", std::string("r") + "m"); }

std::string selfProtPath(const std::string& rulesDir) {
  return base::JoinPath(rulesDir, std::string(kSelfProtFile));
}

// "ids" always lists the fixed kSelfProtIDs, whatever rule names the file on disk actually holds.
Json stateJSON(const selfProtState& s) {
  Json j = Json::object();
  j["present"] = s.present;
  j["enabled"] = s.enabled;
  j["ruleCount"] = s.ruleCount;
  j["ids"] = kSelfProtIDs;
  return j;
}

}  // namespace

// Function-local static, created on first call; selfProtWrite holds it for its whole
// read-edit-write, and sleep mode shares it through this accessor.
std::mutex& selfProtFileMu() {
  static std::mutex mu;
  return mu;
}

// Built once on first use and reused; this is the text written when protection is switched on and
// no file exists.
const std::string& selfProtDefaultFile() {
  static const std::string text = std::string(kSelfProtHeader) + rulesText();
  return text;
}

const std::string& selfProtTitleOnlyFile() {
  static const std::string text =
      std::string(kSelfProtHeader.substr(0, kSelfProtHeader.find('\n') + 1)) + rulesText();
  return text;
}

// A line scanner, not the rules parser: it records the name of each block closed by a bare "}"
// line and treats the block as enabled unless a line starting with "enabled" contains "false". A
// missing or unreadable file gives an empty list.
std::vector<selfProtRuleEntry> selfProtParseRules(const std::string& path) {
  std::vector<selfProtRuleEntry> out;
  auto text = base::ReadFile(path);
  if (!text) return out;
  bool open = false;
  selfProtRuleEntry cur;
  for (const std::string& raw : base::Split(*text, "\n")) {
    const std::string_view line = base::TrimSpace(raw);
    if (std::string_view name = ruleHeaderName(line); !name.empty()) {
      // A header inside an open rule drops the unclosed one.
      cur = {.Name = std::string(name), .Enabled = true};
      open = true;
      continue;
    }
    // Lines before the first header or between blocks are ignored.
    if (!open) continue;
    if (line == "}") {
      out.push_back(cur);
      open = false;
    } else if (line.starts_with("enabled")) {
      cur.Enabled = line.find("false") == std::string_view::npos;
    }
  }
  return out;
}

// A missing file gives the default-constructed state. Otherwise enabled requires at least one
// closed block and every block enabled: three blocks with one disabled give enabled false and
// ruleCount 3, and a file with no closed block gives present true, enabled false, ruleCount 0.
selfProtState selfProtReadState(const std::string& rulesDir) {
  const std::string path = selfProtPath(rulesDir);
  if (!base::StatPath(path).exists) return {};
  const std::vector<selfProtRuleEntry> rules = selfProtParseRules(path);
  bool all = !rules.empty();
  for (const auto& r : rules) all = all && r.Enabled;
  return {.present = true, .enabled = all, .ruleCount = static_cast<int>(rules.size())};
}

// Rewrites only the value after the first "enabled" in the line, keeping its indent, the blanks
// after the keyword and any trailing text: "  enabled\tfalse # x" with "true" becomes "
// enabled\ttrue # x". A line without the keyword comes back unchanged.
std::string selfProtReplaceEnabled(std::string_view line, std::string_view value) {
  const size_t at = line.find("enabled");
  if (at == std::string_view::npos) return std::string(line);
  size_t i = at + 7;
  const size_t blanksStart = i;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  std::string_view blanks = line.substr(blanksStart, i - blanksStart);
  std::string_view after = line.substr(i);
  if (after.starts_with("true")) {
    after.remove_prefix(4);
  } else if (after.starts_with("false")) {
    after.remove_prefix(5);
  }
  std::string out(line.substr(0, at));
  out += "enabled";
  // With no blank after the keyword, as in "enabledfalse", one space is inserted, giving "enabled
  // true".
  out += blanks.empty() ? std::string_view(" ") : blanks;
  out += value;
  out += after;
  return out;
}

// Works on LF text and, inside the named block, tracks nested brace lines by depth. Every "enabled
// " line in the block is rewritten, and if none was seen, "  enabled <value>" is added just before
// the block's own closing brace. Lines outside the block pass through untouched.
std::string selfProtSetEnabled(std::string_view text, std::string_view id, bool enabled) {
  // Any CRLF in the input makes the whole output CRLF when the lines are joined again.
  const bool crlf = text.find("\r\n") != std::string_view::npos;
  std::string normal = base::ReplaceAll(text, "\r\n", "\n");
  const std::string value = enabled ? "true" : "false";
  std::vector<std::string> out;
  bool inBlock = false;
  bool seen = false;
  int depth = 0;
  for (std::string& line : base::Split(normal, "\n")) {
    const std::string_view t = base::TrimSpace(line);
    if (!inBlock) {
      // ruleHeaderName gives empty for every non-header line, so without the non-empty check an
      // empty id would open a block on ordinary lines.
      if (ruleHeaderName(t) == id && !id.empty()) {
        inBlock = true;
        depth = 1;
        seen = false;
      }
      out.push_back(std::move(line));
      continue;
    }
    if (t == "{") {
      ++depth;
      out.push_back(std::move(line));
    } else if (t == "}") {
      if (depth == 1) {
        if (!seen) out.push_back("  enabled " + value);
        inBlock = false;
      }
      --depth;
      out.push_back(std::move(line));
    } else if (t.starts_with("enabled ")) {
      out.push_back(selfProtReplaceEnabled(line, value));
      seen = true;
    } else {
      out.push_back(std::move(line));
    }
  }
  return base::Join(out, crlf ? "\r\n" : "\n");
}

// Under the file mutex: a missing path that is being disabled writes nothing and returns the
// default state, and a missing path that is being enabled gets the default file at mode 0644. An
// existing path has every block the scanner finds toggled, including any beyond the three fixed
// ids, and is replaced through rulesReplaceFile. Each successful path re-reads the state from
// disk.
base::Result<selfProtState> selfProtWrite(const std::string& rulesDir, bool enabled) {
  std::lock_guard lock(selfProtFileMu());
  const std::string path = selfProtPath(rulesDir);
  // The check does not follow symlinks, so a link at this path counts as present and takes the
  // edit branch.
  if (!base::StatPath(path, /*follow_symlinks=*/false).exists) {
    if (!enabled) return selfProtState{};
    ORV_RETURN_IF_ERROR(base::MkdirAll(rulesDir, 0755));
    ORV_RETURN_IF_ERROR(base::WriteFile(path, selfProtDefaultFile(), 0644));
    return selfProtReadState(rulesDir);
  }
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(text.error());
  std::string edited = std::move(*text);
  for (const selfProtRuleEntry& rule : selfProtParseRules(path)) {
    edited = selfProtSetEnabled(edited, rule.Name, enabled);
  }
  ORV_RETURN_IF_ERROR(rulesReplaceFile(path, edited));
  return selfProtReadState(rulesDir);
}

// A missing store, an unreadable file or a file that fails to parse all return Ok without storing
// anything. Rules that fail conversion are skipped. The first failed upsert returns its error, and
// rows upserted before it stay written. enable forces Enabled to 1; otherwise each rule keeps the
// file's value.
base::Status storeRuleFile(db::DB* store, const std::string& path, bool enable) {
  if (store == nullptr || store->SQLDB() == nullptr) return base::Ok();
  auto text = base::ReadFile(path);
  if (!text) return base::Ok();
  auto parsed = rules::ParseRulesText(*text, path);
  if (!parsed) return base::Ok();
  for (const rules::ParsedRule& rule : *parsed) {
    // A row without the groups its block gives would never match.
    auto row = rules::ParsedRuleToDBRule(rule);
    if (!row) continue;
    row->SourceFile = path;
    if (enable) row->Enabled = 1;
    ORV_RETURN_IF_ERROR(store->UpsertRule(*row));
  }
  return base::Ok();
}

base::Status sleepModeSyncSelfPreservation(db::DB* store, const std::string& rulesDir) {
  return storeRuleFile(store, selfProtPath(rulesDir), /*enable=*/true);
}

// One transaction sets enabled to 0 for each fixed id, and the first failed UPDATE is returned
// from it; an id with no row matches nothing and is not an error.
base::Status Router::selfProtDisableRows() {
  db::DB* store = db();
  if (store == nullptr || store->SQLDB() == nullptr) return base::Ok();
  return store->SQLDB()->WithTx([](db::Tx& tx) -> base::Status {
    for (std::string_view id : kSelfProtIDs) {
      auto done = tx.Exec("UPDATE rules SET enabled = 0 WHERE id = ?", {std::string(id)});
      if (!done) return base::Fail(done.error());
    }
    return base::Ok();
  });
}

void Router::registerSelfProtection() {
  handle("GET /api/json/self-protection", &Router::handleGetSelfProtection);
  handle("POST /api/json/self-protection", &Router::handlePostSelfProtection);
}

void Router::handleGetSelfProtection(Response& w, const Request&) {
  writeJSON(w, 200, stateJSON(selfProtReadState(store().RulesDir())));
}

// The order is to validate, snapshot the file, write it, then bring the store in line. If the
// store fails, the snapshot is written back, or the newly created file is removed when there was
// no snapshot, so file and store do not disagree.
void Router::handlePostSelfProtection(Response& w, const Request& r) {
  auto body = readJSONBody(r);
  if (!body || !body->is_object()) {
    writeError(w, 400, "Invalid JSON");
    return;
  }
  const auto v = body->find("enabled");
  if (v == body->end() || !v->is_boolean()) {
    writeError(w, 400, "enabled must be a boolean");
    return;
  }
  const bool enabled = v->get<bool>();
  const std::string dir = store().RulesDir();
  const std::string path = selfProtPath(dir);
  // Read before selfProtWrite changes anything; a failed read here is taken to mean the file did
  // not exist yet.
  const auto before = base::ReadFile(path);
  auto state = selfProtWrite(dir, enabled);
  if (!state) {
    writeError(w, 500, "Failed to persist self-protection: " + state.error().message());
    return;
  }
  // Disabling when no file exists leaves present false, so the store is not touched at all.
  if (state->present) {
    // The daemon enforces the store's rows: a switch the store did not take
    // is not in force, so the file goes back and the switch is refused.
    const base::Status stored = enabled ? sleepModeSyncSelfPreservation(db(), dir) : selfProtDisableRows();
    if (!stored) {
      std::string why;
      if (before) {
        why = rulesRevertAfterStoreError(path, *before, stored.error());
      } else {
        why = "store_update_failed: " + stored.error().message();
        (void)base::RemoveFile(path);
      }
      writeError(w, 500, "Failed to persist self-protection: " + why);
      return;
    }
  }
  // Sent only after the file and the store both took the switch.
  broadcast("rules-changed");
  Json j = stateJSON(*state);
  j["ok"] = true;
  writeJSON(w, 200, j);
}

}  // namespace orv::server
