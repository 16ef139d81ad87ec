// The store side of the rules: the rules table rebuilt from the rule files
// (sync with pruning, reset with re-import), the rules folder the dashboard
// works on, a new rule file saved from text, the rule-test route (not
// offered) and the rule-write-enforcement switch of the dashboard's
// configuration file.
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/platform.h"
#include "base/text.h"
#include "config/keyline.h"
#include "config/paths.h"
#include "db/db.h"
#include "rules/rules.h"
#include "server/posture.h"
#include "server/record.h"
#include "server/respond.h"
#include "server/router.h"
#include "server/routes/rule_files.h"
#include "server/server.h"

namespace orv::server {

namespace {

using base::json::Json;

constexpr size_t kPrunedShown = 5;

// The store rows of the scanned rules of one folder, built from the rules
// parser's reading of each file, so every row carries its block's
// condition groups. A rule with nothing to store (an ambient rule) gives
// no row; a file that does not parse gives an error for each of its rules.
struct builtRow {
  const rulesOnDiskRule* scanned;
  std::optional<db::Rule> row;  // absent: nothing to store, or error set
  std::string error;
};

std::vector<builtRow> buildRows(const std::string& dir, const std::vector<rulesOnDiskRule>& list) {
  std::map<std::string, rules::ParseResult> parsed;  // by relative file
  std::map<std::pair<std::string, std::string>, size_t> seen;  // (file, id) -> blocks so far
  std::vector<builtRow> out;
  for (const rulesOnDiskRule& s : list) {
    builtRow b{&s, std::nullopt, ""};
    const std::string source = base::JoinPath(dir, s.file);
    auto it = parsed.find(s.file);
    if (it == parsed.end()) {
      auto text = base::ReadFile(source);
      rules::ParseResult pr = text ? rules::ParseRulesText(*text, source)
                                   : rules::ParseResult(std::unexpected(rules::ParseFailure(
                                         rules::ParseError{source, 0, text.error().message()})));
      it = parsed.emplace(s.file, std::move(pr)).first;
    }
    const size_t nth = seen[{s.file, s.ruleID}]++;
    if (!it->second) {
      b.error = it->second.error().Error();
      out.push_back(std::move(b));
      continue;
    }
    // The n-th block of this id in the file is the n-th parsed rule of it.
    const rules::ParsedRule* match = nullptr;
    size_t k = 0;
    for (const rules::ParsedRule& pr : *it->second) {
      if (pr.ID != s.ruleID) continue;
      if (match == nullptr || k == nth) match = &pr;
      if (k++ == nth) break;
    }
    if (match == nullptr || match->Ambient) {
      out.push_back(std::move(b));
      continue;
    }
    auto row = rules::ParsedRuleToDBRule(*match);
    if (!row) {
      b.error = row.error().message();
    } else {
      row->SourceFile = source;
      row->ExceptionsJSON.reset();
      b.row = std::move(*row);
    }
    out.push_back(std::move(b));
  }
  return out;
}

// A rule the parser reads from a file but the block scanner does not list:
// the last block of a file left without its closing "}" line.
struct unlistedRule {
  std::string file;  // relative
  std::string ruleID;
};

std::vector<unlistedRule> rulesNotListed(const std::string& dir, const std::vector<rulesOnDiskRule>& list) {
  std::map<std::pair<std::string, std::string>, size_t> listed;  // (file, id) -> blocks
  for (const rulesOnDiskRule& s : list) ++listed[{s.file, s.ruleID}];
  std::vector<unlistedRule> out;
  for (const std::string& file : rulesScanFiles(dir)) {
    const std::string source = base::JoinPath(dir, file);
    auto text = base::ReadFile(source);
    if (!text) continue;
    auto parsed = rules::ParseRulesText(*text, source);
    if (!parsed) continue;  // a file that does not parse is reported with its listed rules
    std::map<std::string, size_t> seen;
    for (const rules::ParsedRule& pr : *parsed) {
      if (pr.Ambient) continue;
      const auto it = listed.find({file, pr.ID});
      if (++seen[pr.ID] > (it == listed.end() ? 0 : it->second)) out.push_back({file, pr.ID});
    }
  }
  return out;
}

// "config.toml" of the dashboard: in the user's .brindlecot folder for the
// desktop app, else under the working folder.
std::string rulesDashboardConfigPath() {
  if (!base::Getenv("ORV_DESKTOP").empty()) {
    const std::string home = config::Home();
    const std::string bc = home.empty() ? ".brindlecot" : base::JoinPath(home, ".brindlecot");
    return base::JoinPath(bc, "config.toml");
  }
  return base::AbsPath(".brindlecot/config.toml");
}

bool rulesReadWriteEnforcement() {
  const std::string env = base::Getenv("ORV_RULE_WRITE_ENFORCEMENT");
  if (env == "0") return false;
  if (env == "1") return true;
  auto text = base::ReadFile(rulesDashboardConfigPath());
  if (!text) return true;
  bool enforced = true;
  bool inHook = false;
  for (const std::string& raw : rulesSplitLines(*text)) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      inHook = line == "[hook]";
      continue;
    }
    const size_t eq = line.find('=');
    if (!inHook || eq == std::string_view::npos) continue;
    if (base::TrimSpace(line.substr(0, eq)) != "rule_write_enforcement") continue;
    std::string_view value = line.substr(eq + 1);
    value = value.substr(0, value.find('#'));
    enforced = base::TrimSpace(value) != "false";
  }
  return enforced;
}

