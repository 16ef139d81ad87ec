// The guard's audit sink over the store: one "audit_log" row per detected
// change and per user action (tool "ConfigGuard", rule "config-integrity",
// decision "log", source "configguard"). Failures are dropped. Thread-safe
// (the store serialises its writes); the handle is borrowed.
#pragma once

#include <string>
#include <string_view>

#include "configguard/types.h"

namespace orv::db {
class DB;
}

namespace orv::configguard {

class dbAuditSink : public auditSink {
 public:
  explicit dbAuditSink(db::DB* db) : db_(db) {}

  void logAction(std::string_view action, const std::string& path, std::string_view oldHash,
                 std::string_view newHash) override;
  void logConfigGuard(const std::string& path, std::string_view oldHash, std::string_view newHash,
                      std::string_view driftKind, std::string_view severity) override;
  void write(const std::string& path, std::string_view oldHash, std::string_view newHash,
             std::string_view kind, std::string_view severity, std::string_view action);

 private:
  db::DB* db_;
};

// The audit row's input: {"path", "old_hash", "new_hash", "kind", "severity"[, "action"]}.
std::string configGuardInput(const std::string& path, std::string_view oldHash,
                             std::string_view newHash, std::string_view kind,
                             std::string_view severity, std::string_view action);

}  // namespace orv::configguard
