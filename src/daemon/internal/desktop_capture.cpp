// Screenshots from the companion desktop app, exchanged as files: the
// daemon writes <id>.json into capture-requests/ in the data home, the app
// answers with <id>.done.json, and the daemon polls for that answer until
// the wait runs out. The request file never outlives the exchange.
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "config/paths.h"
#include "daemon/internal/daemon_impl.h"

namespace orv::daemon::detail {

namespace {

constexpr std::string_view kCaptureFolder = "capture-requests";
// With the 100 ms poll, the default wait gives about 25 reads of the answer file and the 9000 ms
// cap about 90.
constexpr std::chrono::milliseconds kCaptureDefaultWait{2500};
constexpr std::chrono::milliseconds kCaptureMaxWait{9000};
constexpr std::chrono::milliseconds kCapturePoll{100};

// The decoded answer: a status of "ok" hands result back to the caller, and any other status turns
// error into the failure message.
struct captureAnswer {
  std::string status;
  base::json::OrderedJson result;
  std::string error;
};

// A half-written or foreign file is no answer yet.
std::optional<captureAnswer> decodeAnswer(std::string_view text) {
  auto doc = base::json::Parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  captureAnswer a;
  if (!base::json::ReadOptionalString(*doc, "status", &a.status) ||
      !base::json::ReadOptionalString(*doc, "error", &a.error)) {
    return std::nullopt;
  }
  if (const auto* r = base::json::Field(*doc, "result")) a.result = *r;
  return a;
}

}  // namespace

// Examples: timeout=500 gives 500 ms, timeout=20000 is capped to 9000 ms, and an absent,
// unparsable, zero or negative value such as -5 falls back to 2500 ms.
std::chrono::milliseconds desktopCaptureWait(const base::http::Query& q) {
  int64_t asked = 0;
  if (!base::ParseInt(base::http::QueryValue(q, "timeout"), &asked) || asked <= 0) {
    return kCaptureDefaultWait;
  }
  return std::min(std::chrono::milliseconds(asked), kCaptureMaxWait);
}

base::Result<base::json::OrderedJson> Daemon::resolveDesktopScreenshot(const base::http::Query& q) {
  const std::string folder = base::JoinPath(config::Dir(), kCaptureFolder);
  const std::chrono::milliseconds wait = desktopCaptureWait(q);
  std::string window = base::http::QueryValue(q, "window");
  if (window.empty()) window = "ade";
  const std::string selector = base::http::QueryValue(q, "selector");
  double dpr = 0;
  const bool hasDPR = base::ParseFloat(base::http::QueryValue(q, "dpr"), &dpr);

  // One fresh id names both the request and its answer, so captures running at the same time each
  // read only their own answer file.
  const std::string id = debugframe::NewTraceID();
  const std::string requestPath = base::JoinPath(folder, id + ".json");
  const std::string answerPath = base::JoinPath(folder, id + ".done.json");
  if (auto st = base::MkdirAll(folder, 0755); !st) {
    return base::Failf("desktop capture: cannot create {}: {}", folder, st.error().message());
  }
  // A NaN or infinite dpr has no JSON number form, so it is refused before any request file
  // exists; an absent dpr is written as null.
  if (hasDPR && !std::isfinite(dpr)) {
    return base::Failf("desktop capture: json: unsupported value: {}", base::FormatFloat(dpr));
  }
  base::json::Json request = base::json::Json::object();  // keys written sorted
  request["dpr"] = hasDPR ? base::json::Json(dpr) : base::json::Json();
  request["full_page"] = base::http::QueryValue(q, "full_page") == "true";
  request["requested_at_ms"] = base::UnixMillis(clock_->Now());
  request["selector"] = selector.empty() ? base::json::Json() : base::json::Json(selector);
  request["uuid"] = id;
  request["window"] = window;
  // Renamed into place, so the app never reads half a request.
  if (auto st = base::WriteFileAtomic(requestPath, base::json::Write(request), 0600); !st) {
    return base::Failf("desktop capture: cannot write request: {}", st.error().message());
  }
  // Holds a reference to requestPath, which outlives it, and removes the request file on every
  // return below: answer, failure or timeout.
  struct removeRequest {
    const std::string& path;
    ~removeRequest() { (void)base::RemoveFile(path); }
  } cleanup{requestPath};

  const auto deadline = std::chrono::steady_clock::now() + wait;
  // The deadline is on the steady clock, so wall-clock jumps do not move it; the sleep comes
  // before each read, so the last read can land up to one poll after the deadline.
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kCapturePoll);
    auto text = base::ReadFile(answerPath);
    if (!text) continue;
    std::optional<captureAnswer> a = decodeAnswer(*text);
    // An unreadable or not yet decodable answer file is read again on the next poll instead of
    // ending the wait.
    if (!a) continue;
    (void)base::RemoveFile(answerPath);
    // The answer file is removed before either outcome is returned; a failing status with no error
    // text becomes "capture failed".
    if (a->status == "ok") return std::move(a->result);
    return base::Fail(base::Error(a->error.empty() ? "capture failed" : a->error));
  }
  return base::Failf("desktop capture timeout ({}ms) \u2014 is Brindlecot Desktop running?",
                     wait.count());
}

}  // namespace orv::daemon::detail
