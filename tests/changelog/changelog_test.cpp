// The release-notes grammar: entry and section headings, what is dropped,
// and the JSON form of entries.
#include "changelog/changelog.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orv::changelog {
namespace {

// A heading needs '##' then whitespace, a bracketed version that may be padded inside the
// brackets, a dash of one of three kinds, and a date with two-digit month and day followed only by
// blanks; anything else is body text.
TEST(Changelog, EntryHeadings) {
  struct Case {
    std::string line;
    bool heading;
    std::string version;
  } cases[] = {
      {"## [1.4.0] - 2024-05-01", true, "1.4.0"},
      {"## [1.4.0] \xE2\x80\x93 2024-05-01", true, "1.4.0"},      // en dash
      {"## [1.4.0]\xE2\x80\x94" "2024-05-01", true, "1.4.0"},     // em dash, no blanks
      {"##\t[ 2.0.0 ] -2024-05-01  ", true, "2.0.0"},
      {"##[1.4.0] - 2024-05-01", false, ""},
      {"## 1.4.0 - 2024-05-01", false, ""},
      {"## [1.4.0] - 2024-5-1", false, ""},
      {"## [1.4.0] - 2024-05-01 (yanked)", false, ""},
  };
  for (const auto& c : cases) {
    // A fixed first entry gives a non-heading line somewhere to land, so the entry count tells a
    // heading from text.
    auto entries = Parse("## [0.1.0] - 2020-01-01\n" + c.line + "\n");
    ASSERT_TRUE(entries) << c.line;
    ASSERT_EQ(entries->size(), c.heading ? 2u : 1u) << c.line;
    if (c.heading) {
      EXPECT_EQ((*entries)[1].Version, c.version) << c.line;
    } else {
      EXPECT_EQ((*entries)[0].Body, c.line) << c.line;  // text of the entry above
    }
  }
}

// Only exactly three hashes then whitespace make a section heading; its title is trimmed and the
// line leaves the entry body.
TEST(Changelog, SectionHeadings) {
  struct Case {
    std::string line;
    bool heading;
    std::string title;
  } cases[] = {
      {"### Added", true, "Added"},
      {"###\t Fixed  \t", true, "Fixed"},
      {"###  ", true, ""},        // two blanks: a heading with an empty title
      {"### ", false, ""},        // one blank: text
      {"###Added", false, ""},
      {"#### Detail", false, ""},
      {"## [Unreleased]", false, ""},
  };
  for (const auto& c : cases) {
    auto entries = Parse("## [1.0.0] - 2020-01-01\nBody.\n" + c.line + "\n");
    ASSERT_TRUE(entries) << c.line;
    const Entry& e = (*entries)[0];
    ASSERT_TRUE(e.Sections) << c.line;
    if (c.heading) {
      ASSERT_EQ(e.Sections->size(), 1u) << c.line;
      EXPECT_EQ((*e.Sections)[0].Title, c.title) << c.line;
      EXPECT_EQ(e.Body, "Body.") << c.line;
    } else {
      EXPECT_TRUE(e.Sections->empty()) << c.line;
      EXPECT_EQ(e.Body, "Body.\n" + c.line) << c.line;
    }
  }
}

TEST(Changelog, LineEndsDoNotMatter) {
  const std::string lf =
      "## [1.0.0] - 2020-01-01\n\nText.\n### A\n- x\n\n## [0.9.0] - 2019-01-01\n";
  auto expected = Parse(lf);
  ASSERT_TRUE(expected);
  // Both CRLF and bare CR endings are made from the LF text, and the JSON must match byte for
  // byte.
  for (const std::string eol : {"\r\n", "\r"}) {
    std::string doc;
    for (char c : lf) doc += c == '\n' ? eol : std::string(1, c);
    auto got = Parse(doc);
    ASSERT_TRUE(got);
    EXPECT_EQ(base::json::Write(EntriesJSON(*got)), base::json::Write(EntriesJSON(*expected)));
  }
}

TEST(Changelog, BodiesSectionsAndJSON) {
  // Everything before the first versioned heading, Unreleased block included, is dropped; blank
  // lines around bodies are trimmed, a #### line stays body text, and CRLF, LF and a final bare CR
  // mix in one document.
  const std::string doc =
      "# Changelog\r\nIntro dropped.\r\n## [Unreleased]\r\n- dropped too\r\n\r\n"
      "## [2.0.0] - 2025-01-02\r\n\r\nSummary line.\r\n\r\n### Added\r\n- one\r\n#### Detail\r\n\r\n"
      "###  \r\n### Fixed\r\n"
      "## [1.9.0] - 2024-12-01\n## [1.8.0] - 2024-11-01\nOnly text.\r";
  auto entries = Parse(doc);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  // sections is null for an entry with no lines under its heading and [] for one with text but no
  // section heading.
  EXPECT_EQ(base::json::Write(EntriesJSON(*entries)),
            R"([{"version":"2.0.0","date":"2025-01-02","body":"Summary line.","sections":[)"
            R"({"title":"Added","body":"- one\n#### Detail"},{"title":"","body":""},)"
            R"({"title":"Fixed","body":""}]},)"
            R"({"version":"1.9.0","date":"2024-12-01","body":"","sections":null},)"
            R"({"version":"1.8.0","date":"2024-11-01","body":"Only text.","sections":[]}])");
  // A document with no entry heading fails even when it has a section heading.
  EXPECT_FALSE(Parse("# Title\n### Section\n"));
  EXPECT_EQ(Parse("").error().message(), "changelog: no entries found");
}

// Recent reads the document built into the binary: zero, negative and oversized counts all return
// every entry, and 1 returns just the first.
TEST(Changelog, RecentOfTheCompiledInDocument) {
  auto all = Recent(0);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_FALSE(all->empty());
  EXPECT_EQ(Recent(-3)->size(), all->size());
  EXPECT_EQ(Recent(1000)->size(), all->size());
  EXPECT_EQ(Recent(1)->size(), 1u);
  EXPECT_EQ((*Recent(1))[0].Version, (*all)[0].Version);
}

}  // namespace
}  // namespace orv::changelog
