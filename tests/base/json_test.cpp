/*
 * Tests the JSON writing and reading helpers built on the Json and OrderedJson value types.
 * AppendQuoted's string escaping is checked with and without HTML escaping, alongside number
 * formatting and key order, where Json sorts and OrderedJson keeps insertion order. Parse is
 * checked for its depth limit and for replacing invalid UTF-8, and Field for its case-insensitive
 * fallback. The typed field readers leave their output untouched for absent or null members and
 * fail only on a member of the wrong kind.
 */
#include "base/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orv::base::json {
namespace {

TEST(JsonWrite, EscapesStrings) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
    bool html;
  } cases[] = {
      {"plain", "abc", "\"abc\"", true},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")", true},
      {"html escaped", "<a&b>", R"("\u003ca\u0026b\u003e")", true},
      {"html unescaped", "<a&b>", R"("<a&b>")", false},
      {"control chars", std::string("\n\r\t\b\f\x01\x1f", 7), R"("\n\r\t\b\f\u0001\u001f")", true},
      {"line separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", R"("a\u2028b\u2029")", true},
      {"invalid utf8 byte", "a\xFF" "b", R"("a\ufffdb")", true},
      {"each invalid byte replaced", "\xC3\x28", R"("\ufffd(")", true},
      {"valid multibyte kept", "h\xC3\xA9", "\"h\xC3\xA9\"", true},
      {"del kept", "\x7f", "\"\x7f\"", true},
  };
  for (const auto& c : cases) {
    WriteOptions o;
    o.escape_html = c.html;
    std::string out;
    AppendQuoted(out, c.in, o);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(JsonWrite, Numbers) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {1, "1"},          {2.5, "2.5"},     {-0.5, "-0.5"},     {1e21, "1e+21"},
      {1e20, "100000000000000000000"},     {1e-6, "0.000001"}, {1e-7, "1e-7"},
      {123456789.125, "123456789.125"},    {0.1, "0.1"},       {1.5e300, "1.5e+300"},
      {3.0, "3"},
  };
  for (const auto& c : cases) {
    OrderedJson j = c.in;
    EXPECT_EQ(Write(j), c.want) << c.in;
  }
  // A 64-bit signed value and the largest unsigned value print exactly, with no detour through
  // double.
  OrderedJson ints = {{"a", int64_t{-7}}, {"b", uint64_t{18446744073709551615ULL}}};
  EXPECT_EQ(Write(ints), R"({"a":-7,"b":18446744073709551615})");
}

TEST(JsonWrite, KeyOrderAndIndent) {
  // Json writes keys sorted, while OrderedJson below keeps the order the keys were set.
  Json sorted = {{"b", 1}, {"a", 2}};
  EXPECT_EQ(Write(sorted), R"({"a":2,"b":1})");
  OrderedJson rec;
  rec["b"] = 1;
  rec["a"] = OrderedJson::array();
  rec["c"] = nullptr;
  rec["d"] = OrderedJson::object();
  EXPECT_EQ(Write(rec), R"({"b":1,"a":[],"c":null,"d":{}})");
  OrderedJson nested;
  nested["x"] = {1, 2};
  nested["y"] = {{"z", true}};
  // Indentation is two spaces per level, and no newline is added after the last brace.
  EXPECT_EQ(WriteIndent(nested), "{\n  \"x\": [\n    1,\n    2\n  ],\n  \"y\": {\n    \"z\": true\n  }\n}");
}

TEST(JsonParse, AcceptsAndRejects) {
  auto ok = Parse(R"( {"Tool":"Bash","n":1.5} )");
  ASSERT_TRUE(ok.has_value());
  // "tool" has no exact match here, so Field falls back to the key "Tool".
  ASSERT_NE(Field(*ok, "tool"), nullptr);  // case-insensitive fallback
  EXPECT_EQ(Field(*ok, "tool")->get<std::string>(), "Bash");
  EXPECT_EQ(Field(*ok, "missing"), nullptr);

  auto bad_utf8 = Parse("\"a\xFF\"");
  ASSERT_TRUE(bad_utf8.has_value());
  // An invalid byte inside a parsed string becomes the UTF-8 for U+FFFD (EF BF BD).
  EXPECT_EQ(bad_utf8->get<std::string>(), "a\xEF\xBF\xBD");

  EXPECT_FALSE(Parse("{").has_value());
  EXPECT_FALSE(Parse("").has_value());
  EXPECT_FALSE(Parse("[1] x").has_value());
  // One level past kMaxNestingDepth is refused, with an error mentioning "max depth".
  std::string deep(kMaxNestingDepth + 1, '[');
  deep += std::string(kMaxNestingDepth + 1, ']');
  auto d = Parse(deep);
  ASSERT_FALSE(d.has_value());
  EXPECT_NE(d.error().message().find("max depth"), std::string::npos);
}

TEST(JsonParse, ExactKeyBeatsCaseInsensitive) {
  // The case-insensitive match "TOOL" comes first in the input, yet the exact key "tool" is
  // chosen.
  auto j = Parse(R"({"TOOL":"a","tool":"b"})");
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(Field(*j, "tool")->get<std::string>(), "b");
}

TEST(JsonRead, StringFieldKeepsAbsentAndNullAndNamesAWrongKind) {
  auto j = Parse(R"({"Name":"x","gone":null,"n":7,"list":[1]})");
  ASSERT_TRUE(j.has_value());
  std::string out = "kept";
  // Both a missing member and a null one leave out at "kept" and still count as success.
  ASSERT_TRUE(ReadStringField(*j, "missing", "Rec", &out).has_value());
  ASSERT_TRUE(ReadStringField(*j, "gone", "Rec", &out).has_value());
  EXPECT_EQ(out, "kept");
  // Lookup is case-insensitive here as well, so "name" reads the member "Name".
  ASSERT_TRUE(ReadStringField(*j, "name", "Rec", &out).has_value());
  EXPECT_EQ(out, "x");
  auto bad = ReadStringField(*j, "n", "Rec", &out);
  ASSERT_FALSE(bad.has_value());
  // A wrong kind gives a message naming the JSON kind, the record name, the field and the wanted
  // type.
  EXPECT_EQ(bad.error().message(), "json: cannot unmarshal number into Rec field n of type string");
  EXPECT_STREQ(KindName((*j)["list"]), "array");
  EXPECT_STREQ(KindName((*j)["gone"]), "null");
}

TEST(JsonRead, OptionalMembersRefuseOnlyAWrongKind) {
  auto j = Parse(R"({"s":"x","b":true,"gone":null,"n":7})");
  ASSERT_TRUE(j.has_value());
  std::string s = "kept";
  bool b = false;
  EXPECT_TRUE(ReadOptionalString(*j, "gone", &s));
  EXPECT_TRUE(ReadOptionalString(*j, "missing", &s));
  EXPECT_EQ(s, "kept");
  EXPECT_TRUE(ReadOptionalString(*j, "s", &s));
  EXPECT_EQ(s, "x");
  // The optional readers fail only when the member exists with another kind; a missing or null
  // member passes and leaves the output as it was.
  EXPECT_FALSE(ReadOptionalString(*j, "n", &s));
  EXPECT_TRUE(ReadOptionalBool(*j, "b", &b));
  EXPECT_TRUE(b);
  EXPECT_FALSE(ReadOptionalBool(*j, "s", &b));
}

}  // namespace
}  // namespace orv::base::json
