// What the libraries base loads on first use (libcurl, libarchive) share:
// the look-up of one function by name. Internal to base.
#pragma once

#include <dlfcn.h>

#include <string>

namespace orv::base::detail {

// Resolves name in the loaded library lib into *out; on failure the first
// missing name is kept in *error as "<library> lacks <name>".
template <typename Fn>
bool ResolveSymbol(void* lib, const char* library, const char* name, Fn* out, std::string* error) {
  *out = reinterpret_cast<Fn>(::dlsym(lib, name));
  if (*out == nullptr && error->empty()) *error = std::string(library) + " lacks " + name;
  return *out != nullptr;
}

}  // namespace orv::base::detail
