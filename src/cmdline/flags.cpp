/*
 * Defines command-line flags and formats their help. FlagSet keeps its Flags in definition order
 * and owns the storage it allocates for flags defined without a caller's variable. Add is the
 * single entry point: it rejects empty names, redefined names, shorthands longer than one
 * character and reused shorthands by aborting, and it records the value's String() as the default.
 * The macro-generated typed helpers either bind a Value to a caller's pointer or allocate storage
 * through Own first. FlagUsages turns a flag list into aligned help lines showing placeholders,
 * optional values and non-zero defaults.
 */
#include "cmdline/flags.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/text.h"
#include "cmdline/internal/csv.h"
#include "cmdline/internal/values.h"

namespace orv::cmdline {

namespace {

// Prints to stderr and aborts, since a definition error means the program's own tree is
// inconsistent.
[[noreturn]] void DefinitionError(const std::string& what) {
  // A flag defined twice is a bug in the program, found the first time the
  // command tree is built; there is nothing sensible to continue with.
  std::fprintf(stderr, "cmdline: %s\n", what.c_str());
  std::abort();
}

// The placeholder shown after the flag name in help: a name in back quotes
// inside the usage text wins, otherwise one derived from the type.
struct UnquotedUsage {
  // Placeholder shown after the flag name; empty for bool, so no placeholder appears.
  std::string name;
  // The usage text with the placeholder's back quotes removed.
  std::string usage;
};

// Uses the first pair of back quotes: "write to `file`" gives name "file" and usage "write to
// file". A lone back quote falls through to the type-derived name and leaves the usage unchanged.
UnquotedUsage UnquoteUsage(const Flag& f) {
  const std::string& u = f.usage;
  size_t a = u.find('`');
  if (a != std::string::npos) {
    size_t b = u.find('`', a + 1);
    if (b != std::string::npos) {
      return {u.substr(a + 1, b - a - 1), u.substr(0, a) + u.substr(a + 1, b - a - 1) + u.substr(b + 1)};
    }
  }
  std::string name(f.value->Type());
  if (name == "bool") {
    name.clear();
  } else if (name == "float64") {
    name = "float";
  } else if (name == "int64") {
    name = "int";
  } else if (name == "stringSlice") {
    name = "strings";
  }
  return {name, u};
}

// Compares the default's text with the zero spelling of each known type; other types accept any of
// several common zero spellings. Zero defaults are left out of help.
bool DefaultIsZero(const Flag& f) {
  const std::string_view type = f.value->Type();
  const std::string& d = f.default_value;
  if (type == "bool") return d == "false";
  if (type == "duration") return d == "0" || d == "0s";
  if (type == "int" || type == "int64" || type == "float64") return d == "0";
  if (type == "string") return d.empty();
  return d.empty() || d == "false" || d == "0" || d == "[]" || d == "<nil>";
}

}  // namespace

// "-o, --output" with a shorthand, else "--output".
std::string FlagDisplayName(const Flag& flag) {
  if (!flag.shorthand.empty()) return "-" + flag.shorthand + ", --" + flag.name;
  return "--" + flag.name;
}

// Long-only flags are indented six spaces so their "--" lines up with the "--" in "  -x, --". For
// example, "  -o, --output file" has 19 characters and is the longest line, so maxlen is 20 with
// the NUL. The usage then starts at column 22, which is maxlen+2, the same indent used for later
// lines of a multi-line usage.
std::string FlagUsages(const std::vector<const Flag*>& flags) {
  std::vector<std::string> lines;
  size_t maxlen = 0;
  // Each line holds a NUL where the usage column starts; once every line is
  // known the NUL becomes the padding that aligns the column.
  for (const Flag* f : flags) {
    if (f->hidden) continue;
    std::string line = f->shorthand.empty() ? "      --" + f->name
                                            : "  -" + f->shorthand + ", --" + f->name;
    UnquotedUsage uu = UnquoteUsage(*f);
    if (!uu.name.empty()) line += " " + uu.name;
    // Shows the value a bare flag takes as [=value], quoted for strings; a bool whose bare value
    // is "true" shows nothing.
    if (!f->no_opt_default.empty()) {
      const std::string_view type = f->value->Type();
      if (type == "string") {
        line += "[=\"" + f->no_opt_default + "\"]";
      } else if (type != "bool" || f->no_opt_default != "true") {
        line += "[=" + f->no_opt_default + "]";
      }
    }
    line += '\0';
    maxlen = std::max(maxlen, line.size());
    line += uu.usage;
    if (!DefaultIsZero(*f)) {
      if (f->value->Type() == "string") {
        // String defaults are quoted so empty or spaced values stay visible.
        line += " (default " + base::Quote(f->default_value) + ")";
      } else {
        line += " (default " + f->default_value + ")";
      }
    }
    lines.push_back(std::move(line));
  }
  std::string out;
  for (const std::string& line : lines) {
    size_t sidx = line.find('\0');
    std::string usage = base::ReplaceAll(line.substr(sidx + 1), "\n",
                                         "\n" + std::string(maxlen + 2, ' '));
    out += line.substr(0, sidx);
    out += ' ';
    // maxlen - sidx is at least 1 because maxlen counts the NUL, so the gap is always three spaces
    // or more.
    out += std::string(maxlen - sidx, ' ');
    out += ' ';
    out += usage;
    out += '\n';
  }
  return out;
}

FlagSet::FlagSet() = default;
FlagSet::~FlagSet() = default;

// The shared_ptr kept in owned_ keeps the returned pointer valid for as long as the FlagSet lives,
// since the flag's Value writes through it.
template <typename T>
T* FlagSet::Own(T initial) {
  auto p = std::make_shared<T>(std::move(initial));
  owned_.push_back(p);
  return p.get();
}

// The checks run before anything is stored, so a failed definition never leaves a half-added flag.
// Lookups are linear scans.
Flag* FlagSet::Add(std::unique_ptr<Value> value, std::string_view name,
                   std::string_view shorthand, std::string_view usage) {
  if (name.empty()) DefinitionError("flag with an empty name");
  if (Lookup(name) != nullptr) DefinitionError("flag redefined: " + std::string(name));
  if (shorthand.size() > 1) {
    DefinitionError("shorthand of --" + std::string(name) + " is more than one character: " +
                    std::string(shorthand));
  }
  if (!shorthand.empty()) {
    if (Flag* other = ShorthandLookup(shorthand[0])) {
      DefinitionError("shorthand -" + std::string(shorthand) + " of --" + std::string(name) +
                      " is already used by --" + other->name);
    }
  }
  auto f = std::make_unique<Flag>();
  f->name = std::string(name);
  f->shorthand = std::string(shorthand);
  f->usage = std::string(usage);
  // Taken before the value is moved, so the default is whatever the Value held when it was
  // created.
  f->default_value = value->String();
  // Bool flags get "true" as their bare value, so --flag alone sets them and completion does not
  // treat them as taking a value.
  if (value->Type() == "bool") f->no_opt_default = "true";
  f->value = std::move(value);
  flags_.push_back(std::move(f));
  return flags_.back().get();
}

// Entry point for a caller-supplied Value type.
Flag* FlagSet::Var(std::unique_ptr<Value> value, std::string_view name,
                   std::string_view shorthand, std::string_view usage) {
  return Add(std::move(value), name, shorthand, usage);
}

// The typed definitions all follow one pattern: bind, or own then bind.
#define ORV_CMDLINE_DEFINE_FLAG(Name, T, DefT, MakeValue)                                      \
  void FlagSet::Name##Var(T* p, std::string_view name, DefT def, std::string_view usage) {     \
    Add(MakeValue(p, def), name, "", usage);                                                   \
  }                                                                                            \
  void FlagSet::Name##VarP(T* p, std::string_view name, std::string_view shorthand, DefT def,  \
                           std::string_view usage) {                                           \
    Add(MakeValue(p, def), name, shorthand, usage);                                            \
  }                                                                                            \
  T* FlagSet::Name(std::string_view name, DefT def, std::string_view usage) {                  \
    T* p = Own<T>(T{});                                                                        \
    Name##Var(p, name, def, usage);                                                            \
    return p;                                                                                  \
  }

