/*
 * Builds one command tree, then checks the shell completion scripts generated from it. For bash,
 * each case runs the generated script in a real bash process with the completion variables set the
 * way bash would set them. It then compares the candidates left in COMPREPLY. For zsh, fish and
 * PowerShell, the scripts are only searched for fixed substrings, including each shell's own quote
 * escaping. Every script is also checked to leave out the hidden command and the hidden flag.
 */
#include "cmdline/completion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "cmdline/command.h"
#include "testing/testing.h"

namespace orv::cmdline {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The tree gives each feature its own case: a persistent flag with a shorthand, a command with
// fixed valid arguments, an alias, a hidden flag, a group whose persistent flag its children
// inherit, a hidden command, and the help command added last.
std::unique_ptr<Command> NewTree() {
  auto run = [](Command&, const Args&) { return base::Ok(); };
  auto root = Command::New({.use = "app", .short_help = "An app", .version = "1", .run = run});
  root->PersistentFlags().StringP("config", "C", "", "config `file`");
  root->AddCommand({.use = "man", .short_help = "Print the manual", .run = run});
  root->AddCommand({.use = "completion <shell>",
                    .short_help = "Generate completion",
                    .valid_args = {"bash", "zsh"},
                    .run = run});
  Command* banner = root->AddCommand(
      {.use = "banner", .short_help = "It's the banner", .aliases = {"bn"}, .run = run});
  banner->Flags().Bool("quiet", false, "say less");
  banner->Flags().Bool("internal", false, "not for users");
  (void)banner->Flags().MarkHidden("internal");
  Command* rule = root->AddCommand({.use = "rule", .short_help = "Manage rules"});
  rule->PersistentFlags().Bool("json", false, "JSON output");
  rule->AddCommand({.use = "add", .short_help = "Add a rule", .run = run});
  rule->AddCommand({.use = "rm", .short_help = "Remove rules", .run = run});
  root->AddCommand({.use = "secret", .short_help = "Hidden", .hidden = true, .run = run});
  root->InitDefaultHelpCommand();
  return root;
}

// Each embedded ' becomes '\'' (close the quote, an escaped quote, reopen), so It's becomes
// 'It'\''s' and reaches bash as one word.
std::string ShQuote(const std::string& s) { return "'" + base::ReplaceAll(s, "'", "'\\''") + "'"; }

// The -C and --config cases show the script skipping a flag's value the way the parser would. In
// {app, -C, rule, r}, rule is the value, so r completes a root command. Bash splits --config=x
// into three words, and the script has to read them as one flag with its value.
TEST(Completion, BashCompletesLikeTheParserReads) {
  testing::TempDir dir;
  auto root = NewTree();
  const std::string script = dir.Write("app.bash", GenBashCompletion(*root));
  struct Case {
    std::vector<std::string> words;  // the last one is being completed
    std::string want;
  } cases[] = {
      {{"app", "ma"}, "man"},
      {{"app", ""}, "man completion banner rule help"},
      {{"app", "-"}, "--config -C --help -h --version -v"},
      {{"app", "rule", ""}, "add rm"},
      {{"app", "rule", "add", "--"}, "--help --config --json"},
      {{"app", "bn", "-"}, "--help -h --quiet --config -C"},
      {{"app", "completion", ""}, "bash zsh"},
      {{"app", "help", "b"}, "banner"},
      {{"app", "-C", "rule", "r"}, "rule"},         // "rule" was the flag's value
      {{"app", "--config", "=", "x", "ru"}, "rule"},  // bash splits --config=x
      {{"app", "--quiet", "ru"}, "rule"},           // a flag unknown here takes no value
      {{"app", "-C", ""}, ""},                      // a value: left to file names
      {{"app", "man", "--", "-"}, ""},
      {{"app", "se"}, ""},                          // hidden
  };
  for (const auto& c : cases) {
    std::string words;
    for (const auto& w : c.words) words += ShQuote(w) + " ";
    // COMP_CWORD is the index of the last word, the one being completed. __start_app, from the
    // sourced script, fills COMPREPLY, which is echoed joined by spaces, so an empty list prints
    // only a newline.
    const std::string cmd = "source " + ShQuote(script) + " && COMP_WORDS=(" + words +
                            ") && COMP_CWORD=" + std::to_string(c.words.size() - 1) +
                            " && { __start_app; echo \"${COMPREPLY[*]}\"; }";
    // --norc and --noprofile keep the user's startup files from defining functions or changing
    // completion settings.
    testing::OrvRun r = testing::RunProgram("bash", {"--norc", "--noprofile", "-c", cmd});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.want + "\n") << base::Join(c.words, " ") << "\n" << r.err;
  }
}

TEST(Completion, OtherShellsCarryTheTree) {
  auto root = NewTree();
  struct Case {
    const char* shell;
    std::string script;
    std::vector<std::string> must;
  } cases[] = {
      {"zsh", GenZshCompletion(*root),
       {"#compdef app", "compdef _app app", "'man:Print the manual'", "'--quiet:say less'",
        "'banner:It'\\''s the banner'", "'app rule')"}},
      {"fish", GenFishCompletion(*root),
       {"complete -c 'app' -f", "-a 'man' -d 'Print the manual'", "-l 'config' -s 'C' -r",
        "-d 'It\\'s the banner'", "'__app_at \\'app rule\\''"}},
      {"powershell", GenPowerShellCompletion(*root),
       {"Register-ArgumentCompleter -CommandName 'app' -Native", "'It''s the banner'",
        "'app rule' = @{", "ChildWords = @('man', 'completion', 'banner', 'bn', 'rule', 'help')"}},
  };
  // The hidden names are searched for in the whole script text, so even a passing mention of them
  // fails the test.
  for (const auto& c : cases) {
    for (const auto& m : c.must) EXPECT_THAT(c.script, HasSubstr(m)) << c.shell;
    EXPECT_THAT(c.script, Not(HasSubstr("secret"))) << c.shell;
    EXPECT_THAT(c.script, Not(HasSubstr("internal"))) << c.shell;
  }
}

}  // namespace
}  // namespace orv::cmdline
