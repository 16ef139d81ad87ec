// The update notice: the box the real binary prints from a fresh cache, the
// commands that stay quiet, the background check started in process against
// a release server on loopback, and the shown form of a published version.
#include "cli/update/notice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/time.h"
#include "cli/update/channel.h"
#include "cmdline/command.h"
#include "orv/build_info.h"
#include "testing/http_server.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One hour in milliseconds, the unit of last_checked.
constexpr int64_t kHourMs = 3'600'000;

// Writes the cache file exactly as the code saves it, including key order, indentation and the
// final newline, since one check compares the saved bytes with this text.
std::string cacheJSON(int64_t last_checked, const std::string& version) {
  return "{\n  \"last_checked\": " + std::to_string(last_checked) +
         ",\n  \"latest_version\": \"" + version + "\"\n}\n";
}

int64_t nowMs() { return base::UnixMillis(base::Now()); }

// The box around the two lines, drawn with the given pieces.
std::string box(const std::string& message, const std::string& h, const std::string& v,
                const std::string (&corners)[4]) {
  std::string rule;
  for (size_t i = 0; i < message.size(); ++i) rule += h;
  std::string second = "  Run: orv update  ";
  second.resize(message.size(), ' ');
  return "\n" + corners[0] + rule + corners[1] + "\n" + v + message + v + "\n" + v + second + v +
         "\n" + corners[2] + rule + corners[3] + "\n";
}

// Every test here starts with a release server that publishes 1.10.0 and a 23-hour-old cache
// already naming 1.10.0, so the binary can show the notice without asking the server.
class NoticeBinary : public ::testing::Test {
 protected:
  NoticeBinary()
      : release_([this](const testing::HttpExchange&) {
          return testing::HttpReply{.body = R"({"version":"1.10.0"})"};
        }) {
    home_.dir().Write(".brindlecot/update-check.json", cacheJSON(nowMs() - 23 * kHourMs, "1.10.0"));
  }
  // The real binary with checks on, TERM and WT_SESSION as given.
  testing::OrvRun run(const std::vector<std::string>& args, std::vector<std::string> env = {},
                      std::optional<std::string> stdin_data = std::nullopt) {
    // These entries come before the caller's. An empty ORV_NO_UPDATE_CHECK leaves checks on, and
    // empty TERM and WT_SESSION select the plain ASCII frame unless a test passes its own values.
    env.insert(env.begin(), {"ORV_NO_UPDATE_CHECK=", "ORV_RELEASE_URL=" + release_.url(),
                             "TERM=", "WT_SESSION="});
    return testing::RunOrv(args, env, std::move(stdin_data), std::chrono::seconds(20));
  }

  testing::TestHome home_;
  testing::LocalHttpServer release_;
};

