/*
 * Checks the command tree that Execute runs: the root's spec and version, top-level commands
 * registered in one fixed order, and the four subcommands built with the root itself. Execute in
 * process prints one-line errors and exits 1, while reportResult turns statuses into exit codes
 * and stays silent for errors already reported. isSyncSourceHashLeaf and rootPersistentPreRunE are
 * checked on a small tree built by hand, and findRulesDir's upward search has a depth limit.
 */
#include "cli/root.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "base/fs.h"
#include "base/text.h"
#include "cli/cli.h"
#include "cli/human_guard.h"
#include "cli/probes.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Root, Attributes) {
  auto root = newRootCmd();
  const cmdline::CommandSpec& s = root->spec();
  EXPECT_EQ(s.use, "orv");
  EXPECT_EQ(s.short_help, "Brindlecot Governance — guardrails for AI coding agents");
  EXPECT_EQ(s.long_help,
            "Brindlecot Governance (orv) enforces .rules governance files for AI coding agents.\n\n"
            "Run with no arguments on an initialized project to see the posture card.\n"
            "Run 'orv --help' for the full command list.");
  EXPECT_EQ(s.version, "1.1.8");
  EXPECT_EQ(root->VersionText(), "1.1.8\n");
  EXPECT_TRUE(s.silence_errors);
  EXPECT_TRUE(s.silence_usage);
  // With no argument validator on the root, a stray word reaches the parser and comes back as an
  // unknown-command error.
  EXPECT_FALSE(s.args) << "unknown words are the parser's unknown-command error";
  EXPECT_TRUE(s.run);
  EXPECT_TRUE(s.persistent_pre_run);
}

TEST(Root, RegistrationFollowsTheFixedOrder) {
  const std::vector<std::string_view> order = topLevelCommandNames();
  EXPECT_EQ(order.size(), 86u);
  // Putting the names into a set removes duplicates, so equal sizes mean every name appears only
  // once.
  EXPECT_EQ(std::set<std::string_view>(order.begin(), order.end()).size(), order.size());
  EXPECT_EQ(order.front(), "hook");
  EXPECT_EQ(order.back(), "completion");

  auto root = newRootCmd();
  std::vector<std::string> registered;
  for (const auto& c : root->Commands()) registered.push_back(c->Name());
  // Commands land one by one; these four are built with the root itself.
  for (const char* own : {"man", "banner", "level", "completion"}) {
    EXPECT_THAT(registered, ::testing::Contains(own));
  }
  // Whatever is registered appears in the fixed order.
  size_t pos = 0;
  for (const auto& name : registered) {
    while (pos < order.size() && order[pos] != name) ++pos;
    EXPECT_LT(pos, order.size()) << name << " is out of order";
  }
}

TEST(Root, InlineCommands) {
  auto root = newRootCmd();
  struct Case {
    const char* name;
    const char* use;
    const char* short_help;
    std::string long_start;
  } cases[] = {
      {"man", "man", "Print the complete .rules DSL reference (designed for AI agent context)",
       "Prints the full .rules DSL syntax reference to stdout. Pipes through $PAGER when interactive."},
      {"banner", "banner [on|off|status]", "Toggle the SessionStart banner ([hook] session_banner)",
       "Toggle the SessionStart banner (active-rule count + dashboard link) that\n"},
      {"level", "level [monitor|minimal|balanced|strict|lockdown]",
       "Show or set the guardrails strictness level",
       "orv level — one dial for how strict the default guardrails are.\n\n  monitor   observe only"},
      {"completion", "completion <shell>", "Generate shell completion scripts",
       "Generate shell completion scripts for orv.\n\n  bash:       source <(orv completion bash)\n"},
  };
  for (const auto& c : cases) {
    const cmdline::Command* cmd = root->FindSubcommand(c.name);
    ASSERT_NE(cmd, nullptr) << c.name;
    EXPECT_EQ(cmd->spec().use, c.use);
    EXPECT_EQ(cmd->spec().short_help, c.short_help);
    EXPECT_TRUE(cmd->spec().long_help.starts_with(c.long_start)) << c.name;
  }
  EXPECT_THAT(root->FindSubcommand("completion")->spec().valid_args,
              ::testing::ElementsAre("bash", "zsh", "fish", "powershell"));
}

struct Ran {
  int code;
  std::string out, err;
};

// Runs Execute in process with string streams, so the exit code, stdout and stderr can be checked
// without starting the binary.
Ran RunInProcess(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int code = Execute(args, out, err);
  return {code, out.str(), err.str()};
}

