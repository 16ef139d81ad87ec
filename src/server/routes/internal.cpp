// POST /api/internal/shutdown and /api/internal/reexec: a local process
// stops the service (`orv serve --stop`) or asks it to replace itself,
// without signals. Loopback peers only; each route accepts one operation
// id for the life of the process.
#include <nlohmann/json.hpp>

#include "server/respond.h"
#include "server/router.h"

namespace orv::server {

namespace {

constexpr std::string_view kAccepted = R"({"ok":true,"accepted":true})";

// The "operation_id" of the body; empty when there is none or the body does
// not decode as the request record.
std::string operationID(const Request& r) {
  auto doc = readJSONBody(r);
  if (!doc || !doc->is_object()) return "";
  std::string id;
  if (!base::json::ReadOptionalString(*doc, "operation_id", &id)) return "";
  return id;
}

// The steps both routes share up to the claim; true when the caller goes on
// to run its action (the 202 is written).
bool claim(Response& w, const Request& r, std::mutex& mu, bool& claimed, std::string& claimedBy,
           std::string* id, std::string_view conflict) {
  if (!isLoopbackRemote(r.remoteAddr)) {
    httpError(w, "loopback only", 403);
    return false;
  }
  *id = operationID(r);
  if (id->empty()) {
    httpError(w, R"({"ok":false,"error":"operation_id required"})", 400);
    return false;
  }
  {
    std::lock_guard lock(mu);
    if (claimed && claimedBy != *id) {
      httpError(w, conflict, 409);
      return false;
    }
    if (!claimed) {
      claimed = true;
      claimedBy = *id;
    }
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(202);
  w.Write(kAccepted);
  return true;
}

}  // namespace

void Router::registerLifecycleShutdown() {
  handle("POST /api/internal/shutdown", &Router::handleInternalShutdown);
  handle("POST /api/internal/reexec", &Router::handleInternalReexec);
}

void Router::handleInternalShutdown(Response& w, const Request& r) {
  std::string id;
  if (!claim(w, r, shutdownMu_, shutdownClaimed_, shutdownOperationID_, &id,
             R"({"ok":false,"error":"shutdown already claimed by a different operation"})")) {
    return;
  }
  // The action is delayed, so the 202 leaves before the listener closes.
  if (shutdownFn) shutdownFn();
}

void Router::handleInternalReexec(Response& w, const Request& r) {
  std::string id;
  if (!claim(w, r, reexecMu_, reexecClaimed_, reexecOperationID_, &id,
             R"({"ok":false,"error":"reexec already claimed by a different operation"})")) {
    return;
  }
  std::string binaryPath;
  if (auto doc = readJSONBody(r); doc && doc->is_object()) {
    (void)base::json::ReadOptionalString(*doc, "binary_path", &binaryPath);
  }
  if (reexecFn) reexecFn(binaryPath);
}

}  // namespace orv::server
