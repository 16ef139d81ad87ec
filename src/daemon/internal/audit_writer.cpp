#include "daemon/internal/audit_writer.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/text.h"
#include "config/paths.h"
#include "daemon/internal/daemon_impl.h"
#include "daemon/internal/log.h"
#include "daemon/internal/pending_audit.h"
#include "db/db.h"

namespace orv::daemon::detail {

namespace {

// Writes the pieces in order, as WriteAll writes one.
base::Status writeAllParts(int fd, std::span<std::string_view> parts, const std::string& path) {
  size_t first = 0;
  while (first < parts.size()) {
    if (parts[first].empty()) {
      ++first;
      continue;
    }
    std::array<iovec, 3> iov{};
    int count = 0;
    for (size_t k = first; k < parts.size() && count < int(iov.size()); ++k) {
      iov[size_t(count++)] = {const_cast<char*>(parts[k].data()), parts[k].size()};
    }
    const ssize_t n = ::writev(fd, iov.data(), count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("write " + path));
    }
    for (auto left = size_t(n); left > 0 && first < parts.size(); ++first) {
      const size_t take = std::min(left, parts[first].size());
      parts[first].remove_prefix(take);
      left -= take;
      if (!parts[first].empty()) break;
    }
  }
  return base::Ok();
}

std::optional<std::string> nonEmpty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

std::optional<std::string> orEnv(std::string_view s, const char* env) {
  if (!s.empty()) return std::string(s);
  return nonEmpty(base::Getenv(env));
}

// Failures of the store as a whole, not of one row: it is busy, closed while
// it moves to a new file, out of disk space, failing its I/O, read-only or
// damaged. Such rows wait in the pending-audit file until the store can take
// them again; only a row the store refuses for itself (a constraint, a value
// it cannot hold) is lost.
bool storeUnavailable(const base::Error& err) {
  if (isTransientDBError(err) || base::Is(err, db::kClosed)) return true;
  const std::string text = base::ToLower(err.message());
  for (std::string_view whole : {"database or disk is full", "disk i/o error", "readonly database",
                                 "unable to open database file", "disk image is malformed",
                                 "file is not a database"}) {
    if (text.find(whole) != std::string::npos) return true;
  }
  return false;
}

int64_t clampLines(int64_t n) { return std::clamp<int64_t>(n, 0, kLineDeltaCap); }

// A record member as text the way a record reader takes it: absent or null
// is empty; any other non-string value does not fit the shape.
bool textField(const base::json::OrderedJson& obj, std::string_view key, std::string* out) {
  const base::json::OrderedJson* v = base::json::Field(obj, key);
  if (v == nullptr || v->is_null()) {
    out->clear();
    return true;
  }
  if (!v->is_string()) return false;
  *out = v->get<std::string>();
  return true;
}

// An edit pair {"old_string","new_string"}: lines removed and added.
bool editPair(const base::json::OrderedJson& v, int64_t* added, int64_t* removed) {
  if (v.is_null()) {
    *added = *removed = 0;
    return true;
  }
  if (!v.is_object()) return false;
  std::string oldText, newText;
  if (!textField(v, "old_string", &oldText) || !textField(v, "new_string", &newText)) return false;
  *added = lineCount(newText);
  *removed = lineCount(oldText);
  return true;
}

class storeSink final : public auditSink {
 public:
  explicit storeSink(db::DB* database) : db_(database) {}
  base::Status LogAudit(const db::AuditEntry& row) override {
    follow();
    return db_->LogAuditBatchSkippingStored({row});
  }
  base::Status LogAuditBatch(const std::vector<db::AuditEntry>& rows) override {
    follow();
    return db_->LogAuditBatchSkippingStored(rows);
  }
  base::Status RotateAuditLog() override { return db_->RotateAuditLog(); }

 private:
  // Rows go to the file the store's path names now, never to a replaced or
  // deleted one.
  void follow() {
    auto moved = db_->FollowReplacedFile();
    if (!moved) {
      logf("orv: audit store was replaced or deleted and cannot be opened again: {}",
           moved.error().message());
    } else if (*moved) {
      logf("orv: audit store was replaced or deleted; writing to the file there now");
    }
  }

  db::DB* db_;
};

}  // namespace

