// The rule edit routes: one rule, a chosen list or every rule of the rules
// folder switched on or off, given another decision, or deleted. Each edits
// the rule file first and, only when that succeeded, the store row (which
// is what evaluation reads), then announces "rules-changed". The route
// table of the whole rules feature is registerRules.
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http.h"
#include "base/text.h"
#include "db/db.h"
#include "server/record.h"
#include "server/respond.h"
#include "server/router.h"
#include "server/routes/rule_files.h"
#include "server/server.h"

namespace orv::server {

namespace {

using base::json::Json;
using base::json::OrderedJson;

// The event every successful edit route sends through rulesChanged, including bulk routes that
// changed nothing.
constexpr std::string_view kRulesChanged = "rules-changed";
// uninstall-all proceeds only when "confirm" equals this exact text; an absent, unreadable or
// different value gets 400 confirm_required.
constexpr std::string_view kUninstallConfirm = "UNINSTALL_ALL_RULES";

// The dashboard words a decision may be set to ("deny" is read as "block").
bool validDecision(std::string_view d) {
  // The match is exact and case-sensitive; callers map "deny" to "block" before calling, so "deny"
  // itself returns false here.
  return d == "allow" || d == "block" || d == "ask" || d == "log" || d == "shadow" || d == "force";
}

// The request's values before filtering: callers run ruleID through rulesFilterID and file through
// rulesSafePath themselves.
struct idFile {
  std::string ruleID;
  std::string file;
  std::string decision;
};

// The values of a toggle or decision request: form fields (body first, then
// the query) or a JSON object. withDecision also reads "decision".
std::optional<idFile> rulesReadIDFile(const Request& r, bool withDecision) {
  idFile v;
  // This is a substring test, so a header such as "application/x-www-form-urlencoded;
  // charset=utf-8" still takes the form branch; every other type is read as JSON.
  if (r.headers.Get("Content-Type").find("application/x-www-form-urlencoded") != std::string::npos) {
    auto body = base::http::ParseQuery(r.body);
    auto query = base::http::ParseQuery(r.rawQuery);
    // If either the body or the query fails to parse, the whole request is refused.
    if (!body || !query) return std::nullopt;
    auto value = [&](std::string_view key) {
      // A body field wins only when its first value is non-empty: body "ruleId=" with query
      // "ruleId=abc" yields "abc".
      if (auto it = body->find(key); it != body->end() && !it->second.empty()) return it->second[0];
      return base::http::QueryValue(*query, key);
    };
    v.ruleID = value("ruleId");
    v.file = value("file");
    if (withDecision) v.decision = value("decision");
    // The form branch accepts empty values; the caller's id filter and path check decide what an
    // empty field means.
    return v;
  }
  auto rec = readJSONRecord(r);
  if (!rec) return std::nullopt;
  std::optional<std::string> id, file, decision;
  // A field of the wrong kind refuses the request; an absent one stays empty and is caught by the
  // emptiness check below.
  if (!recordString(*rec, "ruleId", &id) || !recordString(*rec, "file", &file) ||
      (withDecision && !recordString(*rec, "decision", &decision))) {
    return std::nullopt;
  }
  v.ruleID = id.value_or("");
  v.file = file.value_or("");
  v.decision = decision.value_or("");
  // Unlike form input, JSON input must carry a non-empty id and file, plus a non-empty decision
  // when withDecision is set.
  if (v.ruleID.empty() || v.file.empty() || (withDecision && v.decision.empty())) return std::nullopt;
  return v;
}

// The targets of a bulk request; nullopt when absent or when an element is
// not an object with a string "ruleId" that survives the filter.
std::optional<std::vector<rulesBulkTarget>> rulesParseBulkTargets(const OrderedJson& rec) {
  const OrderedJson* targets = base::json::Field(rec, "targets");
  // Absent or non-array targets give nullopt, which the bulk routes report as missing_targets.
  if (targets == nullptr || !targets->is_array()) return std::nullopt;
  std::vector<rulesBulkTarget> out;
  for (const OrderedJson& t : *targets) {
    // A single malformed element refuses the whole list instead of being skipped.
    if (!t.is_object()) return std::nullopt;
    auto id = t.find("ruleId");
    if (id == t.end() || !id->is_string()) return std::nullopt;
    // The id is filtered before use, and an id the filter empties refuses the list; a missing or
    // non-string "file" leaves file "", so the rule is then found by id.
    rulesBulkTarget bt{rulesFilterID(id->get<std::string>()), ""};
    if (bt.ruleID.empty()) return std::nullopt;
    if (auto f = t.find("file"); f != t.end() && f->is_string()) bt.file = f->get<std::string>();
    out.push_back(std::move(bt));
  }
  return out;
}

// Whether the body's "targets" is of a kind a record reader accepts (an
// array or absent); another kind makes the body undecodable.
bool targetsDecodable(const OrderedJson& rec) {
  const OrderedJson* t = base::json::Field(rec, "targets");
  // An explicit null counts as decodable, so such a body fails later as missing_targets rather
  // than bad_json.
  return t == nullptr || t->is_null() || t->is_array();
}

// The rule's file relative to the folder: the named file when it is a safe
// path, else the top-level file holding the id; empty when neither. A file
// found by id passes the same path check, so a link cannot lead outside.
std::string rulesResolveRuleFile(const std::string& dir, const std::string& ruleID,
                                 const std::string& file) {
  // A named file is used as given, even when the rule is not in it; lookup by id through
  // rulesFileMap happens only when the file is empty.
  std::string rel = file;
  if (rel.empty()) {
    const auto map = rulesFileMap(dir);
    auto it = map.find(ruleID);
    if (it == map.end()) return "";
    rel = it->second;
  }
  const std::string path = rulesSafePath(dir, rel);
  // Both the named file and the file found by id must pass rulesSafePath; the result is given back
  // in the folder-relative form from rulesRel.
  return path.empty() ? "" : rulesRel(dir, path);
}

Json errorEntry(const std::string& ruleID, std::string error) {
  Json e = Json::object();
  e["ruleId"] = ruleID;
  e["error"] = std::move(error);
  return e;
}

void writeCode(Response& w, int status, std::string_view code) { writeError(w, status, code); }

// What a bulk edit did: rules changed, rules whose edit failed, and an
// error entry for each target left unchanged.
struct bulkOutcome {
  // Errors can outnumber skipped: an unknown_rule entry counts as neither changed nor skipped, so
  // changed plus skipped may be less than the number of targets.
  Json errors = Json::array();
  int changed = 0;
  int skipped = 0;
};

// Runs edit(path, id) on the file of each target; edit gives the error text
// of a failed edit, or nullopt. A target whose file cannot be found counts
// as an error, not as skipped.
template <typename Edit>
bulkOutcome bulkEdit(const std::string& dir, const std::vector<rulesBulkTarget>& targets, Edit edit) {
  bulkOutcome out;
  for (const rulesBulkTarget& t : targets) {
    const std::string rel = rulesResolveRuleFile(dir, t.ruleID, t.file);
    if (rel.empty()) {
      out.errors.push_back(errorEntry(t.ruleID, "unknown_rule"));
      continue;
    }
    // The relative path is made absolute again before edit runs, so each edit works on a checked
    // path.
    if (std::optional<std::string> failed = edit(rulesSafePath(dir, rel), t.ruleID)) {
      out.errors.push_back(errorEntry(t.ruleID, std::move(*failed)));
      ++out.skipped;
      continue;
    }
    ++out.changed;
  }
  return out;
}

// The reply is always 200 with ok true, even when every target failed; callers may pass extra
// fields in out, such as the decision.
void writeBulkReply(Response& w, bulkOutcome outcome, Json out = Json::object()) {
  out["ok"] = true;
  out["changed"] = outcome.changed;
  out["skipped"] = outcome.skipped;
  out["errors"] = std::move(outcome.errors);
  writeJSON(w, 200, out);
}

}  // namespace

// ---- the route table ----

void Router::registerRules() {
  handle("GET /api/json/rules", &Router::handleJSONRules);
  handle("GET /api/json/rules-stats", &Router::handleJSONRulesStats);
  handle("GET /api/json/rules-performance", &Router::handleJSONRulesPerformance);
  handle("GET /api/json/rule-write-enforcement", &Router::handleGetRuleWriteEnforcement);
  handle("POST /api/json/rule-write-enforcement", &Router::handlePostRuleWriteEnforcement);
  handle("POST /api/rules/toggle", &Router::handleRuleToggle);
  handle("POST /api/rules/set-enabled", &Router::handleRuleSetEnabled);
  handle("POST /api/rules/update-decision", &Router::handleRuleUpdateDecision);
  handle("POST /api/rules/delete", &Router::handleRuleDelete);
  handle("POST /api/rules/bulk-set-enabled", &Router::handleRulesBulkSetEnabled);
  handle("POST /api/rules/bulk-update-decision", &Router::handleRulesBulkUpdateDecision);
  handle("POST /api/rules/bulk-delete", &Router::handleRulesBulkDelete);
  handle("POST /api/rules/disable-all", &Router::handleRulesDisableAll);
  handle("POST /api/rules/enable-all", &Router::handleRulesEnableAll);
  handle("POST /api/rules/uninstall-all", &Router::handleRulesUninstallAll);
  handle("POST /api/rules/sync-to-db", &Router::handleRulesSyncToDB);
  handle("POST /api/rules/force-reload", &Router::handleRulesForceReload);
  handle("POST /api/rules/reset-db", &Router::handleRulesResetDB);
  handle("GET /api/json/rules-dir", &Router::handleJSONRulesDirGet);
  handle("POST /api/json/rules-dir", &Router::handleJSONRulesDirPost);
  handle("POST /api/save-rule", &Router::handleSaveRule);
  handle("POST /api/test-rule", &Router::handleTestRule);
  handle("POST /api/rules/customize", &Router::handlePostCustomizeRule);
}

// ---- folder and store helpers ----

std::optional<std::vector<db::Rule>> Router::rulesListDB() const {
  // Gives nullopt when there is no store, no SQL connection or the listing fails; rulesFindByID
  // then falls back to the rule files.
  if (!db_ || db_->SQLDB() == nullptr) return std::nullopt;
  auto rows = db_->ListRules();
  if (!rows) return std::nullopt;
  return std::move(*rows);
}

std::optional<db::Rule> Router::rulesFindByID(std::string_view id) const {
  // A store row wins; the rules folder is searched only when the store is missing or holds no row
  // with this id.
  if (auto rows = rulesListDB()) {
    for (db::Rule& row : *rows) {
      if (row.ID == id) return std::move(row);
    }
  }
  const std::string dir = rulesDir();
  const auto map = rulesFileMap(dir);
  auto it = map.find(std::string(id));
  if (it == map.end()) return std::nullopt;
  const std::string path = base::JoinPath(dir, it->second);
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  for (const rulesObject& o : rulesScanFileObjects(*text, path)) {
    if (o.ID != id) continue;
    // A rule found only in a file gets fixed values: priority 50, severity "warning", empty
    // groups, and its absolute path as source file.
    db::Rule row;
    row.ID = o.ID;
    row.Priority = 50;
    row.Severity = "warning";
    row.Decision = o.Decision;
    row.Target = o.Target;
    row.Groups = "[]";
    row.Message = o.Message;
    row.Enabled = o.Enabled ? 1 : 0;
    row.SourceFile = path;
    return row;
  }
  return std::nullopt;
}

base::Status Router::rulesDBSetEnabled(std::string_view id, bool enabled) const {
  // Without a store the update counts as done, so edits to files alone still succeed.
  if (!db_ || db_->SQLDB() == nullptr) return base::Ok();
  // An id with no row updates nothing and still gives Ok.
  auto done = db_->SQLDB()->Exec("UPDATE rules SET enabled = ? WHERE id = ?", {enabled ? 1 : 0, id});
  return done ? base::Ok() : base::Fail(done.error());
}

base::Status Router::rulesDBSetDecision(std::string_view id, std::string_view decision) const {
  if (!db_ || db_->SQLDB() == nullptr) return base::Ok();
  auto done = db_->SQLDB()->Exec("UPDATE rules SET decision = ? WHERE id = ?", {decision, id});
  return done ? base::Ok() : base::Fail(done.error());
}

base::Status Router::rulesDBDelete(std::string_view id) const {
  if (!db_ || db_->SQLDB() == nullptr) return base::Ok();
  auto done = db_->SQLDB()->Exec("DELETE FROM rules WHERE id = ?", {id});
  return done ? base::Ok() : base::Fail(done.error());
}

base::Status Router::rulesDBDeleteAll(const std::vector<std::string>& ids) const {
  // An empty list returns before any transaction is opened.
  if (ids.empty() || !db_ || db_->SQLDB() == nullptr) return base::Ok();
  // Every delete runs inside one transaction, and the first failing delete ends the loop with its
  // error.
  return db_->SQLDB()->WithTx([&](db::Tx& tx) -> base::Status {
    for (const std::string& id : ids) {
      if (auto done = tx.Exec("DELETE FROM rules WHERE id = ?", {id}); !done) return base::Fail(done.error());
    }
    return base::Ok();
  });
}

// Each edit route calls this after its store update, and the bulk and all-rule routes call it
// whatever the outcome.
void Router::rulesChanged() { broadcast(kRulesChanged); }

// ---- one rule ----

void Router::handleRuleToggle(Response& w, const Request& r) {
  auto in = rulesReadIDFile(r, false);
  // When the body cannot be read, in is nullopt and id is "", so the 400 is sent before in is
  // dereferenced.
  const std::string id = in ? rulesFilterID(in->ruleID) : "";
  if (id.empty()) return httpError(w, "Bad Request", 400);
  const std::string dir = rulesDir();
  const std::string path = rulesSafePath(dir, in->file);
  if (path.empty()) return httpError(w, "Invalid file path", 400);
  const std::string rel = rulesRel(dir, path);

  // Holding ruleFilesMu_ keeps this read, file edit and store update from interleaving with the
  // other routes that take the same lock.
  std::lock_guard lock(ruleFilesMu_);
  auto text = base::ReadFile(path);
  if (!text) return httpError(w, "File not found", 404);
  std::optional<bool> current;
  // The current state comes from the file, not the store, and the first block with the id decides.
  for (const rulesOnDiskRule& b : rulesScanRules(*text)) {
    if (b.ruleID == id) {
      current = b.enabled;
      break;
    }
  }
  if (!current) return httpError(w, "Rule not found", 404);
  const bool next = !*current;
  if (!rulesSetEnabledInFile(path, id, next)) return httpError(w, "Failed to update file", 500);
  if (auto st = rulesDBSetEnabled(id, next); !st) {
    // When the store update fails, the file goes back to the text read under the lock, so file and
    // store keep the same value; the reply carries the message rulesRevertAfterStoreError builds.
    return httpError(w, rulesRevertAfterStoreError(path, *text, st.error()), 500);
  }
  rulesChanged();

  // Without "application/json" in Accept, the reply is the HTML fragment rather than JSON.
  if (r.headers.Get("Accept").find("application/json") == std::string::npos) {
    return rulesWriteHTML(w, 200, rulesToggleFragment(id, next, rel));
  }
  Json rule = Json::object();
  rule["id"] = id;
  rule["enabled"] = next;
  rule["source_file"] = rel;
  Json out = Json::object();
  out["rule"] = std::move(rule);
  out["file"] = rel;
  writeJSON(w, 200, out);
}

void Router::handleRuleSetEnabled(Response& w, const Request& r) {
  auto rec = readJSONRecord(r);
  std::optional<std::string> rawID, file;
  std::optional<bool> enabled;
  // A failed read of any field is bad_json; an absent field gets its own code below, checked in
  // the order ruleId, filter, enabled.
  if (!rec || !recordString(*rec, "ruleId", &rawID) || !recordString(*rec, "file", &file) ||
      !recordBool(*rec, "enabled", &enabled)) {
    return writeCode(w, 400, "bad_json");
  }
  if (!rawID) return writeCode(w, 400, "missing_ruleId");
  const std::string id = rulesFilterID(*rawID);
  if (id.empty()) return writeCode(w, 400, "bad_ruleId");
  if (!enabled) return writeCode(w, 400, "missing_enabled");

  const std::string dir = rulesDir();
  std::lock_guard lock(ruleFilesMu_);
  std::string rel;
  // A named file must pass the path check (bad_file); with no file the rule is looked up by id,
  // and an unknown id is 404 unknown_rule.
  if (file && !file->empty()) {
    const std::string named = rulesSafePath(dir, *file);
    if (named.empty()) return writeCode(w, 400, "bad_file");
    rel = rulesRel(dir, named);
  } else {
    const auto map = rulesFileMap(dir);
    auto it = map.find(id);
    if (it == map.end()) return writeCode(w, 404, "unknown_rule");
    rel = it->second;
  }
  // The path from the map is checked and made relative again as well, so both routes end with the
  // same check and form.
  const std::string path = rulesSafePath(dir, rel);
  if (path.empty()) return writeCode(w, 400, "bad_file");
  rel = rulesRel(dir, path);

  auto text = base::ReadFile(path);
  if (!text) return writeCode(w, 404, "file_not_found");
  std::optional<bool> current;
  for (const rulesOnDiskRule& b : rulesScanRules(*text)) {
    if (b.ruleID == id) {
      current = b.enabled;
      break;
    }
  }
  if (!current) return writeCode(w, 404, "rule_not_found");

  auto answer = [&](bool changed) {
    Json rule = Json::object();
    rule["id"] = id;
    rule["enabled"] = *enabled;
    rule["source_file"] = rel;
    Json out = Json::object();
    out["ok"] = true;
    out["changed"] = changed;
    out["rule"] = std::move(rule);
    out["file"] = rel;
    writeJSON(w, 200, out);
  };
  // Asking for the state the rule already has writes nothing, sends no broadcast and answers 200
  // with changed false.
  if (*current == *enabled) return answer(false);
  if (!rulesSetEnabledInFile(path, id, *enabled)) return writeCode(w, 500, "write_failed");
  if (auto st = rulesDBSetEnabled(id, *enabled); !st) {
    return writeCode(w, 500, rulesRevertAfterStoreError(path, *text, st.error()));
  }
  rulesChanged();
  answer(true);
}

void Router::handleRuleUpdateDecision(Response& w, const Request& r) {
  auto in = rulesReadIDFile(r, true);
  const std::string id = in ? rulesFilterID(in->ruleID) : "";
  if (id.empty()) return httpError(w, "Bad Request", 400);
  const std::string dir = rulesDir();
  const std::string path = rulesSafePath(dir, in->file);
  if (path.empty()) return httpError(w, "Invalid file path", 400);
  const std::string rel = rulesRel(dir, path);
  // "deny" becomes "block" before validation; the error text repeats the word as it was sent.
  const std::string decision = in->decision == "deny" ? "block" : in->decision;
  if (!validDecision(decision)) return writeError(w, 400, "Unknown decision: " + in->decision);

  std::lock_guard lock(ruleFilesMu_);
  if (!base::PathExists(path)) return httpError(w, "File not found", 404);
  // Read after the existence check and kept for the revert; a file that cannot be read gives "".
  const std::string before = base::ReadFile(path).value_or("");
  if (auto st = rulesSetDecisionInFile(path, id, decision); !st) {
    return writeError(w, 500, "Error: " + st.error().message());
  }
  if (auto st = rulesDBSetDecision(id, decision); !st) {
    return writeError(w, 500, "Error: " + rulesRevertAfterStoreError(path, before, st.error()));
  }
  rulesChanged();
  Json out = Json::object();
  out["ok"] = true;
  out["ruleId"] = id;
  out["decision"] = decision;
  out["file"] = rel;
  writeJSON(w, 200, out);
}

void Router::handleRuleDelete(Response& w, const Request& r) {
  auto rec = readJSONRecord(r);
  std::optional<std::string> file, rawID;
  // "file" is required; an absent ruleId, or one the filter empties, deletes the whole file.
  if (!rec || !recordString(*rec, "file", &file) || !recordString(*rec, "ruleId", &rawID) || !file) {
    return httpError(w, "Bad Request", 400);
  }
  const std::string dir = rulesDir();
  const std::string path = rulesSafePath(dir, *file);
  if (path.empty()) return httpError(w, "Invalid file path", 400);

  std::lock_guard lock(ruleFilesMu_);
  if (!base::PathExists(path)) return httpError(w, "File not found", 404);
  const std::string id = rulesFilterID(rawID.value_or(""));
  if (id.empty()) {
    // The whole file goes, and with it the store rows of the rules it
    // held: left in the store, they would still be enforced.
    std::vector<std::string> held;
    // The ids are collected before removal; an unreadable file yields none, so no store rows are
    // removed with it.
    auto before = base::ReadFile(path);
    if (before) {
      for (const rulesOnDiskRule& b : rulesScanRules(*before)) held.push_back(b.ruleID);
    }
    if (!base::RemoveFile(path)) return httpError(w, "Failed to delete file", 500);
    std::vector<std::string> gone;
    if (auto rows = rulesListDB()) {
      for (const db::Rule& row : *rows) {
        // Example: a.rules and b.rules both define "x" and the store row's source resolves to
        // b.rules; deleting a.rules keeps that row. A row with no source file is deleted.
        if (std::find(held.begin(), held.end(), row.ID) == held.end()) continue;
        // A row another file has taken over stays; its file still holds it.
        if (row.SourceFile && !row.SourceFile->empty() &&
            rulesResolveRoot(*row.SourceFile) != path) {
          continue;
        }
        gone.push_back(row.ID);
      }
    }
    if (auto st = rulesDBDeleteAll(gone); !st) {
      // The file can be restored only when its text was read; otherwise the reply is the store
      // error prefixed with store_update_failed.
      return httpError(w, before ? rulesRevertAfterStoreError(path, *before, st.error())
                                 : "store_update_failed: " + st.error().message(),
                       500);
    }
  } else {
    auto content = base::ReadFile(path);
    if (!content) return httpError(w, "File not found", 404);
    const std::string text = rulesRemoveRuleBlock(*content, id);
    // Unchanged text means the id had no block in this file.
    if (text == *content) return httpError(w, "Rule not found in file", 404);
    // When only comments remain, the file is removed instead of rewritten.
    if (!rulesOnlyComments(text)) {
      if (!rulesReplaceFile(path, text)) return httpError(w, "Parse error after removal", 500);
    } else if (!base::RemoveFile(path)) {
      return httpError(w, "Failed to delete file", 500);
    }
    if (auto st = rulesDBDelete(id); !st) {
      return httpError(w, rulesRevertAfterStoreError(path, *content, st.error()), 500);
    }
  }
  rulesChanged();
  rulesWriteHTML(w, 200, "<div class=\"rules-deleted\" data-ok=\"1\"></div>");
}

// ---- chosen rules ----

void Router::handleRulesBulkSetEnabled(Response& w, const Request& r) {
  auto rec = readJSONRecord(r);
  std::optional<bool> enabled;
  // Checking targets' kind here makes a wrong kind bad_json instead of missing_targets.
  if (!rec || !recordBool(*rec, "enabled", &enabled) || !targetsDecodable(*rec)) {
    return writeCode(w, 400, "bad_json");
  }
  if (!enabled) return writeCode(w, 400, "missing_enabled");
  auto targets = rulesParseBulkTargets(*rec);
  // An empty array is reported the same way as absent targets.
  if (!targets || targets->empty()) return writeCode(w, 400, "missing_targets");

  const std::string dir = rulesDir();
  bulkOutcome outcome;
  {
    std::lock_guard lock(ruleFilesMu_);
    outcome = bulkEdit(dir, *targets, [&](const std::string& path, const std::string& id) -> std::optional<std::string> {
      if (path.empty()) return "no_change_or_write_failed";
      const std::string before = base::ReadFile(path).value_or("");
      // A false from rulesSetEnabledInFile is reported under one code, whatever its cause.
      if (!rulesSetEnabledInFile(path, id, *enabled)) return "no_change_or_write_failed";
      if (auto st = rulesDBSetEnabled(id, *enabled); !st) {
        return rulesRevertAfterStoreError(path, before, st.error());
      }
      return std::nullopt;
    });
  }
  // The broadcast goes out even when no target changed.
  rulesChanged();
  writeBulkReply(w, std::move(outcome));
}

void Router::handleRulesBulkUpdateDecision(Response& w, const Request& r) {
  auto rec = readJSONRecord(r);
  std::optional<std::string> rawDecision;
  if (!rec || !recordString(*rec, "decision", &rawDecision) || !targetsDecodable(*rec)) {
    return writeCode(w, 400, "bad_json");
  }
  if (!rawDecision) return writeCode(w, 400, "missing_decision");
  const std::string decision = *rawDecision == "deny" ? "block" : *rawDecision;
  if (!validDecision(decision)) return writeCode(w, 400, "bad_decision");
  auto targets = rulesParseBulkTargets(*rec);
  if (!targets || targets->empty()) return writeCode(w, 400, "missing_targets");

  const std::string dir = rulesDir();
  bulkOutcome outcome;
  {
    std::lock_guard lock(ruleFilesMu_);
    outcome = bulkEdit(dir, *targets, [&](const std::string& path, const std::string& id) -> std::optional<std::string> {
      const std::string before = base::ReadFile(path).value_or("");
      // A failed file edit reports the file error's own message for that rule.
      if (auto st = rulesSetDecisionInFile(path, id, decision); !st) return st.error().message();
      if (auto st = rulesDBSetDecision(id, decision); !st) {
        return rulesRevertAfterStoreError(path, before, st.error());
      }
      return std::nullopt;
    });
  }
  rulesChanged();
  Json out = Json::object();
  out["decision"] = decision;
  writeBulkReply(w, std::move(outcome), std::move(out));
}

void Router::handleRulesBulkDelete(Response& w, const Request& r) {
  auto rec = readJSONRecord(r);
  if (!rec || !targetsDecodable(*rec)) return writeCode(w, 400, "bad_json");
  auto targets = rulesParseBulkTargets(*rec);
  if (!targets || targets->empty()) return writeCode(w, 400, "missing_targets");

  const std::string dir = rulesDir();
  bulkOutcome outcome;
  {
    std::lock_guard lock(ruleFilesMu_);
    // Files in the order they first appear, ids in request order.
    std::vector<std::pair<std::string, std::vector<std::string>>> files;
    for (const rulesBulkTarget& t : *targets) {
      const std::string rel = rulesResolveRuleFile(dir, t.ruleID, t.file);
      if (rel.empty()) {
        outcome.errors.push_back(errorEntry(t.ruleID, "unknown_rule"));
        continue;
      }
      auto it = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.first == rel; });
      if (it == files.end()) {
        files.push_back({rel, {}});
        it = files.end() - 1;
      }
      it->second.push_back(t.ruleID);
    }
    for (const auto& [rel, ids] : files) {
      const std::string path = rulesSafePath(dir, rel);
      if (path.empty()) {
        // bad_file and file_not_found entries, like unknown_rule, count as neither changed nor
        // skipped.
        for (const std::string& id : ids) outcome.errors.push_back(errorEntry(id, "bad_file"));
        continue;
      }
      auto content = base::ReadFile(path);
      if (!content) {
        for (const std::string& id : ids) outcome.errors.push_back(errorEntry(id, "file_not_found"));
        continue;
      }
      std::string text = *content;
      std::vector<std::string> removed;
      for (const std::string& id : ids) {
        // Removals build on the working text, so a repeated id in one file finds nothing on its
        // second pass and is reported as rule_not_found.
        std::string next = rulesRemoveRuleBlock(text, id);
        if (next == text) {
          outcome.errors.push_back(errorEntry(id, "rule_not_found"));
          ++outcome.skipped;
          continue;
        }
        text = std::move(next);
        removed.push_back(id);
      }
      if (removed.empty()) continue;
      // The file is removed when only comments remain, and otherwise rewritten once with every
      // removal applied.
      base::Status st = rulesOnlyComments(text) ? base::RemoveFile(path) : rulesReplaceFile(path, text);
      if (!st) {
        // After a failed write each removed id gets an error entry, but none counts as skipped.
        for (const std::string& id : removed) {
          outcome.errors.push_back(errorEntry(id, "write_failed: " + st.error().message()));
        }
        continue;
      }
      // Only the rows of rules that left their file: an id this file did not
      // hold may be another file's rule, still in force.
      if (auto del = rulesDBDeleteAll(removed); !del) {
        // Restoring the original content brings back every block removed from this file, so all of
        // them count as skipped.
        const std::string why = rulesRevertAfterStoreError(path, *content, del.error());
        for (const std::string& id : removed) outcome.errors.push_back(errorEntry(id, why));
        outcome.skipped += static_cast<int>(removed.size());
        continue;
      }
      outcome.changed += static_cast<int>(removed.size());
    }
  }
  rulesChanged();
  writeBulkReply(w, std::move(outcome));
}

