// The release notes compiled into the program (CHANGELOG.md), parsed into
// version entries with their text and titled sections. The document lists
// the newest release first; entries keep document order. Stateless and
// thread-safe: every call parses the document afresh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace orv::changelog {

struct Section {
  std::string Title;  // "title"
  std::string Body;   // "body"
};

struct Entry {
  std::string Version;  // "version": the text in the heading's brackets, trimmed
  std::string Date;     // "date": YYYY-MM-DD as written
  std::string Body;     // "body": the text before the first section heading
  // "sections": absent (JSON null) when the entry has no text at all; empty
  // when it has text but no section heading.
  std::optional<std::vector<Section>> Sections;
};

// The document's entries. An entry starts at a line "## [<version>] - <date>"
// (the dash may be an en or em dash); "### <title>" lines inside an entry
// start its sections; everything before the first entry heading is dropped.
// Fails with "changelog: no entries found" when no line is an entry heading.
[[nodiscard]] base::Result<std::vector<Entry>> Parse(std::string_view doc);

// The first n entries of the compiled-in document; all of them when n <= 0
// or n is at least their number.
[[nodiscard]] base::Result<std::vector<Entry>> Recent(int64_t n);

// The compiled-in CHANGELOG.md.
std::string_view EmbeddedDocument();

// The entries as the JSON list of {"version","date","body","sections"}.
base::json::OrderedJson EntriesJSON(const std::vector<Entry>& entries);

}  // namespace orv::changelog
