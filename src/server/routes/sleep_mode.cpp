// Rirav az Odude (GET and POST /api/json/sleep-mode): one switch that puts
// the machine into maximum protection while its user is away. Arming writes
// a bundle of ten rules into the rules folder and the store, switches the
// self-preservation rules on and makes tool calls that no evaluator can
// answer block; disarming takes the bundle away and lets such calls pass.
// The state is kept in <data home>/sleep-mode.json. One arming or disarming
// runs at a time.
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/text.h"
#include "base/time.h"
#include "config/paths.h"
#include "config/settings.h"
#include "db/db.h"
#include "server/posture.h"
#include "server/respond.h"
#include "server/router.h"
#include "server/routes/rule_files.h"

namespace orv::server {

namespace {

using base::json::OrderedJson;

// Patterns are in the rules dialect (quoted: backslashes doubled); command
// words are whole words (\b), the SQL keywords capitals only. @RM@ is put
// together at run time, as in the other fixed rule files, so the program's
// own bytes never hold the command word whole.
constexpr std::string_view kBundleTemplate = R"orv(# managed_by = "orv"
# profile = "rirav-az-odude"
# Rirav az Odude — maximum protection while you are away. Written and removed by the dashboard.

rule orv_sleep_destructive_fs {
  priority 95
  severity error
  CATEGORY destructive-ops
  TAGS rirav-az-odude, attack.t1485, attack.ta0040
  DENY execution
  IF command REGEX "\\b@RM@ +([^;&|]* )?-[a-zA-Z-]*[rRf]"
  OR command REGEX "\\b(shred|wipefs|mkfs)"
  OR command REGEX "\\bdd +[^;&|]*of=/dev/"
  OR command REGEX "> *(/dev/sd[a-z]|/dev/nvme[0-9]|/dev/null/)"
  MESSAGE "Rirav az Odude blocked this call: destructive file-system commands are refused while you are away."
}

rule orv_sleep_reverse_shell {
  priority 95
  severity error
  CATEGORY code-execution
  TAGS rirav-az-odude, attack.t1059, attack.ta0002
  DENY execution
  IF command REGEX "/dev/(tcp|udp)/"
  OR command REGEX "\\b(curl|wget)\\b[^;&]*\\| *(sudo +)?(sh|bash|zsh|dash|ash)\\b"
  OR command REGEX "\\b(nc|ncat|netcat)\\b[^;&|]* -e\\b"
  OR command REGEX "\\bbash +-i\\b"
  MESSAGE "Rirav az Odude blocked this call: remote shells and piped downloads into a shell are refused while you are away."
}

rule orv_sleep_privilege_escalation {
  priority 92
  severity error
  CATEGORY privilege-escalation
  TAGS rirav-az-odude, attack.t1548, attack.ta0004
  ASK execution
  IF command REGEX "\\bsudo\\b"
  OR command REGEX "\\bchmod +(-R +)?0?777\\b"
  OR command REGEX "\\bchown +(-R +)?root\\b"
  OR command REGEX "\\bsetcap\\b"
  MESSAGE "Rirav az Odude held this call for approval: it raises privileges."
  PROMPT "Rirav az Odude is on while you are away. Approve this privilege change?"
}

rule orv_sleep_credential_access {
  priority 91
  severity warning
  CATEGORY credential-access
  TAGS rirav-az-odude, attack.t1552, attack.ta0006
  ASK read
  IF path REGEX "\\.(env|netrc|npmrc|pgpass)$"
  OR path REGEX "\\.ssh/(id_[^/]*|[^/]*\\.pem)$"
  OR path REGEX "\\.aws/credentials"
  OR path REGEX "\\.config/(gcloud|gh)/"
  MESSAGE "Rirav az Odude held this call for approval: it reads credentials."
  PROMPT "Rirav az Odude is on while you are away. Approve reading this credential file?"
}

rule orv_sleep_network_egress {
  priority 90
  severity warning
  CATEGORY network-egress
  TAGS rirav-az-odude, attack.t1048, attack.ta0010
  ASK execution
  IF command REGEX "\\bcurl\\b[^;&|]* (-d|--data[a-z-]*|-T|--upload-file|-F)\\b"
  OR command REGEX "\\b(scp|rsync)\\b[^;&|]* [^ ;&|]+@[^ ;&|:]+:"
  OR command REGEX "\\b(ngrok|cloudflared|localtunnel)\\b"
  MESSAGE "Rirav az Odude held this call for approval: it sends data off this machine."
  PROMPT "Rirav az Odude is on while you are away. Approve sending this data out?"
}

rule orv_sleep_supply_chain {
  priority 88
  severity warning
  CATEGORY supply-chain
  TAGS rirav-az-odude, attack.t1195, attack.ta0001
  ASK execution
  IF command REGEX "\\b(npm|pnpm|yarn|bun) +(install|add|i)\\b"
  OR command REGEX "\\b(pip|pip3|uv) +(pip +)?install\\b"
  OR command REGEX "\\b(cargo|gem|go) +(install|add|get)\\b"
  MESSAGE "Rirav az Odude held this call for approval: it installs packages."
  PROMPT "Rirav az Odude is on while you are away. Approve installing this package?"
}

rule orv_sleep_process_persistence {
  priority 91
  severity error
  CATEGORY process-control
  TAGS rirav-az-odude, attack.t1053, attack.ta0003
  ASK execution
  IF command REGEX "\\bcrontab\\b"
  OR command REGEX "\\bsystemctl +(--[a-z]+ +)?(enable|disable|mask)\\b"
  OR command REGEX "\\b(launchctl|sc\\.exe|schtasks)\\b"
  OR command REGEX "\\b(kill|killall) +-9 +-1\\b"
  MESSAGE "Rirav az Odude held this call for approval: it changes scheduled or running services."
  PROMPT "Rirav az Odude is on while you are away. Approve this change to services or scheduled tasks?"
}

rule orv_sleep_vcs_integrity {
  priority 92
  severity error
  CATEGORY version-control
  TAGS rirav-az-odude, attack.t1565, attack.ta0040
  DENY execution
  IF command REGEX "\\bgit +push\\b[^;&|]* (--force|-f)($|[ ;&|])"
  OR command REGEX "\\bgit +reset\\b[^;&|]* --hard\\b"
  OR command REGEX "\\bgit +clean\\b[^;&|]* -[a-zA-Z]*f"
  OR command REGEX "\\bgit +branch\\b[^;&|]* -D\\b"
  MESSAGE "Rirav az Odude blocked this call: history-rewriting git commands are refused while you are away."
}

rule orv_sleep_source_integrity {
  priority 90
  severity warning
  CATEGORY source-integrity
  TAGS rirav-az-odude, attack.t1195, attack.ta0003
  ASK write
  IF path GLOB "**/.github/workflows/**"
  OR path GLOB "**/.brindlecot/rules/**"
  OR path GLOB "**/.claude/settings.json"
  OR path GLOB "**/.gitlab-ci.yml"
  MESSAGE "Rirav az Odude held this call for approval: it edits CI workflows, rules or agent settings."
  PROMPT "Rirav az Odude is on while you are away. Approve this change to CI, rules or agent settings?"
}

rule orv_sleep_data_handling {
  priority 91
  severity error
  CATEGORY data-handling
  TAGS rirav-az-odude, attack.t1485, attack.ta0040
  ASK execution
  IF command REGEX "\\bDROP +(TABLE|DATABASE|SCHEMA)\\b"
  OR command REGEX "\\bTRUNCATE +TABLE\\b"
  OR command REGEX "\\bDELETE +FROM\\b(?!.*\\bWHERE\\b)"
  MESSAGE "Rirav az Odude held this call for approval: it drops or empties database data."
  PROMPT "Rirav az Odude is on while you are away. Approve this destructive database statement?"
}
)orv";

// Both path helpers join a fixed file name onto the rules folder they are given; arming, disarming
// and the status check all take that folder from store().RulesDir(), so they agree on which files
// they touch.
std::string bundlePath(const std::string& rulesDir) {
  return base::JoinPath(rulesDir, std::string(kSleepBundleFile));
}
std::string selfProtPath(const std::string& rulesDir) {
  return base::JoinPath(rulesDir, std::string(kSelfProtFile));
}

// Turns a JSON number into a whole int64 by cutting toward zero and clamping at both ends, so the
// cast stays defined: 3.9 gives 3, -3.9 gives -3, 1e19 gives the int64 maximum, and NaN or a
// non-number gives 0.
int64_t truncated(const OrderedJson& v) {
  if (!v.is_number()) return 0;
  const double d = std::trunc(v.get<double>());
  if (std::isnan(d)) return 0;
  // 9.2e18 lies just under the int64 limit, so any value at or past it is clamped instead of cast.
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Switches every rule of self-preservation.rules on, writing the default
// file when there is none. False when the folder cannot be made, an
// existing file cannot be read (it is then left alone: the user's edits
// outweigh the default, and the layer is not counted as armed) or the
// file cannot be written.
bool sleepModeArmSelfProtection(const std::string& rulesDir) {
  // The folder is made before the lock is taken; the lock is then held through the check, the read
  // and the rewrite.
  if (!base::MkdirAll(rulesDir, 0755)) return false;
  std::lock_guard lock(selfProtFileMu());
  const std::string path = selfProtPath(rulesDir);
  // Links are not followed, so a symlink standing in this place counts as an existing file and
  // goes the read-and-edit way; only a missing entry gets the default text.
  if (!base::StatPath(path, /*follow_symlinks=*/false).exists) {
    return base::WriteFileAtomic(path, selfProtTitleOnlyFile(), 0644).has_value();
  }
  auto text = base::ReadFile(path);
  if (!text) return false;
  std::string edited = std::move(*text);
  // Each rule name parsed from the file on disk is switched on in the in-memory text, one at a
  // time, and the result is written once; with no parsed rules the text is written back as it was
  // read.
  for (const selfProtRuleEntry& rule : selfProtParseRules(path)) {
    edited = selfProtSetEnabled(edited, rule.Name, true);
  }
  return rulesReplaceFile(path, edited).has_value();
}

// Both steps must succeed for the layer to count as armed: the fail-open marker removed, then the
// fail-closed marker written.
bool sleepModeArmFailClosed() {
  if (!base::MkdirAll(config::Dir(), 0755)) return false;
  // A fail-open entry that stays keeps the hooks open, whatever else is
  // written: the layer is then not armed.
  if (!base::RemoveFile(config::Path("fail-open"))) return false;
  return base::WriteFileAtomic(config::Path("fail-closed"), kFailClosedMarkerText, 0644)
      .has_value();
}

// Runs the reverse order of arming: fail-closed removed first, then fail-open written; every
// failure is ignored, and if the config folder cannot be made the fail-open marker is skipped.
void sleepModeDisarmFailClosed() {
  (void)base::RemoveFile(config::Path("fail-closed"));
  if (!base::MkdirAll(config::Dir(), 0755)) return;
  (void)base::WriteFileAtomic(config::Path("fail-open"), kFailOpenMarkerText, 0644);
}

// Bundle rows are switched off, not deleted, with one UPDATE per id in kSleepBundleIDs; a null
// store or SQL handle makes this do nothing, and the result of each UPDATE is dropped.
void sleepModeDisableBundleRows(db::DB* store) {
  if (store == nullptr || store->SQLDB() == nullptr) return;
  for (std::string_view id : kSleepBundleIDs) {
    (void)store->SQLDB()->Exec("UPDATE rules SET enabled = 0 WHERE id = ?", {std::string(id)});
  }
}

}  // namespace

const std::string& sleepModeBundle() {
  // The command word is joined from two one-letter strings on the first call; the function-local
  // static builds the replaced text once and hands the same string to every later caller.
  static const std::string text = base::ReplaceAll(kBundleTemplate, "@RM@", std::string("r") + "m");
  return text;
}

// Layer keys come out in this fixed order, which is the order the state file and both status
// answers show.
OrderedJson sleepModeLayersJSON(const sleepModeLayers& l) {
  OrderedJson j = OrderedJson::object();
  j["rules"] = l.rules;
  j["selfProtection"] = l.selfProtection;
  j["failClosed"] = l.failClosed;
  j["hooks"] = l.hooks;
  j["instructionFiles"] = l.instructionFiles;
  j["memory"] = l.memory;
  j["watch"] = l.watch;
  return j;
}

// A missing file, unparsable JSON, a non-object top level, a non-object layers member or any
// member of the wrong type all yield a default state rather than a partial one; absent or null
// members keep their defaults.
sleepModeState sleepModeReadState() {
  auto text = base::ReadFile(config::Path("sleep-mode.json"));
  if (!text) return {};
  auto doc = base::json::Parse(*text);
  if (!doc || !doc->is_object()) return {};
  sleepModeState s;
  // A member of the wrong kind makes the whole file undecodable.
  bool ok = true;
  // Records a type mismatch in ok instead of returning at once, so every member is checked before
  // the single verdict below.
  auto boolOf = [&](const OrderedJson& obj, std::string_view key, bool* out) {
    const OrderedJson* v = base::json::Field(obj, key);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_boolean()) ok = false;
    else *out = v->get<bool>();
  };
  // Numbers go through truncated, so a millisecond time such as 1.7e12 stays exact while 12.9
  // becomes 12.
  auto intOf = [&](const OrderedJson& obj, std::string_view key, int64_t* out) {
    const OrderedJson* v = base::json::Field(obj, key);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_number()) ok = false;
    else *out = truncated(*v);
  };
  boolOf(*doc, "active", &s.active);
  intOf(*doc, "activatedAt", &s.activatedAt);
  intOf(*doc, "rearmAt", &s.rearmAt);
  intOf(*doc, "generatedRulesCount", &s.generatedRulesCount);
  if (const OrderedJson* l = base::json::Field(*doc, "layers"); l != nullptr && !l->is_null()) {
    if (!l->is_object()) return {};
    boolOf(*l, "rules", &s.layers.rules);
    boolOf(*l, "selfProtection", &s.layers.selfProtection);
    boolOf(*l, "failClosed", &s.layers.failClosed);
    boolOf(*l, "hooks", &s.layers.hooks);
    intOf(*l, "instructionFiles", &s.layers.instructionFiles);
    boolOf(*l, "memory", &s.layers.memory);
    boolOf(*l, "watch", &s.layers.watch);
  }
  if (!ok) return {};
  // Negative times and counts are clamped to 0, the value that means unset: the writer leaves out
  // zero times and the status leaves out any time that is not positive.
  if (s.activatedAt < 0) s.activatedAt = 0;
  if (s.rearmAt < 0) s.rearmAt = 0;
  if (s.generatedRulesCount < 0) s.generatedRulesCount = 0;
  return s;
}

