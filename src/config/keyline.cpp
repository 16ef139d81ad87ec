/*
 * Sets one key line in a config file's text without reparsing it. SetKeyLineInText splits the text
 * into lines, finds the header's section, then replaces the key's line, inserts it under the
 * header, or appends a new section. SetConfigKeyLine checks that header and line are single lines,
 * reads the file, treats only a missing file as empty, and hands the final text to the caller's
 * writer.
 */
#include "config/keyline.h"

#include "base/fs.h"
#include "base/text.h"

namespace orv::config {

std::string SetKeyLineInText(std::string_view content, std::string_view header,
                             std::string_view key, std::string_view line) {
  // Rejoining with the same separator gives back every untouched line as it was.
  std::vector<std::string> lines = base::Split(content, "\n");
  // The section is the last header line met before a later "[" line closes
  // it; the scan stops there, so a repeated section further down is not used.
  size_t start = lines.size();
  // lines.size() in start means no header was found; end defaults to the end of the text. Example:
  // "[a]\nx=1\n[b]\n" with header "[a]" gives start 0, end 2.
  size_t end = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view t = base::TrimSpace(lines[i]);
    if (t == header) {
      start = i;
      end = lines.size();
    } else if (start != lines.size() && t.starts_with("[")) {
      end = i;
      break;
    }
  }
  const std::string fresh = std::string(header) + "\n" + std::string(line) + "\n";
  if (start == lines.size()) {
    // Trimming first leaves exactly one blank line before the new section: "a=1\n\n\n" becomes
    // "a=1\n\n[h]\nline\n".
    const std::string_view kept = base::TrimRight(content, " \t\r\n");
    // Empty or whitespace-only content becomes just the new section.
    if (kept.empty()) return fresh;
    return std::string(kept) + "\n\n" + fresh;
  }
  bool replaced = false;
  // Only lines between the header and the closing "[" line are searched.
  for (size_t i = start + 1; i < end; ++i) {
    if (base::TrimSpace(lines[i]).starts_with(key)) {
      lines[i] = std::string(line);
      replaced = true;
      break;
    }
  }
  // An inserted line goes right after the header, before the section's other keys.
  if (!replaced) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(start) + 1, std::string(line));
  return base::Join(lines, "\n");
}

base::Status SetConfigKeyLine(const std::string& path, std::string_view header,
                              std::string_view key, std::string_view line,
                              const KeyLineWriter& write) {
  if (header.find_first_of("\r\n") != std::string_view::npos ||
      line.find_first_of("\r\n") != std::string_view::npos) {
    // When both are bad, the message names the new line.
    return base::Fail(base::KindErrorf(base::kInvalid, "config key line: {} must be one line",
                                       line.find_first_of("\r\n") != std::string_view::npos
                                           ? "the new line"
                                           : "the section header"));
  }
  auto text = base::ReadFile(path);
  if (!text) {
    // Only a missing file falls through to creation; any other read error returns before anything
    // is written.
    if (!base::Is(text.error(), base::kNotExist)) return base::Fail(text.error());
    // A failure to create the parent folder returns before the writer is called.
    ORV_RETURN_IF_ERROR(base::MkdirAll(base::DirName(path), 0755));
    return write(path, std::string(header) + "\n" + std::string(line) + "\n");
  }
  return write(path, SetKeyLineInText(*text, header, key, line));
}

}  // namespace orv::config
