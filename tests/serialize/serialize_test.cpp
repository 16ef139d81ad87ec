#include "serialize/serialize.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "rules/rules.h"

namespace orv::serialize {
namespace {

db::Rule MakeRule(std::string id, std::string groups, std::string message = "m") {
  db::Rule r;
  r.ID = std::move(id);
  r.Priority = 50;
  r.Severity = "warning";
  r.Decision = "block";
  r.Target = "execution";
  r.Groups = std::move(groups);
  r.Message = std::move(message);
  return r;
}

// Groups JSON of one group with n conditions on field/operator.
std::string Group(int n, const std::string& field = "command", const std::string& op = "CONTAINS") {
  std::string out = "{\"conditions\":[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    out += "{\"field\":\"" + field + "\",\"operator\":\"" + op +
           "\",\"opTag\":0,\"value\":\"v\",\"negate\":false}";
  }
  return out + "]}";
}

std::string Groups(int count, int per_group) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + Group(per_group);
  return out + "]";
}

TEST(BuildWire, NoRulesOrOnlyDisabledCoverAll) {
  auto empty = BuildWire({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Metas.empty());
  EXPECT_TRUE(empty->CoversAll);

  db::Rule off = MakeRule("off", "not json at all");  // disabled rules are not read
  off.Enabled = 0;
  off.Decision = "deny";
  auto disabled = BuildWire({off, off});
  ASSERT_TRUE(disabled) << disabled.error().message();
  EXPECT_EQ(disabled->Metas.size(), 2u);
  EXPECT_TRUE(disabled->CoversAll);
  EXPECT_TRUE(ExcludedRuleIDs({off}).empty());
}

TEST(BuildWire, NativeSubset) {
  struct Case {
    const char* name;
    db::Rule rule;
    bool inside;
  } cases[] = {
      {"forty groups of eight", MakeRule("a", Groups(40, 8)), true},
      {"no groups", MakeRule("a", ""), true},
      {"empty list", MakeRule("a", "[]"), true},
      {"nine in a group", MakeRule("a", Groups(1, 9)), false},
      {"length operator", MakeRule("a", "[" + Group(1, "content", "LENGTH_GT") + "]"), false},
      {"threat operator", MakeRule("a", "[" + Group(1, "command", "THREAT_MATCH") + "]"), false},
      {"every text operator",
       MakeRule("a", "[" + Group(1, "command", "GLOB") + "," + Group(1, "path", "REGEX") + "," +
                         Group(1, "content", "STARTS_WITH") + "," + Group(1, "tool", "ENDS_WITH") +
                         "," + Group(1, "command", "EQUALS") + "," + Group(1, "command", "WORD") +
                         "," + Group(1, "command", "LINE_CONTAINS") + "," +
                         Group(1, "command", "LINE_REGEX") + "]"),
       true},
      {"input key of 255", MakeRule("a", "[" + Group(1, "input." + std::string(255, 'k')) + "]"),
       true},
      {"input key of 256", MakeRule("a", "[" + Group(1, "input." + std::string(256, 'k')) + "]"),
       false},
      {"bare input.", MakeRule("a", "[" + Group(1, "input.") + "]"), false},
      {"unknown field", MakeRule("a", "[" + Group(1, "url") + "]"), false},
      {"odd target",
       [] {
         auto r = MakeRule("a", Groups(1, 1));
         r.Target = "everything";
         return r;
       }(),
       false},
      {"odd decision",
       [] {
         auto r = MakeRule("a", Groups(1, 1));
         r.Decision = "deny";
         return r;
       }(),
       false},
      {"odd severity",
       [] {
         auto r = MakeRule("a", Groups(1, 1));
         r.Severity = "fatal";
         return r;
       }(),
       false},
  };
  for (const auto& c : cases) {
    auto w = BuildWire({c.rule});
    ASSERT_TRUE(w) << c.name << ": " << w.error().message();
    EXPECT_EQ(w->CoversAll, c.inside) << c.name;
    EXPECT_EQ(ExcludedRuleIDs({c.rule}).empty(), c.inside) << c.name;
    EXPECT_LE(w->PoolOffset, w->Packed.size()) << c.name;
  }
}

TEST(BuildWire, MetadataPerRuleInOrder) {
  db::Rule force = MakeRule("f", Groups(1, 1), "use ls");
  force.Decision = "force";
  force.Substitute = "ls -la <dir> && echo";
  db::Rule off = MakeRule("off", "[", "disabled one");
  off.Enabled = 0;
  off.Substitute = R"({"command":"ls"})";
  db::Rule json = MakeRule("j", Groups(1, 1), "");
  json.Substitute = R"( {"command": "ls"} )";
  auto w = BuildWire({force, off, json});
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_EQ(w->Metas.size(), 3u);
  EXPECT_EQ(w->Metas[0],
            (engine::RuleMeta{"use ls", R"("ls -la \u003cdir\u003e \u0026\u0026 echo")", "", ""}));
  EXPECT_EQ(w->Metas[1], (engine::RuleMeta{"disabled one", R"({"command":"ls"})", "", ""}));
  EXPECT_EQ(w->Metas[2], (engine::RuleMeta{"", R"( {"command": "ls"} )", "", ""}));
  EXPECT_TRUE(w->CoversAll);
}

TEST(BuildWire, UnreadableGroupsFailTheCall) {
  const db::Rule good = MakeRule("good", Groups(1, 1));
  const db::Rule bad = MakeRule("bad-one", "[{\"conditions\":");
  auto w = BuildWire({good, bad});
  ASSERT_FALSE(w);
  EXPECT_TRUE(
      w.error().message().starts_with("serialize: rule \"bad-one\": unmarshal groups: json: "))
      << w.error().message();
  for (const char* groups : {"{}", R"([{"conditions":[{"field":1}]}])", R"([{"conditions":{}}])",
                             R"([{"conditions":[{"negate":"yes"}]}])"}) {
    EXPECT_FALSE(BuildWire({MakeRule("x", groups)})) << groups;
  }
  // ExcludedRuleIDs lists such a rule instead of failing.
  db::Rule outside = MakeRule("outside", Groups(1, 9));
  EXPECT_EQ(ExcludedRuleIDs({good, bad, outside}),
            (std::vector<std::string>{"bad-one", "outside"}));
}

// The summary is BuildWire without the packed form: the same metadata,
// covers-all flag and error for every set.
TEST(SummarizeWire, AgreesWithBuildWire) {
  db::Rule off = MakeRule("off", "[", "disabled one");
  off.Enabled = 0;
  db::Rule sub = MakeRule("s", Groups(1, 1), "");
  sub.Substitute = "ls <dir>";
  const std::vector<std::vector<db::Rule>> sets = {
      {},
      {MakeRule("a", Groups(2, 3)), off, sub},
      {MakeRule("a", Groups(1, 1)), MakeRule("outside", Groups(1, 9))},
      {MakeRule("good", Groups(1, 1)), MakeRule("bad-one", "[{\"conditions\":")},
      {MakeRule("op", "[" + Group(2, "command", "LENGTH_GT") + "]"), MakeRule("nine", Groups(3, 9))},
      {MakeRule("key", "[" + Group(1, "input." + std::string(256, 'k')) + "]")},
      {MakeRule("ok", "[" + Group(8, "input.url") + "," + Group(1, "tool", "LINE_REGEX") + "]")},
      {MakeRule("null", "null"), MakeRule("spaced", "[ " + Group(1) + "]")},
  };
  for (size_t i = 0; i < sets.size(); ++i) {
    auto wire = BuildWire(sets[i]);
    auto summary = SummarizeWire(sets[i], DecodeRuleGroups(sets[i]));
    ASSERT_EQ(wire.has_value(), summary.has_value()) << "set " << i;
    if (!wire) {
      EXPECT_EQ(wire.error().message(), summary.error().message()) << "set " << i;
      continue;
    }
    EXPECT_EQ(wire->Metas, summary->Metas) << "set " << i;
    EXPECT_EQ(wire->CoversAll, summary->CoversAll) << "set " << i;
  }
}

// The name comparison loads words that overlap for most lengths: a
// difference in any one byte, at every length it serves, must show.
TEST(SameShortName, EveryByteCounts) {
  const std::string base = "ABCDEFGHIJKLMNOP";
  for (size_t n = 0; n <= base.size(); ++n) {
    const std::string a = base.substr(0, n);
    EXPECT_TRUE(detail::SameShortName(a, std::string(a))) << n;
    for (size_t i = 0; i < n; ++i) {
      std::string b = a;
      b[i] = static_cast<char>(b[i] ^ 0x20);
      EXPECT_FALSE(detail::SameShortName(a, b)) << n << " at " << i;
    }
  }
}

TEST(BuildWire, ReadsWhatTheParserStores) {
  auto parsed = rules::ParseRulesText(
      "rule r {\nMESSAGE \"m\"\nDENY execution\nIF NOT command REGEX \"^rm\" AND input.url "
      "STARTS_WITH \"http\"\n}\n",
      "s.rules");
  ASSERT_TRUE(parsed);
  auto row = rules::ParsedRuleToDBRule((*parsed)[0]);
  ASSERT_TRUE(row);
  auto w = BuildWire({*row});
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_TRUE(w->CoversAll);
  EXPECT_EQ(w->Packed.substr(0, 4), "ORVW");
  EXPECT_NE(w->Packed.find("^rm", w->PoolOffset), std::string::npos);
}

// The stored form is read without a JSON document; a space after the
// opening bracket makes the same text take the full decoder, and the two
// must agree on every value, escapes included.
TEST(DecodeGroups, StoredFormDecodesAsTheFullDecoder) {
  struct Case {
    std::string json;  // the value as JSON text, quotes included
    std::string want;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("\\bsudo\\b[^|;&\\n]*")", R"(\bsudo\b[^|;&\n]*)"},
      {R"("say \"hi\" \/ \t\n\r\b\f")", "say \"hi\" / \t\n\r\b\f"},
      {R"("trailing \\")", "trailing \\"},
      {R"("\u0041\u00e9")", "A\xc3\xa9"},
      {"\"caf\xc3\xa9\"", "caf\xc3\xa9"},
      // Values longer than the reader's 16-byte steps, with the byte that
      // ends a run on either side of a step.
      {R"("0123456789abcdef0123456789abcdef0123456789")", "0123456789abcdef0123456789abcdef0123456789"},
      {R"("0123456789abcdef\\0123456789abcdef\"x")", "0123456789abcdef\\0123456789abcdef\"x"},
      {"\"0123456789abcdefg\xc3\xa9 and on past the step\"", "0123456789abcdefg\xc3\xa9 and on past the step"},
      {"\"0123456789abcdefgh\x7f tail\"", "0123456789abcdefgh\x7f tail"},
  };
  for (const Case& c : cases) {
    const std::string stored = "[{\"conditions\":[{\"field\":\"command\",\"operator\":\"REGEX\","
                               "\"opTag\":2,\"value\":" + c.json + ",\"negate\":true}]}]";
    const std::string spaced = "[ " + stored.substr(1);
    auto fast = DecodeGroups(stored);
    auto full = DecodeGroups(spaced);
    ASSERT_TRUE(fast) << c.json;
    ASSERT_TRUE(full) << c.json;
    ASSERT_EQ(fast->size(), 1u);
    ASSERT_EQ((*fast)[0].Conditions.size(), 1u);
    EXPECT_EQ((*fast)[0].Conditions[0].Value, c.want) << c.json;
    EXPECT_TRUE((*fast)[0].Conditions[0].Negate);
    EXPECT_EQ((*fast)[0].Conditions[0].Value, (*full)[0].Conditions[0].Value) << c.json;

    // Read in place, twice in a row in one group (the second value lands
    // where the first one's unescaped bytes were), the values are the same;
    // a \u escape or a byte outside printable ASCII is left to the full
    // decoder.
    struct Recorder final : GroupsVisitor {
      void Group() override { ++groups; }
      void Condition(std::string_view f, std::string_view o, std::string_view v, bool n) override {
        seen.push_back(std::string(f) + "|" + std::string(o) + "|" + std::string(v) + "|" + (n ? "1" : "0"));
      }
      int groups = 0;
      std::vector<std::string> seen;
    } rec;
    const std::string cond = "{\"field\":\"command\",\"operator\":\"REGEX\",\"opTag\":2,\"value\":" +
                             c.json + ",\"negate\":true}";
    const bool visited = VisitStoredGroups("[{\"conditions\":[" + cond + "," + cond + "]}]", rec);
    const bool printable = std::all_of(c.json.begin(), c.json.end(), [](char ch) { return ch >= 0x20 && ch < 0x7F; });
    EXPECT_EQ(visited, printable && c.json.find("\\u") == std::string::npos) << c.json;
    if (visited) {
      const std::string want = "command|REGEX|" + c.want + "|1";
      EXPECT_EQ(rec.groups, 1) << c.json;
      EXPECT_EQ(rec.seen, (std::vector<std::string>{want, want})) << c.json;
    }
  }
  // Broken escapes fail as the full decoder fails them.
  for (const char* bad : {R"("\q")", R"("\u12")", R"("\")", "\"0123456789abcdefgh\nraw line feed\"",
                          R"("0123456789abcdef0123456789 unterminated)"}) {
    const std::string stored = "[{\"conditions\":[{\"field\":\"command\",\"operator\":\"REGEX\","
                               "\"opTag\":2,\"value\":" + std::string(bad) + ",\"negate\":false}]}]";
    EXPECT_FALSE(DecodeGroups(stored)) << bad;
    struct Ignore final : GroupsVisitor {
      void Group() override {}
      void Condition(std::string_view, std::string_view, std::string_view, bool) override {}
    } ignore;
    EXPECT_FALSE(VisitStoredGroups(stored, ignore)) << bad;
  }
}

}  // namespace
}  // namespace orv::serialize
