/*
 * Implements the built-in flag value types, the integer syntax they share and the single step that
 * sets a flag from text. Each value class holds a pointer to the caller's variable and writes the
 * default into it when constructed. It then parses text straight into that variable, so the
 * variable always holds the current value. The list and map types keep their own first-use mark:
 * they replace the default once and add to it afterwards. SetFlag wraps any parse error with the
 * flag's display name and only then marks the Flag changed.
 */
#include "cmdline/internal/values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.h"
#include "cmdline/internal/csv.h"

namespace orv::cmdline::internal {

namespace {

base::Error SyntaxError(std::string_view fn, std::string_view s) {
  return base::Errorf("strconv.{}: parsing {}: invalid syntax", fn, base::Quote(s));
}

base::Error RangeError(std::string_view fn, std::string_view s) {
  return base::Errorf("strconv.{}: parsing {}: value out of range", fn, base::Quote(s));
}

// Letters map past 9 so hex digits work, and 99 marks any other character. Either way, a digit not
// below the base is rejected as bad syntax.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// For example, {a, "b,c"} prints as [a,"b,c"].
std::string SliceString(const std::vector<std::string>& v) { return "[" + WriteCSVRecord(v) + "]"; }

class BoolValue : public Value {
 public:
  BoolValue(bool* p, bool def) : p_(p) { *p_ = def; }
  std::string String() const override { return *p_ ? "true" : "false"; }
  base::Status Set(std::string_view s) override {
    // Only these twelve spellings parse. Anything else, including yes or an empty string, is a
    // syntax error.
    if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
      *p_ = true;
    } else if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
      *p_ = false;
    } else {
      return base::Fail(SyntaxError("ParseBool", s));
    }
    return base::Ok();
  }
  std::string_view Type() const override { return "bool"; }

 private:
  bool* p_;
};

class StringValue : public Value {
 public:
  StringValue(std::string* p, std::string_view def) : p_(p) { *p_ = std::string(def); }
  std::string String() const override { return *p_; }
  base::Status Set(std::string_view s) override {
    *p_ = std::string(s);
    return base::Ok();
  }
  std::string_view Type() const override { return "string"; }

 private:
  std::string* p_;
};

template <typename T>
class IntegerValue : public Value {
 public:
  IntegerValue(T* p, T def, std::string_view type) : p_(p), type_(type) { *p_ = def; }
  std::string String() const override { return std::to_string(*p_); }
  base::Status Set(std::string_view s) override {
    // The bounds come from T. So an int flag, where int is 32 bits, rejects 3000000000 with a
    // range error instead of wrapping.
    ORV_ASSIGN_OR_RETURN(int64_t v, ParseIntFlag(s, std::numeric_limits<T>::min(),
                                                 std::numeric_limits<T>::max()));
    *p_ = static_cast<T>(v);
    return base::Ok();
  }
  std::string_view Type() const override { return type_; }

 private:
  T* p_;
  std::string_view type_;
};

class Float64Value : public Value {
 public:
  Float64Value(double* p, double def) : p_(p) { *p_ = def; }
  std::string String() const override { return base::FormatFloat(*p_, 'g', -1); }
  base::Status Set(std::string_view s) override {
    std::string_view t = s;
    // from_chars accepts no leading '+', so it is stripped first. +-1 is then refused, because
    // from_chars would take the minus.
    if (!t.empty() && t[0] == '+') {
      t.remove_prefix(1);
      if (!t.empty() && t[0] == '-') return base::Fail(SyntaxError("ParseFloat", s));
    }
    if (t.empty()) return base::Fail(SyntaxError("ParseFloat", s));
    double v = 0;
    auto res = std::from_chars(t.data(), t.data() + t.size(), v);
    // Trailing text, as in 1.5x, leaves ptr short of the end and is a syntax error. A fully
    // matched 1e999 reaches the range check instead.
    if (res.ptr != t.data() + t.size()) return base::Fail(SyntaxError("ParseFloat", s));
    if (res.ec == std::errc::result_out_of_range) return base::Fail(RangeError("ParseFloat", s));
    if (res.ec != std::errc()) return base::Fail(SyntaxError("ParseFloat", s));
    *p_ = v;
    return base::Ok();
  }
  std::string_view Type() const override { return "float64"; }

 private:
  double* p_;
};