int64_t lineCount(std::string_view text) {
  if (text.empty()) return 0;
  return clampLines(int64_t(std::count(text.begin(), text.end(), '\n')) + 1);
}

std::optional<lineDelta> countLineDelta(std::string_view tool, std::string_view input) {
  if (tool != "Edit" && tool != "MultiEdit" && tool != "Write" && tool != "NotebookEdit") {
    return std::nullopt;
  }
  try {
    auto doc = base::json::Parse(input);
    if (!doc) return std::nullopt;
    // A null document decodes into an empty record.
    const base::json::OrderedJson obj =
        doc->is_null() ? base::json::OrderedJson::object() : std::move(*doc);
    if (!obj.is_object()) return std::nullopt;
    lineDelta d;
    if (tool == "Edit") {
      if (!editPair(obj, &d.added, &d.removed)) return std::nullopt;
    } else if (tool == "MultiEdit") {
      const base::json::OrderedJson* edits = base::json::Field(obj, "edits");
      if (edits != nullptr && !edits->is_null()) {
        if (!edits->is_array()) return std::nullopt;
        for (const auto& pair : *edits) {
          int64_t added = 0, removed = 0;
          if (!editPair(pair, &added, &removed)) return std::nullopt;
          d.added += added;
          d.removed += removed;
        }
      }
      d.added = clampLines(d.added);
      d.removed = clampLines(d.removed);
    } else {
      std::string text;
      if (!textField(obj, tool == "Write" ? "content" : "new_source", &text)) return std::nullopt;
      d.added = lineCount(text);
    }
    return d;
  } catch (...) {
    // Counting is a courtesy; it never stops the drain.
    return std::nullopt;
  }
}

db::AuditEntry auditRow(const engine::AuditEntry& e, int64_t now_unix, std::string_view id) {
  db::AuditEntry row;
  row.ID = id.empty() ? base::NewUUIDv4() : std::string(id);
  row.Tool = e.Tool;
  row.Input = e.Input.empty() ? "{}" : e.Input;
  row.Decision = e.Decision;
  row.Timestamp = now_unix;
  row.Source = nonEmpty(e.Source);
  row.RuleID = nonEmpty(e.RuleID);
  row.Client = nonEmpty(e.Client);
  if (e.DurationNs != 0) row.DurationNS = e.DurationNs;
  row.SessionID = orEnv(e.SessionID, "ORV_SESSION_ID");
  row.UserID = orEnv(e.UserID, "ORV_USER_ID");
  row.ClientIP = nonEmpty(base::Getenv("ORV_CLIENT_IP"));
  if (auto d = countLineDelta(e.Tool, row.Input)) {
    row.LinesAdded = d->added;
    row.LinesRemoved = d->removed;
  }
  return row;
}

std::unique_ptr<auditSink> storeAuditSink(db::DB* database) {
  if (database == nullptr) return nullptr;
  return std::make_unique<storeSink>(database);
}

inprocAuditWriter::inprocAuditWriter(std::unique_ptr<auditSink> sink, auditWriterOptions opts)
    : sink_(std::move(sink)),
      opts_(std::move(opts)),
      clock_(opts_.clock != nullptr ? opts_.clock : &base::SystemClock()) {
  if (opts_.pendingPath.empty()) opts_.pendingPath = config::PendingAuditPath();
  if (!opts_.journalPath.empty()) openJournal();
  drainThread_ = std::thread([this] { drain(); });
}

inprocAuditWriter::~inprocAuditWriter() { Shutdown(); }

int64_t inprocAuditWriter::nowUnix() const { return base::UnixSeconds(clock_->Now()); }

std::string inprocAuditWriter::segmentPath(uint64_t gen) const {
  return opts_.journalPath + "." + std::to_string(gen);
}

