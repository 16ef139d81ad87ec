/*
 * Turns ask verdicts into approval history rows off the request path. recordAskApproval builds the
 * row, with its input encoded and cut by encodeAskInput. askRecorder queues the row for one worker
 * thread that inserts rows in order and trims the table after the last row of a burst. Shutdown
 * lets the worker write what is still queued before it joins.
 */
#include "daemon/internal/ask_record.h"

#include "base/crypto.h"
#include "base/json.h"
#include "base/rawjson.h"
#include "base/text.h"
#include "daemon/internal/daemon_impl.h"
#include "db/db.h"
#include "wire/wire.h"

namespace orv::daemon::detail {

std::string encodeAskInput(std::string_view tool, std::string_view input) {
  if (input.empty()) input = "{}";
  std::string out = "{\"tool\":";
  base::json::AppendQuoted(out, tool);
  out += ",\"input\":";
  // Input that Compact cannot handle is kept as a quoted JSON string instead.
  if (auto compact = base::json::Compact(input)) {
    out += *compact;
  } else {
    base::json::AppendQuoted(out, input);
  }
  out += "}";
  // Characters, not bytes: walk kAskInputMaxRunes sequences.
  size_t pos = 0;
  for (size_t runes = 0; runes < kAskInputMaxRunes; ++runes) {
    if (pos >= out.size()) return out;
    pos += base::DecodeRune(out, pos).size;
  }
  // An encoding of exactly kAskInputMaxRunes characters ends the loop with pos at the end and is
  // returned whole, without the suffix.
  if (pos >= out.size()) return out;
  out.resize(pos);
  out += kAskInputTruncatedSuffix;
  return out;
}

askRecorder::askRecorder(db::DB* database) : database_(database) {
  if (database_ != nullptr) thread_ = std::thread([this] { run(); });
}

askRecorder::~askRecorder() { Shutdown(); }

void askRecorder::Record(db::AskApproval row) {
  if (database_ == nullptr) return;
  {
    std::lock_guard l(mu_);
    // When the queue is full, the new row is dropped, not an older one.
    if (stopping_ || queue_.size() >= kAskQueueCapacity) return;
    queue_.push_back(std::move(row));
  }
  cv_.notify_all();
}

void askRecorder::Shutdown() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void askRecorder::WaitIdle() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return queue_.empty() && !busy_; });
}

void askRecorder::run() {
  bool inserted = false;  // since the last trim
  std::unique_lock l(mu_);
  while (true) {
    cv_.wait(l, [&] { return stopping_ || !queue_.empty(); });
    // The wait only gets here on stopping with an empty queue, so every row queued before Shutdown
    // is written first.
    if (queue_.empty()) break;  // stopping, everything written
    db::AskApproval row = std::move(queue_.front());
    queue_.pop_front();
    const bool last = queue_.empty();
    // busy_ stays true while the lock is released, so WaitIdle cannot return between the pop and
    // the insert.
    busy_ = true;
    l.unlock();
    try {
      // Trimmed after the last row of a burst: the limit holds once the
      // queue is written, and a burst costs one trim.
      if (database_->InsertAskApproval(row)) inserted = true;
      if (inserted && last) {
        (void)database_->TrimAskApprovals(db::kAskApprovalsKept);
        inserted = false;
      }
    } catch (...) {
      // A history row is never worth the daemon.
    }
    l.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

void Daemon::recordAskApproval(const reqIn& req, const wire::EvalResult& result,
                               std::string_view input) {
  if (!database_ || !asks_) return;
  db::AskApproval row;
  row.ID = "ask_" + base::NewUUIDv4();
  row.Tool = req.Tool;
  row.Input = encodeAskInput(req.Tool, input);
  row.RuleID = result.RuleID;
  row.RuleMessage = result.Reason;
  row.Source = req.Client.empty() ? "native" : req.Client;
  row.CreatedAt = base::UnixSeconds(clock_->Now());
  asks_->Record(std::move(row));
}

}  // namespace orv::daemon::detail
