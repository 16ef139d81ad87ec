/*
 * Tests the Node tree: ParseTree keeps each number's text, decodes escapes and repairs invalid
 * UTF-8, and its objects sort their keys by bytes and keep the last of any duplicates. Nodes made
 * with Record keep insertion order instead. WriteTree and WriteTreeIndent write the tree back, and
 * trees compare equal regardless of parsed key order. Parsing refuses trailing data, a byte-order
 * mark, comments, leading zeros and nesting deeper than kMaxTreeDepth.
 */
#include "base/jsontree.h"

#include <gtest/gtest.h>

namespace orv::base::json {
namespace {

TEST(JsonTree, RoundTripKeepsNumbersExactlyAndSortsKeys) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"large integer", R"({"n":123456789012345678901234})", R"({"n":123456789012345678901234})"},
      {"float with trailing zero", R"({"f":1.10,"g":1.0})", R"({"f":1.10,"g":1.0})"},
      {"exponent and negative zero", R"([-0,1E+400,-2.50e-3])", R"([-0,1E+400,-2.50e-3])"},
      {"keys sorted by bytes", R"({"b":1,"a":2,"B":3,"é":4})", R"({"B":3,"a":2,"b":1,"é":4})"},
      {"duplicate key keeps last", R"({"a":1,"a":2})", R"({"a":2})"},
      {"escapes decoded and html escaped", R"({"s":"\u00e9<\/x>"})", "{\"s\":\"\xC3\xA9\\u003c/x\\u003e\"}"},
      {"surrogate pair", R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {"invalid utf8 replaced", "\"a\xFF\"", "\"a\xEF\xBF\xBD\""},
      {"literals and nesting", R"( {"a":[true,false,null,{}],"b":[]} )", R"({"a":[true,false,null,{}],"b":[]})"},
  };
  for (const auto& c : cases) {
    auto v = ParseTree(c.in);
    ASSERT_TRUE(v) << c.name << ": " << v.error().message();
    EXPECT_EQ(WriteTree(*v), c.want) << c.name;
  }
}

TEST(JsonTree, Refusals) {
  for (std::string bad : {"", "{", "{\"a\":1,}", "\xEF\xBB\xBF{}", "{} x", "01", "{'a':1}",
                          "// c\n{}"}) {
    EXPECT_FALSE(ParseTree(bad)) << bad;
  }
  // Exactly kMaxTreeDepth levels parse, and one more is refused.
  std::string deep(kMaxTreeDepth + 1, '[');
  deep += std::string(kMaxTreeDepth + 1, ']');
  EXPECT_FALSE(ParseTree(deep));
  std::string ok(kMaxTreeDepth, '[');
  ok += std::string(kMaxTreeDepth, ']');
  EXPECT_TRUE(ParseTree(ok));
}

TEST(JsonTree, PrefixReportsWhereTheValueEnds) {
  size_t end = 0;
  auto v = ParseTreePrefix("  {\"a\":1} {\"b\":2}", &end);
  ASSERT_TRUE(v);
  // end points just past the first value: two spaces plus the seven bytes of {"a":1} make 9, and
  // the rest of the text is not read.
  EXPECT_EQ(end, 9u);
  EXPECT_FALSE(ParseTreePrefix("{\"a\":}", &end));
}

TEST(JsonTree, EditsAndRecordsKeepTheirOrder) {
  Node rec = Node::Record();
  rec.Set("command", Node::String("/bin/orv"));
  rec.Set("args", Node::Array());
  rec.Set("env", Node::Object());
  Node root = *ParseTree(R"({"z":1,"a":{"x":2}})");
  // The record is inserted into a parsed, sorted object, but its own keys keep their order
  // (command, args, env), as the expected text shows.
  root.Set("m", std::move(rec));
  EXPECT_TRUE(root.Find("a")->Erase("x"));
  EXPECT_FALSE(root.Erase("missing"));
  // Setting an existing key replaces its value in place rather than adding a second "z".
  root.Set("z", Node::Int(-7));
  EXPECT_EQ(WriteTreeIndent(root),
            "{\n  \"a\": {},\n  \"m\": {\n    \"command\": \"/bin/orv\",\n    \"args\": [],\n"
            "    \"env\": {}\n  },\n  \"z\": -7\n}");
  // Parsed objects compare equal whatever order their keys were written in.
  EXPECT_EQ(*ParseTree(R"({"a":1,"b":[2]})"), *ParseTree(R"({"b":[2],"a":1})"));
  // Because number text is kept, 1.0 and 1 are different values.
  EXPECT_FALSE(*ParseTree("1.0") == *ParseTree("1"));
}

}  // namespace
}  // namespace orv::base::json
