/*
 * Parses TOML text into a Document: a tree of Values under Root, plus a list of Expressions that
 * records each comment, table header and key-value line with its byte span and key path. Parse
 * checks UTF-8, then a Parser reads the input one line at a time. Table headers move current_, the
 * table that later key lines write into. Key lines read their value recursively (strings, arrays,
 * inline tables, bare scalars) and Assign it through dotted segments, creating intermediate tables
 * on the way. Two limits apply: one on how deep arrays and inline tables nest, one on tree depth
 * counted in key segments. Dates and times are validated but kept as strings.
 */
#include "tomlzero/tomlzero.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <utility>

#include "base/text.h"

namespace orv::tomlzero {

// ---- Value ----

Value::Value() : table_(std::make_unique<Table>()) {}

// A default-constructed Value is an empty table, so this is just the default constructor.
Value Value::NewTable() { return Value(); }

// Drops the table that the default constructor allocated, so a value of any other kind carries no
// table_.
Value Value::OfKind(Kind kind) {
  Value v;
  v.kind_ = kind;
  v.table_.reset();
  return v;
}

Value Value::NewArray() {
  Value v = OfKind(Kind::kArray);
  v.array_ = std::make_unique<Array>();
  return v;
}

Value Value::String(std::string s) {
  Value v = OfKind(Kind::kString);
  v.string_ = std::move(s);
  return v;
}

Value Value::Integer(int64_t i) {
  Value v = OfKind(Kind::kInteger);
  v.integer_ = i;
  return v;
}

Value Value::Float(double f) {
  Value v = OfKind(Kind::kFloat);
  v.float_ = f;
  return v;
}

Value Value::Boolean(bool b) {
  Value v = OfKind(Kind::kBoolean);
  v.boolean_ = b;
  return v;
}

// Deep copy: the table and array contents are copied into new allocations, so the copy shares no
// nested value with the original.
Value::Value(const Value& o)
    : kind_(o.kind_),
      table_(o.table_ ? std::make_unique<Table>(*o.table_) : nullptr),
      array_(o.array_ ? std::make_unique<Array>(*o.array_) : nullptr),
      string_(o.string_),
      integer_(o.integer_),
      float_(o.float_),
      boolean_(o.boolean_) {}

Value::Value(Value&& o) noexcept = default;

// Builds a complete copy first and then moves it in, so a copy that throws leaves *this unchanged.
// Self-assignment is skipped.
Value& Value::operator=(const Value& o) {
  if (this != &o) {
    Value copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& o) noexcept = default;
Value::~Value() = default;

// A non-table value gives nullptr without any lookup; otherwise the free Find does the work.
const Value* Value::Find(std::string_view key) const {
  if (kind_ != Kind::kTable) return nullptr;
  return tomlzero::Find(*table_, key);
}

const Value* Find(const Table& table, std::string_view key) {
  auto it = table.find(key);
  return it == table.end() ? nullptr : &it->second;
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsOctDigit(char c) { return c >= '0' && c <= '7'; }
bool IsBinDigit(char c) { return c == '0' || c == '1'; }

bool IsBareKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsDigit(c) || c == '_' || c == '-';
}

std::string JoinKey(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back(sep);
    out += parts[i];
  }
  return out;
}

// ---- number and date shapes (hand-written matchers for the patterns) ----

// Consumes digit(_?digit)* starting at s[*i]; false when no digit is there.
template <typename Pred>
bool DigitRun(std::string_view s, size_t* i, Pred is_digit) {
  // An underscore is consumed only between two digits. "1_000" is consumed whole, but "1__2" and
  // "1_" stop before the first underscore, and the callers' end check then rejects the leftover.
  if (*i >= s.size() || !is_digit(s[*i])) return false;
  ++*i;
  while (*i < s.size()) {
    if (is_digit(s[*i])) {
      ++*i;
    } else if (s[*i] == '_' && *i + 1 < s.size() && is_digit(s[*i + 1])) {
      *i += 2;
    } else {
      break;
    }
  }
  return true;
}

// 0 | [1-9](_?[0-9])*
bool DecimalIntPart(std::string_view s, size_t* i) {
  // A leading zero stands alone: for "012" only "0" is consumed, so the end check in
  // IsDecimalInteger fails.
  if (*i >= s.size()) return false;
  if (s[*i] == '0') {
    ++*i;
    return true;
  }
  if (s[*i] < '1' || s[*i] > '9') return false;
  return DigitRun(s, i, IsDigit);
}

size_t SignLength(std::string_view s) { return !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0; }

// ^[+-]?(?:0|[1-9](?:_?[0-9])*)$
bool IsDecimalInteger(std::string_view s) {
  size_t i = SignLength(s);
  return DecimalIntPart(s, &i) && i == s.size();
}

// ^[+-]?0(?:x<hex run>|o<oct run>|b<bin run>)$ ; *base receives 16, 8 or 2.
bool IsPrefixedInteger(std::string_view s, int* base) {
  // The sign comes before the prefix, and each prefix needs at least one digit, so "0x" fails. An
  // unknown prefix letter leaves ok false, and *base is then not set.
  size_t i = SignLength(s);
  if (s.size() < i + 2 || s[i] != '0') return false;
  const char p = s[i + 1];
  i += 2;
  bool ok = false;
  if (p == 'x') {
    *base = 16;
    ok = DigitRun(s, &i, IsHexDigit);
  } else if (p == 'o') {
    *base = 8;
    ok = DigitRun(s, &i, IsOctDigit);
  } else if (p == 'b') {
    *base = 2;
    ok = DigitRun(s, &i, IsBinDigit);
  }
  return ok && i == s.size();
}

bool Exponent(std::string_view s, size_t* i) {
  if (*i >= s.size() || (s[*i] != 'e' && s[*i] != 'E')) return false;
  ++*i;
  if (*i < s.size() && (s[*i] == '+' || s[*i] == '-')) ++*i;
  return DigitRun(s, i, IsDigit);
}

// int '.' frac [exp] | int exp | inf | nan, each with an optional sign.
bool IsFloat(std::string_view s) {
  // "inf" and "nan" are matched as exact text. Otherwise an integer part is required, and a '.'
  // must be followed by digits: "1." and ".5" fail, "1e5" passes, and "1.5x" fails because 'x'
  // does not start an exponent.
  size_t i = SignLength(s);
  std::string_view rest = s.substr(i);
  if (rest == "inf" || rest == "nan") return true;
  if (!DecimalIntPart(s, &i)) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!DigitRun(s, &i, IsDigit)) return false;
    if (i < s.size() && !Exponent(s, &i)) return false;
    return i == s.size();
  }
  return Exponent(s, &i) && i == s.size();
}