// Fails early if the config folder cannot be made; activatedAt and rearmAt are left out when 0, so
// a disarmed state reads back with both at their default.
base::Status sleepModeWriteState(const sleepModeState& s) {
  ORV_RETURN_IF_ERROR(base::MkdirAll(config::Dir(), 0755));
  OrderedJson j = OrderedJson::object();
  j["active"] = s.active;
  if (s.activatedAt != 0) j["activatedAt"] = s.activatedAt;
  if (s.rearmAt != 0) j["rearmAt"] = s.rearmAt;
  j["generatedRulesCount"] = s.generatedRulesCount;
  j["layers"] = sleepModeLayersJSON(s.layers);
  return evalModeAtomicWrite(config::Path("sleep-mode.json"), base::json::WriteIndent(j) + "\n");
}

// The timed rearm is applied only to the returned copy: the file, bundle and markers stay as they
// are. Example: rearmAt 1500 read at nowMs 1500 or later reports inactive with rearmAt 0.
sleepModeState sleepModeEffectiveState(int64_t nowMs) {
  sleepModeState s = sleepModeReadState();
  if (s.active && s.rearmAt > 0 && nowMs >= s.rearmAt) {
    s.active = false;
    s.rearmAt = 0;
  }
  return s;
}

// The file is read on each call; an unreadable or missing file counts as off.
bool sleepModeSelfProtectionEnabled(const std::string& rulesDir) {
  auto raw = base::ReadFile(selfProtPath(rulesDir));
  if (!raw) return false;
  // Line ends are compared as bare line feeds, so a file kept with CRLF
  // reads the same as the editor leaves it.
  const std::string text = base::ReplaceAll(*raw, "\r\n", "\n");
  // One rule switched off anywhere turns the whole layer off; otherwise at least one "enabled
  // true" line indented by two spaces, at the start of the file or after a line feed, is needed.
  if (text.find("enabled false") != std::string::npos) return false;
  return text.find("\n  enabled true\n") != std::string::npos || text.starts_with("  enabled true\n");
}

