#include "daemon/internal/endpoint.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/socket.h"
#include "daemon/internal/lease.h"
#include "daemon_testutil.h"
#include "testing/testing.h"

namespace orv::daemon::detail {
namespace {

const std::string kNonce(64, 'a');

std::string record(const std::string& extra = "", const std::string& nonce = kNonce) {
  return "123\n1.1.8\n/usr/bin/orv\nworkspace=0123abcd\nbirth=00000000000000ff\nnonce=" + nonce +
         "\ncwd=/w\n" + extra;
}

// A process id that named a process which has exited and been reaped.
int deadPID() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(PIDRecord, ParsesAndRoundTrips) {
  auto r = parseDaemonPIDRecord(record());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->PID, 123);
  EXPECT_EQ(r->Workspace, "0123abcd");
  EXPECT_EQ(r->Cwd, "/w");
  EXPECT_EQ(formatDaemonPIDRecord(*r), record());
  EXPECT_TRUE(parseDaemonPIDRecord(record("startedMs=17\n")));
}

TEST(PIDRecord, Refusals) {
  struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"123\n1.1.8\n", "incomplete daemon PID record"},
      {"0\n1.1.8\n/x\n", "invalid daemon PID"},
      {"abc\n1.1.8\n/x\n", "invalid daemon PID"},
      {record("port=1\n"), "unknown daemon PID metadata \"port\""},
      {record("nonce=" + kNonce + "\n"), "invalid or duplicate daemon PID metadata"},
      {record("junk\n"), "invalid or duplicate daemon PID metadata"},
      {record("", std::string(63, 'a')), "incomplete daemon PID identity"},
      {record("", std::string(64, 'g')), "incomplete daemon PID identity"},
      // CR line ends leave the carriage return in the nonce.
      {"123\r\n1.1.8\r\n/usr/bin/orv\r\nworkspace=0123abcd\r\nbirth=ff\r\nnonce=" + kNonce +
           "\r\ncwd=/w",
       "incomplete daemon PID identity"},
      {"123", "incomplete daemon PID record"},
  };
  for (const auto& c : cases) {
    auto r = parseDaemonPIDRecord(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.want) << c.text;
  }
}

TEST(PIDRecord, StatusOfRecordedProcess) {
  testing::TempDir dir;
  const std::string path = dir.Sub("d.pid");
  EXPECT_EQ(pidFileDaemonStatus(path, "0123abcd"), daemonPIDStatus::kStale);  // missing
  ASSERT_TRUE(base::WriteFile(path, "123\n"));
  EXPECT_EQ(pidFileDaemonStatus(path, "0123abcd"), daemonPIDStatus::kUnknown);  // unparsable
  daemonPIDRecord r;
  r.PID = deadPID();
  r.Version = "1";
  r.Executable = "/x";
  r.Workspace = "0123abcd";
  r.Birth = "00000000000000ff";
  r.Nonce = kNonce;
  r.Cwd = "/w";
  ASSERT_TRUE(base::WriteFile(path, formatDaemonPIDRecord(r)));
  EXPECT_EQ(pidFileDaemonStatus(path, "0123abcd"), daemonPIDStatus::kStale);
  EXPECT_EQ(pidFileDaemonStatus(path, "ffffffff"), daemonPIDStatus::kUnknown);  // other workspace
  // This process is alive but its birth token differs from the record's.
  r.PID = getpid();
  ASSERT_TRUE(base::WriteFile(path, formatDaemonPIDRecord(r)));
  EXPECT_EQ(pidFileDaemonStatus(path, "0123abcd"), daemonPIDStatus::kStale);
  // The right birth token, but not a daemon process: unprovable.
  r.Birth = *processBirthToken(getpid());
  ASSERT_TRUE(base::WriteFile(path, formatDaemonPIDRecord(r)));
  EXPECT_EQ(pidFileDaemonStatus(path, "0123abcd"), daemonPIDStatus::kUnknown);
}

class LeaseTest : public ::testing::Test {
 protected:
  testing::TestHome home_;
  std::string ns_ = base::RandomHex(6);
  testing::ScopedEnv nsEnv_{"ORV_WORKSPACE_NS", ns_};
  testing::ScopedEnv rootEnv_{"ORV_PROJECT_CWD", home_.path()};
  std::string socket_ = home_.dir().Sub("evald.sock");
};

