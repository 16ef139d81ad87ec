/*
 * Turns configuration-guard events into audit rows in the store. logConfigGuard and logAction
 * shorten both hashes with shortHash and pass them to write, which builds the row with a fresh
 * event id and a JSON input and hands it to the store.
 */
#include "configguard/audit.h"

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/time.h"
#include "configguard/fileinfo.h"
#include "configguard/watcher.h"
#include "db/db.h"

namespace orv::configguard {

// Builds an 8-4-4-4-12 hex id from 16 random bytes, setting the version nibble of byte 6 to 4 and
// the top two bits of byte 8 to 10 as in a version-4 UUID. When no random bytes are available, it
// falls back to "cg-" followed by the current time in nanoseconds, in hex.
std::string newEventID() {
  auto b = base::TryRandomBytes(16);
  if (!b) return fmt::format("cg-{:x}", base::UnixNanos(base::Now()));
  std::string& r = *b;
  r[6] = static_cast<char>((static_cast<uint8_t>(r[6]) & 0x0f) | 0x40);
  r[8] = static_cast<char>((static_cast<uint8_t>(r[8]) & 0x3f) | 0x80);
  std::string hex = base::HexEncode(r);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string configGuardInput(const std::string& path, std::string_view oldHash,
                             std::string_view newHash, std::string_view kind,
                             std::string_view severity, std::string_view action) {
  base::json::OrderedJson in = base::json::OrderedJson::object();
  in["path"] = path;
  in["old_hash"] = std::string(oldHash);
  in["new_hash"] = std::string(newHash);
  in["kind"] = std::string(kind);
  in["severity"] = std::string(severity);
  // The action key appears only for user actions; detected drift passes an empty action, so the
  // key is omitted.
  if (!action.empty()) in["action"] = std::string(action);
  return base::json::Write(in);
}

void dbAuditSink::write(const std::string& path, std::string_view oldHash,
                        std::string_view newHash, std::string_view kind,
                        std::string_view severity, std::string_view action) {
  // With no store or no open database the event is dropped silently, and any error from LogAudit
  // is dropped as well.
  if (!db_ || !db_->SQLDB()) return;
  db::AuditEntry e;
  e.ID = newEventID();
  e.Tool = "ConfigGuard";
  e.Input = configGuardInput(path, oldHash, newHash, kind, severity, action);
  e.RuleID = "config-integrity";
  e.Decision = "log";
  e.Timestamp = base::UnixSeconds(base::Now());
  e.Source = "configguard";
  (void)db_->LogAudit(e);
}

void dbAuditSink::logConfigGuard(const std::string& path, std::string_view oldHash,
                                 std::string_view newHash, std::string_view driftKind,
                                 std::string_view severity) {
  write(path, shortHash(oldHash), shortHash(newHash), driftKind, severity, "");
}

void dbAuditSink::logAction(std::string_view action, const std::string& path,
                            std::string_view oldHash, std::string_view newHash) {
  // A user action is recorded with the action as its kind and with info severity, so the action
  // text appears twice in the input.
  write(path, shortHash(oldHash), shortHash(newHash), action, kSeverityInfo, action);
}

}  // namespace orv::configguard