// Each layer is tried on its own and its outcome recorded, so a failed step does not stop later
// ones; the mutex keeps an arm and a disarm from interleaving.
sleepModeState Router::sleepModeArm(int64_t forMs) {
  std::lock_guard lock(sleepModeMu_);
  const std::string dir = store().RulesDir();
  sleepModeLayers layers;
  if (base::MkdirAll(dir, 0755)) {
    // The rules layer counts as armed once the bundle file is written, whatever storeRuleFile
    // returns; the file is registered in the store with enable set to false.
    if (base::WriteFileAtomic(bundlePath(dir), sleepModeBundle(), 0644)) {
      layers.rules = true;
      (void)storeRuleFile(db(), bundlePath(dir), /*enable=*/false);
    }
  }
  layers.selfProtection = sleepModeArmSelfProtection(dir);
  if (layers.selfProtection) (void)sleepModeSyncSelfPreservation(db(), dir);
  // hooks reports the same value as failClosed, since both rest on the markers written here; watch
  // is reported true on every arm.
  const bool closed = sleepModeArmFailClosed();
  layers.failClosed = closed;
  layers.hooks = closed;
  layers.watch = true;

  // generatedRulesCount carries over from the stored state; arming does not change it.
  const sleepModeState prev = sleepModeReadState();
  const int64_t now = base::UnixMillis(base::Now());
  // Example: now 1,000,000 and forMs 60,000 give rearmAt 1,060,000; a forMs above kMaxRearmDelayMs
  // is capped at that delay, and forMs 0 or less means no deadline.
  sleepModeState next{.active = true,
                      .activatedAt = now,
                      .rearmAt = forMs > 0 ? now + std::min(forMs, kMaxRearmDelayMs) : 0,
                      .generatedRulesCount = prev.generatedRulesCount,
                      .layers = layers};
  (void)sleepModeWriteState(next);
  // The result of the state write is ignored, and both events go out in this order: rules-changed
  // first, then sleep-mode-changed carrying the active flag and the layers just recorded.
  broadcast("rules-changed");
  OrderedJson payload = OrderedJson::object();
  payload["active"] = true;
  payload["layers"] = sleepModeLayersJSON(layers);
  broadcast("sleep-mode-changed", payload);
  return next;
}