base::Status rulesWriteWriteEnforcement(bool value) {
  const std::string line =
      std::string("rule_write_enforcement = ") + (value ? "true" : "false");
  // config.toml is the user's file and other settings edit it too: one
  // read-edit-write at a time, replaced whole so a failed write keeps it.
  std::lock_guard lock(dashboardConfigMu());
  return config::SetConfigKeyLine(rulesDashboardConfigPath(), "[hook]", "rule_write_enforcement", line,
                                  evalModeAtomicWrite);
}

Json syncReply(int synced, const Json& pruned, int skipped, const Json& errors,
               std::string message) {
  Json out = Json::object();
  out["ok"] = true;
  out["synced"] = synced;
  out["pruned_count"] = pruned.size();
  out["pruned"] = pruned;
  out["skipped"] = skipped;
  out["errors"] = errors;
  out["message"] = std::move(message);
  return out;
}

}  // namespace

int Router::rulesReimportFromDir(const std::string& dir) const {
  if (!db_ || db_->SQLDB() == nullptr) return 0;
  int stored = 0;
  const std::vector<rulesOnDiskRule> list = rulesListAllOnDisk(dir);
  for (const builtRow& b : buildRows(dir, list)) {
    if (b.row && db_->UpsertRule(*b.row)) ++stored;
  }
  return stored;
}

void Router::handleRulesSyncToDB(Response& w, const Request&) {
  const std::string dir = rulesDir();
  std::unique_lock lock(ruleFilesMu_);
  const std::vector<rulesOnDiskRule> list = rulesListAllOnDisk(dir);
  // The evaluators that read the rule files enforce such a rule: it is
  // named as skipped, and a row it has from an earlier sync stays.
  const std::vector<unlistedRule> unlisted = rulesNotListed(dir, list);
  if (list.empty() && unlisted.empty()) {
    return writeJSON(w, 200, syncReply(0, Json::array(), 0, Json::array(), "No rules found in files"));
  }
  if (!db_ || db_->SQLDB() == nullptr) {
    Json out = Json::object();
    out["ok"] = false;
    out["error"] = "DB upsert failed: database unavailable";
    return writeJSON(w, 500, out);
  }
  int synced = 0;
  int skipped = 0;
  Json errors = Json::array();
  std::set<std::string> syncedIDs;
  // Rules whose block could not be read this time keep their row: pruning
  // them would stop enforcing a rule over a typo elsewhere in its file.
  std::set<std::string> keptIDs;
  for (const unlistedRule& u : unlisted) {
    errors.push_back(fmt::format("{}: rule {} is not closed by a \"}}\" line; not synced", u.file,
                                 base::Quote(u.ruleID)));
    ++skipped;
    keptIDs.insert(u.ruleID);
  }
  for (const builtRow& b : buildRows(dir, list)) {
    if (!b.error.empty()) {
      errors.push_back(b.scanned->file + ": " + b.error);
      ++skipped;
      keptIDs.insert(b.scanned->ruleID);
      continue;
    }
    if (!b.row) continue;
    if (auto st = db_->UpsertRule(*b.row); !st) {
      errors.push_back(b.scanned->file + ": " + st.error().message());
      ++skipped;
      keptIDs.insert(b.scanned->ruleID);
      continue;
    }
    syncedIDs.insert(b.row->ID);
    ++synced;
  }
  Json pruned = Json::array();
  std::vector<std::string> prunedIDs;
  if (auto rows = rulesListDB()) {
    for (const db::Rule& row : *rows) {
      if (syncedIDs.contains(row.ID) || keptIDs.contains(row.ID)) continue;
      if (!row.SourceFile || !rulesPathUnder(dir, *row.SourceFile)) continue;
      if (db_->SQLDB()->Exec("DELETE FROM rules WHERE id = ?", {row.ID})) {
        prunedIDs.push_back(row.ID);
        pruned.push_back(row.ID);
      }
    }
  }
  lock.unlock();
  rulesChanged();

  std::string message = fmt::format("Synced {} rules from files to SQLite.", synced);
  if (!prunedIDs.empty()) {
    std::vector<std::string> shown(prunedIDs.begin(),
                                   prunedIDs.begin() +
                                       static_cast<std::ptrdiff_t>(std::min(kPrunedShown, prunedIDs.size())));
    message += fmt::format(" Pruned {} orphan(s): {}{}.", prunedIDs.size(), base::Join(shown, ", "),
                           prunedIDs.size() > kPrunedShown ? "…" : "");
  }
  writeJSON(w, 200, syncReply(synced, pruned, skipped, errors, std::move(message)));
}

