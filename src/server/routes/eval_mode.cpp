// The governance mode and ask mode routes (GET and POST /api/json/mode and
// /api/json/ask-mode), with the writers of mode-state.json and of the
// dashboard's config.toml. registerEvalMode also attaches the dry run and
// the hooks' feeds (routes/eval_feeds.cpp).
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/platform.h"
#include "base/text.h"
#include "base/time.h"
#include "config/keyline.h"
#include "config/paths.h"
#include "server/posture.h"
#include "server/respond.h"
#include "server/router.h"

namespace orv::server {

namespace {

using base::json::OrderedJson;

constexpr std::string_view kModeMessage = R"(mode must be "on", "soft", "audit", or "off")";
constexpr std::string_view kAskModeMessage = R"(mode must be "native", "tty", or "dashboard")";
// A line longer than 1 MiB ends the scan, and the default is returned.
constexpr size_t kMaxConfigLineBytes = 1u << 20;

// Every write through evalModeAtomicWrite, one at a time within the service.
std::mutex gAtomicWriteMu;

// rearmAt, setBy and reason are omitted when they are zero or empty.
OrderedJson modeStateReply(const mode::State& s) {
  OrderedJson j = OrderedJson::object();
  j["mode"] = s.mode;
  j["setAt"] = s.setAt;
  if (s.rearmAt != 0) j["rearmAt"] = s.rearmAt;
  if (!s.setBy.empty()) j["setBy"] = s.setBy;
  if (!s.reason.empty()) j["reason"] = s.reason;
  return j;
}

// The member key of a decoded request record (any letter case, as record
// decoding matches); null when absent.
const OrderedJson* member(const OrderedJson& body, std::string_view key) {
  const OrderedJson* v = base::json::Field(body, key);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

}  // namespace

// A function-local static is created on first use. It serialises the read, edit and write of the
// dashboard config inside evalModeWriteAskMode.
std::mutex& dashboardConfigMu() {
  static std::mutex mu;
  return mu;
}

base::Status evalModeAtomicWrite(const std::string& path, std::string_view text) {
  // When called from evalModeWriteAskMode, this lock is taken while dashboardConfigMu is already
  // held. Code that takes both must keep that order.
  std::lock_guard lock(gAtomicWriteMu);
  base::AtomicWriteOptions opts;
  opts.report_dir_sync_error = false;  // once renamed, the new text is in place
  return base::WriteFileAtomicWith(path, text, 0644, opts);
}

mode::State evalModeReadState() { return mode::ReadState(); }

base::Status evalModeWriteState(const mode::State& s) {
  // The directory is created first so the atomic write has somewhere to place its file.
  ORV_RETURN_IF_ERROR(base::MkdirAll(config::Dir(), 0755));
  return evalModeAtomicWrite(config::Path("mode-state.json"), mode::StateJSON(s));
}

std::string evalModeDashboardConfigPath() {
  // With ORV_DESKTOP set, the file is in the config directory. Otherwise it is
  // .brindlecot/config.toml under the current directory, left relative when the current directory
  // is unknown.
  if (!base::Getenv("ORV_DESKTOP").empty()) return config::Path("config.toml");
  const std::string rel = base::JoinPath(".brindlecot", "config.toml");
  return base::CurrentDir().empty() ? rel : base::AbsPath(rel);
}

// A line scan of a small subset of TOML. Only ask_mode inside the [hook] section counts. A
// trailing # comment, spaces and surrounding quotes are stripped. For example, ask_mode = "tty" #
// note gives tty. The first non-empty value wins, and the value is not checked against the three
// modes. An unreadable file or a missing key gives "native".
std::string evalModeReadAskMode(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return "native";
  std::string section;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view raw = rest.substr(0, nl);
    // A final line without a newline is still read.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (raw.size() > kMaxConfigLineBytes) break;  // the scanner gives up on such a line
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with("#")) continue;
    if (line.starts_with("[") && line.ends_with("]")) {
      // The header is trimmed inside its brackets, so "[ hook ]" also selects the hook section.
      section = std::string(base::TrimSpace(line.substr(1, line.size() - 2)));
      continue;
    }
    const size_t eq = line.find('=');
    if (section != "hook" || eq == std::string_view::npos) continue;
    if (base::TrimSpace(line.substr(0, eq)) != "ask_mode") continue;
    std::string_view value = line.substr(eq + 1);
    if (const size_t hash = value.find('#'); hash != std::string_view::npos) value = value.substr(0, hash);
    value = base::Trim(base::TrimSpace(value), "\"'");
    // An empty value does not end the search; a later ask_mode line can still supply one.
    if (!value.empty()) return std::string(value);
  }
  return "native";
}

