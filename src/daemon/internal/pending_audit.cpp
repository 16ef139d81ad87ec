// The pending-audit file: the lines the audit writer appends, and the
// import at start that hands every line back to the audit writer.
#include "daemon/internal/pending_audit.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/rawjson.h"
#include "config/paths.h"
#include "daemon/internal/daemon_impl.h"
#include "daemon/internal/log.h"
#include "daemon/internal/protocol.h"

namespace orv::daemon::detail {

namespace {

void appendKey(std::string& line, std::string_view key) {
  if (line.size() > 1) line.push_back(',');
  base::json::AppendQuoted(line, key);
  line.push_back(':');
}

void appendText(std::string& line, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  appendKey(line, key);
  base::json::AppendQuoted(line, value);
}

void appendInt(std::string& line, std::string_view key, int64_t value) {
  if (value == 0) return;
  appendKey(line, key);
  line += std::to_string(value);
}

// How long an import waits for an appender that holds the file's lock,
// and how often it looks again.
constexpr std::chrono::seconds kPendingAppenderWait{5};
constexpr std::chrono::milliseconds kPendingAppenderPoll{5};
// How long an appender waits for another one that holds the lock.
constexpr std::chrono::seconds kPendingAppendLockWait{2};

// Takes an exclusive flock of fd, waiting up to limit (and no longer than
// stopping says); true once held, and also where the file system keeps no
// such locks (there is nobody to wait for).
bool lockWithin(int fd, std::chrono::milliseconds limit, const std::function<bool()>& stopping = {}) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return true;
    if ((stopping && stopping()) || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPendingAppenderPoll);
  }
}

// A version-4-shaped id from a digest of the line and its offset: reading
// the same file again (an import cut short by a crash) names each row alike.
std::string stableLineID(std::string_view line, int64_t offset) {
  auto digest = base::Sha256(std::string(line) + "@" + std::to_string(offset));
  std::string b(reinterpret_cast<const char*>(digest.data()), 16);
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  const std::string h = base::HexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

// Every line of the file at path handed to the audit writer (each journaled
// there before the next is read), then the file removed, whether or not
// every line was read. When stopping says so the import ends early and the
// file stays for the next start, which hands its lines over again under the
// same ids (the store keeps each id once). The file stays too when a row
// could be kept nowhere meanwhile (the store and the pending-audit file
// both refused it, as on a full disk): it may have been one of this file's.
// False when the file stays.
bool importPendingAuditFile(const std::string& path, Auditer* audit,
                            const std::function<bool()>& stopping) {
  struct stat taken {};
  if (::stat(path.c_str(), &taken) != 0) return true;  // nothing to import
  // The file was moved to this name before: an appender that saw it under
  // the pending name before the move may still be writing its line. It
  // holds the file's lock while it does, so taking the lock once waits it
  // out; every later appender finds the pending name moved and starts a
  // new file.
  // An appender stopped while it holds the lock must not hold the import,
  // and with it the daemon's stop: after a while, or at a stop, the file
  // stays for the next start.
  if (auto fd = base::OpenRegularFile(path, O_RDONLY | O_CLOEXEC); fd) {
    const bool clear = lockWithin(*fd, kPendingAppenderWait, stopping);
    ::close(*fd);
    if (!clear) return false;
  }
  const uint64_t unkept = audit != nullptr ? audit->Counters().unkept : 0;
  bool stopped = false;
  bool handed = false;
  (void)readAuditLines(path, [&](auditLine line) {
    if (stopped || (stopping && stopping())) {
      stopped = true;
      return;
    }
    if (audit == nullptr) return;
    audit->ImportWithID(line.entry, line.at, std::move(line.id));
    handed = true;
  });
  if (stopped) return false;
  if (handed && (!audit->Settle(stopping) || audit->Counters().unkept != unkept)) return false;
  // Only the file that was read goes: the daemon of another workspace may
  // have moved its own import into this name meanwhile.
  struct stat now {};
  if (::stat(path.c_str(), &now) == 0 && now.st_dev == taken.st_dev && now.st_ino == taken.st_ino) {
    ::unlink(path.c_str());
  }
  return true;
}

// Reads one line, its line feed included, keeping at most keep bytes of it
// in *line; *consumed is its whole length. False at the end of the file.
bool readLineCapped(FILE* f, size_t keep, std::string* line, int64_t* consumed) {
  line->clear();
  *consumed = 0;
  ::flockfile(f);
  int c;
  while ((c = ::getc_unlocked(f)) != EOF) {
    ++*consumed;
    if (line->size() < keep) line->push_back(char(c));
    if (c == '\n') break;
  }
  ::funlockfile(f);
  return *consumed > 0;
}

// A line that does not decode may be a whole line appended to one that a
// killed writer, or a full disk, left torn: the whole line is the first part
// of it that begins as a line does (with a line's first key) and decodes. A
// part that begins inside the whole line's input never decodes, as the
// line's own keys follow it.
base::Result<pendingAuditLine> decodeOrSalvage(std::string_view text) {
  auto rec = DecodePendingAuditLine(text);
  if (rec) return rec;
  constexpr int kMaxTries = 8;
  int tries = 0;
  for (size_t at = text.find("{\"", 1); at != std::string_view::npos && tries < kMaxTries;
       at = text.find("{\"", at + 1)) {
    const std::string_view rest = text.substr(at);
    if (!rest.starts_with(R"({"client":)") && !rest.starts_with(R"({"decision":)") &&
        !rest.starts_with(R"({"input":)")) {
      continue;
    }
    ++tries;
    if (auto salvaged = DecodePendingAuditLine(rest)) return salvaged;
  }
  return rec;
}

}  // namespace

