// The journal, the checked writes, the commit and crash recovery, on files
// in a test Codex home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/text.h"
#include "cli/codex/commit.h"
#include "cli/codex/journal.h"
#include "cli/codex/legacy_artifacts.h"
#include "cli/codex/recovery.h"
#include "codex_testing.h"

namespace orv::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Dereferences the result unchecked, so callers only pass paths whose state can be read, present
// or absent.
codexFileState readState(const std::string& p) { return *codexReadFileState(p); }

// Builds a mutation that writes data to path. Before is taken from the file as it is now, and the
// mode is copied, so a 0600 file stays 0600 after the write.
codexFileMutation writeOf(const std::string& path, const std::string& data) {
  codexFileMutation m;
  m.Path = path;
  m.Before = readState(path);
  m.After.Exists = true;
  m.After.Data = data;
  m.After.Mode = m.Before.Mode;
  return m;
}

// Leaves After.Exists at its default, meaning the file is to be removed; the mode is copied so
// only existence differs.
codexFileMutation deleteOf(const std::string& path) {
  codexFileMutation m;
  m.Path = path;
  m.Before = readState(path);
  m.After.Mode = m.Before.Mode;
  return m;
}

// Lists the files in dir named .orv-codex- plus kind, such as replaced- or rollback-; a folder
// that cannot be listed gives an empty list.
std::vector<std::string> sideFiles(const std::string& dir, std::string_view kind) {
  std::vector<std::string> out;
  for (const auto& n : base::ListDir(dir).value_or(std::vector<std::string>{})) {
    if (n.starts_with(".orv-codex-" + std::string(kind))) out.push_back(base::JoinPath(dir, n));
  }
  return out;
}

// Yields <absent> for a file that cannot be read, so a deleted file can be compared as text.
std::string content(const std::string& p) { return base::ReadFile(p).value_or("<absent>"); }

// Feeds hand-built journal JSON to the reader. Cases with an empty error must decode to a present
// journal; the rest must fail with the given message prefix.
TEST(CodexJournal, DecodeAndValidate) {
  codextest::CodexEnv env;
  const std::string dir = env.codexHome();
  // snap is the snapshot of an absent file, and idSnap an existing one with a full identity record
  // and a single link.
  const std::string snap = R"({"exists":false,"data":"","mode":420,"identity":null})";
  const std::string idSnap = R"({"exists":true,"data":"eA==","mode":420,"identity":{"dev":"1","ino":"2","nlink":1,"fileMode":33188}})";
  // Every entry's after snapshot is snap; extra is spliced inside the object to test unknown keys.
  auto entry = [&](const std::string& path, const std::string& stage, const std::string& before,
                   const std::string& prepared = "null", const std::string& extra = "") {
    return R"({"path":")" + path + R"(","before":)" + before + R"(,"after":)" + snap +
           R"(,"stage":")" + stage + R"(","prepared":)" + prepared + R"(,"recoveryPath":null)" +
           extra + "}";
  };
  auto journal = [](const std::string& entries, const std::string& head = R"("version":1,"phase":"applying")") {
    return "{" + head + R"(,"entries":[)" + entries + "]}";
  };
  const std::string p = dir + "/config.toml";
  // A prepared receipt whose temporary path lies inside the Codex home, as the valid applied case
  // needs.
  const std::string prep = R"({"fingerprint":{"dev":"1","ino":"3","mode":33188,"nlink":1,"size":1},"tempPath":")" +
                           dir + R"(/.orv-codex-x","backupPath":null})";
  struct Case {
    const char* name;
    std::string json, error;
  } cases[] = {
      {"valid", journal(entry(p, "applied", idSnap, prep)), ""},
      {"pending without receipt", journal(entry(p, "pending", snap)), ""},
      {"version 2", journal("", R"("version":2,"phase":"applying")"), "invalid Codex transaction journal header"},
      {"unknown phase", journal("", R"("version":1,"phase":"done")"), "invalid Codex transaction journal header"},
      {"unknown key in an entry", journal(entry(p, "pending", snap, "null", R"(,"extra":1)")),
       "parse Codex transaction journal: json: unknown field \"extra\""},
      {"phase twice", R"({"version":1,"phase":"applying","phase":"committed","entries":[]})",
       "parse Codex transaction journal: duplicate JSON key \"phase\""},
      {"phase in two cases", R"({"version":1,"phase":"applying","Phase":"committed","entries":[]})",
       "parse Codex transaction journal: duplicate JSON key \"Phase\""},
      {"keys in another case", R"({"Version":1,"PHASE":"applying","entries":[]})", ""},
      {"relative path", journal(entry("config.toml", "pending", snap)), "invalid Codex transaction journal entry 0"},
      {"applied without receipt", journal(entry(p, "applied", snap)), "entry " + p + " is missing its prepared receipt"},
      {"temporary elsewhere",
       journal(entry(p, "prepared", snap, R"({"fingerprint":null,"tempPath":"/tmp/x","backupPath":null})")),
       "entry " + p + " has an invalid temporary path"},
      {"before without identity", journal(entry(p, "pending", R"({"exists":true,"data":"","mode":420,"identity":null})")),
       "entry " + p + " before snapshot: existing transaction snapshot has no identity"},
      {"two links", journal(entry(p, "pending", base::ReplaceAll(idSnap, "\"nlink\":1", "\"nlink\":2"))),
       "entry " + p + " before snapshot: transaction snapshot link count is not one"},
      {"negative device", journal(entry(p, "pending", base::ReplaceAll(idSnap, "\"dev\":\"1\"", "\"dev\":\"-1\""))),
       "entry " + p + " before snapshot: transaction snapshot device is invalid"},
      {"bad base64", journal(entry(p, "pending", base::ReplaceAll(idSnap, "eA==", "e"))),
       "parse Codex transaction journal: illegal base64 data at input byte "},
  };
  // Each case overwrites the journal file, so the cases stay independent. They show that keys
  // match regardless of case and that a repeated key in any spelling is refused. Unknown keys are
  // refused, and an applied entry needs its prepared receipt.
  for (const auto& c : cases) {
    env.write(codexTransactionJournalPath(), c.json);
    auto j = codexReadTransactionJournal();
    if (c.error.empty()) {
      // Requires both a successful read and a journal that is actually present.
      EXPECT_TRUE(j && *j) << c.name << ": " << (j ? "" : j.error().message());
    } else {
      ASSERT_FALSE(j) << c.name;
      EXPECT_THAT(j.error().message(), StartsWith(c.error)) << c.name;
    }
  }
}

