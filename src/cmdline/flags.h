// Flags of one command: typed values bound to caller variables (or owned by
// the set), with optional one-letter shorthands, hidden flags and defaults
// shown in help. A FlagSet owns its Flag records; a bound variable must
// outlive the set. Not thread-safe: a set is built with its command tree and
// parsed once per run.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orv::cmdline {

// A flag's value: parses command-line text into its variable and prints it
// back. Custom flag types implement this and are added with FlagSet::Var.
class Value {
 public:
  virtual ~Value() = default;
  // The current value as text (for help defaults and lookups).
  virtual std::string String() const = 0;
  // Parses s into the variable. The error text is shown after
  // `invalid argument "<s>" for "<flag>" flag: `.
  [[nodiscard]] virtual base::Status Set(std::string_view s) = 0;
  // The type name shown in help: "bool", "string", "int", "int64",
  // "float64", "duration", "stringSlice", "stringArray", "stringToString".
  virtual std::string_view Type() const = 0;
};

struct Flag {
  std::string name;
  std::string shorthand;       // one ASCII character, or empty
  std::string usage;
  std::string default_value;   // String() of the value when the flag was defined
  std::string no_opt_default;  // used when the flag is given without a value ("true" for bools)
  bool hidden = false;
  bool changed = false;        // set from the command line (or FlagSet::Set)
  std::unique_ptr<Value> value;
};

class FlagSet {
 public:
  FlagSet();
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each XVar binds *p (set to def at once); XVarP adds a shorthand such as
  // "n"; X and XP keep the variable inside the set and return it.
  // Redefining a name or a shorthand within one set is a programming error
  // and aborts with a message.
  void BoolVar(bool* p, std::string_view name, bool def, std::string_view usage);
  void BoolVarP(bool* p, std::string_view name, std::string_view shorthand, bool def,
                std::string_view usage);
  bool* Bool(std::string_view name, bool def, std::string_view usage);
  bool* BoolP(std::string_view name, std::string_view shorthand, bool def, std::string_view usage);

  void StringVar(std::string* p, std::string_view name, std::string_view def,
                 std::string_view usage);
  void StringVarP(std::string* p, std::string_view name, std::string_view shorthand,
                  std::string_view def, std::string_view usage);
  std::string* String(std::string_view name, std::string_view def, std::string_view usage);
  std::string* StringP(std::string_view name, std::string_view shorthand, std::string_view def,
                       std::string_view usage);

  void IntVar(int* p, std::string_view name, int def, std::string_view usage);
  void IntVarP(int* p, std::string_view name, std::string_view shorthand, int def,
               std::string_view usage);
  int* Int(std::string_view name, int def, std::string_view usage);
  int* IntP(std::string_view name, std::string_view shorthand, int def, std::string_view usage);

  void Int64Var(int64_t* p, std::string_view name, int64_t def, std::string_view usage);
  void Int64VarP(int64_t* p, std::string_view name, std::string_view shorthand, int64_t def,
                 std::string_view usage);
  int64_t* Int64(std::string_view name, int64_t def, std::string_view usage);
  int64_t* Int64P(std::string_view name, std::string_view shorthand, int64_t def,
                  std::string_view usage);

  void Float64Var(double* p, std::string_view name, double def, std::string_view usage);
  void Float64VarP(double* p, std::string_view name, std::string_view shorthand, double def,
                   std::string_view usage);
  double* Float64(std::string_view name, double def, std::string_view usage);
  double* Float64P(std::string_view name, std::string_view shorthand, double def,
                   std::string_view usage);

  // Durations in the compact form "1h30m", "500ms", "2s".
  void DurationVar(std::chrono::nanoseconds* p, std::string_view name,
                   std::chrono::nanoseconds def, std::string_view usage);
  void DurationVarP(std::chrono::nanoseconds* p, std::string_view name,
                    std::string_view shorthand, std::chrono::nanoseconds def,
                    std::string_view usage);
  std::chrono::nanoseconds* Duration(std::string_view name, std::chrono::nanoseconds def,
                                     std::string_view usage);
  std::chrono::nanoseconds* DurationP(std::string_view name, std::string_view shorthand,
                                      std::chrono::nanoseconds def, std::string_view usage);

