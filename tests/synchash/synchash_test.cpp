/*
 * Checks the sync-source hash that Compute derives from the rule files committed under the policy
 * root of a git repository. A result is the prefix orv-sync-source-v1-sha256: followed by 64 hex
 * digits, while Marker renders each failure as orv-sync-error:, a code and a detail. Tests build
 * real repositories through the git helper and Repo, and compare the value with a Python
 * computation of the same framing. Failure cases cover the tree, the corpus, the repository and
 * the deadline. Case folding, environment sanitizing, the batch blob reader driven by shell
 * scripts, and computeWithDependencies with injected commands are tested directly through the
 * detail helpers.
 */
#include "synchash/synchash.h"

#include <unistd.h>

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/proc.h"
#include "base/text.h"
#include "synchash/internal/synchash_internal.h"
#include "testing/testing.h"

namespace orv::synchash {
namespace {

using ::testing::StartsWith;

// kRule and kRule2 are valid rules with the distinct IDs r1 and r2; kAmbient holds only an AMBIENT
// rule.
constexpr char kRule[] =
    "rule r1 {\n  DENY execution\n  IF command CONTAINS \"rm -rf\"\n  MESSAGE \"no\"\n}\n";
constexpr char kRule2[] =
    "rule r2 {\n  ALLOW read\n  IF path CONTAINS \"docs\"\n  MESSAGE \"fine\"\n}\n";
constexpr char kAmbient[] = "rule k1 {\n  AMBIENT\n  MESSAGE \"m\"\n  CONTEXT \"c\"\n}\n";

std::string git(const std::string& dir, std::vector<std::string> args) {
  base::RunOptions o;
  // A fixed identity, no CRLF conversion so that committed bytes are exactly those written, and no
  // commit signing; -C runs git in dir. A failure is recorded and yields empty output.
  o.argv = {"git", "-c", "user.name=t", "-c", "user.email=t@example.invalid", "-c", "core.autocrlf=false",
            "-c", "commit.gpgsign=false", "-C", dir};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeout = std::chrono::seconds(30);
  auto r = base::RunProcess(o);
  EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error().message());
  return r ? r->out : "";
}

// A fresh repository in its own temporary folder.
class Repo {
 public:
  Repo() { git(dir_.path(), {"init", "-q"}); }
  const std::string& path() const { return dir_.path(); }
  void Write(const std::string& rel, const std::string& content) const { dir_.Write(rel, content); }
  void Link(const std::string& rel, const std::string& target) const {
    (void)base::MkdirAll(base::DirName(dir_.Sub(rel)));
    ASSERT_EQ(::symlink(target.c_str(), dir_.Sub(rel).c_str()), 0);
  }
  void Commit() const {
    // add -A stages new and removed files alike; --allow-empty lets the commit succeed when
    // nothing changed.
    git(path(), {"add", "-A"});
    git(path(), {"commit", "-q", "--allow-empty", "-m", "c"});
  }

