/*
 * Tests the lifecycle marker and the calls that move it between states. The states exercised are
 * NORMAL, QUIESCING, REMOVED and REINSTALLING. RunQuiesceOperation writes a QUIESCING marker, runs
 * the cleanup callback, then writes REMOVED on success or keeps QUIESCING with the failure reason.
 * RepairAbandonedQuiescing resumes a QUIESCING marker only when its recorded owner process is
 * judged gone, and ClearRemovedOnInstall deletes only a REMOVED marker. Each test works inside its
 * own testing::TestHome, and many compare raw marker text byte for byte to prove that a refused
 * call wrote nothing.
 */
#include "lifecycle/lifecycle.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/platform.h"
#include "lifecycle/internal/owner.h"
#include "testing/testing.h"

namespace orv::lifecycle {
namespace {

using base::Result;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A failed read yields an empty string, so a missing marker compares as "" instead of aborting the
// test.
std::string readMarkerText() {
  auto t = base::ReadFile(MarkerPath());
  return t ? *t : std::string();
}

// The parent directory is created first because a fresh home has none. The ASSERTs here only
// return from this helper, not from the calling test.
void writeMarkerText(const std::string& text) {
  ASSERT_TRUE(base::MkdirAll(base::DirName(MarkerPath())));
  ASSERT_TRUE(base::WriteFile(MarkerPath(), text));
}

// Builds the marker an uninstall would leave mid-operation, stamped with the current time so
// repair treats it as fresh. Empty token and executable leave only the pid to identify the owner.
Marker quiescingMarker(std::string op, int64_t pid, std::string token = "", std::string exe = "") {
  Marker m;
  m.State = "QUIESCING";
  m.OperationID = std::move(op);
  m.Actor = "cli-uninstall";
  m.UpdatedAt = base::FormatRFC3339(base::Now());
  m.OwnerPID = pid;
  m.OwnerStartToken = std::move(token);
  m.OwnerExecutable = std::move(exe);
  m.CleanupSteps = DefaultCleanupSteps();
  return m;
}

// A pid that belonged to a process which has been reaped.
int64_t deadPid() {
  // The child exits at once and waitpid reaps it, so the returned pid names no running process
  // unless the kernel reuses it.
  pid_t p = ::fork();
  if (p == 0) ::_exit(0);
  int st = 0;
  ::waitpid(p, &st, 0);
  return p;
}

// A cleanup callback that succeeds with an empty recovery detail.
Result<std::string> okCleanup() { return std::string(); }

// The expected text pins field order, two-space indentation and the absence of a final newline.
// UpdatedAt is overwritten so the clock does not enter the string.
TEST(LifecycleMarker, EncodesInKeyOrderWithoutFinalNewline) {
  Marker m = quiescingMarker("op-1", 42, "00000000000000ff", "/usr/bin/orv");
  m.UpdatedAt = "2024-05-01T10:00:00Z";
  m.RecoveryDetail = "boom";
  EXPECT_EQ(EncodeMarker(m),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"state\": \"QUIESCING\",\n"
            "  \"operation_id\": \"op-1\",\n"
            "  \"actor\": \"cli-uninstall\",\n"
            "  \"updated_at\": \"2024-05-01T10:00:00Z\",\n"
            "  \"recovery_detail\": \"boom\",\n"
            "  \"owner_pid\": 42,\n"
            "  \"owner_start_token\": \"00000000000000ff\",\n"
            "  \"owner_executable\": \"/usr/bin/orv\",\n"
            "  \"cleanup_steps\": [\n"
            "    \"hook-strip\",\n"
            "    \"autostart-disable\",\n"
            "    \"eval-daemon-stop\",\n"
            "    \"serve-stop-attempt\"\n"
            "  ]\n"
            "}");
}

TEST(LifecycleMarker, QuiesceMovesNormalToQuiescingToRemoved) {
  testing::TestHome home;
  // With no marker on disk the read reports Missing, not Corrupt, and defaults to NORMAL.
  MarkerRead before = ReadForAdoptSpawn();
  EXPECT_TRUE(before.Missing);
  EXPECT_FALSE(before.Corrupt);
  EXPECT_EQ(before.Marker.State, "NORMAL");

  OwnerIdentity me = CurrentOwnerIdentity();
  Marker during;
  auto st = RunQuiesceOperation(
      "op-A", me.Pid, me.StartToken, me.Executable,
      [&]() -> Result<std::string> {
        // The callback runs between the two writes, so reading here sees the QUIESCING marker
        // actually on disk.
        during = ReadForAdoptSpawn().Marker;
        // The string a successful cleanup returns becomes RecoveryDetail of the REMOVED marker.
        return std::string("codex config left in place");
      },
      DefaultCleanupSteps());
  ASSERT_TRUE(st) << st.error().message();

  EXPECT_EQ(during.State, "QUIESCING");
  EXPECT_EQ(during.Actor, "cli-uninstall");
  EXPECT_EQ(during.OperationID, "op-A");
  EXPECT_EQ(during.OwnerPID, me.Pid);
  EXPECT_EQ(during.OwnerStartToken, me.StartToken);
  EXPECT_EQ(during.CleanupSteps, DefaultCleanupSteps());

  MarkerRead after = ReadForAdoptSpawn();
  ASSERT_FALSE(after.Corrupt);
  EXPECT_EQ(after.Marker.State, "REMOVED");
  EXPECT_EQ(after.Marker.Actor, "cli-uninstall");
  EXPECT_EQ(after.Marker.RecoveryDetail, "codex config left in place");
  const std::string text = readMarkerText();
  // A REMOVED marker carries no owner fields and no cleanup steps.
  EXPECT_THAT(text, Not(HasSubstr("owner_")));
  EXPECT_THAT(text, Not(HasSubstr("cleanup_steps")));
  // The marker is written 0644 while the lock file is 0600.
  EXPECT_EQ(base::StatPath(MarkerPath()).mode & 0777, 0644u);
  EXPECT_EQ(base::StatPath(LockPath()).mode & 0777, 0600u);

  // A second removal is an illegal transition and changes nothing.
  bool ran = false;
  auto again = RunQuiesceOperation("op-B", me.Pid, "", "", [&]() -> Result<std::string> {
    ran = true;
    return std::string();
  }, DefaultCleanupSteps());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "lifecycle: illegal state transition: REMOVED -> QUIESCING");
  EXPECT_TRUE(base::Is(again.error(), ErrIllegalTransition));
  EXPECT_FALSE(ran);
  // Byte-equal text shows the refused call did not rewrite the marker, not even its UpdatedAt.
  EXPECT_EQ(readMarkerText(), text);
}

TEST(LifecycleMarker, UnusableMarkersAreCorruptAndRefused) {
  struct Case {
    const char* name;
    std::string text;
    std::string err;  // exact, or a prefix when it ends in ": "
  } cases[] = {
      {"schema 2", R"({"schema_version":2,"state":"NORMAL"})", "lifecycle: unknown schema_version 2"},
      {"no schema", R"({"state":"NORMAL"})", "lifecycle: unknown schema_version 0"},
      {"unknown state", R"({"schema_version":1,"state":"PAUSED"})", "lifecycle: unknown state \"PAUSED\""},
      {"not json", "{not json", "lifecycle: parse marker: "},
      {"wrong type", R"({"schema_version":1,"state":"NORMAL","owner_pid":"12"})",
       "lifecycle: parse marker: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh home so one bad marker cannot affect the next.
    testing::TestHome home;
    writeMarkerText(c.text);
    MarkerRead r = ReadForAdoptSpawn();
    ASSERT_TRUE(r.Corrupt);
    ASSERT_TRUE(r.Err);
    // For "not json" the expected "lifecycle: parse marker: " ends in ": ", so only the prefix is
    // compared; the parser's own message follows it.
    if (c.err.ends_with(": ")) {
      EXPECT_THAT(r.Err->message(), StartsWith(c.err));
    } else {
      EXPECT_EQ(r.Err->message(), c.err);
    }

    // Quiesce wraps the read error in a refusal that points the user at doctor.
    auto q = RunQuiesceOperation("op", 1, "", "", okCleanup, DefaultCleanupSteps());
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().message(),
              "lifecycle: refusing to start over an unreadable marker (run `orv doctor --fix`): " +
                  r.Err->message());

    // Repair must return refused-corrupt without calling resume, and the text check below shows it
    // left the file as written.
    auto rep = RepairAbandonedQuiescing([](const std::vector<std::string>&) -> Result<std::string> {
      ADD_FAILURE() << "resume must not run";
      return std::string();
    });
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->Outcome, "refused-corrupt");
    EXPECT_EQ(rep->Detail, r.Err->message());
    EXPECT_EQ(readMarkerText(), c.text);
  }
}

