// The program's own TOML reader. Parse turns a document's bytes into a tree
// of values and, beside it, the list of the document's top-level lines with
// their exact byte spans, so a file can be edited in place: replace the
// bytes [Start, End) of one item and every other byte stays as it was.
// There is no writer. Parse is reentrant; values are plain, copyable data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orv::tomlzero {

class Value;
// Keys are unique; no caller relies on the iteration order.
using Table = std::map<std::string, Value, std::less<>>;
using Array = std::vector<Value>;

// One TOML value. Dates, times and date-times are validated and then kept
// as strings holding their source text. An array of tables is an array
// whose elements are tables.
class Value {
 public:
  enum class Kind : uint8_t { kTable, kArray, kString, kInteger, kFloat, kBoolean };

  Value();  // an empty table
  static Value NewTable();
  static Value NewArray();
  static Value String(std::string s);
  static Value Integer(int64_t v);
  static Value Float(double v);
  static Value Boolean(bool v);

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Kind kind() const { return kind_; }
  bool is_table() const { return kind_ == Kind::kTable; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_integer() const { return kind_ == Kind::kInteger; }
  bool is_float() const { return kind_ == Kind::kFloat; }
  bool is_boolean() const { return kind_ == Kind::kBoolean; }

  // Accessors; calling one for another kind is a programming error.
  const Table& table() const { return *table_; }
  Table& table() { return *table_; }
  const Array& array() const { return *array_; }
  Array& array() { return *array_; }
  const std::string& string() const { return string_; }
  int64_t integer() const { return integer_; }
  double floating() const { return float_; }
  bool boolean() const { return boolean_; }

  // Member of a table value; nullptr when absent or this is not a table.
  const Value* Find(std::string_view key) const;

 private:
  // A value of kind with no table or array behind it yet.
  static Value OfKind(Kind kind);

  Kind kind_ = Kind::kTable;
  // Tables and arrays live on the heap, so a table's address stays the same
  // when the array or table that holds it grows.
  std::unique_ptr<Table> table_;
  std::unique_ptr<Array> array_;
  std::string string_;
  int64_t integer_ = 0;
  double float_ = 0;
  bool boolean_ = false;
};

// Member of a table; nullptr when absent.
const Value* Find(const Table& table, std::string_view key);

enum ExpressionKind : uint8_t {
  ExpressionComment = 0,     // a comment, alone on its line or after an item
  ExpressionKeyValue = 1,    // a key = value line
  ExpressionTable = 2,       // a [table] header line
  ExpressionArrayTable = 3,  // an [[array-table]] header line
};

// One recorded top-level item. A key line and a header span from the first
// byte of their line (indentation included) to just past the newline of the
// line where they end; a comment spans from its '#' (to past the newline
// when alone on its line, to its last byte when it follows an item).
struct Expression {
  ExpressionKind Kind = ExpressionComment;
  size_t Start = 0;
  size_t End = 0;
  // The header's key segments, or the key line's segments relative to the
  // table then current; empty for a comment.
  std::vector<std::string> Path;
};

struct Document {
  Table Root;
  // In the order in which the items were completed: a comment that follows
  // an item on the same line comes before that item.
  std::vector<Expression> Expressions;
};

// Arrays and inline tables nested deeper than this are refused.
inline constexpr int kMaxNestingDepth = 512;
// So is a value deeper in the tree than this, counting the segments of its
// table header and key and the arrays and inline tables around it: the tree
// is built, copied and dropped by recursion, so its depth must stay bounded
// (a key of 200,000 dotted segments is a parse error, not a stack overflow).
inline constexpr size_t kMaxTreeDepth = 1024;

// Parses a whole document. Every error reads "line %d: <message>", except
// input that is not valid UTF-8, which gives "TOML is not valid UTF-8".
[[nodiscard]] base::Result<Document> Parse(std::string_view data);

}  // namespace orv::tomlzero
