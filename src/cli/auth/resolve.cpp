/*
 * Reads the environment to pick the active credential and to find the account service, and derives
 * that service's bare host from its base address.
 */
#include "cli/auth/resolve.h"

#include <ostream>

#include "base/platform.h"
#include "orv/build_info.h"

namespace orv::cli {

authCredential authResolve(std::ostream& err) {
  if (auto key = base::LookupEnv("ORV_API_KEY")) {
    if (!key->empty()) return {.active = true, .kind = "api-key"};
    err << "[orv] Warning: ORV_API_KEY is set but empty — ignoring.\n" << std::flush;
  }
  return {};
}

std::string accountsBaseURL() {
  std::string url = base::Getenv("ORV_ACCOUNTS_URL");
  if (url.empty()) url = build::kAccountsURL;
  return url;
}

std::string accountsHost() {
  std::string host = accountsBaseURL();
  if (const size_t scheme = host.find("://"); scheme != std::string::npos) host.erase(0, scheme + 3);
  if (const size_t path = host.find_first_of("/?#"); path != std::string::npos) host.erase(path);
  return host;
}

}  // namespace orv::cli