// Each line generates NameVar, NameVarP and Name; Name starts its storage as T{} and defines it
// through the same Var path with an empty shorthand.
ORV_CMDLINE_DEFINE_FLAG(Bool, bool, bool, internal::NewBoolValue)
ORV_CMDLINE_DEFINE_FLAG(String, std::string, std::string_view, internal::NewStringValue)
ORV_CMDLINE_DEFINE_FLAG(Int, int, int, internal::NewIntValue)
ORV_CMDLINE_DEFINE_FLAG(Int64, int64_t, int64_t, internal::NewInt64Value)
ORV_CMDLINE_DEFINE_FLAG(Float64, double, double, internal::NewFloat64Value)
ORV_CMDLINE_DEFINE_FLAG(Duration, std::chrono::nanoseconds, std::chrono::nanoseconds,
                        internal::NewDurationValue)
ORV_CMDLINE_DEFINE_FLAG(StringSlice, std::vector<std::string>, std::vector<std::string>,
                        internal::NewStringSliceValue)
ORV_CMDLINE_DEFINE_FLAG(StringArray, std::vector<std::string>, std::vector<std::string>,
                        internal::NewStringArrayValue)
#undef ORV_CMDLINE_DEFINE_FLAG

#define ORV_CMDLINE_DEFINE_FLAG_P(Name, T, DefT)                                               \
  T* FlagSet::Name##P(std::string_view name, std::string_view shorthand, DefT def,             \
                      std::string_view usage) {                                                \
    T* p = Own<T>(T{});                                                                        \
    Name##VarP(p, name, shorthand, def, usage);                                                \
    return p;                                                                                  \
  }

