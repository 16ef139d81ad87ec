// The project's ambient knowledge: AMBIENT rule blocks gate nothing, they
// carry an established fact (a headline in MESSAGE, the detail in CONTEXT).
// loadAmbientEntries collects them from the rule files under a folder with a
// light scanner of its own (the rest of a file need not be valid), and
// buildKnowledgeDigest turns them into the compact Markdown index that the
// session-start hook hands to an agent. Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orv::cli {

struct ambientEntry {
  std::string ID;
  int64_t Priority = 50;
  std::string Message;
  std::string Context;  // JSON key "context" left out when empty
  std::string Area;

  bool operator==(const ambientEntry&) const = default;
};

// The entries of every rule file under folder, in walk order. A missing
// folder gives none and no error; unreadable files are skipped.
[[nodiscard]] base::Result<std::vector<ambientEntry>> loadAmbientEntries(const std::string& folder);

// The AMBIENT blocks of one file's text, in file order.
std::vector<ambientEntry> parseAmbientBlocks(std::string_view text, std::string_view path);

// The file's base name without ".rules", then without one leading "mem_" or
// "mem-", trimmed; "general" when nothing is left.
std::string deriveArea(std::string_view path);

// Areas in byte order; each area's entries by priority (high first), then id.
struct KnowledgeGroups {
  std::vector<std::string> areas;
  std::map<std::string, std::vector<ambientEntry>> byArea;
};
KnowledgeGroups groupKnowledge(const std::vector<ambientEntry>& entries);

// Empty for no entries; else the title, the explanatory line and one section
// per area, joined by line feeds, without a final line feed.
std::string buildKnowledgeDigest(const std::vector<ambientEntry>& entries);

}  // namespace orv::cli
