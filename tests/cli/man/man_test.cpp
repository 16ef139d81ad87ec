/*
 * Checks the text that rulesReference returns and the man command that prints it. The text must
 * fall within a size band and open with its title over a 34-character rule of equals signs. Its
 * underlined section headings must appear in a fixed order, and a set of phrases must appear
 * anywhere in it. The command must write exactly that text to whatever output stream is set on it.
 */
#include "cli/man/man.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/text.h"

namespace orv::cli {
namespace {

TEST(Man, ReferenceLayout) {
  const std::string_view ref = rulesReference();
  // The size band catches a reference that is cut short or grows well past its current length,
  // without pinning an exact byte count.
  EXPECT_GT(ref.size(), 6000u);
  EXPECT_LT(ref.size(), 8000u);
  EXPECT_TRUE(ref.starts_with("ORV RULES DSL — COMPLETE REFERENCE\n" + std::string(34, '=') + "\n"));
  EXPECT_TRUE(ref.ends_with("\n"));
  // Every section is a capital title underlined with dashes, in this order.
  const std::vector<std::string> sections = {
      "STRUCTURE",  "AMBIENT KNOWLEDGE RULES", "EXCEPTIONS", "REASON CODES", "DECISIONS",
      "TRIGGERS",   "TARGETS",                 "FIELDS",     "OPERATORS",    "CONDITIONS",
      "PRIORITY GUIDE", "QUICK START",         "FILES",
  };
  size_t pos = 0;
  for (const auto& s : sections) {
    // Each heading needs a newline on both sides and a dash line as long as the title itself, so
    // "TRIGGERS" must be followed by exactly eight dashes.
    const std::string heading = "\n" + s + "\n" + std::string(s.size(), '-') + "\n";
    size_t at = ref.find(heading, pos);
    ASSERT_NE(at, std::string_view::npos) << s << " missing or out of order";
    // Later searches start past the end of the previous heading, so a section that appears earlier
    // in the text than its place in the list counts as missing.
    pos = at + heading.size();
  }
  // Facts an agent relies on.
  for (const char* fact : {"default 50", "default warning", "default true", "PROMPT", "SUBSTITUTE",
                           "30d", "6M", "1y", "vendor_dependency", "matched_pattern", "5 s",
                           "input.<key>", "MATCHES", "bytes / 4", "90-100", "10-29", "orv recall",
                           ".brindlecot/presets", "rules.db", "(inside brackets too)",
                           "back-references", "are refused"}) {
    EXPECT_NE(ref.find(fact), std::string_view::npos) << fact;
  }
}

TEST(Man, PrintsToAnInjectedStream) {
  auto cmd = newManCmd();
  std::ostringstream out;
  cmd->SetOut(&out);
  // The stray word "anything" shows the command ignores positional arguments rather than refusing
  // them.
  ASSERT_TRUE(cmd->Execute({"anything"}));
  EXPECT_EQ(out.str(), rulesReference());
}

}  // namespace
}  // namespace orv::cli