 private:
  testing::TempDir dir_;
};

// Uses the default call context, and an error becomes its marker, so tests compare one string
// either way.
std::string compute(const std::string& dir) {
  auto h = Compute({}, dir);
  return h ? *h : Marker(h.error());
}

// The framing written out again in Python, as a check from outside.
std::string pythonHash(const std::map<std::string, std::string>& files) {
  if (base::LookPath("python3").empty()) return "";
  std::string script =
      "import hashlib,struct,sys,json\n"
      "files=json.load(sys.stdin)\n"
      "h=hashlib.sha256()\n"
      "def frame(t,d):\n"
      "    h.update(bytes([t])+struct.pack('>Q',len(d))+d)\n"
      "frame(1,b'com.brindlecot.orv.allowlist.sync-source')\n"
      "frame(2,struct.pack('>I',1))\n"
      "frame(3,struct.pack('>Q',len(files)))\n"
      "for p in sorted(files, key=lambda s: s.encode()):\n"
      "    frame(0x10,p.encode())\n"
      "    frame(0x11,files[p].replace('\\r\\n','\\n').encode())\n"
      "print('orv-sync-source-v1-sha256:'+h.hexdigest(),end='')\n";
  // The JSON is built by hand, escaping only newline, CR, quote and backslash, so contents must
  // hold no other control characters.
  std::string json = "{";
  for (const auto& [p, c] : files) {
    if (json.size() > 1) json += ",";
    json += "\"" + p + "\":\"";
    for (char ch : c) {
      if (ch == '\n') json += "\\n";
      else if (ch == '\r') json += "\\r";
      else if (ch == '"') json += "\\\"";
      else if (ch == '\\') json += "\\\\";
      else json.push_back(ch);
    }
    json += "\"";
  }
  json += "}";
  base::RunOptions o;
  o.argv = {"python3", "-c", script};
  o.stdin_data = json;
  o.timeout = std::chrono::seconds(30);
  auto r = base::RunProcess(o);
  EXPECT_TRUE(r && r->exit_code == 0);
  return r ? r->out : "";
}

TEST(SyncHash, MatchesAnIndependentComputation) {
  testing::TestHome home;
  Repo repo;
  const std::map<std::string, std::string> hashed = {
      {".brindlecot/rules/b.rules", kRule},
      {".brindlecot/rules/sub/autopilot.rules", kRule2},
  };
  // autopilot.rules directly in the root is left out while sub/autopilot.rules is hashed;
  // README.md is checked but not hashed, and outside.rules lies outside the root.
  for (const auto& [p, c] : hashed) repo.Write(p, c);
  repo.Write(".brindlecot/rules/autopilot.rules", kAmbient);  // never hashed
  repo.Write(".brindlecot/rules/README.md", "notes");         // validated, not hashed
  repo.Write("outside.rules", kRule);
  repo.Commit();

  const std::string got = compute(repo.path());
  ASSERT_THAT(got, StartsWith("orv-sync-source-v1-sha256:"));
  // 26 characters of prefix plus 64 hex digits.
  EXPECT_EQ(got.size(), 26u + 64u);
  const std::string want = pythonHash(hashed);
  // Everything checked above still runs when python3 is missing.
  if (want.empty()) GTEST_SKIP() << "python3 not available";
  EXPECT_EQ(got, want);

  // From a sub folder of the checkout: the same value.
  EXPECT_EQ(compute(repo.path() + "/.brindlecot"), got);
}

TEST(SyncHash, DependsOnlyOnCommittedPathsAndNormalizedContent) {
  testing::TestHome home;
  Repo lf, crlf;
  const std::string two = std::string(kRule) + "\n" + kRule2;
  lf.Write(".brindlecot/rules/a.rules", two);
  lf.Commit();
  // The same text with CRLF endings, committed unchanged because autocrlf is off.
  crlf.Write(".brindlecot/rules/a.rules", base::ReplaceAll(two, "\n", "\r\n"));
  crlf.Commit();
  const std::string h = compute(lf.path());
  ASSERT_THAT(h, StartsWith("orv-sync-source-v1-sha256:"));
  EXPECT_EQ(compute(crlf.path()), h) << "CRLF re-commit must not change the value";

  // Uncommitted edits and untracked files are not read.
  lf.Write(".brindlecot/rules/a.rules", kRule);
  lf.Write(".brindlecot/rules/new.rules", kRule2);
  // Only the committed tree is read.
  EXPECT_EQ(compute(lf.path()), h);

  // A git folder or work tree set in the environment does not redirect git.
  {
    testing::ScopedEnv gd("GIT_DIR", crlf.path() + "/nowhere");
    testing::ScopedEnv gw("GIT_WORK_TREE", "/");
    EXPECT_EQ(compute(lf.path()), h);
  }

  // A lone CR is content (also at the very end); so is the path.
  Repo cr, nocr;
  // Only a CR followed by LF is normalized: a\rb keeps its CR, and so does the CR that ends the
  // file.
  cr.Write(".brindlecot/rules/a.rules", two + "# a\rb\n#\r");
  cr.Commit();
  nocr.Write(".brindlecot/rules/a.rules", two + "# ab\n#");
  nocr.Commit();
  const std::string with_cr = compute(cr.path());
  EXPECT_THAT(with_cr, StartsWith("orv-sync-source-v1-sha256:"));
  EXPECT_NE(with_cr, compute(nocr.path()));
  EXPECT_EQ(with_cr, pythonHash({{".brindlecot/rules/a.rules", two + "# a\rb\n#\r"}}));
  // The same content under another name gives another value.
  Repo renamed;
  renamed.Write(".brindlecot/rules/b.rules", two);
  renamed.Commit();
  EXPECT_NE(compute(renamed.path()), h);
  // Committing a file that is not a rule file leaves the value unchanged.
  renamed.Write(".brindlecot/rules/notes.txt", "x");
  const std::string before = compute(renamed.path());
  renamed.Commit();
  EXPECT_EQ(compute(renamed.path()), before);
}

// Each case gets a fresh repository, its setup and one commit.
TEST(SyncHash, FailuresCarryTheirMarkers) {
  testing::TestHome home;
  struct Case {
    const char* name;
    std::function<void(Repo&)> setup;
    std::string marker;
  } cases[] = {
      {"no policy root", [](Repo& r) { r.Write("README", "x"); },
       "orv-sync-error:missing_root: committed policy root is missing"},
      {"root is a file", [](Repo& r) { r.Write(".brindlecot/rules", kRule); },
       "orv-sync-error:unsafe_entry: policy root is not a regular Git tree"},
      {"root is a link", [](Repo& r) { r.Link(".brindlecot/rules", "/tmp"); },
       "orv-sync-error:unsafe_entry: policy root is not a regular Git tree"},
      {"link under the root",
       [](Repo& r) {
         // A link beneath the root is refused even when it points at a rule file beside it.
         r.Write(".brindlecot/rules/a.rules", kRule);
         r.Link(".brindlecot/rules/b.rules", "a.rules");
       },
       "orv-sync-error:unsafe_entry: policy tree contains a non-regular entry"},
      {"duplicate id",
       [](Repo& r) {
         // The same rule in two files repeats the ID r1.
         r.Write(".brindlecot/rules/a.rules", kRule);
         r.Write(".brindlecot/rules/b.rules", kRule);
       },
       "orv-sync-error:duplicate_id: policy corpus contains a duplicate rule ID"},
      {"case-fold twin",
       [](Repo& r) {
         // The two names differ only in letter case.
         r.Write(".brindlecot/rules/Rules.rules", kRule);
         r.Write(".brindlecot/rules/rules.RULES", kRule2);
       },
       "orv-sync-error:duplicate_path: policy tree contains a Unicode case-fold collision"},
      {"Kelvin sign twin of k",
       [](Repo& r) {
         // k.rules keeps the corpus valid; the collision is between K.txt and the Kelvin sign
         // name, which fold together though neither is a rule file.
         r.Write(".brindlecot/rules/k.rules", kRule);
         r.Write(".brindlecot/rules/\xE2\x84\xAA.txt", "x");
         r.Write(".brindlecot/rules/K.txt", "y");
       },
       "orv-sync-error:duplicate_path: policy tree contains a Unicode case-fold collision"},
      {"no rule sources", [](Repo& r) { r.Write(".brindlecot/rules/notes.md", "x"); },
       "orv-sync-error:empty_corpus: committed policy corpus has no rule sources"},
      {"only ambient rules", [](Repo& r) { r.Write(".brindlecot/rules/k.rules", kAmbient); },
       "orv-sync-error:empty_corpus: policy corpus has no non-ambient gating rules"},
      {"strict syntax", [](Repo& r) { r.Write(".brindlecot/rules/a.rules", "rule r {\n  MESSAGE \"x\"\n"); },
       "orv-sync-error:invalid_syntax: policy source failed strict syntax validation"},
      {"not UTF-8", [](Repo& r) { r.Write(".brindlecot/rules/a.rules", std::string(kRule) + "# \xff\n"); },
       "orv-sync-error:invalid_utf8: policy source is not valid UTF-8"},
      {"file over 8 MiB",
       [](Repo& r) {
         r.Write(".brindlecot/rules/a.rules", kRule);
         // 8388609 is one byte over 8 MiB (8 × 1048576 = 8388608).
         r.Write(".brindlecot/rules/big.rules", std::string(8388609, '#'));
       },
       "orv-sync-error:size_limit: policy source exceeds the per-file limit"},
      {"partial clone",
       [](Repo& r) {
         r.Write(".brindlecot/rules/a.rules", kRule);
         // Setting extensions.partialClone, or a promisor remote in the next case, is enough to
         // refuse the repository.
         git(r.path(), {"config", "extensions.partialClone", "origin"});
       },
       "orv-sync-error:partial_clone_unsupported: partial or promisor repositories are unsupported"},
      {"promisor remote",
       [](Repo& r) {
         r.Write(".brindlecot/rules/a.rules", kRule);
         git(r.path(), {"config", "remote.origin.promisor", "true"});
       },
       "orv-sync-error:partial_clone_unsupported: partial or promisor repositories are unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Repo r;
    c.setup(r);
    r.Commit();
    EXPECT_EQ(compute(r.path()), c.marker);
  }

  // A repository with no commit has a root but no commit to capture; a plain folder or a missing
  // path has no root at all.
  Repo empty;
  EXPECT_EQ(compute(empty.path()), "orv-sync-error:repository_unavailable: repository commit could not be captured");
  testing::TempDir plain;
  EXPECT_EQ(compute(plain.path()), "orv-sync-error:repository_unavailable: repository root could not be resolved");
  EXPECT_EQ(compute(plain.Sub("missing")),
            "orv-sync-error:repository_unavailable: repository root could not be resolved");
  {
    // PATH naming an empty folder leaves git unfound.
    testing::ScopedEnv path("PATH", plain.path());
    EXPECT_EQ(compute(plain.path()), "orv-sync-error:git_unavailable: Git executable was not found");
  }
  // A deadline of now times out at the first step, root resolution, and the marker pairs the
  // timeout code with that step's detail.
  auto late = Compute({std::chrono::steady_clock::now(), nullptr}, plain.path());
  ASSERT_FALSE(late);
  EXPECT_EQ(Marker(late.error()), "orv-sync-error:timeout: repository root could not be resolved");
}

TEST(SyncHash, MarkerFindsTheSyncFailureInAChain) {
  // Marker finds a sync error through a wrapping layer, and AsSyncError gives back its code and
  // detail; an error that is no sync error becomes the generic exec_error marker. With an empty
  // detail, Text leaves off the colon and the detail.
  base::Error inner = Error{"duplicate_id", "policy corpus contains a duplicate rule ID"}.ToError();
  base::Error wrapped = base::Wrap(inner, "allowlist hash");
  EXPECT_EQ(Marker(wrapped), "orv-sync-error:duplicate_id: policy corpus contains a duplicate rule ID");
  auto back = AsSyncError(wrapped);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Code, "duplicate_id");
  EXPECT_EQ(back->Detail, "policy corpus contains a duplicate rule ID");
  EXPECT_EQ(Marker(base::Error("disk on fire")), "orv-sync-error:exec_error: sync source probe failed");
  EXPECT_EQ((Error{"timeout", ""}.Text()), "orv-sync-error:timeout");
}

TEST(SyncHash, FoldKeysJoinSimpleCaseFoldingOrbits) {
  using detail::simpleFoldKey;
  // Keys use simple case folding, one character to one: the Kelvin sign and long s join k and s,
  // the sigma and sharp s forms join, and pairs that need full folding stay apart. The key takes
  // the upper-case form, so k becomes K.
  EXPECT_EQ(simpleFoldKey("abc"), simpleFoldKey("ABC"));
  EXPECT_EQ(simpleFoldKey("k"), simpleFoldKey("\xE2\x84\xAA"));  // KELVIN SIGN
  EXPECT_EQ(simpleFoldKey("s"), simpleFoldKey("\xC5\xBF"));      // LONG S
  EXPECT_EQ(simpleFoldKey("\xCF\x82"), simpleFoldKey("\xCE\xA3"));  // final sigma, capital sigma
  EXPECT_EQ(simpleFoldKey("\xC3\x9F"), simpleFoldKey("\xE1\xBA\x9E"));  // sharp s, capital sharp s
  EXPECT_NE(simpleFoldKey("\xC3\x9F"), simpleFoldKey("ss"));  // full folding is not used
  EXPECT_NE(simpleFoldKey("\xC4\xB0"), simpleFoldKey("i"));   // dotted capital I folds only fully
  EXPECT_EQ(simpleFoldKey("k"), "K");
}

TEST(SyncHash, SanitizedEnvironmentDropsGitVariables) {
  // GIT_ variables are dropped in any letter case, and LC_ALL in any case is replaced by LC_ALL=C
  // at the end; the kept variables stay in order, and four git settings are appended before
  // LC_ALL=C.
  auto env = detail::sanitizedGitEnvironment({"HOME=/h", "GIT_DIR=/x", "git_work_tree=/y", "Lc_All=de", "LANG=C"});
  EXPECT_EQ(env, (std::vector<std::string>{"HOME=/h", "LANG=C", "GIT_NO_REPLACE_OBJECTS=1", "GIT_NO_LAZY_FETCH=1",
                                           "GIT_TERMINAL_PROMPT=0", "GIT_OPTIONAL_LOCKS=0", "LC_ALL=C"}));
}

// The object reader against a stand-in that answers wrongly.
TEST(SyncHash, BlobReaderRefusesBadAnswers) {
  // One tree entry, a 3-byte blob with a 40-digit id; each script reads the request line and
  // answers as git's batch reader would, with id, type and size, then the body, then a newline.
  const std::string oid(40, 'a');
  std::vector<detail::treeEntry> entries = {{"100644", "blob", oid, 3, ".brindlecot/rules/a.rules"}};
  detail::CallContext ctx{std::chrono::steady_clock::now() + std::chrono::seconds(10), nullptr};
  struct Case {
    std::string script, marker;
  } cases[] = {
      {"read x; printf '%s blob 3\\na\\r\\n\\n' \"$x\"", ""},
      {"read x; printf '%s missing\\n' \"$x\"", "orv-sync-error:unreadable: Git object header did not match the tree"},
      {"read x; printf '%s blob 4\\nabcd\\n' \"$x\"", "orv-sync-error:unreadable: Git object size did not match the tree"},
      {"read x; printf '%s blob 3\\nabcX' \"$x\"", "orv-sync-error:unreadable: Git object body framing was invalid"},
      {"read x; printf '%s blob 3\\nab' \"$x\"", "orv-sync-error:unreadable: Git object body was truncated"},
      {"read x; printf '%s blob 3\\nabc\\nmore' \"$x\"", "orv-sync-error:unreadable: Git object reader returned extra output"},
      {"read x; printf '%s blob 3\\nabc\\n' \"$x\"; exit 2", "orv-sync-error:exec_error: Git object reader exited unsuccessfully"},
      {"read x; head -c 9000 /dev/zero >&2; printf '%s blob 3\\nabc\\n' \"$x\"",
       "orv-sync-error:size_limit: Git object reader stderr exceeded its limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // The good answer's body is a, CR, LF (raw size 3), which reads back as a\n. The other answers
    // break the header, the size, the closing newline, the length, the trailing output, the exit
    // status or stderr, the last with 9000 bytes of stderr over kStderrLimit.
    auto r = detail::readBlobBatch(ctx, entries, "/bin/sh", "/", {"-c", c.script}, {"PATH=/usr/bin:/bin"},
                                   detail::kStderrLimit);
    if (c.marker.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ((*r)[0].rawSize, 3u);
      EXPECT_EQ((*r)[0].source, "a\n");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(Marker(r.error()), c.marker);
    }
  }
  // A reader that never answers is cut off at the deadline.
  detail::CallContext soon{std::chrono::steady_clock::now() + std::chrono::milliseconds(200), nullptr};
  auto t0 = std::chrono::steady_clock::now();
  // sleep 30 never answers, so the 200 ms deadline must end the read well within 5 s.
  auto r = detail::readBlobBatch(soon, entries, "/bin/sh", "/", {"-c", "sleep 30"}, {"PATH=/usr/bin:/bin"}, 8192);
  ASSERT_FALSE(r);
  EXPECT_EQ(Marker(r.error()), "orv-sync-error:timeout: Git object read timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// The total-size bound, through a stand-in git that lists seventeen 8 MiB files.
TEST(SyncHash, TotalSourceLimitIsCheckedBeforeReading) {
  // Starts from the real dependencies and replaces the git lookup, command runs and blob reading.
  detail::Dependencies deps = detail::RealDependencies();
  std::string listing;
  for (int i = 0; i < 17; ++i) {
    // Seventeen entries of 8388608 bytes each, every one within the per-file limit, total
    // 142606336 bytes; each line is mode, type, id, size, a tab and the path, ended by a NUL.
    listing += "100644 blob " + std::string(40, 'b') + " 8388608\t.brindlecot/rules/f" + std::to_string(i) + ".rules";
    listing.push_back('\0');
  }
  deps.lookPath = [](const std::string&) { return std::string("/usr/bin/git"); };
  // Answers by the arguments: --show-toplevel gives the root, config fails so no partial clone is
  // seen, --verify gives a commit id, ls-tree -r gives the listing, and a plain ls-tree shows the
  // root as a tree. -r is tested before ls-tree, since a recursive listing call would also match
  // ls-tree.
  deps.run = [&](const detail::CallContext&, const detail::BoundedCommand& c) {
    detail::CommandResult r;
    r.exitCode = 0;
    const auto has = [&](std::string_view a) { return std::find(c.args.begin(), c.args.end(), a) != c.args.end(); };
    if (has("--show-toplevel")) r.out = "/repo\n";
    else if (has("config")) r.exitCode = 1;
    else if (has("--verify")) r.out = std::string(40, 'c') + "\n";
    else if (has("-r")) r.out = listing;
    else if (has("ls-tree")) r.out = std::string("040000 tree ") + std::string(40, 'd') + "\t.brindlecot/rules" + '\0';
    return r;
  };
  // read stays false only if the size bound fails before any blob is read.
  bool read = false;
  deps.readBlobs = [&](auto&&...) -> base::Result<std::vector<detail::blobData>> {
    read = true;
    return std::vector<detail::blobData>{};
  };
  auto h = detail::computeWithDependencies({}, "/repo", deps);
  ASSERT_FALSE(h);
  EXPECT_EQ(Marker(h.error()), "orv-sync-error:size_limit: committed policy corpus exceeds the total source limit");
  EXPECT_FALSE(read);
}

}  // namespace
}  // namespace orv::synchash
