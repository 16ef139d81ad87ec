// The HTTP road of the statically linked orv: each exchange and each URL
// parse runs in the orv-net helper. What must not change on the way: every
// byte of a request and an answer, the parser's verdicts (the callers check
// hosts with it before sending), and the ends of a helper that is no longer
// wanted.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/cancel.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/internal/http_transport.h"
#include "testing/http_server.h"

namespace orv::base::http {
namespace {

using namespace std::chrono_literals;

// This process's children that are still there (zombies included).
int childCount() {
  int n = 0;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return -1;
  const std::string me = std::to_string(::getpid());
  while (dirent* e = ::readdir(d)) {
    std::string stat;
    if (auto s = base::ReadFileCapped(std::string("/proc/") + e->d_name + "/stat", 4096); s) stat = *s;
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // "<pid> (<name>) <state> <ppid> ..."
    const std::string rest = stat.substr(close + 2);
    const size_t sp = rest.find(' ');
    if (rest.substr(sp + 1, rest.find(' ', sp + 1) - sp - 1) == me) ++n;
  }
  ::closedir(d);
  return n;
}

TEST(NetHelperRoad, ParsesURLsAsTheInProcessParserDoes) {
  const char* urls[] = {
      "http://127.0.0.1:8080/a?b=c",
      "HTTPS://Example.COM/x",
      "http://[::1]:9/",
      "http://127.0.0.1:80@evil.example/",
      "http://user:pw@host.example:81/p",
      "http://",
      "ftp://127.0.0.1/",
      "file:///etc/passwd",
      "http://a b/",
      "not a url",
  };
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    const auto via_helper = ParseURL(url);
    const auto in_process = detail::CurlParseURL(url);
    ASSERT_EQ(via_helper.has_value(), in_process.has_value());
    if (in_process) {
      EXPECT_EQ(via_helper->scheme, in_process->scheme);
      EXPECT_EQ(via_helper->host, in_process->host);
      EXPECT_EQ(via_helper->port, in_process->port);
    } else {
      EXPECT_EQ(via_helper.error().message(), in_process.error().message());
    }
  }
}

TEST(NetHelperRoad, EveryByteOfRequestAndAnswerPasses) {
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  const std::string big(3 << 20, 'x');
  testing::LocalHttpServer srv([&](const testing::HttpExchange& ex) {
    if (ex.target == "/big") return testing::HttpReply{.body = big};
    return testing::HttpReply{.body = ex.body, .headers = {{"X-Echo", ex.headers.at("x-in")}}};
  });
  auto resp = Do({.method = "PUT",
                  .url = srv.url() + "/echo",
                  .headers = {{"X-In", "caf\xc3\xa9 \xff"}},
                  .body = binary,
                  .timeout = 5s});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, binary);
  EXPECT_EQ(resp->HeaderValue("X-Echo"), "caf\xc3\xa9 \xff");
  ASSERT_EQ(srv.requests().size(), 1u);
  EXPECT_EQ(srv.requests()[0].method, "PUT");

  auto whole = Do({.url = srv.url() + "/big", .timeout = 5s, .max_body = big.size()});
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->body.size(), big.size());
  EXPECT_FALSE(whole->body_truncated);
  auto cut = Do({.url = srv.url() + "/big", .timeout = 5s, .max_body = 1000});
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(cut->body, big.substr(0, 1000));
  EXPECT_TRUE(cut->body_truncated);
}

TEST(NetHelperRoad, HelpersAreReusedAndAStoppedOneIsEnded) {
  testing::LocalHttpServer srv([](const testing::HttpExchange& ex) {
    if (ex.target == "/hang") return testing::HttpReply{.body = "late", .delay = 1500ms};
    return testing::HttpReply{.body = "ok"};
  });
  ASSERT_TRUE(Do({.url = srv.url() + "/", .timeout = 2s}));
  const int pooled = childCount();
  ASSERT_GE(pooled, 1);
  // The next exchanges, and a time-out the helper reports itself, take the
  // helper that waits instead of starting another.
  ASSERT_TRUE(Do({.url = srv.url() + "/", .timeout = 2s}));
  ASSERT_TRUE(ParseURL(srv.url()));
  auto late = Do({.url = srv.url() + "/hang", .timeout = 200ms});
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), kTimeout)) << late.error().message();
  EXPECT_EQ(childCount(), pooled);

  // A cancelled exchange ends its helper at once, and it is reaped.
  Cancellation cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto cancelled = Do({.url = srv.url() + "/hang", .timeout = 10s, .cancel = &cancel});
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), kCanceled)) << cancelled.error().message();
  EXPECT_EQ(childCount(), pooled - 1);
  ASSERT_TRUE(Do({.url = srv.url() + "/", .timeout = 2s}));
  EXPECT_EQ(childCount(), pooled);
}

// A forked copy of the process shares the sockets of its parent's waiting
// helpers; it must start its own instead of talking into them.
TEST(NetHelperRoad, AForkedChildStartsItsOwnHelper) {
  testing::LocalHttpServer srv([](const testing::HttpExchange&) { return testing::HttpReply{.body = "ok"}; });
  ASSERT_TRUE(Do({.url = srv.url() + "/", .timeout = 2s}));
  const pid_t child = ::fork();
  if (child == 0) {
    auto r = Do({.url = srv.url() + "/child", .timeout = 2s});
    ::_exit(r && r->body == "ok" ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  auto parent = Do({.url = srv.url() + "/parent", .timeout = 2s});
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(parent) << parent.error().message();
  EXPECT_EQ(parent->body, "ok");
  ASSERT_TRUE(Do({.url = srv.url() + "/again", .timeout = 2s}));
}

// The helper runs from a memory file held open by descriptor. A process
// that closed that descriptor (as a daemon closing what it inherited
// would), and got the number back for another file, must not run that file.
TEST(NetHelperRoad, AReusedImageDescriptorIsNeverRun) {
  testing::LocalHttpServer srv([](const testing::HttpExchange& ex) {
    return testing::HttpReply{.body = "ok", .delay = ex.target == "/slow" ? 500ms : 0ms};
  });
  ASSERT_TRUE(Do({.url = srv.url() + "/", .timeout = 2s}));
  int image_fd = -1;
  DIR* d = ::opendir("/proc/self/fd");
  ASSERT_NE(d, nullptr);
  while (dirent* e = ::readdir(d)) {
    char target[256] = {0};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
        std::string_view(target).starts_with("/memfd:orv-net")) {
      image_fd = std::atoi(e->d_name);
    }
  }
  ::closedir(d);
  ASSERT_GE(image_fd, 0);
  ASSERT_EQ(::close(image_fd), 0);
  const int other = ::open("/bin/true", O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(other, image_fd) << "the test needs the number back";
  // The waiting helper takes the slow exchange; the one beside it needs a
  // helper started anew, from a new image.
  std::thread slow([&] { EXPECT_TRUE(Do({.url = srv.url() + "/slow", .timeout = 2s})); });
  std::this_thread::sleep_for(150ms);
  auto resp = Do({.url = srv.url() + "/fast", .timeout = 2s});
  slow.join();
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "ok");
  ::close(other);
}

}  // namespace
}  // namespace orv::base::http
