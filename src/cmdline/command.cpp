/*
 * Implements the command tree: AddCommand links each child to its parent, and most lookups (path,
 * root, flags, streams) climb parent_ towards the root. Execute on the root walks down the
 * children by the first positional word, refuses unknown words at groups, then hands the remaining
 * words to ExecuteFound. ExecuteFound parses flags, answers --help and --version, checks the
 * arguments, runs the nearest persistent pre-run, the pre-run and the run. Help is signalled as an
 * error tagged internal::kHelpRequested, which Execute turns into printed help and success.
 * InitDefaultFlags must run before the help flag is looked up; Execute and the text builders call
 * it themselves.
 */
#include "cmdline/command.h"

#include <algorithm>
#include <istream>
#include <ostream>

#include "base/stdstreams.h"
#include "base/text.h"
#include "cmdline/internal/parse.h"

namespace orv::cmdline {

namespace {

// Below this width the names of the command list are padded anyway, so
// short lists line up the same way as long ones.
constexpr size_t kMinNamePadding = 11;
// Suggestions for a mistyped command: at most this edit distance.
constexpr int kSuggestionDistance = 2;

// Drops trailing whitespace one whole UTF-8 sequence at a time, so "a b\n  " becomes "a b"; empty
// or all-space input gives an empty string.
std::string TrimRightSpace(std::string_view s) {
  while (!s.empty()) {
    // Step back over one UTF-8 sequence and stop at the first non-space.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!base::IsSpaceRune(base::DecodeRune(s, start).rune)) break;
    // Cuts exactly the space rune just decoded: size minus start bytes.
    s.remove_suffix(s.size() - start);
  }
  return std::string(s);
}

// Gives, for example, unknown command "x" for "orv", followed by the suggestions block when there
// is one.
base::Error UnknownCommandError(const Command& cmd, std::string_view word) {
  return base::Errorf("unknown command {} for {}{}", base::Quote(word),
                      base::Quote(cmd.CommandPath()), cmd.SuggestionsText(word));
}

}  // namespace

Command::Command(CommandSpec spec)
    : spec_(std::move(spec)),
      flags_(std::make_unique<FlagSet>()),
      persistent_(std::make_unique<FlagSet>()) {}

Command::~Command() = default;

std::unique_ptr<Command> Command::New(CommandSpec spec) {
  return std::make_unique<Command>(std::move(spec));
}

// parent_ lets CommandPath, flag and stream lookups climb; max_child_name_ feeds the children's
// NamePadding. Duplicate names are all kept, and FindSubcommand returns the first one added.
Command* Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  max_child_name_ = std::max(max_child_name_, child->Name().size());
  children_.push_back(std::move(child));
  return children_.back().get();
}

Command* Command::AddCommand(CommandSpec spec) { return AddCommand(New(std::move(spec))); }

// The name is the use text up to the first space: "completion <shell>" gives "completion", and a
// use text with no space is returned whole.
std::string Command::Name() const {
  size_t sp = spec_.use.find(' ');
  return sp == std::string::npos ? spec_.use : spec_.use.substr(0, sp);
}

// Recursive, so a child "completion" under a root "orv" gives "orv completion".
std::string Command::CommandPath() const {
  if (parent_ == nullptr) return Name();
  return parent_->CommandPath() + " " + Name();
}

Command* Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return c;
}

const Command* Command::Root() const {
  const Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return c;
}

// Exact names of all children are checked before any alias, so one child's name wins over another
// child's alias of the same word.
Command* Command::FindSubcommand(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->Name() == name) return c.get();
  }
  for (const auto& c : children_) {
    for (const auto& alias : c->spec_.aliases) {
      if (alias == name) return c.get();
    }
  }
  return nullptr;
}

bool Command::HasAvailableSubCommands() const {
  return std::any_of(children_.begin(), children_.end(),
                     [](const auto& c) { return c->IsAvailableCommand(); });
}

bool Command::IsAvailableCommand() const {
  if (spec_.hidden) return false;
  if (is_help_command_) return true;
  return Runnable() || HasAvailableSubCommands();
}