base::Status evalModeWriteAskMode(const std::string& path, std::string_view mode) {
  std::lock_guard lock(dashboardConfigMu());
  // The replacement line and the section are passed separately so the helper can place the key.
  // The file is written through evalModeAtomicWrite.
  return config::SetConfigKeyLine(path, "[hook]", "ask_mode",
                                  fmt::format("ask_mode = \"{}\"", mode), evalModeAtomicWrite);
}

void Router::registerEvalMode() {
  handle("GET /api/json/mode", &Router::handleGetMode);
  handle("POST /api/json/mode", &Router::handlePostMode);
  handle("GET /api/json/ask-mode", &Router::handleGetAskMode);
  handle("POST /api/json/ask-mode", &Router::handlePostAskMode);
  handle("POST /api/json/eval-dry-run", &Router::handlePostEvalDryRun);
  handle("POST /api/notify-eval", &Router::handlePostNotifyEval);
  handle("POST /api/notify-tool-complete", &Router::handlePostNotifyToolComplete);
  handle("POST /api/notify-daemon-ready", &Router::handlePostNotifyDaemonReady);
}

void Router::handleGetMode(Response& w, const Request&) {
  writeJSON(w, 200, modeStateReply(evalModeReadState()));
}

void Router::handlePostMode(Response& w, const Request& r) {
  auto body = readJSONBody(r);
  // A null body passes this check. Its mode then stays empty and fails the mode check with the
  // mode message.
  if (!body || !(body->is_object() || body->is_null())) {
    writeError(w, 400, "Invalid JSON");
    return;
  }
  std::string want;
  std::string reason;
  bool hasReason = false;
  double forMs = 0;
  if (body->is_object()) {
    const OrderedJson* m = member(*body, "mode");
    const OrderedJson* f = member(*body, "forMs");
    const OrderedJson* why = member(*body, "reason");
    // A member of the wrong type is rejected with the same message as an unparsable body.
    if ((m != nullptr && !m->is_string()) || (f != nullptr && !f->is_number()) ||
        (why != nullptr && !why->is_string())) {
      writeError(w, 400, "Invalid JSON");
      return;
    }
    if (m != nullptr) want = m->get<std::string>();
    if (f != nullptr) forMs = f->get<double>();
    if (why != nullptr) {
      hasReason = true;
      reason = why->get<std::string>();
    }
  }
  if (!mode::IsMode(want)) {
    writeError(w, 400, kModeMessage);
    return;
  }
  const int64_t now = base::UnixMillis(base::Now());
  int64_t rearmAt = 0;
  // A rearm time is set only for modes other than "on" and a finite, positive forMs. forMs is
  // truncated and capped at kMaxRearmDelayMs. For example, 90000.7 gives now + 90000.
  if (want != "on" && std::isfinite(forMs) && forMs > 0) {
    const double capped = std::min(std::trunc(forMs), static_cast<double>(kMaxRearmDelayMs));
    rearmAt = now + static_cast<int64_t>(capped);
  }
  mode::State rec{.mode = want, .setAt = now, .rearmAt = rearmAt, .setBy = "dashboard"};
  // A reason posted as "" sets an empty reason, which the reply then omits.
  if (hasReason) rec.reason = reason;
  // A change the file does not hold must not be announced or reported as
  // made: the pages and the caller would show a mode no evaluator applies.
  if (auto st = evalModeWriteState(rec); !st) {
    writeError(w, 500, "Failed to persist mode: " + st.error().message());
    return;
  }
  OrderedJson payload = OrderedJson::object();
  payload["mode"] = want;
  broadcast("mode-changed", payload);
  // The reply re-reads the file, so it shows what was stored rather than what was built here.
  writeJSON(w, 200, modeStateReply(evalModeReadState()));
}

void Router::handleGetAskMode(Response& w, const Request&) {
  OrderedJson j = OrderedJson::object();
  j["mode"] = evalModeReadAskMode(evalModeDashboardConfigPath());
  writeJSON(w, 200, j);
}

void Router::handlePostAskMode(Response& w, const Request& r) {
  auto body = readJSONBody(r);
  const OrderedJson* m = body && body->is_object() ? member(*body, "mode") : nullptr;
  // A null body passes and then fails the value check with the ask-mode message.
  if (!body || !(body->is_object() || body->is_null()) || (m != nullptr && !m->is_string())) {
    writeError(w, 400, "Invalid JSON");
    return;
  }
  const std::string want = m != nullptr ? m->get<std::string>() : "";
  if (want != "native" && want != "tty" && want != "dashboard") {
    writeError(w, 400, kAskModeMessage);
    return;
  }
  if (auto st = evalModeWriteAskMode(evalModeDashboardConfigPath(), want); !st) {
    writeError(w, 500, "Failed to persist ask_mode: " + st.error().message());
    return;
  }
  OrderedJson j = OrderedJson::object();
  j["mode"] = want;
  // Unlike the mode route, the reply echoes the requested value without reading the file back.
  writeJSON(w, 200, j);
}

}  // namespace orv::server
