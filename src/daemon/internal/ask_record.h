// Ask records: every ask verdict of the daemon becomes a settled history row
// of the approvals table (decision 'ask', resolved when created), and the
// table keeps the newest db::kAskApprovalsKept such rows. The request path
// only builds the row and queues it; one background thread inserts and
// trims, so a busy store never delays an answer. Record is safe from any
// thread; Shutdown writes what is queued and must run before the store
// closes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/time.h"
#include "db/approval.h"

namespace orv::db {
class DB;
}

namespace orv::daemon::detail {

// Encoded inputs longer than this many characters are cut.
inline constexpr size_t kAskInputMaxRunes = 4096;
inline constexpr std::string_view kAskInputTruncatedSuffix = "\u2026[truncated]";
// Rows waiting for the store; beyond this the newest are not recorded (the
// table would trim that many anyway).
inline constexpr size_t kAskQueueCapacity = size_t(db::kAskApprovalsKept);

// {"tool":<tool>,"input":<input, "{}" when empty>}, cut to its first
// kAskInputMaxRunes characters followed by "…[truncated]" when longer.
std::string encodeAskInput(std::string_view tool, std::string_view input);

class askRecorder {
 public:
  // A null store records nothing.
  explicit askRecorder(db::DB* database);
  ~askRecorder();  // Shutdown
  askRecorder(const askRecorder&) = delete;
  askRecorder& operator=(const askRecorder&) = delete;

  // Queues the row and returns; errors of the insert and the trim are ignored.
  void Record(db::AskApproval row);
  // Writes what is queued, then stops; later calls return at once.
  void Shutdown();
  // Waits until everything queued so far has been written.
  void WaitIdle();

 private:
  void run();

  db::DB* database_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<db::AskApproval> queue_;  // guarded by mu_
  bool stopping_ = false;              // guarded by mu_
  bool busy_ = false;                  // guarded by mu_
  std::thread thread_;
};

}  // namespace orv::daemon::detail
