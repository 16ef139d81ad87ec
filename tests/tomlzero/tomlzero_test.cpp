/*
 * Pins the behaviour of the tomlzero TOML reader by exact outcomes. It checks which scalar
 * spellings Parse accepts and what they read as, the table tree built in Document::Root, and the
 * exact message for each refused input. It also checks the depth limits on brackets and on key
 * segments, and the Expressions list of key lines, headers and comments with their byte spans and
 * key paths. Most tests parse a small text and walk Root with Find and the typed accessors, and
 * ParseA wraps the single-key case. The last test uses the spans to splice one key line out of a
 * text and reparses the result.
 */
#include "tomlzero/tomlzero.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace orv::tomlzero {
namespace {

// The value at key "a" of a one-line document.
Value ParseA(const std::string& text) {
  auto doc = Parse(text);
  // These checks use EXPECT rather than ASSERT because ASSERT cannot be used in a function that
  // returns a value. On failure the helper hands back a default Value, and the caller's
  // is_integer, is_float or is_string assertion then stops the case with the input text shown.
  EXPECT_TRUE(doc) << text << ": " << (doc ? "" : doc.error().message());
  if (!doc) return Value();
  const Value* v = Find(doc->Root, "a");
  EXPECT_NE(v, nullptr) << text;
  return v ? *v : Value();
}

TEST(TomlScalars, AcceptedForms) {
  struct IntCase {
    const char* text;
    int64_t want;
  } ints[] = {
      {"a = 1", 1},
      {"a = +1_000", 1000},
      {"a = -0", 0},
      {"a = -9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"a = 0x7FFFFFFFFFFFFFFF", std::numeric_limits<int64_t>::max()},
      {"a = -0x10", -16},
      {"a = 0xdead_beef", 0xdeadbeef},
      {"a = 0o17", 15},
      {"a = 0b1_01", 5},
  };
  // The integer cases cover underscores between digits, a sign before a hex prefix (-0x10 reads as
  // -16) and both ends of int64. They also cover octal and binary prefixes: 0o17 is 1*8+7 = 15,
  // and 0b1_01 is binary 101 = 5.
  for (const auto& c : ints) {
    Value v = ParseA(c.text);
    ASSERT_TRUE(v.is_integer()) << c.text;
    EXPECT_EQ(v.integer(), c.want) << c.text;
  }

  struct FloatCase {
    const char* text;
    double want;
  } floats[] = {
      {"a = 6.02e23", 6.02e23},       {"a = -1.5", -1.5},        {"a = 1e-3", 1e-3},
      {"a = 3.141_592", 3.141592},    {"a = 5E+2_2", 5e22},      {"a = 1e-400", 0},
      {"a = -inf", -std::numeric_limits<double>::infinity()},
      {"a = +inf", std::numeric_limits<double>::infinity()},
  };
  // 1e-400 is below the smallest double and is expected to read as 0, whereas 1e400 is refused in
  // the error table. 5E+2_2 shows that an underscore is allowed inside the exponent, which then
  // reads as 22.
  for (const auto& c : floats) {
    Value v = ParseA(c.text);
    ASSERT_TRUE(v.is_float()) << c.text;
    EXPECT_EQ(v.floating(), c.want) << c.text;
  }
  // NaN never compares equal to itself, so these cases use std::isnan instead of EXPECT_EQ, and
  // the sign of the NaN is not checked.
  for (const char* text : {"a = nan", "a = -nan", "a = +nan"}) {
    Value v = ParseA(text);
    ASSERT_TRUE(v.is_float()) << text;
    EXPECT_TRUE(std::isnan(v.floating())) << text;
  }

  EXPECT_TRUE(ParseA("a = true").boolean());
  EXPECT_FALSE(ParseA("a = false").boolean());

  struct StringCase {
    const char* text;
    const char* want;
  } strings[] = {
      // Dates and times stay as their source text.
      {"a = 1979-05-27", "1979-05-27"},
      {"a = 1979-05-27 07:32:00", "1979-05-27 07:32:00"},
      {"a = 1979-05-27T00:32:00.999999999+01:00", "1979-05-27T00:32:00.999999999+01:00"},
      {"a = 1979-05-27t07:32:00Z", "1979-05-27t07:32:00Z"},
      {"a = 2024-02-29", "2024-02-29"},
      {"a = 07:32:00.5", "07:32:00.5"},
      // Strings.
      {R"(a = "tab\there \"q\" \\ \u00e9 \U0001F600")", "tab\there \"q\" \\ \xC3\xA9 \xF0\x9F\x98\x80"},
      {"a = \"with # hash\"", "with # hash"},
      {"a = 'C:\\raw\\path'", "C:\\raw\\path"},
      {"a = \"\"\"\nline1\r\nline2\"\"\"", "line1\r\nline2"},
      {"a = \"\"\"one \\\n    two\"\"\"", "one two"},
      {"a = \"\"\"x\"\"y\"\"\"", "x\"\"y"},
      {"a = '''\nraw \\n\n'''", "raw \\n\n"},
      {"a = \"\x7f\t\"", "\x7f\t"},
  };
  // Dates and times are not converted; they come back as their source text, including the
  // lower-case t separator. A multi-line basic string drops the newline right after its opening
  // quotes but keeps a CRLF inside. A backslash at line end removes the break and the blanks that
  // follow, so "one", backslash, newline, four blanks, "two" reads as "one two". Two quotes inside
  // a triple-quoted string stay literal, and DEL and tab pass through unescaped.
  for (const auto& c : strings) {
    Value v = ParseA(c.text);
    ASSERT_TRUE(v.is_string()) << c.text;
    EXPECT_EQ(v.string(), c.want) << c.text;
  }
}

// One document covers dotted and quoted keys, the empty quoted key, and a multi-line array with a
// comment and a trailing comma. It also covers inline tables with dotted keys, a standard table,
// and an array of tables whose later sub-table header attaches to the last element.
TEST(TomlStructure, TablesArraysAndKeys) {
  auto doc = Parse(
      "top = 1\n"
      "a . \"b.c\" = 'x'\n"
      "'' = 2\n"
      "arr = [ 1, [2, 3], # note\n  {k = 'v'}, ]\n"
      "inl = { p = 1, q.r = \"s\" }\n"
      "[t]\n"
      "u = 1\n"
      "[[list]]\n"
      "n = 1\n"
      "[[list]]\n"
      "n = 2\n"
      "[list.sub]\n"
      "deep = true\n");
  ASSERT_TRUE(doc) << doc.error().message();
  const Table& r = doc->Root;
  EXPECT_EQ(Find(r, "top")->integer(), 1);
  // The quoted segment "b.c" is a single key, so it is found whole under a rather than as b then
  // c.
  EXPECT_EQ(Find(r, "a")->Find("b.c")->string(), "x");
  // Quoting '' gives a valid key that is the empty string.
  EXPECT_EQ(Find(r, "")->integer(), 2);
  const Array& arr = Find(r, "arr")->array();
  // The trailing comma after the inline table adds no element, so the array holds 1, [2, 3] and
  // the table.
  ASSERT_EQ(arr.size(), 3u);
  EXPECT_EQ(arr[1].array()[1].integer(), 3);
  EXPECT_EQ(arr[2].Find("k")->string(), "v");
  EXPECT_EQ(Find(r, "inl")->Find("q")->Find("r")->string(), "s");
  EXPECT_EQ(Find(r, "t")->Find("u")->integer(), 1);
  const Array& list = Find(r, "list")->array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Find("n")->integer(), 1);
  EXPECT_EQ(list[1].Find("n")->integer(), 2);
  EXPECT_TRUE(list[1].Find("sub")->Find("deep")->boolean());
  // [list.sub] follows the second [[list]], so sub is added to list[1] alone.
  EXPECT_EQ(list[0].Find("sub"), nullptr);
}

