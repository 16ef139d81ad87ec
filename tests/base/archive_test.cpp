/*
 * Exercises ExtractTarGz on gzip tar archives built in memory by MakeTarGz. One archive must
 * unpack with its contents and modes, the set-id bit dropped and a read-only folder made writable
 * for its owner. Entries that escape the destination, carry absolute names or are links must fail
 * the whole call with a telling message. Data that is not gzip, or is cut in half, must fail too.
 */
#include "base/archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "testing/targz.h"
#include "testing/testing.h"

namespace orv::base {
namespace {

using ::testing::HasSubstr;
using testing::TarEntry;
using Type = TarEntry::Type;

TEST(ExtractTarGz, UnpacksFilesAndFoldersWithTheirModes) {
  testing::TempDir dir;
  const std::string data = testing::MakeTarGz({
      {.name = "./", .type = Type::kDir, .mode = 0755},
      {.name = "./orv", .content = "#!/bin/sh\n", .mode = 04755},
      {.name = "public/", .type = Type::kDir, .mode = 0500},
      {.name = "public/app/index.html", .content = "<html>"},
  });
  // An empty result means no archive was built, and the extraction check after it would mean
  // nothing.
  ASSERT_FALSE(data.empty());
  ASSERT_TRUE(ExtractTarGz(data, dir.path()));
  EXPECT_EQ(*ReadFile(dir.Sub("orv")), "#!/bin/sh\n");
  // The set-id bit is dropped; a folder stays writable for its owner.
  EXPECT_EQ(StatPath(dir.Sub("orv")).mode & 07777, 0755u);
  EXPECT_EQ(StatPath(dir.Sub("public")).mode & 0777, 0700u);
  EXPECT_EQ(*ReadFile(dir.Sub("public/app/index.html")), "<html>");
}

// Every entry kind that could write outside the folder or through a link
// refuses the whole archive, and nothing lands outside the destination.
TEST(ExtractTarGz, RefusesLinksAndEscapingNames) {
  struct Case {
    const char* what;
    TarEntry entry;
    const char* message;
  } cases[] = {
      {"parent", {.name = "../escaped", .content = "x"}, "name leaves the destination"},
      {"inner parent", {.name = "a/../../escaped", .content = "x"}, "name leaves the destination"},
      {"absolute", {.name = "/tmp/escaped", .content = "x"}, "absolute name"},
      {"symlink",
       {.name = "orv", .type = Type::kSymlink, .link = "/etc/passwd"},
       "not a regular file or folder"},
      {"hardlink",
       {.name = "orv", .type = Type::kHardlink, .link = "other"},
       "not a regular file or folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir outer;
    const std::string dest = outer.Sub("dest");
    // dest/a exists so that a/../../escaped walks into dest/a, back to dest, then up to
    // outer/escaped, the path checked below.
    ASSERT_TRUE(MkdirAll(dest + "/a"));
    // The good entry comes first, so the refusal is reached only after part of the archive has
    // been read.
    const std::string data = testing::MakeTarGz({{.name = "ok", .content = "fine"}, c.entry});
    ASSERT_FALSE(data.empty());
    auto st = ExtractTarGz(data, dest);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr(c.message));
    EXPECT_FALSE(PathExists(outer.Sub("escaped")));
    // For the link cases the entry is named orv, so its absence shows no link was made.
    EXPECT_FALSE(PathExists(dest + "/orv"));
  }
}

TEST(ExtractTarGz, RefusesWhatIsNotAGzipTar) {
  testing::TempDir dir;
  EXPECT_FALSE(ExtractTarGz("not an archive at all", dir.path()));
  const std::string data = testing::MakeTarGz({{.name = "orv", .content = std::string(4096, 'x')}});
  // Half of the compressed bytes of a 4096-byte file is a truncated stream and must fail.
  EXPECT_FALSE(ExtractTarGz(data.substr(0, data.size() / 2), dir.path()));
}

}  // namespace
}  // namespace orv::base
