#include "serialize/serialize.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <optional>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/json.h"
#include "base/rawjson.h"
#include "base/text.h"

namespace orv::serialize {

namespace {

constexpr std::array<std::string_view, 6> kDecisions = {"allow",  "block", "log",
                                                        "shadow", "ask",   "force"};
constexpr std::array<std::string_view, 3> kSeverities = {"error", "warning", "info"};
constexpr std::array<std::string_view, 8> kTargets = {"execution", "read",  "write",   "edit",
                                                      "search",    "agent", "network", "any"};
// The text operators, in the order of their fixed numbers 0..8.
constexpr std::array<std::string_view, 9> kTextOperators = {
    "CONTAINS", "GLOB", "REGEX",         "STARTS_WITH", "ENDS_WITH",
    "EQUALS",   "WORD", "LINE_CONTAINS", "LINE_REGEX"};
constexpr std::array<std::string_view, 4> kFields = {"command", "path", "content", "tool"};

static_assert(detail::AllShortNames(kDecisions) && detail::AllShortNames(kSeverities) &&
              detail::AllShortNames(kTargets) && detail::AllShortNames(kTextOperators) &&
              detail::AllShortNames(kFields));

inline constexpr size_t kMaxInputKeyBytes = 255;
inline constexpr uint8_t kInputField = 254;

// The names are short (checked below): a length and two word comparisons
// each, without a library call.
template <size_t N>
int indexOf(const std::array<std::string_view, N>& set, std::string_view v) {
  for (size_t i = 0; i < N; ++i) {
    if (set[i].size() == v.size() && detail::SameShortName(set[i], v)) return static_cast<int>(i);
  }
  return -1;
}

using Json = base::json::OrderedJson;

using base::json::KindName;

// Reads the exact bytes the rule converter stores (compact, keys in their
// fixed order, strings of printable ASCII and the two-character escapes)
// without building a document; anything else, even valid JSON (a \u escape,
// a byte outside printable ASCII), is refused and takes the full decode.
// On what it accepts the result is the full decode's. Patterns are full of
// backslashes, so without the escapes every regex rule took the slow path.
class storedFormReader {
 public:
  explicit storedFormReader(std::string_view text) : t_(text) {}

  // Reads the groups in order into sink: Group() at each group, Begin() for
  // a condition record to fill (texts as std::string, or as views that last
  // until the next condition), End() once it is filled. False (the sink may
  // have seen a part) when the text is not in the stored form.
  template <typename Sink>
  bool read(Sink& sink) {
    if (!lit("[")) return false;
    do {
      if (!lit("{\"conditions\":[")) return false;
      sink.Group();
      if (!lit("]")) {
        do {
          auto& c = sink.Begin();
          if (!lit("{\"field\":") || !str(c.Field, scratch_[0]) || !lit(",\"operator\":") ||
              !str(c.Operator, scratch_[1]) || !lit(",\"opTag\":") || !number() ||
              !lit(",\"value\":") || !str(c.Value, scratch_[2]) || !lit(",\"negate\":")) {
            return false;
          }
          if (lit("true")) {
            c.Negate = true;
          } else if (!lit("false")) {
            return false;
          }
          if (!lit("}")) return false;
          sink.End(c);
        } while (lit(","));
        if (!lit("]")) return false;
      }
      if (!lit("}")) return false;
    } while (lit(","));
    return lit("]") && pos_ == t_.size();
  }

