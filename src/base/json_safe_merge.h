// The JSON safe merge: changes one key of a JSON file that the user edits
// too, without ever destroying what it does not understand. Links and
// special files are refused, a file that is not one clean JSON object is
// refused before anything is written, numbers keep their exact text, and the
// file is replaced atomically with its permission bits kept. Nothing here
// prints; callers report the errors. Safe from any thread for distinct files.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/jsontree.h"

namespace orv::base::json {

struct jsonSafeRoot {
  base::json::Node root;  // always an object
  mode_t mode = 0644;     // the file's permission bits, 0644 when it is missing
};

// The kind of a refusal because the file is not one JSON object (invalid
// JSON, null, another kind of value, or data after it), as opposed to a
// file that cannot be read or is not a regular file.
inline constexpr ErrorKind kJSONSafeNotAnObject{"json safe merge: not one JSON object"};

// Reads path as one JSON object. A missing file, or one holding only white
// space, reads as an empty object. With keepKeyOrder every object of the
// file is written back with its keys in the file's order (new keys last);
// otherwise in byte order.
[[nodiscard]] base::Result<jsonSafeRoot> jsonSafeReadRoot(const std::string& path,
                                                          bool keepKeyOrder = false);

// Writes root (two-space indentation, keys as the nodes keep them, <, > and &
// escaped, one line feed at the end) through ".orv-jsonmerge-*.tmp" and a
// rename; mode 0 means 0644. The folder must exist.
[[nodiscard]] base::Status jsonSafeWriteRoot(const std::string& path, const base::json::Node& root,
                                             mode_t mode);

// The object under key of root (root itself for an empty key), created empty
// when absent; an error when the key holds anything but an object.
[[nodiscard]] base::Result<base::json::Node*> jsonSafeContainer(base::json::Node& root,
                                                                std::string_view containerKey);

// Sets key to value inside the container and writes the file (also when
// nothing changed; a missing file is created, its folder must exist).
[[nodiscard]] base::Status jsonSafeMergeSet(const std::string& path, std::string_view containerKey,
                                            std::string_view key, base::json::Node value);

// Removes key from the container and writes the file, only when the key was
// there. A missing file or container is success with nothing done.
[[nodiscard]] base::Status jsonSafeMergeRemove(const std::string& path,
                                               std::string_view containerKey, std::string_view key);

// Parses text, read from path, as one JSON object; a top-level null gives
// nullopt. Anything else fails with "<path> contains invalid JSON —
// aborting without mutation: <cause>", for installers that must not
// replace a file they cannot understand.
[[nodiscard]] base::Result<std::optional<base::json::Node>> jsonParseObjectOrNull(
    const std::string& path, std::string_view text);

}  // namespace orv::base::json
