// What the client installers share beyond the Claude Code adapter: the hook
// command line a client's shell runs (`orv hook <client>`, or the program's
// path quoted for a POSIX shell), and the reading and writing of a client's
// JSON configuration file in the editable tree, so that every number and
// every key the installer does not name comes back as it was. A file that
// exists but is not one JSON object is refused before anything is written.
// Pure apart from the file reads and writes; single-threaded per file.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/jsontree.h"

namespace orv::cli {

// path in double quotes for a POSIX shell: ", \, $ and ` are escaped, as the
// shell still expands them inside double quotes.
std::string initShellDoubleQuote(std::string_view path);

// "orv hook <subcommand>" when ORVBinary is empty or the bare "orv",
// otherwise the quoted program path followed by " hook <subcommand>".
std::string initOrvHookCommand(std::string_view subcommand);

// The JSON object of a client's configuration file. A missing file, one of
// only white space and one holding JSON null read as an empty object; a
// file that cannot be read or holds anything but one object is an error
// naming the file.
[[nodiscard]] base::Result<base::json::Node> initReadJSONObjectFile(const std::string& path);

// The object under key of root, put there empty when absent; an error naming
// the file when the key holds anything else.
[[nodiscard]] base::Result<base::json::Node*> initObjectMember(base::json::Node& root,
                                                              std::string_view key,
                                                              const std::string& path);

// Where the bytes of a client file live: the path itself, or the file a
// symbolic link there names (written through, so the link stays a link).
// A link whose target cannot be resolved is refused rather than replaced.
[[nodiscard]] base::Result<std::string> initWriteTarget(const std::string& path);

// Replaces the content of a file the user also edits, atomically: mode
// 0644 for a new file, an existing one keeps its bits, and a link is
// written through to its target (one that cannot be resolved is refused).
[[nodiscard]] base::Status initWriteUserFile(const std::string& path, std::string_view content);

// Writes root whole with initWriteUserFile: two-space indentation, keys in
// byte order (records in their own order), <, > and & escaped, one final
// line feed.
[[nodiscard]] base::Status initWriteJSONFile(const std::string& path,
                                             const base::json::Node& root);

// The text of a file the user also edits: empty when it does not exist, an
// error naming the file when it exists but cannot be read (so it is never
// replaced as if it were empty).
[[nodiscard]] base::Result<std::string> initReadTextIfPresent(const std::string& path);

// Removal helpers of the uninstallers; they never fail. The first deletes
// path when it exists and prints "[orv] Removed <path>". The second deletes
// key from the object under containerKey of a JSON file and rewrites it;
// true when it did. A file it cannot read, parse or write stays as it was.
void initRemoveFileReported(const std::string& path, std::ostream& err);
bool initRemoveJSONKey(const std::string& path, std::string_view containerKey,
                       std::string_view key);

}  // namespace orv::cli