// Creating a journal that names one path twice fails before any journal file is written.
TEST(CodexJournal, CreateRecordAndLock) {
  codextest::CodexEnv env;
  const std::string a = env.write(env.codexHome() + "/a.toml", "");
  auto dup = codexCreateTransactionJournal({writeOf(a, "x"), writeOf(a, "y")});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "duplicate Codex transaction path: " + a);
  EXPECT_FALSE(base::PathExists(codexTransactionJournalPath()));

  // A new journal is in phase applying, with every entry pending and no receipt, and the file is
  // owner-only.
  auto c = codexCreateTransactionJournal({writeOf(a, "x")});
  ASSERT_TRUE(c);
  const std::string first = content(codexTransactionJournalPath());
  EXPECT_THAT(first, StartsWith(R"({"version":1,"phase":"applying","entries":[{"path":")" + a +
                                R"(","before":{"exists":true,"data":"","mode":420,"identity":{"dev":")"));
  EXPECT_THAT(first, HasSubstr(R"("after":{"exists":true,"data":"eA==","mode":420,"identity":null},"stage":"pending","prepared":null,"recoveryPath":null}]})"));
  EXPECT_EQ(codextest::permOf(codexTransactionJournalPath()), 0600u);
  // recordApplied without an earlier recordPrepared is refused and leaves the journal bytes
  // unchanged.
  auto st = (*c)->recordApplied(a);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "cannot apply a Codex journal entry without a prepared receipt");
  EXPECT_EQ(content(codexTransactionJournalPath()), first);
  // Finishing removes the journal file.
  ASSERT_TRUE(codexFinishTransactionJournal());
  EXPECT_FALSE(base::PathExists(codexTransactionJournalPath()));

  // The lock file holds a JSON record with exactly these six keys in this order, a 32-character
  // nonce that the returned lock also carries, and the current pid.
  auto lock = codexAcquireTransactionLock();
  ASSERT_TRUE(lock);
  auto rec = base::json::ParseTree(content(codexTransactionLockPath()));
  ASSERT_TRUE(rec);
  std::vector<std::string> keys;
  for (const auto& [k, v] : rec->Members()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"executable", "nonce", "pid", "started", "version", "workspace"}));
  EXPECT_EQ(rec->Find("nonce")->Text().size(), 32u);
  EXPECT_EQ(rec->Find("nonce")->Text(), lock->nonce);
  EXPECT_EQ(rec->Find("version")->Text(), "1");
  EXPECT_EQ(rec->Find("pid")->Text(), std::to_string(::getpid()));
  ASSERT_TRUE(codexReleaseTransactionLock(*lock));
}

