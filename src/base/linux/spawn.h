// What the process starters share: the environment a child gets, the
// NUL-ended arrays posix_spawn takes, and the signal state a child starts
// with. Internal to base.
#pragma once

#include <spawn.h>

#include <optional>
#include <string>
#include <vector>

namespace orv::base::detail {

// env (this process's environment when unset) with each extra "KEY=value"
// replacing any earlier entry of that key.
std::vector<std::string> SpawnEnv(const std::optional<std::vector<std::string>>& env,
                                  const std::vector<std::string>& extra);

// Pointers into v, ended by a null pointer; v must outlive them.
std::vector<char*> CStrings(std::vector<std::string>& v);

// Initialises attr for a child that starts with nothing blocked and every
// signal at its default, whatever this process ignores or blocks. flags
// adds POSIX_SPAWN_SETPGROUP (a new group of its own) or POSIX_SPAWN_SETSID.
// The caller destroys attr.
void InitSpawnAttr(posix_spawnattr_t* attr, short flags);

}  // namespace orv::base::detail
