// The standalone update in process: an install folder with a stand-in
// executable, a release server on loopback, the scratch folder under a
// TMPDIR of the test's own.
#include "cli/update/standalone.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/root.h"
#include "cli/update/update_testing.h"

namespace orv::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::TarEntry;
using updatetest::ArchiveName;
using updatetest::OrvScript;
using updatetest::ReleaseServer;

constexpr char kRunning[] = "1.0.0";
constexpr char kWanted[] = "2.0.0";

// Fixture for in-process standalone updates. The env vars point the updater at a loopback release
// server and its public key, and TMPDIR goes to a folder the tests can list. The serve pid path
// names a file that is never written.
class StandaloneUpdate : public ::testing::Test {
 protected:
  // release_ and scratch_ are declared before the ScopedEnv members, so url(), PublicKeyHex() and
  // path() are ready when the environment is set here.
  StandaloneUpdate()
      : url_("ORV_RELEASE_URL", release_.url()),
        key_("ORV_RELEASE_PUBKEY", release_.PublicKeyHex()),
        tmpdir_("TMPDIR", scratch_.path()),
        pidfile_("ORV_SERVE_PID_PATH", home_.dir().Sub("no-serve.pid")) {
    exe_ = updatetest::WriteExecutable(home_.dir().Sub(".local/bin/orv"), OrvScript(kRunning));
  }

  // Keeps the captured stdout and stderr in members, so assertions made after the fixture context
  // is gone can still read them.
  base::Status run(const std::string& version = kWanted) {
    updatetest::ContextFixture f(exe_, kRunning);
    base::Status st = updateStandalone(f.ctx, version, false);
    out_ = f.out.str();
    err_ = f.err.str();
    return st;
  }
  // An empty listing means the update removed every scratch folder it made under TMPDIR.
  std::vector<std::string> scratchLeft() const { return *base::ListDir(scratch_.path()); }
  std::string folder() const { return base::DirName(exe_); }

  testing::TestHome home_;
  testing::TempDir scratch_;
  ReleaseServer release_;
  testing::ScopedEnv url_, key_, tmpdir_, pidfile_;
  std::string exe_;
  std::string out_, err_;
};

TEST_F(StandaloneUpdate, ReplacesTheExecutableKeepsThePreviousAndRecordsTheRollbackPoint) {
  release_.Publish(kWanted, {{.name = "orv", .content = OrvScript(kWanted), .mode = 0755},
                             {.name = "public/index.html", .content = "new"}});
  // A file the new archive does not carry; the public folder must be replaced, not merged, so this
  // file has to disappear.
  ASSERT_TRUE(base::MkdirAll(folder() + "/public"));
  base::WriteFile(folder() + "/public/stale.html", "old").value();
  // Left-overs of an earlier update go; another program's files stay.
  base::WriteFile(folder() + "/orv.old-12345", "x").value();
  base::WriteFile(folder() + "/orv.new-7", "x").value();
  // Only names of the form orv.old- or orv.new- with an all-digit suffix are swept. tool.old-12345
  // has another program's name and orv.old-12x has a non-digit suffix, so both must survive.
  base::WriteFile(folder() + "/tool.old-12345", "x").value();
  base::WriteFile(folder() + "/orv.old-12x", "x").value();

  ASSERT_TRUE(run()) << err_;
  EXPECT_THAT(
      out_, HasSubstr("Updating orv 1.0.0 → 2.0.0 (standalone install at " + folder() + ")...\n"));
  EXPECT_THAT(out_, HasSubstr("\norv updated to 2.0.0.\n"));
  EXPECT_EQ(*base::ReadFile(exe_), OrvScript(kWanted));
  // The executable keeps the 0755 mode of its archive entry.
  EXPECT_EQ(base::StatPath(exe_).mode & 0777, 0755u);
  EXPECT_EQ(*base::ReadFile(exe_ + ".prev"), OrvScript(kRunning));
  EXPECT_EQ(*base::ReadFile(folder() + "/public/index.html"), "new");
  EXPECT_FALSE(base::PathExists(folder() + "/public/stale.html"));
  auto left = *base::ListDir(folder());
  // The exact listing proves that orv.old-12345 and orv.new-7 were swept and nothing else was
  // added beside orv.prev.
  EXPECT_THAT(left, ::testing::UnorderedElementsAre("orv", "orv.prev", "public", "tool.old-12345",
                                                    "orv.old-12x"));
  EXPECT_THAT(scratchLeft(), IsEmpty());

  auto state = base::json::Parse(*base::ReadFile(home_.dir().Sub(".brindlecot/rollback.json")));
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["previous_version"], kRunning);
  EXPECT_EQ((*state)["install_method"], "standalone");
  EXPECT_EQ((*state)["retained_binary"], exe_ + ".prev");
  // The key order is compared as written in the file, so the rollback record must write its fields
  // in exactly this order.
  const std::vector<std::string> keys = {"previous_version", "install_method", "retained_binary",
                                         "recorded_at"};
  std::vector<std::string> got;
  for (const auto& [k, v] : state->items()) got.push_back(k);
  EXPECT_EQ(got, keys);
  // The three requests: archive, checksums, signature.
  std::vector<std::string> paths;
  for (const auto& r : release_.requests()) paths.push_back(r.target);
  EXPECT_THAT(paths, ::testing::ElementsAre(ReleaseServer::path(kWanted, ArchiveName()),
                                            ReleaseServer::path(kWanted, "checksums.sha256"),
                                            ReleaseServer::path(kWanted, "checksums.sha256.sig")));
}