// codexWriteStateWithReceipt is tried on a new file, an existing 0600 file and an absent file to
// delete. The checks compare a state with the receipt and with the desired state.
TEST(CodexCheckedWrite, WritesKeepModeAndBackups) {
  codextest::CodexEnv env;
  const std::string dir = env.codexHome();
  // A new file in a folder that does not exist yet.
  const std::string fresh = dir + "/new/config.toml";
  // Creating a file also creates its missing folder as 0755 and the file as 0644; no backup is
  // made since nothing was replaced.
  auto m = writeOf(fresh, "a = 1\n");
  codexWriteOutcome w = codexWriteStateWithReceipt(fresh, m.After, m.Before);
  ASSERT_FALSE(w.Error) << w.Error->message();
  EXPECT_TRUE(w.Receipt.BackupPath.empty());
  EXPECT_EQ(codextest::permOf(dir + "/new"), 0755u);
  EXPECT_EQ(codextest::permOf(fresh), 0644u);
  // Over an existing 0600 file: the old one stays beside it, the mode stays.
  const std::string p = env.write(dir + "/config.toml", "old\n", 0600);
  m = writeOf(p, "new\n");
  w = codexWriteStateWithReceipt(p, m.After, m.Before);
  ASSERT_FALSE(w.Error) << w.Error->message();
  EXPECT_EQ(content(p), "new\n");
  EXPECT_EQ(codextest::permOf(p), 0600u);
  ASSERT_THAT(w.Receipt.BackupPath, StartsWith(dir + "/.orv-codex-replaced-"));
  EXPECT_EQ(content(w.Receipt.BackupPath), "old\n");
  EXPECT_EQ(codextest::permOf(w.Receipt.BackupPath), 0600u);
  auto now = readState(p);
  // Both the receipt and the desired state match the file now at the path.
  EXPECT_TRUE(codexReceiptMatchesCommitted(w.Receipt, now));
  EXPECT_TRUE(codexStateMatchesDesired(now, m.After));
  // A read-only desired mode against a writable one; a second link.
  codexFileState want = m.After;
  // Only the wanted mode differs from After, so the check fails with a mode message.
  want.Mode = 0444;
  auto st = codexStateMatchesDesired(now, want);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mode=-rw-rw-rw- want -r--r--r--");
  // The second name raises the real link count, and now.Links is set to the same value by hand,
  // since now was read before the link.
  ASSERT_EQ(::link(p.c_str(), (p + ".2").c_str()), 0);
  now.Links = 2;
  st = codexStateMatchesDesired(now, m.After);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "link count=2 want 1");
  // A receipt without identity matches nothing.
  codexWriteReceipt empty;
  empty.Exists = true;
  EXPECT_FALSE(codexReceiptMatchesCommitted(empty, readState(fresh)));
  // Deleting an absent file does nothing.
  w = codexWriteStateWithReceipt(dir + "/none", codexFileState{}, codexFileState{});
  EXPECT_FALSE(w.Error);
  EXPECT_TRUE(w.Receipt.BackupPath.empty());
}

