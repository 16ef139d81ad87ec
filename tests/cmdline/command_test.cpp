/*
 * Tests a command-line tree library through one small App fixture. Each case builds a fresh App,
 * runs Execute with its output and error streams captured, and then checks four things: the hooks
 * recorded in calls, the error messages, the help and version text, and the suggestions for
 * mistyped words. Most error cases need the root's silence settings to keep stderr empty. Other
 * tests switch those settings off through mutable_spec to see the printed forms.
 */
#include "cmdline/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/text.h"

namespace orv::cmdline {
namespace {

// A small tree with the shapes the real one has: a root with a version and
// a persistent flag, leaves with each argument check, an alias, a hidden
// command and a group with its own persistent pre-run and flag.
struct App {
  std::unique_ptr<Command> root;
  // Each hook appends "<what>:<command name>[:<args joined by commas>]". For example, running `man
  // x y` gives "run:man:x,y". The order of the entries is the order the hooks ran.
  std::vector<std::string> calls;
  // Bound to the root's persistent -C/--config, so any command in the tree can set it.
  std::string config;
  // Bound to the rule group's persistent --json, so it is visible only under rule.
  bool json = false;
  std::string out, err;

  App() {
    auto record = [this](std::string what) {
      // `what` is captured by value, so each returned closure keeps its own label after record
      // returns.
      return [this, what](Command& c, const Args& args) -> base::Status {
        calls.push_back(what + ":" + c.Name() + (args.empty() ? "" : ":" + base::Join(args, ",")));
        return base::Ok();
      };
    };
    root = Command::New({
        .use = "app",
        .short_help = "An app",
        .long_help = "App does things.\n\nRun it.\n",
        .version = "1.2.3",
        .run = record("run"),
        .persistent_pre_run = record("ppr-app"),
        .silence_errors = true,
        .silence_usage = true,
    });
    root->PersistentFlags().StringVarP(&config, "config", "C", "", "config `file`");
    root->AddCommand({.use = "man", .short_help = "Print the manual", .args = ArbitraryArgs(),
                      .run = record("run")});
    root->AddCommand({.use = "completion <shell>",
                      .short_help = "Generate completion",
                      .args = ExactArgs(1),
                      .valid_args = {"bash", "zsh"},
                      .run = record("run")});
    root->AddCommand({.use = "banner [on|off]",
                      .short_help = "Toggle the banner",
                      .example = "  app banner on",
                      .aliases = {"bn"},
                      .args = MaximumNArgs(1),
                      .run = record("run")});
    // The group has no run of its own. Its persistent pre-run replaces the root's for everything
    // beneath it.
    Command* rule = root->AddCommand({.use = "rule", .short_help = "Manage rules",
                                      .persistent_pre_run = record("ppr-rule")});
    rule->PersistentFlags().BoolVar(&json, "json", false, "JSON output");
    rule->AddCommand({.use = "add <id>",
                      .short_help = "Add a rule",
                      .args = MinimumNArgs(1),
                      .run = record("run"),
                      .pre_run = record("pre")});
    rule->AddCommand({.use = "rm", .short_help = "Remove rules", .args = NoArgs(), .run = record("run")});
    root->AddCommand({.use = "secret", .short_help = "Hidden", .hidden = true, .run = record("run")});
    root->AddCommand({.use = "range", .short_help = "One or two", .args = RangeArgs(1, 2),
                      .run = record("run")});
    // The valid arg "red\tthe warm one" carries a description after a tab. OnlyValidArgs still
    // accepts the plain word "red".
    root->AddCommand({.use = "pick",
                      .short_help = "Pick a colour",
                      .args = MatchAll({ExactArgs(1), OnlyValidArgs()}),
                      .valid_args = {"red\tthe warm one", "green"},
                      .run = record("run")});
  }