// Every refusal before the placement: the install is as it was, no
// rollback point, no scratch folder left, exit status 1 after the report.
TEST_F(StandaloneUpdate, RefusesBadReleasesAndLeavesTheInstallUntouched) {
  // A release whose archive is valid on its own: orv at the archive root with mode 0755. Each case
  // then spoils one part around it.
  const std::vector<TarEntry> good = {{.name = "orv", .content = OrvScript(kWanted), .mode = 0755}};
  const std::string sums = ReleaseServer::path(kWanted, "checksums.sha256");
  const std::string sig = ReleaseServer::path(kWanted, "checksums.sha256.sig");
  // message is a substring expected in stderr for that case.
  struct Case {
    const char* what;
    std::function<void()> publish;
    std::string message;
  } cases[] = {
      {"upper-case digest",
       [&] {
         const std::string archive = release_.Publish(kWanted, good);
         // The digest is right apart from letter case; comparison is case-sensitive, so this
         // counts as a mismatch.
         release_.SetChecksums(kWanted,
                               base::ToUpper(base::Sha256Hex(archive)) + "  " + ArchiveName());
       },
       "SHA-256 mismatch for " + ArchiveName() + " — refusing to install\n  expected: "},
      {"starred name",
       [&] {
         const std::string archive = release_.Publish(kWanted, good);
         // A star before the name, as in binary-mode checksum lines, is not accepted, so the
         // archive has no matching entry.
         release_.SetChecksums(kWanted, base::Sha256Hex(archive) + " *" + ArchiveName());
       },
       "checksums file has no entry for " + ArchiveName() + " — refusing to install"},
      {"three fields",
       [&] {
         const std::string archive = release_.Publish(kWanted, good);
         // A line with a third field is not read as an entry for the archive.
         release_.SetChecksums(kWanted, base::Sha256Hex(archive) + " " + ArchiveName() + " extra");
       },
       "checksums file has no entry for"},
      {"checksums beyond their size limit",
       [&] {
         const std::string archive = release_.Publish(kWanted, good);
         // A valid first line padded past kChecksumMaxBytes: the fetch fails on size before any
         // line is checked, and the message names the full URL and the limit.
         release_.SetChecksums(kWanted, base::Sha256Hex(archive) + "  " + ArchiveName() + "\n" +
                                            std::string(kChecksumMaxBytes, '#'));
       },
       "could not fetch checksums: " + release_.url() + sums + " is larger than " +
           std::to_string(kChecksumMaxBytes) + " bytes"},
      {"checksums missing",
       [&] {
         release_.Publish(kWanted, good);
         // With the checksums file gone, the expected report is exactly "could not fetch
         // checksums: tarball HTTP 404".
         release_.Remove(sums);
       },
       "could not fetch checksums: tarball HTTP 404"},
      {"archive missing",
       [&] {
         release_.Publish(kWanted, good);
         // The archive is the first request, so its 404 fails the update before checksums are
         // fetched.
         release_.Remove(ReleaseServer::path(kWanted, ArchiveName()));
       },
       "Update failed: tarball HTTP 404"},
      {"signature missing",
       [&] {
         release_.Publish(kWanted, good);
         release_.Remove(sig);
       },
       std::string(kChecksumSignatureRefusal)},
      {"signature by another key",
       [&] {
         release_.Publish(kWanted, good);
         // A fresh key signs the real checksums body, so the signature is well formed but fails
         // against the published key.
         const auto other = *base::Ed25519GenerateKey();
         release_.Set(sig, {.body = *base::Ed25519Sign(other.seed, release_.Body(sums))});
       },
       std::string(kChecksumSignatureRefusal)},
      {"executable in a subfolder",
       [&] {
         // The only executable sits in a subfolder; it must be at the archive root.
         release_.Publish(kWanted,
                          {{.name = "orv-2.0.0/orv", .content = OrvScript(kWanted), .mode = 0755}});
       },
       "tarball missing orv at archive root (expected CDN layout: binary at root)"},
      {"executable as a link",
       [&] {
         // A symlink entry is refused while unpacking, so a link named orv can never be placed.
         release_.Publish(kWanted,
                          {{.name = "orv", .type = TarEntry::Type::kSymlink, .link = "/bin/sh"}});
       },
       "unpack failed: archive entry \"orv\": not a regular file or folder"},
      {"name climbing out",
       [&] {
         // A name with .. segments is refused even though a valid orv is present beside it.
         release_.Publish(kWanted, {{.name = "orv", .content = OrvScript(kWanted), .mode = 0755},
                                    {.name = "../../orv", .content = "evil", .mode = 0755}});
       },
       "name leaves the destination"},
  };
  // Every case fails before placement, so exe_ and the folder stay as the fixture left them, and
  // the cases cannot affect each other.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.publish();
    auto st = run();
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), syncHashReportedError));
    EXPECT_THAT(err_, HasSubstr(c.message));
    EXPECT_THAT(err_,
                HasSubstr("[orv] Your existing install is untouched.\n[orv] Reinstall manually: "));
    // The reinstall advice must not offer a command piped into a shell.
    EXPECT_THAT(err_, Not(HasSubstr("| sh")));
    EXPECT_EQ(*base::ReadFile(exe_), OrvScript(kRunning));
    // Only orv is left in the folder: no .prev and no partly placed file.
    EXPECT_THAT(*base::ListDir(folder()), ::testing::ElementsAre("orv"));
    EXPECT_FALSE(base::PathExists(home_.dir().Sub(".brindlecot/rollback.json")));
    EXPECT_THAT(scratchLeft(), IsEmpty());
  }
}

