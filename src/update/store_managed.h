// Whether this installation is managed by an app store, which updates it
// itself: such a build never updates itself or its dashboard bundle. Reads
// the environment and the running executable's path on each call; safe
// from any thread.
#pragma once

#include <string_view>

namespace orv::update {

// ORV_MAS exactly "1" (mas), or an executable under a WindowsApps folder
// (any case, either separator).
bool ExecPathIsStoreManaged(std::string_view exePath, std::string_view mas);

// The same for the running program and this process's ORV_MAS; the path
// test fails when the executable's path cannot be had.
bool StoreManagedBuild();

}  // namespace orv::update