TEST(LifecycleMarker, UnknownKeysAreIgnored) {
  testing::TestHome home;
  // The unknown key "extra" does not make the marker corrupt. REINSTALLING is a known state, but
  // not one quiesce may start from.
  writeMarkerText(R"({"schema_version":1,"state":"REINSTALLING","extra":{"a":1}})");
  MarkerRead r = ReadForAdoptSpawn();
  ASSERT_FALSE(r.Corrupt) << r.Err->message();
  EXPECT_EQ(r.Marker.State, "REINSTALLING");
  auto q = RunQuiesceOperation("op", 1, "", "", okCleanup, {});
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), "lifecycle: illegal state transition: REINSTALLING -> QUIESCING");
}

TEST(LifecycleMarker, QuiescingOfAnotherOperationIsRefusedTheSameOneResumes) {
  testing::TestHome home;
  ASSERT_TRUE(base::MkdirAll(base::DirName(MarkerPath())));
  // Owner pid 77 with no start token or executable.
  const std::string original = EncodeMarker(quiescingMarker("op-A", 77));
  writeMarkerText(original);

  // A different operation id is refused while op-A holds QUIESCING, and the marker stays
  // unchanged.
  auto other = RunQuiesceOperation("op-B", 1, "", "", okCleanup, DefaultCleanupSteps());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "lifecycle: illegal state transition: another package-remove operation (op-A) is already "
            "QUIESCING");
  EXPECT_TRUE(base::Is(other.error(), ErrIllegalTransition));
  EXPECT_EQ(readMarkerText(), original);

  int runs = 0;
  // The same operation id resumes even though the caller's pid 1 differs from the recorded 77. The
  // callback runs once and the marker reaches REMOVED.
  auto same = RunQuiesceOperation("op-A", 1, "", "", [&]() -> Result<std::string> {
    ++runs;
    return std::string();
  }, DefaultCleanupSteps());
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ReadForAdoptSpawn().Marker.State, "REMOVED");
}