TEST(TomlStructure, AcceptedRedefinitions) {
  // a.b then a: a was only created implicitly.
  auto d1 = Parse("[a.b]\nx = 1\n[a]\ny = 2\n");
  ASSERT_TRUE(d1) << d1.error().message();
  EXPECT_EQ(Find(d1->Root, "a")->Find("y")->integer(), 2);
  // An inline table followed by a header of the same name takes the keys.
  auto d2 = Parse("a = {x = 1}\n[a]\ny = 2\n");
  ASSERT_TRUE(d2) << d2.error().message();
  EXPECT_EQ(Find(d2->Root, "a")->Find("x")->integer(), 1);
  EXPECT_EQ(Find(d2->Root, "a")->Find("y")->integer(), 2);
  // An array-table then a table header makes the last element current.
  auto d3 = Parse("[[a]]\n[[a]]\n[a]\nk = 1\n");
  ASSERT_TRUE(d3) << d3.error().message();
  EXPECT_EQ(Find(d3->Root, "a")->array()[1].Find("k")->integer(), 1);
  // An array of integers followed by an array-table header appends a table.
  auto d4 = Parse("a = [1, 2]\n[[a]]\nk = 1\n");
  ASSERT_TRUE(d4) << d4.error().message();
  // The integers stay at indices 0 and 1, and the header appends the table as index 2.
  ASSERT_EQ(Find(d4->Root, "a")->array().size(), 3u);
  EXPECT_EQ(Find(d4->Root, "a")->array()[2].Find("k")->integer(), 1);
  // A quoted segment holding a dot is not the same table as two segments.
  auto d5 = Parse("[a.b]\n[\"a.b\"]\n");
  ASSERT_TRUE(d5) << d5.error().message();
  // Root then holds both a, with child b, and a separate key named a.b.
  EXPECT_NE(Find(d5->Root, "a.b"), nullptr);
  // Empty input and comments only.
  auto d6 = Parse("");
  ASSERT_TRUE(d6);
  EXPECT_TRUE(d6->Root.empty());
  EXPECT_TRUE(d6->Expressions.empty());
  // Comment-only text parses to an empty Root with one ExpressionComment per comment; the blank
  // lines add no expression.
  auto d7 = Parse("\n  # one\n\n#two");
  ASSERT_TRUE(d7);
  EXPECT_TRUE(d7->Root.empty());
  ASSERT_EQ(d7->Expressions.size(), 2u);
  EXPECT_EQ(d7->Expressions[0].Kind, ExpressionComment);
}

