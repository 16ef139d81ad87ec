// The approvals page's history of decided asks, and the dashboard's
// resource-limit settings (a CPU percentage, a memory size and a breach
// action) kept in limits.json and overridable from the environment. The
// settings are stored and shown only: nothing measures usage against them.
#include <cmath>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/cancel.h"
#include "base/fs.h"
#include "base/platform.h"
#include "base/text.h"
#include "config/paths.h"
#include "db/db.h"
#include "server/respond.h"
#include "server/router.h"
#include "server/routes/audit.h"

namespace orv::server {

namespace {

using base::json::OrderedJson;

constexpr int64_t kApprovalsHistoryRows = 50;
constexpr std::string_view kLimitsFile = "limits.json";
constexpr double kDefaultCPULimitPct = 90;
constexpr double kDefaultMemoryLimitMB = 512;
constexpr std::string_view kDefaultBreachAction = "warn";

// One read-modify-write of limits.json at a time, so two saves cannot
// each keep a value the other replaced.
std::mutex gLimitsMu;

struct statsLimitsConfig {
  double CPULimitPct = kDefaultCPULimitPct;
  double MemoryLimitMB = kDefaultMemoryLimitMB;
  std::string BreachAction{kDefaultBreachAction};
};

OrderedJson limitsJSON(const statsLimitsConfig& c) {
  OrderedJson o = OrderedJson::object();
  o["cpuLimitPct"] = c.CPULimitPct;
  o["memoryLimitMb"] = c.MemoryLimitMB;
  o["breachAction"] = c.BreachAction;
  return o;
}

bool validCPU(double v) { return v >= 0 && v <= 100; }
bool validMemory(double v) { return v > 0 && std::isfinite(v); }
bool validAction(std::string_view a) { return a == "warn" || a == "log"; }

// An environment override: a finite decimal number that passes ok.
std::optional<double> envNumber(const char* name, bool (*ok)(double)) {
  const std::string text = base::Getenv(name);
  double v = 0;
  if (text.empty() || !base::ParseFloat(text, &v) || !std::isfinite(v) || !ok(v)) return std::nullopt;
  return v;
}

// The file's values as they are (a missing key is 0 or empty), or nullopt
// when it cannot be read or a value has the wrong kind.
std::optional<statsLimitsConfig> readLimitsFile() {
  auto text = base::ReadFile(config::Path(kLimitsFile));
  if (!text) return std::nullopt;
  auto doc = base::json::Parse(*text);
  if (!doc || !(doc->is_object() || doc->is_null())) return std::nullopt;
  statsLimitsConfig c{0, 0, ""};
  if (doc->is_null()) return c;
  for (auto [key, out] : {std::pair{"cpuLimitPct", &c.CPULimitPct}, std::pair{"memoryLimitMb", &c.MemoryLimitMB}}) {
    const OrderedJson* v = base::json::Field(*doc, key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_number()) return std::nullopt;
    *out = v->get<double>();
  }
  if (const OrderedJson* v = base::json::Field(*doc, "breachAction"); v && !v->is_null()) {
    if (!v->is_string()) return std::nullopt;
    c.BreachAction = v->get<std::string>();
  }
  return c;
}

statsLimitsConfig statsLoadLimitsConfig() {
  statsLimitsConfig c = readLimitsFile().value_or(statsLimitsConfig{});
  if (auto v = envNumber("ORV_CPU_LIMIT", validCPU)) c.CPULimitPct = *v;
  if (auto v = envNumber("ORV_MEMORY_LIMIT", validMemory)) c.MemoryLimitMB = *v;
  if (!validAction(c.BreachAction)) c.BreachAction = std::string(kDefaultBreachAction);
  return c;
}

void handleStatsApprovals(Router& router, Response& w, const Request&) {
  OrderedJson rows = OrderedJson::array();
  db::Conn* conn = router.storeConn();
  if (conn == nullptr) return writeJSON(w, 200, rows);
  const auto cancel = requestCancellation(w);
  auto st = conn->QueryEach(
      cancel.get(),
      "SELECT id, tool, input, rule_id, rule_message, prompt, decision, source, created_at, resolved_at "
      "FROM pending_approvals WHERE decision IS NOT NULL "
      "ORDER BY resolved_at DESC, created_at DESC LIMIT ?",
      {kApprovalsHistoryRows}, [&](const db::Row& row) -> base::Status {
        OrderedJson o = OrderedJson::object();
        o["id"] = row.Text(0);
        o["tool"] = row.Text(1);
        // The stored call may carry credentials the agent passed along.
        o["input"] = statsMaskSecrets(row.Text(2));
        o["rule_id"] = row.Text(3);
        o["rule_message"] = row.Text(4);
        const std::optional<std::string> prompt = row.OptText(5);
        o["prompt"] = prompt ? OrderedJson(*prompt) : OrderedJson();
        o["decision"] = row.Text(6);
        const std::optional<std::string> source = row.OptText(7);
        o["source"] = source ? OrderedJson(*source) : OrderedJson();
        o["created_at"] = row.Int(8);
        const std::optional<int64_t> resolved = row.OptInt(9);
        o["resolved_at"] = resolved ? OrderedJson(*resolved) : OrderedJson();
        if (row.ok()) rows.push_back(std::move(o));
        return base::Ok();
      });
  if (!st) rows = OrderedJson::array();
  writeJSON(w, 200, rows);
}

void handleStatsLimitsGet(Response& w, const Request&) {
  OrderedJson breaches = OrderedJson::object();
  breaches["cpu"] = false;
  breaches["memory"] = false;
  OrderedJson current = OrderedJson::object();
  current["cpu_pct"] = nullptr;
  current["memory_rss_mb"] = nullptr;
  OrderedJson o = OrderedJson::object();
  o["breaches"] = std::move(breaches);
  o["config"] = limitsJSON(statsLoadLimitsConfig());
  o["current"] = std::move(current);
  writeJSON(w, 200, o);
}

void handleStatsLimitsPost(Response& w, const Request& r) {
  auto body = readJSONBody(r);
  if (!body) return writeError(w, 400, "Invalid JSON");
  if (!body->is_object()) return writeError(w, 400, "Body must be an object");

  std::lock_guard lock(gLimitsMu);
  statsLimitsConfig c = statsLoadLimitsConfig();
  if (auto it = body->find("cpu_limit_pct"); it != body->end()) {
    const std::optional<double> v = auditNumber(&*it);
    if (!v || !validCPU(*v)) return writeError(w, 400, "cpu_limit_pct must be 0–100");
    c.CPULimitPct = *v;
  }
  if (auto it = body->find("memory_limit_mb"); it != body->end()) {
    const std::optional<double> v = auditNumber(&*it);
    if (!v || !validMemory(*v)) return writeError(w, 400, "memory_limit_mb must be > 0");
    c.MemoryLimitMB = *v;
  }
  if (auto it = body->find("breach_action"); it != body->end()) {
    if (!it->is_string() || !validAction(it->get_ref<const std::string&>())) {
      return writeError(w, 400, "breach_action must be \"warn\" or \"log\"");
    }
    c.BreachAction = it->get<std::string>();
  }

  // A save that did not reach the disk must not read as saved: the next
  // load would quietly bring the old values back.
  base::Status st = base::MkdirAll(config::Dir(), 0755);
  if (st) st = base::WriteFileAtomic(config::Path(kLimitsFile), base::json::WriteIndent(limitsJSON(c)) + "\n", 0644);
  if (!st) {
    OrderedJson o = OrderedJson::object();
    o["detail"] = st.error().message();
    o["error"] = "persist failed";
    return writeJSON(w, 500, o);
  }
  OrderedJson o = OrderedJson::object();
  o["config"] = limitsJSON(c);
  writeJSON(w, 200, o);
}

}  // namespace

void Router::registerApprovalsHistory() {
  handle("GET /api/json/approvals",
         [this](Response& w, const Request& r) { handleStatsApprovals(*this, w, r); });
  handle("GET /api/json/limits", handleStatsLimitsGet);
  handle("POST /api/json/limits", handleStatsLimitsPost);
}

}  // namespace orv::server