bool DigitsAt(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return false;
  for (size_t k = 0; k < n; ++k) {
    if (!IsDigit(s[at + k])) return false;
  }
  return true;
}

int TwoDigits(std::string_view s, size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

// \d{4}-\d{2}-\d{2}
bool IsDateShape(std::string_view s) {
  return s.size() >= 10 && DigitsAt(s, 0, 4) && s[4] == '-' && DigitsAt(s, 5, 2) && s[7] == '-' &&
         DigitsAt(s, 8, 2);
}

// Assumes IsDateShape has passed. Leap years follow the Gregorian rule: 2000-02-29 is valid
// (divisible by 400), 1900-02-29 is not.
bool ValidDate(std::string_view s) {
  const int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  const int month = TwoDigits(s, 5);
  const int day = TwoDigits(s, 8);
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int max = kDays[month - 1];
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && leap) max = 29;
  return day <= max;
}

// \d{2}:\d{2}:\d{2}(\.\d+)? at s[at...]; *end receives the offset past it.
bool TimeOfDay(std::string_view s, size_t at, size_t* end) {
  if (!(DigitsAt(s, at, 2) && at + 2 < s.size() && s[at + 2] == ':' && DigitsAt(s, at + 3, 2) &&
        at + 5 < s.size() && s[at + 5] == ':' && DigitsAt(s, at + 6, 2))) {
    return false;
  }
  if (TwoDigits(s, at) > 23 || TwoDigits(s, at + 3) > 59 || TwoDigits(s, at + 6) > 59) return false;
  size_t i = at + 8;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !IsDigit(s[i])) return false;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  *end = i;
  return true;
}

// A date, a time of day, or a date and time joined by T, t or a blank with
// an optional offset (upper-case Z or +hh:mm / -hh:mm), each a real value.
bool IsDateTime(std::string_view s) {
  // Without a date in front, only a bare time is accepted, such as "07:32:00". Example with a
  // date: "1979-05-27T07:32:00-07:00" has end = 19 after the time, s[19] = '-', and the size is 25
  // = 19 + 6, so the offset is checked. A lower-case 'z' is refused.
  size_t end = 0;
  if (!IsDateShape(s)) return TimeOfDay(s, 0, &end) && end == s.size();
  if (!ValidDate(s)) return false;
  if (s.size() == 10) return true;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
  if (!TimeOfDay(s, 11, &end)) return false;
  if (end == s.size()) return true;
  if (s[end] == 'Z') return end + 1 == s.size();
  if (s[end] != '+' && s[end] != '-') return false;
  if (!(s.size() == end + 6 && DigitsAt(s, end + 1, 2) && s[end + 3] == ':' &&
        DigitsAt(s, end + 4, 2))) {
    return false;
  }
  return TwoDigits(s, end + 1) <= 23 && TwoDigits(s, end + 4) <= 59;
}