TEST(LifecycleMarker, FailedCleanupStaysQuiescingWithTheReason) {
  testing::TestHome home;
  // The failure message is returned unchanged and also stored as RecoveryDetail. Owner fields and
  // steps stay so a later repair can resume.
  auto st = RunQuiesceOperation("op-A", 5, "tok", "/bin/x", []() -> Result<std::string> {
    return base::Fail(base::Error("eval-daemon-stop: still running"));
  }, DefaultCleanupSteps());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "eval-daemon-stop: still running");
  Marker m = ReadForAdoptSpawn().Marker;
  EXPECT_EQ(m.State, "QUIESCING");
  EXPECT_EQ(m.RecoveryDetail, "eval-daemon-stop: still running");
  EXPECT_EQ(m.OwnerPID, 5);
  EXPECT_EQ(m.OwnerStartToken, "tok");
  EXPECT_EQ(m.CleanupSteps, DefaultCleanupSteps());
}

TEST(LifecycleRepair, ResumesOnlyWhenTheOwnerIsGone) {
  OwnerIdentity me = CurrentOwnerIdentity();
  struct Case {
    const char* name;
    Marker marker;
    std::string outcome;
  } cases[] = {
      {"no owner pid", quiescingMarker("op", 0), "resumed-cleanup"},
      {"owner exited", quiescingMarker("op", deadPid()), "resumed-cleanup"},
      {"pid reused by another process", quiescingMarker("op", me.Pid, "0000000000000001"),
       "resumed-cleanup"},
      {"pid now runs another program", quiescingMarker("op", me.Pid, me.StartToken, "/bin/other"),
       "resumed-cleanup"},
      {"owner still running", quiescingMarker("op", me.Pid, me.StartToken, me.Executable),
       "refused-owner-alive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestHome home;
    writeMarkerText(EncodeMarker(c.marker));
    std::vector<std::string> got;
    auto r = RepairAbandonedQuiescing([&](const std::vector<std::string>& steps) -> Result<std::string> {
      // Resume receives the cleanup steps recorded in the marker.
      got = steps;
      return std::string();
    });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Outcome, c.outcome);
    Marker m = ReadForAdoptSpawn().Marker;
    if (c.outcome == "resumed-cleanup") {
      EXPECT_EQ(got, DefaultCleanupSteps());
      EXPECT_EQ(r->Detail, "");
      EXPECT_EQ(m.State, "REMOVED");
      // A resumed repair records cli-doctor as actor, keeps the operation id and clears the owner
      // fields and steps.
      EXPECT_EQ(m.Actor, "cli-doctor");
      EXPECT_EQ(m.OperationID, "op");
      EXPECT_EQ(m.OwnerPID, 0);
      EXPECT_TRUE(m.CleanupSteps.empty());
    } else {
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(r->Detail, "pid " + std::to_string(me.Pid) +
                               " (operation op) appears to still be running this uninstall");
      // A refusal leaves the marker equal to what was written, UpdatedAt included.
      EXPECT_EQ(m, c.marker);
    }
  }
}

