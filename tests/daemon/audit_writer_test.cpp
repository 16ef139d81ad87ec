// The asynchronous audit writer: the store row of an entry, the line delta,
// the queue with its drain, and the pending-audit file that takes every row
// the store cannot take now. A gated sink holds the drain up on demand.
#include "daemon/internal/audit_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "config/paths.h"
#include "daemon/internal/pending_audit.h"
#include "daemon/internal/protocol.h"
#include "daemon_testutil.h"

namespace orv::daemon {
namespace {

using detail::auditSink;
using detail::countLineDelta;
using detail::inprocAuditWriter;
using detail::kAuditQueueCapacity;
using namespace std::chrono_literals;

// Records what reaches the store. Closed, it holds every call until opened;
// it can be told to fail.
class GatedSink final : public auditSink {
 public:
  base::Status LogAudit(const db::AuditEntry& row) override {
    ++calls;
    wait();
    std::lock_guard l(mu_);
    if (fail.contains(row.Tool)) return base::Failf("db.LogAudit retry: {}", fail.at(row.Tool));
    rows_.push_back(row);
    return base::Ok();
  }
  base::Status LogAuditBatch(const std::vector<db::AuditEntry>& rows) override {
    ++batches;
    wait();
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs.load()));
    std::lock_guard l(mu_);
    for (const auto& r : rows) {
      if (fail.contains(r.Tool)) return base::Failf("db.LogAuditBatch: {}", fail.at(r.Tool));
    }
    rows_.insert(rows_.end(), rows.begin(), rows.end());
    return base::Ok();
  }
  base::Status RotateAuditLog() override {
    ++rotations;
    if (rotateFails) return base::Failf("db.rotateTier1 count: disk I/O error");
    return base::Ok();
  }

