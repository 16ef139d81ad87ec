// Control commands: requests with a non-empty "__cmd". They report the
// daemon's metrics and its evaluation observability, list and resolve the
// debug resources, and stop the daemon. Stopping is the one command that changes
// anything; it must present the nonce of the daemon's ownership lease, which
// only the owner of the daemon's files can read (the PID record and the
// lease's owner record are 0600).
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "daemon/internal/daemon_impl.h"
#include "daemon/internal/endpoint.h"

namespace orv::daemon::detail {

namespace {

struct debugURIListing {
  std::string_view uri;
  std::string_view description;
};

// The debug resources a debugger may ask for, in this order; also the hint
// of a debug command without a URI.
constexpr debugURIListing kDebugURIs[] = {
    {"orv://daemon/state", "Live daemon state"},
    {"orv://daemon/metrics", "Eval latency histogram + counters"},
    {"orv://audit/recent", "Last N audit rows (?limit=, 1-200)"},
    {"orv://audit/<id>", "One audit row by id"},
    {"orv://frames/recent", "Newest debug frames across all traces (?limit=)"},
    {"orv://frames/<trace_id>", "All debug frames for one eval"},
    {"orv://frames/<trace_id>/<frame_id>", "One debug frame"},
    {"orv://rules/list", "All loaded rules (?filter=)"},
    {"orv://rules/<id>", "One rule by id"},
    {"orv://rca/current", "Current top RCA pack"},
    {"orv://rca/<trace_id>", "RCA pack for one trace"},
    {"orv://native/stats", "Native span buffer stats (always offline in this engine)"},
    {"orv://desktop/screenshot?window=ade", "Capture ADE window PNG (desktop must be running)"},
};

constexpr std::string_view kUnauthenticatedShutdown =
    R"({"error":"unauthenticated shutdown","ok":false})";

std::string debugKnownURIHint() {
  std::string out;
  for (const auto& l : kDebugURIs) {
    if (!out.empty()) out += ", ";
    out += l.uri;
  }
  return out;
}

}  // namespace

std::string Daemon::handleCmd(const reqIn& req) {
  if (req.Cmd == "metrics") {
    base::json::Json m = base::json::Json::object();
    const uint64_t evals = evals_.load();
    auto [degraded, reason] = isDegradedWithReason("");
    m["ok"] = true;
    m["version"] = version_;
    m["orv_version"] = version_;
    m["uptime_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now() - startedAt_)
                         .count();
    m["pid"] = int64_t(getpid());
    m["evals"] = evals;
    m["evals_total"] = evals;
    m["blocked"] = blocked_.load();
    m["forced"] = forced_.load();
    m["native"] = eval_ != nullptr;
    m["degraded"] = degraded;
    m["degraded_reason"] = reason;
    // Audit rows set aside in the pending-audit file instead of the store,
    // and rows kept nowhere: an audit row never goes missing unnoticed.
    const AuditCounters audit = auditCounters();
    m["audit_overflow"] = audit.overflowed;
    m["audit_lost"] = audit.lost;
    return base::json::Write(m);
  }
  if (req.Cmd == "shutdown") return handleShutdownCmd(req);
  if (req.Cmd == "debug") {
    if (req.URI.empty()) {
      return debugErrorEnvelope(
          "", "debug: missing uri — expected {\"__cmd\":\"debug\",\"uri\":\"orv://...\"}. Known "
              "URIs: " + debugKnownURIHint());
    }
    return resolveDebugURI(req.URI, req.Since, req.Lens, req.Limit);
  }
  if (req.Cmd == "debug_uris") {
    base::json::OrderedJson uris = base::json::OrderedJson::array();
    for (const auto& l : kDebugURIs) {
      base::json::OrderedJson row = base::json::OrderedJson::object();
      row["uri"] = std::string(l.uri);
      row["description"] = std::string(l.description);
      uris.push_back(std::move(row));
    }
    base::json::OrderedJson j = base::json::OrderedJson::object();
    j["ok"] = true;
    j["uris"] = std::move(uris);
    return base::json::Write(j);
  }
  if (req.Cmd == "eval_observability") return base::json::Write(evalObservabilityJSON());
  return R"({"ok":true})";
}

bool Daemon::shutdownAuthenticated(const std::string& nonce) {
  auto rec = readDaemonPIDRecord(pidPath_);
  if (!rec) return false;
  const std::optional<daemonOwnershipLease> lease = ownerLease();
  if (!verify(lease)) return false;
  const std::string& own = lease->record.Nonce;
  if (nonce.empty() || !base::ConstantTimeEqual(nonce, own)) return false;
  // The PID record must still name this daemon: another daemon that took
  // the endpoint over would have rewritten it with its own nonce.
  if (rec->PID != getpid() || !base::ConstantTimeEqual(rec->Nonce, own)) return false;
  return pidFileDaemonStatus(pidPath_, workspace_) == daemonPIDStatus::kLive;
}

std::string Daemon::handleShutdownCmd(const reqIn& req) {
  if (!shutdownAuthenticated(req.Nonce)) return std::string(kUnauthenticatedShutdown);
  const std::optional<daemonOwnershipLease> lease = ownerLease();
  if (!lease) return std::string(kUnauthenticatedShutdown);
  base::json::Json j = base::json::Json::object();
  j["ok"] = true;
  j["stopping"] = true;
  j["nonce"] = lease->record.Nonce;
  j["pid"] = int64_t(getpid());
  // The stop waits for every admitted connection, this one included, so
  // it cannot run here; it begins shortly after this answer went out.
  if (!stopTimerStarted_.exchange(true)) {
    stopTimer_ = std::thread([this] {
      std::this_thread::sleep_for(kShutdownCmdDelay);
      requestStop();
    });
  }
  return base::json::Write(j);
}

}  // namespace orv::daemon::detail