void inprocAuditWriter::openJournal() {
  journaling_ = true;
  // Segments an earlier run left hold rows it answered and may not have
  // stored: Recover hands them over again; new rows go to a new segment.
  const std::string dir = base::DirName(opts_.journalPath);
  const std::string prefix = base::BaseName(opts_.journalPath) + ".";
  std::vector<uint64_t> gens;
  if (auto names = base::ListDir(dir)) {
    for (const std::string& name : *names) {
      if (!name.starts_with(prefix)) continue;
      int64_t gen = 0;
      if (!base::ParseInt(std::string_view(name).substr(prefix.size()), &gen) || gen < 0) continue;
      gens.push_back(uint64_t(gen));
    }
  }
  std::sort(gens.begin(), gens.end());
  for (uint64_t gen : gens) sealed_.push_back({segmentPath(gen), kUnread});
  journalGen_ = gens.empty() ? 0 : gens.back() + 1;
  (void)base::MkdirAll(dir, 0755);
  const std::string path = segmentPath(journalGen_);
  journalFd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (journalFd_ < 0) {
    logf("orv: audit journal {}: {} — rows not yet stored are lost if the daemon dies", path,
         std::strerror(errno));
  }
}

uint64_t inprocAuditWriter::journalLocked(std::string_view line) {
  pendingAuditLineParts whole;
  whole.input = line;
  return journalLocked(whole);
}

uint64_t inprocAuditWriter::journalLocked(const pendingAuditLineParts& line) {
  if (journalFd_ < 0 || line.empty()) return 0;
  std::array<std::string_view, 4> parts = {journalTorn_ ? "\n" : "", line.head, line.input,
                                           line.tail};
  const size_t size = parts[0].size() + line.head.size() + line.input.size() + line.tail.size();
  if (auto st = writeAllParts(journalFd_, parts, segmentPath(journalGen_)); !st) {
    if (!journalFailing_) logf("orv: audit journal: {}", st.error().message());
    journalFailing_ = true;
    // A full disk takes part of a line: the rest of the line is cut off, or
    // the next line would join it and neither would be read back.
    if (!journalTorn_ && ::ftruncate(journalFd_, off_t(journalBytes_)) != 0) journalTorn_ = true;
    return 0;
  }
  journalFailing_ = false;
  if (journalTorn_) {
    // The torn piece is in the segment too: its size is where it ends.
    const off_t end = ::lseek(journalFd_, 0, SEEK_END);
    if (end >= 0) {
      journalBytes_ = size_t(end);
      journalTorn_ = false;
    }
  } else {
    journalBytes_ += size;
  }
  return nextSeq_++;
}

std::vector<std::string> inprocAuditWriter::compactJournalLocked() {
  std::vector<std::string> gone;
  if (asideInFlight_ > 0) return gone;  // a set-aside row is not in its file yet
  // Idle, every entry handed over is stored or set aside.
  const bool idle = queue_.empty() && !busy_;
  std::erase_if(sealed_, [&](const segment& s) {
    if (s.keep || s.lastSeq == kUnread || (!idle && s.lastSeq > doneSeq_)) return false;
    gone.push_back(s.path);
    return true;
  });
  if (journalFd_ < 0 || journalBytes_ < opts_.journalSegmentBytes) return gone;
  // A full segment is sealed and a new one begun; the sealed one goes once
  // its rows are stored (at once when they all are).
  const std::string next = segmentPath(journalGen_ + 1);
  const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return gone;  // the current segment takes more
  const std::string full = segmentPath(journalGen_);
  ::close(journalFd_);
  journalFd_ = fd;
  ++journalGen_;
  journalBytes_ = 0;
  journalTorn_ = false;
  if (idle && !keepCurrent_) {
    gone.push_back(full);
  } else {
    sealed_.push_back({full, nextSeq_ - 1, keepCurrent_});
  }
  keepCurrent_ = false;
  return gone;
}

void inprocAuditWriter::removeSegments(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) (void)::unlink(path.c_str());
}

std::string inprocAuditWriter::takeID() {
  {
    std::lock_guard l(idsMu_);
    if (!idsAhead_.empty()) {
      std::string id = std::move(idsAhead_.back());
      idsAhead_.pop_back();
      return id;
    }
  }
  return base::NewUUIDv4();
}

void inprocAuditWriter::makeIDsAhead() {
  size_t want = 0;
  {
    std::lock_guard l(idsMu_);
    want = kAuditIDsAhead - std::min(kAuditIDsAhead, idsAhead_.size());
  }
  if (want == 0) return;
  std::vector<std::string> fresh;
  fresh.reserve(want);
  for (size_t i = 0; i < want; ++i) fresh.push_back(base::NewUUIDv4());
  std::lock_guard l(idsMu_);
  for (std::string& id : fresh) {
    if (idsAhead_.size() >= kAuditIDsAhead) break;
    idsAhead_.push_back(std::move(id));
  }
}