 private:
  // Each literal's length is known here, so the comparison is inlined
  // rather than a library call per punctuation mark.
  template <size_t N>
  bool lit(const char (&s)[N]) {
    constexpr size_t n = N - 1;
    if (t_.size() - pos_ < n || std::memcmp(t_.data() + pos_, s, n) != 0) return false;
    pos_ += n;
    return true;
  }
  // The string at pos_, into out (scratch unused).
  bool str(std::string& out, std::string&) {
    const char* r;
    const char* stop;
    bool escaped;
    if (!scanString(r, stop, escaped)) return false;
    if (escaped) {
      unescapeInto(out, r, stop);
    } else {
      out.assign(r, stop);
    }
    return true;
  }
  // The string at pos_ as a view: of the text itself when it holds no
  // escape, else of its unescaped bytes in scratch, which the scan writes
  // as it goes (patterns are full of escapes; a second pass to unescape
  // them cost as much as the scan).
  bool str(std::string_view& out, std::string& scratch) {
    if (!lit("\"")) return false;
    const size_t n = t_.size();
    size_t end = plainRunEnd(pos_);
    if (end == n) return false;
    if (t_[end] == '"') {
      out = t_.substr(pos_, end - pos_);
      pos_ = end + 1;
      return true;
    }
    // The unescaped string is shorter than the rest of the text.
    scratch.resize_and_overwrite(n - pos_, [](char*, size_t size) { return size; });
    char* const base = scratch.data();
    char* w = base;
    size_t from = pos_;
    while (t_[end] != '"') {
      char c = 0;
      if (t_[end] != '\\' || end + 1 == n || (c = unescape(t_[end + 1])) == 0) return false;
      std::memcpy(w, t_.data() + from, end - from);
      w += end - from;
      *w++ = c;
      from = end + 2;
      end = plainRunEnd(from);
      if (end == n) return false;
    }
    std::memcpy(w, t_.data() + from, end - from);
    w += end - from;
    out = std::string_view(base, static_cast<size_t>(w - base));
    pos_ = end + 1;
    return true;
  }

  // Finds the string at pos_ and moves past it, checking every byte and
  // escape on the way: its raw bytes run from r to stop.
  bool scanString(const char*& r, const char*& stop, bool& escaped) {
    if (!lit("\"")) return false;
    const size_t n = t_.size();
    size_t end = pos_;
    escaped = false;
    for (;;) {
      end = plainRunEnd(end);
      if (end == n) return false;
      if (t_[end] == '"') break;
      if (t_[end] != '\\' || end + 1 == n || unescape(t_[end + 1]) == 0) return false;
      escaped = true;
      end += 2;
    }
    r = t_.data() + pos_;
    stop = t_.data() + end;
    pos_ = end + 1;
    return true;
  }

  // The unescaped bytes of a checked string, copied runs at a time.
  static void unescapeInto(std::string& out, const char* r, const char* const stop) {
    out.resize(static_cast<size_t>(stop - r));  // the unescaped text is shorter
    char* w = out.data();
    while (r < stop) {
      const void* found = std::memchr(r, '\\', static_cast<size_t>(stop - r));
      const char* bs = found != nullptr ? static_cast<const char*>(found) : stop;
      std::memcpy(w, r, static_cast<size_t>(bs - r));
      w += bs - r;
      if (bs == stop) break;
      *w++ = unescape(bs[1]);
      r = bs + 2;
    }
    out.resize(static_cast<size_t>(w - out.data()));
  }

  // The byte a two-character escape stands for; 0 for \u and anything
  // invalid, which take the full decode.
  static char unescape(char c) {
    switch (c) {
      case '"': return '"';
      case '\\': return '\\';
      case '/': return '/';
      case 'b': return '\b';
      case 'f': return '\f';
      case 'n': return '\n';
      case 'r': return '\r';
      case 't': return '\t';
      default: return 0;
    }
  }

  static bool plainByte(unsigned char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; }

  // The first position at or after from that holds no plain byte (or the end).
  size_t plainRunEnd(size_t from) const {
    const char* const data = t_.data();
    const size_t n = t_.size();
    size_t i = from;
#if defined(__SSE2__)
    // Sixteen bytes at a time: a byte stops the run when it is a quote, a
    // backslash, DEL, or below 0x20 as a signed byte (which takes in every
    // byte of 0x80 and up).
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i del = _mm_set1_epi8(0x7F);
    for (; i + 16 <= n; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
      const __m128i stop =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                       _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del)));
      const int mask = _mm_movemask_epi8(stop);
      if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    while (i < n && plainByte(static_cast<unsigned char>(data[i]))) ++i;
    return i;
  }

