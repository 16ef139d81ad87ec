// An editable JSON document for files that people also edit by hand (the AI
// clients' settings): every number keeps the exact text it was read with
// (1.10 stays 1.10, a twenty-digit integer keeps every digit), strings are
// decoded and encoded again, objects print with their keys in byte order
// unless they were built as records. A Node owns its children; it is a plain
// value type, not thread-safe for concurrent mutation.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace orv::base::json {

// Deeper documents are refused when read (the reader and writer recurse).
inline constexpr int kMaxTreeDepth = 1000;

class Node {
 public:
  enum class Kind : unsigned char { kNull, kBool, kNumber, kString, kArray, kObject };
  using Member = std::pair<std::string, Node>;

  Node() = default;  // null
  static Node Bool(bool v);
  // literal must be a JSON number as written ("1.10", "-3e5").
  static Node Number(std::string literal);
  static Node Int(long long v);
  static Node String(std::string v);
  static Node Array();
  // An object written with its keys sorted.
  static Node Object();
  // An object written in insertion order (a record with its own field order).
  static Node Record();

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsBool() const { return kind_ == Kind::kBool; }
  bool IsNumber() const { return kind_ == Kind::kNumber; }
  bool IsString() const { return kind_ == Kind::kString; }
  bool IsArray() const { return kind_ == Kind::kArray; }
  bool IsObject() const { return kind_ == Kind::kObject; }
  bool KeepsOrder() const { return ordered_; }

  bool AsBool() const { return bool_; }
  // The decoded string, or the number's literal text; empty for other kinds.
  const std::string& Text() const { return text_; }

  std::vector<Node>& Items() { return items_; }
  const std::vector<Node>& Items() const { return items_; }
  void Append(Node v) { items_.push_back(std::move(v)); }

  std::vector<Member>& Members() { return members_; }
  const std::vector<Member>& Members() const { return members_; }
  Node* Find(std::string_view key);
  const Node* Find(std::string_view key) const;
  // Replaces the value of an existing key in place, else appends.
  Node& Set(std::string_view key, Node value);
  // True when the key was there.
  bool Erase(std::string_view key);

  bool operator==(const Node& o) const;

 private:
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  bool ordered_ = false;
  std::string text_;
  std::vector<Node> items_;
  std::vector<Member> members_;
};

// Exactly one JSON value, white space around it allowed. Duplicate object
// keys keep the last value. Invalid UTF-8 inside strings becomes U+FFFD.
[[nodiscard]] Result<Node> ParseTree(std::string_view text);
// One JSON value at the start of text (white space before it allowed); *end
// is set to the offset just past it, so the caller can judge what follows.
// With keepOrder every object is read as a record: it is written back with
// its keys in the order of the text.
[[nodiscard]] Result<Node> ParseTreePrefix(std::string_view text, size_t* end,
                                           bool keepOrder = false);

// The document in the system's form: strings escaped as base::json::Write
// does, numbers as their literal text, objects sorted unless built as records.
std::string WriteTree(const Node& v, const WriteOptions& opts = {});
// Two-space indentation, no trailing newline.
std::string WriteTreeIndent(const Node& v);

}  // namespace orv::base::json