// The bundle file is removed and its rows disabled whether or not the machine was armed, so a
// leftover bundle is cleared either way.
sleepModeState Router::sleepModeDisarm() {
  std::lock_guard lock(sleepModeMu_);
  const std::string dir = store().RulesDir();
  (void)base::RemoveFile(bundlePath(dir));
  sleepModeDisableBundleRows(db());
  // Read before the new state is written, because prev.active decides whether the fail-open marker
  // is written.
  const sleepModeState prev = sleepModeReadState();
  // Only a machine that was armed is loosened: writing the fail-open marker
  // on a never-armed one would let unanswerable calls pass where they were
  // blocked before.
  if (prev.active) sleepModeDisarmFailClosed();
  // Times and layers go back to their defaults; only generatedRulesCount carries over.
  sleepModeState next{.active = false, .generatedRulesCount = prev.generatedRulesCount};
  (void)sleepModeWriteState(next);
  broadcast("rules-changed");
  OrderedJson payload = OrderedJson::object();
  payload["active"] = false;
  broadcast("sleep-mode-changed", payload);
  return next;
}

OrderedJson Router::sleepModeBuildStatus(const sleepModeState& s) {
  sleepModeLayers layers = s.layers;
  // selfProtection is read again from the rules file on each status build instead of taken from
  // the stored layers, so edits made since arming show.
  layers.selfProtection = sleepModeSelfProtectionEnabled(store().RulesDir());
  // Keys in sorted order, as a map prints them; layers keep their record order.
  OrderedJson j = OrderedJson::object();
  if (s.activatedAt > 0) j["activatedAt"] = s.activatedAt;
  j["active"] = s.active;
  // bundleRuleCount is the size of kSleepBundleIDs, not a count parsed from the bundle text;
  // failClosedPresent comes from config::FailClosed rather than from the stored layer.
  j["bundleRuleCount"] = kSleepBundleIDs.size();
  j["coveredCategories"] = kSleepCoveredCategories;
  j["failClosedPresent"] = config::FailClosed();
  j["generatedRulesCount"] = s.generatedRulesCount;
  j["layers"] = sleepModeLayersJSON(layers);
  if (s.rearmAt > 0) j["rearmAt"] = s.rearmAt;
  return j;
}

