/*
 * Drives the flag parser through whole command lines and checks its results, its error messages,
 * its FlagSet API, its usage listing and its fatal checks. Most cases run a fresh command whose
 * flags are each bound to a field of one Bound. A single Dump string then shows the effect of the
 * whole line, including the positional arguments that the run callback copies out.
 */
#include "cmdline/flags.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/text.h"
#include "cmdline/command.h"

namespace orv::cmdline {
namespace {

using namespace std::chrono_literals;

// One command with a flag of every type, so each case can show what the
// whole command line did to them.
struct Bound {
  std::string name;
  int count = 0;
  int64_t big = 0;
  bool verbose = false;
  bool all = false;
  double ratio = 0;
  std::chrono::nanoseconds wait{};
  std::vector<std::string> tags;
  std::vector<std::string> items;
  std::map<std::string, std::string> labels;
  Args args;

  // Prints the fields in a fixed order, each as key=value. The Forms test relies on each key
  // ending at its first '=', and on labels coming out in map key order.
  std::string Dump() const {
    std::string labels_text;
    for (const auto& [k, v] : labels) labels_text += k + "=" + v + ";";
    return fmt::format("name={} count={} big={} v={} a={} ratio={} wait={} tags=[{}] items=[{}] labels={} args=[{}]",
                       name, count, big, verbose, all, base::FormatFloat(ratio), base::FormatDuration(wait),
                       base::Join(tags, "|"), base::Join(items, "|"), labels_text, base::Join(args, "|"));
  }
};

// Each flag gets a default that differs from the field's zero value (name def, count 1, ratio 0.5,
// wait 2s, tag [x]). So the Dump of an empty line proves the defaults were written into the
// fields.
std::unique_ptr<Command> NewFlagCommand(Bound* b) {
  auto cmd = Command::New({.use = "t", .run = [b](Command&, const Args& args) -> base::Status {
                             b->args = args;
                             return base::Ok();
                           }});
  FlagSet& f = cmd->Flags();
  f.StringVarP(&b->name, "name", "n", "def", "the name");
  f.IntVarP(&b->count, "count", "c", 1, "how many");
  f.Int64Var(&b->big, "big", 0, "a large number");
  f.BoolVarP(&b->verbose, "verbose", "v", false, "talk more");
  f.BoolVarP(&b->all, "all", "a", false, "everything");
  f.Float64Var(&b->ratio, "ratio", 0.5, "a ratio");
  f.DurationVarP(&b->wait, "wait", "w", 2s, "how long");
  f.StringSliceVarP(&b->tags, "tag", "t", {"x"}, "tags");
  f.StringArrayVar(&b->items, "item", {}, "items");
  f.StringToStringVar(&b->labels, "label", {}, "labels");
  return cmd;
}

// Output and error text go to streams local to this call, so help or usage printing does not reach
// the test log and the returned status is the only result.
base::Status RunQuietly(Command& cmd, const Args& args) {
  std::ostringstream out, err;
  cmd.SetOut(&out);
  cmd.SetErr(&err);
  return cmd.Execute(args);
}

// Integers accept 0x, 0b and leading-0 octal forms, a sign and single underscores: 0x1F is 31,
// -0b101 is -5, 017 is 15 and 1_000 is 1000. A slice flag's first use replaces its default [x],
// later uses append, and its value is read as a CSV row. An array flag keeps commas, and a map
// flag lets a later key win.
TEST(Flags, Forms) {
  const std::string defaults = "name=def count=1 big=0 v=false a=false ratio=0.5 wait=2s tags=[x] items=[] labels= args=[]";
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"--name=bob"}, "name=bob"},
      {{"--name", "bob"}, "name=bob"},
      {{"-n", "bob"}, "name=bob"},
      {{"-nbob"}, "name=bob"},
      {{"-n=bob"}, "name=bob"},
      {{"--name="}, "name="},
      {{"--name", "-x"}, "name=-x"},  // a value may start with a dash
      {{"--verbose"}, "v=true"},
      {{"--verbose=false"}, "v=false"},
      {{"-v"}, "v=true"},
      {{"-va"}, "v=true a=true"},
      {{"-vac", "7"}, "count=7 v=true a=true"},
      {{"-vac7"}, "count=7 v=true a=true"},
      {{"--count", "0x1F"}, "count=31"},
      {{"--count=-0b101"}, "count=-5"},
      {{"--count=017"}, "count=15"},
      {{"--count=1_000"}, "count=1000"},
      {{"--big=9223372036854775807"}, "big=9223372036854775807"},
      {{"--big=-9223372036854775808"}, "big=-9223372036854775808"},
      {{"--ratio=1e6"}, "ratio=1e+06"},
      {{"-w", "1h30m"}, "wait=1h30m0s"},
      {{"--tag", "a,b", "-t", "c"}, "tags=[a|b|c]"},
      {{"--tag", "\"a,b\",c"}, "tags=[a,b|c]"},
      {{"--tag="}, "tags=[]"},
      {{"--item", "a,b", "--item", "c"}, "items=[a,b|c]"},
      {{"--label", "k=v,x=y", "--label", "k=w"}, "labels=k=w;x=y;"},
      {{"one", "--name", "bob", "two"}, "name=bob args=[one|two]"},  // interspersed
      {{"--", "--name", "-v"}, "args=[--name|-v]"},
      {{"-", "x"}, "args=[-|x]"},
  };
  for (const auto& c : cases) {
    Bound b;
    auto cmd = NewFlagCommand(&b);
    ASSERT_TRUE(RunQuietly(*cmd, c.args)) << base::Join(c.args, " ");
    // Each case names only the fields it changes; the rest keep their defaults.
    std::vector<std::string> want = base::Split(defaults, " ");
    // Example: "count=7 v=true" gives the keys "count=" and "v=", which replace "count=1" and
    // "v=false". Keeping the '=' in the key stops "a=" from matching "args=[]". An empty want
    // splits into one empty part, which is skipped.
    for (const std::string& part : base::Split(c.want, " ")) {
      if (part.empty()) continue;
      const std::string key = part.substr(0, part.find('=') + 1);
      for (auto& d : want) {
        if (d.starts_with(key)) d = part;
      }
    }
    EXPECT_EQ(b.Dump(), base::Join(want, " ")) << base::Join(c.args, " ");
  }
}