  // A non-negative integer without leading zeros.
  bool number() {
    const size_t start = pos_;
    while (pos_ < t_.size() && t_[pos_] >= '0' && t_[pos_] <= '9') ++pos_;
    const size_t n = pos_ - start;
    return n > 0 && n <= 9 && (n == 1 || t_[start] != '0');
  }

  std::string_view t_;
  size_t pos_ = 0;
  std::string scratch_[3];  // field, operator, value when they hold escapes
};

// Sinks of the reader: the decoded groups themselves, and a visitor.
struct groupsBuilder {
  void Group() { groups.emplace_back(); }
  Condition& Begin() { return groups.back().Conditions.emplace_back(); }
  void End(Condition&) {}
  std::vector<serialize::Group> groups;
};

struct visitorSink {
  struct Cond {
    std::string_view Field, Operator, Value;
    bool Negate = false;
  };
  void Group() { v.Group(); }
  Cond& Begin() {
    cur = Cond{};
    return cur;
  }
  void End(Cond& c) { v.Condition(c.Field, c.Operator, c.Value, c.Negate); }
  GroupsVisitor& v;
  Cond cur;
};

// Field number for the packed form: 0..3 for the four named fields,
// kInputField for an input key; -1 when outside the subset.
int fieldNumber(std::string_view field) {
  const int named = indexOf(kFields, field);
  if (named >= 0) return named;
  constexpr std::string_view kInput = "input.";
  if (field.starts_with(kInput) && field.size() > kInput.size() &&
      field.size() - kInput.size() <= kMaxInputKeyBytes) {
    return kInputField;
  }
  return -1;
}

// Whether the engine's native subset holds the rule; the number of groups
// does not matter, only their size.
bool nativeCompatExceptGroupCap(const db::Rule& rule, const std::vector<Group>& groups) {
  if (rule.Enabled == 0 || !RuleNamesInSubset(rule)) return false;
  for (const auto& g : groups) {
    if (g.Conditions.size() > kMaxSubsetConditions) return false;
    for (const auto& c : g.Conditions) {
      if (!ConditionInSubset(c.Field, c.Operator)) return false;
    }
  }
  return true;
}

// Packed layout, little-endian:
//   "ORVW" u32 version u32 rule-count, then per rule
//   u32 id-off u32 id-len i64 priority u8 decision u8 severity u8 target u8 0
//   u32 message-off u32 message-len u32 group-count, per group u32 condition-count,
//   per condition u8 field u8 operator u8 negate u8 0 u32 key-off u32 key-len
//   u32 value-off u32 value-len; then the string pool. String offsets are
//   relative to the pool.
class packer {
 public:
  void rule(const db::Rule& r, const std::vector<Group>& groups) {
    ++count_;
    str(r.ID);
    u64(static_cast<uint64_t>(r.Priority));
    u8(static_cast<uint8_t>(indexOf(kDecisions, r.Decision)));
    u8(static_cast<uint8_t>(indexOf(kSeverities, r.Severity)));
    u8(static_cast<uint8_t>(indexOf(kTargets, r.Target)));
    u8(0);
    str(r.Message);
    u32(static_cast<uint32_t>(groups.size()));
    for (const auto& g : groups) {
      u32(static_cast<uint32_t>(g.Conditions.size()));
      for (const auto& c : g.Conditions) {
        const int field = fieldNumber(c.Field);
        u8(static_cast<uint8_t>(field));
        u8(static_cast<uint8_t>(indexOf(kTextOperators, c.Operator)));
        u8(c.Negate ? 1 : 0);
        u8(0);
        str(field == kInputField ? std::string_view(c.Field).substr(6) : std::string_view());
        str(c.Value);
      }
    }
  }