// Order is own local flags, own persistent flags, then each ancestor's persistent flags, nearest
// first; the first match wins, so a nearer definition shadows a farther one.
Flag* Command::LookupFlag(std::string_view name) const {
  if (Flag* f = flags_->Lookup(name)) return f;
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (Flag* f = c->persistent_->Lookup(name)) return f;
  }
  return nullptr;
}

Flag* Command::LookupShorthand(char ch) const {
  if (Flag* f = flags_->ShorthandLookup(ch)) return f;
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (Flag* f = c->persistent_->ShorthandLookup(ch)) return f;
  }
  return nullptr;
}

// A persistent flag is added only when no local flag has its name; the final sort merges the two
// sorted lists by name.
std::vector<const Flag*> Command::LocalFlags() const {
  std::vector<const Flag*> out = flags_->Sorted();
  for (const Flag* f : persistent_->Sorted()) {
    if (flags_->Lookup(f->name) == nullptr) out.push_back(f);
  }
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return out;
}

// An ancestor's flag is listed only when LookupFlag returns that very flag here. With a root
// persistent --verbose and a child local --verbose, the child's list omits the root's flag.
std::vector<const Flag*> Command::InheritedFlags() const {
  std::vector<const Flag*> out;
  for (const Command* c = parent_; c != nullptr; c = c->parent_) {
    for (const Flag* f : c->persistent_->Sorted()) {
      if (LookupFlag(f->name) == f) out.push_back(f);
    }
  }
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return out;
}

// Local flags come first and inherited flags after them; each part is sorted, but the whole is not
// re-sorted.
std::vector<const Flag*> Command::ApplicableFlags() const {
  std::vector<const Flag*> out = LocalFlags();
  for (const Flag* f : InheritedFlags()) out.push_back(f);
  return out;
}

// The first stream set on the way up wins, so SetOut on the root redirects every descendant that
// has no stream of its own.
std::ostream& Command::OutOrStdout() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->out_ != nullptr) return *c->out_;
  }
  return base::Stdout();
}

std::ostream& Command::ErrOrStderr() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->err_ != nullptr) return *c->err_;
  }
  return base::Stderr();
}

std::istream& Command::InOrStdin() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->in_ != nullptr) return *c->in_;
  }
  return base::Stdin();
}

// Each write is flushed, so text sent to out and err appears in the order it was written.
void Command::Out(std::string_view text) const { OutOrStdout() << text << std::flush; }
void Command::Err(std::string_view text) const { ErrOrStderr() << text << std::flush; }

// Safe to repeat, because each flag is added only when LookupFlag, which also sees ancestors'
// persistent flags, finds none. When -h or -v is already taken, only the long name is added.
void Command::InitDefaultFlags() {
  if (LookupFlag("help") == nullptr) {
    const std::string usage = "help for " + (Name().empty() ? std::string("this command") : Name());
    if (LookupShorthand('h') == nullptr) {
      flags_->BoolP("help", "h", false, usage);
    } else {
      flags_->Bool("help", false, usage);
    }
  }
  if (!spec_.version.empty() && LookupFlag("version") == nullptr) {
    const std::string usage = "version for " + (Name().empty() ? std::string("this command") : Name());
    if (LookupShorthand('v') == nullptr) {
      flags_->BoolP("version", "v", false, usage);
    } else {
      flags_->Bool("version", false, usage);
    }
  }
}

// Does nothing on a leaf, or when some child already answers to "help" by name or alias.
void Command::InitDefaultHelpCommand() {
  if (children_.empty() || FindSubcommand("help") != nullptr) return;
  auto help = New({
      .use = "help [command]",
      .short_help = "Help about any command",
      .long_help = "Help provides help for any command in the application.\nSimply type " + Name() +
                   " help [path to command] for full details.",
      .run = [](Command& c, const Args& args) -> base::Status {
        // Resolution always starts at the root, whichever command the help command hangs under.
        Command* target = c.Root();
        for (const std::string& word : args) {
          Command* next = target->FindSubcommand(word);
          if (next == nullptr) {
            // An unknown word under a group prints the topic error and the root's usage, yet
            // returns success. Under a runnable non-root command the walk stops instead: for "help
            // man foo" with a childless man, man's help is shown.
            if (target->HasSubCommands() && (target->parent_ == nullptr || !target->Runnable())) {
              std::string topic;
              // The words are each quoted in backticks and joined by spaces, for example `a` `b`.
              for (const std::string& a : args) topic += (topic.empty() ? "`" : " `") + a + "`";
              c.Err("Unknown help topic [" + topic + "]\n");
              c.Root()->Err(c.Root()->UsageText());
              return base::Ok();
            }
            break;
          }
          target = next;
        }
        c.Out(target->HelpText());
        return base::Ok();
      },
  });
  help->is_help_command_ = true;
  AddCommand(std::move(help));
}

