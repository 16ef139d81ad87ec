// The Codex transaction journal and lock, both in the Codex home folder.
// The journal records, before anything is touched, every file's picture
// before and after the change and then, file by file, how far it went, so a
// crash is settled by the next run; every write of it is a whole new 0600
// file published by an atomic, synced rename. The lock admits one
// transaction at a time across processes and never waits. The active
// journal is one process-wide slot: one transaction at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "cli/codex/checked_write.h"

namespace orv::cli {

struct codexJournalIdentity {
  std::string Dev;
  std::string Ino;
  uint64_t Nlink = 0;
  uint32_t FileMode = 0;
};

struct codexJournalSnapshot {
  bool Exists = false;
  std::string Data;
  uint32_t Mode = 0;
  std::optional<codexJournalIdentity> Identity;
};

struct codexJournalFingerprint {
  std::string Dev;
  std::string Ino;
  uint32_t Mode = 0;
  uint64_t Nlink = 0;
  int64_t Size = 0;
};

struct codexJournalPrepared {
  std::optional<codexJournalFingerprint> Fingerprint;
  std::string TempPath;
  std::optional<std::string> BackupPath;
};

struct codexJournalEntry {
  std::string Path;
  codexJournalSnapshot Before;
  codexJournalSnapshot After;
  std::string Stage;
  std::optional<codexJournalPrepared> Prepared;
  std::optional<std::string> RecoveryPath;
};

struct codexTransactionJournal {
  int64_t Version = 1;
  std::string Phase = "applying";
  std::vector<codexJournalEntry> Entries;
};

codexJournalSnapshot codexSnapshotFromState(const codexFileState& s);
codexFileState codexStateFromSnapshot(const codexJournalSnapshot& s);
codexJournalPrepared codexPreparedFromReceipt(const std::string& tempPath,
                                              const codexWriteReceipt& r);
codexWriteReceipt codexReceiptFromPrepared(const codexJournalPrepared& p);

std::string codexTransactionJournalPath();
std::string codexTransactionLockPath();

class codexJournalController {
 public:
  explicit codexJournalController(codexTransactionJournal j) : journal(std::move(j)) {}
  [[nodiscard]] base::Result<codexJournalEntry*> entry(const std::string& path);
  [[nodiscard]] base::Status persist();
  [[nodiscard]] base::Status recordPrepared(const std::string& path, const std::string& tempPath,
                                            const codexWriteReceipt& receipt);
  [[nodiscard]] base::Status recordApplied(const std::string& path);
  [[nodiscard]] base::Status recordRollbackPrepared(const std::string& path,
                                                    const std::string& recoveryPath);
  [[nodiscard]] base::Status recordRolledBack(const std::string& path);

  codexTransactionJournal journal;
};

// The slot the checked writes record into; null when no transaction runs.
codexJournalController*& codexActiveJournal();
// Fills the slot for a scope and puts the previous content back.
class codexActiveJournalScope {
 public:
  explicit codexActiveJournalScope(codexJournalController* c)
      : previous_(codexActiveJournal()) {
    codexActiveJournal() = c;
  }
  ~codexActiveJournalScope() { codexActiveJournal() = previous_; }
  codexActiveJournalScope(const codexActiveJournalScope&) = delete;
  codexActiveJournalScope& operator=(const codexActiveJournalScope&) = delete;

 private:
  codexJournalController* previous_;
};

[[nodiscard]] base::Result<std::unique_ptr<codexJournalController>> codexCreateTransactionJournal(
    const std::vector<codexFileMutation>& mutations);
std::string codexEncodeTransactionJournal(const codexTransactionJournal& j);
[[nodiscard]] base::Status codexPersistJournalBytes(const std::string& bytes);
[[nodiscard]] base::Result<std::optional<codexTransactionJournal>> codexReadTransactionJournal();
[[nodiscard]] base::Result<codexTransactionJournal> codexDecodeTransactionJournal(
    const std::string& bytes);
[[nodiscard]] base::Status codexValidateTransactionJournal(const codexTransactionJournal& j);
[[nodiscard]] base::Status codexValidateJournalSnapshot(const codexJournalSnapshot& s,
                                                        bool identityRequired);
[[nodiscard]] base::Status codexFinishTransactionJournal();

struct codexTransactionLock {
  base::Fd file;
  std::string nonce;
};
[[nodiscard]] base::Result<codexTransactionLock> codexAcquireTransactionLock();
[[nodiscard]] base::Status codexReleaseTransactionLock(codexTransactionLock& lock);

// Test hook: called after each journal publish with the journal just
// written; a test stops a transaction there to simulate a crash.
using codexJournalObserver = void (*)(const codexTransactionJournal&);
void codexSetJournalObserver(codexJournalObserver observer);

}  // namespace orv::cli
