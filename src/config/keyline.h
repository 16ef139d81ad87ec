// The line-level editor of single keys in config.toml: sets one key of one
// section by replacing or inserting that key's line and keeps every other
// byte of the file (comments, order, other keys, CRLF line ends) as it was.
// The commands and the dashboard share it; each chooses how the result is
// written. Stateless; concurrent edits of one file are last-writer-wins.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::config {

// Writes the edited content to the file (whole content replaced); the
// caller's choice of atomic rename, temporary name or in-place rewrite.
using KeyLineWriter = std::function<base::Status(const std::string& path, std::string_view content)>;

// The content with `line` set as the key's line in the section opened by the
// exact line `header` (e.g. "[hook]"): the first line of the section whose
// trimmed text begins with key is replaced whole; with none, line goes right
// below the header; with no such header, the section is appended after one
// blank line (trailing white space of the content trimmed first).
std::string SetKeyLineInText(std::string_view content, std::string_view header,
                             std::string_view key, std::string_view line);

// Reads path, edits it with SetKeyLineInText and hands the result to write.
// A missing file becomes "<header>\n<line>\n" (its folder created 0755); a
// file that exists but cannot be read is an error and nothing is written.
// A header or line holding a line break is refused (it would add lines).
[[nodiscard]] base::Status SetConfigKeyLine(const std::string& path, std::string_view header,
                                            std::string_view key, std::string_view line,
                                            const KeyLineWriter& write);

}  // namespace orv::config
