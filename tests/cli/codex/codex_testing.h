// Shared by the Codex installer tests: a Codex home and project in a test
// home, and a fake `codex` program on PATH that prints a given plugin list.
#pragma once

#include <sys/stat.h>

#include <string>

#include "base/fs.h"
#include "base/platform.h"
#include "testing/testing.h"

namespace orv::cli::codextest {

// A test home with CODEX_HOME=<home>/.codex unset (the default location),
// a project folder, and PATH led by a folder holding the fake codex.
class CodexEnv {
 public:
  CodexEnv()
      : codex_home_unset_("CODEX_HOME", std::nullopt),
        path_("PATH", home_.dir().Sub("bin") + ":" + base::Getenv("PATH")) {
    (void)base::MkdirAll(home_.dir().Sub("bin"), 0755);
    (void)base::MkdirAll(project(), 0755);
  }
  const testing::TestHome& home() const { return home_; }
  std::string codexHome() const { return home_.dir().Sub(".codex"); }
  std::string globalConfig() const { return codexHome() + "/config.toml"; }
  std::string project() const { return home_.dir().Sub("project"); }
  std::string projectConfig() const { return project() + "/.codex/config.toml"; }
  std::string pathEnv() const { return "PATH=" + base::Getenv("PATH"); }
  // A `codex` that prints the given text (or runs the given shell body).
  void fakeCodex(const std::string& stdoutText) const {
    fakeCodexScript("cat <<'ORV_EOF'\n" + stdoutText + "\nORV_EOF\n");
  }
  void fakeCodexScript(const std::string& body) const {
    const std::string p = home_.dir().Sub("bin/codex");
    (void)base::WriteFile(p, "#!/bin/sh\n" + body, 0755);
    ::chmod(p.c_str(), 0755);
  }
  std::string write(const std::string& path, const std::string& data, mode_t mode = 0644) const {
    (void)base::MkdirAll(base::DirName(path), 0755);
    (void)base::WriteFile(path, data, mode);
    ::chmod(path.c_str(), mode);
    return path;
  }

 private:
  testing::TestHome home_;
  testing::ScopedEnv codex_home_unset_;
  testing::ScopedEnv path_;
};

inline mode_t permOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

}  // namespace orv::cli::codextest