// Each message begins with the line of the problem, counted from 1; only the UTF-8 check reports
// no line. A byte-order mark is not skipped but is read as part of a bare key. A control byte in a
// comment is reported as content after the expression, and an inline table may not span lines. A
// fourth quote after a closing triple is left over as trailing content.
TEST(TomlErrors, ExactMessages) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  } cases[] = {
      {"not utf-8", "a = \"\xff\"", "TOML is not valid UTF-8"},
      {"bare cr blank line", "\r", "line 1: bare carriage return"},
      {"bare cr after value", "a = 1\rb = 2", "line 1: bare carriage return"},
      {"content after value", "a = 1 x", "line 1: unexpected content after expression"},
      {"control byte in comment", "# c\x01", "line 1: unexpected content after expression"},
      {"four closing quotes", "a = \"\"\"x\"\"\"\"", "line 1: unexpected content after expression"},
      {"unterminated header", "[a", "line 1: unterminated table header"},
      {"unterminated array header", "[[a]\n", "line 1: unterminated array-table header"},
      {"no equals", "a", "line 1: expected '=' after key"},
      {"invalid bare key", "a$ = 1", "line 1: invalid bare key \"a$\""},
      {"empty bare key", "[]", "line 1: invalid bare key \"\""},
      {"byte-order mark", "\xEF\xBB\xBF" "a = 1", "line 1: invalid bare key \"\\ufeffa\""},
      {"junk after key", "a b = 1", "line 1: expected '.' or '=' after key"},
      {"junk after header key", "[a b]", "line 1: expected '.' or ']' after key"},
      {"key ends after dot", "a.", "line 1: unterminated key"},
      {"missing value at end", "a =", "line 1: missing value"},
      {"missing value at newline", "a = \n", "line 1: missing value"},
      {"comma first in array", "a = [,]", "line 1: missing value"},
      {"decimal too large", "a = 9223372036854775808", "line 1: invalid integer \"9223372036854775808\""},
      {"hex too large", "a = 0x8000000000000000", "line 1: invalid integer \"0x8000000000000000\""},
      {"float too large", "a = 1e400", "line 1: invalid float \"1e400\""},
      {"leading zero", "a = 01", "line 1: invalid value \"01\""},
      {"trailing dot", "a = 1.", "line 1: invalid value \"1.\""},
      {"leading dot", "a = .5", "line 1: invalid value \".5\""},
      {"double underscore", "a = 1__0", "line 1: invalid value \"1__0\""},
      {"capital boolean", "a = True", "line 1: invalid value \"True\""},
      {"30 February", "a = 2023-02-30", "line 1: invalid value \"2023-02-30\""},
      {"29 February off year", "a = 2023-02-29", "line 1: invalid value \"2023-02-29\""},
      {"hour 24", "a = 24:00:00", "line 1: invalid value \"24:00:00\""},
      {"lower-case z", "a = 1979-05-27T07:32:00z", "line 1: invalid value \"1979-05-27T07:32:00z\""},
      {"unterminated string", "a = \"abc", "line 1: unterminated basic string"},
      {"unterminated ml string", "a = \"\"\"abc\n", "line 2: unterminated basic string"},
      {"unterminated quoted key", "\"abc = 1", "line 1: unterminated quoted key"},
      {"unterminated literal key", "'abc = 1", "line 1: unterminated quoted key"},
      {"newline in string", "a = \"ab\ncd\"", "line 1: newline in basic string"},
      {"control in string", "a = \"a\x01\"", "line 1: control character in basic string"},
      {"escape at end", "a = \"\\", "line 1: unterminated escape"},
      {"short unicode", "a = \"\\u12\"", "line 1: short Unicode escape"},
      {"surrogate escape", "a = \"\\uD800\"", "line 1: invalid Unicode escape"},
      {"non-hex escape", "a = \"\\u12G4\"", "line 1: invalid Unicode escape"},
      {"above max rune", "a = \"\\U00110000\"", "line 1: invalid Unicode escape"},
      {"unknown escape", "a = \"\\q\"", "line 1: invalid escape \\q"},
      {"blank before line break", "a = \"\"\"x\\  \ny\"\"\"", "line 1: invalid escape \\ "},
      {"unterminated literal", "a = 'abc", "line 1: unterminated literal string"},
      {"unterminated ml literal", "a = '''abc", "line 1: unterminated literal string"},
      {"newline in literal", "a = 'ab\ncd'", "line 1: newline in literal string"},
      {"control in literal", "a = 'a\x01'", "line 1: control character in literal string"},
      {"unterminated array", "a = [1, 2", "line 1: unterminated array"},
      {"array missing comma", "a = [1 2]", "line 1: expected ',' or ']' in array"},
      {"unterminated inline", "a = {b = 1", "line 1: unterminated inline table"},
      {"inline over two lines", "a = {b = 1,\nc = 2}", "line 1: unterminated inline table"},
      {"inline break after value", "a = {b = 1\n}", "line 1: expected ',' or '}' in inline table"},
      {"inline no equals", "a = {b", "line 1: expected '=' in inline table"},
      {"inline trailing comma", "a = {b = 1,}", "line 1: trailing comma in inline table"},
      {"inline missing comma", "a = {b = 1 c = 2}", "line 1: expected ',' or '}' in inline table"},
      {"inline duplicate", "a = {b = 1, b = 2}", "line 1: duplicate key \"b\""},
      {"duplicate table", "[a]\nx = 1\n[a]\n", "line 3: duplicate table \"a\""},
      {"duplicate quoted table", "[a]\n[\"a\"]", "line 2: duplicate table \"a\""},
      {"table over value", "a = 1\n[a]", "line 2: table \"a\" conflicts with an existing value"},
      {"array-table over value", "a = 1\n[[a]]",
       "line 2: array-table \"a\" conflicts with an existing value"},
      {"table over empty array", "a = []\n[a]", "line 2: table \"a\" conflicts with an existing value"},
      {"dotted key over value", "a = 1\na.b = 2", "line 2: key \"a\" conflicts with a non-table value"},
      {"header through value", "a = 1\n[a.b]", "line 2: key \"a\" conflicts with a non-table value"},
      {"duplicate dotted key", "a.b = 1\na.b = 2", "line 2: duplicate key \"a.b\""},
      {"duplicate after multi-line", "a = 1\na = \"\"\"\nx\n\"\"\"", "line 4: duplicate key \"a\""},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.text);
    ASSERT_FALSE(doc) << c.name;
    EXPECT_EQ(doc.error().message(), c.want) << c.name;
  }
}