TEST(LifecycleRepair, NotApplicableOutsideQuiescing) {
  testing::TestHome home;
  // A nullptr resume is accepted here because repair reports not-applicable with the current state
  // before any resume would run. It also does not create a marker.
  auto r = RepairAbandonedQuiescing(nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Outcome, "not-applicable");
  EXPECT_EQ(r->Detail, "NORMAL");
  EXPECT_FALSE(base::PathExists(MarkerPath()));
  ASSERT_TRUE(RunQuiesceOperation("op", 0, "", "", okCleanup, {}));
  r = RepairAbandonedQuiescing(nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Outcome, "not-applicable");
  EXPECT_EQ(r->Detail, "REMOVED");
}

TEST(LifecycleRepair, FailedResumeKeepsQuiescingWithANote) {
  testing::TestHome home;
  // A reaped pid as owner makes repair go on to resume.
  Marker orig = quiescingMarker("op", deadPid());
  writeMarkerText(EncodeMarker(orig));
  auto r = RepairAbandonedQuiescing([](const std::vector<std::string>&) -> Result<std::string> {
    return base::Fail(base::Error("hook-strip: permission denied"));
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Outcome, "resume-failed");
  EXPECT_EQ(r->Detail, "hook-strip: permission denied");
  Marker m = ReadForAdoptSpawn().Marker;
  // The failure is stored with a "doctor --fix resume: " prefix.
  EXPECT_EQ(m.RecoveryDetail, "doctor --fix resume: hook-strip: permission denied");
  m.RecoveryDetail.clear();
  m.UpdatedAt = orig.UpdatedAt;
  // With the note cleared and UpdatedAt restored the marker matches the original, so repair
  // changed only those two fields.
  EXPECT_EQ(m, orig);
}

// A liveness check that answers kUnknown for every owner, injected through
// detail::repairAbandonedQuiescing.
detail::Liveness unknownLiveness(int64_t, std::string_view, std::string_view) {
  return detail::Liveness::kUnknown;
}

TEST(LifecycleRepair, UnknownOwnerBlocksOnlyWhileTheMarkerIsFresh) {
  testing::TestHome home;
  Marker fresh = quiescingMarker("op", 4242, "0000000000000abc");
  writeMarkerText(EncodeMarker(fresh));
  // An owner of unknown liveness on a just-written marker blocks repair.
  auto r = detail::repairAbandonedQuiescing(nullptr, kLockTimeout, &unknownLiveness);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Outcome, "refused-owner-alive");

  Marker stale = fresh;
  // Backdating UpdatedAt one minute past kUnknownOwnerStaleAfter makes the marker stale, so the
  // unknown owner no longer blocks and cleanup resumes.
  stale.UpdatedAt = base::FormatRFC3339(base::Now() - kUnknownOwnerStaleAfter - std::chrono::minutes(1));
  writeMarkerText(EncodeMarker(stale));
  r = detail::repairAbandonedQuiescing(nullptr, kLockTimeout, &unknownLiveness);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Outcome, "resumed-cleanup");
  EXPECT_EQ(ReadForAdoptSpawn().Marker.State, "REMOVED");
}