TEST_F(LeaseTest, AcquireVerifyRelease) {
  auto lease = acquireDaemonOwnership(socket_);
  ASSERT_TRUE(lease) << lease.error().message();
  EXPECT_FALSE(lease->recoveredStaleOwner);
  EXPECT_EQ(lease->path, socket_ + ".owner");
  EXPECT_EQ(lease->record.PID, getpid());
  EXPECT_TRUE(validOwnershipNonce(lease->record.Nonce));
  EXPECT_TRUE(verify(std::optional(*lease)));
  EXPECT_EQ(base::StatPath(lease->path + "/owner.json").mode & 0777, 0600u);

  // Held by a live process: refused. (This test program counts as a daemon
  // of the development build: its name holds "daemon" and "/orv", and it
  // works in the recorded folder.)
  auto second = acquireDaemonOwnership(socket_);
  ASSERT_FALSE(second);
  const std::string pid = std::to_string(getpid());
  EXPECT_EQ(second.error().message(),
            "ownership lock " + lease->path + " could not be classified (status: live) — recorded "
            "owner pid " + pid + " could not be proven dead or alive (ambiguous or "
            "possibly-recycled pid), so it was not automatically reclaimed; if you are certain no "
            "orv daemon owns this workspace, run `orv daemon --stop` if the endpoint is reachable, "
            "or otherwise confirm pid " + pid + " is not a live process before manually removing " +
            lease->path);

  ASSERT_TRUE(release(*lease));
  EXPECT_FALSE(base::PathExists(lease->path));
  EXPECT_FALSE(verify(std::optional(*lease)));
  // Nothing of the lease's captures is left in the folder.
  auto names = base::ListDir(home_.path());
  ASSERT_TRUE(names);
  for (const auto& n : *names) EXPECT_EQ(n.find("owner"), std::string::npos) << n;
}

TEST_F(LeaseTest, DeadOwnersLeaseIsTakenOver) {
  auto first = acquireDaemonOwnership(socket_);
  ASSERT_TRUE(first);
  daemonOwnershipRecord dead = first->record;
  dead.PID = deadPID();
  ASSERT_TRUE(base::WriteFile(first->path + "/owner.json", encodeOwnershipRecord(dead)));
  auto taken = acquireDaemonOwnership(socket_);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_TRUE(taken->recoveredStaleOwner);
  EXPECT_TRUE(verify(std::optional(*taken)));
  // The first lease no longer matches and cannot release the new owner's.
  auto rel = release(*first);
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().message(), "ownership lease no longer matches");
  EXPECT_TRUE(verify(std::optional(*taken)));
}

TEST_F(LeaseTest, WedgedLeaseWithoutAnswerIsCleared) {
  ASSERT_TRUE(base::MkdirAll(socket_ + ".owner"));
  auto lease = acquireDaemonOwnership(socket_);
  ASSERT_TRUE(lease) << lease.error().message();
  EXPECT_TRUE(lease->recoveredStaleOwner);
}

TEST_F(LeaseTest, OwnersOfOtherIdentityOrWorkspace) {
  auto first = acquireDaemonOwnership(socket_);
  ASSERT_TRUE(first);
  // The PID now names another process (another start time): taken over.
  daemonOwnershipRecord reused = first->record;
  reused.Birth = "0000000000000001";
  ASSERT_TRUE(base::WriteFile(first->path + "/owner.json", encodeOwnershipRecord(reused)));
  auto taken = acquireDaemonOwnership(socket_);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_TRUE(taken->recoveredStaleOwner);

  // A live owner recorded for another workspace is not reclaimed.
  daemonOwnershipRecord other = taken->record;
  other.Workspace = "ffffffffffff";
  ASSERT_TRUE(base::WriteFile(taken->path + "/owner.json", encodeOwnershipRecord(other)));
  auto refused = acquireDaemonOwnership(socket_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "ownership lock " + taken->path +
                " is held by a record for a different workspace (ffffffffffff) that is not "
                "verifiably stale (live); refusing to reclaim");
}

TEST_F(LeaseTest, WedgedLeaseIsKeptWhileAWorkspaceDaemonRuns) {
  ASSERT_TRUE(base::MkdirAll(socket_ + ".owner"));
  {
    // Another daemon of this workspace and build class (a test build).
    testing::NamedProcess sibling("/opt/x/orv_test daemon --ns=" + ns_);
    auto lease = acquireDaemonOwnership(socket_);
    ASSERT_FALSE(lease);
    EXPECT_TRUE(lease.error().message().starts_with("ownership lock " + socket_ +
                                                    ".owner has no readable owner record (open "))
        << lease.error().message();
    EXPECT_NE(lease.error().message().find(
                  "and a live endpoint or workspace daemon process was found; refusing to clear it "
                  "automatically — run `orv daemon --stop` to cleanly stop the owning daemon, then "
                  "retry (do not hand-remove " + socket_ + ".owner; that is what wedged this lock)"),
              std::string::npos)
        << lease.error().message();
    auto cleared = ClearStaleOwnership(socket_);
    EXPECT_FALSE(cleared);
    EXPECT_TRUE(base::IsDir(socket_ + ".owner"));
  }
  // A daemon of another workspace is no competitor.
  testing::NamedProcess elsewhere("/opt/x/orv_test daemon --ns=ffffffffffff");
  auto lease = acquireDaemonOwnership(socket_);
  ASSERT_TRUE(lease) << lease.error().message();
  EXPECT_TRUE(lease->recoveredStaleOwner);
}

