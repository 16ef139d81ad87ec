// The config.toml key line editor: one key's line set, every other byte kept.
#include "config/keyline.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "testing/testing.h"

namespace orv::config {
namespace {

// Each case sets session_banner in [hook]. A key line counts when its trimmed start is the key, so
// a longer key such as session_banner_extra matches too, and only the first match in the section
// is replaced. A missing key goes right below the header, and a missing header is appended after
// one blank line. Lines that are not written keep their bytes, CRLF included, while the written
// line ends in LF.
TEST(SetKeyLineInText, KeepsEveryOtherByte) {
  // The full replacement line; the key argument only decides which existing line it replaces.
  const std::string line = "session_banner = false";
  struct {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"empty content", "", "[hook]\nsession_banner = false\n"},
      {"only white space", " \n\t\r\n", "[hook]\nsession_banner = false\n"},
      {"no header: appended after one blank line, trailing blanks trimmed",
       "[other]\nx = 1\n\n\n  \n", "[other]\nx = 1\n\n[hook]\nsession_banner = false\n"},
      {"no final newline", "a = 1", "a = 1\n\n[hook]\nsession_banner = false\n"},
      {"key missing: right below the header, above the other keys",
       "# top\n[hook]\nask_mode = \"x\"\n[b]\n",
       "# top\n[hook]\nsession_banner = false\nask_mode = \"x\"\n[b]\n"},
      {"indented key with a comment: replaced whole",
       "[hook]\na = 1\n   session_banner = true # keep?\nb = 2\n",
       "[hook]\na = 1\nsession_banner = false\nb = 2\n"},
      {"CRLF kept everywhere but on the written line",
       "# c\r\n[hook]\r\nsession_banner = true\r\nz = 1\r\n[x]\r\ny = 2\r\n",
       "# c\r\n[hook]\r\nsession_banner = false\nz = 1\r\n[x]\r\ny = 2\r\n"},
      {"CRLF header, key inserted", "[hook]\r\nz = 1\r\n", "[hook]\r\nsession_banner = false\nz = 1\r\n"},
      {"two headers in a row: the second is used", "[hook]\n[hook]\nz = 1\n",
       "[hook]\n[hook]\nsession_banner = false\nz = 1\n"},
      {"only the first matching line is replaced",
       "[hook]\nsession_banner = 1\nsession_banner = 2\n",
       "[hook]\nsession_banner = false\nsession_banner = 2\n"},
      {"prefix test: a longer key counts", "[hook]\nsession_banner_extra = 1\n",
       "[hook]\nsession_banner = false\n"},
      {"commented-out key does not count", "[hook]\n# session_banner = true\n",
       "[hook]\nsession_banner = false\n# session_banner = true\n"},
      {"key of another section untouched", "[x]\nsession_banner = true\n[hook]\n",
       "[x]\nsession_banner = true\n[hook]\nsession_banner = false\n"},
      {"key after the section ends is not the section's", "[hook]\n[[arr]]\nsession_banner = true\n",
       "[hook]\nsession_banner = false\n[[arr]]\nsession_banner = true\n"},
      {"a later repeat of the section is not used", "[hook]\na = 1\n[x]\n[hook]\nsession_banner = 1\n",
       "[hook]\nsession_banner = false\na = 1\n[x]\n[hook]\nsession_banner = 1\n"},
      {"header with a comment or another case is not the header", "[hook] # c\n[HOOK]\n",
       "[hook] # c\n[HOOK]\n\n[hook]\nsession_banner = false\n"},
      {"indented header is", "  [hook]  \nz = 1", "  [hook]  \nsession_banner = false\nz = 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SetKeyLineInText(c.in, "[hook]", "session_banner", line), c.want) << c.name;
  }
}

// Checks the file wrapper: that both new and existing files go through the caller's writer, and
// that errors from reading or writing come back unchanged.
TEST(SetConfigKeyLine, FileCasesAndTheCallersWriter) {
  testing::TempDir dir;
  std::vector<std::string> written;
  // Records each path it is asked to write, so the test can tell when the editor wrote nothing.
  const KeyLineWriter write = [&](const std::string& p, std::string_view content) {
    written.push_back(p);
    return base::WriteFile(p, content, 0600);
  };

  // A missing file: its folder is created (0755) and the section written.
  const std::string fresh = dir.Sub("a/b/.brindlecot/config.toml");
  // The file is empty to begin with, so the header comes first with no blank line before it.
  ASSERT_TRUE(SetConfigKeyLine(fresh, "[guardrails]", "level", "level = \"strict\"", write));
  EXPECT_EQ(*base::ReadFile(fresh), "[guardrails]\nlevel = \"strict\"\n");
  EXPECT_EQ(base::StatPath(base::DirName(fresh)).mode & 0777, 0755u);
  EXPECT_EQ(written, std::vector<std::string>{fresh});

  // An existing file goes through the same writer.
  ASSERT_TRUE(SetConfigKeyLine(fresh, "[guardrails]", "level", "level = \"monitor\"", write));
  EXPECT_EQ(*base::ReadFile(fresh), "[guardrails]\nlevel = \"monitor\"\n");
  // The second call rewrote the same path, as the only other entry.
  EXPECT_EQ(written.size(), 2u);

  // A writer's failure is the editor's.
  auto st = SetConfigKeyLine(fresh, "[guardrails]", "level", "level = \"x\"",
                             [](const std::string&, std::string_view) -> base::Status {
                               return base::Failf("disk full");
                             });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "disk full");

  // An existing file that cannot be read: its error, nothing written.
  const std::string folder = dir.Sub("is-a-folder");
  ASSERT_TRUE(base::MkdirAll(folder));
  written.clear();
  // The path is a folder, so reading it as a file fails.
  EXPECT_FALSE(SetConfigKeyLine(folder, "[hook]", "k", "k = 1", write));
  EXPECT_TRUE(written.empty());

  // A line break in the new line would add lines or sections: refused.
  for (const char* bad : {"ask_mode = \"x\"\n[evil]", "k = 1\r"}) {
    EXPECT_FALSE(SetConfigKeyLine(fresh, "[hook]", "ask_mode", bad, write)) << bad;
  }
  EXPECT_TRUE(written.empty());
  EXPECT_EQ(*base::ReadFile(fresh), "[guardrails]\nlevel = \"monitor\"\n");
}

}  // namespace
}  // namespace orv::config