std::string WithoutUnderscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

// ---- the parser ----

class Parser {
 public:
  // current_ starts at the root, so key lines before any header land in Root.
  explicit Parser(std::string_view data) : data_(data) { current_ = &doc_.Root; }

  base::Result<Document> Run();

 private:
  // Peek reads without a bounds check; each caller tests AtEnd first.
  bool AtEnd() const { return pos_ >= data_.size(); }
  char Peek() const { return data_[pos_]; }
  bool LookingAt(std::string_view s) const { return data_.substr(pos_, s.size()) == s; }

  // The error at the reader's current position.
  std::unexpected<base::Error> Err(std::string_view message) const { return ErrAt(pos_, message); }
  // Counts the newlines before at, giving a 1-based line number. The scan is linear, but it runs
  // only when an error is built.
  std::unexpected<base::Error> ErrAt(size_t at, std::string_view message) const {
    size_t line = 1;
    for (size_t i = 0; i < at && i < data_.size(); ++i) {
      if (data_[i] == '\n') ++line;
    }
    return base::Fail(base::Errorf("line {}: {}", line, message));
  }

  void SkipBlanks() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t')) ++pos_;
  }
  void SkipComment();
  base::Status ConsumeLineBreak();
  base::Status LineEnd();
  base::Status Header(size_t line_start);
  base::Status KeyLine(size_t line_start);
  base::Result<std::vector<std::string>> ReadKey(char terminator);
  // depth: how deep the value sits in the tree (key segments and the
  // arrays and inline tables around it).
  base::Result<Value> ReadValue(size_t depth);
  base::Result<Value> ReadBare();
  base::Result<std::string> BasicString(bool key);
  base::Status Escape(std::string& out, bool multiline);
  base::Result<std::string> LiteralString(bool key);
  base::Status SkipSpaceAndBreaks(bool comments);
  base::Result<Value> ReadArray(size_t depth);
  base::Result<Value> ReadInlineTable(size_t depth);
  base::Status CheckTreeDepth(size_t depth) const;
  base::Result<Table*> Descend(Table* from, const std::vector<std::string>& path, size_t count,
                               size_t err_at);
  base::Status Assign(Table* into, const std::vector<std::string>& key, Value v);

  std::string_view data_;
  size_t pos_ = 0;
  Document doc_;
  Table* current_ = nullptr;
  // Paths declared by a table header, segments joined by NUL so that a
  // quoted segment holding a dot differs from two segments.
  std::set<std::string, std::less<>> explicit_tables_;
  int depth_ = 0;
  size_t current_depth_ = 0;  // of current_: the segments of its header
};

// Each pass handles one line. Blanks are skipped, an empty line only consumes its break, and any
// other line is dispatched on its first byte. line_start is the start of the physical line, so
// expression spans include leading indentation.
base::Result<Document> Parser::Run() {
  while (true) {
    SkipBlanks();
    if (AtEnd()) break;
    const char c = Peek();
    if (c == '\r' || c == '\n') {
      ORV_RETURN_IF_ERROR(ConsumeLineBreak());
      continue;
    }
    // A search backwards from the byte before pos_ finds the previous line break, if there is one.
    const size_t nl = pos_ == 0 ? std::string_view::npos : data_.rfind('\n', pos_ - 1);
    const size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    if (c == '#') {
      const size_t start = pos_;
      SkipComment();
      ORV_RETURN_IF_ERROR(LineEnd());
      // Recorded after LineEnd, so the span of a comment on its own line includes its line break.
      doc_.Expressions.push_back({ExpressionComment, start, pos_, {}});
    } else if (c == '[') {
      ORV_RETURN_IF_ERROR(Header(line_start));
    } else {
      ORV_RETURN_IF_ERROR(KeyLine(line_start));
    }
  }
  return std::move(doc_);
}

// A comment runs up to (not including) a line break or a control byte other
// than tab; such a byte then fails the line end.
void Parser::SkipComment() {
  // Steps over the '#'.
  ++pos_;
  while (!AtEnd()) {
    const auto c = static_cast<unsigned char>(Peek());
    if (c == '\n' || c == '\r' || (c < 0x20 && c != '\t')) break;
    ++pos_;
  }
}

