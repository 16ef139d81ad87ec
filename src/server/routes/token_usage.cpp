// The token-usage and plan-usage routes. Both always answer 200: a missing
// database or credentials file gives zeros or nulls. The token store and
// the usage fetcher live as long as the router, shared by every request,
// so the fetcher's two-minute cache and back-off hold across pages.
#include <nlohmann/json.hpp>

#include "server/respond.h"
#include "server/router.h"
#include "server/tokenstore.h"
#include "server/usagelimit.h"

namespace orv::server {

void Router::registerTokenUsage() {
  tokenStore_ = std::make_shared<TokenStore>();
  usageFetcher_ = std::make_shared<UsageFetcher>();
  handle("GET /api/json/token-usage", &Router::handleGetTokenUsage);
  handle("GET /api/json/usage-limit", &Router::handleGetUsageLimit);
}

void Router::handleGetTokenUsage(Response& w, const Request&) {
  writeJSON(w, 200, tokenStore_->Get());
}

void Router::handleGetUsageLimit(Response& w, const Request&) {
  writeJSON(w, 200, usageFetcher_->Get().ToJSON());
}

}  // namespace orv::server