// Uses the whole use text, not just the name ("orv completion <shell>"). " [flags]" is added when
// some applicable flag is visible and the text does not already contain it.
std::string Command::UseLine() const {
  std::string line = parent_ != nullptr ? parent_->CommandPath() + " " + spec_.use : spec_.use;
  const auto flags = ApplicableFlags();
  const bool any_visible =
      std::any_of(flags.begin(), flags.end(), [](const Flag* f) { return !f->hidden; });
  if (any_visible && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

// Siblings are padded to the longest sibling name, but never below 11. Siblings "man" and
// "completion" (10 characters) pad to 11; with a 14-character sibling they pad to 14. The root
// pads to 11.
size_t Command::NamePadding() const {
  if (parent_ == nullptr || parent_->max_child_name_ < kMinNamePadding) return kMinNamePadding;
  return parent_->max_child_name_;
}

// Adds the default flags first so --help shows under Flags. Each section appears only when it is
// non-empty, and the trailing whitespace of the flag listings is trimmed.
std::string Command::UsageText() {
  InitDefaultFlags();
  std::string s = "Usage:";
  if (Runnable()) s += "\n  " + UseLine();
  if (HasAvailableSubCommands()) s += "\n  " + CommandPath() + " [command]";
  if (!spec_.aliases.empty()) {
    s += "\n\nAliases:\n  " + Name();
    for (const auto& a : spec_.aliases) s += ", " + a;
  }
  if (!spec_.example.empty()) s += "\n\nExamples:\n" + spec_.example;
  if (HasAvailableSubCommands()) {
    s += "\n\nAvailable Commands:";
    for (const auto& c : children_) {
      if (!c->IsAvailableCommand()) continue;
      s += "\n  " + base::PadRight(c->Name(), c->NamePadding()) + " " + c->spec_.short_help;
    }
  }
  const std::string local = FlagUsages(LocalFlags());
  if (!local.empty()) s += "\n\nFlags:\n" + TrimRightSpace(local);
  const std::string inherited = FlagUsages(InheritedFlags());
  if (!inherited.empty()) s += "\n\nGlobal Flags:\n" + TrimRightSpace(inherited);
  if (HasAvailableSubCommands()) {
    s += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  s += "\n";
  return s;
}

std::string Command::HelpText() {
  InitDefaultFlags();
  std::string out;
  // The long help is preferred. A command with neither a run nor children gets only this text,
  // without usage.
  std::string text = TrimRightSpace(spec_.long_help.empty() ? spec_.short_help : spec_.long_help);
  if (!text.empty()) out = text + "\n\n";
  if (Runnable() || HasSubCommands()) out += UsageText();
  return out;
}

std::string Command::VersionText() const {
  std::string tmpl = spec_.version_template.empty() ? "{{.Name}} version {{.Version}}\n"
                                                    : spec_.version_template;
  // Version is replaced before Name, so a "{{.Name}}" inside the version string is replaced as
  // well.
  tmpl = base::ReplaceAll(tmpl, "{{.Version}}", spec_.version);
  return base::ReplaceAll(tmpl, "{{.Name}}", Name());
}

// Only listed children are offered. "comp" matches "completion" as a prefix; "mna" matches "man"
// at distance 2, since the two swapped letters count as two substitutions.
std::vector<std::string> Command::SuggestionsFor(std::string_view typed) const {
  std::vector<std::string> out;
  const std::string typed_lower = base::ToLower(typed);
  for (const auto& c : children_) {
    if (!c->IsAvailableCommand()) continue;
    const std::string name = c->Name();
    if (EditDistanceFold(typed, name) <= kSuggestionDistance ||
        base::ToLower(name).starts_with(typed_lower)) {
      out.push_back(name);
    }
  }
  return out;
}

std::string Command::SuggestionsText(std::string_view typed) const {
  std::vector<std::string> names = SuggestionsFor(typed);
  if (names.empty()) return "";
  std::string s = "\n\nDid you mean this?\n";
  for (const auto& n : names) s += "\t" + n + "\n";
  return s;
}

base::Status Command::Execute(const Args& args) {
  InitDefaultHelpCommand();
  Command* cmd = this;
  Args rest = args;
  // Walk down while the first positional word names a subcommand.
  while (true) {
    // Runs for every command on the path, so its help and version flags exist before its words are
    // scanned.
    cmd->InitDefaultFlags();
    if (cmd->children_.empty()) break;
    std::vector<size_t> words = internal::PositionalWords(*cmd, rest);
    if (words.empty()) break;
    // Only the first positional word is tried. If it names no subcommand, the walk stops and that
    // word stays for the current command.
    Command* next = cmd->FindSubcommand(rest[words[0]]);
    if (next == nullptr) break;
    // Only the subcommand word is removed; flag words before or after it stay and are parsed by
    // the command that is finally found.
    rest.erase(rest.begin() + static_cast<long>(words[0]));
    cmd = next;
  }
  // The silence settings come from the root or from the command that was found, not from the
  // commands in between.
  const bool silence_errors = spec_.silence_errors || cmd->spec_.silence_errors;
  const bool silence_usage = spec_.silence_usage || cmd->spec_.silence_usage;

  // A group (or the root) without an argument check takes no unknown word.
  if (!cmd->spec_.args && cmd->HasSubCommands() && (cmd->parent_ == nullptr || !cmd->Runnable())) {
    std::vector<size_t> words = internal::PositionalWords(*cmd, rest);
    if (!words.empty()) {
      base::Error err = UnknownCommandError(*cmd, rest[words[0]]);
      if (!silence_errors) {
        Err("Error: " + err.message() + "\n");
        Err("Run '" + cmd->CommandPath() + " --help' for usage.\n");
      }
      return base::Fail(err);
    }
  }

  // Both --help and running a command without a run end here as printed help and success.
  base::Status st = cmd->ExecuteFound(rest);
  if (!st && base::Is(st.error(), internal::kHelpRequested)) {
    cmd->Out(cmd->HelpText());
    return base::Ok();
  }
  if (!st) {
    if (!silence_errors) cmd->Err("Error: " + st.error().message() + "\n");
    if (!silence_usage) cmd->Err(cmd->UsageText() + "\n");
  }
  return st;
}

// Flags are parsed before the help check. With disable_flag_parsing, --help and --version reach
// the run as plain words.
base::Status Command::ExecuteFound(const Args& args) {
  Args positional;
  if (spec_.disable_flag_parsing) {
    positional = args;
  } else {
    ORV_RETURN_IF_ERROR(internal::ParseFlags(*this, args, &positional));
    // The flag found may be an ancestor's persistent help flag; it counts as set when its value
    // prints as "true".
    if (const Flag* help = LookupFlag("help"); help != nullptr && help->value->String() == "true") {
      return base::Fail(base::Error("help requested", &internal::kHelpRequested));
    }
    if (!spec_.version.empty()) {
      if (const Flag* v = LookupFlag("version"); v != nullptr && v->value->String() == "true") {
        Out(VersionText());
        return base::Ok();
      }
    }
  }
  // A group without a run answers with its help, even when no words are given.
  if (!Runnable()) return base::Fail(base::Error("help requested", &internal::kHelpRequested));
  if (spec_.args) ORV_RETURN_IF_ERROR(spec_.args(*this, positional));
  // Only the nearest persistent pre-run runs (break). It receives the command being run, not the
  // ancestor that owns the hook.
  for (Command* p = this; p != nullptr; p = p->parent_) {
    if (p->spec_.persistent_pre_run) {
      ORV_RETURN_IF_ERROR(p->spec_.persistent_pre_run(*this, positional));
      break;
    }
  }
  if (spec_.pre_run) ORV_RETURN_IF_ERROR(spec_.pre_run(*this, positional));
  return spec_.run(*this, positional);
}

// ---- argument checks ----

ArgsFunc NoArgs() {
  return [](const Command& cmd, const Args& args) -> base::Status {
    // Names only the first extra word in the error.
    if (!args.empty()) {
      return base::Failf("unknown command {} for {}", base::Quote(args[0]),
                         base::Quote(cmd.CommandPath()));
    }
    return base::Ok();
  };
}

ArgsFunc ArbitraryArgs() {
  return [](const Command&, const Args&) -> base::Status { return base::Ok(); };
}

ArgsFunc ExactArgs(int n) {
  return [n](const Command&, const Args& args) -> base::Status {
    if (static_cast<int>(args.size()) != n) {
      return base::Failf("accepts {} arg(s), received {}", n, args.size());
    }
    return base::Ok();
  };
}

ArgsFunc MinimumNArgs(int n) {
  return [n](const Command&, const Args& args) -> base::Status {
    if (static_cast<int>(args.size()) < n) {
      return base::Failf("requires at least {} arg(s), only received {}", n, args.size());
    }
    return base::Ok();
  };
}

ArgsFunc MaximumNArgs(int n) {
  return [n](const Command&, const Args& args) -> base::Status {
    if (static_cast<int>(args.size()) > n) {
      return base::Failf("accepts at most {} arg(s), received {}", n, args.size());
    }
    return base::Ok();
  };
}

ArgsFunc RangeArgs(int min, int max) {
  return [min, max](const Command&, const Args& args) -> base::Status {
    const int got = static_cast<int>(args.size());
    if (got < min || got > max) {
      return base::Failf("accepts between {} and {} arg(s), received {}", min, max, got);
    }
    return base::Ok();
  };
}

ArgsFunc OnlyValidArgs() {
  return [](const Command& cmd, const Args& args) -> base::Status {
    const auto& valid = cmd.spec().valid_args;
    // An empty valid_args list accepts any word.
    if (valid.empty()) return base::Ok();
    for (const std::string& a : args) {
      // A valid argument may carry a description after a tab.
      const bool ok = std::any_of(valid.begin(), valid.end(), [&](const std::string& v) {
        // With no tab, find gives npos and the whole entry is compared; "bash\tBourne shell"
        // matches "bash".
        return std::string_view(v).substr(0, v.find('\t')) == a;
      });
      if (!ok) {
        return base::Failf("invalid argument {} for {}{}", base::Quote(a),
                           base::Quote(cmd.CommandPath()), cmd.SuggestionsText(args[0]));
      }
    }
    return base::Ok();
  };
}

ArgsFunc MatchAll(std::vector<ArgsFunc> checks) {
  return [checks = std::move(checks)](const Command& cmd, const Args& args) -> base::Status {
    // Checks run in order; the first failure is returned and the later checks do not run.
    for (const auto& check : checks) ORV_RETURN_IF_ERROR(check(cmd, args));
    return base::Ok();
  };
}

// Two-row Levenshtein on lowercased copies: prev holds row i-1, cur is filled from it. An empty a
// gives the length of b.
int EditDistanceFold(std::string_view a, std::string_view b) {
  const std::string s = base::ToLower(a);
  const std::string t = base::ToLower(b);
  std::vector<int> prev(t.size() + 1), cur(t.size() + 1);
  for (size_t j = 0; j <= t.size(); ++j) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= s.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= t.size(); ++j) {
      const int subst = prev[j - 1] + (s[i - 1] == t[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, subst});
    }
    // After the swap, prev is the finished row, so after the loop prev[t.size()] is the distance;
    // when s is empty it is row 0, equal to t's length.
    std::swap(prev, cur);
  }
  return prev[t.size()];
}

}  // namespace orv::cmdline