// Expects pos_ on '\n' or '\r'. A '\r' is accepted only as part of "\r\n".
base::Status Parser::ConsumeLineBreak() {
  if (Peek() == '\n') {
    ++pos_;
    return base::Ok();
  }
  if (pos_ + 1 < data_.size() && data_[pos_ + 1] == '\n') {
    pos_ += 2;
    return base::Ok();
  }
  return Err("bare carriage return");
}

// After an expression only blanks and an optional comment may follow; the end of input also counts
// as a line end. A trailing comment gets its own Expression, whose span stops before the break.
base::Status Parser::LineEnd() {
  SkipBlanks();
  if (!AtEnd() && Peek() == '#') {
    const size_t start = pos_;
    SkipComment();
    doc_.Expressions.push_back({ExpressionComment, start, pos_, {}});
  }
  if (AtEnd()) return base::Ok();
  if (Peek() != '\n' && Peek() != '\r') return Err("unexpected content after expression");
  return ConsumeLineBreak();
}

// Reads "[path]" or "[[path]]". Only plain tables go into explicit_tables_, so repeating "[[a]]"
// appends a table, while repeating "[a]" is a duplicate.
base::Status Parser::Header(size_t line_start) {
  ++pos_;
  const bool array_table = !AtEnd() && Peek() == '[';
  if (array_table) ++pos_;
  ORV_ASSIGN_OR_RETURN(std::vector<std::string> path, ReadKey(']'));
  if (AtEnd() || Peek() != ']') return Err("unterminated table header");
  ++pos_;
  if (array_table) {
    if (AtEnd() || Peek() != ']') return Err("unterminated array-table header");
    ++pos_;
  }
  // Resolution errors name the header's own line, although the line end is
  // checked first.
  const size_t header_pos = pos_;
  ORV_RETURN_IF_ERROR(LineEnd());

  // An array of tables adds a level of its own to its tables.
  current_depth_ = path.size() + (array_table ? 1 : 0);
  const std::string dotted = JoinKey(path, '.');
  if (!array_table) {
    // Joining with NUL keeps a quoted segment apart from two segments: ["a.b"] gives "a.b", while
    // ["a", "b"] gives "a\0b".
    std::string id = JoinKey(path, '\0');
    if (explicit_tables_.contains(id)) {
      return ErrAt(header_pos, fmt::format("duplicate table {}", base::Quote(dotted)));
    }
    explicit_tables_.insert(std::move(id));
  }
  // Walks every segment but the last from the root. For "[a.b.c]", a and b are created as tables
  // if they are missing. ReadKey never returns an empty path, so the subtraction cannot wrap.
  ORV_ASSIGN_OR_RETURN(Table * parent, Descend(&doc_.Root, path, path.size() - 1, header_pos));
  Table& t = *parent;
  auto it = t.find(path.back());
  // A table that already exists is reused, for example one created implicitly by an earlier
  // "[a.b]". An array whose last element is a table is entered at that last element.
  if (!array_table) {
    if (it == t.end()) {
      it = t.emplace(path.back(), Value::NewTable()).first;
      current_ = &it->second.table();
    } else if (it->second.is_table()) {
      current_ = &it->second.table();
    } else if (it->second.is_array() && !it->second.array().empty() &&
               it->second.array().back().is_table()) {
      current_ = &it->second.array().back().table();
    } else {
      return ErrAt(header_pos,
                   fmt::format("table {} conflicts with an existing value", base::Quote(dotted)));
    }
  } else {
    // Creates the array if it is missing; otherwise appends a new empty table to whatever array
    // value is there. Any value that is not an array is a conflict.
    if (it == t.end()) {
      it = t.emplace(path.back(), Value::NewArray()).first;
    } else if (!it->second.is_array()) {
      return ErrAt(header_pos, fmt::format("array-table {} conflicts with an existing value",
                                           base::Quote(dotted)));
    }
    it->second.array().push_back(Value::NewTable());
    current_ = &it->second.array().back().table();
  }
  // The span runs from the start of the line to the end of the line break.
  doc_.Expressions.push_back(
      {array_table ? ExpressionArrayTable : ExpressionTable, line_start, pos_, std::move(path)});
  return base::Ok();
}