  void Close() {
    std::lock_guard l(mu_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard l(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  std::vector<db::AuditEntry> rows() {
    std::lock_guard l(mu_);
    return rows_;
  }

  std::atomic<int> calls{0}, batches{0}, rotations{0};
  std::atomic<bool> rotateFails{false};
  std::atomic<int> delayUs{0};  // each batch takes this long
  std::map<std::string, std::string> fail;  // tool -> error text; set before use

 private:
  void wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return open_; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  std::vector<db::AuditEntry> rows_;
};

engine::AuditEntry Entry(std::string tool, std::string decision = "allow") {
  engine::AuditEntry e;
  e.Tool = std::move(tool);
  e.Input = R"({"command":"ls"})";
  e.Decision = std::move(decision);
  e.Source = "daemon";
  return e;
}

class AuditWriterTest : public ::testing::Test {
 protected:
  std::unique_ptr<inprocAuditWriter> Make(detail::auditWriterOptions opts = {}) {
    auto sink = std::make_unique<GatedSink>();
    sink_ = sink.get();
    if (opts.pendingPath.empty()) opts.pendingPath = pending_;
    return std::make_unique<inprocAuditWriter>(std::move(sink), std::move(opts));
  }
  std::vector<std::string> PendingLines() {
    auto text = base::ReadFile(pending_);
    if (!text) return {};
    auto lines = base::Split(*text, "\n");
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }

  testing::TestHome home_;
  std::string pending_ = home_.dir().Sub(".brindlecot/pending_audit.jsonl");
  GatedSink* sink_ = nullptr;
};

TEST(LineDelta, Table) {
  const std::string twoMillion(1'999'999, '\n');
  struct {
    const char* name;
    std::string tool, input;
    std::optional<std::pair<int64_t, int64_t>> want;
  } cases[] = {
      {"edit one line to two", "Edit", R"({"old_string":"a","new_string":"b\nc"})", {{2, 1}}},
      {"final line feed counts a line", "Edit", R"({"old_string":"a\n","new_string":""})", {{0, 2}}},
      {"missing keys count nothing", "Edit", R"({})", {{0, 0}}},
      {"white space in the input", "Edit", "{\n  \"old_string\": \"a\",\n  \"new_string\": \"<b>\"\n}", {{1, 1}}},
      {"multi-edit sums", "MultiEdit",
       R"({"edits":[{"old_string":"a","new_string":"b\nc"},{"old_string":"x\ny\nz","new_string":"q"}]})",
       {{3, 4}}},
      {"multi-edit without edits", "MultiEdit", R"({"edits":[]})", {{0, 0}}},
      {"write", "Write", R"({"content":"1\n2\n3"})", {{3, 0}}},
      {"notebook", "NotebookEdit", R"({"new_source":"x"})", {{1, 0}}},
      {"write is clamped", "Write", R"({"content":")" + base::ReplaceAll(twoMillion, "\n", "\\n") + R"("})",
       {{1'000'000, 0}}},
      {"other tool", "Bash", R"({"command":"ls"})", std::nullopt},
      {"tool names are exact", "edit", R"({"old_string":"a","new_string":"b"})", std::nullopt},
      {"input not an object", "Write", R"(["content"])", std::nullopt},
      {"input not JSON", "Write", R"(nope)", std::nullopt},
      {"wrong type of a key", "Edit", R"({"old_string":1})", std::nullopt},
      {"edits not a list", "MultiEdit", R"({"edits":{}})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = countLineDelta(c.tool, c.input);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->added, c.want->first) << c.name;
      EXPECT_EQ(got->removed, c.want->second) << c.name;
    }
  }
  EXPECT_EQ(detail::lineCount(""), 0);
  EXPECT_EQ(detail::lineCount("one"), 1);
  EXPECT_EQ(detail::lineCount("one\n"), 2);
}

TEST(AuditRow, FromAnEntry) {
  testing::ScopedEnv session("ORV_SESSION_ID", "env-session");
  testing::ScopedEnv user("ORV_USER_ID", std::nullopt);
  testing::ScopedEnv ip("ORV_CLIENT_IP", "10.0.0.7");
  engine::AuditEntry e;
  e.Tool = "Write";
  e.Decision = "log";
  db::AuditEntry row = detail::auditRow(e, 1'700'000'059);
  EXPECT_EQ(row.Input, "{}");
  EXPECT_EQ(row.Timestamp, 1'700'000'059);
  EXPECT_FALSE(row.DurationNS.has_value());
  EXPECT_FALSE(row.RuleID.has_value());
  EXPECT_FALSE(row.Source.has_value());
  EXPECT_EQ(row.SessionID, "env-session");
  EXPECT_FALSE(row.UserID.has_value());
  EXPECT_EQ(row.ClientIP, "10.0.0.7");
  EXPECT_EQ(row.LinesAdded, 0);  // "{}" is a Write of nothing
  EXPECT_EQ(row.LinesRemoved, 0);
  // A random version-4 id, lower case.
  ASSERT_EQ(row.ID.size(), 36u);
  EXPECT_EQ(row.ID[14], '4');
  EXPECT_NE(std::string("89ab").find(row.ID[19]), std::string::npos);
  EXPECT_EQ(base::ToLower(row.ID), row.ID);
  EXPECT_NE(detail::auditRow(e, 0).ID, row.ID);

  e.SessionID = "own";
  e.DurationNs = 12;
  e.Tool = "Bash";
  row = detail::auditRow(e, 0);
  EXPECT_EQ(row.SessionID, "own");
  EXPECT_EQ(row.DurationNS, 12);
  EXPECT_FALSE(row.LinesAdded.has_value());
}

TEST_F(AuditWriterTest, FullQueueSetsRowsAsideWithoutBlocking) {
  auto w = Make();
  sink_->Close();
  // The drain takes one entry and is held up inside the store.
  w->Write(Entry("First"));
  while (sink_->calls.load() == 0) std::this_thread::sleep_for(1ms);
  // None of these waits for the store, which answers nothing meanwhile.
  auto writes = std::async(std::launch::async, [&] {
    for (size_t i = 0; i < kAuditQueueCapacity + 3; ++i) w->Write(Entry("T" + std::to_string(i), "block"));
  });
  ASSERT_EQ(writes.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(w->Counters().overflowed, 3u);
  const auto lines = PendingLines();
  ASSERT_EQ(lines.size(), 3u);
  auto rec = detail::DecodePendingAuditLine(lines[0]);
  ASSERT_TRUE(rec) << lines[0];
  EXPECT_EQ(rec->Tool, "T512");  // the first 512 were kept in the queue
  EXPECT_EQ(rec->Decision, "block");
  EXPECT_EQ(rec->Source, "daemon");
  EXPECT_EQ(rec->Input, R"({"command":"ls"})");
  EXPECT_GT(rec->Timestamp, 0);

  sink_->Open();
  w->Shutdown();
  const auto rows = sink_->rows();
  ASSERT_EQ(rows.size(), kAuditQueueCapacity + 1);
  EXPECT_EQ(rows[0].Tool, "First");
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i].Tool, "T" + std::to_string(i - 1));
  // The queue went to the store in transactions of many rows.
  EXPECT_LT(sink_->batches.load(), 20);
}

TEST_F(AuditWriterTest, ImportWaitsForRoomOnceThenSetsRowsAside) {
  detail::auditWriterOptions opts;
  opts.importWait = 20ms;
  auto w = Make(opts);
  sink_->Close();
  w->Write(Entry("First"));
  while (sink_->calls.load() == 0) std::this_thread::sleep_for(1ms);
  for (size_t i = 0; i < kAuditQueueCapacity; ++i) w->Write(Entry("Q"));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) w->Import(Entry("Imported"), 1'600'000'000);
  // One wait for the stuck store, not fifty.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20ms * 25);
  EXPECT_EQ(PendingLines().size(), 50u);
  EXPECT_NE(PendingLines()[0].find(R"("timestamp":1600000000)"), std::string::npos);
  sink_->Open();
}

TEST_F(AuditWriterTest, ShutdownPersistsTheQueueThenSetsLaterRowsAside) {
  auto w = Make();
  sink_->Close();
  for (int i = 0; i < 10; ++i) w->Write(Entry("Q" + std::to_string(i)));
  std::thread stopper([&] { w->Shutdown(); });
  std::this_thread::sleep_for(20ms);
  sink_->Open();
  stopper.join();
  EXPECT_EQ(sink_->rows().size(), 10u);
  w->Shutdown();  // a second call returns at once
  w->Write(Entry("Late"));
  EXPECT_EQ(sink_->rows().size(), 10u);
  ASSERT_EQ(PendingLines().size(), 1u);
  EXPECT_NE(PendingLines()[0].find(R"("tool":"Late")"), std::string::npos);
  EXPECT_EQ(w->Counters().overflowed, 1u);
}

TEST_F(AuditWriterTest, BusyStoreKeepsRowsAndABadRowLosesOnlyItself) {
  auto w = Make();
  sink_->fail["Busy"] = "database is locked";
  sink_->fail["Bad"] = "constraint failed";
  ::testing::internal::CaptureStderr();
  sink_->Close();
  w->Write(Entry("Busy", "ask"));  // alone: one insert, refused as busy
  while (sink_->calls.load() == 0) std::this_thread::sleep_for(1ms);
  // Queued behind it, persisted together: the bad row fails the batch.
  w->Write(Entry("Good1"));
  w->Write(Entry("Bad"));
  w->Write(Entry("Good2"));
  sink_->Open();
  w->WaitIdle();
  const std::string err = ::testing::internal::GetCapturedStderr();

  std::vector<std::string> stored;
  for (const auto& r : sink_->rows()) stored.push_back(r.Tool);
  EXPECT_EQ(stored, (std::vector<std::string>{"Good1", "Good2"}));
  const auto lines = PendingLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("decision":"ask")"), std::string::npos);
  EXPECT_EQ(w->Counters().overflowed, 1u);
  EXPECT_EQ(w->Counters().lost, 1u);
  EXPECT_NE(err.find("orv: audit persist failed (tool=Bad decision=allow): db.LogAudit retry: "
                     "constraint failed"),
            std::string::npos)
      << err;
}

// A store that can take no row at all (out of disk space, failing its I/O,
// damaged) is not the rows' fault: they wait in the pending-audit file for
// a store that takes them, none is counted lost.
TEST_F(AuditWriterTest, StoreThatCanTakeNoRowKeepsEveryRowAside) {
  for (const char* failure : {"db.LogAuditBatch: commit: database or disk is full",
                              "db.LogAuditBatch: disk I/O error",
                              "db.LogAuditBatch: begin: attempt to write a readonly database",
                              "db.LogAuditBatch: database disk image is malformed"}) {
    SCOPED_TRACE(failure);
    (void)::unlink(pending_.c_str());
    auto w = Make();
    sink_->fail["Row"] = failure;
    ::testing::internal::CaptureStderr();
    sink_->Close();
    w->Write(Entry("Row", "block"));
    while (sink_->calls.load() + sink_->batches.load() == 0) std::this_thread::sleep_for(1ms);
    w->Write(Entry("Row"));  // these two go as one batch
    w->Write(Entry("Row"));
    sink_->Open();
    w->WaitIdle();
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(PendingLines().size(), 3u);
    EXPECT_EQ(w->Counters().overflowed, 3u);
    EXPECT_EQ(w->Counters().lost, 0u);
    w->Shutdown();
  }
}

// A write cut short (the disk ran full, or the writer was killed) leaves
// part of a line behind; the next row written must still be read back, in
// the journal and in the pending-audit file alike.
TEST_F(AuditWriterTest, ATornLineNeverTakesTheNextRowWithIt) {
  detail::auditWriterOptions opts;
  opts.journalPath = home_.dir().Sub("run/d.sock.audit-journal");
  const std::string segment = opts.journalPath + ".0";
  auto w = Make(opts);
  sink_->Close();  // nothing leaves the journal meanwhile
  w->Write(Entry("First"));
  while (sink_->calls.load() + sink_->batches.load() == 0) std::this_thread::sleep_for(1ms);
  auto size = base::ReadFile(segment);
  ASSERT_TRUE(size);
  {
    // The file may grow by a few bytes only: the next line is torn.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto prev = ::signal(SIGXFSZ, SIG_IGN);
    rlimit tight = old;
    tight.rlim_cur = rlim_t(size->size() + 10);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    w->Write(Entry("Torn"));  // logs the failed append
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, prev);
  }
  w->Write(Entry("After"));
  std::vector<std::string> journaled;
  for (const std::string& line : base::Split(base::ReadFile(segment).value_or(""), "\n")) {
    if (line.empty()) continue;
    auto rec = detail::DecodePendingAuditLine(line);
    journaled.push_back(rec ? rec->Tool : "undecodable: " + line);
  }
  EXPECT_EQ(journaled, (std::vector<std::string>{"First", "After"}));
  sink_->Open();
  w->Shutdown();

  // A hook killed halfway through its line.
  ASSERT_TRUE(base::MkdirAll(base::DirName(pending_)));
  ASSERT_TRUE(base::WriteFile(pending_, R"({"tool":"Bash","input":{"comm)"));
  w->Write(Entry("Late"));  // the writer is stopped: straight to the file
  std::vector<std::string> pending;
  ASSERT_TRUE(detail::readAuditLines(pending_, [&](detail::auditLine l) {
    pending.push_back(l.entry.Tool);
  }));
  EXPECT_EQ(pending, std::vector<std::string>{"Late"}) << base::ReadFile(pending_).value_or("?");
}

// Rows that neither the store nor the pending-audit file could take stay
// in the journal, over a stop and over a start that could keep them nowhere
// either, until a start stores them.
TEST_F(AuditWriterTest, JournalKeepsRowsThatCouldBeKeptNowhere) {
  detail::auditWriterOptions opts;
  opts.journalPath = home_.dir().Sub("run/d.sock.audit-journal");
  ASSERT_TRUE(base::WriteFile(home_.dir().Sub("file"), ""));
  opts.pendingPath = home_.dir().Sub("file/pending_audit.jsonl");  // cannot be made
  auto segments = [&] {
    return base::ListDir(home_.dir().Sub("run")).value_or(std::vector<std::string>{"?"}).size();
  };
  ::testing::internal::CaptureStderr();
  {
    auto w = Make(opts);
    sink_->fail["Row"] = "db.LogAuditBatch: commit: database or disk is full";
    w->Write(Entry("Row"));
    w->Write(Entry("Row"));
    w->Shutdown();
    EXPECT_EQ(w->Counters().unkept, 2u);
  }
  EXPECT_EQ(segments(), 1u);
  {
    auto w = Make(opts);  // the disk is still full
    sink_->fail["Row"] = "db.LogAuditBatch: disk I/O error";
    w->Recover();
    w->Shutdown();
    EXPECT_EQ(w->Counters().unkept, 2u);
  }
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_GE(segments(), 1u);

  auto w = Make(opts);
  w->Recover();
  w->Shutdown();
  EXPECT_EQ(sink_->rows().size(), 2u);
  EXPECT_EQ(segments(), 0u);
}

// Each row is in the journal, under the id it is stored with, before Write
// returns; a full segment goes once the store has its rows, and a clean stop
// removes the journal.
TEST_F(AuditWriterTest, JournalHoldsEveryRowUntilTheStoreHasIt) {
  detail::auditWriterOptions opts;
  opts.journalPath = home_.dir().Sub("run/d.sock.audit-journal");
  opts.journalSegmentBytes = 1;  // every row fills a segment
  auto segments = [&] {
    std::vector<std::string> out;
    for (const auto& name : base::ListDir(home_.dir().Sub("run")).value_or(std::vector<std::string>{})) {
      out.push_back(base::ReadFile(home_.dir().Sub("run/" + name)).value_or(""));
    }
    return out;
  };
  auto w = Make(opts);
  sink_->Close();
  w->Write(Entry("A"));
  while (sink_->calls.load() + sink_->batches.load() == 0) std::this_thread::sleep_for(1ms);
  w->Write(Entry("B"));
  w->Write(Entry("C"));
  std::vector<std::string> ids;
  for (const std::string& text : segments()) {
    for (const std::string& line : base::Split(text, "\n")) {
      if (auto rec = detail::DecodePendingAuditLine(line)) ids.push_back(rec->ID);
    }
  }
  sink_->Open();
  EXPECT_EQ(ids.size(), 3u);  // every row, none stored yet
  w->WaitIdle();
  std::vector<std::string> stored;
  for (const auto& r : sink_->rows()) stored.push_back(r.ID);
  EXPECT_THAT(stored, ::testing::UnorderedElementsAreArray(ids));
  // Only the segment being written to is left.
  EXPECT_TRUE(testing::WaitFor([&] { return segments() == std::vector<std::string>{""}; }, 2s));
  w->Shutdown();
  EXPECT_TRUE(segments().empty());
}

// Ids are made ahead by the drain: a burst that uses them up, with the
// drain held up in the store, still gives every row an id of its own, and
// the store gets each row under the id its journal line names.
TEST_F(AuditWriterTest, EveryRowKeepsItsOwnIdBeyondTheIdsMadeAhead) {
  detail::auditWriterOptions opts;
  opts.journalPath = home_.dir().Sub("run/d.sock.audit-journal");
  auto w = Make(opts);
  sink_->Close();
  const size_t n = 2 * detail::kAuditIDsAhead + 3;
  for (size_t i = 0; i < n; ++i) w->Write(Entry("T" + std::to_string(i)));
  std::map<std::string, std::string> journaled;  // tool -> id
  const std::string text = base::ReadFile(home_.dir().Sub("run/d.sock.audit-journal.0")).value_or("");
  for (const std::string& line : base::Split(text, "\n")) {
    if (auto rec = detail::DecodePendingAuditLine(line)) journaled[rec->Tool] = rec->ID;
  }
  sink_->Open();
  w->Shutdown();
  const auto rows = sink_->rows();
  ASSERT_EQ(rows.size(), n);
  std::set<std::string> ids;
  for (const auto& r : rows) {
    ASSERT_EQ(r.ID.size(), 36u) << r.Tool;
    EXPECT_EQ(r.ID[14], '4') << r.ID;
    EXPECT_EQ(journaled[r.Tool], r.ID) << r.Tool;
    ids.insert(r.ID);
  }
  EXPECT_EQ(ids.size(), n);
}

// A segment an earlier run left is handed over again by Recover, under the
// ids it names, and goes once the store has its rows; a torn last line (the
// write a kill cut short) is skipped.
// A connection holds the drain's wake-up until its answer is sent: the
// rows wait meanwhile, and none is left behind once the deferral ends, for
// the writer that deferred it nor for a second one written on the same
// thread.
TEST_F(AuditWriterTest, DeferredWakeUpsComeOnceTheDeferralEnds) {
  auto first = Make();
  GatedSink* firstSink = sink_;
  auto second = Make();
  GatedSink* secondSink = sink_;
  // Both drains asleep with nothing to do.
  first->Write(Entry("Warm"));
  second->Write(Entry("Warm"));
  first->WaitIdle();
  second->WaitIdle();
  std::this_thread::sleep_for(detail::kAuditLinger * 20);
  {
    detail::auditWakeDeferral defer;
    first->Write(Entry("First"));
    second->Write(Entry("Second"));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(firstSink->rows().size(), 1u);  // the drain still sleeps
  }
  auto idle = std::async(std::launch::async, [&] {
    first->WaitIdle();
    second->WaitIdle();
  });
  const bool woke = idle.wait_for(5s) == std::future_status::ready;
  if (!woke) {  // a lost wake-up: stopping drains the queues and ends the wait
    first->Shutdown();
    second->Shutdown();
  }
  ASSERT_TRUE(woke);
  ASSERT_EQ(firstSink->rows().size(), 2u);
  EXPECT_EQ(firstSink->rows()[1].Tool, "First");
  ASSERT_EQ(secondSink->rows().size(), 2u);
  EXPECT_EQ(secondSink->rows()[1].Tool, "Second");
}

TEST_F(AuditWriterTest, RecoverHandsAnEarlierRunsJournalOver) {
  detail::auditWriterOptions opts;
  opts.journalPath = home_.dir().Sub("run/d.sock.audit-journal");
  const std::string left = opts.journalPath + ".4";
  engine::AuditEntry e = Entry("Left", "block");
  ASSERT_TRUE(base::MkdirAll(base::DirName(left)));
  ASSERT_TRUE(base::WriteFile(left, detail::pendingAuditLineFor(e, 1'700'000'000, "id-1") +
                                        detail::pendingAuditLineFor(e, 1'700'000'001, "id-2") +
                                        R"({"id":"id-3","tool":"Le)"));
  auto w = Make(opts);
  w->Write(Entry("New"));
  w->Recover();
  w->WaitIdle();
  std::vector<std::string> stored;
  for (const auto& r : sink_->rows()) stored.push_back(r.ID.substr(0, 3) == "id-" ? r.ID : r.Tool);
  EXPECT_EQ(stored, (std::vector<std::string>{"New", "id-1", "id-2"}));
  EXPECT_EQ(sink_->rows()[1].Timestamp, 1'700'000'000);
  EXPECT_EQ(sink_->rows()[1].Decision, "block");
  EXPECT_TRUE(testing::WaitFor([&] { return !base::PathExists(left); }, 2s));
  EXPECT_TRUE(base::PathExists(opts.journalPath + ".5"));  // the new run's segment
  w->Shutdown();
  EXPECT_FALSE(base::PathExists(opts.journalPath + ".5"));
}

TEST_F(AuditWriterTest, RotatesOnItsTickAndLogsAFailure) {
  detail::auditWriterOptions opts;
  opts.rotateEvery = 10ms;
  auto w = Make(opts);
  sink_->rotateFails = true;
  ::testing::internal::CaptureStderr();
  while (sink_->rotations.load() < 2) std::this_thread::sleep_for(1ms);
  // A queue that never runs empty does not hold the tick off.
  sink_->delayUs = 2000;
  const int before = sink_->rotations.load();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (sink_->rotations.load() < before + 2 && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 8; ++i) w->Write(Entry("Busy"));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(sink_->rotations.load(), before + 2);
  sink_->delayUs = 0;
  w->Shutdown();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("orv: audit rotate failed: db.rotateTier1 count: disk I/O error\n"),
            std::string::npos)
      << err;
}

TEST_F(AuditWriterTest, ImportKeepsTheVerdictAndTheTime) {
  engine::AuditEntry e = Entry("Edit", "block");
  e.Input = "{\n  \"old_string\": \"a\",\n  \"new_string\": \"<b>\"\n}";
  e.RuleID = "r1";
  e.DurationNs = 4200;
  e.SessionID = "s1";
  e.UserID = "u1";
  e.Client = "cursor";
  const std::string line = detail::pendingAuditLineFor(e, 1'700'000'000);
  EXPECT_EQ(line,
            R"({"client":"cursor","decision":"block","duration_ns":4200,"input":{"old_string":"a","new_string":"<b>"},)"
            R"("rule_id":"r1","session_id":"s1","source":"daemon","timestamp":1700000000,"tool":"Edit","user_id":"u1"})"
            "\n");
  // A request's one-line input goes in as it stands, and with only the
  // keys before it set the line still joins up.
  engine::AuditEntry bare;
  bare.Input = R"({"command":"ls  -l"})";
  EXPECT_EQ(detail::pendingAuditLineFor(bare, 0, "", /*inputIsJSON=*/true),
            "{\"input\":{\"command\":\"ls  -l\"}}\n");
  bare.Decision = "allow";
  bare.Tool = "Bash";
  EXPECT_EQ(detail::pendingAuditLineFor(bare, 0, "", /*inputIsJSON=*/true),
            "{\"decision\":\"allow\",\"input\":{\"command\":\"ls  -l\"},\"tool\":\"Bash\"}\n");
  auto rec = detail::DecodePendingAuditLine(detail::stripLineEnd(line));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->RuleID, "r1");
  EXPECT_EQ(rec->DurationNs, 4200);
  EXPECT_EQ(rec->UserID, "u1");

  auto w = Make();
  w->Import(e, 1'700'000'000);
  w->Shutdown();
  ASSERT_EQ(sink_->rows().size(), 1u);
  const db::AuditEntry row = sink_->rows()[0];
  EXPECT_EQ(row.Timestamp, 1'700'000'000);
  EXPECT_EQ(row.RuleID, "r1");
  EXPECT_EQ(row.Decision, "block");
  EXPECT_EQ(row.LinesAdded, 1);
}

// The store behind the daemon's writer, held shut on demand: while it is
// shut no insert returns at all.
class HeldStore final : public auditSink {
 public:
  explicit HeldStore(db::DB* database) : real_(detail::storeAuditSink(database)) {}
  base::Status LogAudit(const db::AuditEntry& row) override {
    gate_.wait();
    return real_->LogAudit(row);
  }
  base::Status LogAuditBatch(const std::vector<db::AuditEntry>& rows) override {
    gate_.wait();
    return real_->LogAuditBatch(rows);
  }
  base::Status RotateAuditLog() override { return real_->RotateAuditLog(); }

  struct Gate {
    void wait() {
      std::unique_lock l(mu);
      ++waiting;
      cv.wait(l, [&] { return open; });
      --waiting;
    }
    void set(bool v) {
      {
        std::lock_guard l(mu);
        open = v;
      }
      cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    bool open = true;
    int waiting = 0;
  };
  static Gate gate_;

 private:
  std::unique_ptr<auditSink> real_;
};
HeldStore::Gate HeldStore::gate_;

// Opens the gate when a test ends early, so the writer can finish.
struct OpenGateAtExit {
  ~OpenGateAtExit() { HeldStore::gate_.set(true); }
};

Deps HeldStoreDeps(std::shared_ptr<testutil::FakeEngine> engine) {
  Deps deps = testutil::TestDeps(std::move(engine));
  deps.new_auditer = [](db::DB* database) -> std::unique_ptr<Auditer> {
    return std::make_unique<inprocAuditWriter>(std::make_unique<HeldStore>(database));
  };
  return deps;
}

int64_t CountRows(db::DB& store, const std::string& where) {
  int64_t n = -1;
  auto st = store.SQLDB()->QueryEach("SELECT COUNT(*) FROM audit_log WHERE " + where, {},
                                     [&](const db::Row& r) -> base::Status {
                                       n = r.Int(0);
                                       return base::Ok();
                                     });
  EXPECT_TRUE(st);
  return n;
}

TEST(DaemonAudit, AnswersNeverWaitForTheStoreAndStopWritesEveryRow) {
  testutil::DaemonEnv env;
  env.Upsert(testutil::MakeRule("r1", "Bash", "block"));
  auto engine = std::make_shared<testutil::FakeEngine>();
  testutil::RunningDaemon d(HeldStoreDeps(engine));
  OpenGateAtExit reopen;  // destroyed before the daemon
  ASSERT_TRUE(d.WaitServing());

  HeldStore::gate_.set(false);
  // Every exchange must finish well inside its 2 s bound while no insert
  // can return: the answer does not wait for its audit row.
  for (int i = 0; i < 20; ++i) {
    auto r = ExchangeLine(env.socket(), i % 2 ? R"({"tool":"Bash"})" : R"({"tool":"Read","client":"cursor"})",
                          2s, 2s);
    ASSERT_TRUE(r && r->complete) << i;
  }
  EXPECT_EQ(CountRows(env.store(), "1"), 0);

  // The stop sequence waits for the queue: let the store go only after the
  // stop has begun.
  std::thread stopper([&] { ASSERT_TRUE(d.Stop()); });
  while (true) {
    {
      std::lock_guard l(HeldStore::gate_.mu);
      if (HeldStore::gate_.waiting > 0 && d.d().stopOnce_.load()) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  HeldStore::gate_.set(true);
  stopper.join();
  EXPECT_EQ(CountRows(env.store(), "source = 'daemon'"), 20);
  EXPECT_EQ(CountRows(env.store(), "decision = 'block' AND rule_id = 'r1'"), 10);
  EXPECT_EQ(CountRows(env.store(), "client = 'cursor'"), 10);
}

TEST(DaemonAudit, OverflowGoesToThePendingFileAndTheNextStartImportsIt) {
  testutil::DaemonEnv env;
  env.Upsert(testutil::MakeRule("r1", "Bash", "block"));
  auto engine = std::make_shared<testutil::FakeEngine>();
  constexpr int kCalls = 1000;
  uint64_t overflowed = 0;
  {
    detail::Daemon d(HeldStoreDeps(engine));
    OpenGateAtExit reopen;
    ASSERT_TRUE(d.openStoreAndLoad());
    HeldStore::gate_.set(false);
    for (int i = 0; i < kCalls; ++i) (void)d.answerFor(R"({"tool":"Bash","session_id":"s7"})" "\n");
    auto m = base::json::Parse(d.answerFor("{\"__cmd\":\"metrics\"}\n"));
    ASSERT_TRUE(m);
    overflowed = (*m)["audit_overflow"].get<uint64_t>();
    // At most the queue and the batch the drain holds stayed in memory.
    static_assert(kCalls > kAuditQueueCapacity + detail::kAuditPersistBatch);
    EXPECT_GE(overflowed, kCalls - kAuditQueueCapacity - detail::kAuditPersistBatch);
    HeldStore::gate_.set(true);
    d.shutdown();
  }
  EXPECT_EQ(CountRows(env.store(), "1"), int64_t(kCalls - overflowed));

  detail::Daemon next(testutil::TestDeps(engine));
  ASSERT_TRUE(next.openStoreAndLoad());
  next.drainPendingAudit();
  testutil::FlushAudit(next);
  EXPECT_FALSE(base::PathExists(config::PendingAuditPath()));
  // Every evaluation has its one row, with its verdict.
  EXPECT_EQ(CountRows(env.store(), "source = 'daemon' AND decision = 'block' AND rule_id = 'r1' "
                                   "AND session_id = 's7'"),
            kCalls);
}

// On a full disk neither the store nor the pending-audit file takes a row:
// the import leaves the file it imports for the next start instead of
// removing rows it could keep nowhere.
TEST(DaemonAudit, ImportKeepsItsFileWhileItsRowsCanBeKeptNowhere) {
  testutil::DaemonEnv env;
  const std::string pending = config::PendingAuditPath();
  ASSERT_TRUE(base::MkdirAll(base::DirName(pending)));
  ASSERT_TRUE(base::WriteFile(pending, R"({"tool":"Bash","input":{"command":"a"},"source":"hook"})" "\n"
                                       R"({"tool":"Bash","input":{"command":"b"},"source":"hook"})" "\n"));
  const std::string kept = pending + std::string(detail::kPendingAuditImportingSuffix);
  {
    Deps deps = testutil::TestDeps(std::make_shared<testutil::FakeEngine>());
    deps.new_auditer = [&](db::DB*) -> std::unique_ptr<Auditer> {
      auto sink = std::make_unique<GatedSink>();
      sink->fail["Bash"] = "db.LogAuditBatch: commit: database or disk is full";
      detail::auditWriterOptions opts;
      // A folder that cannot be made: every set-aside fails, as on a full disk.
      EXPECT_TRUE(base::WriteFile(env.dir().Sub("file"), ""));
      opts.pendingPath = env.dir().Sub("file/pending_audit.jsonl");
      return std::make_unique<inprocAuditWriter>(std::move(sink), std::move(opts));
    };
    detail::Daemon d(std::move(deps));
    ASSERT_TRUE(d.openStoreAndLoad());
    ::testing::internal::CaptureStderr();
    d.drainPendingAudit();
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(d.audit_->Counters().unkept, 2u);
  }
  EXPECT_TRUE(base::PathExists(kept));

  detail::Daemon next(testutil::TestDeps(std::make_shared<testutil::FakeEngine>()));
  ASSERT_TRUE(next.openStoreAndLoad());
  next.drainPendingAudit();
  testutil::FlushAudit(next);
  EXPECT_FALSE(base::PathExists(kept));
  EXPECT_EQ(CountRows(env.store(), "source = 'hook'"), 2);
}

// Daemons of two workspaces share the data home's pending-audit file. One
// that finishes an interrupted import removes only the file it read, never
// the import another daemon moved into that name meanwhile, and it never
// moves its own file over that one.
TEST(DaemonAudit, ImportLeavesAnotherDaemonsImportAlone) {
  testutil::DaemonEnv env;
  const std::string pending = config::PendingAuditPath();
  const std::string importing = pending + std::string(detail::kPendingAuditImportingSuffix);
  ASSERT_TRUE(base::MkdirAll(base::DirName(pending)));
  ASSERT_TRUE(base::WriteFile(importing, R"({"tool":"Left"})" "\n"));
  const std::string theirs = R"({"tool":"Theirs"})" "\n";
  // While this daemon reads the interrupted import, the other daemon moves
  // the pending file into its name, and a hook starts a new pending file.
  class racingAuditer final : public Auditer {
   public:
    racingAuditer(std::string importing, std::string pending, std::string theirs)
        : importing_(std::move(importing)), pending_(std::move(pending)), theirs_(std::move(theirs)) {}
    void Shutdown() override {}
    void Write(engine::AuditEntry) override {}
    void Import(const engine::AuditEntry& e, int64_t) override { tools.push_back(e.Tool); }
    void ImportWithID(const engine::AuditEntry& e, int64_t at, std::string) override {
      if (tools.empty()) {
        EXPECT_TRUE(base::WriteFile(importing_ + ".next", theirs_));
        EXPECT_EQ(::rename((importing_ + ".next").c_str(), importing_.c_str()), 0);
        EXPECT_TRUE(base::WriteFile(pending_, R"({"tool":"Later"})" "\n"));
      }
      Import(e, at);
    }
    std::vector<std::string> tools;

   private:
    std::string importing_, pending_, theirs_;
  };
  auto* seen = new racingAuditer(importing, pending, theirs);
  Deps deps = testutil::TestDeps(std::make_shared<testutil::FakeEngine>());
  deps.new_auditer = [&](db::DB*) { return std::unique_ptr<Auditer>(seen); };
  detail::Daemon d(std::move(deps));
  ASSERT_TRUE(d.openStoreAndLoad());
  d.drainPendingAudit();
  EXPECT_EQ(seen->tools, std::vector<std::string>{"Left"});
  EXPECT_EQ(base::ReadFile(importing).value_or(""), theirs);
  EXPECT_TRUE(base::PathExists(pending));  // for the next start
}

}  // namespace
}  // namespace orv::daemon
