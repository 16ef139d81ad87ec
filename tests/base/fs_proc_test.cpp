#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/platform.h"
#include "base/proc.h"
#include "testing/testing.h"

namespace orv::base {
namespace {

using namespace std::chrono_literals;

TEST(Fs, AtomicWriteReplacesAndSetsMode) {
  testing::TempDir dir;
  const std::string p = dir.Sub("state.json");
  ASSERT_TRUE(WriteFileAtomic(p, "one", 0600));
  ASSERT_TRUE(WriteFileAtomic(p, "two", 0600));
  EXPECT_EQ(*ReadFile(p), "two");
  EXPECT_EQ(StatPath(p).mode, 0600u);
  // No temporary files are left behind.
  EXPECT_EQ(ListDir(dir.path())->size(), 1u);
  auto bad = SetAsideBad(p);
  ASSERT_TRUE(bad);
  EXPECT_EQ(*bad, p + ".bad");
  EXPECT_FALSE(PathExists(p));
  auto missing = ReadFile(p);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kNotExist));
}

// A FIFO where a file belongs fails at once for every whole-file call, with
// or without a process at its other end; devices still read and write.
TEST(Fs, AFifoIsNeverWaitedOn) {
  testing::TempDir dir;
  const std::string fifo = dir.Sub("state.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto read = ReadFile(fifo);
  ASSERT_FALSE(read);
  EXPECT_TRUE(Is(read.error(), kNotRegular));
  auto written = WriteFile(fifo, "x", 0600);
  ASSERT_FALSE(written);
  EXPECT_TRUE(Is(written.error(), kNotRegular));
  EXPECT_FALSE(AppendFile(fifo, "x", 0600));
  // With a reader holding the other end open, writing is still refused.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_FALSE(AppendFile(fifo, "x", 0600));
  ::close(reader);

  EXPECT_EQ(ReadFile("/dev/null").value_or("x"), "");
  EXPECT_TRUE(AppendFile("/dev/null", "x", 0600));
}

TEST(Fs, ADeviceButTheNullDeviceIsNoFile) {
  // A link to /dev/zero where a state file belongs would fill memory in
  // read(), a terminal would hold it.
  testing::TempDir dir;
  const std::string state = dir.Sub("mode-state.json");
  ASSERT_EQ(::symlink("/dev/zero", state.c_str()), 0);
  // Capped first: where a device is read, this ends the test instead of
  // the whole read below filling memory.
  ASSERT_FALSE(ReadFileCapped(state, 16));
  auto read = ReadFile(state);
  ASSERT_FALSE(read);
  EXPECT_TRUE(Is(read.error(), kNotRegular));
  EXPECT_FALSE(WriteFile(state, "x", 0600));
  EXPECT_FALSE(AppendFile(state, "x", 0600));
}

TEST(Fs, PathsClean) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"a//b", "a/b"}, {"/a/./b/..", "/a"}, {"../x", "../x"}, {"/..", "/"}, {"", "."}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(DirName("/a/b/c"), "/a/b");
  EXPECT_EQ(BaseName("/a/b/c/"), "c");
  EXPECT_EQ(JoinPath("/a", "b", "c"), "/a/b/c");
}

// The clean-path shortcut against the element-by-element rules, on every
// path of up to six characters over the alphabet that matters.
TEST(Fs, CleanPathShortcutAgreesWithTheRules) {
  const std::string alphabet = "/.a";
  std::vector<std::string> paths = {""};
  for (size_t len = 1, from = 0; len <= 6; ++len) {
    const size_t to = paths.size();
    for (size_t k = from; k < to; ++k) {
      for (char c : alphabet) paths.push_back(paths[k] + c);
    }
    from = to;
  }
  for (const std::string& p : paths) {
    ASSERT_EQ(CleanPath(p), detail::CleanPathByElements(p)) << "'" << p << "'";
  }
}

TEST(Fs, RelativeAndResolvedPaths) {
  const std::pair<std::pair<std::string, std::string>, std::optional<std::string>> rel[] = {
      {{"/a/b", "/a/b/c/d.rules"}, "c/d.rules"},
      {{"/a/b", "/a/b"}, "."},
      {{"/a/b", "/a/x/y"}, "../x/y"},
      {{"/", "/etc"}, "etc"},
      {{"/a/b/", "/a//b/./c"}, "c"},
      {{"/a", "rel"}, std::nullopt},
      {{"..", "x"}, std::nullopt},
  };
  for (const auto& [in, want] : rel) EXPECT_EQ(base::RelPath(in.first, in.second), want) << in.second;

  testing::TempDir tmp;
  ASSERT_TRUE(base::MkdirAll(tmp.Sub("real/sub")));
  const std::string real = base::ResolveSymlinks(tmp.Sub("real")).value();
  ASSERT_EQ(::symlink(tmp.Sub("real").c_str(), tmp.Sub("link").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.Sub("gone").c_str(), tmp.Sub("dangling").c_str()), 0);
  // Parts that do not exist yet are appended to the resolved rest.
  EXPECT_EQ(base::ResolveSymlinks(tmp.Sub("link/sub/new/x.rules")), real + "/sub/new/x.rules");
  EXPECT_EQ(base::ResolveSymlinks(tmp.Sub("dangling")), std::nullopt);
  EXPECT_EQ(base::ResolveSymlinks(tmp.Sub("dangling/x")), std::nullopt);
  EXPECT_TRUE(base::ResolvesInside(tmp.Sub("link"), tmp.Sub("real/sub/x")));
  EXPECT_FALSE(base::ResolvesInside(tmp.Sub("real/sub"), tmp.Sub("link")));
  EXPECT_FALSE(base::ResolvesInside(tmp.Sub("real"), tmp.Sub("realx")));
}

