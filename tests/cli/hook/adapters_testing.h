// Shared by the adapter tests: an environment without the developer's ORV_*
// settings (a shell's ORV_CLIENT or ORV_HOOK_FAIL_OPEN would change every
// answer), restored when the scope ends.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace orv::cli::adaptertest {

class CleanOrvEnv {
 public:
  CleanOrvEnv() {
    std::vector<std::string> names;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv(*e);
      const size_t eq = kv.find('=');
      const std::string name = kv.substr(0, eq);
      if (name.starts_with("ORV_") || name == "CODEX_HOME") {
        saved_.emplace_back(name, eq == std::string::npos ? "" : kv.substr(eq + 1));
        names.push_back(name);
      }
    }
    for (const auto& n : names) ::unsetenv(n.c_str());
  }
  ~CleanOrvEnv() {
    for (char** e = environ; *e != nullptr;) {
      const std::string kv(*e);
      const std::string name = kv.substr(0, kv.find('='));
      if (name.starts_with("ORV_") || name == "CODEX_HOME") {
        ::unsetenv(name.c_str());  // environ shifts; look at the same slot again
      } else {
        ++e;
      }
    }
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  CleanOrvEnv(const CleanOrvEnv&) = delete;
  CleanOrvEnv& operator=(const CleanOrvEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace orv::cli::adaptertest
