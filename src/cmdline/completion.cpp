/*
 * Builds static completion scripts for bash, zsh, fish and PowerShell from a command tree, so
 * completing never has to run the program. Tree calls Collect, which walks the tree depth-first
 * and turns each available command into a Node holding its listed subcommands, a map from each
 * name or alias to the child's path, its visible flags and its fixed arguments. Each generator
 * writes those Nodes as lookup tables keyed by command path, then adds a driver that replays the
 * words typed so far. The driver skips the value after a flag that takes one, treats everything
 * after "--" as plain arguments, and follows child words until one is unknown. The quoting helpers
 * wrap every word that goes into a script in the target shell's single-quote form, and each
 * generator calls Tree again without sharing state.
 */
#include "cmdline/completion.h"

#include <vector>

#include "base/text.h"
#include "cmdline/command.h"

namespace orv::cmdline {

namespace {

// A word offered for completion, paired with the first line of its help text as the description.
struct Candidate {
  std::string word;
  std::string description;
};

struct FlagInfo {
  std::string name;
  std::string shorthand;
  std::string description;
  // True when the flag has no no_opt_default, so a bare flag takes the next word as its value.
  // FlagSet::Add gives bool flags "true" here, which makes them false.
  bool takes_value = false;
};

// One command of the tree as the scripts see it.
struct Node {
  // Used as the key of every generated lookup table and as the value that children entries point
  // to, so the two must come from the same CommandPath.
  std::string path;                     // "orv completion"
  std::vector<Candidate> commands;      // listed subcommands
  // Aliases map to the same path as the name, so typing an alias walks to the same node, while
  // commands lists only names so aliases are never offered.
  std::vector<std::pair<std::string, std::string>> children;  // name or alias -> path
  std::vector<FlagInfo> flags;
  // Taken from valid_args with everything from the first tab onward cut off.
  std::vector<std::string> args;        // fixed arguments
};

// Trims first, then cuts at the first newline; with no newline, find returns npos and substr keeps
// the rest, so "  Build it\nMore" gives "Build it".
std::string FirstLine(std::string_view s) {
  s = base::TrimSpace(s);
  return std::string(s.substr(0, s.find('\n')));
}

std::string FlagDescription(const Flag& f) {
  std::string u = f.usage;
  // A `name` in back quotes is the value's placeholder; the quotes go.
  std::erase(u, '`');
  return FirstLine(u);
}

// InitDefaultFlags runs before ApplicableFlags is read so that default flags are included.
// Unavailable children are neither listed, mapped nor descended into.
void Collect(Command& cmd, std::vector<Node>* out) {
  cmd.InitDefaultFlags();
  Node node;
  node.path = cmd.CommandPath();
  for (const auto& child : cmd.Commands()) {
    if (!child->IsAvailableCommand()) continue;
    node.commands.push_back({child->Name(), FirstLine(child->spec().short_help)});
    node.children.emplace_back(child->Name(), child->CommandPath());
    for (const auto& alias : child->spec().aliases) {
      node.children.emplace_back(alias, child->CommandPath());
    }
  }
  for (const Flag* f : cmd.ApplicableFlags()) {
    if (f->hidden) continue;
    node.flags.push_back({f->name, f->shorthand, FlagDescription(*f), f->no_opt_default.empty()});
  }
  // A valid_args entry such as "json\tJSON output" becomes just "json".
  for (const auto& v : cmd.spec().valid_args) node.args.push_back(v.substr(0, v.find('\t')));
  // `help <command>` completes the names of the root's commands.
  if (cmd.Name() == "help" && cmd.Parent() != nullptr && cmd.Parent()->Parent() == nullptr &&
      node.args.empty()) {
    // Offers every other available command of the root, never help itself.
    for (const auto& sibling : cmd.Parent()->Commands()) {
      if (sibling.get() != &cmd && sibling->IsAvailableCommand()) node.args.push_back(sibling->Name());
    }
  }
  // Pushed before recursing, so parents come before their children and nodes[0] is the root.
  out->push_back(std::move(node));
  for (const auto& child : cmd.Commands()) {
    if (child->IsAvailableCommand()) Collect(*child, out);
  }
}

std::vector<Node> Tree(Command& root) {
  std::vector<Node> nodes;
  Collect(root, &nodes);
  return nodes;
}

// 'text' for POSIX shells: a single quote becomes '\''.
std::string ShQuote(std::string_view s) { return "'" + base::ReplaceAll(s, "'", "'\\''") + "'"; }

// 'text' for fish: backslash and quote are escaped inside single quotes.
std::string FishQuote(std::string_view s) {
  return "'" + base::ReplaceAll(base::ReplaceAll(s, "\\", "\\\\"), "'", "\\'") + "'";
}

// 'text' for PowerShell: a single quote is doubled.
std::string PsQuote(std::string_view s) { return "'" + base::ReplaceAll(s, "'", "''") + "'"; }

// Emits both the long and the short form of each flag. With value_only set, it keeps only flags
// that take a value; the drivers use that list to skip the following word.
std::vector<std::string> FlagWords(const Node& n, bool value_only) {
  std::vector<std::string> words;
  for (const auto& f : n.flags) {
    if (value_only && !f.takes_value) continue;
    words.push_back("--" + f.name);
    if (!f.shorthand.empty()) words.push_back("-" + f.shorthand);
  }
  return words;
}

// One case arm per (command, word) pair, matched against "path|word" and quoted so glob characters
// in names match literally. For example, node "orv" with child "completion" gives
// 'orv|completion') __orv_next='orv completion' ;;.
std::string ChildCase(const std::vector<Node>& nodes, const std::string& assign,
                      const std::string& indent) {
  std::string s;
  for (const Node& n : nodes) {
    for (const auto& [word, path] : n.children) {
      s += indent + ShQuote(n.path + "|" + word) + ") " + assign + ShQuote(path) + " ;;\n";
    }
  }
  return s;
}

}  // namespace

// p prefixes every shell function and variable with "__prog" so scripts for different programs do
// not collide.
std::string GenBashCompletion(Command& root) {
  const std::vector<Node> nodes = Tree(root);
  const std::string prog = root.Name();
  const std::string p = "__" + prog;
  std::string s;
  s += "# bash completion for " + prog + "                                  -*- shell-script -*-\n";
  s += "#\n# Load it in the current shell:   source <(" + prog + " completion bash)\n\n";
  s += "# Sets the candidates of one command: subcommands, flags, the flags that\n";
  s += "# take a value, and fixed arguments.\n";
  s += p + "_node()\n{\n";
  // All four lists are reset first, so a path missing from the case table yields no candidates
  // instead of leftovers from an earlier call.
  s += "    " + p + "_cmds=''\n    " + p + "_flags=''\n    " + p + "_vflags=''\n    " + p + "_args=''\n";
  s += "    case \"$1\" in\n";
  for (const Node& n : nodes) {
    std::vector<std::string> cmds;
    for (const auto& c : n.commands) cmds.push_back(c.word);
    s += "    " + ShQuote(n.path) + ")\n";
    // Lists are single space-joined strings, because compgen -W takes its words that way.
    s += "        " + p + "_cmds=" + ShQuote(base::Join(cmds, " ")) + "\n";
    s += "        " + p + "_flags=" + ShQuote(base::Join(FlagWords(n, false), " ")) + "\n";
    s += "        " + p + "_vflags=" + ShQuote(base::Join(FlagWords(n, true), " ")) + "\n";
    s += "        " + p + "_args=" + ShQuote(base::Join(n.args, " ")) + "\n";
    s += "        ;;\n";
  }
  s += "    esac\n}\n\n";
  s += "# Sets " + p + "_next to the command that the word $2 names under the command $1.\n";
  s += p + "_child()\n{\n    case \"$1|$2\" in\n";
  s += ChildCase(nodes, p + "_next=", "    ");
  s += "    *) " + p + "_next='' ;;\n    esac\n}\n\n";
  s += "__start_" + prog + "()\n{\n";
  s += "    local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
  // The walk starts from the program name as the root's key and moves through paths returned by
  // the child table.
  s += "    local node=" + ShQuote(prog) + " word i skip=0 dashdash=0 stop=0\n";
  s += "    local " + p + "_cmds " + p + "_flags " + p + "_vflags " + p + "_args " + p + "_next\n";
  // The driver is a raw string whose PFX markers are replaced by p. It replays words 1 to
  // COMP_CWORD-1, and a word the child table does not know sets stop, so later words only count as
  // flags or arguments. Leaving COMPREPLY empty when skip is set or cur is "=" hands the value to
  // the default completion.
  s += base::ReplaceAll(R"(    for ((i = 1; i < COMP_CWORD; i++)); do
        word="${COMP_WORDS[i]}"
        if [[ $word == '=' ]]; then
            # bash splits --name=value at the "=": the value comes next.
            skip=1
            continue
        fi
        if ((skip)); then
            skip=0
            continue
        fi
        if ((!dashdash)); then
            if [[ $word == -- ]]; then
                dashdash=1
                continue
            fi
            if [[ $word == -* ]]; then
                if [[ $word != *=* ]]; then
                    PFX_node "$node"
                    [[ " $PFX_vflags " == *" $word "* ]] && skip=1
                fi
                continue
            fi
        fi
        ((dashdash || stop)) && continue
        PFX_child "$node" "$word"
        if [[ -n $PFX_next ]]; then
            node=$PFX_next
        else
            stop=1
        fi
    done
    PFX_node "$node"
    COMPREPLY=()
    # A flag's value: the shell's default completion (file names) applies.
    if ((skip)) || [[ $cur == '=' ]]; then
        return
    fi
    if [[ $cur == -* ]] && ((!dashdash)); then
        COMPREPLY=($(compgen -W "$PFX_flags" -- "$cur"))
    else
        COMPREPLY=($(compgen -W "$PFX_cmds $PFX_args" -- "$cur"))
    fi
}

)", "PFX", p);
  // -o default makes bash fall back to its default (file name) completion whenever COMPREPLY stays
  // empty.
  s += "complete -o default -F __start_" + prog + " " + prog + "\n";
  return s;
}