  base::Status Run(const Args& args) {
    // Fresh streams on each call, so out and err hold only the text of this run.
    std::ostringstream o, e;
    root->SetOut(&o);
    root->SetErr(&e);
    base::Status st = root->Execute(args);
    out = o.str();
    err = e.str();
    return st;
  }
};

TEST(Command, DispatchAndHooks) {
  struct Case {
    Args args;
    std::string calls;
  } cases[] = {
      {{}, "ppr-app:app|run:app"},
      {{"man", "x", "y"}, "ppr-app:man:x,y|run:man:x,y"},
      {{"bn", "on"}, "ppr-app:banner:on|run:banner:on"},
      {{"secret"}, "ppr-app:secret|run:secret"},
      // The group's own persistent pre-run is the nearest: the root's does not run.
      {{"rule", "add", "r1"}, "ppr-rule:add:r1|pre:add:r1|run:add:r1"},
      {{"rule", "rm"}, "ppr-rule:rm|run:rm"},
      // Inherited flags before and after the command words.
      {{"-C", "c.toml", "rule", "add", "--json", "r1"}, "ppr-rule:add:r1|pre:add:r1|run:add:r1"},
      {{"rule", "--config=c.toml", "add", "r1", "--json=true"}, "ppr-rule:add:r1|pre:add:r1|run:add:r1"},
      {{"pick", "red"}, "ppr-app:pick:red|run:pick:red"},
      {{"man", "--", "rule", "-x"}, "ppr-app:man:rule,-x|run:man:rule,-x"},
  };
  for (const auto& c : cases) {
    // A new App per case, so calls does not collect entries from earlier cases.
    App app;
    ASSERT_TRUE(app.Run(c.args)) << base::Join(c.args, " ") << ": " << app.Run(c.args).error().message();
    EXPECT_EQ(base::Join(app.calls, "|"), c.calls) << base::Join(c.args, " ");
  }
  App app;
  ASSERT_TRUE(app.Run({"-C", "c.toml", "rule", "add", "--json", "r1"}));
  EXPECT_EQ(app.config, "c.toml");
  EXPECT_TRUE(app.json);
  // changed is set only because the parser actually saw -C on the command line.
  EXPECT_TRUE(app.root->LookupFlag("config")->changed);
  Command* add = app.root->FindSubcommand("rule")->FindSubcommand("add");
  // Looking the flag up from the leaf gives the very object in the root's persistent set.
  // Inherited flags are therefore shared, not copied.
  EXPECT_EQ(add->LookupFlag("config"), app.root->PersistentFlags().Lookup("config"));
  EXPECT_EQ(add->CommandPath(), "app rule add");
}

// Every case must fail before any hook runs, and the silenced root must print nothing on either
// stream.
TEST(Command, Errors) {
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      {{"bogus"}, "unknown command \"bogus\" for \"app\""},
      {{"bogus", "--nope"}, "unknown command \"bogus\" for \"app\""},
      {{"mna"}, "unknown command \"mna\" for \"app\"\n\nDid you mean this?\n\tman\n"},
      {{"COMP"}, "unknown command \"COMP\" for \"app\"\n\nDid you mean this?\n\tcompletion\n"},
      {{"rule", "bogus"}, "unknown command \"bogus\" for \"app rule\""},
      {{"rule", "adx"}, "unknown command \"adx\" for \"app rule\"\n\nDid you mean this?\n\tadd\n"},
      {{"completion"}, "accepts 1 arg(s), received 0"},
      {{"banner", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"rule", "add"}, "requires at least 1 arg(s), only received 0"},
      {{"range"}, "accepts between 1 and 2 arg(s), received 0"},
      {{"range", "a", "b", "c"}, "accepts between 1 and 2 arg(s), received 3"},
      {{"rule", "rm", "x"}, "unknown command \"x\" for \"app rule rm\""},
      {{"pick", "blue"}, "invalid argument \"blue\" for \"app pick\""},
      {{"pick", "red", "green"}, "accepts 1 arg(s), received 2"},
      // A group's persistent flag is not known to its siblings.
      {{"man", "--json"}, "unknown flag: --json"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
  };
  for (const auto& c : cases) {
    App app;
    base::Status st = app.Run(c.args);
    ASSERT_FALSE(st) << base::Join(c.args, " ");
    EXPECT_EQ(st.error().message(), c.want) << base::Join(c.args, " ");
    EXPECT_EQ(app.out, "");
    EXPECT_EQ(app.err, "") << "silenced errors and usage print nothing";
    EXPECT_THAT(app.calls, ::testing::IsEmpty()) << base::Join(c.args, " ");
  }
}

TEST(Command, ErrorAndUsageWhenNotSilenced) {
  App app;
  app.root->mutable_spec().silence_errors = false;
  app.root->mutable_spec().silence_usage = false;
  // An argument error prints "Error:" followed by the full usage of the failing command.
  ASSERT_FALSE(app.Run({"banner", "a", "b"}));
  EXPECT_THAT(app.err, ::testing::StartsWith("Error: accepts at most 1 arg(s), received 2\nUsage:\n"
                                             "  app banner [on|off] [flags]\n"));
  ASSERT_FALSE(app.Run({"bogus"}));
  // An unknown command prints only a pointer to --help, not the usage block.
  EXPECT_EQ(app.err, "Error: unknown command \"bogus\" for \"app\"\nRun 'app --help' for usage.\n");
}

// The hidden secret command is absent. The commands appear in the order they were added, with the
// default help command last. -v/--version is listed because the root has a version.
constexpr char kRootHelp[] = R"(App does things.

Run it.

Usage:
  app [flags]
  app [command]

Available Commands:
  man         Print the manual
  completion  Generate completion
  banner      Toggle the banner
  rule        Manage rules
  range       One or two
  pick        Pick a colour
  help        Help about any command

Flags:
  -C, --config file   config file
  -h, --help          help for app
  -v, --version       version for app

Use "app [command] --help" for more information about a command.
)";

// Global Flags gathers the persistent flags of every ancestor: the root's --config and the group's
// --json. --json has no shorthand, so it is padded to line up with -C.
constexpr char kAddHelp[] = R"(Add a rule

Usage:
  app rule add <id> [flags]

Flags:
  -h, --help   help for add

Global Flags:
  -C, --config file   config file
      --json          JSON output
)";

// Aliases and Examples appear only because the banner spec sets them.
constexpr char kBannerHelp[] = R"(Toggle the banner