void Router::handleRulesForceReload(Response& w, const Request&) {
  rulesChanged();
  Json out = Json::object();
  out["ok"] = true;
  out["message"] = "Rules cache invalidated — daemon will reload on next eval";
  writeJSON(w, 200, out);
}

void Router::handleRulesResetDB(Response& w, const Request&) {
  auto fail = [&](std::string error) {
    Json out = Json::object();
    out["ok"] = false;
    out["error"] = std::move(error);
    writeJSON(w, 500, out);
  };
  if (!db_ || db_->SQLDB() == nullptr) return fail("database unavailable");
  db::Conn& conn = *db_->SQLDB();
  const std::string dir = rulesDir();
  std::unique_lock lock(ruleFilesMu_);
  int64_t cleared = 0;
  if (auto n = conn.Query("SELECT COUNT(*) FROM rules"); n && !n->rows.empty()) {
    if (auto* v = std::get_if<int64_t>(&n->rows[0][0])) cleared = *v;
  }
  auto st = conn.WithTx([](db::Tx& tx) -> base::Status {
    ORV_RETURN_IF_ERROR(tx.Exec("DELETE FROM rules"));
    (void)tx.Exec("DELETE FROM pending_approvals");
    return base::Ok();
  });
  if (!st) return fail(st.error().message());
  const int reimported = rulesReimportFromDir(dir);
  lock.unlock();
  rulesChanged();
  Json out = Json::object();
  out["ok"] = true;
  out["cleared"] = cleared;
  out["reimported"] = reimported;
  writeJSON(w, 200, out);
}

void Router::handleJSONRulesDirGet(Response& w, const Request&) {
  const std::string dir = rulesDir();
  const std::string def = resolveServerRulesDir();
  Json out = Json::object();
  out["ok"] = true;
  out["dir"] = dir;
  out["builtin_default"] = def;
  out["is_custom"] = dir != def;
  writeJSON(w, 200, out);
}

void Router::handleJSONRulesDirPost(Response& w, const Request& r) {
  auto answer = [&](int status, std::string_view key, std::string value) {
    Json out = Json::object();
    out["ok"] = status == 200;
    out[std::string(key)] = std::move(value);
    writeJSON(w, status, out);
  };
  auto rec = readJSONRecord(r);
  std::optional<std::string> path;
  std::optional<bool> reset;
  if (!rec || !recordString(*rec, "path", &path) || !recordBool(*rec, "reset", &reset)) {
    return answer(400, "error", "Invalid JSON");
  }
  std::string next;
  if (reset.value_or(false)) {
    next = resolveServerRulesDir();
  } else {
    next = std::string(base::TrimSpace(path.value_or("")));
    if (next.empty() || next.front() != '/') {
      return answer(400, "error", "path must be an absolute directory");
    }
    if (auto st = base::MkdirAll(next, 0755); !st) {
      return answer(500, "error", "could not create directory: " + st.error().message());
    }
  }
  {
    std::lock_guard lock(ruleFilesMu_);
    store_.SetRulesDir(next);
    (void)rulesReimportFromDir(next);
  }
  rulesChanged();
  answer(200, "dir", next);
}