// The tree depth is checked before the value is read, as current_depth_ plus the key's segments.
// Under "[a.b]", "c.d = 1" sits at depth 4.
base::Status Parser::KeyLine(size_t line_start) {
  ORV_ASSIGN_OR_RETURN(std::vector<std::string> key, ReadKey('='));
  if (AtEnd() || Peek() != '=') return Err("expected '=' after key");
  ++pos_;
  SkipBlanks();
  ORV_RETURN_IF_ERROR(CheckTreeDepth(current_depth_ + key.size()));
  ORV_ASSIGN_OR_RETURN(Value v, ReadValue(current_depth_ + key.size()));
  // The value is read completely before it is assigned, so a duplicate key is reported at the
  // position after its value.
  ORV_RETURN_IF_ERROR(Assign(current_, key, std::move(v)));
  ORV_RETURN_IF_ERROR(LineEnd());
  doc_.Expressions.push_back({ExpressionKeyValue, line_start, pos_, std::move(key)});
  return base::Ok();
}

// A segment may be quoted (basic or literal, never multiline, because key is true) or bare, with
// blanks allowed around the dots. A bare segment ends at '.', the terminator or a blank, and is
// then validated. The terminator is left for the caller, and the end of input returns what has
// been read so the caller can report it. Example: "a b =" reads "a", then fails because 'b' is not
// '.'.
base::Result<std::vector<std::string>> Parser::ReadKey(char terminator) {
  std::vector<std::string> segments;
  while (true) {
    SkipBlanks();
    if (AtEnd()) return Err("unterminated key");
    if (Peek() == '"') {
      ORV_ASSIGN_OR_RETURN(std::string s, BasicString(true));
      segments.push_back(std::move(s));
    } else if (Peek() == '\'') {
      ORV_ASSIGN_OR_RETURN(std::string s, LiteralString(true));
      segments.push_back(std::move(s));
    } else {
      const size_t start = pos_;
      while (!AtEnd() && Peek() != '.' && Peek() != terminator && Peek() != ' ' && Peek() != '\t') {
        ++pos_;
      }
      std::string_view seg = data_.substr(start, pos_ - start);
      bool ok = !seg.empty();
      for (char c : seg) ok = ok && IsBareKeyChar(c);
      if (!ok) return Err(fmt::format("invalid bare key {}", base::Quote(seg)));
      segments.emplace_back(seg);
    }
    SkipBlanks();
    if (AtEnd() || Peek() == terminator) return segments;
    // Checked while reading: a key of a few hundred thousand segments would
    // otherwise be built whole before it is refused.
    if (segments.size() >= kMaxTreeDepth) {
      return Err(fmt::format("keys and tables nested deeper than {} levels", kMaxTreeDepth));
    }
    if (Peek() != '.') {
      return Err(fmt::format("expected '.' or '{}' after key", terminator));
    }
    ++pos_;
  }
}

base::Status Parser::CheckTreeDepth(size_t depth) const {
  if (depth <= kMaxTreeDepth) return base::Ok();
  return Err(fmt::format("keys and tables nested deeper than {} levels", kMaxTreeDepth));
}

// The first byte picks the reader; anything that is not a quote, '[' or '{' is treated as a bare
// scalar.
base::Result<Value> Parser::ReadValue(size_t depth) {
  if (AtEnd()) return Err("missing value");
  switch (Peek()) {
    case '"': {
      ORV_ASSIGN_OR_RETURN(std::string s, BasicString(false));
      return Value::String(std::move(s));
    }
    case '\'': {
      ORV_ASSIGN_OR_RETURN(std::string s, LiteralString(false));
      return Value::String(std::move(s));
    }
    case '[':
      return ReadArray(depth);
    case '{':
      return ReadInlineTable(depth);
    default:
      return ReadBare();
  }
}

// These bytes end a bare value: blanks, line breaks, a comment, or the delimiters of arrays and
// inline tables.
bool StopsBare(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '#' || c == ',' || c == ']' ||
         c == '}';
}