// Rollback restores the original only while the target is still the file the write produced;
// otherwise it leaves the target alone.
TEST(CodexCheckedWrite, RollbackNeverOverwritesAForeignFile) {
  codextest::CodexEnv env;
  const std::string dir = env.codexHome();
  const std::string p = env.write(dir + "/config.toml", "old\n");
  // Writes one mutation and captures the state after the write together with its receipt, the
  // record rollback checks against.
  auto apply = [&](const codexFileMutation& m) {
    codexWriteOutcome w = codexWriteStateWithReceipt(m.Path, m.After, m.Before);
    EXPECT_FALSE(w.Error);
    return codexAppliedMutationState{m, readState(m.Path), w.Receipt};
  };
  // Changed after the commit: left alone.
  auto applied = apply(writeOf(p, "new\n"));
  // Renaming another file over p gives the path a new inode, so it no longer matches the receipt.
  env.write(p + ".tmp", "someone else\n");
  ASSERT_EQ(::rename((p + ".tmp").c_str(), p.c_str()), 0);
  auto st = codexRollbackAppliedMutation(applied);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("diverged before rollback and was not overwritten: "));
  EXPECT_EQ(content(p), "someone else\n");
  // An undisturbed rollback puts the original back, the same file.
  applied = apply(writeOf(p, "mine\n"));
  const auto original = readState(applied.Receipt.BackupPath);
  ASSERT_TRUE(codexRollbackAppliedMutation(applied));
  EXPECT_EQ(content(p), "someone else\n");
  EXPECT_EQ(readState(p).IdentityIno, original.IdentityIno);
  ASSERT_EQ(sideFiles(dir, "rollback-").size(), 1u);
  EXPECT_EQ(content(sideFiles(dir, "rollback-")[0]), "mine\n");
  // Rolling back a created file leaves no file; the written one stays aside.
  const std::string created = dir + "/created.toml";
  applied = apply(writeOf(created, "c\n"));
  ASSERT_TRUE(codexRollbackAppliedMutation(applied));
  EXPECT_FALSE(base::PathExists(created));
  EXPECT_EQ(sideFiles(dir, "rollback-").size(), 2u);
  // A foreign file that replaced ours just before the rollback moved it
  // aside: it goes back to the path, the original stays at a side path.
  applied = apply(writeOf(p, "ours\n"));
  const std::string captured = dir + "/.orv-codex-rollback-race";
  env.write(dir + "/foreign", "theirs\n");
  ASSERT_TRUE(base::RenameNoReplace(dir + "/foreign", captured));
  ASSERT_TRUE(base::RemoveFile(p));
  ASSERT_TRUE(base::RenameNoReplace(applied.Receipt.BackupPath, p));
  // The captured file goes back to p, and the original is moved aside under a rollback-original-
  // name. That path ends the returned message and is recovered as the text after its last space.
  const base::Error err = codexRestoreRacedRollback(captured, applied, readState(captured));
  ASSERT_THAT(err.message(), StartsWith("concurrent target was restored; original rollback artifact retained at " +
                                        dir + "/.orv-codex-rollback-original-"));
  EXPECT_EQ(content(p), "theirs\n");
  EXPECT_EQ(content(err.message().substr(err.message().rfind(' ') + 1)), "someone else\n");
}

// A transaction of three files (replace a 0600 config, create one, delete
// one) stopped after each journal write, as by a crash, then settled.
const int* g_crash_after = nullptr;
// Counts journal writes in the forked child; crashObserver ends the child with exit code 0 right
// after write number *g_crash_after, skipping destructors and every later step.
int g_writes = 0;
void crashObserver(const codexTransactionJournal&) {
  if (++g_writes == *g_crash_after) ::_exit(0);
}

