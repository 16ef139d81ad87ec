// The pending-audit file: the lines the audit writer appends, and the
// import at start that hands every line back to the audit writer.
#include "daemon/internal/pending_audit.h"

#include <stdio.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/rawjson.h"
#include "config/paths.h"
#include "daemon/internal/daemon_impl.h"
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

// Every line of the file at path handed to the audit writer, then the file
// removed, whether or not every line was read.
void importPendingAuditFile(const std::string& path, Auditer* audit) {
  FILE* f = ::fopen(path.c_str(), "re");
  if (f == nullptr) return;
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = ::getline(&buf, &cap, f)) >= 0) {
    std::string_view text(buf, size_t(n));
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    // A longer line ends the import; what follows it is not read.
    if (text.size() > kMaxPendingAuditLine) break;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    auto rec = DecodePendingAuditLine(text);
    if (!rec || rec->Tool.empty() || audit == nullptr) continue;
    engine::AuditEntry e;
    e.Tool = std::move(rec->Tool);
    e.Input = rec->Input.value_or("");
    e.Decision = rec->Decision.empty() ? "allow" : std::move(rec->Decision);
    e.Source = rec->Source.empty() ? "fail-open" : std::move(rec->Source);
    e.Client = std::move(rec->Client);
    e.RuleID = std::move(rec->RuleID);
    e.DurationNs = rec->DurationNs;
    e.SessionID = std::move(rec->SessionID);
    e.UserID = std::move(rec->UserID);
    audit->Import(e, rec->Timestamp);
  }
  ::free(buf);
  ::fclose(f);
  ::unlink(path.c_str());
}

}  // namespace

std::string pendingAuditLineFor(const engine::AuditEntry& e, int64_t unix_seconds) {
  std::string line = "{";
  appendText(line, "client", e.Client);
  appendText(line, "decision", e.Decision);
  appendInt(line, "duration_ns", e.DurationNs);
  appendKey(line, "input");
  const std::string_view input = e.Input.empty() ? std::string_view("{}") : std::string_view(e.Input);
  // Compacting keeps the line one line; the bytes inside strings stay as
  // they were. An input that is not JSON is kept as a JSON string.
  if (auto compact = base::json::Compact(input, /*escape_html=*/false)) {
    line += *compact;
  } else {
    base::json::AppendQuoted(line, input);
  }
  appendText(line, "rule_id", e.RuleID);
  appendText(line, "session_id", e.SessionID);
  appendText(line, "source", e.Source);
  appendInt(line, "timestamp", unix_seconds);
  appendText(line, "tool", e.Tool);
  appendText(line, "user_id", e.UserID);
  line += "}\n";
  return line;
}

base::Status appendPendingAudit(const std::string& path, std::string_view line) {
  ORV_RETURN_IF_ERROR(base::MkdirAll(base::DirName(path), 0755));
  return base::AppendFile(path, line, 0600);
}

void Daemon::drainPendingAudit() {
  const std::string path = config::PendingAuditPath();
  const std::string importing = path + std::string(kPendingAuditImportingSuffix);
  // An import that a crash cut short left its file: its rows come back. Some
  // may then be stored twice, which beats losing the others.
  importPendingAuditFile(importing, audit_.get());
  // Moved aside first, so that rows the writer sets aside while the import
  // runs start a new file for the next start instead of joining this one.
  if (::rename(path.c_str(), importing.c_str()) == 0) importPendingAuditFile(importing, audit_.get());
}

}  // namespace orv::daemon::detail