bool readAuditLines(const std::string& path, const std::function<void(auditLine)>& fn) {
  // Opened without waiting, and only a regular file is read: a FIFO in its
  // place would hold the import in open() for good, and with it the
  // daemon's stop.
  auto fd = base::OpenRegularFile(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return false;
  FILE* f = ::fdopen(*fd, "r");
  if (f == nullptr) {
    ::close(*fd);
    return false;
  }
  std::string buf;
  int64_t offset = 0;
  while (true) {
    int64_t n = 0;
    if (!readLineCapped(f, kMaxPendingAuditLine + 1, &buf, &n)) break;
    const int64_t at = offset;
    offset += n;
    std::string_view text(buf);
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    // A longer line is not read into memory, nor imported; the lines after
    // it are (the file goes once it has been read).
    if (n - (buf.ends_with('\n') ? 1 : 0) > int64_t(kMaxPendingAuditLine)) {
      logf("daemon: {}: a line of {} bytes, longer than {}, not imported", path, n,
           kMaxPendingAuditLine);
      continue;
    }
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    auto rec = decodeOrSalvage(text);
    if (!rec || rec->Tool.empty()) continue;
    auditLine line;
    line.entry.Tool = std::move(rec->Tool);
    line.entry.Input = rec->Input.value_or("");
    line.entry.Decision = rec->Decision.empty() ? "allow" : std::move(rec->Decision);
    line.entry.Source = rec->Source.empty() ? "fail-open" : std::move(rec->Source);
    line.entry.Client = std::move(rec->Client);
    line.entry.RuleID = std::move(rec->RuleID);
    line.entry.DurationNs = rec->DurationNs;
    line.entry.SessionID = std::move(rec->SessionID);
    line.entry.UserID = std::move(rec->UserID);
    line.at = rec->Timestamp;
    line.id = rec->ID.empty() ? stableLineID(text, at) : std::move(rec->ID);
    fn(std::move(line));
  }
  ::fclose(f);
  return true;
}

pendingAuditLineParts pendingAuditLinePartsFor(const engine::AuditEntry& e, int64_t unix_seconds,
                                               std::string_view id, bool inputIsJSON) {
  pendingAuditLineParts p;
  std::string& line = p.head;
  line = "{";
  appendText(line, "client", e.Client);
  appendText(line, "decision", e.Decision);
  appendInt(line, "duration_ns", e.DurationNs);
  appendText(line, "id", id);
  appendKey(line, "input");
  const std::string_view input = e.Input.empty() ? std::string_view("{}") : std::string_view(e.Input);
  // A request's input arrived on one line and goes in as it is. Compacting
  // keeps any other input on one line; the bytes inside strings stay as
  // they were. An input that is not JSON is kept as a JSON string.
  // Two single-byte searches: a set search tests every byte against the
  // set one call at a time, a real cost on a megabyte input.
  if (input.find('\n') == std::string_view::npos && input.find('\r') == std::string_view::npos &&
      (inputIsJSON || base::json::Valid(input))) {
    p.input = input;
  } else if (auto compact = base::json::Compact(input, /*escape_html=*/false)) {
    line += *compact;
  } else {
    base::json::AppendQuoted(line, input);
  }
  // The keys after the input are written as an object of their own, whose
  // brace then becomes the comma that joins them on.
  std::string& tail = p.tail;
  tail = "{";
  appendText(tail, "rule_id", e.RuleID);
  appendText(tail, "session_id", e.SessionID);
  appendText(tail, "source", e.Source);
  appendInt(tail, "timestamp", unix_seconds);
  appendText(tail, "tool", e.Tool);
  appendText(tail, "user_id", e.UserID);
  if (tail.size() > 1) {
    tail[0] = ',';
  } else {
    tail.clear();
  }
  tail += "}\n";
  return p;
}

std::string pendingAuditLineFor(const engine::AuditEntry& e, int64_t unix_seconds,
                                std::string_view id, bool inputIsJSON) {
  const pendingAuditLineParts p = pendingAuditLinePartsFor(e, unix_seconds, id, inputIsJSON);
  std::string line;
  line.reserve(p.head.size() + p.input.size() + p.tail.size());
  line.append(p.head).append(p.input).append(p.tail);
  return line;
}

base::Result<int> openPendingAuditForAppend(const std::string& path) {
  for (int attempt = 0; attempt < kPendingAppendAttempts; ++attempt) {
    // Only a regular file is read back at the next start: rows written
    // anywhere else would be lost without a word. Read access: for the
    // last byte there.
    auto fd = base::OpenRegularFile(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (!fd) return fd;
    // An appender stopped while it holds the lock holds nobody for long:
    // past the wait the line goes in without it, as it would without locks.
    (void)lockWithin(*fd, kPendingAppendLockWait);
    // An import moves the file away and then waits for its lock: a line
    // goes only into the file that still bears the name, else it would
    // land in one the import has already read to its end.
    struct stat opened {};
    struct stat named {};
    if (::fstat(*fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
      return *fd;
    }
    ::close(*fd);  // and with it the lock
  }
  return base::Failf("append {}: the file was moved away at every attempt", path);
}

base::Status appendPendingAudit(const std::string& path, std::string_view line) {
  ORV_RETURN_IF_ERROR(base::MkdirAll(base::DirName(path), 0755));
  ORV_ASSIGN_OR_RETURN(const int fd, openPendingAuditForAppend(path));
  // A writer that was killed, or ran out of disk space, in the middle of
  // its line left the file without a final line feed: this line starts on
  // a line of its own, or it would join the torn one and neither would be
  // read back.
  std::string joined;
  char last = '\n';
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end > 0 && ::pread(fd, &last, 1, end - 1) == 1 && last != '\n') {
    joined.reserve(line.size() + 1);
    joined.append("\n").append(line);
    line = joined;
  }
  base::Status st = base::WriteAll(fd, line, path);
  if (::close(fd) != 0 && st) return base::Fail(base::ErrnoError("close " + path));
  return st;
}

void Daemon::drainPendingAudit() {
  recoverAuditJournal();
  importPendingAudit();
}

void Daemon::recoverAuditJournal() {
  // Rows an earlier run answered and had not stored when it died.
  if (audit_) audit_->Recover();
}

void Daemon::importPendingAudit() {
  const std::string path = config::PendingAuditPath();
  const std::string importing = path + std::string(kPendingAuditImportingSuffix);
  const auto stopping = [this] { return stopOnce_.load(); };
  // An import that a crash (or a stop) cut short left its file: its rows
  // come back, under the ids they had the first time, so none is stored twice.
  if (!importPendingAuditFile(importing, audit_.get(), stopping)) return;
  // Moved aside first, so that rows the writer sets aside while the import
  // runs start a new file for the next start instead of joining this one.
  // Never over an import another workspace's daemon runs there now.
  if (base::RenameNoReplace(path, importing)) {
    (void)importPendingAuditFile(importing, audit_.get(), stopping);
  }
}

}  // namespace orv::daemon::detail