// A crash after write 8 leaves a journal that recovery completes to the committed state; a crash
// after any earlier write is rolled back. Each run gets a fresh env.
TEST(CodexRecovery, CrashAfterEachJournalWriteSettlesToBeforeOrAfter) {
  for (int crashAt = 1; crashAt <= 8; ++crashAt) {
    codextest::CodexEnv env;
    const std::string dir = env.codexHome();
    const std::string a = env.write(dir + "/config.toml", "before a\n", 0600);
    const std::string b = dir + "/b.toml";
    const std::string c = env.write(dir + "/hooks.json", "before c\n");
    const std::vector<codexFileMutation> ms = {writeOf(a, "after a\n"), writeOf(b, "after b\n"),
                                               deleteOf(c)};
    // The commit runs in a forked child so the crash can cut it short, and the parent then
    // recovers. The parent never changes g_writes, so each child starts counting from 0.
    const pid_t child = ::fork();
    if (child == 0) {
      g_crash_after = &crashAt;
      codexSetJournalObserver(crashObserver);
      (void)codexCommitMutations(ms);
      ::_exit(3);  // not reached: the crash comes first
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Status 0 proves the observer ended the child; 3 would mean the commit ran to its end without
    // hitting the crash point.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << crashAt;
    ASSERT_TRUE(base::PathExists(codexTransactionJournalPath())) << crashAt;
    // Recovery has to settle at all-before or all-after, remove the journal and keep a's 0600
    // mode.
    auto st = codexRecoverInterruptedTransaction();
    ASSERT_TRUE(st) << crashAt << ": " << st.error().message();
    EXPECT_FALSE(base::PathExists(codexTransactionJournalPath())) << crashAt;
    const bool committed = crashAt == 8;
    EXPECT_EQ(content(a), committed ? "after a\n" : "before a\n") << crashAt;
    EXPECT_EQ(content(b), committed ? "after b\n" : "<absent>") << crashAt;
    EXPECT_EQ(content(c), committed ? "<absent>" : "before c\n") << crashAt;
    EXPECT_EQ(codextest::permOf(a), 0600u) << crashAt;
    // What the transaction wrote or replaced stays aside, never deleted.
    if (committed) {
      ASSERT_EQ(sideFiles(dir, "replaced-").size(), 1u);
      EXPECT_EQ(content(sideFiles(dir, "replaced-")[0]), "before a\n");
    } else if (crashAt >= 3) {
      std::vector<std::string> held;
      for (const auto& f : sideFiles(dir, "rollback-")) held.push_back(content(f));
      EXPECT_THAT(held, ::testing::Contains("after a\n")) << crashAt;
    }
  }
}

// The child crashes after the third journal write, once the write is recorded as applied, and a is
// then replaced by hand before recovery.
TEST(CodexRecovery, AFileChangedAfterTheCrashIsNeverOverwritten) {
  codextest::CodexEnv env;
  const std::string dir = env.codexHome();
  const std::string a = env.write(dir + "/config.toml", "before\n");
  const std::vector<codexFileMutation> ms = {writeOf(a, "after\n")};
  const int crashAt = 3;  // after the write was recorded as applied
  const pid_t child = ::fork();
  if (child == 0) {
    g_crash_after = &crashAt;
    g_writes = 0;
    codexSetJournalObserver(crashObserver);
    (void)codexCommitMutations(ms);
    ::_exit(3);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  env.write(dir + "/x", "edited by hand\n");
  ASSERT_EQ(::rename((dir + "/x").c_str(), a.c_str()), 0);
  // Recovery refuses to roll back over a file it did not write, so the hand edit and the journal
  // both stay.
  auto st = codexRecoverInterruptedTransaction();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "applied Codex transaction target " + a + " diverged");
  EXPECT_EQ(content(a), "edited by hand\n");
  EXPECT_TRUE(base::PathExists(codexTransactionJournalPath()));
  // Until it is settled, nothing else commits.
  st = codexCommitMutations({writeOf(a, "more\n")});
  ASSERT_FALSE(st);
  EXPECT_EQ(content(a), "edited by hand\n");
}

// Recovery is driven from journals built by hand, covering pending, prepared and committed
// entries.
TEST(CodexRecovery, JournalStates) {
  codextest::CodexEnv env;
  const std::string dir = env.codexHome();
  const std::string a = env.write(dir + "/config.toml", "before\n");
  // All pending and unchanged: deleted, nothing touched.
  auto c = codexCreateTransactionJournal({writeOf(a, "after\n")});
  ASSERT_TRUE(c);
  const auto ino = readState(a).IdentityIno;
  ASSERT_TRUE(codexRecoverInterruptedTransaction());
  EXPECT_FALSE(base::PathExists(codexTransactionJournalPath()));
  EXPECT_EQ(readState(a).IdentityIno, ino);
  // A pending target edited since: refused, journal kept.
  c = codexCreateTransactionJournal({writeOf(a, "after\n")});
  env.write(a, "edited\n");
  auto st = codexRecoverInterruptedTransaction();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "pending Codex transaction target " + a + " diverged");
  ASSERT_TRUE(codexFinishTransactionJournal());

  // A replacement stopped between its two moves: the original at the
  // backup name, the prepared file at its temporary name, the target empty.
  auto m = writeOf(a, "after\n");
  c = codexCreateTransactionJournal({m});
  ASSERT_TRUE(c);
  const std::string tmp = env.write(dir + "/.orv-codex-prep", "after\n");
  codexWriteReceipt r;
  r.Exists = true;
  const auto tmpState = readState(tmp);
  r.IdentityDev = tmpState.IdentityDev;
  r.IdentityIno = tmpState.IdentityIno;
  r.Mode = tmpState.FileMode;
  r.Links = 1;
  r.Size = 6;
  r.BackupPath = dir + "/.orv-codex-replaced-x";
  ASSERT_TRUE((*c)->recordPrepared(a, tmp, r));
  // Moving a to the backup name empties the target path; recovery moves the original back and
  // leaves the prepared file at its temporary name.
  ASSERT_TRUE(base::RenameNoReplace(a, r.BackupPath));
  ASSERT_TRUE(codexRecoverInterruptedTransaction());
  EXPECT_EQ(content(a), "edited\n");
  EXPECT_EQ(content(tmp), "after\n");
  EXPECT_FALSE(base::PathExists(codexTransactionJournalPath()));

  // Committed, with its backup replaced by other content: refused.
  m = writeOf(a, "after\n");
  ASSERT_TRUE(codexCommitMutations({m}));
  auto backups = sideFiles(dir, "replaced-");
  c = codexCreateTransactionJournal({m});
  codexWriteReceipt committed;
  committed.BackupPath = backups.back();
  committed.Exists = true;
  committed.IdentityDev = "1";
  committed.IdentityIno = "1";
  committed.Links = 1;
  ASSERT_TRUE((*c)->recordPrepared(a, "", committed));
  (*c)->journal.Phase = "committed";
  ASSERT_TRUE((*c)->persist());
  // Once the backup holds other content, recovery will not treat it as its own; after the backup
  // is removed, recovery finishes and drops the journal.
  env.write(backups.back(), "tampered\n");
  st = codexRecoverInterruptedTransaction();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "committed Codex recovery artifact " + backups.back() + " is not owned");
  ASSERT_TRUE(base::RemoveFile(backups.back()));
  ASSERT_TRUE(codexRecoverInterruptedTransaction());
  EXPECT_FALSE(base::PathExists(codexTransactionJournalPath()));
}

