#include "testing/testing.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "base/fs.h"
#include "base/platform.h"

namespace orv::testing {

TempDir::TempDir() {
  std::string base = base::Getenv("TMPDIR");
  if (base.empty()) base = "/tmp";
  std::string tmpl = base + "/orv-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Resolve symlinks so paths compare equal to what the program computes.
  char buf[4096];
  path_ = ::realpath(tmpl.c_str(), buf) ? std::string(buf) : tmpl;
}

TempDir::~TempDir() { (void)base::RemoveAll(path_); }

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string p = Sub(name);
  (void)base::MkdirAll(base::DirName(p));
  if (!base::WriteFile(p, content)) throw std::runtime_error("write " + p);
  return p;
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value)
    : name_(name), old_(base::LookupEnv(name)) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

TestHome::TestHome()
    : test_dir_("BRINDLECOT_TEST_DIR", dir_.path()),
      home_("HOME", dir_.path()),
      brindlecot_home_("BRINDLECOT_HOME", std::nullopt) {}

OrvRun RunProgram(const std::string& binary, const std::vector<std::string>& args,
                  const std::vector<std::string>& extra_env, std::optional<std::string> stdin_data,
                  std::chrono::milliseconds timeout, const std::string& dir) {
  base::RunOptions o;
  o.argv.push_back(binary);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.extra_env = extra_env;
  o.stdin_data = std::move(stdin_data);
  o.timeout = timeout;
  o.dir = dir;
  o.max_output = 64 << 20;
  OrvRun r;
  auto res = base::RunProcess(o);
  if (!res) {
    r.err = res.error().message();
    return r;
  }
  r.exit_code = res->exit_code;
  r.out = std::move(res->out);
  r.err = std::move(res->err);
  r.timed_out = res->timed_out;
  return r;
}

}  // namespace orv::testing
