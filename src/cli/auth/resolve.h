// The account side as other commands see it: which credential is active
// (authResolve) and where the account service lives. This build knows the
// ORV_API_KEY form only; the stored sign-ins come with the auth command.
// Reads the environment at each call; thread-safe.
#pragma once

#include <iosfwd>
#include <string>

namespace orv::cli {

struct authCredential {
  bool active = false;
  std::string kind;  // "api-key", "sso" or "github" when active
};

// ORV_API_KEY when set and not empty (kind "api-key"). Set but empty: the
// warning "[orv] Warning: ORV_API_KEY is set but empty — ignoring." on err
// and no credential.
authCredential authResolve(std::ostream& err);

// The account service's base address: ORV_ACCOUNTS_URL when not empty, else
// the built-in one; empty when neither names one.
std::string accountsBaseURL();
// Its host (and port) without the scheme and path; empty without a service.
std::string accountsHost();

}  // namespace orv::cli