// Tries booleans, decimal integers, prefixed integers, floats and then date-times, and the first
// match wins. The shape tests run on the text as written; numeric conversion uses the copy with
// underscores removed.
base::Result<Value> Parser::ReadBare() {
  const size_t start = pos_;
  while (!AtEnd() && !StopsBare(Peek())) ++pos_;
  std::string text(data_.substr(start, pos_ - start));
  // A date, one blank and a time form one value.
  if (text.size() == 10 && IsDateShape(text) && pos_ + 1 < data_.size() && data_[pos_] == ' ' &&
      IsDigit(data_[pos_ + 1])) {
    ++pos_;
    const size_t t = pos_;
    while (!AtEnd() && !StopsBare(Peek())) ++pos_;
    text += ' ';
    text.append(data_.substr(t, pos_ - t));
  }
  if (text.empty()) return Err("missing value");
  if (text == "true") return Value::Boolean(true);
  if (text == "false") return Value::Boolean(false);

  const std::string digits = WithoutUnderscores(text);
  if (IsDecimalInteger(text)) {
    std::string_view d = digits;
    // from_chars does not accept a '+', so it is removed first. A value outside int64 fails:
    // "9223372036854775808" is an invalid integer.
    if (d[0] == '+') d.remove_prefix(1);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
    if (ec != std::errc() || end != d.data() + d.size()) {
      return Err(fmt::format("invalid integer {}", base::Quote(text)));
    }
    return Value::Integer(v);
  }
  int radix = 10;
  if (IsPrefixedInteger(text, &radix)) {
    std::string_view d = digits;
    // The sign is handled apart from the digits, which are parsed as a positive number: "-0x10"
    // parses "10" in base 16 as 16 and returns -16.
    const bool negative = d[0] == '-';
    if (d[0] == '+' || d[0] == '-') d.remove_prefix(1);
    d.remove_prefix(2);  // 0x, 0o or 0b
    int64_t v = 0;
    auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), v, radix);
    if (ec != std::errc() || end != d.data() + d.size()) {
      return Err(fmt::format("invalid integer {}", base::Quote(text)));
    }
    return Value::Integer(negative ? -v : v);
  }
  if (IsFloat(text)) {
    std::string_view body = text;
    // inf and nan are built by hand. The sign of nan is ignored.
    const bool negative = !body.empty() && body[0] == '-';
    if (SignLength(body) == 1) body.remove_prefix(1);
    if (body == "inf") {
      return Value::Float(negative ? -std::numeric_limits<double>::infinity()
                                   : std::numeric_limits<double>::infinity());
    }
    if (body == "nan") return Value::Float(std::numeric_limits<double>::quiet_NaN());
    errno = 0;
    char* end = nullptr;
    // The grammar has already been checked, so only the end pointer and the range can fail here.
    const double v = std::strtod(digits.c_str(), &end);
    // Overflow is an error; underflow to a tiny or zero value is not.
    if (end != digits.c_str() + digits.size() || (errno == ERANGE && std::isinf(v))) {
      return Err(fmt::format("invalid float {}", base::Quote(text)));
    }
    return Value::Float(v);
  }
  // A valid date or time is stored as a string holding the original text, including the joining
  // space.
  if (IsDateTime(text)) return Value::String(std::move(text));
  return Err(fmt::format("invalid value {}", base::Quote(text)));
}

// Multiline strings are allowed only for values. A line break right after the opening quotes is
// dropped, and later breaks are kept as written, "\r\n" included.
base::Result<std::string> Parser::BasicString(bool key) {
  std::string out;
  if (!key && LookingAt("\"\"\"")) {
    pos_ += 3;
    // A lone '\r' here fails in ConsumeLineBreak.
    if (!AtEnd() && (Peek() == '\n' || Peek() == '\r')) ORV_RETURN_IF_ERROR(ConsumeLineBreak());
    while (true) {
      if (AtEnd()) return Err("unterminated basic string");
      if (LookingAt("\"\"\"")) {
        pos_ += 3;
        return out;
      }
      const auto c = static_cast<unsigned char>(Peek());
      if (c == '\\') {
        ORV_RETURN_IF_ERROR(Escape(out, true));
      } else if (c == '\n' || c == '\r') {
        out.push_back(static_cast<char>(c));
        ++pos_;
      } else if (c < 0x20 && c != '\t') {
        return Err("control character in basic string");
      } else {
        out.push_back(static_cast<char>(c));
        ++pos_;
      }
    }
  }
  // A single-line string: steps over the opening quote and stops at the first unescaped quote.
  ++pos_;
  while (true) {
    if (AtEnd()) return Err(key ? "unterminated quoted key" : "unterminated basic string");
    const auto c = static_cast<unsigned char>(Peek());
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c == '\n' || c == '\r') return Err("newline in basic string");
    if (c == '\\') {
      ORV_RETURN_IF_ERROR(Escape(out, false));
    } else if (c < 0x20 && c != '\t') {
      return Err("control character in basic string");
    } else {
      out.push_back(static_cast<char>(c));
      ++pos_;
    }
  }
}