TEST(LifecycleLock, WaitForTheLockIsBounded) {
  testing::TestHome home;
  ASSERT_TRUE(base::MkdirAll(base::DirName(LockPath())));
  // This test holds the lock itself, so the lifecycle calls below cannot obtain it.
  auto held = base::FileLock::Acquire(LockPath());
  ASSERT_TRUE(held);
  bool ran = false;
  auto t0 = std::chrono::steady_clock::now();
  auto st = RunQuiesceOperation("op", 0, "", "", [&]() -> Result<std::string> {
    ran = true;
    return std::string();
  }, {}, std::chrono::milliseconds(150));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("lifecycle: acquire lock: "));
  // The prefixed error still matches base::kTimeout.
  EXPECT_TRUE(base::Is(st.error(), base::kTimeout));
  EXPECT_FALSE(ran);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  auto rep = RepairAbandonedQuiescing(nullptr, std::chrono::milliseconds(50));
  ASSERT_FALSE(rep);
  EXPECT_THAT(rep.error().message(), StartsWith("lifecycle: acquire lock: "));
  // The repair that timed out on the lock did not create a marker.
  EXPECT_FALSE(base::PathExists(MarkerPath()));
}

TEST(LifecycleInstall, FreshInstallClearsRemovedSoTheNextRemovalWorks) {
  testing::TestHome home;
  ASSERT_TRUE(RunQuiesceOperation("op-1", 0, "", "", okCleanup, {}));
  // Once REMOVED, a second removal is refused.
  ASSERT_FALSE(RunQuiesceOperation("op-2", 0, "", "", okCleanup, {}));

  // True means a REMOVED marker was deleted, leaving the marker missing so the next quiesce starts
  // from NORMAL.
  auto cleared = ClearRemovedOnInstall();
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(*cleared);
  EXPECT_TRUE(ReadForAdoptSpawn().Missing);
  auto st = RunQuiesceOperation("op-2", 0, "", "", okCleanup, {});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ReadForAdoptSpawn().Marker.OperationID, "op-2");

  // A removal in progress is not something an install may wipe.
  const std::string q = EncodeMarker(quiescingMarker("op-3", 0));
  writeMarkerText(q);
  cleared = ClearRemovedOnInstall();
  ASSERT_TRUE(cleared);
  // False with unchanged text shows a QUIESCING marker survives the install clear.
  EXPECT_FALSE(*cleared);
  EXPECT_EQ(readMarkerText(), q);
}