// Arity errors word the limit as "accepts 1" or "accepts at most 1". A near miss such as "comp"
// gets a suggestion block after the error line.
TEST(Root, ErrorsPrintOneLineAndExitOne) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"completion", "tcsh"}, "orv: unknown shell \"tcsh\" — valid: bash, zsh, fish, powershell\n"},
      {{"completion"}, "orv: accepts 1 arg(s), received 0\n"},
      {{"completion", "bash", "zsh"}, "orv: accepts 1 arg(s), received 2\n"},
      {{"banner", "a", "b"}, "orv: accepts at most 1 arg(s), received 2\n"},
      {{"level", "a", "b"}, "orv: accepts at most 1 arg(s), received 2\n"},
      {{"bogus"}, "orv: unknown command \"bogus\" for \"orv\"\n"},
      {{"comp"}, "orv: unknown command \"comp\" for \"orv\"\n\nDid you mean this?\n\tcompletion\n\n"},
      {{"--bogus"}, "orv: unknown flag: --bogus\n"},
      {{"man", "-x"}, "orv: unknown shorthand flag: 'x' in -x\n"},
  };
  for (const auto& c : cases) {
    Ran r = RunInProcess(c.args);
    EXPECT_EQ(r.code, 1) << base::Join(c.args, " ");
    EXPECT_EQ(r.err, c.err) << base::Join(c.args, " ");
    // Errors are printed without the usage text, so stdout stays empty.
    EXPECT_EQ(r.out, "") << "no usage text after an error: " << base::Join(c.args, " ");
  }
}

// Success gives 0 and prints nothing, and an error prints "orv: " plus its message with code 1. An
// empty message still gives 1 but prints nothing, and the sync hash error, even when wrapped, is
// treated as already printed. The human-actor refusal gives 2 and prints nothing.
TEST(Root, ReportResult) {
  struct Case {
    const char* name;
    base::Status st;
    int code;
    std::string err;
  } cases[] = {
      {"success", base::Ok(), 0, ""},
      {"plain error", base::Fail(base::Error("boom")), 1, "orv: boom\n"},
      {"empty message", base::Fail(base::Error("")), 1, ""},
      {"reported sync hash", base::Fail(newSyncHashReportedError()), 1, ""},
      {"wrapped sync hash", base::Fail(base::Wrap(newSyncHashReportedError(), "allowlist.hash")), 1, ""},
      {"human-actor guard's refusal, already printed",
       base::Fail(base::Error("agent governance mutation denied", &humanGovernanceDenied)), 2, ""},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    EXPECT_EQ(reportResult(c.st, err), c.code) << c.name;
    EXPECT_EQ(err.str(), c.err) << c.name;
  }
}

// A leaf qualifies only when it is a hash command under allowlist whose scope flag holds "sync".
// The "user" default does not count until Set changes it. other_hash already has "sync" as its
// default, but its parent is wrong.
TEST(Root, SyncSourceHashLeaf) {
  auto run = [](cmdline::Command&, const cmdline::Args&) { return base::Ok(); };
  auto root = cmdline::Command::New({.use = "orv"});
  cmdline::Command* allowlist = root->AddCommand({.use = "allowlist"});
  cmdline::Command* hash = allowlist->AddCommand({.use = "hash", .run = run});
  cmdline::Command* other = root->AddCommand({.use = "other"});
  cmdline::Command* other_hash = other->AddCommand({.use = "hash", .run = run});
  other_hash->Flags().String("scope", "sync", "");

  EXPECT_FALSE(isSyncSourceHashLeaf(nullptr));
  EXPECT_FALSE(isSyncSourceHashLeaf(hash)) << "no scope flag";
  hash->Flags().String("scope", "user", "");
  EXPECT_FALSE(isSyncSourceHashLeaf(hash));
  ASSERT_TRUE(hash->Flags().Set("scope", "sync"));
  EXPECT_TRUE(isSyncSourceHashLeaf(hash));
  EXPECT_FALSE(isSyncSourceHashLeaf(other_hash)) << "the parent must be allowlist";
  EXPECT_FALSE(isSyncSourceHashLeaf(allowlist));
  // A true Status means the pre-run succeeds on the qualifying leaf with no arguments.
  EXPECT_TRUE(rootPersistentPreRunE(*hash, {}));
}

// The search walks up from the start folder to the nearest .brindlecot/rules directory, starting
// inside that directory counts as finding it, and an empty or unrelated start gives "".
TEST(Probes, FindRulesDir) {
  testing::TempDir dir;
  ASSERT_TRUE(base::MkdirAll(dir.Sub("proj/.brindlecot/rules")));
  ASSERT_TRUE(base::MkdirAll(dir.Sub("proj/a/b/c")));
  ASSERT_TRUE(base::MkdirAll(dir.Sub("proj/a/.brindlecot")));
  dir.Write("proj/a/.brindlecot/rules", "a file, not a folder");
  ASSERT_TRUE(base::MkdirAll(dir.Sub("other")));
  const std::string want = dir.Sub("proj/.brindlecot/rules");
  struct Case {
    std::string from;
    std::string want;
  } cases[] = {
      {dir.Sub("proj"), want},
      {dir.Sub("proj/a/b/c"), want},  // a file named rules on the way is passed over
      {dir.Sub("proj/.brindlecot/rules"), want},
      {dir.Sub("other"), ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(findRulesDir(c.from), c.want) << c.from;

  // The walk looks at 50 folders, the start included.
  std::string deep = dir.Sub("proj");
  // The start and 49 parents make 50 folders, just reaching proj; one level deeper needs a 51st,
  // so the search gives up.
  for (int i = 0; i < 49; ++i) deep += "/d";
  ASSERT_TRUE(base::MkdirAll(deep));
  EXPECT_EQ(findRulesDir(deep), want) << "49 levels below the project";
  EXPECT_EQ(findRulesDir(deep + "/d"), "") << "the 51st folder is not looked at";
}

}  // namespace
}  // namespace orv::cli
