// Identifiers, the canonical text and its hash, frames, previews and
// credential masking.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>
#include <set>

#include "base/json.h"
#include "debugframe/debugframe.h"
#include "testing/testing.h"

namespace orv::debugframe {
namespace {

using base::json::Json;
using base::json::OrderedJson;

TEST(FastHash, HashesUTF16UnitsOfTheCanonicalText) {
  EXPECT_EQ(FastHashText(""), "00000000cbf29ce40000000084222325");
  EXPECT_EQ(FastHash(OrderedJson("abc")), "70a1488fd2cda37cb4aa7b8938aadbab");
  // One unit for U+00E9 (two bytes), a surrogate pair for U+1F600.
  EXPECT_EQ(FastHash(OrderedJson("\u00e9\U0001F600")), "17dc0a28327cc17ac428a452bfa39d39");
  // An invalid byte counts as U+FFFD.
  EXPECT_EQ(FastHashText("a\xff"), FastHashText("a\uFFFD"));

  // Maps hash by content, whatever the order their entries came in.
  Json a = Json::object(), b = Json::object();
  a["zeta"] = 1;
  a["alpha"] = Json::array({"x", 2.5});
  b["alpha"] = Json::array({"x", 2.5});
  b["zeta"] = 1;
  EXPECT_EQ(FastHash(a), FastHash(b));
  EXPECT_EQ(CanonicalJSON(a), R"({"alpha":["x",2.5],"zeta":1})");
  // Canonical text leaves HTML characters alone.
  EXPECT_EQ(CanonicalJSON(OrderedJson("<a&b>")), R"("<a&b>")");
}

TEST(Identifiers, CrockfordDigitsOfTimeCounterAndRandomBits) {
  struct {
    uint64_t v;
    int width;
    const char* want;
  } cases[] = {
      {0, 3, "000"}, {31, 1, "Z"}, {32, 2, "10"}, {0x3FF, 2, "ZZ"},
      {0x400, 2, "00"},  // only the low 5 × width bits
      {10 * 32 + 18, 2, "AJ"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::encodeBase(c.v, c.width), c.want) << c.v;

  const RE2 trace("^[0-9A-HJKMNP-TV-Z]{26}$"), frame("^[0-9A-HJKMNP-TV-Z]{16}$");
  std::set<std::string> seen;
  std::string prevTrace;
  for (int i = 0; i < 200; ++i) {
    const std::string t = NewTraceID(), f = NewFrameID();
    EXPECT_EQ(t.size(), kTraceIDLen);
    EXPECT_TRUE(RE2::FullMatch(t, trace)) << t;
    EXPECT_TRUE(RE2::FullMatch(f, frame)) << f;
    EXPECT_TRUE(seen.insert(t).second && seen.insert(f).second);
    // The time digits never go back.
    if (!prevTrace.empty()) {
      EXPECT_GE(t.substr(0, 10), prevTrace.substr(0, 10));
    }
    prevTrace = t;
  }
  // Strictly increasing even when called faster than the clock moves.
  int64_t last = detail::monotonicNs();
  for (int i = 0; i < 1000; ++i) {
    const int64_t next = detail::monotonicNs();
    ASSERT_GT(next, last);
    last = next;
  }
}

TEST(Frames, MakeFrameRecordAndHash) {
  const Frame f = MakeFrame("T", "F2", "F1", kStageMatch, "Bash", 1'700'000'000'123'456'789,
                            1'700'000'000'124'000'000, "r1", "", kResultError,
                            FrameError{"EvalError", "engine <broke> & \"quit\"", ""},
                            "{\"command\":\"ls \u00e9\"}", "");
  EXPECT_EQ(base::json::Write(FrameValue(f)),
            R"({"trace_id":"T","frame_id":"F2","parent_frame_id":"F1","stage":"match",)"
            R"("ts_start_ns":"1700000000123456789","ts_end_ns":"1700000000124000000","tool":"Bash",)"
            R"("rule_id":"r1","result":"error","error":{"type":"EvalError","message":)"
            R"("engine \u003cbroke\u003e \u0026 \"quit\""},"snapshot_hash":")" +
                f.SnapshotHash + R"(","input_preview":"{\"command\":\"ls é\"}"})");
  EXPECT_EQ(f.DurationNs(), 543'211);
  EXPECT_EQ(f.StartMs(), 1'700'000'000'123);

  // The hash is FastHash of the shape (error, ffi_fn, preview, result,
  // rule_id, stage, tool; absent members null) ...
  OrderedJson shape = OrderedJson::object();
  shape["error"] = {{"message", f.Error->Message}, {"type", "EvalError"}};
  shape["ffi_fn"] = nullptr;
  shape["preview"] = f.InputPreview;
  shape["result"] = "error";
  shape["rule_id"] = "r1";
  shape["stage"] = "match";
  shape["tool"] = "Bash";
  EXPECT_EQ(f.SnapshotHash, FastHash(shape));
  const Frame bare = MakeFrame("T", "F", "", kStageParse, "Read", 1, 2, "", "", kResultOK,
                               std::nullopt, "", "");
  OrderedJson bareShape = {{"error", nullptr}, {"ffi_fn", nullptr}, {"preview", nullptr},
                           {"result", "ok"},   {"rule_id", nullptr}, {"stage", "parse"},
                           {"tool", "Read"}};
  EXPECT_EQ(bare.SnapshotHash, FastHash(bareShape));
  EXPECT_EQ(base::json::Write(FrameValue(bare)),
            R"({"trace_id":"T","frame_id":"F","stage":"parse","ts_start_ns":"1","ts_end_ns":"2",)"
            R"("tool":"Read","result":"ok","snapshot_hash":")" + bare.SnapshotHash + R"("})");

  // ... so identifiers and times are not covered, the preview is.
  const Frame other = MakeFrame("U", "G", "", kStageParse, "Read", 9, 99, "", "", kResultOK,
                                std::nullopt, "", "");
  EXPECT_EQ(other.SnapshotHash, bare.SnapshotHash);
  const Frame withPreview = MakeFrame("T", "F", "", kStageParse, "Read", 1, 2, "", "", kResultOK,
                                      std::nullopt, "{}", "");
  EXPECT_NE(withPreview.SnapshotHash, bare.SnapshotHash);
  // Escaped characters hash as the canonical writer writes them.
  for (const char* preview : {"{\"path\":\"C:\\\\tmp\"}", "tab\there", "\x7f\u2028\xff"}) {
    const Frame escaped = MakeFrame("T", "F", "", kStageParse, "Read", 1, 2, "", "", kResultOK,
                                    std::nullopt, preview, "");
    bareShape["preview"] = escaped.InputPreview;
    EXPECT_EQ(escaped.SnapshotHash, FastHash(bareShape)) << preview;
  }
}

TEST(Frames, StampsThatDoNotParseGiveZero) {
  struct {
    const char* start;
    const char* end;
    int64_t duration;
    int64_t startMs;
  } cases[] = {
      {"1000000", "3500000", 2'500'000, 1},
      {"-1", "1", 2, -1},  // rounds down
      {"abc", "5", 0, 0},
      {"5", "5x", 0, 5 / 1'000'000},
      {"", "", 0, 0},
      {"0", "9223372036854775808", 0, 0},             // the difference does not fit
      {"1000000000000000000000000000000", "1000000000000000000000000000001", 1, 0},  // ms too big
      {"000123000000", "000123000001", 1, 123},
  };
  for (const auto& c : cases) {
    Frame f;
    f.TsStartNs = c.start;
    f.TsEndNs = c.end;
    EXPECT_EQ(f.DurationNs(), c.duration) << c.start << " " << c.end;
    EXPECT_EQ(f.StartMs(), c.startMs) << c.start;
  }
}

TEST(Previews, CutAt160CodePointsThenMasked) {
  const std::string e160 = [] {
    std::string s;
    for (int i = 0; i < 160; ++i) s += "\u00e9";
    return s;
  }();
  EXPECT_EQ(SanitizePreview(e160), e160);
  EXPECT_EQ(SanitizePreview(e160 + "x"), e160 + "\u2026");
  EXPECT_EQ(SanitizePreview(""), "");
  EXPECT_EQ(SanitizePreviewValue(OrderedJson()), "");
  EXPECT_EQ(SanitizePreviewValue(OrderedJson("plain")), "plain");
  EXPECT_EQ(SanitizePreviewValue(OrderedJson{{"a", 1}}), R"({"a":1})");
  // Truncation comes first: a key cut short no longer looks like one.
  const std::string key = "sk-" + std::string(30, 'k');
  EXPECT_EQ(SanitizePreview(std::string(150, '.') + key), std::string(150, '.') + "sk-kkkkkkk\u2026");
  EXPECT_EQ(SanitizePreview(std::string(100, '.') + key), std::string(100, '.') + "[REDACTED_SECRET]");
}

TEST(Masking, CredentialPatterns) {
  const std::string r = "[REDACTED_SECRET]";
  const std::string tok20 = "ABCDEFGHIJKLMNOPQRST";
  struct {
    std::string name, in, want;
  } cases[] = {
      {"anthropic key", "key=sk-ant-api03-" + tok20 + "-_x end", "key=" + r + " end"},
      {"openai project key", "sk-proj-" + tok20 + "!", r + "!"},
      {"openai key too short", "sk-" + tok20.substr(1), "sk-" + tok20.substr(1)},
      {"github classic", "ghp_" + std::string(36, 'a') + " x", r + " x"},
      {"github classic glued", "ghp_" + std::string(37, 'a'), "ghp_" + std::string(37, 'a')},
      {"github fine-grained", "github_pat_" + std::string(82, 'b') + ".", r + "."},
      {"aws key id", "id AKIA" + std::string(16, 'Z') + ",", "id " + r + ","},
      {"aws key glued to letters", "AKIA" + std::string(16, 'Z') + "abc",
       "AKIA" + std::string(16, 'Z') + "abc"},
      {"aws key after letters", "xAKIA" + std::string(16, 'Z'), "xAKIA" + std::string(16, 'Z')},
      {"header ending in a bearer token", "Authorization: Bearer " + tok20,
       "Authorization: Bearer " + r},
      {"bearer with padding", "Bearer abcdefghijklmnop== rest", "Bearer " + r + " rest"},
      {"bearer after a tab", "Bearer\t" + tok20, r},
      {"bearer after two spaces", "Bearer  " + tok20, r},
      {"bearer token too short", "Bearer abc", "Bearer abc"},
      {"two keys", "a sk-" + tok20 + " b sk-" + tok20, "a " + r + " b " + r},
      {"nothing to mask", "ls -la /tmp && echo ok", "ls -la /tmp && echo ok"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecrets(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace orv::debugframe
