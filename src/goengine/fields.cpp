/*
 * Pulls the texts rules test out of a tool call without building a document: command, path and
 * content each come from the first listed key with non-empty string text, a bare JSON string
 * becomes the content, and custom fields come from the same object split. String tokens take a
 * quick decode for plain ASCII with simple escapes and the library decoder otherwise. A tool's
 * capability is the first table prefix its lower-cased name starts with.
 */
#include "goengine/fields.h"

#include <algorithm>

#include "base/bytescan.h"
#include "base/rawjson.h"
#include "base/text.h"

namespace orv::goengine {
namespace {

// Keys are tried in order, and an empty or non-string value falls through to the next:
// {"command":"","cmd":"ls"} gives the command "ls".
constexpr std::string_view kCommandKeys[] = {"command", "cmd", "CommandLine"};
constexpr std::string_view kPathKeys[] = {"file_path",     "path", "filePath",   "computer_path",
                                          "box_path",      "dest", "destination"};
constexpr std::string_view kContentKeys[] = {"content", "new_string", "newString", "patch",
                                             "diff",    "changes",    "code",      "input"};

struct CapabilityPrefixes {
  uint8_t cap;
  std::initializer_list<std::string_view> prefixes;
};

// Rows, and the prefixes within each row, are tried in order and the first prefix wins, so
// "RunTask" lowers to "runtask", matches "run" and classes as execution, not agent.
const CapabilityPrefixes kCapabilityTable[] = {
    {kCapExecution, {"bash", "shell", "terminal", "run", "exec", "command"}},
    {kCapRead, {"read", "cat", "head", "tail", "view", "open"}},
    {kCapWrite,
     {"write", "edit", "multiedit", "create", "save", "patch", "apply_patch", "insert", "delete",
      "copyfrombox", "copytobox", "copy_from", "copy_to", "copy_file"}},
    {kCapSearch, {"glob", "grep", "find", "search", "ripgrep", "rg", "ls"}},
    {kCapAgent, {"agent", "spawn", "delegate", "subprocess", "task", "worker"}},
    {kCapNetwork, {"webfetch", "websearch", "fetch", "curl", "http", "request", "api"}},
};

template <size_t N>
std::string firstJSONString(const std::vector<base::json::RawMember>& members,
                            const std::string_view (&keys)[N]) {
  for (std::string_view key : keys) {
    const std::string_view* raw = base::json::FindRawMember(members, key);
    if (raw == nullptr) continue;
    std::string text = jsonString(*raw);
    if (!text.empty()) return text;
  }
  return "";
}

std::string Bounded(std::string text, size_t bound) {
  if (text.size() > bound) text.resize(bound);
  return text;
}

}  // namespace

std::string_view TruncateTool(std::string_view s) { return s.substr(0, kMaxToolBytes); }
std::string_view TruncateCommand(std::string_view s) { return s.substr(0, kMaxCommandBytes); }
std::string_view TruncatePath(std::string_view s) { return s.substr(0, kMaxPathBytes); }
std::string_view TruncateContent(std::string_view s) { return s.substr(0, kMaxContentBytes); }

void Fields::setContent(std::string text) { Content = Bounded(std::move(text), kMaxContentBytes); }

std::array<std::string_view, 4> Fields::FieldArray() const { return {Command, Path, Content, Tool}; }

// A linear search, so a later duplicate key overwrites the earlier value in place and keeps the
// earlier key's position.
void CustomFields::Set(std::string key, std::string value) {
  for (auto& [k, v] : entries_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

// An absent key, and a key whose value is empty or not a string, both read as empty text.
std::string_view CustomFields::Get(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return v;
  }
  return {};
}

namespace {
// A token the decoder rejects reads as empty text, the same as a non-string value.
std::string FullDecode(std::string_view raw) {
  auto text = base::json::DecodeString(raw);
  return text ? std::move(*text) : std::string();
}

// The first position at or after from of a byte the quick path does not
// take as it stands: below 0x20, from 0x80 on, a quote or a backslash.
size_t plainRunEnd(std::string_view s, size_t from) {
  return base::FindStop</*Controls=*/true, /*High=*/true, '"', '\\'>(s, from);
}
}  // namespace

std::string jsonString(std::string_view raw) {
  // Numbers, objects, arrays, literals and a lone quote all read as empty text.
  if (raw.size() < 2 || raw.front() != '"') return "";
  // Most values are plain ASCII without escapes: then the text is the bytes
  // between the quotes. Anything else goes through the full decoder.
  const std::string_view body = raw.substr(1, raw.size() - 2);
  // A token that opens with a quote but does not close with one is left to the full decoder to
  // judge.
  if (raw.back() != '"') return FullDecode(raw);
  // When no stop byte lies between the quotes, the token "ls -la" comes back as ls -la straight
  // away.
  if (plainRunEnd(body, 0) == body.size()) return std::string(body);
  // ASCII with simple escapes (code, commands with line breaks): decoded here;
  // \u escapes and other bytes take the full decoder.
  std::string out;
  out.reserve(body.size());
  // Each pass copies one plain run and then decodes one escape. For the body a\nb, the a is copied
  // and \n becomes a line feed; the loop's increment then steps past the n, and the next pass
  // copies b.
  for (size_t i = 0; i < body.size(); ++i) {
    const size_t run = plainRunEnd(body, i);
    out.append(body.substr(i, run - i));
    i = run;
    if (i >= body.size()) break;
    if (body[i] != '\\') return FullDecode(raw);  // a byte this path does not decode
    // A backslash at the end of the body means the closing quote was escaped, as in "ab\", so the
    // token is unterminated and goes to the full decoder.
    if (++i >= body.size()) return FullDecode(raw);
    switch (body[i]) {
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case '"': case '\\': case '/': out.push_back(body[i]); break;
      default: return FullDecode(raw);  // \u and anything malformed
    }
  }
  return out;
}

Fields ExtractFieldsAndCustom(std::string_view tool, std::string_view input, bool want_custom,
                              std::optional<CustomFields>* custom,
                              const std::vector<std::string>* keys) {
  Fields f;
  f.Tool.assign(TruncateTool(tool));
  // Cleared first, so a caller's earlier value never survives a call that builds no custom fields.
  if (custom != nullptr) custom->reset();
  const std::string_view trimmed = base::TrimSpace(input);
  if (trimmed.empty()) return f;
  // A bare JSON string input fills only Content; command, path and custom fields stay empty.
  if (trimmed.front() == '"') {
    if (auto text = base::json::DecodeString(trimmed)) f.setContent(std::move(*text));
    return f;
  }
  auto members = base::json::SplitObject(trimmed);
  // Input that is not a JSON object, such as an array, a number or malformed text, yields only the
  // tool name.
  if (!members) return f;
  f.Command = Bounded(firstJSONString(*members, kCommandKeys), kMaxCommandBytes);
  f.Path = Bounded(firstJSONString(*members, kPathKeys), kMaxPathBytes);
  f.setContent(firstJSONString(*members, kContentKeys));
  // Built after the three fields are read, because the all-keys branch moves keys out of members.
  // An object without keys leaves custom unset.
  if (want_custom && custom != nullptr && !members->empty()) {
    CustomFields cf;
    if (keys == nullptr) {
      // Every key is taken, and a non-string value is stored as empty text.
      for (auto& m : *members) cf.Set(std::move(m.key), jsonString(m.value));
    } else {
      // Only the keys some condition reads; the others could not change a verdict.
      for (const std::string& k : *keys) {
        if (const std::string_view* raw = base::json::FindRawMember(*members, k)) {
          cf.Set(k, jsonString(*raw));
        }
      }
    }
    *custom = std::move(cf);
  }
  return f;
}

Fields ExtractFields(std::string_view tool, std::string_view input) {
  return ExtractFieldsAndCustom(tool, input, false, nullptr, nullptr);
}

std::optional<CustomFields> ExtractCustomFields(std::string_view input) {
  std::optional<CustomFields> custom;
  ExtractFieldsAndCustom("", input, true, &custom, nullptr);
  return custom;
}

uint8_t ClassifyCapability(std::string_view tool) {
  // Only ASCII A-Z is folded, and a name longer than the buffer is cut to its first 64 bytes.
  char buf[64];
  // Only the start of the name decides, and no prefix is longer than 11 bytes.
  const size_t n = std::min(tool.size(), sizeof buf);
  for (size_t i = 0; i < n; ++i) {
    char c = tool[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    buf[i] = c;
  }
  const std::string_view lower(buf, n);
  for (const auto& row : kCapabilityTable) {
    for (std::string_view p : row.prefixes) {
      if (lower.starts_with(p)) return row.cap;
    }
  }
  // A name that matches no prefix, such as "Foo", falls in the execution bucket.
  return kCapExecution;
}

}  // namespace orv::goengine