void inprocAuditWriter::Write(engine::AuditEntry entry) {
  std::string id = takeID();
  const int64_t at = nowUnix();
  // Built before the lock: only the append itself is serialised with the
  // other writers and the journal's clean-up. The input is written from
  // the entry itself; the line's view of it is not used once the entry
  // has moved into the queue.
  const pendingAuditLineParts line = journaling_
                                         ? pendingAuditLinePartsFor(entry, at, id, /*inputIsJSON=*/true)
                                         : pendingAuditLineParts{};
  bool stopped = false;
  {
    std::unique_lock l(mu_);
    stopped = stopping_;
    if (!stopped) {
      // In the journal before the answer leaves: a crash from here on
      // loses nothing.
      const uint64_t seq = journalLocked(line);
      if (queue_.size() < kAuditQueueCapacity) {
        queue_.push_back(queued{std::move(entry), 0, std::move(id), seq});
        ++queuedTotal_;
        const bool wake = needsWakeLocked();
        l.unlock();
        if (wake) wakeDrain();
        return;
      }
      ++asideInFlight_;
    }
  }
  // Not on the store's side of the queue: the row goes to the file, stamped
  // now, since it would otherwise carry the time of the next start.
  setAside(entry, at, id, stopped ? "writer stopped" : "queue full");
  if (!stopped) {
    noteOverflow();
    std::lock_guard l(mu_);
    --asideInFlight_;
  }
}

void inprocAuditWriter::Import(const engine::AuditEntry& entry, int64_t unix_seconds) {
  ImportWithID(entry, unix_seconds, base::NewUUIDv4());
}

void inprocAuditWriter::ImportWithID(const engine::AuditEntry& entry, int64_t unix_seconds,
                                     std::string id) {
  std::string line = journaling_ ? pendingAuditLineFor(entry, unix_seconds, id) : std::string();
  importQueued(queued{entry, unix_seconds, std::move(id), 0}, line, /*inJournal=*/false);
}

void inprocAuditWriter::importQueued(queued q, std::string_view journalLine, bool inJournal) {
  {
    std::unique_lock l(mu_);
    // A store that made no room within the wait is stuck: later imports go
    // straight back to the file instead of each waiting in turn.
    if (!importGaveUp_ &&
        !room_.wait_for(l, opts_.importWait,
                        [&] { return stopping_ || queue_.size() < kAuditQueueCapacity; })) {
      importGaveUp_ = true;
    }
    if (!stopping_ && queue_.size() < kAuditQueueCapacity) {
      // Journaled before the caller lets go of the file it came from.
      q.seq = inJournal ? nextSeq_++ : journalLocked(journalLine);
      queue_.push_back(std::move(q));
      ++queuedTotal_;
      const bool wake = needsWakeLocked();
      l.unlock();
      if (wake) wakeDrain();
      return;
    }
  }
  setAside(q.entry, q.at, q.id, "queue full");
}

void inprocAuditWriter::Recover() {
  std::vector<std::string> unread;
  {
    std::lock_guard l(mu_);
    for (const segment& s : sealed_) {
      if (s.lastSeq == kUnread) unread.push_back(s.path);
    }
  }
  for (const std::string& path : unread) {
    (void)readAuditLines(path, [&](auditLine line) {
      importQueued(queued{std::move(line.entry), line.at, std::move(line.id), 0}, {},
                   /*inJournal=*/true);
    });
    std::vector<std::string> gone;
    {
      std::lock_guard l(mu_);
      for (segment& s : sealed_) {
        if (s.path == path) s.lastSeq = nextSeq_ - 1;
      }
      gone = compactJournalLocked();
    }
    removeSegments(gone);
  }
}

