/*
 * The app-store test needs two inputs: ORV_MAS exactly "1", or a WindowsApps folder in the
 * executable's path. StoreManagedBuild only gathers the live values.
 */
#include "update/store_managed.h"

#include <string>

#include "base/platform.h"
#include "base/text.h"

namespace orv::update {

bool ExecPathIsStoreManaged(std::string_view exePath, std::string_view mas) {
  if (mas == "1") return true;
  // Lower-casing first lets "WindowsApps" match in any case.
  const std::string lower = base::ToLower(exePath);
  return lower.find("\\windowsapps\\") != std::string::npos ||
         lower.find("/windowsapps/") != std::string::npos;
}

bool StoreManagedBuild() {
  return ExecPathIsStoreManaged(base::SelfExecutable(), base::Getenv("ORV_MAS"));
}

}  // namespace orv::update
