/*
 * Builds what the process starters pass to posix_spawn: the child's environment, the null-ended
 * pointer arrays, and attributes that reset the child's signal state.
 */
#include "base/linux/spawn.h"

#include <signal.h>

#include <algorithm>

extern char** environ;

namespace orv::base::detail {

std::vector<std::string> SpawnEnv(const std::optional<std::vector<std::string>>& env,
                                  const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  if (env) {
    out = *env;
  } else {
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  }
  for (const auto& kv : extra) {
    // The key keeps its '=', so "PATH=/x" replaces "PATH=…" but leaves "PATHEXT=…" alone.
    const std::string key = kv.substr(0, kv.find('=') + 1);
    std::erase_if(out, [&](const std::string& cur) { return cur.starts_with(key); });
    out.push_back(kv);
  }
  return out;
}

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  // The pointers point into the strings in v, so v must not be changed or destroyed before the
  // spawn.
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void InitSpawnAttr(posix_spawnattr_t* attr, short flags) {
  posix_spawnattr_init(attr);
  // The mask and default flags are always added, so the child never inherits this process's
  // blocked or ignored signals.
  const int set = flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  posix_spawnattr_setflags(attr, static_cast<short>(set));
  // A group id of 0 puts the child in a new group whose id is its own pid, which is what
  // kill(-pid, …) in the callers relies on.
  if ((flags & POSIX_SPAWN_SETPGROUP) != 0) posix_spawnattr_setpgroup(attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(attr, &none);
  posix_spawnattr_setsigdefault(attr, &all);
}

}  // namespace orv::base::detail
