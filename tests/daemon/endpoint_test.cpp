#include "daemon/internal/endpoint.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/fs.h"
#include "daemon/internal/lease.h"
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
  testing::ScopedEnv ns_{"ORV_WORKSPACE_NS", "0123abcd"};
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

  // Held by a live process whose daemon identity cannot be proven: refused.
  auto second = acquireDaemonOwnership(socket_);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("could not be classified (status: unknown)"),
            std::string::npos)
      << second.error().message();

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
