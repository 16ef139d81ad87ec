// Read-only insight into the rules: one rule's audit history and its
// explanation in words, the most recent evaluations with live rates, the
// enforcing rules grouped by the project whose rule folder they come from,
// and the category catalogue the rules pages filter by.
#include "server/routes/rule_insight.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <span>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/cancel.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/time.h"
#include "config/paths.h"
#include "config/settings.h"
#include "db/db.h"
#include "guardrails/guardrails.h"
#include "mode/mode.h"
#include "server/daemonlink.h"
#include "server/respond.h"
#include "server/router.h"
#include "server/routes/audit.h"
#include "server/routes/rule_files.h"
#include "server/routes/rule_stats.h"

namespace orv::server {

namespace {

using base::json::Json;
using base::json::OrderedJson;

// The audit page shows 25 rows when the limit is absent, unparsable or 0, and at most 200. The
// clamping is done in ruleAuditClampLimit.
constexpr int64_t kAuditDefaultLimit = 25;
constexpr int64_t kAuditMaxLimit = 200;
// The recent-triggers list shows 30 rows when the limit is absent or unparsable, and at most 100.
// Unlike the audit limit, 0 clamps up to 1 here rather than giving the default.
constexpr int64_t kTriggersDefaultLimit = 30;
constexpr int64_t kTriggersMaxLimit = 100;
// The limit is counted in bytes. A masked input longer than this is cut to exactly 200 bytes.
constexpr size_t kTriggerInputBytes = 200;
// These are the two windows behind the live rates, both measured back from the same "now" taken
// once per request.
constexpr int64_t kMinuteSeconds = 60;
constexpr int64_t kHourSeconds = 3600;

// Internal audit rows (session markers and the like) have a tool beginning
// with two underscores; LIKE needs them escaped, "_" alone matches any byte.
constexpr std::string_view kNotInternal = "tool NOT LIKE '\\_\\_%' ESCAPE '\\'";

// Word tables are constant arrays rather than maps: a map would be built at
// the start of every orv process, hook calls included, for a page that is
// rarely asked for.
using WordPair = std::pair<std::string_view, std::string_view>;

// This is a linear scan where the first pair whose key matches wins. It returns nullptr when no
// pair matches, so callers can choose their own fallback.
const WordPair* find(std::span<const WordPair> table, std::string_view key) {
  for (const WordPair& p : table) {
    if (p.first == key) return &p;
  }
  return nullptr;
}

// A key absent from the table comes back unchanged. For example, an unknown decision "deny" stays
// "deny". The result may view the caller's key, so callers copy it before that key goes away.
std::string_view lookup(std::span<const WordPair> table, std::string_view key) {
  const WordPair* p = find(table, key);
  return p == nullptr ? key : p->second;
}

// Keyed by the dashboard decision word. An empty decision misses every entry, and rulesExplain
// then falls back to its "Affects" headline.
constexpr WordPair kDecisionVerbs[] = {
    {"block", "blocks"},
    {"ask", "asks before allowing"},
    {"allow", "allows"},
    {"log", "records (and allows)"},
    {"shadow", "silently records (and allows)"},
    {"force", "forces a substitution on"},
};

// Keyed by a rule's target. An unknown target, for example "browser", is shown as written.
constexpr WordPair kCapabilityWords[] = {
    {"execution", "shell commands"},
    {"read", "file reads"},
    {"write", "file writes"},
    {"edit", "file edits"},
    {"search", "searches (Glob/Grep)"},
    {"agent", "subagent spawns"},
    {"network", "network calls (fetch/curl)"},
    {"any", "any tool call"},
};

// Only these four fields have fixed phrases. Any other field is worded by fieldWords.
constexpr WordPair kFieldWords[] = {
    {"command", "the shell command"},
    {"path", "the file path"},
    {"content", "the file contents"},
    {"tool", "the tool name"},
};

// Keys are the upper-case operator names found in condition records. An operator not listed is
// shown in its raw form.
constexpr WordPair kOperatorWords[] = {
    {"CONTAINS", "contains"},
    {"GLOB", "matches the pattern"},
    {"REGEX", "matches the regex"},
    {"STARTS_WITH", "starts with"},
    {"ENDS_WITH", "ends with"},
    {"EQUALS", "equals"},
    {"WORD", "contains the word"},
    {"LINE_CONTAINS", "has a line containing"},
    {"LINE_REGEX", "has a line matching the regex"},
};

// For example, "input.url" becomes "the `url` argument" because substr(6) drops the six bytes of
// "input.". A field like "mode" becomes "`mode`".
std::string fieldWords(std::string_view field) {
  if (const WordPair* p = find(kFieldWords, field)) return std::string(p->second);
  if (field.starts_with("input.")) return "the `" + std::string(field.substr(6)) + "` argument";
  return "`" + std::string(field) + "`";
}

// A member of a condition as a decoder of the record would read it: absent
// or null leaves the default, another kind fails the whole text.
bool conditionText(const Json& c, const char* key, std::string* out) {
  auto it = c.find(key);
  if (it == c.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// Integer query text as a strict decimal parse reads it; nullopt otherwise.
std::optional<int64_t> queryInt(std::string_view raw) {
  // An empty string is refused before parsing, so "?limit=" takes the same default as a missing
  // limit.
  int64_t v = 0;
  if (raw.empty() || !base::ParseInt(raw, &v)) return std::nullopt;
  return v;
}

// Catalogue entry. The order field is only reported to clients; ruleCategoriesJSON emits entries
// in table order.
struct categoryMeta {
  std::string_view id, title, description, icon, color;
  std::string_view attackID, attackName;  // empty: no ATT&CK tactic
  std::string_view d3fend;
  bool security;
  int order;
};

// Emitted exactly in this sequence. Entries with an empty attackID get "attack": null, and only
// the last two are marked non-security.
const categoryMeta kCategories[] = {
    {"destructive-ops", "Destructive Operations",
     "Commands that delete, overwrite, truncate, or irreversibly destroy files, data, or infrastructure.",
     "\U0001F4A5", "#FF3B30", "TA0040", "Impact", "Harden", true, 1},
    {"privilege-escalation", "Privilege Escalation",
     "sudo, permission and ownership changes, setuid manipulation, and capability grants.",
     "\u2B06\uFE0F", "#FF9500", "TA0004", "Privilege Escalation", "Isolate", true, 2},
    {"code-execution", "Untrusted Code Execution",
     "Piping remote content into a shell, dynamic interpreters, and execution of unvetted code.",
     "\u2699\uFE0F", "#FFCC00", "TA0002", "Execution", "Harden", true, 3},
    {"credential-access", "Credential & Secret Access",
     "Reads of secrets, private keys, tokens, .env files, and cloud credentials.", "\U0001F511",
     "#AF52DE", "TA0006", "Credential Access", "Detect", true, 4},
    {"network-egress", "Network Egress & Exfiltration",
     "Outbound network calls, uploads, reverse shells, and data leaving the machine.", "\U0001F310",
     "#5AC8FA", "TA0010", "Exfiltration", "Isolate", true, 5},
    {"supply-chain", "Supply Chain & Dependencies",
     "Package installs, lockfile edits, registry changes, and dependency tampering.", "\U0001F4E6",
     "#34C759", "TA0042", "Resource Development", "Harden", true, 6},
    {"process-control", "Process & System Control",
     "Killing processes, daemonizing, service control, and resource exhaustion.", "\U0001F50C",
     "#FF6482", "TA0003", "Persistence", "Isolate", true, 7},
    {"version-control", "Version Control Integrity",
     "Force pushes, history rewrites, branch deletion, and git remote safety.", "\U0001F500", "#30B0C7",
     "TA0005", "Defense Evasion", "Harden", true, 8},
    {"source-integrity", "Source & Config Integrity",
     "Edits to protected, generated, CI/CD, or governance-critical files.", "\U0001F4D0", "#A2845E",
     "TA0003", "Persistence", "Harden", true, 9},
    {"data-handling", "Sensitive Data Handling",
     "Database mutations, PII handling, and redaction of sensitive output.", "\U0001F5C4\uFE0F",
     "#BF5AF2", "TA0009", "Collection", "Detect", true, 10},
    {"agent-hygiene", "Agent Hygiene & Efficiency",
     "Tool-use best practices, token efficiency, and prompt hygiene — operational, not a security "
     "control.",
     "\U0001F9ED", "#8E8E93", "", "", "Model", false, 11},
    {"uncategorized", "Uncategorized", "Rules that have not declared a category.", "\u25AB\uFE0F",
     "#636366", "", "", "Model", false, 99},
};

// A missing optional becomes JSON null rather than an empty string.
OrderedJson optText(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(); }

// A duration column pair read as nanoseconds: duration_ns, else
// duration_ms × 1,000,000; nullopt when both are NULL.
std::optional<int64_t> durationNS(const db::Value& ns, const db::Value& ms) {
  // duration_ns wins whenever it is present, even if duration_ms is too. For example, ns NULL and
  // ms 3 gives 3,000,000.
  if (auto v = rulesValueInt(ns)) return v;
  if (auto v = rulesValueInt(ms)) return *v * 1'000'000;
  return std::nullopt;
}

}  // namespace

// ---- pure parts ----

std::string ruleInsightCleanID(std::string_view raw) {
  // The raw query is cut to kRuleIDQueryMaxBytes before filtering, so the cap counts characters
  // that filtering then removes.
  return rulesFilterID(raw.substr(0, std::min(raw.size(), kRuleIDQueryMaxBytes)));
}

// Produces one phrase per group, with a group's conditions joined by AND. Empty or whitespace
// text, unparsable JSON, null and non-arrays give an empty list. Null groups and groups without
// conditions are skipped. Any other malformed member anywhere makes the whole result empty, not
// just that group.
std::vector<std::string> rulesConditionsFromGroups(std::string_view groupsJSON) {
  std::vector<std::string> out;
  if (base::TrimSpace(groupsJSON).empty()) return out;
  Json groups = Json::parse(groupsJSON, nullptr, false);
  if (groups.is_discarded() || groups.is_null()) return out;
  if (!groups.is_array()) return out;
  for (const Json& g : groups) {
    if (g.is_null()) continue;
    // Returning {} here also discards phrases already collected from earlier groups.
    if (!g.is_object()) return {};
    auto conds = g.find("conditions");
    if (conds == g.end() || conds->is_null()) continue;
    if (!conds->is_array()) return {};
    std::vector<std::string> phrases;
    for (const Json& item : *conds) {
      // A null condition decodes as one with every member at its default.
      const Json c = item.is_null() ? Json::object() : item;
      if (!c.is_object()) return {};
      std::string field, op, value;
      bool negate = false;
      if (!conditionText(c, "field", &field) || !conditionText(c, "operator", &op) ||
          !conditionText(c, "value", &value)) {
        return {};
      }
      if (auto n = c.find("negate"); n != c.end() && !n->is_null()) {
        if (!n->is_boolean()) return {};
        negate = n->get<bool>();
      }
      // For example, {"field":"command","operator":"CONTAINS","value":"rm"} gives: the shell
      // command contains "rm". The value is inserted as is, quotes included.
      phrases.push_back(fieldWords(field) + " " + (negate ? "does NOT " : "") +
                        std::string(lookup(kOperatorWords, op)) + " \"" + value + "\"");
    }
    // A group whose conditions array is empty adds no phrase, so it is not counted as an
    // unconditional match.
    if (!phrases.empty()) out.push_back(base::Join(phrases, " AND "));
  }
  return out;
}

// Builds the headline, summary and hints from the decision and target through the word tables,
// plus the condition phrases of the group JSON. For example, decision "block", target "execution"
// and one condition give "Blocks shell commands" and "This rule blocks shell commands when ….".
ruleExplanation rulesExplain(const db::Rule& rule) {
  ruleExplanation e;
  const std::string verb(lookup(kDecisionVerbs, rule.Decision));
  const std::string capability(lookup(kCapabilityWords, rule.Target));
  e.conditions = rulesConditionsFromGroups(rule.Groups);
  if (verb.empty()) {
    e.headline = "Affects " + capability;
  } else {
    e.headline = verb;
    // Only the first byte is upper-cased. The branch above guarantees verb is non-empty, so index
    // 0 exists.
    e.headline[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(e.headline[0])));
    e.headline += " " + capability;
  }
  if (e.conditions.empty()) {
    e.summary = "This rule " + verb + " every " + capability + " unconditionally.";
  } else if (e.conditions.size() == 1) {
    e.summary = "This rule " + verb + " " + capability + " when " + e.conditions[0] + ".";
  } else {
    // Groups are alternatives, so two groups read "when any of these match: A; OR B.".
    e.summary = "This rule " + verb + " " + capability +
                " when any of these match: " + base::Join(e.conditions, "; OR ") + ".";
  }
  // Hints are appended in a fixed order: decision, severity, off state, prompt. Any or all may be
  // absent.
  if (rule.Decision == "ask") e.hints.push_back("You will be prompted each time this matches.");
  if (rule.Decision == "block") e.hints.push_back("The tool call is rejected before it runs.");
  if (rule.Severity == "error") e.hints.push_back("Marked as an error-level rule.");
  if (rule.Enabled == 0) e.hints.push_back("Currently OFF — does not affect tool calls.");
  if (rule.Prompt && !rule.Prompt->empty()) e.hints.push_back("Prompt: \"" + *rule.Prompt + "\"");
  return e;
}

// Returns the (display name, root) of the project a rule's source file belongs to. A missing or
// relative path is Ungrouped with an empty root. A path strictly below the home rules folder is
// "All projects".
std::pair<std::string, std::string> rulesByProjectAttribution(const std::optional<std::string>& sourceFile) {
  const std::pair<std::string, std::string> ungrouped{"Ungrouped (database)", ""};
  if (!sourceFile || !sourceFile->starts_with("/")) return ungrouped;
  const std::string path = base::CleanPath(*sourceFile);
  const std::string home = base::CleanPath(config::Path("rules"));
  // When home is "/", the byte after the prefix is not a separator, so the root case is accepted
  // on its own. The size check keeps home itself out of the match.
  if (path.size() > home.size() && path.starts_with(home) &&
      (home == "/" || path[home.size()] == '/')) {
    return {"All projects", home};
  }
  const std::vector<std::string> parts = base::Split(path, "/");
  for (size_t i = parts.size(); i-- > 1;) {
    // A match needs a component after "rules" (i + 2 < size), so a path that ends at the rules
    // folder itself is not attributed.
    if (parts[i] != ".brindlecot" || i + 2 >= parts.size() || parts[i + 1] != "rules") continue;
    std::vector<std::string> head(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(i));
    const std::string root = base::CleanPath(base::Join(head, "/"));
    // A ".brindlecot" directly under "/" gives no usable project. The search then continues toward
    // the start of the path.
    if (root == "." || root == "/" || root.empty()) continue;
    return {base::BaseName(root), root};
  }
  return ungrouped;
}

// Examples: "abc" gives 30, "0" or "-5" gives 1, "500" gives 100.
int64_t ruleTriggersClampLimit(std::string_view raw) {
  auto v = queryInt(raw);
  if (!v) return kTriggersDefaultLimit;
  return std::clamp<int64_t>(*v, 1, kTriggersMaxLimit);
}

// Examples: "0" gives 25, "-3" gives 1, "999" gives 200.
int64_t ruleAuditClampLimit(std::string_view raw) {
  auto v = queryInt(raw);
  if (!v || *v == 0) return kAuditDefaultLimit;
  return std::clamp<int64_t>(*v, 1, kAuditMaxLimit);
}

// The ordered JSON keeps insertion order, so every client sees the keys id, title … order in this
// sequence.
OrderedJson ruleCategoriesJSON() {
  OrderedJson list = OrderedJson::array();
  for (const categoryMeta& c : kCategories) {
    OrderedJson e = OrderedJson::object();
    e["id"] = c.id;
    e["title"] = c.title;
    e["description"] = c.description;
    e["icon"] = c.icon;
    e["color"] = c.color;
    if (c.attackID.empty()) {
      e["attack"] = nullptr;
    } else {
      OrderedJson a = OrderedJson::object();
      a["id"] = c.attackID;
      a["name"] = c.attackName;
      e["attack"] = std::move(a);
    }
    e["d3fend"] = c.d3fend;
    e["security"] = c.security;
    e["order"] = c.order;
    list.push_back(std::move(e));
  }
  OrderedJson out = OrderedJson::object();
  out["categories"] = std::move(list);
  return out;
}

// ---- routes ----

void Router::registerRuleInsight() {
  // All five routes are read-only GETs. None of them writes to the store or to rule files.
  handle("GET /api/json/rule-audit", &Router::handleJSONRuleAudit);
  handle("GET /api/json/rule-explain", &Router::handleJSONRuleExplain);
  handle("GET /api/json/rules-by-project", &Router::handleJSONRulesByProject);
  handle("GET /api/json/rule-triggers/recent", &Router::handleRuleTriggersRecent);
  handle("GET /api/json/rules/categories", &Router::handleJSONRuleCategories);
}

void Router::handleJSONRuleAudit(Response& w, const Request& r) {
  // An id made only of refused characters, such as "!!!", cleans to empty and is rejected with
  // 400.
  const std::string id = ruleInsightCleanID(r.Query("ruleId"));
  if (id.empty()) return writeError(w, 400, "missing_ruleId");
  const int64_t limit = ruleAuditClampLimit(r.Query("limit"));

  Json out = Json::object();
  out["ruleId"] = id;
  out["total"] = 0;
  out["rows"] = Json::array();
  db::Conn* conn = storeConn();
  // When no store is open, the page still answers 200, with total 0 and no rows, rather than an
  // error.
  if (conn == nullptr) return writeJSON(w, 200, out);
  // On a query error the partly filled out, including a total already counted, is dropped in
  // favour of a 500 carrying the error text.
  auto failed = [&](const base::Error& e) {
    Json err = Json::object();
    err["error"] = e.message();
    err["rows"] = Json::array();
    writeJSON(w, 500, err);
  };
  // No index holds the rule id: on a big log both queries walk it, so a
  // page that is closed must not keep the store busy.
  const auto cancel = requestCancellation(w);
  auto count = conn->Query(
      cancel.get(), "SELECT COUNT(*) FROM audit_log WHERE rule_id = ? AND " + std::string(kNotInternal), {id});
  if (!count) return failed(count.error());
  // Total stays 0 when the count returns no row or a non-integer. It also counts rows that the
  // loop below later skips.
  if (!count->rows.empty()) out["total"] = rulesValueInt(count->rows[0][0]).value_or(0);
  // Ordering ties on timestamp are broken by rowid, so rows from the same second keep a stable
  // newest-first order.
  auto rows = conn->Query(
      cancel.get(),
      "SELECT id, tool, input, rule_id, decision, timestamp, duration_ns, duration_ms, "
      "rules_evaluated, source, client, rule_source, rule_source_file, shadowed_rule_ids, "
      "adapter_version FROM audit_log WHERE rule_id = ? AND " +
          std::string(kNotInternal) + " ORDER BY timestamp DESC, rowid DESC LIMIT ?",
      {id, limit});
  if (!rows) return failed(rows.error());
  for (const auto& row : rows->rows) {
    auto rowID = rulesValueText(row[0]);
    auto tool = rulesValueText(row[1]);
    auto decision = rulesValueText(row[4]);
    auto ts = rulesValueInt(row[5]);
    // The id, tool, decision and timestamp are required. A row missing any of them is left out
    // silently, while the other columns may be null.
    if (!rowID || !tool || !decision || !ts) continue;  // a row that does not scan
    Json e = Json::object();
    e["id"] = *rowID;
    e["tool"] = *tool;
    // Turns a text column into a JSON string, or into null when the column is not text.
    auto opt = [](const db::Value& v) {
      auto t = rulesValueText(v);
      return t ? Json(*t) : Json();
    };
    // The call as the agent made it may carry its credentials; the
    // dashboard shows them masked wherever it shows an audit input.
    const std::optional<std::string> input = rulesValueText(row[2]);
    e["input"] = input ? Json(statsMaskSecrets(*input)) : Json();
    e["rule_id"] = opt(row[3]);
    e["decision"] = *decision;
    e["timestamp"] = *ts;
    auto ns = durationNS(row[6], row[7]);
    e["duration_ns"] = ns ? Json(*ns) : Json();
    auto evaluated = rulesValueInt(row[8]);
    e["rules_evaluated"] = evaluated ? Json(*evaluated) : Json();
    e["source"] = opt(row[9]);
    e["client"] = opt(row[10]);
    e["rule_source"] = opt(row[11]);
    e["rule_source_file"] = opt(row[12]);
    e["shadowed_rule_ids"] = opt(row[13]);
    e["adapter_version"] = opt(row[14]);
    out["rows"].push_back(std::move(e));
  }
  writeJSON(w, 200, out);
}

void Router::handleJSONRuleExplain(Response& w, const Request& r) {
  const std::string id = ruleInsightCleanID(r.Query("ruleId"));
  if (id.empty()) return writeError(w, 400, "missing_ruleId");
  // The rule is looked up in the store, and an id with no store row gets 404 even if a rule file
  // mentions it.
  auto rule = rulesFindByID(id);
  if (!rule) return writeError(w, 404, "unknown_rule");

  const std::string dir = rulesDir();
  // The store row's own source file is preferred. When that is absent or outside the rules folder,
  // the file map is used, which knows only top-level files (the last sorted file wins). With
  // neither, "file" is null.
  std::string file = rulesRelSourceFile(dir, rule->SourceFile);
  if (file.empty()) {
    const auto map = rulesFileMap(dir);
    if (auto it = map.find(id); it != map.end()) file = it->second;
  }
  const ruleExplanation e = rulesExplain(*rule);
  Json out = Json::object();
  out["ok"] = true;
  out["ruleId"] = id;
  out["file"] = file.empty() ? Json() : Json(file);
  out["enabled"] = rule->Enabled != 0;
  out["decision"] = rule->Decision;
  out["target"] = rule->Target;
  out["severity"] = rule->Severity;
  out["message"] = rule->Message;
  out["prompt"] = rule->Prompt ? Json(*rule->Prompt) : Json();
  out["headline"] = e.headline;
  out["summary"] = e.summary;
  out["conditions"] = e.conditions;
  out["hints"] = e.hints;
  writeJSON(w, 200, out);
}

void Router::handleRuleTriggersRecent(Response& w, const Request& r) {
  // Unlike the audit page, this query and the rate counts include internal rows, because there is
  // no kNotInternal filter.
  const int64_t limit = ruleTriggersClampLimit(r.Query("limit"));
  const int64_t now = base::UnixSeconds(base::Now());
  OrderedJson rows = OrderedJson::array();
  int64_t last60 = 0;
  int64_t lastHour = 0;
  // Without a store, the answer is 200 with no rows and both rates 0.
  if (db::Conn* conn = storeConn()) {
    const auto cancel = requestCancellation(w);
    auto q = conn->Query(
        cancel.get(),
        "SELECT id, timestamp, tool, input, rule_id, decision, duration_ns, duration_ms, "
        "rules_evaluated FROM audit_log ORDER BY timestamp DESC LIMIT ?",
        {limit});
    // On a failed row query the rates are not queried at all, so the page reports empty rows and
    // zero rates, not an error.
    if (q) {
      for (const auto& row : q->rows) {
        auto id = rulesValueText(row[0]);
        auto ts = rulesValueInt(row[1]);
        auto tool = rulesValueText(row[2]);
        auto decision = rulesValueText(row[5]);
        if (!id || !ts || !tool || !decision) continue;
        // Masked before the cut: a secret cut short would no longer match
        // its pattern and would show in part.
        std::string input = statsMaskSecrets(rulesValueText(row[3]).value_or(""));
        if (input.size() > kTriggerInputBytes) input.resize(kTriggerInputBytes);
        OrderedJson e = OrderedJson::object();
        e["id"] = *id;
        e["timestamp"] = *ts;
        e["tool"] = *tool;
        e["input"] = std::move(input);
        // A null ruleId marks an evaluation that no rule matched.
        e["ruleId"] = optText(rulesValueText(row[4]));
        e["decision"] = *decision;
        auto ns = durationNS(row[6], row[7]);
        // Nanoseconds become milliseconds rounded to two places. For example, 1,234,567 ns gives
        // 1.23.
        e["durationMs"] = ns ? OrderedJson(rulesRoundHalfAway(static_cast<double>(*ns) / 1e6, 2))
                             : OrderedJson();
        auto evaluated = rulesValueInt(row[8]);
        e["rulesEvaluated"] = evaluated ? OrderedJson(*evaluated) : OrderedJson();
        rows.push_back(std::move(e));
      }
      // Counts evaluations at or after from. A failed or empty count reads as 0 and does not fail
      // the page.
      auto since = [&](int64_t from) -> int64_t {
        auto c = conn->Query(cancel.get(), "SELECT COUNT(*) FROM audit_log WHERE timestamp >= ?", {from});
        if (!c || c->rows.empty()) return 0;
        return rulesValueInt(c->rows[0][0]).value_or(0);
      };
      last60 = since(now - kMinuteSeconds);
      lastHour = since(now - kHourSeconds);
    }
  }
  OrderedJson out = OrderedJson::object();
  out["rows"] = std::move(rows);
  out["evalsLast60s"] = last60;
  out["evalsLastHour"] = lastHour;
  out["generatedAt"] = now;
  writeJSON(w, 200, out);
}

void Router::handleJSONRulesByProject(Response& w, const Request&) {
  // Only a failure to list the stored rules stops the page, with 503. Daemon and mode lookups
  // below cannot fail it.
  auto stored = rulesListDB();
  if (!stored) return writeError(w, 503, "storage_unavailable");
  // Guardrails are applied first, so the mode mapping below works on the rules as the guardrails
  // leave them.
  const std::vector<db::Rule> rows = guardrails::ApplyToRules(std::move(*stored));
  const std::string mode = mode::Effective();
  const std::string level = config::GuardrailsLevel();
  // The store's daemon status is only the fallback given to resolveDaemonStatus. An empty one is
  // reported as "starting".
  std::string fallback = store_.DaemonStatus();
  if (fallback.empty()) fallback = "starting";
  const std::string daemon = resolveDaemonStatus(fallback);

  struct group {
    std::vector<std::tuple<int, std::string, OrderedJson>> entries;  // rank, id, rule
    int64_t block = 0, ask = 0, force = 0;
  };
  // Keyed by (name, root), so two projects sharing a base name stay separate. The map's order
  // sorts projects by name, then root.
  std::map<std::pair<std::string, std::string>, group> groups;  // sorted by name, then root
  // In mode "off" no rule enforces anything, so projects comes back empty while mode and daemon
  // are still reported.
  if (mode != "off") {
    for (const db::Rule& row : rows) {
      if (row.Enabled == 0) continue;
      std::string d = row.Decision;
      // Any decision outside the known six counts as allow, and so never appears below.
      if (d != "allow" && d != "block" && d != "ask" && d != "log" && d != "shadow" && d != "force") {
        d = "allow";
      }
      // Soft mode weakens each decision one step: block becomes ask, while ask and force become
      // log. Audit mode turns all three into log, which leaves projects empty.
      if (mode == "soft") {
        if (d == "block") {
          d = "ask";
        } else if (d == "ask" || d == "force") {
          d = "log";
        }
      } else if (mode == "audit" && (d == "block" || d == "ask" || d == "force")) {
        d = "log";
      }
      // Only decisions that still enforce after the mode mapping are listed. Allow, log and shadow
      // rules are dropped here.
      if (d != "block" && d != "ask" && d != "force") continue;
      group& g = groups[rulesByProjectAttribution(row.SourceFile)];
      // The counts follow the effective decision, so under soft mode a stored block rule is
      // counted as ask.
      ++(d == "block" ? g.block : d == "ask" ? g.ask : g.force);
      OrderedJson rule = OrderedJson::object();
      rule["id"] = row.ID;
      rule["decision"] = d;
      rule["message"] = row.Message;
      rule["substitute"] = optText(row.Substitute);
      // Rank orders a project's rules: block 0, ask 1, force 2.
      g.entries.emplace_back(d == "block" ? 0 : d == "ask" ? 1 : 2, row.ID, std::move(rule));
    }
  }
  OrderedJson projects = OrderedJson::array();
  for (auto& [key, g] : groups) {
    // Sorts by rank and then by id. Being stable, it keeps store order for rules that share both.
    std::stable_sort(g.entries.begin(), g.entries.end(), [](const auto& a, const auto& b) {
      return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    });
    OrderedJson counts = OrderedJson::object();
    counts["block"] = g.block;
    counts["ask"] = g.ask;
    counts["force"] = g.force;
    OrderedJson list = OrderedJson::array();
    for (auto& e : g.entries) list.push_back(std::move(std::get<2>(e)));
    OrderedJson p = OrderedJson::object();
    p["name"] = key.first;
    p["root"] = key.second;
    p["counts"] = std::move(counts);
    p["rules"] = std::move(list);
    projects.push_back(std::move(p));
  }
  OrderedJson daemonObj = OrderedJson::object();
  daemonObj["status"] = daemon;
  OrderedJson out = OrderedJson::object();
  out["policy_source"] = "configured";
  out["mode"] = mode;
  out["guardrail_level"] = level;
  out["daemon"] = std::move(daemonObj);
  out["projects"] = std::move(projects);
  writeJSON(w, 200, out);
}

void Router::handleJSONRuleCategories(Response& w, const Request&) {
  // The catalogue is fixed data, so this answer never depends on the store or the rules folder.
  writeJSON(w, 200, ruleCategoriesJSON());
}

}  // namespace orv::server
