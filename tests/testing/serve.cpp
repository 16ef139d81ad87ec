/*
 * Starts the orv binary's serve command as a child process for tests, polls it until ready, talks
 * to it over HTTP, and ends it and its daemon. The constructor forks into a new process group with
 * stdout and stderr sent to files in the test home, then polls /readyz. Wait reaps the child once
 * and caches the status that Stop and the destructor reuse. The token is read back from the saved
 * stdout on each call, and the daemon is found through its PID file under this instance's
 * workspace namespace.
 */
#include "testing/serve.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/platform.h"
#include "base/text.h"
#include "testing/http_server.h"

extern char** environ;

namespace orv::testing {

namespace {

constexpr int kRealDashboardPort = 5599;

// ClosedPort gives a port that was free a moment ago; only the real dashboard port is rejected and
// retried.
int freePort() {
  int port = ClosedPort();
  while (port == kRealDashboardPort) port = ClosedPort();
  return port;
}

// The pointers aim into v's strings, so v must outlive the result; the trailing null ends the
// array as execve expects.
std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ServeProcess::ServeProcess(const std::string& binary, const TestHome& home, ServeOptions opts)
    : home_(home.path()),
      outPath_(home.dir().Sub("serve.out")),
      errPath_(home.dir().Sub("serve.err")),
      ns_(base::RandomHex(6)),
      port_(freePort()) {
  std::string dir = opts.dir.empty() ? home.dir().Sub("project") : opts.dir;
  EXPECT_TRUE(base::MkdirAll(dir));
  std::vector<std::string> args = {"orv", "serve", "--no-browser", "--port", std::to_string(port_)};
  args.insert(args.end(), opts.args.begin(), opts.args.end());
  std::vector<std::string> extra = {"ORV_WORKSPACE_NS=" + ns_, "ORV_NO_BROWSER=1",
                                    "ORV_SERVE_PORT=" + std::to_string(port_)};
  extra.insert(extra.end(), opts.env.begin(), opts.env.end());
  // Everything the child needs is built before fork, so between fork and execve the child only
  // opens files, duplicates descriptors and execs.
  std::vector<std::string> env = ChildEnv(extra);
  auto cargs = cStrings(args);
  auto cenv = cStrings(env);
  pid_ = ::fork();
  // Its own process group lets Stop kill every descendant at once; exit 126 means chdir failed and
  // 127 that execve failed, both seen through Wait.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(binary.c_str(), cargs.data(), cenv.data());
    ::_exit(127);
  }
  if (!opts.waitReady) return;
  const auto deadline = std::chrono::steady_clock::now() + opts.readyLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    // A zero-limit Wait polls once; a child that already ended stops the polling with ready_ still
    // false.
    if (Wait(std::chrono::milliseconds(0)) != -1) return;  // it ended instead
    base::http::Request req;
    req.url = url() + "/readyz";
    req.timeout = std::chrono::milliseconds(500);
    if (auto res = base::http::Do(req); res && res->status == 200) {
      ready_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

ServeProcess::~ServeProcess() {
  Stop();
  StopDaemonAt(daemonPIDPath());
}

std::string ServeProcess::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Takes the text after "?token=" on the first marker line; with no newline after it, end is npos
// and substr takes the rest of the output.
std::string ServeProcess::token() const {
  const std::string out = Out();
  const std::string marker = "orv dashboard running on ";
  const size_t line = out.find(marker);
  if (line == std::string::npos) return "";
  const size_t end = out.find('\n', line);
  const std::string text = out.substr(line, end - line);
  const size_t t = text.find("?token=");
  return t == std::string::npos ? "" : text.substr(t + 7);
}

std::string ServeProcess::daemonPIDPath() const { return dataHome() + "/run/" + ns_ + "/evald.pid"; }

int ServeProcess::daemonPID() const {
  auto text = base::ReadFile(daemonPIDPath());
  if (!text) return 0;
  int64_t pid = 0;
  // Only the first line of the record is parsed; a missing file or bad number gives 0.
  const std::string first = base::Split(*text, "\n")[0];
  return base::ParseInt(base::TrimSpace(first), &pid) ? static_cast<int>(pid) : 0;
}

base::Result<base::http::Response> ServeProcess::Do(base::http::Request req) const {
  // An empty or "/"-led url is a path on this service; a full URL is kept. A zero timeout becomes
  // 5 s.
  if (req.url.empty() || req.url[0] == '/') req.url = url() + req.url;
  if (req.timeout.count() == 0) req.timeout = std::chrono::seconds(5);
  const std::string tok = token();
  if (!tok.empty()) req.headers.push_back({"X-Brindlecot-Token", tok});
  return base::http::Do(req);
}

base::Result<base::http::Response> ServeProcess::Get(const std::string& path) const {
  base::http::Request req;
  req.url = path;
  return Do(std::move(req));
}

int ServeProcess::Wait(std::chrono::milliseconds limit) {
  if (exited_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      // A death by signal maps to 128 plus its number, so SIGTERM gives 143.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int ServeProcess::Stop(int sig, std::chrono::milliseconds limit) {
  // After the first exit the cached status is returned without signalling.
  if (exited_ || pid_ <= 0) return status_;
  ::kill(pid_, sig);
  // On timeout the whole group and then the child are killed, and the child is reaped with a
  // blocking wait; the status becomes -1.
  if (int code = Wait(limit); code != -1) return code;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  exited_ = true;
  status_ = -1;
  return status_;
}

std::string ServeProcess::Out() const { return base::ReadFile(outPath_).value_or(""); }
std::string ServeProcess::Err() const { return base::ReadFile(errPath_).value_or(""); }

void StopDaemonAt(const std::string& pidPath) {
  auto text = base::ReadFile(pidPath);
  if (!text) return;
  int64_t pid = 0;
  // Records naming pid 0 or 1 are ignored, so neither the caller's group nor init is signalled.
  if (!base::ParseInt(base::TrimSpace(base::Split(*text, "\n")[0]), &pid) || pid <= 1) return;
  auto cmdline = base::ProcessCmdline(static_cast<int>(pid));
  // Requiring "daemon" in the command line keeps a reused pid of another process from being
  // signalled.
  if (!cmdline || base::Join(*cmdline, " ").find("daemon") == std::string::npos) return;
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  if (WaitFor([&] { return !base::ProcessAlive(static_cast<int>(pid)); }, std::chrono::seconds(5))) return;
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace orv::testing