Usage:
  app banner [on|off] [flags]

Aliases:
  banner, bn

Examples:
  app banner on

Flags:
  -h, --help   help for banner

Global Flags:
  -C, --config file   config file
)";

TEST(Command, HelpOutput) {
  struct Case {
    Args args;
    const char* want;
  } cases[] = {
      {{"--help"}, kRootHelp},
      {{"-h"}, kRootHelp},
      {{"help"}, kRootHelp},
      {{"rule", "add", "-h"}, kAddHelp},
      {{"-h", "rule", "add"}, kAddHelp},
      {{"help", "rule", "add"}, kAddHelp},
      {{"bn", "--help", "--bogus-after-help-is-never-reached"}, nullptr},
      {{"banner", "--help"}, kBannerHelp},
      {{"help", "bn"}, kBannerHelp},
  };
  for (const auto& c : cases) {
    App app;
    base::Status st = app.Run(c.args);
    if (c.want == nullptr) {
      ASSERT_FALSE(st) << "a bad flag after --help still fails the parse";
      continue;
    }
    ASSERT_TRUE(st) << base::Join(c.args, " ") << ": " << st.error().message();
    EXPECT_EQ(app.out, c.want) << base::Join(c.args, " ");
    // Only the help command is a run of its own (with the root's pre-run).
    if (c.args[0] == "help") {
      EXPECT_THAT(app.calls, ::testing::ElementsAre(::testing::StartsWith("ppr-app:help")));
    } else {
      EXPECT_THAT(app.calls, ::testing::IsEmpty()) << base::Join(c.args, " ");
    }
  }
}

TEST(Command, GroupWithoutRunPrintsItsHelp) {
  App app;
  // rule has no run, so invoking it prints the group's help and succeeds.
  ASSERT_TRUE(app.Run({"rule"}));
  EXPECT_THAT(app.out, ::testing::HasSubstr("Usage:\n  app rule [command]\n\nAvailable Commands:\n"
                                            "  add         Add a rule\n  rm          Remove rules\n"));
  EXPECT_THAT(app.out, ::testing::HasSubstr("Use \"app rule [command] --help\" for more"));
  EXPECT_THAT(app.calls, ::testing::IsEmpty());
}

TEST(Command, HelpForUnknownTopic) {
  App app;
  ASSERT_TRUE(app.Run({"help", "nope", "x"}));
  EXPECT_THAT(app.err, ::testing::StartsWith("Unknown help topic [`nope` `x`]\nUsage:\n  app [flags]\n"));
}

TEST(Command, Version) {
  App app;
  ASSERT_TRUE(app.Run({"--version"}));
  EXPECT_EQ(app.out, "app version 1.2.3\n");
  EXPECT_THAT(app.calls, ::testing::IsEmpty()) << "the version flag runs no hook";
  // The template replaces the default "app version ..." line. {{.Version}} is filled from the
  // spec's version.
  app.root->mutable_spec().version_template = "{{.Version}}\n";
  ASSERT_TRUE(app.Run({"-v"}));
  EXPECT_EQ(app.out, "1.2.3\n");
}

TEST(Command, Suggestions) {
  App app;
  // Registers the help command up front, so "he" has something to match.
  app.root->InitDefaultHelpCommand();
  struct Case {
    const char* typed;
    std::vector<std::string> want;
  } cases[] = {
      {"man", {"man"}},
      {"MA", {"man"}},
      {"nam", {"man"}},
      {"rnage", {"range"}},
      {"he", {"help"}},
      {"secre", {}},  // hidden commands are never suggested
      {"zzzzzz", {}},
      {"r", {"rule", "range"}},
  };
  // "r" gives rule before range, following the order in which the commands were added.
  for (const auto& c : cases) {
    EXPECT_EQ(app.root->SuggestionsFor(c.typed), c.want) << c.typed;
  }
  // Case is folded before comparing, so this counts as kitten/sitting: k→s, e→i and an inserted g
  // make 3 edits. Against an empty string the distance is the other word's length.
  EXPECT_EQ(EditDistanceFold("kitten", "SITTING"), 3);
  EXPECT_EQ(EditDistanceFold("", "abc"), 3);
}

TEST(Command, CustomHelpFlagIsKept) {
  bool help = false;
  auto root = Command::New({.use = "x", .run = [](Command&, const Args&) { return base::Ok(); }});
  // The command claims the shorthand h for its own flag.
  root->Flags().BoolVarP(&help, "hosts", "h", false, "hosts");
  std::ostringstream out;
  root->SetOut(&out);
  ASSERT_TRUE(root->Execute({"-h"}));
  // -h sets the hosts flag and prints no help.
  EXPECT_TRUE(help) << "-h belongs to the command's own flag";
  EXPECT_EQ(out.str(), "");
  ASSERT_TRUE(root->Execute({"--help"}));
  // The default --help flag is still added, but without a shorthand. That is why the line has
  // blank padding where "-h," would be.
  EXPECT_THAT(out.str(), ::testing::HasSubstr("      --help    help for x\n"));
}

}  // namespace
}  // namespace orv::cmdline