TEST(TomlErrors, DeepNestingIsRefusedWithoutCrashing) {
  std::string arrays = "a = " + std::string(200000, '[');
  // The text never closes its brackets, yet the depth error is the one reported, so the limit is
  // reached before the end of input.
  auto d1 = Parse(arrays);
  ASSERT_FALSE(d1);
  EXPECT_EQ(d1.error().message(), "line 1: arrays and inline tables nested deeper than 512 levels");
  std::string tables = "a = ";
  // Nested inline tables count toward the same limit as arrays; this case only checks that the
  // parse fails.
  for (int i = 0; i < 100000; ++i) tables += "{b = ";
  EXPECT_FALSE(Parse(tables));
  // At the limit itself the document still reads.
  std::string ok = "a = " + std::string(kMaxNestingDepth, '[') + std::string(kMaxNestingDepth, ']');
  EXPECT_TRUE(Parse(ok));
}

// Dotted keys build the tree as deep as they are long, and the tree is
// copied and dropped by recursion: a key or header of 200,000 segments, or
// depth put together from a header, a key and inline tables, is an error.
TEST(TomlErrors, DeepKeysAreRefusedWithoutCrashing) {
  std::string dots;
  for (int i = 0; i < 200000; ++i) dots += "a.";
  dots += "z";
  // This limit, 1024, is separate from the 512 for brackets and counts the tree levels made by key
  // segments and headers.
  const std::string too_deep = "line 1: keys and tables nested deeper than 1024 levels";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"dotted key", dots + " = 1\n"},
      {"table header", "[" + dots + "]\n"},
      {"array-table header", "[[" + dots + "]]\n"},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.text);
    ASSERT_FALSE(doc) << c.name;
    EXPECT_EQ(doc.error().message(), too_deep) << c.name;
  }
  std::string seg600;
  for (int i = 0; i < 600; ++i) seg600 += "k.";
  std::string nested = "[" + seg600 + "t]\n" + seg600 + "v = 1\n";
  auto doc = Parse(nested);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(), "line 2: keys and tables nested deeper than 1024 levels");
  std::string inline_keys = "x = ";
  // Each of the 400 inline tables adds three levels through a.b.c, 1200 levels below x in all,
  // while the braces reach only 400, under the bracket limit. The key-depth limit is what must
  // refuse it.
  for (int i = 0; i < 400; ++i) inline_keys += "{a.b.c = ";
  EXPECT_FALSE(Parse(inline_keys + "1" + std::string(400, '}') + "\n"));
  // Within the limit a deep document reads, copies and drops.
  std::string seg500;
  for (int i = 0; i < 500; ++i) seg500 += "k.";
  // 501 plus 501 gives 1002 levels, inside the limit, and copying the Document then exercises copy
  // and destruction at that depth.
  auto deep = Parse("[" + seg500 + "t]\n" + seg500 + "v = 1\n");
  ASSERT_TRUE(deep) << deep.error().message();
  const Document copy = *deep;
  EXPECT_EQ(copy.Expressions.size(), 2u);
}