// ---- every rule ----

void Router::handleRulesDisableAll(Response& w, const Request&) { rulesMasterSetEnabled(w, false); }
void Router::handleRulesEnableAll(Response& w, const Request&) { rulesMasterSetEnabled(w, true); }

void Router::rulesMasterSetEnabled(Response& w, bool enabled) {
  const std::string dir = rulesDir();
  int changed = 0;
  size_t total = 0;
  {
    std::lock_guard lock(ruleFilesMu_);
    // total counts every rule on disk, including those already in the requested state.
    const std::vector<rulesOnDiskRule> list = rulesListAllOnDisk(dir);
    total = list.size();
    for (const rulesOnDiskRule& b : list) {
      // Rules already in the requested state are passed over and not counted as changed.
      if (b.enabled == enabled) continue;
      const std::string path = rulesSafePath(dir, b.file);
      // A file that fails the path check is skipped silently.
      if (path.empty()) continue;
      const std::string before = base::ReadFile(path).value_or("");
      if (!rulesSetEnabledInFile(path, b.ruleID, enabled)) continue;
      if (auto st = rulesDBSetEnabled(b.ruleID, enabled); !st) {
        // Not counted: the file goes back, as the store kept the old value.
        (void)rulesRevertAfterStoreError(path, before, st.error());
        continue;
      }
      ++changed;
    }
  }
  rulesChanged();
  Json out = Json::object();
  out["ok"] = true;
  out["total"] = total;
  out["changed"] = changed;
  writeJSON(w, 200, out);
}