// Errors are compared as whole messages. 08 fails because a leading 0 means octal and 8 is not an
// octal digit. 99999999999 is more than the int count can hold, while --big gets one past the
// int64 maximum. For -vx and -vn, only the failing letter is named.
TEST(Flags, Errors) {
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"--bogus=1"}, "unknown flag: --bogus"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-vx"}, "unknown shorthand flag: 'x' in -x"},
      {{"--name"}, "flag needs an argument: --name"},
      {{"-n"}, "flag needs an argument: 'n' in -n"},
      {{"-vn"}, "flag needs an argument: 'n' in -n"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--count", "abc"},
       "invalid argument \"abc\" for \"-c, --count\" flag: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {{"--count=99999999999"},
       "invalid argument \"99999999999\" for \"-c, --count\" flag: strconv.ParseInt: parsing \"99999999999\": value out of range"},
      {{"--big=9223372036854775808"},
       "invalid argument \"9223372036854775808\" for \"--big\" flag: strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {{"--count=08"}, "invalid argument \"08\" for \"-c, --count\" flag: strconv.ParseInt: parsing \"08\": invalid syntax"},
      {{"--count=1__0"}, "invalid argument \"1__0\" for \"-c, --count\" flag: strconv.ParseInt: parsing \"1__0\": invalid syntax"},
      {{"--verbose=maybe"},
       "invalid argument \"maybe\" for \"-v, --verbose\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
      {{"--ratio=x"}, "invalid argument \"x\" for \"--ratio\" flag: strconv.ParseFloat: parsing \"x\": invalid syntax"},
      {{"-w", "soon"}, "invalid argument \"soon\" for \"-w, --wait\" flag: time: invalid duration \"soon\""},
      {{"--tag", "a\"b"},
       "invalid argument \"a\\\"b\" for \"-t, --tag\" flag: parse error on line 1, column 2: bare \" in non-quoted-field"},
      {{"--label", "novalue"}, "invalid argument \"novalue\" for \"--label\" flag: novalue must be formatted as key=value"},
  };
  for (const auto& c : cases) {
    Bound b;
    auto cmd = NewFlagCommand(&b);
    // Silencing keeps Execute from printing the error and usage itself; the error still comes back
    // in the status.
    cmd->mutable_spec().silence_errors = true;
    cmd->mutable_spec().silence_usage = true;
    base::Status st = RunQuietly(*cmd, c.args);
    ASSERT_FALSE(st) << base::Join(c.args, " ");
    EXPECT_EQ(st.error().message(), c.want) << base::Join(c.args, " ");
  }
}

