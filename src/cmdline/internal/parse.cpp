/*
 * Turns the words of a command line into flag settings and positional words for one command.
 * ParseFlags walks the words once and hands each flag word to ParseLong or ParseShort along with a
 * pointer to the loop index. That lets a flag which takes its value from the next word move the
 * loop past that word. Every value goes through SetFlag. PositionalWords repeats the same word
 * classification without setting anything, so subcommands can be found before flags are parsed.
 */
#include "cmdline/internal/parse.h"

#include <optional>

#include "base/text.h"
#include "cmdline/internal/values.h"

namespace orv::cmdline::internal {

namespace {

// Builds a single-quoted character literal from the double-quoted form base::Quote gives, so x
// becomes 'x'. An apostrophe must be escaped inside single quotes, and a double quote need not be.
std::string RuneQuote(char c) {
  // %q of a single byte: a Go character literal.
  std::string q = base::Quote(std::string_view(&c, 1));
  if (c == '\'') return "'\\''";
  if (q == "\"\\\"\"") return "'\"'";
  return "'" + q.substr(1, q.size() - 2) + "'";
}

base::Status ParseLong(const Command& cmd, const std::string& s, const Args& args, size_t* i) {
  std::string_view name = std::string_view(s).substr(2);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return base::Failf("bad flag syntax: {}", s);
  }
  std::optional<std::string_view> inline_value;
  // The word splits at the first '=', so `--label=a=b` gives label the value a=b.
  if (size_t eq = name.find('='); eq != std::string_view::npos) {
    inline_value = name.substr(eq + 1);
    name = name.substr(0, eq);
  }
  Flag* flag = cmd.LookupFlag(name);
  if (flag == nullptr) {
    if (name == "help") return base::Fail(base::Error("help requested", &kHelpRequested));
    return base::Failf("unknown flag: --{}", name);
  }
  std::string value;
  if (inline_value) {
    value = std::string(*inline_value);
  } else if (!flag->no_opt_default.empty()) {
    value = flag->no_opt_default;
  } else if (*i + 1 < args.size()) {
    value = args[++*i];
  } else {
    return base::Failf("flag needs an argument: {}", s);
  }
  return SetFlag(*flag, value);
}

base::Status ParseShort(const Command& cmd, const std::string& s, const Args& args, size_t* i) {
  std::string_view shorthands = std::string_view(s).substr(1);
  while (!shorthands.empty()) {
    const char c = shorthands[0];
    Flag* flag = cmd.LookupShorthand(c);
    if (flag == nullptr) {
      if (c == 'h') return base::Fail(base::Error("help requested", &kHelpRequested));
      return base::Failf("unknown shorthand flag: {} in -{}", RuneQuote(c), shorthands);
    }
    std::string value;
    std::string_view rest = shorthands.substr(1);
    // The order matters. First comes -n=value, then a bool letter that lets the rest of the word
    // name more flags, then the rest of the word as the value. For -vn5, with v a bool and n an
    // int, v becomes true and n gets 5.
    if (shorthands.size() > 2 && shorthands[1] == '=') {
      value = std::string(shorthands.substr(2));  // -n=value
      rest = {};
    } else if (!flag->no_opt_default.empty()) {
      value = flag->no_opt_default;  // -a in -abc
    } else if (shorthands.size() > 1) {
      value = std::string(shorthands.substr(1));  // -nvalue
      rest = {};
    } else if (*i + 1 < args.size()) {
      value = args[++*i];  // -n value
    } else {
      return base::Failf("flag needs an argument: {} in -{}", RuneQuote(c), shorthands);
    }
    ORV_RETURN_IF_ERROR(SetFlag(*flag, value));
    shorthands = rest;
  }
  return base::Ok();
}

// An unknown flag (null) is taken to need a value, so the word after it is skipped.
bool TakesValue(const Flag* f) { return f == nullptr || f->no_opt_default.empty(); }

}  // namespace

base::Status ParseFlags(const Command& cmd, const Args& args, Args* positional) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // A lone - is positional, as is any word that does not start with -.
    if (s.size() < 2 || s[0] != '-') {
      positional->push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {
        positional->insert(positional->end(), args.begin() + static_cast<long>(i) + 1, args.end());
        return base::Ok();
      }
      ORV_RETURN_IF_ERROR(ParseLong(cmd, s, args, &i));
    } else {
      ORV_RETURN_IF_ERROR(ParseShort(cmd, s, args, &i));
    }
  }
  return base::Ok();
}

std::vector<size_t> PositionalWords(const Command& cmd, const Args& args) {
  std::vector<size_t> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    const bool has_eq = s.find('=') != std::string::npos;
    if (s.starts_with("--") && !has_eq) {
      if (TakesValue(cmd.LookupFlag(std::string_view(s).substr(2)))) ++i;
    } else if (s.size() == 2 && s[0] == '-' && !has_eq) {
      if (TakesValue(cmd.LookupShorthand(s[1]))) ++i;
    } else if (!s.empty() && s[0] != '-') {
      out.push_back(i);
    }
  }
  return out;
}

}  // namespace orv::cmdline::internal