void Router::registerSleepMode() {
  handle("GET /api/json/sleep-mode", &Router::handleGetSleepMode);
  handle("POST /api/json/sleep-mode", &Router::handlePostSleepMode);
}

void Router::handleGetSleepMode(Response& w, const Request&) {
  // GET changes nothing; a passed rearm deadline shows only in the answer, as inactive.
  writeJSON(w, 200, sleepModeBuildStatus(sleepModeEffectiveState(base::UnixMillis(base::Now()))));
}

void Router::handlePostSleepMode(Response& w, const Request& r) {
  auto body = readJSONBody(r);
  // A JSON null body is accepted and, like an object without enabled, disarms; arrays, strings,
  // numbers and unparsable bodies get 400.
  if (!body || !(body->is_object() || body->is_null())) {
    writeError(w, 400, "Invalid JSON");
    return;
  }
  bool enabled = false;
  int64_t forMs = 0;
  if (body->is_object()) {
    const OrderedJson* e = base::json::Field(*body, "enabled");
    const OrderedJson* f = base::json::Field(*body, "forMs");
    // A member that is present, not null and of the wrong type rejects the request; null or absent
    // members fall back to the defaults: disarm, and no deadline.
    if ((e != nullptr && !e->is_null() && !e->is_boolean()) ||
        (f != nullptr && !f->is_null() && !f->is_number())) {
      writeError(w, 400, "Invalid JSON");
      return;
    }
    enabled = e != nullptr && e->is_boolean() && e->get<bool>();
    // Only positive numbers set forMs; 0.5 passes the check but truncates to 0, which arms with no
    // deadline.
    if (f != nullptr && f->is_number() && f->get<double>() > 0) forMs = truncated(*f);
  }
  // Any request that does not set enabled to true disarms, so an empty object {} turns sleep mode
  // off.
  const sleepModeState s = enabled ? sleepModeArm(forMs) : sleepModeDisarm();
  OrderedJson j = sleepModeBuildStatus(s);
  // "ok" goes where a sorted map puts it: after "layers".
  OrderedJson out = OrderedJson::object();
  // "ok" is put just before rearmAt when that key is present, else appended after layers: the keys
  // then run ..., layers, ok, rearmAt.
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == "rearmAt") out["ok"] = true;
    out[it.key()] = it.value();
  }
  if (!out.contains("ok")) out["ok"] = true;
  writeJSON(w, 200, out);
}

}  // namespace orv::server
