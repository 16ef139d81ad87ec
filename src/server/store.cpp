#include "server/store.h"

#include "base/time.h"

namespace orv::server {

Store::Store() : serveSessionStart_(base::UnixSeconds(base::Now())) {}

void Store::UpdateLastEval() {
  lastEvalMs_.store(base::UnixMillis(base::Now()), std::memory_order_relaxed);
}

std::string Store::DaemonStatus() const {
  std::lock_guard lock(mu_);
  return daemonStatus_;
}

void Store::SetDaemonStatus(std::string status) {
  std::lock_guard lock(mu_);
  daemonStatus_ = std::move(status);
}

std::string Store::RulesDir() const {
  std::lock_guard lock(mu_);
  return rulesDir_;
}

void Store::SetRulesDir(std::string dir) {
  std::lock_guard lock(mu_);
  rulesDir_ = std::move(dir);
}

}  // namespace orv::server