// A writer killed at random moments never leaves a partial marker behind.
TEST(LifecycleMarker, KilledWriterLeavesOldOrNewMarker) {
  testing::TestHome home;
  // The first run fails and leaves QUIESCING for operation "op", so every later run in the child
  // resumes that operation and rewrites the marker.
  ASSERT_TRUE(RunQuiesceOperation("op", 0, "", "", []() -> Result<std::string> {
    return base::Fail(base::Error("first"));
  }, {}).has_value() == false);
  // A fixed seed makes the kill delays, 5 to 64 ms each round, repeatable.
  std::mt19937 rng(12345);
  for (int round = 0; round < 12; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Large records widen the window in which a write is under way.
      std::string big(2 << 20, 'x');
      // The child loops forever; only the SIGKILL below ends it.
      for (int i = 0;; ++i) {
        // Changing one byte per pass makes each write differ from the last.
        big[static_cast<size_t>(i) % big.size()] = static_cast<char>('a' + i % 26);
        (void)RunQuiesceOperation("op", 0, "", "", [&]() -> Result<std::string> {
          return base::Fail(base::Error(big));
        }, {});
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 60));
    ::kill(child, SIGKILL);
    int st = 0;
    ::waitpid(child, &st, 0);
    // Wherever the kill landed, the reader must find a whole marker. It is always QUIESCING
    // because every run in the child fails.
    MarkerRead r = ReadForAdoptSpawn();
    ASSERT_FALSE(r.Corrupt) << "round " << round << ": " << r.Err->message();
    EXPECT_EQ(r.Marker.State, "QUIESCING");
  }
}

TEST(OwnerIdentity, CurrentProcessAndLiveness) {
  OwnerIdentity me = CurrentOwnerIdentity();
  EXPECT_EQ(me.Pid, static_cast<int64_t>(::getpid()));
  // The start token is 16 lowercase hex digits and matches ProcessStartToken for the same pid.
  ASSERT_EQ(me.StartToken.size(), 16u);
  EXPECT_EQ(me.StartToken.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(me.StartToken, ProcessStartToken(me.Pid));
  EXPECT_EQ(me.Executable, base::SelfExecutable());
  EXPECT_FALSE(me.Executable.empty());

  struct Case {
    const char* name;
    int64_t pid;
    std::string token, exe;
    bool alive;
  } cases[] = {
      {"self, full identity", me.Pid, me.StartToken, me.Executable, true},
      {"self, pid only", me.Pid, "", "", true},
      {"other start token", me.Pid, "ffffffffffffffff", "", false},
      {"other executable", me.Pid, "", "/nonexistent/orv", false},
      {"pid zero", 0, "", "", false},
      {"negative pid", -5, "", "", false},
      {"pid beyond range", int64_t{1} << 40, "", "", false},
      {"reaped child", deadPid(), "", "", false},
  };
  for (const auto& c : cases) {
    // Empty token or executable arguments are not compared, as the "self, pid only" case shows.
    EXPECT_EQ(OwnerStillAlive(c.pid, c.token, c.exe), c.alive) << c.name;
  }
}

TEST(OwnerIdentity, ZombieCountsAsDead) {
  pid_t p = ::fork();
  if (p == 0) ::_exit(0);
  // Not reaped yet: a zombie until waitpid.
  for (int i = 0; i < 200; ++i) {
    // Polls up to 200 times at 5 ms, about one second, for the child to show state 'Z'. The check
    // below runs even if that state is never seen.
    auto st = base::ReadProcStat(p);
    if (st && st->state == 'Z') break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A zombie, exited but not yet reaped, counts as dead.
  EXPECT_FALSE(OwnerStillAlive(p, "", ""));
  int st = 0;
  ::waitpid(p, &st, 0);
}

}  // namespace
}  // namespace orv::lifecycle