ORV_CMDLINE_DEFINE_FLAG_P(Bool, bool, bool)
ORV_CMDLINE_DEFINE_FLAG_P(String, std::string, std::string_view)
ORV_CMDLINE_DEFINE_FLAG_P(Int, int, int)
ORV_CMDLINE_DEFINE_FLAG_P(Int64, int64_t, int64_t)
ORV_CMDLINE_DEFINE_FLAG_P(Float64, double, double)
ORV_CMDLINE_DEFINE_FLAG_P(Duration, std::chrono::nanoseconds, std::chrono::nanoseconds)
ORV_CMDLINE_DEFINE_FLAG_P(StringSlice, std::vector<std::string>, std::vector<std::string>)
ORV_CMDLINE_DEFINE_FLAG_P(StringArray, std::vector<std::string>, std::vector<std::string>)
#undef ORV_CMDLINE_DEFINE_FLAG_P

void FlagSet::StringToStringVar(std::map<std::string, std::string>* p, std::string_view name,
                                std::map<std::string, std::string> def, std::string_view usage) {
  Add(internal::NewStringToStringValue(p, std::move(def)), name, "", usage);
}

void FlagSet::StringToStringVarP(std::map<std::string, std::string>* p, std::string_view name,
                                 std::string_view shorthand,
                                 std::map<std::string, std::string> def, std::string_view usage) {
  Add(internal::NewStringToStringValue(p, std::move(def)), name, shorthand, usage);
}

std::map<std::string, std::string>* FlagSet::StringToString(
    std::string_view name, std::map<std::string, std::string> def, std::string_view usage) {
  auto* p = Own<std::map<std::string, std::string>>({});
  StringToStringVar(p, name, std::move(def), usage);
  return p;
}

// First match in definition order; Add keeps names unique, so there is at most one.
Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

// Checks only one-character shorthands, matching the limit Add enforces.
Flag* FlagSet::ShorthandLookup(char c) const {
  for (const auto& f : flags_) {
    if (f->shorthand.size() == 1 && f->shorthand[0] == c) return f.get();
  }
  return nullptr;
}

// Unknown names give false rather than an error.
bool FlagSet::Changed(std::string_view name) const {
  const Flag* f = Lookup(name);
  return f != nullptr && f->changed;
}

// Hidden flags are skipped by FlagUsages, HasAvailableFlags and the completion scripts.
base::Status FlagSet::MarkHidden(std::string_view name) {
  Flag* f = Lookup(name);
  if (f == nullptr) return base::Failf("flag {} does not exist", base::Quote(name));
  f->hidden = true;
  return base::Ok();
}

// An unknown name fails before any value is parsed; otherwise parsing and marking are left to
// internal::SetFlag.
base::Status FlagSet::Set(std::string_view name, std::string_view value) {
  Flag* f = Lookup(name);
  if (f == nullptr) return base::Failf("no such flag -{}", std::string(name));
  return internal::SetFlag(*f, value);
}

// Sorted by name for help output; ties cannot occur because Add keeps names unique.
std::vector<const Flag*> FlagSet::Sorted() const {
  std::vector<const Flag*> out;
  out.reserve(flags_.size());
  for (const auto& f : flags_) out.push_back(f.get());
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return out;
}

bool FlagSet::HasAvailableFlags() const {
  return std::any_of(flags_.begin(), flags_.end(), [](const auto& f) { return !f->hidden; });
}

std::string FlagSet::FlagUsages() const { return cmdline::FlagUsages(Sorted()); }

}  // namespace orv::cmdline