base::Status Parser::Escape(std::string& out, bool multiline) {
  ++pos_;  // the backslash
  if (AtEnd()) return Err("unterminated escape");
  const char e = Peek();
  switch (e) {
    case '"': out.push_back('"'); ++pos_; return base::Ok();
    case '\\': out.push_back('\\'); ++pos_; return base::Ok();
    case 'b': out.push_back('\b'); ++pos_; return base::Ok();
    case 'f': out.push_back('\f'); ++pos_; return base::Ok();
    case 'n': out.push_back('\n'); ++pos_; return base::Ok();
    case 'r': out.push_back('\r'); ++pos_; return base::Ok();
    case 't': out.push_back('\t'); ++pos_; return base::Ok();
    case 'u':
    case 'U': {
      const size_t n = e == 'u' ? 4 : 8;
      // pos_ is on the 'u', which lies inside the data, so the subtraction cannot wrap.
      if (data_.size() - (pos_ + 1) < n) return Err("short Unicode escape");
      std::string_view hex = data_.substr(pos_ + 1, n);
      uint32_t cp = 0;
      bool ok = true;
      for (char h : hex) {
        if (!IsHexDigit(h)) {
          ok = false;
          break;
        }
        // OR-ing with 0x20 lower-cases 'A' to 'F', so both cases map to 10 to 15.
        const uint32_t d = IsDigit(h) ? h - '0' : (h | 0x20) - 'a' + 10;
        cp = cp * 16 + d;
      }
      if (!ok || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        return Err("invalid Unicode escape");
      }
      base::AppendRune(out, static_cast<char32_t>(cp));
      pos_ += 1 + n;
      return base::Ok();
    }
    default:
      break;
  }
  if (multiline && (e == '\n' || e == '\r')) {
    // A line-ending backslash removes the break and the white space after it.
    return SkipSpaceAndBreaks(/*comments=*/false);
  }
  // Any other escape is an error that shows the character after the backslash.
  std::string shown;
  base::AppendRune(shown, static_cast<unsigned char>(e));
  return Err("invalid escape \\" + shown);
}

// No escapes are read. In multiline form everything except control bytes is copied as written,
// tab, '\r' and '\n' included. Only "\n" or "\r\n" right after the opening quotes is dropped.
base::Result<std::string> Parser::LiteralString(bool key) {
  std::string out;
  if (!key && LookingAt("'''")) {
    pos_ += 3;
    if (LookingAt("\n")) {
      pos_ += 1;
    } else if (LookingAt("\r\n")) {
      pos_ += 2;
    }
    while (true) {
      if (AtEnd()) return Err("unterminated literal string");
      if (LookingAt("'''")) {
        pos_ += 3;
        return out;
      }
      const auto c = static_cast<unsigned char>(Peek());
      if (c < 0x20 && c != '\t' && c != '\r' && c != '\n') {
        return Err("control character in literal string");
      }
      out.push_back(static_cast<char>(c));
      ++pos_;
    }
  }
  ++pos_;
  while (true) {
    if (AtEnd()) return Err(key ? "unterminated quoted key" : "unterminated literal string");
    const auto c = static_cast<unsigned char>(Peek());
    if (c == '\'') {
      ++pos_;
      return out;
    }
    if (c == '\r' || c == '\n') return Err("newline in literal string");
    if (c < 0x20 && c != '\t') return Err("control character in literal string");
    out.push_back(static_cast<char>(c));
    ++pos_;
  }
}

// Spaces, tabs and line breaks, and with comments also comments (as
// between array elements).
base::Status Parser::SkipSpaceAndBreaks(bool comments) {
  // A '\r' goes through ConsumeLineBreak, so a lone carriage return fails even here.
  while (!AtEnd()) {
    const char c = Peek();
    if (c == ' ' || c == '\t' || c == '\n') {
      ++pos_;
    } else if (c == '\r') {
      ORV_RETURN_IF_ERROR(ConsumeLineBreak());
    } else if (comments && c == '#') {
      SkipComment();
    } else {
      break;
    }
  }
  return base::Ok();
}