TEST(TomlExpressions, KindsSpansAndPaths) {
  const std::string text =
      "a = 1 # c\n"          // 0..10, comment at 6..9
      "  b.c = 2\n"          // 10..20
      "  # own line\n"       // comment 12+10=22 .. 33
      "[t] # x\n"            // 33..41, comment 37..40
      "m = \"\"\"\nx\"\"\"\n"  // 41..54
      "arr = [\n 1,\n]\n"    // 54..68
      "[[list]]\r\n"         // 68..78
      "z = 0";               // 78..83
  auto doc = Parse(text);
  ASSERT_TRUE(doc) << doc.error().message();
  // A comment after a value on the same line is listed before that line's key-value expression.
  // Spans are byte offsets with End exclusive. A key or header line starts at its first byte,
  // indentation included, and ends past its newline, CRLF included. A multi-line value stretches
  // the span over all its lines, and the last line, which has no newline, ends at the text's
  // length of 83.
  struct Want {
    ExpressionKind kind;
    size_t start, end;
    std::vector<std::string> path;
  } want[] = {
      {ExpressionComment, 6, 9, {}},
      {ExpressionKeyValue, 0, 10, {"a"}},
      {ExpressionKeyValue, 10, 20, {"b", "c"}},
      {ExpressionComment, 22, 33, {}},
      {ExpressionComment, 37, 40, {}},
      {ExpressionTable, 33, 41, {"t"}},
      {ExpressionKeyValue, 41, 54, {"m"}},
      {ExpressionKeyValue, 54, 68, {"arr"}},
      {ExpressionArrayTable, 68, 78, {"list"}},
      {ExpressionKeyValue, 78, 83, {"z"}},
  };
  ASSERT_EQ(doc->Expressions.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const Expression& e = doc->Expressions[i];
    EXPECT_EQ(e.Kind, want[i].kind) << i;
    EXPECT_EQ(e.Start, want[i].start) << i;
    EXPECT_EQ(e.End, want[i].end) << i;
    EXPECT_EQ(e.Path, want[i].path) << i;
  }
  // A trailing comment's span stops before the newline, while a comment on its own line starts
  // after its indentation and takes the newline.
  EXPECT_EQ(text.substr(6, 3), "# c");
  EXPECT_EQ(text.substr(22, 11), "# own line\n");
}