TEST_F(StandaloneUpdate, RefusesWithoutAReleaseKey) {
  release_.Publish(kWanted, {{.name = "orv", .content = OrvScript(kWanted), .mode = 0755}});
  // An empty key is refused with the same message as a bad signature, before anything is placed.
  testing::ScopedEnv no_key("ORV_RELEASE_PUBKEY", "");
  ASSERT_FALSE(run());
  EXPECT_THAT(err_, HasSubstr(kChecksumSignatureRefusal));
  EXPECT_EQ(*base::ReadFile(exe_), OrvScript(kRunning));
}

// A new executable that reports another version stays in place, but the
// command fails and records no rollback point.
TEST_F(StandaloneUpdate, AVersionMismatchAfterPlacementFailsTheCommand) {
  // The archive is valid, but its executable reports 1.9.0 instead of the requested 2.0.0.
  release_.Publish(kWanted, {{.name = "orv", .content = OrvScript("1.9.0"), .mode = 0755}});
  auto st = run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "binary version mismatch after update: expected 2.0.0, installed 1.9.0");
  // The check fails after placement, so the restart is skipped and reported as skipped.
  EXPECT_THAT(err_, HasSubstr("[orv] Dashboard was not restarted.\n"));
  // The mismatched executable stays in place; only the rollback point and the success line are
  // withheld.
  EXPECT_EQ(*base::ReadFile(exe_), OrvScript("1.9.0"));
  EXPECT_FALSE(base::PathExists(home_.dir().Sub(".brindlecot/rollback.json")));
  EXPECT_THAT(out_, Not(HasSubstr("orv updated to")));
}

// The name the executable is run by never goes missing while it is
// replaced: a run killed between two steps still leaves a program there
// for the clients' hooks to start. The folder's events show every step.
TEST(UpdatePlacement, TheDestinationIsReplacedInOneStep) {
  // dest starts as "old"; the source sits in a subfolder, which the inotify watch below does not
  // cover.
  testing::TempDir dir;
  const std::string dest = dir.Write("orv", "old\n");
  const std::string source = dir.Write("incoming/orv", "new\n");
  ASSERT_EQ(::chmod(source.c_str(), 0755), 0);
  // A non-blocking descriptor lets the read loop drain the queued events and stop when none are
  // left, instead of blocking.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Any step that moved orv aside or deleted it would show here as IN_MOVED_FROM or IN_DELETE for
  // that name. A rename over the existing file shows neither.
  ASSERT_GE(::inotify_add_watch(fd, dir.path().c_str(), IN_MOVED_FROM | IN_DELETE), 0);

  ASSERT_TRUE(updatePlaceFileAtomically(source, dest));
  EXPECT_EQ(*base::ReadFile(dest), "new\n");
  // The mode comes from the source file's chmod.
  EXPECT_EQ(base::StatPath(dest).mode & 0777, 0755u);

  std::vector<std::string> gone;  // names that left the folder, in order
  // The buffer is aligned for inotify_event so the casts below are valid.
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    // Each record is a header followed by ev->len bytes of padded name, so the offset advances by
    // both.
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      // A record with len 0 concerns the watched folder itself and carries no name.
      if (ev->len > 0) gone.emplace_back(ev->name);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  ::close(fd);
  // orv never left the folder under any event, so the name existed throughout the replacement.
  EXPECT_THAT(gone, Not(::testing::Contains("orv")));
}

}  // namespace
}  // namespace orv::cli