void Router::handleRulesUninstallAll(Response& w, const Request& r) {
  std::optional<std::string> confirm;
  // The body is optional; an unreadable body, or a confirm that is not a string, leaves confirm
  // empty and ends in 400.
  if (auto rec = readJSONRecord(r); rec && !recordString(*rec, "confirm", &confirm)) confirm.reset();
  if (confirm.value_or("") != kUninstallConfirm) {
    Json out = Json::object();
    out["error"] = "confirm_required";
    out["hint"] = "POST {\"confirm\":\"UNINSTALL_ALL_RULES\"} to proceed";
    return writeJSON(w, 400, out);
  }
  const std::string dir = rulesDir();
  Json removed = Json::array();
  Json errors = Json::array();
  {
    std::lock_guard lock(ruleFilesMu_);
    // The store first: the daemon enforces its rows, and rows left behind
    // would stay in force with their files gone. Refused, nothing goes.
    if (db_ && db_->SQLDB() != nullptr) {
      // Every row goes, whatever its source file; the files are removed only after this succeeds.
      if (auto done = db_->SQLDB()->Exec("DELETE FROM rules"); !done) {
        Json out = Json::object();
        out["ok"] = false;
        out["error"] = "store_update_failed: " + done.error().message();
        return writeJSON(w, 500, out);
      }
    }
    // A file that cannot be removed is listed in errors and not retried, and the reply stays ok
    // even though the store is already empty.
    for (const std::string& rel : rulesScanFiles(dir)) {
      if (auto st = base::RemoveFile(base::JoinPath(dir, rel)); !st) {
        Json e = Json::object();
        e["file"] = rel;
        e["error"] = st.error().message();
        errors.push_back(std::move(e));
      } else {
        removed.push_back(rel);
      }
    }
  }
  rulesChanged();
  Json out = Json::object();
  out["ok"] = true;
  out["removedCount"] = removed.size();
  out["removed"] = std::move(removed);
  out["errors"] = std::move(errors);
  writeJSON(w, 200, out);
}

}  // namespace orv::server