// The pointers returned by StringP and Bool point at the values the FlagSet writes, so a Set shows
// through *s. Changed turns true only after a Set, and default_value keeps the registered text.
TEST(Flags, ChangedOwnedAndLookup) {
  FlagSet f;
  std::string* s = f.StringP("scope", "s", "user", "where");
  bool* quiet = f.Bool("quiet", false, "");
  EXPECT_EQ(*s, "user");
  EXPECT_FALSE(f.Changed("scope"));
  ASSERT_TRUE(f.Set("scope", "sync"));
  EXPECT_EQ(*s, "sync");
  EXPECT_TRUE(f.Changed("scope"));
  EXPECT_FALSE(*quiet);
  EXPECT_EQ(f.Lookup("scope")->value->String(), "sync");
  EXPECT_EQ(f.Lookup("scope")->default_value, "user");
  // The shorthand and the long name reach the same flag object.
  EXPECT_EQ(f.ShorthandLookup('s'), f.Lookup("scope"));
  EXPECT_EQ(f.Lookup("nope"), nullptr);
  EXPECT_EQ(f.Set("nope", "1").error().message(), "no such flag -nope");
  EXPECT_EQ(f.MarkHidden("nope").error().message(), "flag \"nope\" does not exist");
}

// The listing is sorted by long name and skips the hidden flag. A back-quoted word in the usage
// replaces the type name (times for count) and loses its back quotes. A default is shown only when
// it is not the type's zero value, so json, timeout and tag show none, and string defaults are
// quoted. A second usage line is indented to the usage column.
TEST(Flags, UsageListing) {
  FlagSet f;
  f.StringP("name", "n", "x", "the name to use");
  f.Bool("json", false, "machine-readable JSON output");
  f.Int("count", 3, "how many `times`");
  f.Duration("timeout", std::chrono::seconds(0), "give up after this long");
  f.StringSlice("tag", {}, "tags to add\nrepeat for more");
  f.Float64("ratio", 0.25, "a ratio");
  f.Bool("secret", false, "not shown");
  ASSERT_TRUE(f.MarkHidden("secret"));
  EXPECT_EQ(f.FlagUsages(),
            "      --count times        how many times (default 3)\n"
            "      --json               machine-readable JSON output\n"
            "  -n, --name string        the name to use (default \"x\")\n"
            "      --ratio float        a ratio (default 0.25)\n"
            "      --tag strings        tags to add\n"
            "                           repeat for more\n"
            "      --timeout duration   give up after this long\n");
}

// Defining a name twice, or reusing a shorthand, is fatal rather than a returned error. In the
// shorthand case the message names both flags.
TEST(FlagsDeathTest, RedefinitionIsAProgrammingError) {
  EXPECT_DEATH(
      {
        FlagSet f;
        f.Bool("x", false, "");
        f.Bool("x", false, "");
      },
      "flag redefined: x");
  EXPECT_DEATH(
      {
        FlagSet f;
        f.BoolP("one", "o", false, "");
        f.BoolP("other", "o", false, "");
      },
      "shorthand -o of --other is already used by --one");
}

}  // namespace
}  // namespace orv::cmdline