TEST(TomlExpressions, ReplacingOneKeyLineKeepsEveryOtherByte) {
  const std::string text =
      "# managed file\n"
      "model = \"o3\"   # pick\n"
      "\n"
      "[profile]\n"
      "\tmodel = \"gpt\"  \n"
      "other = [1,\n  2]\n";
  auto doc = Parse(text);
  ASSERT_TRUE(doc) << doc.error().message();
  // Find the key line "model" under [profile].
  bool in_profile = false;
  const Expression* target = nullptr;
  // Each table header resets in_profile, and a key line counts only while the latest header was
  // [profile], so the root-level model line is skipped.
  for (const Expression& e : doc->Expressions) {
    if (e.Kind == ExpressionTable) in_profile = e.Path == std::vector<std::string>{"profile"};
    if (in_profile && e.Kind == ExpressionKeyValue && e.Path == std::vector<std::string>{"model"}) {
      target = &e;
    }
  }
  ASSERT_NE(target, nullptr);
  // Start includes the leading tab and End covers the trailing blanks and newline. The replacement
  // therefore brings its own newline, and every other byte stays as it was.
  std::string edited = text.substr(0, target->Start) + "model = \"o4\"\n" + text.substr(target->End);
  EXPECT_EQ(edited,
            "# managed file\n"
            "model = \"o3\"   # pick\n"
            "\n"
            "[profile]\n"
            "model = \"o4\"\n"
            "other = [1,\n  2]\n");
  auto again = Parse(edited);
  ASSERT_TRUE(again);
  EXPECT_EQ(Find(again->Root, "profile")->Find("model")->string(), "o4");
  EXPECT_EQ(Find(again->Root, "model")->string(), "o3");
}

}  // namespace
}  // namespace orv::tomlzero
