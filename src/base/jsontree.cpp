/*
 * Builds and prints Node trees. ParseTreePrefix lets ScanOne find where the first value ends, then
 * Builder walks only that slice and makes nodes, relying on the scan for syntax so that it checks
 * little beyond depth. WriteNode prints a tree back recursively: numbers as their stored text,
 * strings through AppendQuoted, and object keys either in byte order or, for records, in insertion
 * order. Node's own methods keep object members in a vector with at most one entry per key, which
 * Set and operator== both rely on.
 */
#include "base/jsontree.h"

#include <algorithm>

#include "base/rawjson.h"

namespace orv::base::json {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t Skip(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// Builds the tree of text that ScanOne has already accepted, so only the
// depth can fail here.
class Builder {
 public:
  Builder(std::string_view s, bool keepOrder) : s_(s), keepOrder_(keepOrder) {}

  // Dispatches on the first non-space character. Literals are skipped by their fixed length (true
  // 4, false 5, null 4) because the scan has already matched them. Depth counts open containers:
  // the root object or array is built at depth 1, so at most kMaxTreeDepth levels nest.
  Result<Node> Value(size_t& i, int depth) {
    i = Skip(s_, i);
    const char c = s_[i];
    if (c == '{' || c == '[') {
      if (depth >= kMaxTreeDepth) return Failf("json: exceeded max depth");
      return c == '{' ? ObjectAt(i, depth + 1) : ArrayAt(i, depth + 1);
    }
    if (c == '"') {
      ORV_ASSIGN_OR_RETURN(std::string str, StringAt(i));
      return Node::String(std::move(str));
    }
    if (c == 't') {
      i += 4;
      return Node::Bool(true);
    }
    if (c == 'f') {
      i += 5;
      return Node::Bool(false);
    }
    if (c == 'n') {
      i += 4;
      return Node();
    }
    // Anything else is a number, and its characters are copied verbatim, so "1.10" stays "1.10"
    // and "-3e5" stays "-3e5".
    const size_t start = i;
    while (i < s_.size() && (s_[i] == '-' || s_[i] == '+' || s_[i] == '.' || s_[i] == 'e' ||
                             s_[i] == 'E' || (s_[i] >= '0' && s_[i] <= '9'))) {
      ++i;
    }
    return Node::Number(std::string(s_.substr(start, i - start)));
  }

 private:
  Result<std::string> StringAt(size_t& i) {
    // Finds the closing quote by stepping over each backslash together with the character after
    // it, so an escaped quote never ends the string. DecodeString then gets the whole quoted text,
    // both quotes included.
    size_t j = i + 1;
    while (s_[j] != '"') j += s_[j] == '\\' ? 2 : 1;
    ORV_ASSIGN_OR_RETURN(std::string out, DecodeString(s_.substr(i, j + 1 - i)));
    i = j + 1;
    return out;
  }

  Result<Node> ObjectAt(size_t& i, int depth) {
    Node obj = keepOrder_ ? Node::Record() : Node::Object();
    i = Skip(s_, i + 1);
    if (s_[i] == '}') {
      ++i;
      return obj;
    }
    while (true) {
      i = Skip(s_, i);
      ORV_ASSIGN_OR_RETURN(std::string key, StringAt(i));
      // Skips to the colon, then one character past it.
      i = Skip(s_, i) + 1;  // ':'
      ORV_ASSIGN_OR_RETURN(Node v, Value(i, depth));
      // Set keeps one member per key, so a repeated key replaces the earlier value at the earlier
      // key's position.
      obj.Set(key, std::move(v));
      i = Skip(s_, i);
      // After each member the next character is either ',' (loop again) or '}'; the post-increment
      // steps past whichever it is.
      if (s_[i++] == '}') return obj;
    }
  }

  Result<Node> ArrayAt(size_t& i, int depth) {
    Node arr = Node::Array();
    i = Skip(s_, i + 1);
    if (s_[i] == ']') {
      ++i;
      return arr;
    }
    while (true) {
      ORV_ASSIGN_OR_RETURN(Node v, Value(i, depth));
      arr.Append(std::move(v));
      i = Skip(s_, i);
      if (s_[i++] == ']') return arr;
    }
  }

  std::string_view s_;
  bool keepOrder_;
};

void WriteNode(std::string& out, const Node& v, const WriteOptions& opts, int depth) {
  // Pretty printing is on whenever an indent string is given; each new line then starts with
  // prefix and one indent per level.
  const bool pretty = !opts.indent.empty();
  auto newline = [&](int level) {
    out.push_back('\n');
    out.append(opts.prefix);
    for (int k = 0; k < level; ++k) out.append(opts.indent);
  };
  switch (v.kind()) {
    case Node::Kind::kNull:
      out.append("null");
      return;
    case Node::Kind::kBool:
      out.append(v.AsBool() ? "true" : "false");
      return;
    case Node::Kind::kNumber:
      out.append(v.Text());
      return;
    case Node::Kind::kString:
      AppendQuoted(out, v.Text(), opts);
      return;
    case Node::Kind::kArray: {
      // Empty containers print as [] or {} even when pretty, with no line break inside.
      if (v.Items().empty()) {
        out.append("[]");
        return;
      }
      out.push_back('[');
      for (size_t k = 0; k < v.Items().size(); ++k) {
        if (k > 0) out.push_back(',');
        if (pretty) newline(depth + 1);
        WriteNode(out, v.Items()[k], opts, depth + 1);
      }
      if (pretty) newline(depth);
      out.push_back(']');
      return;
    }
    case Node::Kind::kObject: {
      if (v.Members().empty()) {
        out.append("{}");
        return;
      }
      // Sorting pointers leaves the node's own member order untouched, so printing never reorders
      // a stored object.
      std::vector<const Node::Member*> order;
      order.reserve(v.Members().size());
      for (const auto& m : v.Members()) order.push_back(&m);
      // For example, keys "b", "a", "B" print as "B", "a", "b", since uppercase letters have lower
      // byte values.
      if (!v.KeepsOrder()) {
        // std::string compares as unsigned bytes: byte order of the keys.
        std::sort(order.begin(), order.end(),
                  [](const Node::Member* a, const Node::Member* b) { return a->first < b->first; });
      }
      out.push_back('{');
      for (size_t k = 0; k < order.size(); ++k) {
        if (k > 0) out.push_back(',');
        if (pretty) newline(depth + 1);
        AppendQuoted(out, order[k]->first, opts);
        out.push_back(':');
        if (pretty) out.push_back(' ');
        WriteNode(out, order[k]->second, opts, depth + 1);
      }
      if (pretty) newline(depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

Node Node::Bool(bool v) {
  Node n;
  n.kind_ = Kind::kBool;
  n.bool_ = v;
  return n;
}

Node Node::Number(std::string literal) {
  Node n;
  n.kind_ = Kind::kNumber;
  n.text_ = std::move(literal);
  return n;
}

// std::to_string gives the exact decimal text, so -42 is stored as "-42".
Node Node::Int(long long v) { return Number(std::to_string(v)); }

Node Node::String(std::string v) {
  Node n;
  n.kind_ = Kind::kString;
  n.text_ = std::move(v);
  return n;
}

Node Node::Array() {
  Node n;
  n.kind_ = Kind::kArray;
  return n;
}

Node Node::Object() {
  Node n;
  n.kind_ = Kind::kObject;
  return n;
}

Node Node::Record() {
  // Only this node is ordered; its children keep whatever kind they were built with.
  Node n = Object();
  n.ordered_ = true;
  return n;
}

Node* Node::Find(std::string_view key) {
  for (auto& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

const Node* Node::Find(std::string_view key) const {
  for (const auto& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

Node& Node::Set(std::string_view key, Node value) {
  // An existing key keeps its position; only new keys go at the end.
  if (Node* existing = Find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  members_.emplace_back(std::string(key), std::move(value));
  return members_.back().second;
}

bool Node::Erase(std::string_view key) {
  for (auto it = members_.begin(); it != members_.end(); ++it) {
    if (it->first == key) {
      members_.erase(it);
      return true;
    }
  }
  return false;
}

bool Node::operator==(const Node& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return bool_ == o.bool_;
    case Kind::kNumber:
    case Kind::kString:
      return text_ == o.text_;
    case Kind::kArray:
      return items_ == o.items_;
    case Kind::kObject: {
      // Object equality ignores member order. With equal sizes and each key unique, finding every
      // key of this side with an equal value in the other proves both hold the same members.
      // Arrays compare element by element, in order.
      if (members_.size() != o.members_.size()) return false;
      for (const auto& m : members_) {
        const Node* other = o.Find(m.first);
        if (other == nullptr || !(*other == m.second)) return false;
      }
      return true;
    }
  }
  return false;
}

Result<Node> ParseTreePrefix(std::string_view text, size_t* end, bool keepOrder) {
  // ScanOne checks the syntax of the first value and returns the offset just past it; Builder sees
  // only the text up to that offset.
  ORV_ASSIGN_OR_RETURN(size_t stop, ScanOne(text, 0));
  size_t i = 0;
  ORV_ASSIGN_OR_RETURN(Node root, Builder(text.substr(0, stop), keepOrder).Value(i, 0));
  if (end != nullptr) *end = stop;
  return root;
}

Result<Node> ParseTree(std::string_view text) {
  // Validate runs over the whole text before the prefix parse; the end offset is not examined
  // afterward.
  ORV_RETURN_IF_ERROR(Validate(text));
  size_t end = 0;
  return ParseTreePrefix(text, &end);
}

std::string WriteTree(const Node& v, const WriteOptions& opts) {
  std::string out;
  WriteNode(out, v, opts, 0);
  return out;
}

std::string WriteTreeIndent(const Node& v) {
  WriteOptions o;
  o.indent = "  ";
  return WriteTree(v, o);
}

}  // namespace orv::base::json