// Covers commits that change nothing, a commit blocked by a held lock, and a commit whose second
// target changed after it was read.
TEST(CodexCommit, NoOpsAndDivergence) {
  codextest::CodexEnv env;
  const std::string dir = env.codexHome();
  const std::string a = env.write(dir + "/config.toml", "a\n");
  const std::string b = env.write(env.project() + "/.codex/config.toml", "b\n");
  // Changing nothing takes no lock: another holder does not matter.
  auto held = codexAcquireTransactionLock();
  ASSERT_TRUE(held);
  // This mutation writes the bytes already there, so it succeeds although the lock is held; a real
  // change fails on the lock with the long access message.
  EXPECT_TRUE(codexCommitMutations({writeOf(a, "a\n")}));
  auto st = codexCommitMutations({writeOf(a, "x\n")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "orv could not access " + codexTransactionLockPath() +
                ": Codex config transaction is already active — check that this path exists, is "
                "writable (not on a read-only mount, correct file/directory ownership and "
                "permissions), and has free disk space, then re-run `orv init`; to use a "
                "different Codex config location, set CODEX_HOME to a writable directory");
  ASSERT_TRUE(codexReleaseTransactionLock(*held));
  // The second file edited after it was read: the first is rolled back.
  auto ma = writeOf(a, "new a\n");
  auto mb = writeOf(b, "new b\n");
  env.write(b, "edited b\n");
  st = codexCommitMutations({ma, mb});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("write " + b + ": prepared file diverged before commit: "));
  EXPECT_THAT(st.error().message(), HasSubstr("(applied changes rolled back)"));
  EXPECT_EQ(content(a), "a\n");
  EXPECT_EQ(content(b), "edited b\n");
  // Nothing is left to settle, so nothing blocks the next transaction.
  EXPECT_FALSE(base::PathExists(codexTransactionJournalPath()));
  st = codexCommitMutations({writeOf(a, "newer a\n")});
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(content(a), "newer a\n");
  EXPECT_FALSE(base::PathExists(codexTransactionJournalPath()));
}

}  // namespace
}  // namespace orv::cli