  WireRules finish() {
    WireRules out;
    out.Packed.reserve(kHeaderBytes + body_.size() + pool_.size());
    out.Packed = "ORVW";
    append32(out.Packed, 1);
    append32(out.Packed, count_);
    out.Packed += body_;
    out.PoolOffset = static_cast<uint32_t>(out.Packed.size());
    out.Packed += pool_;
    return out;
  }

 private:
  static constexpr size_t kHeaderBytes = 12;

  static void append32(std::string& s, uint32_t v) {
    const char bytes[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                           static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
    s.append(bytes, 4);
  }
  void u8(uint8_t v) { body_.push_back(static_cast<char>(v)); }
  void u32(uint32_t v) { append32(body_, v); }
  void u64(uint64_t v) {
    u32(static_cast<uint32_t>(v));
    u32(static_cast<uint32_t>(v >> 32));
  }
  void str(std::string_view s) {
    u32(static_cast<uint32_t>(pool_.size()));
    u32(static_cast<uint32_t>(s.size()));
    pool_.append(s);
  }

  uint32_t count_ = 0;
  std::string body_;
  std::string pool_;
};

// A substitute that is valid JSON is passed on as it is; plain text becomes
// a JSON string.
std::string substituteJSON(const std::string& text) {
  if (base::json::Valid(text)) return text;
  std::string out;
  base::json::AppendQuoted(out, text);
  return out;
}

}  // namespace

bool RuleNamesInSubset(const db::Rule& rule) {
  return indexOf(kSeverities, rule.Severity) >= 0 && indexOf(kDecisions, rule.Decision) >= 0 &&
         indexOf(kTargets, rule.Target) >= 0;
}

bool ConditionInSubset(std::string_view field, std::string_view op) {
  return fieldNumber(field) >= 0 && indexOf(kTextOperators, op) >= 0;
}

std::string MetaSubstitute(const db::Rule& rule) {
  if (!rule.Substitute || rule.Substitute->empty()) return {};
  return substituteJSON(*rule.Substitute);
}

std::string MetaRun(const db::Rule& rule) {
  std::string out;
  if (!rule.Run.empty()) base::json::AppendQuoted(out, rule.Run);
  return out;
}

bool VisitStoredGroups(std::string_view text, GroupsVisitor& visitor) {
  if (text.empty() || text == "[]") return true;
  visitorSink sink{.v = visitor, .cur = {}};
  return storedFormReader(text).read(sink);
}