TEST_F(LeaseTest, ClearStaleOwnership) {
  auto none = ClearStaleOwnership(socket_);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);

  // A live owner is refused.
  auto held = acquireDaemonOwnership(socket_);
  ASSERT_TRUE(held);
  auto live = ClearStaleOwnership(socket_);
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().message(), "ownership lock " + held->path + " is held by pid " +
                                        std::to_string(getpid()) +
                                        ", which is not verifiably stale (live); refusing to clear it");

  // A dead owner is cleared in place, unless its socket still answers.
  daemonOwnershipRecord dead = held->record;
  dead.PID = deadPID();
  ASSERT_TRUE(base::WriteFile(held->path + "/owner.json", encodeOwnershipRecord(dead)));
  {
    const int ln = testutil::ListenAt(socket_);
    ASSERT_GE(ln, 0);
    auto answering = ClearStaleOwnership(socket_);
    ::close(ln);
    ASSERT_FALSE(answering);
    EXPECT_EQ(answering.error().message(),
              "ownership record for pid " + std::to_string(dead.PID) +
                  " is stale but a live endpoint or workspace daemon was found; refusing to clear " +
                  held->path);
    ::unlink(socket_.c_str());
  }
  auto cleared = ClearStaleOwnership(socket_);
  ASSERT_TRUE(cleared) << cleared.error().message();
  EXPECT_TRUE(*cleared);
  EXPECT_FALSE(base::PathExists(held->path));

  // So is a folder without a record.
  ASSERT_TRUE(base::MkdirAll(held->path));
  cleared = ClearStaleOwnership(socket_);
  ASSERT_TRUE(cleared) << cleared.error().message();
  EXPECT_TRUE(*cleared);
}

TEST_F(LeaseTest, StaleCapturesAreSweptOnceFiveMinutesOld) {
  const std::string lease = socket_ + ".owner";
  const base::TimePoint now = base::SystemClock().Now();
  auto aged = [&](const std::string& name, std::chrono::seconds age) {
    const std::string path = home_.dir().Sub(name);
    EXPECT_TRUE(base::MkdirAll(path + "/inner"));
    const int64_t ns = base::UnixNanos(now - age);
    timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
    return path;
  };
  const std::string young = aged("evald.sock.owner.stale.a.0", std::chrono::seconds(299));
  const std::string old = aged("evald.sock.owner.stale.b.3", std::chrono::seconds(300));
  const std::string other = aged("evald.sock.owner.release.c", std::chrono::seconds(900));
  sweepOrphanedStaleOwnershipCaptures(lease, now);
  EXPECT_TRUE(base::IsDir(young));
  EXPECT_FALSE(base::PathExists(old));
  EXPECT_TRUE(base::IsDir(other));
}

TEST(LegacyLink, PointsAtTheSocketUnlessADaemonAnswersThere) {
  testing::TempDir dir;
  const std::string legacy = dir.Sub("evald.sock");
  const std::string sock = dir.Sub("run/ws/evald.sock");
  installLegacySymlink(legacy, sock);
  EXPECT_TRUE(legacySymlinkPointsAt(legacy, sock));
  EXPECT_FALSE(legacySymlinkPointsAt(legacy, sock + "x"));

  // A dangling link of an earlier daemon is replaced.
  ASSERT_EQ(::unlink(legacy.c_str()), 0);
  ASSERT_EQ(::symlink("/nowhere/evald.sock", legacy.c_str()), 0);
  installLegacySymlink(legacy, sock);
  EXPECT_TRUE(legacySymlinkPointsAt(legacy, sock));
  auto names = base::ListDir(dir.path());
  ASSERT_TRUE(names);
  for (const auto& n : *names) EXPECT_EQ(n.find(".tmp-"), std::string::npos) << n;

  // A daemon answering at the legacy path keeps it.
  ASSERT_EQ(::unlink(legacy.c_str()), 0);
  const int ln = testutil::ListenAt(legacy);
  ASSERT_GE(ln, 0);
  installLegacySymlink(legacy, sock);
  EXPECT_FALSE(base::StatPath(legacy, /*follow_symlinks=*/false).is_symlink);
  ::close(ln);

  // The legacy path as the socket itself is never made a link.
  const std::string same = dir.Sub("same.sock");
  installLegacySymlink(same, same);
  EXPECT_FALSE(base::PathExists(same));
  EXPECT_FALSE(legacySymlinkPointsAt(same, same));
}

TEST(OwnershipRecord, StrictReading) {
  daemonOwnershipRecord r{"00000000000000ff", "/w", "/x", kNonce, 7, 1, "0123abcd"};
  const std::string good = encodeOwnershipRecord(r);
  auto back = decodeOwnershipRecord(good);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, r);
  const std::string body = good.substr(1, good.find('}') - 1);
  struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"", "ownership record is not an object"},
      {"[]", "ownership record is not an object"},
      {"{" + body + ",\"extra\":1}", "ownership record has duplicate or unknown fields"},
      {"{" + body + ",\"pid\":7}", "ownership record has duplicate or unknown fields"},
      {"{\"Birth\":\"x\"}", "ownership record has duplicate or unknown fields"},
      {"{\"birth\":\"x\"}", "ownership record is incomplete"},
      {good + "{}", "ownership record has trailing JSON"},
      {"{" + body.substr(0, body.find("\"version\":1")) + "\"version\":2," +
           body.substr(body.find("\"workspace\"")) + "}",
       "ownership record has invalid values"},
  };
  for (const auto& c : cases) {
    auto d = decodeOwnershipRecord(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().message(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace orv::daemon::detail
