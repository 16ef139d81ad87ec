/*
 * Tests helpers that work on JSON text directly, without building a tree. Valid checks syntax with
 * a depth cap. Compact drops the whitespace between tokens and by default escapes some characters,
 * and IsCompact agrees with it. DecodeString turns one string literal into UTF-8. SplitObject cuts
 * an object into keys and raw value bytes, which RawStringMember and FindRawMember then look up.
 */
#include "base/rawjson.h"

#include <gtest/gtest.h>

namespace orv::base::json {
namespace {

TEST(RawJSON, ValidateCompactAndDecode) {
  for (const char* ok :
       {"0", "-1.5e+3", "\"\\u00e9\"", " [ ] ", "{\"a\":[1,{\"b\":null}]}", "true"}) {
    EXPECT_TRUE(Valid(ok)) << ok;
  }
  for (const char* bad :
       {"", "01", "1.", "[1,]", "{\"a\"}", "tru", "\"\\x\"", "[1] 2", "{'a':1}"}) {
    EXPECT_FALSE(Valid(bad)) << bad;
  }
  // 20000 nested arrays are refused, without recursing deep enough to crash.
  EXPECT_FALSE(Valid(std::string(20000, '[') + std::string(20000, ']')));  // depth cap, no crash
  EXPECT_EQ(Compact(" { \"a\" : [ 1 , \"x y\\\" \" ] } ").value(), R"({"a":[1,"x y\" "]})");
  EXPECT_EQ(Compact("\"\xE2\x80\xA8\"").value(), R"("\u2028")");
  // Passing false turns HTML escaping off, so "<" stays raw.
  EXPECT_EQ(Compact("\"<\"", false).value(), R"("<")");
  EXPECT_EQ(DecodeString(R"("a\n\u00e9\ud83d\ude00\ud800")").value(),
            "a\n\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

// Without HTML escaping every byte inside a string stays as it is, escapes
// and spaces included, while the spaces between tokens go.
TEST(RawJSON, CompactKeepsStringBytes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"( { "k" : "a  b" , "e" : "" } )", R"({"k":"a  b","e":""})"},
      {R"([ "x\"y" , "\\" , "q\\\"" ])", R"(["x\"y","\\","q\\\""])"},
      {R"([ "<&> \u003c \n" ,"café" ])", R"(["<&> \u003c \n","café"])"},
      {R"({"c":")" + std::string(100000, 'z') + R"(" , "n" : 1 })",
       R"({"c":")" + std::string(100000, 'z') + R"(","n":1})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Compact(c.in, false).value(), c.want) << c.in.substr(0, 40);
}

TEST(RawJSON, IsCompactOnlyWhenCompactChangesNothing) {
  for (const char* raw : {R"({"k":"a  b","e":[1,2,{}]})", R"("x y")", "5", R"({"k":" \t\n"})",
                          R"({ "k":1})", R"({"k":1} )", "[1,\n2]", R"({"k":)", R"({"k":"\x"})"}) {
    auto compact = Compact(raw, false);
    // IsCompact must be true exactly when Compact succeeds and returns the input unchanged;
    // invalid text such as the cut-off object or the \x escape must give false.
    EXPECT_EQ(IsCompact(raw), compact && *compact == raw) << raw;
  }
}

// Strings are scanned several bytes at a time: a quote, an escape or a
// control byte is found wherever it falls in such a group.
TEST(RawJSON, StringScanFindsEveryByteThatEndsARun) {
  // 'a' bytes before and 0xC3 bytes after keep the string at 40 bytes, so as at runs from 0 to 39
  // the tested byte lands at every offset within a scan group.
  for (size_t at = 0; at < 40; ++at) {
    const std::string head(at, 'a'), tail(39 - at, '\xc3');
    for (char control : {'\0', '\x01', '\x1f'}) {
      EXPECT_FALSE(Valid("\"" + head + control + tail + "\"")) << at << " " << int(control);
    }
    // Space, DEL and bytes above 0x7f are accepted, so this check does not reject bytes that are
    // not valid UTF-8.
    for (char plain : {' ', '\x7f', '\x80', '\xff'}) {
      EXPECT_TRUE(Valid("\"" + head + plain + tail + "\"")) << at << " " << int(plain);
    }
    EXPECT_TRUE(Valid("\"" + head + "\\\"" + tail + "\"")) << at;
    EXPECT_FALSE(Valid("\"" + head + "\\x" + tail + "\"")) << at;
    const std::string object = "{\"k\":\"" + head + "\",\"n\":\"" + tail + "\"}";
    auto m = SplitObject(object);
    ASSERT_TRUE(m) << at;
    ASSERT_EQ(m->size(), 2u) << at;
    // A split value keeps its quotes, since it is the member's raw text.
    EXPECT_EQ((*m)[0].value, "\"" + head + "\"") << at;
  }
}

TEST(RawJSON, SplitObjectKeepsValueBytes) {
  auto m = SplitObject(" {\"a\" : { \"x\" : 1 } , \"k\\u00e9\":[ ],\"a\":null} ");
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ((*m)[0].key, "a");
  // A value keeps the spaces inside it, but the whitespace around it is dropped.
  EXPECT_EQ((*m)[0].value, "{ \"x\" : 1 }");
  EXPECT_EQ((*m)[1].key, "k\xC3\xA9");
  EXPECT_EQ((*m)[1].value, "[ ]");
  // The repeated key "a" stays as a separate third member; SplitObject does not merge duplicates.
  EXPECT_EQ((*m)[2].value, "null");
  EXPECT_EQ(SplitObject("[1]").error().message(), "json: cannot unmarshal array into an object");
  EXPECT_FALSE(SplitObject("{\"a\":1,}"));
  EXPECT_TRUE(SplitObject("{}").value().empty());
}

TEST(RawJSON, StringMemberTakesTheLastOfRepeatedKeys) {
  auto members = SplitObject(R"({"a":"x","a":"y\"z","n":12,"o":{"a":"w"}})");
  ASSERT_TRUE(members.has_value());
  // The last "a" wins, and its escaped quote is decoded.
  EXPECT_EQ(RawStringMember(*members, "a"), "y\"z");
  EXPECT_EQ(RawStringMember(*members, "n"), "");
  // A non-string member gives "", and the "a" nested inside "o" is not searched.
  EXPECT_EQ(RawStringMember(*members, "o"), "");
  EXPECT_EQ(RawStringMember(*members, "missing"), "");
  // FindRawMember returns the raw bytes of any kind, such as the number text "12".
  EXPECT_EQ(*FindRawMember(*members, "n"), "12");
}

}  // namespace
}  // namespace orv::base::json