// Counts nesting of arrays and inline tables for the life of one reader call.
class DepthGuard {
 public:
  explicit DepthGuard(int* depth) : depth_(depth) { ++*depth_; }
  ~DepthGuard() { --*depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  bool exceeded() const { return *depth_ > kMaxNestingDepth; }

 private:
  int* depth_;
};

// Line breaks and comments may appear anywhere between elements, and a trailing comma is accepted,
// as in "[1, 2,]". Elements sit one tree level deeper; that level is checked only when the array
// is not empty.
base::Result<Value> Parser::ReadArray(size_t depth) {
  DepthGuard guard(&depth_);
  if (guard.exceeded()) {
    return Err(fmt::format("arrays and inline tables nested deeper than {} levels",
                           kMaxNestingDepth));
  }
  ++pos_;
  Value result = Value::NewArray();
  ORV_RETURN_IF_ERROR(SkipSpaceAndBreaks(/*comments=*/true));
  if (!AtEnd() && Peek() == ']') {
    ++pos_;
    return result;
  }
  ORV_RETURN_IF_ERROR(CheckTreeDepth(depth + 1));
  while (true) {
    ORV_ASSIGN_OR_RETURN(Value v, ReadValue(depth + 1));
    result.array().push_back(std::move(v));
    ORV_RETURN_IF_ERROR(SkipSpaceAndBreaks(/*comments=*/true));
    if (AtEnd()) return Err("unterminated array");
    if (Peek() == ']') {
      ++pos_;
      return result;
    }
    if (Peek() != ',') return Err("expected ',' or ']' in array");
    ++pos_;
    ORV_RETURN_IF_ERROR(SkipSpaceAndBreaks(/*comments=*/true));
    if (!AtEnd() && Peek() == ']') {
      ++pos_;
      return result;
    }
  }
}

// Must fit on one line. Unlike arrays, it rejects a trailing comma. Keys are assigned through
// Assign, so dotted keys create subtables and duplicate keys fail the same way as on key lines.
base::Result<Value> Parser::ReadInlineTable(size_t depth) {
  DepthGuard guard(&depth_);
  if (guard.exceeded()) {
    return Err(fmt::format("arrays and inline tables nested deeper than {} levels",
                           kMaxNestingDepth));
  }
  ++pos_;
  Value result = Value::NewTable();
  SkipBlanks();
  if (!AtEnd() && Peek() == '}') {
    ++pos_;
    return result;
  }
  while (true) {
    if (AtEnd() || Peek() == '\n' || Peek() == '\r') return Err("unterminated inline table");
    ORV_ASSIGN_OR_RETURN(std::vector<std::string> key, ReadKey('='));
    if (AtEnd() || Peek() != '=') return Err("expected '=' in inline table");
    ++pos_;
    SkipBlanks();
    ORV_RETURN_IF_ERROR(CheckTreeDepth(depth + key.size()));
    ORV_ASSIGN_OR_RETURN(Value v, ReadValue(depth + key.size()));
    ORV_RETURN_IF_ERROR(Assign(&result.table(), key, std::move(v)));
    SkipBlanks();
    if (AtEnd()) return Err("unterminated inline table");
    if (Peek() == '}') {
      ++pos_;
      return result;
    }
    if (Peek() != ',') return Err("expected ',' or '}' in inline table");
    ++pos_;
    SkipBlanks();
    if (!AtEnd() && Peek() == '}') return Err("trailing comma in inline table");
  }
}

// Walks the first `count` segments of path from `from`, creating missing
// tables and entering the last table of an array of tables.
base::Result<Table*> Parser::Descend(Table* from, const std::vector<std::string>& path,
                                     size_t count, size_t err_at) {
  Table* t = from;
  for (size_t i = 0; i < count; ++i) {
    auto it = t->find(path[i]);
    if (it == t->end()) {
      it = t->emplace(path[i], Value::NewTable()).first;
      t = &it->second.table();
    } else if (it->second.is_table()) {
      t = &it->second.table();
    } else if (it->second.is_array() && !it->second.array().empty() &&
               it->second.array().back().is_table()) {
      // Entering the last element makes "[[fruit]]" followed by "[fruit.variety]" attach to the
      // most recent fruit.
      t = &it->second.array().back().table();
    } else {
      return ErrAt(err_at,
                   fmt::format("key {} conflicts with a non-table value", base::Quote(path[i])));
    }
  }
  return t;
}

// Missing intermediate tables are created. The last segment must be new, even when the existing
// value is a table. Errors point at pos_, which is past the value.
base::Status Parser::Assign(Table* into, const std::vector<std::string>& key, Value v) {
  ORV_ASSIGN_OR_RETURN(Table * t, Descend(into, key, key.size() - 1, pos_));
  if (t->contains(key.back())) {
    return Err(fmt::format("duplicate key {}", base::Quote(JoinKey(key, '.'))));
  }
  t->emplace(key.back(), std::move(v));
  return base::Ok();
}

}  // namespace

// Invalid UTF-8 is refused up front, so the string readers can copy bytes without decoding them.
base::Result<Document> Parse(std::string_view data) {
  if (!base::ValidUTF8(data)) return base::Fail(base::Error("TOML is not valid UTF-8"));
  Parser p(data);
  return p.Run();
}

}  // namespace orv::tomlzero