void inprocAuditWriter::Shutdown() {
  std::call_once(stopOnce_, [this] {
    {
      std::lock_guard l(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    room_.notify_all();
    if (drainThread_.joinable()) drainThread_.join();
    // Everything handed over is stored or set aside: the journal's work is
    // done, but for segments of an earlier run not handed over yet, and
    // those that may hold a row kept nowhere else (a full disk), which the
    // next start hands over again.
    std::lock_guard l(mu_);
    removeSegments(compactJournalLocked());
    if (journalFd_ >= 0 && asideInFlight_ == 0) {
      ::close(journalFd_);
      journalFd_ = -1;
      if (!keepCurrent_) (void)::unlink(segmentPath(journalGen_).c_str());
    }
  });
}

AuditCounters inprocAuditWriter::Counters() const {
  return AuditCounters{overflowed_.load(), lost_.load(), unkept_.load()};
}

bool inprocAuditWriter::Settle(const std::function<bool()>& stopping) {
  std::unique_lock l(mu_);
  // The queue is first in, first out: the entries handed over so far are
  // done once as many have been persisted (or set aside by the drain).
  const uint64_t target = queuedTotal_;
  while (persistedTotal_ < target) {
    if (stopping && stopping()) return false;
    room_.wait_for(l, std::chrono::milliseconds(50));
  }
  return true;
}

void inprocAuditWriter::WaitIdle() {
  std::unique_lock l(mu_);
  room_.wait(l, [&] { return queue_.empty() && !busy_; });
}

void inprocAuditWriter::drain() {
  using steady = std::chrono::steady_clock;
  auto nextRotate = steady::now() + opts_.rotateEvery;
  std::vector<queued> batch;
  batch.reserve(kAuditPersistBatch);
  bool stored = false;  // a batch was stored just now
  makeIDsAhead();
  std::unique_lock l(mu_);
  while (true) {
    if (stored && !stopping_) {
      // More rows are likely on their way: they gather for a while, and
      // their writers wake nobody.
      wake_.wait_until(l, std::min(steady::now() + kAuditLinger, nextRotate),
                       [&] { return stopping_ || queue_.size() >= kAuditWakeAt; });
    }
    stored = false;
    if (queue_.empty() && !stopping_) {
      drainIdle_ = true;
      wake_.wait_until(l, nextRotate, [&] { return stopping_ || !queue_.empty(); });
      drainIdle_ = false;
    }
    // The tick is taken between batches, also while entries keep arriving,
    // so rotation never overlaps one of this writer's inserts.
    if (!stopping_ && steady::now() >= nextRotate) {
      l.unlock();
      if (sink_) {
        if (auto st = sink_->RotateAuditLog(); !st) {
          logf("orv: audit rotate failed: {}", st.error().message());
        }
      }
      nextRotate = steady::now() + opts_.rotateEvery;
      l.lock();
      continue;
    }
    if (queue_.empty()) {
      if (stopping_) break;  // everything queued has been persisted
      continue;
    }
    while (!queue_.empty() && batch.size() < kAuditPersistBatch) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    busy_ = true;
    uint64_t lastSeq = 0;
    for (const queued& q : batch) lastSeq = std::max(lastSeq, q.seq);
    l.unlock();
    room_.notify_all();
    const size_t taken = batch.size();
    persist(batch);
    batch.clear();
    // The answers that took ids are followed by more: their ids are made
    // here, off the request path.
    makeIDsAhead();
    l.lock();
    busy_ = false;
    persistedTotal_ += taken;
    doneSeq_ = std::max(doneSeq_, lastSeq);
    if (std::vector<std::string> gone = compactJournalLocked(); !gone.empty()) {
      l.unlock();  // writers go on appending meanwhile
      removeSegments(gone);
      l.lock();
    }
    if (queue_.empty()) room_.notify_all();
    stored = true;
  }
  l.unlock();
  room_.notify_all();
}

bool inprocAuditWriter::needsWakeLocked() {
  if (!drainIdle_ && queue_.size() != kAuditWakeAt) return false;
  drainIdle_ = false;
  return true;
}

namespace {
// The deferral of the current thread: how many are alive, and the writer
// whose drain waits for its wake-up.
thread_local int deferralDepth = 0;
thread_local inprocAuditWriter* deferredWake = nullptr;
}  // namespace

void inprocAuditWriter::wakeDrain() {
  if (deferralDepth > 0 && (deferredWake == nullptr || deferredWake == this)) {
    deferredWake = this;
    return;
  }
  wake_.notify_one();
}

auditWakeDeferral::auditWakeDeferral() { ++deferralDepth; }

auditWakeDeferral::~auditWakeDeferral() {
  if (--deferralDepth > 0) return;
  if (inprocAuditWriter* w = std::exchange(deferredWake, nullptr)) w->wake_.notify_one();
}

void inprocAuditWriter::persist(std::vector<queued>& batch) {
  if (!sink_) {
    for (const auto& q : batch) setAside(q.entry, q.at, q.id, "no store");
    return;
  }
  const int64_t now = nowUnix();
  std::vector<db::AuditEntry> rows;
  rows.reserve(batch.size());
  for (const auto& q : batch) rows.push_back(auditRow(q.entry, q.at != 0 ? q.at : now, q.id));

  base::Status st = rows.size() == 1 ? sink_->LogAudit(rows[0]) : sink_->LogAuditBatch(rows);
  if (st) return;
  if (storeUnavailable(st.error())) {
    // The store cannot take rows now (busy past its time-out, closed while
    // it moves to a new file, its disk full): the rows wait for the next
    // start.
    logf("orv: audit persist failed ({} row(s)): {}; kept in {} for the next start", rows.size(),
         st.error().message(), opts_.pendingPath);
    for (size_t i = 0; i < batch.size(); ++i) {
      setAside(batch[i].entry, rows[i].Timestamp, rows[i].ID, "store unavailable");
    }
    return;
  }
  if (rows.size() == 1) {
    logf("orv: audit persist failed (tool={} decision={}): {}", rows[0].Tool, rows[0].Decision,
         st.error().message());
    lost_.fetch_add(1);
    return;
  }
  // One bad row fails its whole transaction; row by row, only it is lost.
  for (size_t i = 0; i < rows.size(); ++i) {
    auto one = sink_->LogAudit(rows[i]);
    if (one) continue;
    if (storeUnavailable(one.error())) {
      setAside(batch[i].entry, rows[i].Timestamp, rows[i].ID, "store unavailable");
      continue;
    }
    logf("orv: audit persist failed (tool={} decision={}): {}", rows[i].Tool, rows[i].Decision,
         one.error().message());
    lost_.fetch_add(1);
  }
}

void inprocAuditWriter::setAside(const engine::AuditEntry& e, int64_t at, std::string_view id,
                                 std::string_view why) {
  const std::string line = pendingAuditLineFor(e, at, id);
  base::Status st;
  {
    std::lock_guard l(fileMu_);
    st = appendPendingAudit(opts_.pendingPath, line);
  }
  if (st) {
    overflowed_.fetch_add(1);
    return;
  }
  lost_.fetch_add(1);
  unkept_.fetch_add(1);
  {
    std::lock_guard l(mu_);
    keepJournalLocked();
  }
  logf("orv: audit row lost (tool={} decision={}, {}): {}", e.Tool, e.Decision, why,
       st.error().message());
}

void inprocAuditWriter::keepJournalLocked() {
  if (!journaling_) return;
  // The row's journal line, if it has one, is in one of these.
  keepCurrent_ = true;
  for (segment& s : sealed_) s.keep = true;
}

void inprocAuditWriter::noteOverflow() {
  overflowSinceNotice_.fetch_add(1);
  const int64_t now = base::UnixNanos(base::Now());
  int64_t last = lastOverflowNotice_.load();
  if (last != 0 && now - last < std::chrono::nanoseconds(kAuditOverflowNoticeInterval).count()) return;
  if (!lastOverflowNotice_.compare_exchange_strong(last, now)) return;
  logf("orv: audit queue full ({} entries) — {} row(s) kept in {} for the next start",
       kAuditQueueCapacity, overflowSinceNotice_.exchange(0), opts_.pendingPath);
}

std::unique_ptr<Auditer> newInprocAuditWriter(db::DB* database, std::string journalPath) {
  auditWriterOptions opts;
  opts.journalPath = std::move(journalPath);
  return std::make_unique<inprocAuditWriter>(storeAuditSink(database), std::move(opts));
}

std::string auditJournalPath(std::string_view socketPath) {
  return std::string(socketPath) + ".audit-journal";
}

}  // namespace orv::daemon::detail