DecodedGroups DecodeGroups(std::string_view text) {
  std::vector<Group> groups;
  if (text.empty() || text == "[]") return groups;
  if (groupsBuilder b; storedFormReader(text).read(b)) return std::move(b.groups);
  ORV_ASSIGN_OR_RETURN(Json doc, base::json::Parse(text));
  if (doc.is_null()) return groups;
  if (!doc.is_array()) return base::Failf("json: cannot unmarshal {} into groups", KindName(doc));
  for (const Json& g : doc) {
    Group group;
    if (!g.is_null()) {
      if (!g.is_object()) return base::Failf("json: cannot unmarshal {} into group", KindName(g));
      const Json* conds = base::json::Field(g, "conditions");
      if (conds != nullptr && !conds->is_null()) {
        if (!conds->is_array()) {
          return base::Failf("json: cannot unmarshal {} into conditions", KindName(*conds));
        }
        for (const Json& c : *conds) {
          Condition cond;
          if (!c.is_null()) {
            if (!c.is_object()) {
              return base::Failf("json: cannot unmarshal {} into condition", KindName(c));
            }
            ORV_RETURN_IF_ERROR(base::json::ReadStringField(c, "field", "condition", &cond.Field));
            ORV_RETURN_IF_ERROR(
                base::json::ReadStringField(c, "operator", "condition", &cond.Operator));
            ORV_RETURN_IF_ERROR(base::json::ReadStringField(c, "value", "condition", &cond.Value));
            const Json* negate = base::json::Field(c, "negate");
            if (negate != nullptr && !negate->is_null()) {
              if (!negate->is_boolean()) {
                return base::Failf(
                    "json: cannot unmarshal {} into condition field negate of type bool",
                    KindName(*negate));
              }
              cond.Negate = negate->get<bool>();
            }
          }
          group.Conditions.push_back(std::move(cond));
        }
      }
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

std::vector<DecodedGroups> DecodeRuleGroups(const std::vector<db::Rule>& rules) {
  std::vector<DecodedGroups> out;
  out.reserve(rules.size());
  for (const auto& r : rules) {
    out.push_back(r.Enabled == 0 ? DecodedGroups() : DecodeGroups(r.Groups));
  }
  return out;
}

base::Result<WireRules> BuildWire(const std::vector<db::Rule>& rules) {
  return BuildWire(rules, DecodeRuleGroups(rules));
}

namespace {

// Walks the enabled rules as BuildWire does: fails on the first unreadable
// groups column, and hands each rule inside the subset to pack (which may
// do nothing). Gives the covers-all flag.
template <typename Pack>
base::Result<bool> walkSubset(const std::vector<db::Rule>& rules,
                              const std::vector<DecodedGroups>& decoded, Pack&& pack) {
  bool covers_all = true;
  for (size_t j = 0; j < rules.size(); ++j) {
    const db::Rule& r = rules[j];
    if (r.Enabled == 0) continue;
    const DecodedGroups& groups = decoded[j];
    if (!groups) {
      return base::FailWrap(groups.error(),
                            fmt::format("serialize: rule {}: unmarshal groups", base::Quote(r.ID)));
    }
    if (!nativeCompatExceptGroupCap(r, *groups)) {
      covers_all = false;
      continue;
    }
    pack(r, *groups);
  }
  return covers_all;
}

}  // namespace

base::Result<WireRules> BuildWire(const std::vector<db::Rule>& rules,
                                  const std::vector<DecodedGroups>& decoded) {
  packer pack;
  ORV_ASSIGN_OR_RETURN(const bool covers_all,
                       walkSubset(rules, decoded, [&](const db::Rule& r, const std::vector<Group>& g) {
                         pack.rule(r, g);
                       }));
  WireRules out = pack.finish();
  out.CoversAll = covers_all;
  out.Metas = RuleMetas(rules);
  return out;
}

base::Result<WireSummary> SummarizeWire(const std::vector<db::Rule>& rules,
                                        const std::vector<DecodedGroups>& decoded) {
  ORV_ASSIGN_OR_RETURN(const bool covers_all,
                       walkSubset(rules, decoded, [](const db::Rule&, const std::vector<Group>&) {}));
  WireSummary out;
  out.CoversAll = covers_all;
  out.Metas = RuleMetas(rules);
  return out;
}

std::vector<engine::RuleMeta> RuleMetas(const std::vector<db::Rule>& rules) {
  std::vector<engine::RuleMeta> metas;
  metas.reserve(rules.size());
  for (const auto& r : rules) {
    engine::RuleMeta meta;
    meta.Message = r.Message;
    meta.Substitute = MetaSubstitute(r);
    meta.Run = MetaRun(r);
    meta.Webhook = r.Webhook;
    metas.push_back(std::move(meta));
  }
  return metas;
}

std::vector<std::string> ExcludedRuleIDs(const std::vector<db::Rule>& rules) {
  std::vector<std::string> ids;
  for (const auto& r : rules) {
    if (r.Enabled == 0) continue;
    auto groups = DecodeGroups(r.Groups);
    if (!groups || !nativeCompatExceptGroupCap(r, *groups)) ids.push_back(r.ID);
  }
  return ids;
}

}  // namespace orv::serialize
