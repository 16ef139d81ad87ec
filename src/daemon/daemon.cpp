#include "daemon/daemon.h"

#include "daemon/internal/daemon_impl.h"

namespace orv::daemon {

Deps DefaultDeps(std::string version) {
  Deps deps;
  deps.version = std::move(version);
  return deps;
}

base::Status Run(std::string_view version) { return RunWith(DefaultDeps(std::string(version))); }

base::Status RunWith(Deps deps) {
  detail::Daemon d(std::move(deps));
  return d.Run();
}

}  // namespace orv::daemon