TEST(Proc, RunCapturesOutputAndExitCode) {
  RunOptions o;
  o.argv = {"/bin/sh", "-c", "printf out; printf err >&2; read x; printf \"$x\"; exit 3"};
  o.stdin_data = "in\n";
  o.timeout = 10s;
  auto r = RunProcess(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "outin");
  EXPECT_EQ(r->err, "err");
  EXPECT_FALSE(r->timed_out);
}

TEST(Proc, ChildThatReadsNoInputDoesNotEndUs) {
  // With SIGPIPE at its default a write to the gone child would end this
  // process; whatever the runner of the tests ignores, test the default.
  struct sigaction dfl {}, old {};
  dfl.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &old), 0);
  RunOptions o;
  o.argv = {"/bin/sh", "-c", "exit 4"};
  o.stdin_data = std::string(4 << 20, 'x');
  o.timeout = 10s;
  auto r = RunProcess(o);
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 4);
}

TEST(Proc, TimeoutKillsTheWholeGroup) {
  RunOptions o;
  o.argv = {"/bin/sh", "-c", "sleep 30 & sleep 30; echo never"};
  o.timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto r = RunProcess(o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Proc, OutputIsCappedAndMissingProgramFails) {
  RunOptions o;
  o.argv = {"/bin/sh", "-c", "head -c 100000 /dev/zero"};
  o.max_output = 1000;
  o.timeout = 10s;
  auto r = RunProcess(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_TRUE(r->out_truncated);
  o.argv = {"definitely-not-a-program-orv"};
  auto missing = RunProcess(o);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kNotExist));
}

TEST(Platform, ProcessFacts) {
  const int self = static_cast<int>(::getpid());
  EXPECT_TRUE(ProcessAlive(self));
  EXPECT_EQ(ParentPID(self), static_cast<int>(::getppid()));
  auto st = ReadProcStat(self);
  ASSERT_TRUE(st);
  EXPECT_GT(st->start_ticks, 0u);
  auto started = ProcessStartTime(self);
  ASSERT_TRUE(started);
  EXPECT_LE(*started, Now());
  EXPECT_FALSE(SelfExecutable().empty());
  EXPECT_FALSE(ProcessAlive(0));
}

TEST(Platform, RenameNoReplaceRefusesExistingFolder) {
  testing::TempDir dir;
  ASSERT_TRUE(MkdirAll(dir.Sub("a")));
  ASSERT_TRUE(MkdirAll(dir.Sub("b")));  // empty: a plain rename would replace it
  auto st = RenameNoReplace(dir.Sub("a"), dir.Sub("b"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kExist));
  EXPECT_TRUE(RenameNoReplace(dir.Sub("a"), dir.Sub("c")));
}

TEST(Platform, FileLockIsExclusiveAcrossProcesses) {
  testing::TempDir dir;
  const std::string lock = dir.Sub("x.lock");
  auto held = FileLock::Acquire(lock);
  ASSERT_TRUE(held);
  RunOptions o;
  o.argv = {"/bin/sh", "-c", "flock -n \"$0\" true; echo $?", lock};
  o.timeout = 10s;
  auto r = RunProcess(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "1\n");
  held->Release();
  r = RunProcess(o);
  EXPECT_EQ(r->out, "0\n");
}

TEST(Platform, SpawnDetachedStartsNewSession) {
  testing::TempDir dir;
  DetachedSpawn s;
  s.argv = {"/bin/sh", "-c", "read -r a b c d e sid rest < /proc/$$/stat; echo \"$sid $$\" > \"$0\"",
            dir.Sub("out")};
  auto pid = SpawnDetached(s);
  ASSERT_TRUE(pid);
  for (int i = 0; i < 200 && !PathExists(dir.Sub("out")); ++i) usleep(10000);
  usleep(50000);
  auto text = ReadFile(dir.Sub("out"));
  ASSERT_TRUE(text);
  // The child leads its own session: its session id is its own pid.
  EXPECT_EQ(*text, std::to_string(*pid) + " " + std::to_string(*pid) + "\n");
}

}  // namespace
}  // namespace orv::base
