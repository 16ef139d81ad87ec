// The setup wizard's progress in the data home's wizard.json (a file that
// `orv init` writes too, so unknown keys are kept), with acceptance of the
// terms recorded only together with the current terms version; and the
// maintenance notices: the short, ordered list of things the user should
// act on now. Wizard writes are serialised within the service, so two
// requests never merge into the same old state.
#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http.h"
#include "base/time.h"
#include "config/paths.h"
#include "db/conn.h"
#include "server/respond.h"
#include "server/router.h"
#include "server/routes/audit.h"
#include "server/routes/setup.h"
#include "server/spa.h"

namespace orv::server {

namespace {

using base::json::Json;
using base::json::OrderedJson;

constexpr const char* kWizardKeys[] = {"profile",      "authCompleted",   "setupCompleted", "termsAccepted",
                                       "termsVersion", "termsAcceptedAt", "dataHome"};
constexpr int64_t kPendingOverflow = 5;
constexpr int64_t kNoisyRuleCount = 200;
constexpr int64_t kNoisyWindowSeconds = 86'400;

// One read-merge-replace of wizard.json at a time: concurrent POSTs would
// otherwise each merge into the same old state and lose each other's keys.
std::mutex& wizardWriteMu() {
  static std::mutex mu;
  return mu;
}

// wizard.json as an object; an empty one when missing, unreadable, not an
// object, or null.
Json readWizardFile() {
  auto text = base::ReadFile(config::Path("wizard.json"));
  if (!text) return Json::object();
  auto doc = base::json::ParseSorted(*text);
  if (!doc || !doc->is_object()) return Json::object();
  return std::move(*doc);
}

Json statsWizardStateFromMap(const Json& m) {
  auto get = [&](const char* key) -> const Json* {
    auto it = m.find(key);
    return it == m.end() ? nullptr : &*it;
  };
  auto str = [&](const char* key) -> std::string {
    const Json* v = get(key);
    return v && v->is_string() ? v->get<std::string>() : "";
  };
  auto flag = [&](const char* key) {
    const Json* v = get(key);
    return v && v->is_boolean() && v->get<bool>();
  };
  Json out = Json::object();
  const Json* profile = get("profile");
  out["profile"] = profile && profile->is_string() ? *profile : Json(nullptr);
  const Json* auth = get("authCompleted");
  out["authCompleted"] = auth && auth->is_boolean() ? *auth : Json(nullptr);
  out["setupCompleted"] = flag("setupCompleted");
  out["termsAccepted"] = flag("termsAccepted");
  out["termsVersion"] = str("termsVersion");
  out["termsAcceptedAt"] = str("termsAcceptedAt");
  out["dataHome"] = str("dataHome");
  out["currentTermsVersion"] = kCurrentTermsVersion;
  return out;
}

// A temporary name of its own per write (created exclusively, synced, then
// renamed over the file): another service or `orv init` writing the file at
// the same moment can then neither mix its bytes into this write nor rename
// this half-written file into place, and a stale link or FIFO left under a
// fixed name cannot redirect or block the write.
base::Status wizardStateWriteAtomic(const Json& state) {
  const std::string dir = config::Dir();
  if (auto st = base::MkdirAll(dir, 0755); !st) return st;
  // Once renamed the new state is in place; a folder that refuses the
  // final sync does not turn that into a failure.
  base::AtomicWriteOptions opts;
  opts.report_dir_sync_error = false;
  return base::WriteFileAtomicWith(config::Path("wizard.json"), base::json::WriteIndent(state) + "\n",
                                   0644, opts);
}

void handleWizardGet(Response& w, const Request&) { writeJSON(w, 200, statsWizardStateFromMap(readWizardFile())); }

void handleWizardPost(Response& w, const Request& r) {
  auto body = readJSONBody(r);
  if (!body || !(body->is_object() || body->is_null())) return writeError(w, 400, "Invalid JSON");
  if (body->is_null()) return writeError(w, 400, "Body must be a JSON object");
  const Json in(*body);
  if (auto accepted = in.find("termsAccepted");
      accepted != in.end() && accepted->is_boolean() && accepted->get<bool>()) {
    auto version = in.find("termsVersion");
    if (version == in.end() || !version->is_string() || version->get<std::string>() != kCurrentTermsVersion) {
      return writeError(w, 400,
                        "termsVersion must be \"" + std::string(kCurrentTermsVersion) + "\" when accepting terms");
    }
  }
  std::lock_guard lock(wizardWriteMu());
  Json merged = readWizardFile();
  for (const char* key : kWizardKeys) {
    if (auto it = in.find(key); it != in.end()) merged[key] = *it;
  }
  auto accepted = merged.find("termsAccepted");
  auto at = merged.find("termsAcceptedAt");
  if (accepted != merged.end() && accepted->is_boolean() && accepted->get<bool>() &&
      (at == merged.end() || !at->is_string() || at->get<std::string>().empty())) {
    merged["termsAcceptedAt"] = base::FormatRFC3339(base::FromUnixSeconds(base::UnixSeconds(base::Now())));
  }
  if (auto st = wizardStateWriteAtomic(merged); !st) {
    return writeError(w, 500, "Failed to persist wizard state: " + st.error().message());
  }
  writeJSON(w, 200, statsWizardStateFromMap(merged));
}

struct Notice {
  std::string id, severity, title, detail, linkLabel, linkHref;
};

int severityRank(std::string_view s) { return s == "critical" ? 0 : s == "warning" ? 1 : 2; }

OrderedJson noticeJSON(const Notice& n) {
  OrderedJson j = OrderedJson::object();
  j["id"] = n.id;
  j["severity"] = n.severity;
  j["title"] = n.title;
  j["detail"] = n.detail;
  if (!n.linkHref.empty() || !n.linkLabel.empty()) {
    j["link"] = OrderedJson{{"label", n.linkLabel}, {"href", n.linkHref}};
  }
  return j;
}

}  // namespace

OrderedJson statsMaintenanceNotices(Router& router, const base::Cancellation* cancel,
                                    const std::string& daemonStatus) {
  std::vector<Notice> notices;
  db::Conn* conn = router.storeConn();
  if (conn != nullptr) {
    const int64_t rows = setupCount(conn, cancel, "SELECT COUNT(*) FROM audit_log");
    const int64_t limit = setupAuditRowLimit();
    if (rows > limit) {
      notices.push_back({"audit-over-limit", "warning", "Audit log over its size limit",
                         "The audit log has " + auditGroupThousands(rows) + " rows, above your limit of " +
                             auditGroupThousands(limit) + ". Open Settings → Audit log to trim it.",
                         "Open settings", "/settings#audit"});
    }
  }
  if (daemonStatus == "error" || daemonStatus == "stopped" || daemonStatus == "starting") {
    notices.push_back({"daemon-disconnected", "critical", "Daemon is not running",
                       "Your AI agents are not being checked right now. Open a terminal and run `orv "
                       "daemon` to restart it.",
                       "View daemon health", "/monitor"});
  } else if (daemonStatus == "degraded") {
    notices.push_back({"daemon-degraded", "warning", "Daemon is degraded",
                       "The daemon is online but reporting trouble. Check its logs for connection or "
                       "slow-tier errors.",
                       "View daemon health", "/monitor"});
  }
  if (const int64_t pending = router.store().PendingCount(); pending >= kPendingOverflow) {
    notices.push_back({"pending-overflow", "info", std::to_string(pending) + " approvals waiting on you",
                       "Your AI agents are paused waiting for your decision. Review and approve or deny "
                       "so they can keep working.",
                       "Review approvals", "/approvals"});
  }
  if (conn != nullptr) {
    const int64_t since = base::UnixSeconds(base::Now()) - kNoisyWindowSeconds;
    auto top = conn->Query(cancel,
                           "SELECT rule_id, COUNT(*) AS n FROM audit_log "
                           "WHERE rule_id IS NOT NULL AND timestamp >= ? "
                           "GROUP BY rule_id ORDER BY n DESC LIMIT 1",
                           {since});
    if (top && top->rows.size() == 1 && top->rows[0].size() == 2) {
      const std::string* id = std::get_if<std::string>(&top->rows[0][0]);
      const int64_t* count = std::get_if<int64_t>(&top->rows[0][1]);
      if (id != nullptr && count != nullptr && *count >= kNoisyRuleCount) {
        // The id goes into the link as a query value: a rule id may hold
        // "&", "#" or blanks, which would otherwise change the link.
        notices.push_back({"noisy-rule:" + *id, "info", "A rule is firing a lot",
                           "\"" + *id + "\" fired " + auditGroupThousands(*count) +
                               " times in the last 24 hours. If that's expected you can ignore this — "
                               "otherwise tighten its condition or switch it to log-only.",
                           "Open rule", "/rules?highlight=" + base::http::QueryEscape(*id)});
      }
    }
  }
  std::stable_sort(notices.begin(), notices.end(), [](const Notice& a, const Notice& b) {
    return severityRank(a.severity) < severityRank(b.severity);
  });
  OrderedJson list = OrderedJson::array();
  for (const Notice& n : notices) list.push_back(noticeJSON(n));
  OrderedJson out = OrderedJson::object();
  out["generated_at"] = base::UnixMillis(base::Now());
  out["notifications"] = std::move(list);
  return out;
}

void registerWizardRoutes(Router& router) {
  router.handle("GET /api/json/wizard-state", handleWizardGet);
  router.handle("POST /api/json/wizard-state", handleWizardPost);
}

}  // namespace orv::server
