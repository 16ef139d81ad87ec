#include "cli/dashboard/serve_shutdown.h"

#include <chrono>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/http_peer.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/text.h"
#include "cli/dashboard/dashtoken.h"
#include "config/paths.h"

#include <nlohmann/json.hpp>

namespace orv::cli {

namespace {

constexpr std::chrono::milliseconds kShutdownTimeout{3000};
constexpr std::chrono::milliseconds kPollEvery{200};
constexpr std::chrono::milliseconds kPollTimeout{500};
constexpr std::chrono::seconds kStopWithin{5};

// The service's PID record names a live process and, on a "port=" line,
// this port.
bool serveRecordNamesPort(int port) {
  auto text = base::ReadFile(config::ServePidPath());
  if (!text) return false;
  const auto lines = base::Split(base::TrimSpace(*text), "\n");
  int64_t pid = 0;
  if (lines.empty() || !base::ParseInt(base::TrimSpace(lines[0]), &pid) || pid <= 0 ||
      !base::ProcessAlive(static_cast<int>(pid))) {
    return false;
  }
  for (const auto& l : lines) {
    if (base::TrimSpace(l) == "port=" + std::to_string(port)) return true;
  }
  return false;
}

}  // namespace

base::Result<std::string> serveRandomUUID() {
  // The one generator of the program; it ends the process when the system
  // cannot supply random bytes, so no failure comes back here.
  return base::NewUUIDv4();
}

serveShutdownResult requestServeShutdown(int port, const std::string& operationID) {
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  base::json::OrderedJson body = base::json::OrderedJson::object();
  body["operation_id"] = operationID;
  base::http::Request req;
  req.method = "POST";
  req.url = base + "/api/internal/shutdown";
  req.headers.push_back({"Content-Type", "application/json"});
  if (serveRecordNamesPort(port)) {
    if (auto tok = dashReadTokenFile(); tok && !tok->token.empty()) {
      req.headers.push_back({"X-Brindlecot-Token", tok->token});
    }
  }
  req.body = base::json::Write(body);
  req.timeout = kShutdownTimeout;
  // Another user's listener on the port is not our service: it gets neither
  // the token nor a say in whether ours stopped.
  base::http::RequireOwnLocalListener(req);
  auto resp = base::http::Do(req);
  if (!resp) {
    return {false, fmt::format("shutdown endpoint on port {} unreachable: {}", port,
                               resp.error().message())};
  }
  if (resp->status < 200 || resp->status > 299) {
    return {false, fmt::format("shutdown endpoint on port {} returned HTTP {}", port, resp->status)};
  }
  const auto deadline = std::chrono::steady_clock::now() + kStopWithin;
  while (std::chrono::steady_clock::now() < deadline) {
    base::http::Request poll;
    poll.url = base + "/api/health";
    poll.timeout = kPollTimeout;
    base::http::RequireOwnLocalListener(poll);
    if (!base::http::Do(poll)) return {true, ""};
    std::this_thread::sleep_for(kPollEvery);
  }
  return {false, fmt::format("serve on port {} accepted the shutdown request but did not stop "
                             "within 5s",
                             port)};
}

}  // namespace orv::cli