void Router::handleSaveRule(Response& w, const Request& r) {
  auto rec = readJSONRecord(r);
  std::optional<std::string> filename, content;
  if (!rec || !recordString(*rec, "filename", &filename) || !recordString(*rec, "content", &content)) {
    return rulesWriteHTMLError(w, 400, "Invalid JSON body.");
  }
  if (!filename || !content) return rulesWriteHTMLError(w, 400, "Missing filename or content.");
  const std::string name = rulesSafeFilename(*filename);
  if (name.empty()) {
    return rulesWriteHTMLError(
        w, 400, "Invalid filename — must end in .rules and not contain path segments.");
  }
  const std::string text =
      base::ReplaceAll(base::ReplaceAll(*content, "\\n", "\n"), "\\'", "'");
  const std::string dir = rulesDir();
  std::lock_guard lock(ruleFilesMu_);
  if (auto st = base::MkdirAll(dir, 0755); !st) {
    return rulesWriteHTMLErrorBody(w, "Write failed: " + st.error().message());
  }
  // The same containment as every other rule path: a link of that name
  // must not carry the write outside the folder.
  const std::string path = rulesSafePath(dir, name);
  if (path.empty()) {
    return rulesWriteHTMLErrorBody(w, "Write failed: " + name + " leads outside the rules folder");
  }
  const std::string body = "# " + name + " — AI-suggested rule\n# Review and adjust before committing.\n\n" +
                           text + "\n";
  if (auto st = rulesReplaceFile(path, body); !st) {
    return rulesWriteHTMLErrorBody(w, "Write failed: " + st.error().message());
  }
  rulesWriteHTML(w, 200,
                 "<span class=\"badge allow\" style=\"font-size:0.82rem\">Saved to " +
                     rulesHTMLEscape(path) + "</span>");
}

void Router::handleTestRule(Response& w, const Request& r) {
  auto answer = [&](int status, std::string_view code, std::string_view message) {
    Json err = Json::object();
    err["message"] = std::string(message);
    Json out = Json::object();
    out["result"] = nullptr;
    out["ok"] = false;
    out["error"] = std::string(code);
    out["parsed"] = false;
    out["errors"] = Json::array({err});
    out["rule_count"] = 0;
    out["trace"] = Json::array();
    out["duration_ns"] = 0;
    writeJSON(w, status, out);
  };
  auto body = readJSONBody(r);
  if (!body || !(body->is_object() || body->is_null())) {
    return answer(400, "invalid_request", "Invalid JSON request body");
  }
  if (body->is_null()) return answer(400, "invalid_request", "Request must be a JSON object");
  answer(501, "not_supported_in_this_build",
         "Testing a rule against a sample tool call (a dry run of the rules language) is not "
         "available in the dashboard yet; run `orv probe hook --tool=<name> --input='<json>'` from "
         "the command line instead, or `orv lint` to validate rule syntax.");
}

void Router::handleGetRuleWriteEnforcement(Response& w, const Request&) {
  Json out = Json::object();
  out["enforced"] = rulesReadWriteEnforcement();
  writeJSON(w, 200, out);
}

void Router::handlePostRuleWriteEnforcement(Response& w, const Request& r) {
  auto rec = readJSONRecord(r);
  std::optional<bool> enforced;
  if (!rec || !recordBool(*rec, "enforced", &enforced)) return writeError(w, 400, "Invalid JSON");
  if (!enforced) return writeError(w, 400, "enforced must be a boolean");
  if (auto st = rulesWriteWriteEnforcement(*enforced); !st) {
    return writeError(w, 500, "Failed to persist rule_write_enforcement: " + st.error().message());
  }
  Json out = Json::object();
  out["enforced"] = *enforced;
  writeJSON(w, 200, out);
}

}  // namespace orv::server