class DurationValue : public Value {
 public:
  DurationValue(std::chrono::nanoseconds* p, std::chrono::nanoseconds def) : p_(p) { *p_ = def; }
  std::string String() const override { return base::FormatDuration(*p_); }
  base::Status Set(std::string_view s) override {
    std::chrono::nanoseconds d{};
    if (!base::ParseDuration(s, &d)) return base::Failf("time: invalid duration {}", base::Quote(s));
    *p_ = d;
    return base::Ok();
  }
  std::string_view Type() const override { return "duration"; }

 private:
  std::chrono::nanoseconds* p_;
};

// Both list types replace the default on their first use and append after.
class StringSliceValue : public Value {
 public:
  StringSliceValue(std::vector<std::string>* p, std::vector<std::string> def) : p_(p) {
    *p_ = std::move(def);
  }
  std::string String() const override { return SliceString(*p_); }
  base::Status Set(std::string_view s) override {
    std::vector<std::string> items;
    // An empty argument still counts as a use: the first `--tag ''` empties the default without
    // adding anything.
    if (!s.empty()) {
      ORV_ASSIGN_OR_RETURN(items, ReadCSVRecord(s));
    }
    // changed_ belongs to this value, so the default is dropped on the first Set from any caller,
    // and later calls append.
    if (!changed_) p_->clear();
    p_->insert(p_->end(), items.begin(), items.end());
    changed_ = true;
    return base::Ok();
  }
  std::string_view Type() const override { return "stringSlice"; }

 private:
  std::vector<std::string>* p_;
  bool changed_ = false;
};

class StringArrayValue : public Value {
 public:
  StringArrayValue(std::vector<std::string>* p, std::vector<std::string> def) : p_(p) {
    *p_ = std::move(def);
  }
  std::string String() const override { return SliceString(*p_); }
  base::Status Set(std::string_view s) override {
    if (!changed_) p_->clear();
    // The whole argument becomes one element, commas included.
    p_->emplace_back(s);
    changed_ = true;
    return base::Ok();
  }
  std::string_view Type() const override { return "stringArray"; }

 private:
  std::vector<std::string>* p_;
  bool changed_ = false;
};

