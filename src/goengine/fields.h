// Field extraction: the texts that rule conditions test ("command", "path",
// "content", "tool" and "input.<key>"), taken from the tool name and the
// tool's JSON input with a raw scan (no document is built), each bounded;
// and the capability class of a tool name, which picks the rule bucket.
// Everything works on bytes: only the tool name is case-folded, and only
// while it is classified. Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::goengine {

inline constexpr size_t kMaxInputBytes = 1048576;
inline constexpr size_t kMaxToolBytes = 256;
inline constexpr size_t kMaxPathBytes = 4096;
// A command and a content are matched whole, up to the input limit: a bound
// below it would let a long harmless prefix push the part a rule looks for
// out of sight ("echo <33 KB>; rm -rf /tmp/x"). Every operator is linear in
// the field's length, so the cost of a call stays linear in its input.
inline constexpr size_t kMaxCommandBytes = kMaxInputBytes;
inline constexpr size_t kMaxContentBytes = kMaxInputBytes;

// Field numbers as conditions store them.
enum FieldNumber : uint8_t {
  kFieldCommand = 0,
  kFieldPath = 1,
  kFieldContent = 2,
  kFieldTool = 3,
  kFieldCustom = 254,  // "input.<key>"
};

// Capability numbers: the classes of ClassifyCapability and the buckets of
// the rule index.
enum Capability : uint8_t {
  kCapExecution = 0,
  kCapRead = 1,
  kCapWrite = 2,  // write and edit together
  kCapSearch = 3,
  kCapAgent = 4,
  kCapNetwork = 5,
};
inline constexpr size_t kCapabilityCount = 6;

std::string_view TruncateTool(std::string_view s);
std::string_view TruncateCommand(std::string_view s);
std::string_view TruncatePath(std::string_view s);
std::string_view TruncateContent(std::string_view s);

struct Fields {
  std::string Tool;
  std::string Command;
  std::string Path;
  std::string Content;

  // Sets Content, bounded.
  void setContent(std::string text);

  // The four texts rules see, by field number: command, path, content,
  // tool. The views point into this record.
  std::array<std::string_view, 4> FieldArray() const;
};

// The string-valued top-level keys of a tool input; any other value reads
// as empty text. Later duplicates replace earlier ones.
class CustomFields {
 public:
  void Set(std::string key, std::string value);
  // The key's text; empty when absent.
  std::string_view Get(std::string_view key) const;
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

Fields ExtractFields(std::string_view tool, std::string_view input);

// None for empty input, input that is not a JSON object, or an object
// without keys.
std::optional<CustomFields> ExtractCustomFields(std::string_view input);

// Fields and custom fields from one scan of the input; custom fields are
// only built when asked for, and with `keys` only for those keys (a key
// that is absent from the input stays absent, which reads the same).
Fields ExtractFieldsAndCustom(std::string_view tool, std::string_view input, bool want_custom,
                              std::optional<CustomFields>* custom,
                              const std::vector<std::string>* keys = nullptr);

// The decoded text of one JSON string token; empty for any other value.
std::string jsonString(std::string_view raw);

// 0..5 by the first matching prefix of the lower-cased name; execution when
// none fits.
uint8_t ClassifyCapability(std::string_view tool);

}  // namespace orv::goengine
