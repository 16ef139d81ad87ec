// Commands of the command-line parser: a tree of Command nodes, each with a
// usage line, help texts, an argument check, flags and a run function.
// Execute on the root picks the command from the words, parses its flags
// (its own, then the persistent flags of every ancestor), checks the
// arguments, runs the nearest persistent pre-run hook, the pre-run and the
// run. Help (-h, --help, `help [command]`), the version flag and the error
// texts follow the usual Go command-line conventions exactly.
//
// A parent owns its children; commands are built once per process and are
// not thread-safe. Output goes to injectable streams so commands can be
// tested in-process.
//
//   auto root = cmdline::Command::New({.use = "orv", .short_help = "..."});
//   auto* man = root->AddCommand({.use = "man", .short_help = "...",
//                                 .args = cmdline::ArbitraryArgs(),
//                                 .run = [](cmdline::Command& c, const cmdline::Args&) {...}});
//   man->Flags().BoolVarP(&opts.json, "json", "j", false, "machine-readable output");
//   base::Status st = root->Execute({"man", "--json"});
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmdline/flags.h"

namespace orv::cmdline {

class Command;

using Args = std::vector<std::string>;
// The run and the pre-run hooks get the command being run and its
// positional arguments (flags removed).
using RunFunc = std::function<base::Status(Command& cmd, const Args& args)>;
// Checks the positional arguments before anything runs.
using ArgsFunc = std::function<base::Status(const Command& cmd, const Args& args)>;

// The attributes of a command, meant for designated initializers.
struct CommandSpec {
  // First word: the name; the rest is shown in the usage line ("completion <shell>").
  std::string use;
  std::string short_help;
  std::string long_help;
  std::string example;
  std::vector<std::string> aliases;
  bool hidden = false;
  // Root only: adds --version (and -v when free), printed through version_template.
  std::string version;
  // "{{.Version}}" and "{{.Name}}" are replaced; empty: "{{.Name}} version {{.Version}}\n".
  std::string version_template;
  // No check: arbitrary arguments, except that a command with subcommands
  // reports an unknown first word when it is the root or has no run.
  ArgsFunc args;
  // Words offered by completion (and required by OnlyValidArgs).
  std::vector<std::string> valid_args;
  RunFunc run;
  RunFunc pre_run;
  // Runs before the pre-run of this command and of every descendant that
  // has no persistent pre-run of its own nearer to it.
  RunFunc persistent_pre_run;
  // Execute prints no "Error: ..." line / no usage after an error
  // (set on the root or on the failing command).
  bool silence_errors = false;
  bool silence_usage = false;
  // All words after the command go to the run as they are, flags included.
  bool disable_flag_parsing = false;
};

class Command {
 public:
  explicit Command(CommandSpec spec);
  static std::unique_ptr<Command> New(CommandSpec spec);
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Adds a subcommand (help lists them in the order added) and returns it.
  Command* AddCommand(std::unique_ptr<Command> child);
  Command* AddCommand(CommandSpec spec);

  // Runs the tree with the words after the program name. Call on the root.
  // Help and --version end with success after printing.
  [[nodiscard]] base::Status Execute(const Args& args);

  const CommandSpec& spec() const { return spec_; }
  CommandSpec& mutable_spec() { return spec_; }
  std::string Name() const;
  // Names from the root down: "orv completion".
  std::string CommandPath() const;
  // The usage line: the parent's path, the use text and " [flags]".
  std::string UseLine() const;
  Command* Parent() const { return parent_; }
  Command* Root();
  const Command* Root() const;
  const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }
  // The subcommand with this name or alias, or nullptr.
  Command* FindSubcommand(std::string_view name) const;

  bool Runnable() const { return static_cast<bool>(spec_.run); }
  bool HasSubCommands() const { return !children_.empty(); }
  bool HasAvailableSubCommands() const;
  // Listed in help and completion: not hidden, and runnable or a group with
  // listed subcommands (the help command always is).
  bool IsAvailableCommand() const;

  // Flags of this command only.
  FlagSet& Flags() { return *flags_; }
  const FlagSet& Flags() const { return *flags_; }
  // Flags of this command that its descendants inherit.
  FlagSet& PersistentFlags() { return *persistent_; }
  const FlagSet& PersistentFlags() const { return *persistent_; }
  // Any flag that applies here: own, own persistent, then the nearest
  // ancestor's persistent flag of that name. nullptr when none.
  Flag* LookupFlag(std::string_view name) const;
  Flag* LookupShorthand(char c) const;
  // Every flag that applies here, nearest first (a shadowed name once).
  std::vector<const Flag*> ApplicableFlags() const;
  // Own flags (local and persistent) and inherited persistent flags, sorted.
  std::vector<const Flag*> LocalFlags() const;
  std::vector<const Flag*> InheritedFlags() const;

  // Streams; an unset stream is the parent's, at the root the process's.
  void SetOut(std::ostream* out) { out_ = out; }
  void SetErr(std::ostream* err) { err_ = err; }
  void SetIn(std::istream* in) { in_ = in; }
  std::ostream& OutOrStdout() const;
  std::ostream& ErrOrStderr() const;
  std::istream& InOrStdin() const;
  // Writes to OutOrStdout / ErrOrStderr.
  void Out(std::string_view text) const;
  void Err(std::string_view text) const;
  template <typename... A>
  void Outf(fmt::format_string<A...> f, A&&... a) const {
    Out(fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void Errf(fmt::format_string<A...> f, A&&... a) const {
    Err(fmt::format(f, std::forward<A>(a)...));
  }

  // The generated texts; the help and version flags are added first when missing.
  std::string HelpText();
  std::string UsageText();
  std::string VersionText() const;

  // Names of listed subcommands that are close to a mistyped word: a
  // case-insensitive prefix match or a Levenshtein distance of at most 2.
  std::vector<std::string> SuggestionsFor(std::string_view typed) const;
  // "\n\nDid you mean this?\n\t<name>\n..." or empty.
  std::string SuggestionsText(std::string_view typed) const;

  // Adds --help/-h (and --version on a command with a version) unless the
  // command defines them itself. Execute and the help texts call it.
  void InitDefaultFlags();
  // Adds the `help [command]` subcommand to a root with subcommands.
  void InitDefaultHelpCommand();

 private:
  base::Status ExecuteFound(const Args& args);
  size_t NamePadding() const;

  CommandSpec spec_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::unique_ptr<FlagSet> flags_;
  std::unique_ptr<FlagSet> persistent_;
  size_t max_child_name_ = 0;
  bool is_help_command_ = false;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  std::istream* in_ = nullptr;
};

// Argument checks. Their messages are fixed:
//   NoArgs         unknown command "x" for "orv man"
//   ExactArgs      accepts 1 arg(s), received 0
//   MinimumNArgs   requires at least 1 arg(s), only received 0
//   MaximumNArgs   accepts at most 1 arg(s), received 2
//   RangeArgs      accepts between 1 and 2 arg(s), received 3
//   OnlyValidArgs  invalid argument "x" for "orv completion" (+ suggestions)
ArgsFunc NoArgs();
ArgsFunc ArbitraryArgs();
ArgsFunc ExactArgs(int n);
ArgsFunc MinimumNArgs(int n);
ArgsFunc MaximumNArgs(int n);
ArgsFunc RangeArgs(int min, int max);
ArgsFunc OnlyValidArgs();
// Every check in order; the first failure wins.
ArgsFunc MatchAll(std::vector<ArgsFunc> checks);

// Case-insensitive Levenshtein distance, as used for suggestions.
int EditDistanceFold(std::string_view a, std::string_view b);

}  // namespace orv::cmdline
