#include "daemon/daemon.h"

#include "agentbudget/agentbudget.h"
#include "daemon/internal/daemon_impl.h"

namespace orv::daemon {

Deps DefaultDeps(std::string version) {
  Deps deps;
  deps.version = std::move(version);
  deps.check_write = [](std::string_view tool, std::string_view input) {
    agentbudget::Check c = agentbudget::CheckWrite(tool, input);
    return BudgetVerdict{c.refused, std::move(c.reason)};
  };
  return deps;
}

base::Status Run(std::string_view version) { return RunWith(DefaultDeps(std::string(version))); }

base::Status RunWith(Deps deps) {
  detail::Daemon d(std::move(deps));
  return d.Run();
}

}  // namespace orv::daemon