class StringToStringValue : public Value {
 public:
  StringToStringValue(std::map<std::string, std::string>* p, std::map<std::string, std::string> def)
      : p_(p) {
    *p_ = std::move(def);
  }
  std::string String() const override {
    std::vector<std::string> records;
    for (const auto& [k, v] : *p_) records.push_back(k + "=" + v);
    // Pairs print in key order, so {a:1, b:2} prints as [a=1,b=2].
    return "[" + std::string(base::TrimSpace(WriteCSVRecord(records))) + "]";
  }
  base::Status Set(std::string_view s) override {
    std::vector<std::string> pairs;
    size_t equals = std::count(s.begin(), s.end(), '=');
    if (equals == 0) return base::Failf("{} must be formatted as key=value", s);
    // With exactly one '=', the whole argument is one pair after '"' is trimmed from both ends, so
    // `--label a=1,2` sets a to 1,2. With more than one '=', the argument is split as CSV, so
    // a=1,b=2 gives two pairs.
    if (equals == 1) {
      pairs.emplace_back(base::Trim(s, "\""));
    } else {
      ORV_ASSIGN_OR_RETURN(pairs, ReadCSVRecord(s));
    }
    // Pairs go into a separate map first, so a bad pair fails before the variable is touched. A
    // repeated key keeps its last value, so a=1,a=2 gives a=2.
    std::map<std::string, std::string> parsed;
    for (const std::string& pair : pairs) {
      size_t eq = pair.find('=');
      if (eq == std::string::npos) return base::Failf("{} must be formatted as key=value", pair);
      parsed[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    if (!changed_) p_->clear();
    // After the first use, earlier keys stay and a repeated key takes the new value.
    for (auto& [k, v] : parsed) (*p_)[k] = std::move(v);
    changed_ = true;
    return base::Ok();
  }
  std::string_view Type() const override { return "stringToString"; }

 private:
  std::map<std::string, std::string>* p_;
  bool changed_ = false;
};

}  // namespace

base::Result<int64_t> ParseIntFlag(std::string_view s, int64_t min, int64_t max) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return base::Fail(SyntaxError("ParseInt", orig));
  int base_n = 10;
  bool prefixed = false;
  // A leading 0 followed by at least one more character picks the base: 0x hex, 0o octal, 0b
  // binary, or plain octal for 017, whose 0 stays in s as a digit. OR-ing 0x20 folds an upper-case
  // letter to lower case. A lone 0 stays decimal, and 08 fails because 8 is not an octal digit.
  if (s.size() >= 2 && s[0] == '0') {
    char b = static_cast<char>(s[1] | 0x20);
    if (b == 'x') {
      base_n = 16;
      prefixed = true;
    } else if (b == 'o') {
      base_n = 8;
      prefixed = true;
    } else if (b == 'b') {
      base_n = 2;
      prefixed = true;
    } else {
      base_n = 8;
    }
    if (prefixed) s.remove_prefix(2);
  }
  // Underscores may only separate digits (or follow a base prefix).
  bool last_digit = prefixed || base_n == 8;
  bool any_digit = base_n == 8 && !prefixed;  // the leading 0 itself
  uint64_t v = 0;
  bool overflow = false;
  // The largest magnitude allowed is max for a positive value and -min for a negative one. It is
  // computed as -(min+1)+1 so that the magnitude of INT64_MIN never overflows; for example, a min
  // of -128 gives 128.
  const uint64_t limit = neg ? static_cast<uint64_t>(-(min + 1)) + 1 : static_cast<uint64_t>(max);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      if (!last_digit) return base::Fail(SyntaxError("ParseInt", orig));
      last_digit = false;
      continue;
    }
    int d = DigitValue(c);
    if (d >= base_n) return base::Fail(SyntaxError("ParseInt", orig));
    last_digit = true;
    any_digit = true;
    // Overflow is only recorded and the scan goes on, so a later bad digit still reports invalid
    // syntax rather than out of range. For example, with a limit of 127, the final 8 of 128
    // overflows because 12 > (127-8)/10.
    if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base_n)) {
      overflow = true;
    } else {
      v = v * static_cast<uint64_t>(base_n) + static_cast<uint64_t>(d);
    }
  }
  if (!any_digit || !last_digit) return base::Fail(SyntaxError("ParseInt", orig));
  if (overflow) return base::Fail(RangeError("ParseInt", orig));
  // -(v-1)-1 negates without forming +2^63, so -9223372036854775808 comes back intact.
  if (neg) return v == 0 ? 0 : -static_cast<int64_t>(v - 1) - 1;
  return static_cast<int64_t>(v);
}

std::unique_ptr<Value> NewBoolValue(bool* p, bool def) { return std::make_unique<BoolValue>(p, def); }
std::unique_ptr<Value> NewStringValue(std::string* p, std::string_view def) {
  return std::make_unique<StringValue>(p, def);
}
std::unique_ptr<Value> NewIntValue(int* p, int def) {
  return std::make_unique<IntegerValue<int>>(p, def, "int");
}
std::unique_ptr<Value> NewInt64Value(int64_t* p, int64_t def) {
  return std::make_unique<IntegerValue<int64_t>>(p, def, "int64");
}
std::unique_ptr<Value> NewFloat64Value(double* p, double def) {
  return std::make_unique<Float64Value>(p, def);
}
std::unique_ptr<Value> NewDurationValue(std::chrono::nanoseconds* p, std::chrono::nanoseconds def) {
  return std::make_unique<DurationValue>(p, def);
}
std::unique_ptr<Value> NewStringSliceValue(std::vector<std::string>* p, std::vector<std::string> def) {
  return std::make_unique<StringSliceValue>(p, std::move(def));
}
std::unique_ptr<Value> NewStringArrayValue(std::vector<std::string>* p, std::vector<std::string> def) {
  return std::make_unique<StringArrayValue>(p, std::move(def));
}
std::unique_ptr<Value> NewStringToStringValue(std::map<std::string, std::string>* p,
                                              std::map<std::string, std::string> def) {
  return std::make_unique<StringToStringValue>(p, std::move(def));
}

// changed is set only when Set succeeds. For `--count abc` the error reads: invalid argument "abc"
// for "--count" flag: strconv.ParseInt: parsing "abc": invalid syntax.
base::Status SetFlag(Flag& f, std::string_view value) {
  if (auto st = f.value->Set(value); !st) {
    return base::Failf("invalid argument {} for {} flag: {}", base::Quote(value),
                       base::Quote(FlagDisplayName(f)), st.error().message());
  }
  f.changed = true;
  return base::Ok();
}

}  // namespace orv::cmdline::internal