TEST_F(NoticeBinary, BoxFromAFreshCacheWithoutACheck) {
  const std::string message =
      std::string("  orv 1.10.0 is available  (you have ") + build::kVersion + ")  ";
  auto plain = run({"channel"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  // The notice goes to standard error, drawn with -, | and + when no terminal is named.
  EXPECT_EQ(plain.err, box(message, "-", "|", {"+", "+", "+", "+"}));

  auto rounded = run({"channel"}, {"TERM=xterm-256color"});
  // A named terminal gets the rounded box-drawing frame, and a Windows Terminal session gets the
  // same.
  EXPECT_EQ(rounded.err, box(message, "─", "│", {"╭", "╮", "╰", "╯"}));

  auto windows = run({"channel"}, {"WT_SESSION=1"});
  EXPECT_EQ(windows.err, rounded.err);

  // A cache younger than a day is used for its time: nobody asked the server.
  EXPECT_TRUE(release_.requests().empty());
}

TEST_F(NoticeBinary, QuietCommandsAndTheSwitchPrintNothing) {
  // Each case must stay clear of the notice and must not time out: an eval run, a hook run, the
  // switch set to 1, and a store build.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::optional<std::string> stdin_data;
  } cases[] = {
      {"eval", {"eval"}, {}, R"({"tool":"Read","input":{"file_path":"/tmp/x"}})"},
      {"under hook", {"hook", "session-end"}, {}, "{}"},
      {"switched off", {"channel"}, {"ORV_NO_UPDATE_CHECK=1"}, std::nullopt},
      {"store build", {"channel"}, {"ORV_MAS=1"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = run(c.args, c.env, c.stdin_data);
    EXPECT_FALSE(r.timed_out);
    EXPECT_THAT(r.err, Not(HasSubstr("is available")));
  }
  // ORV_MAS must be exactly "1".
  EXPECT_THAT(run({"channel"}, {"ORV_MAS=true"}).err, HasSubstr("orv 1.10.0 is available"));
}

TEST_F(NoticeBinary, APendingCheckNeverDelaysTheExit) {
  // A listener that never replies, combined with no cache, makes the binary start a check that
  // cannot finish.
  testing::SilentListener hung;
  ASSERT_TRUE(base::RemoveFile(home_.dir().Sub(".brindlecot/update-check.json")));
  const auto start = std::chrono::steady_clock::now();
  auto r = testing::RunOrv({"channel"},
                           {"ORV_NO_UPDATE_CHECK=", "ORV_RELEASE_URL=http://127.0.0.1:" +
                                                        std::to_string(hung.port())});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The check's own limit is 3 s; the command did not wait for it.
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  // With no cache and no finished check, there is nothing to show.
  EXPECT_EQ(r.err, "");
  // Abandoned, so nothing was saved.
  EXPECT_FALSE(base::PathExists(home_.dir().Sub(".brindlecot/update-check.json")));
}

// scheduleUpdateCheck in this process: which caches start a check, what the
// check saves and when the notice version comes from the cache.
TEST(UpdateCheck, ScheduleFromTheCache) {
  testing::TestHome home;
  testing::ScopedEnv on("ORV_NO_UPDATE_CHECK", "");
  testing::ScopedEnv mas("ORV_MAS", std::nullopt);
  std::string published = R"({"version":"1.10.0"})";
  testing::LocalHttpServer release([&](const testing::HttpExchange&) {
    return testing::HttpReply{.body = published};
  });
  testing::ScopedEnv url("ORV_RELEASE_URL", release.url());
  const std::string path = home.dir().Sub(".brindlecot/update-check.json");

  // checks means a request must reach the server; notice is the answer from the cache alone, right
  // after scheduling. A cache under a day old is used as is. At 25 hours it is still shown but
  // refreshed. A zero time, an empty version or an unparsable file each start a check and show
  // nothing. A non-semver version with larger numbers still counts as newer.
  struct Case {
    const char* what;
    std::optional<std::string> cache;  // nullopt: no file
    bool checks;
    bool notice;  // from the cache, before any check
  } cases[] = {
      {"no cache", std::nullopt, true, false},
      {"23 hours, newer", cacheJSON(nowMs() - 23 * kHourMs, "1.10.0"), false, true},
      {"25 hours, newer", cacheJSON(nowMs() - 25 * kHourMs, "1.10.0"), true, true},
      {"running version", cacheJSON(nowMs() - kHourMs, build::kVersion), false, false},
      {"older version", cacheJSON(nowMs() - kHourMs, "0.9.0"), false, false},
      {"never checked", cacheJSON(0, "1.10.0"), true, false},
      {"no version", cacheJSON(nowMs() - kHourMs, ""), true, false},
      {"not JSON", "{", true, false},
      {"not semver, newer by its numbers", cacheJSON(nowMs() - kHourMs, "9.x-pre"), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The notice version is process-wide state; clearing it keeps one case's result from leaking
    // into the next.
    setNoticeVersionForTest("");
    (void)base::RemoveFile(path);
    if (c.cache) home.dir().Write(".brindlecot/update-check.json", *c.cache);
    // Counting first lets the wait look for exactly one more request.
    const size_t before = release.requests().size();
    scheduleUpdateCheck();
    EXPECT_EQ(shouldPrintUpdateNotice("status"), c.notice);
    if (c.checks) {
      ASSERT_TRUE(release.WaitForRequests(before + 1, std::chrono::seconds(5)));
      // Waiting for the pending flag to clear makes sure the save has finished before the file is
      // read.
      ASSERT_TRUE(testing::WaitFor([] { return !updateCheckPending(); }, std::chrono::seconds(5)));
      auto saved = loadUpdateCheckState();
      ASSERT_TRUE(saved);
      EXPECT_EQ(saved->latest_version, "1.10.0");
      // last_checked is the save time, within ten seconds of now.
      EXPECT_NEAR(saved->last_checked, nowMs(), 10'000);
      EXPECT_EQ(*base::ReadFile(path), cacheJSON(saved->last_checked, "1.10.0"));
      EXPECT_TRUE(shouldPrintUpdateNotice("status"));  // the check found a newer one
    } else {
      EXPECT_FALSE(updateCheckPending());
      EXPECT_EQ(release.requests().size(), before);
    }
  }

  // What the server publishes is cached even when it is not newer, and a
  // failed fetch saves nothing.
  setNoticeVersionForTest("");
  (void)base::RemoveFile(path);
  // When the server publishes the running version, it is still cached, but no notice follows.
  published = std::string(R"({"version":")") + build::kVersion + "\"}";
  scheduleUpdateCheck();
  ASSERT_TRUE(testing::WaitFor([&] { return base::PathExists(path); }, std::chrono::seconds(5)));
  ASSERT_TRUE(testing::WaitFor([] { return !updateCheckPending(); }, std::chrono::seconds(5)));
  EXPECT_EQ(loadUpdateCheckState()->latest_version, build::kVersion);
  EXPECT_FALSE(shouldPrintUpdateNotice("status"));

  (void)base::RemoveFile(path);
  // A number for version, a missing version key and a top-level array each yield no version.
  for (const char* body : {R"({"version":1})", R"({"other":"1.10.0"})", "[]"}) {
    published = body;
    EXPECT_EQ(fetchNoticeVersion(), "") << body;
  }
  testing::ScopedEnv none("ORV_RELEASE_URL", "");
  // An empty release address yields no version and schedules no check.
  EXPECT_EQ(fetchNoticeVersion(), "");
  scheduleUpdateCheck();  // no address: no check
  EXPECT_FALSE(updateCheckPending());
  EXPECT_FALSE(base::PathExists(path));
}

TEST(UpdateNotice, QuietKeysOfTheCommandTree) {
  // A small tree: hook and probe with children, mcp-server, audit-worker, status, and channel with
  // an unstable child.
  auto root = cmdline::Command::New({.use = "orv"});
  auto* hook = root->AddCommand({.use = "hook"});
  auto* post = hook->AddCommand({.use = "post-eval"});
  auto* probe = root->AddCommand({.use = "probe"});
  auto* deep = probe->AddCommand({.use = "daemon"})->AddCommand({.use = "socket"});
  auto* mcp = root->AddCommand({.use = "mcp-server"});
  auto* worker = root->AddCommand({.use = "audit-worker"});
  auto* status = root->AddCommand({.use = "status"});
  auto* channel = root->AddCommand({.use = "channel"})->AddCommand({.use = "unstable"});
  // Commands under hook and probe, however deep, map to those names, while channel's child keeps
  // its own name. The root maps to orv and a null command to an empty key. Only hook, probe,
  // mcp-server and audit-worker are quiet.
  struct Case {
    const cmdline::Command* cmd;
    const char* key;
    bool quiet;
  } cases[] = {
      {post, "hook", true},     {probe, "probe", true},  {deep, "probe", true},
      {mcp, "mcp-server", true}, {worker, "audit-worker", true},
      {status, "status", false}, {channel, "unstable", false}, {root.get(), "orv", false},
  };
  // With a newer version set, the answer depends on the key alone.
  setNoticeVersionForTest("1.10.0");
  for (const Case& c : cases) {
    EXPECT_EQ(noticeCommandTreeKey(c.cmd), c.key);
    EXPECT_EQ(shouldPrintUpdateNotice(noticeCommandTreeKey(c.cmd)), !c.quiet) << c.key;
  }
  EXPECT_EQ(noticeCommandTreeKey(nullptr), "");
  setNoticeVersionForTest("");
  // With no version set, even a key that is not quiet gives no notice.
  EXPECT_FALSE(shouldPrintUpdateNotice("status"));
}

TEST(UpdateNotice, UnstableSuffixAndWidth) {
  testing::TestHome home;
  testing::ScopedEnv term("TERM", std::nullopt);
  testing::ScopedEnv wt("WT_SESSION", std::nullopt);
  // The channel file is written in the fresh home, and the notice then adds (unstable) after the
  // version. The box widens with the longer message.
  ASSERT_TRUE(updateWriteChannel("unstable"));
  setNoticeVersionForTest("1.10.0");
  std::ostringstream err;
  printUpdateNotice(err, "status");
  const std::string message =
      std::string("  orv 1.10.0 (unstable) is available  (you have ") + build::kVersion + ")  ";
  EXPECT_EQ(err.str(), box(message, "-", "|", {"+", "+", "+", "+"}));
  setNoticeVersionForTest("");
}

// A release server controls the version text: what reaches the terminal
// has no control characters and at most 64 bytes of it.
TEST(UpdateNotice, PublishedVersionIsShownSafely) {
  // Control bytes are removed: C0, DEL, C1 both UTF-8-encoded and bare, and invalid bytes too,
  // while letters such as ß stay. The cut is at 64 bytes but never inside a character: 63 ones
  // plus the two-byte é make 65 bytes, so é is dropped whole and 63 bytes remain.
  struct Case {
    const char* what;
    std::string published;
    std::string shown;
  } cases[] = {
      {"plain", "1.10.0", "1.10.0"},
      {"escape sequence", "1.10.0\x1b[2J\x1b]0;title\x07", "1.10.0[2J]0;title"},
      {"line breaks and tab", "1.10.0\r\n\tx", "1.10.0x"},
      {"delete and C1", "1.10.0\x7f\xc2\x9b" "31m", "1.10.031m"},
      {"invalid byte", "1.10.0\x9b" "31m", "1.10.031m"},
      {"letters kept", "2.0.0-ß", "2.0.0-ß"},
      {"cut to 64 bytes", std::string(70, '9'), std::string(64, '9')},
      {"cut at a character", std::string(63, '1') + "é", std::string(63, '1')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(noticeDisplayVersion(c.published), c.shown) << c.what;
  }

  testing::TestHome home;
  testing::ScopedEnv term("TERM", "xterm");
  // The escape byte is dropped, leaving "9.9.9[31m" at 9 bytes, and the 64-byte cut keeps 55 of
  // the 100 zeros.
  setNoticeVersionForTest("9.9.9\x1b[31m" + std::string(100, '0'));
  std::ostringstream err;
  printUpdateNotice(err, "status");
  setNoticeVersionForTest("");
  const std::string text = err.str();
  // TERM=xterm selects the rounded frame, hence the │ in the expected line.
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  const std::string shown = "9.9.9[31m" + std::string(55, '0');
  EXPECT_THAT(text, HasSubstr("│  orv " + shown + " is available  (you have "));
}

}  // namespace
}  // namespace orv::cli