std::string GenZshCompletion(Command& root) {
  const std::vector<Node> nodes = Tree(root);
  const std::string prog = root.Name();
  const std::string p = "__" + prog;
  // _describe splits "word:description" at the first unescaped colon, so colons in the word are
  // escaped; word "a:b" with description "x" becomes 'a\:b:x', and an empty description leaves
  // only the word.
  auto spec = [](std::string_view word, std::string_view desc) {
    std::string w = base::ReplaceAll(word, ":", "\\:");
    return ShQuote(desc.empty() ? w : w + ":" + std::string(desc));
  };
  std::string s;
  s += "#compdef " + prog + "\n";
  s += "# zsh completion for " + prog + "\n#\n";
  s += "# Load it in the current shell:   source <(" + prog + " completion zsh)\n";
  s += "# or save it as _" + prog + " in a folder of $fpath.\n\n";
  s += p + "_node() {\n";
  s += "    " + p + "_cmds=()\n    " + p + "_flags=()\n    " + p + "_vflags=()\n    " + p + "_args=()\n";
  s += "    case \"$1\" in\n";
  for (const Node& n : nodes) {
    s += "    " + ShQuote(n.path) + ")\n";
    s += "        " + p + "_cmds=(";
    for (const auto& c : n.commands) s += "\n            " + spec(c.word, c.description);
    s += ")\n";
    s += "        " + p + "_flags=(";
    for (const auto& f : n.flags) {
      s += "\n            " + spec("--" + f.name, f.description);
      if (!f.shorthand.empty()) s += "\n            " + spec("-" + f.shorthand, f.description);
    }
    s += ")\n";
    s += "        " + p + "_vflags=(";
    // Value flags are bare words without descriptions because the driver only tests them by exact
    // lookup with the (Ie) subscript.
    for (const auto& w : FlagWords(n, true)) s += " " + ShQuote(w);
    s += ")\n";
    s += "        " + p + "_args=(";
    for (const auto& a : n.args) s += " " + spec(a, "");
    s += ")\n        ;;\n";
  }
  s += "    esac\n}\n\n";
  s += p + "_child() {\n    case \"$1|$2\" in\n";
  s += ChildCase(nodes, p + "_next=", "    ");
  s += "    *) " + p + "_next='' ;;\n    esac\n}\n\n";
  s += "_" + prog + "() {\n";
  s += "    local node=" + ShQuote(prog) + " word skip=0 dashdash=0 stop=0 " + p + "_next\n";
  s += "    local -a " + p + "_cmds " + p + "_flags " + p + "_vflags " + p + "_args cands\n";
  // zsh's words array starts at 1 with the command name, hence i from 2, and CURRENT is the word
  // being completed. With no command or argument candidates, and after a flag that takes a value,
  // _files is offered.
  s += base::ReplaceAll(R"(    local -i i
    for ((i = 2; i < CURRENT; i++)); do
        word="${words[i]}"
        if ((skip)); then
            skip=0
            continue
        fi
        if ((!dashdash)); then
            if [[ $word == -- ]]; then
                dashdash=1
                continue
            fi
            if [[ $word == -* ]]; then
                if [[ $word != *=* ]]; then
                    PFX_node "$node"
                    (( ${PFX_vflags[(Ie)$word]} )) && skip=1
                fi
                continue
            fi
        fi
        ((dashdash || stop)) && continue
        PFX_child "$node" "$word"
        if [[ -n $PFX_next ]]; then
            node=$PFX_next
        else
            stop=1
        fi
    done
    PFX_node "$node"
    if ((skip)); then
        _files
        return
    fi
    if [[ ${words[CURRENT]} == -* ]] && ((!dashdash)); then
        _describe -t flags 'flag' PFX_flags
        return
    fi
    cands=("${PFX_cmds[@]}" "${PFX_args[@]}")
    if (( ${#cands} )); then
        _describe -t commands 'command' cands
    else
        _files
    fi
}

)", "PFX", p);
  // When autoloaded from $fpath through #compdef, funcstack[1] is _prog and the function runs
  // directly; when sourced, it is only registered with compdef.
  s += "if [[ \"${funcstack[1]}\" == _" + prog + " ]]; then\n    _" + prog + " \"$@\"\nelse\n";
  s += "    compdef _" + prog + " " + prog + "\nfi\n";
  return s;
}

// fish gets one complete rule per candidate, each guarded by a "__prog_at path" condition. Many
// conditions are evaluated for one completion, so _node caches its walk in global variables keyed
// by the joined tokens of the command line.
std::string GenFishCompletion(Command& root) {
  const std::vector<Node> nodes = Tree(root);
  const std::string prog = root.Name();
  const std::string p = "__" + prog;
  std::string s;
  s += "# fish completion for " + prog + "\n#\n";
  s += "# Load it in the current shell:   " + prog + " completion fish | source\n\n";
  s += "# The flags of a command that take a value.\n";
  s += "function " + p + "_vflags --argument-names node\n    switch $node\n";
  for (const Node& n : nodes) {
    std::vector<std::string> words = FlagWords(n, true);
    // Commands without value flags get no arm; the '*' arm prints nothing and returns 1, so
    // contains finds no match.
    if (words.empty()) continue;
    s += "        case " + FishQuote(n.path) + "\n            printf '%s\\n'";
    for (const auto& w : words) s += " " + FishQuote(w);
    s += "\n";
  }
  s += "        case '*'\n            return 1\n    end\nend\n\n";
  s += "# The command that a word names under a command.\n";
  s += "function " + p + "_child --argument-names node word\n    switch \"$node|$word\"\n";
  for (const Node& n : nodes) {
    for (const auto& [word, path] : n.children) {
      s += "        case " + FishQuote(n.path + "|" + word) + "\n            echo " + FishQuote(path) + "\n";
    }
  }
  s += "        case '*'\n            return 1\n    end\nend\n\n";
  s += "# The command the words typed so far lead to (remembered per command line).\n";
  s += "function " + p + "_node\n";
  // PFX becomes p and PROG becomes the fish-quoted program name. commandline -opc yields the
  // tokens before the cursor, and the first is dropped as the program itself. The last line turns
  // off file completion for the program unless a rule asks for it.
  s += base::ReplaceAll(base::ReplaceAll(R"(    set -l tokens (commandline -opc)
    set -l key (string join \x1e -- $tokens)
    if test "$key" = "$PFX_cache_key"
        echo $PFX_cache_node
        return
    end
    set -e tokens[1]
    set -l node PROG
    set -l skip 0
    set -l dashdash 0
    set -l stop 0
    for word in $tokens
        if test $skip -eq 1
            set skip 0
            continue
        end
        if test $dashdash -eq 0
            if test "$word" = --
                set dashdash 1
                continue
            end
            if string match -q -- '-*' $word
                if not string match -q -- '*=*' $word
                    if contains -- $word (PFX_vflags $node)
                        set skip 1
                    end
                end
                continue
            end
        end
        if test $dashdash -eq 1 -o $stop -eq 1
            continue
        end
        set -l next (PFX_child $node $word)
        if test -n "$next"
            set node $next
        else
            set stop 1
        end
    end
    set -g PFX_cache_key $key
    set -g PFX_cache_node $node
    echo $node
end

function PFX_at --argument-names want
    test (PFX_node) = $want
end

complete -c PROG -f
)", "PFX", p), "PROG", FishQuote(prog));
  for (const Node& n : nodes) {
    // Quoted twice: the inner quotes make the path one argument of _at, the outer make the whole
    // condition one argument of -n. Path "orv completion" gives '__orv_at \'orv completion\''.
    const std::string cond = FishQuote(p + "_at " + FishQuote(n.path));
    for (const auto& c : n.commands) {
      s += "complete -c " + FishQuote(prog) + " -n " + cond + " -a " + FishQuote(c.word);
      if (!c.description.empty()) s += " -d " + FishQuote(c.description);
      s += "\n";
    }
    for (const auto& a : n.args) {
      s += "complete -c " + FishQuote(prog) + " -n " + cond + " -a " + FishQuote(a) + "\n";
    }
    for (const auto& f : n.flags) {
      s += "complete -c " + FishQuote(prog) + " -n " + cond + " -l " + FishQuote(f.name);
      if (!f.shorthand.empty()) s += " -s " + FishQuote(f.shorthand);
      // -r marks that the flag needs an argument.
      if (f.takes_value) s += " -r";
      if (!f.description.empty()) s += " -d " + FishQuote(f.description);
      s += "\n";
    }
  }
  return s;
}

// The tree is written as a hashtable keyed by path inside the completer. ChildWords and ChildNodes
// are parallel arrays, and IndexOf on the words gives the index of the target path. Only elements
// that end before the cursor count, minus the command name. String constants use their Value so
// the user's quotes are stripped, and -ceq and -ccontains keep flag matching case-sensitive.
std::string GenPowerShellCompletion(Command& root) {
  const std::vector<Node> nodes = Tree(root);
  const std::string prog = root.Name();
  // Renders @('a', 'b'), and @() for an empty list.
  auto list = [](const std::vector<std::string>& items) {
    std::string s = "@(";
    for (size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + PsQuote(items[i]);
    return s + ")";
  };
  std::string s;
  s += "# powershell completion for " + prog + "\n#\n";
  s += "# Load it in the current shell:   " + prog +
       " completion powershell | Out-String | Invoke-Expression\n\n";
  s += "Register-ArgumentCompleter -CommandName " + PsQuote(prog) + " -Native -ScriptBlock {\n";
  s += "    param($WordToComplete, $CommandAst, $CursorPosition)\n\n";
  s += "    # Each command: its subcommands, flags, the flags that take a value, fixed\n";
  s += "    # arguments, and the command each word (name or alias) leads to.\n";
  s += "    $tree = @{\n";
  for (const Node& n : nodes) {
    // Each description is pushed together with its word, so index i of Flags matches index i of
    // FlagDescs, and the same holds for Commands.
    std::vector<std::string> names, descs, flags, flag_descs, child_words, child_nodes;
    for (const auto& c : n.commands) {
      names.push_back(c.word);
      descs.push_back(c.description);
    }
    for (const auto& f : n.flags) {
      flags.push_back("--" + f.name);
      flag_descs.push_back(f.description);
      if (!f.shorthand.empty()) {
        flags.push_back("-" + f.shorthand);
        flag_descs.push_back(f.description);
      }
    }
    for (const auto& [w, path] : n.children) {
      child_words.push_back(w);
      child_nodes.push_back(path);
    }
    s += "        " + PsQuote(n.path) + " = @{\n";
    s += "            Commands = " + list(names) + "\n";
    s += "            CommandDescs = " + list(descs) + "\n";
    s += "            Flags = " + list(flags) + "\n";
    s += "            FlagDescs = " + list(flag_descs) + "\n";
    s += "            ValueFlags = " + list(FlagWords(n, true)) + "\n";
    s += "            Args = " + list(n.args) + "\n";
    s += "            ChildWords = " + list(child_words) + "\n";
    s += "            ChildNodes = " + list(child_nodes) + "\n";
    s += "        }\n";
  }
  s += "    }\n\n";
  s += "    $node = " + PsQuote(prog) + "\n";
  // Args have no descriptions, so they serve as their own; any empty description falls back to the
  // word, and matching is a case-sensitive prefix test.
  s += R"(    $skip = $false
    $dashdash = $false
    $stop = $false
    $before = @($CommandAst.CommandElements | Where-Object { $_.Extent.EndOffset -lt $CursorPosition } | Select-Object -Skip 1)
    foreach ($element in $before) {
        if ($element -is [System.Management.Automation.Language.StringConstantExpressionAst]) {
            $word = $element.Value
        } else {
            $word = $element.Extent.Text
        }
        if ($skip) { $skip = $false; continue }
        if (-not $dashdash) {
            if ($word -ceq '--') { $dashdash = $true; continue }
            if ($word.StartsWith('-')) {
                if (-not $word.Contains('=') -and ($tree[$node].ValueFlags -ccontains $word)) { $skip = $true }
                continue
            }
        }
        if ($dashdash -or $stop) { continue }
        $i = [array]::IndexOf($tree[$node].ChildWords, $word)
        if ($i -ge 0) { $node = $tree[$node].ChildNodes[$i] } else { $stop = $true }
    }
    # A flag's value: leave it to the default completion.
    if ($skip) { return }
    $n = $tree[$node]
    $words = @()
    $descs = @()
    if ($WordToComplete.StartsWith('-') -and -not $dashdash) {
        $words = $n.Flags
        $descs = $n.FlagDescs
    } else {
        $words = @($n.Commands) + @($n.Args)
        $descs = @($n.CommandDescs) + @($n.Args)
    }
    for ($i = 0; $i -lt $words.Count; $i++) {
        $w = $words[$i]
        if ($w.StartsWith($WordToComplete, [System.StringComparison]::Ordinal)) {
            $d = $descs[$i]
            if (-not $d) { $d = $w }
            [System.Management.Automation.CompletionResult]::new($w, $w, 'ParameterValue', $d)
        }
    }
}
)";
  return s;
}

}  // namespace orv::cmdline