  // A string slice takes repeated flags and comma-separated lists
  // (`--tag a,b --tag c`); the first use replaces the default.
  void StringSliceVar(std::vector<std::string>* p, std::string_view name,
                      std::vector<std::string> def, std::string_view usage);
  void StringSliceVarP(std::vector<std::string>* p, std::string_view name,
                       std::string_view shorthand, std::vector<std::string> def,
                       std::string_view usage);
  std::vector<std::string>* StringSlice(std::string_view name, std::vector<std::string> def,
                                        std::string_view usage);
  std::vector<std::string>* StringSliceP(std::string_view name, std::string_view shorthand,
                                         std::vector<std::string> def, std::string_view usage);

  // A string array takes repeated flags only: commas stay inside a value.
  void StringArrayVar(std::vector<std::string>* p, std::string_view name,
                      std::vector<std::string> def, std::string_view usage);
  void StringArrayVarP(std::vector<std::string>* p, std::string_view name,
                       std::string_view shorthand, std::vector<std::string> def,
                       std::string_view usage);
  std::vector<std::string>* StringArray(std::string_view name, std::vector<std::string> def,
                                        std::string_view usage);
  std::vector<std::string>* StringArrayP(std::string_view name, std::string_view shorthand,
                                         std::vector<std::string> def, std::string_view usage);

  // key=value pairs, repeated or comma-separated (`--label a=1,b=2`).
  void StringToStringVar(std::map<std::string, std::string>* p, std::string_view name,
                         std::map<std::string, std::string> def, std::string_view usage);
  void StringToStringVarP(std::map<std::string, std::string>* p, std::string_view name,
                          std::string_view shorthand, std::map<std::string, std::string> def,
                          std::string_view usage);
  std::map<std::string, std::string>* StringToString(std::string_view name,
                                                     std::map<std::string, std::string> def,
                                                     std::string_view usage);

  // Adds a flag of a custom type; its default is value->String() now.
  Flag* Var(std::unique_ptr<Value> value, std::string_view name, std::string_view shorthand,
            std::string_view usage);

  // nullptr when the set has no such flag.
  Flag* Lookup(std::string_view name) const;
  Flag* ShorthandLookup(char c) const;
  // True when the flag was given on the command line.
  bool Changed(std::string_view name) const;
  // Hides a flag from help and completion (it still parses).
  [[nodiscard]] base::Status MarkHidden(std::string_view name);
  // Sets a flag as if given on the command line. Errors name an unknown
  // flag or carry the `invalid argument ...` text.
  [[nodiscard]] base::Status Set(std::string_view name, std::string_view value);

  // Flags in name order, as help lists them; hidden ones included.
  std::vector<const Flag*> Sorted() const;
  bool empty() const { return flags_.empty(); }
  bool HasAvailableFlags() const;  // any flag that is not hidden

  // The help listing: one line per visible flag, names sorted,
  // "  -n, --name string   usage (default "x")".
  std::string FlagUsages() const;

 private:
  Flag* Add(std::unique_ptr<Value> value, std::string_view name, std::string_view shorthand,
            std::string_view usage);
  template <typename T>
  T* Own(T initial);

  std::vector<std::unique_ptr<Flag>> flags_;  // definition order
  // Storage of the X / XP forms, freed with the set.
  std::vector<std::shared_ptr<void>> owned_;
};

// The help listing of any list of flags (hidden ones skipped), in the given order.
std::string FlagUsages(const std::vector<const Flag*>& flags);

// How flag errors name a flag: "-n, --name" or "--name".
std::string FlagDisplayName(const Flag& flag);

}  // namespace orv::cmdline
