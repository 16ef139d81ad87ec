// Desktop screenshots through request and answer files: a stand-in for the
// desktop app answers in a thread of the test.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "daemon_testutil.h"
#include "debugframe/debugframe.h"

namespace orv::daemon {
namespace {

using base::json::OrderedJson;
using testutil::DaemonEnv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(d);
  return out;
}

// Watches the request folder; for each request it writes the answers that
// reply() gives, one after another, 150 ms apart.
class StandInApp {
 public:
  StandInApp(std::string folder, std::function<std::vector<std::string>(const OrderedJson&)> reply)
      : folder_(std::move(folder)), reply_(std::move(reply)) {
    thread_ = std::thread([this] { run(); });
  }
  ~StandInApp() {
    stop_ = true;
    thread_.join();
  }
  OrderedJson lastRequest() {
    std::lock_guard l(mu_);
    return last_;
  }

 private:
  void run() {
    while (!stop_) {
      for (const std::string& name : ListDir(folder_)) {
        if (name.starts_with(".") || name.ends_with(".done.json") || !name.ends_with(".json")) continue;
        if (seen_.contains(name)) continue;
        seen_.insert(name);
        auto text = base::ReadFile(folder_ + "/" + name);
        auto req = text ? base::json::Parse(*text) : base::Result<OrderedJson>(OrderedJson());
        if (!req) continue;
        {
          std::lock_guard l(mu_);
          last_ = *req;
        }
        const std::string id = name.substr(0, name.size() - 5);
        for (const std::string& answer : reply_(*req)) {
          (void)base::WriteFile(folder_ + "/" + id + ".done.json", answer);
          std::this_thread::sleep_for(150ms);
        }
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  std::string folder_;
  std::function<std::vector<std::string>(const OrderedJson&)> reply_;
  std::set<std::string> seen_;
  std::mutex mu_;
  OrderedJson last_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class DesktopCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = std::make_unique<detail::Daemon>(testutil::TestDeps(nullptr));
    folder_ = env_.dataHome() + "/capture-requests";
  }
  OrderedJson Debug(const std::string& uri) {
    return testutil::AnswerJSON(*d_, R"({"__cmd":"debug","uri":")" + uri + R"("})");
  }

  DaemonEnv env_;
  std::unique_ptr<detail::Daemon> d_;
  std::string folder_;
};

TEST_F(DesktopCaptureTest, NoAppTimesOutAndRemovesTheRequest) {
  const auto start = Clock::now();
  const OrderedJson env = Debug("orv://desktop/screenshot");
  const auto took = Clock::now() - start;
  EXPECT_EQ(env.dump(), OrderedJson({{"ok", false},
                                     {"uri", "orv://desktop/screenshot"},
                                     {"error", "desktop capture timeout (2500ms) \u2014 is "
                                               "Brindlecot Desktop running?"}})
                            .dump());
  EXPECT_GE(took, 2500ms);
  EXPECT_LT(took, 4000ms);
  EXPECT_TRUE(ListDir(folder_).empty());
  EXPECT_NE(Debug("orv://desktop/screenshot?timeout=150")["error"].get<std::string>().find("(150ms)"),
            std::string::npos);
}

TEST(DesktopCaptureWait, DefaultAndCap) {
  struct {
    std::string query;
    std::chrono::milliseconds want;
  } cases[] = {
      {"", 2500ms},          {"timeout=0", 2500ms},     {"timeout=-1", 2500ms},
      {"timeout=abc", 2500ms}, {"timeout=60000", 9000ms}, {"timeout=120", 120ms},
      {"timeout=9000", 9000ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::desktopCaptureWait(*base::http::ParseQuery(c.query)), c.want) << c.query;
  }
}

TEST_F(DesktopCaptureTest, AnswersFromTheApp) {
  const std::string result =
      R"({"png_path":"/tmp/a.png","dir":"/tmp","sha256":"ab","width":800,"height":600,"warnings":["w"]})";
  StandInApp app(folder_, [&](const OrderedJson& req) -> std::vector<std::string> {
    const std::string window = req["window"];
    if (window == "broken") return {R"({"status":"error","error":""})"};
    if (window == "refused") return {R"({"status":"error","error":"no such window"})"};
    // Half an answer first, then the whole one.
    return {R"({"status":"o)", R"({"status":"ok","result":)" + result + "}"};
  });

  const OrderedJson env = Debug("orv://desktop/screenshot?window=ade&selector=%23main&dpr=2");
  ASSERT_EQ(env["ok"], true) << env.dump();
  EXPECT_EQ(env["data"].dump(), result);  // passed through as the app wrote it
  EXPECT_EQ(env["snapshot_hash"], debugframe::FastHash(env["data"]));
  const OrderedJson req = app.lastRequest();
  std::vector<std::string> keys;
  for (auto it = req.begin(); it != req.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"dpr", "full_page", "requested_at_ms", "selector",
                                            "uuid", "window"}));
  EXPECT_EQ(req["selector"], "#main");
  EXPECT_EQ(req["dpr"], 2.0);
  EXPECT_EQ(req["full_page"], false);
  EXPECT_EQ(req["uuid"].get<std::string>().size(), debugframe::kTraceIDLen);
  EXPECT_TRUE(ListDir(folder_).empty());  // both files gone

  Debug("orv://desktop/screenshot?window=&full_page=TRUE");
  EXPECT_EQ(app.lastRequest()["window"], "ade");
  EXPECT_EQ(app.lastRequest()["full_page"], false);
  EXPECT_EQ(app.lastRequest()["selector"], nullptr);
  EXPECT_EQ(app.lastRequest()["dpr"], nullptr);
  Debug("orv://desktop/screenshot?full_page=true");
  EXPECT_EQ(app.lastRequest()["full_page"], true);

  EXPECT_EQ(Debug("orv://desktop/screenshot?window=broken")["error"], "capture failed");
  EXPECT_EQ(Debug("orv://desktop/screenshot?window=refused")["error"], "no such window");
}

// A capture waits seconds; evaluations on the same daemon are answered
// meanwhile, even with a single serve thread.
TEST_F(DesktopCaptureTest, EvaluationsGoOnDuringACapture) {
  auto deps = testutil::TestDeps(std::make_shared<testutil::FakeEngine>());
  deps.serve_threads = 1;
  testutil::RunningDaemon d(std::move(deps));
  ASSERT_TRUE(d.WaitServing());
  std::string captured;
  std::thread capture([&] {
    captured = testutil::Ask(env_.socket(),
                             R"({"__cmd":"debug","uri":"orv://desktop/screenshot?timeout=1500"})");
  });
  ASSERT_TRUE(testing::WaitFor([&] { return !ListDir(folder_).empty(); }, 2s));
  const auto start = Clock::now();
  const std::string answer = testutil::Ask(env_.socket(), R"({"tool":"Bash"})");
  EXPECT_LT(Clock::now() - start, 1000ms) << answer;
  EXPECT_NE(answer.find(R"("decision":"allow")"), std::string::npos) << answer;
  capture.join();
  EXPECT_NE(captured.find("desktop capture timeout (1500ms)"), std::string::npos) << captured;
}

}  // namespace
}  // namespace orv::daemon
