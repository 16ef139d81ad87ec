/*
 * Collects AMBIENT rule blocks and renders them as a Markdown digest. loadAmbientEntries walks the
 * rule files under a folder and passes each file's text to parseAmbientBlocks. parseAmbientBlocks
 * scans lines into entries and tags each with an area taken from the file name by deriveArea.
 * buildKnowledgeDigest uses groupKnowledge to bucket and order the entries before writing one
 * section per area. No state is kept between calls.
 */
#include "cli/hook/knowledge.h"

#include <algorithm>

#include "base/fs.h"
#include "base/text.h"
#include "cli/rule_files.h"
#include "rules/folder.h"

namespace orv::cli {

std::string deriveArea(std::string_view path) {
  std::string_view name = path;
  if (size_t slash = name.find_last_of('/'); slash != std::string_view::npos) {
    name = name.substr(slash + 1);
  }
  name = base::TrimSuffix(name, ".rules");
  // The prefix is checked before trimming: "a/mem_ops.rules" gives "ops", and "a/mem_.rules"
  // leaves nothing, so it gives "general".
  if (name.starts_with("mem_") || name.starts_with("mem-")) name = name.substr(4);
  name = base::TrimSpace(name);
  return name.empty() ? "general" : std::string(name);
}

std::vector<ambientEntry> parseAmbientBlocks(std::string_view text, std::string_view path) {
  std::vector<ambientEntry> out;
  bool open = false;
  bool ambient = false;
  ambientEntry cur;
  const std::string area = deriveArea(path);
  for (const std::string& raw : base::Split(text, "\n")) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    // A header needs "rule " and a trailing brace on the same line. "rule {" opens an entry with
    // an empty ID, which the closing brace then drops. A new header also discards a block that was
    // never closed.
    if (line.starts_with("rule ") && line.ends_with("{")) {
      const std::vector<std::string> f = base::Fields(line);
      cur = ambientEntry{};
      cur.ID = (f.size() < 2 || f[1] == "{") ? "" : f[1];
      ambient = false;
      open = true;
      continue;
    }
    if (line == "}") {
      if (open && ambient && !cur.ID.empty()) {
        cur.Area = area;
        out.push_back(cur);
      }
      open = false;
      ambient = false;
      cur = ambientEntry{};
      continue;
    }
    if (!open) continue;
    // Keywords match in any case, but the substr offsets (9 for "PRIORITY ", 8 for "MESSAGE " and
    // "CONTEXT ") cut the original line, so values keep their case.
    const std::string upper = base::ToUpper(line);
    if (upper == "AMBIENT") {
      ambient = true;
    } else if (upper.starts_with("PRIORITY ")) {
      int64_t v = 0;
      // A PRIORITY with no leading integer leaves the default of 50.
      if (detail::leadingInt(base::TrimLeft(line.substr(9), " \t"), &v)) cur.Priority = v;
    } else if (upper.starts_with("MESSAGE ")) {
      cur.Message = extractQuotedValue(line.substr(8));
    } else if (upper.starts_with("CONTEXT ")) {
      cur.Context = extractQuotedValue(line.substr(8));
    }
  }
  return out;
}

base::Result<std::vector<ambientEntry>> loadAmbientEntries(const std::string& folder) {
  std::vector<ambientEntry> out;
  for (const std::string& path : detail::ruleFilesUnder(folder)) {
    auto text = rules::ReadRuleFile(path);
    // Files that ReadRuleFile cannot read are skipped, so this loop never turns a bad file into an
    // error.
    if (!text) continue;
    auto part = parseAmbientBlocks(*text, path);
    out.insert(out.end(), std::make_move_iterator(part.begin()),
               std::make_move_iterator(part.end()));
  }
  return out;
}

KnowledgeGroups groupKnowledge(const std::vector<ambientEntry>& entries) {
  KnowledgeGroups g;
  for (const ambientEntry& e : entries) g.byArea[e.Area].push_back(e);
  for (auto& [area, list] : g.byArea) {
    g.areas.push_back(area);  // std::map iterates in byte order
    // Higher priority comes first and ties sort by ID in byte order. Being stable, the sort keeps
    // entries with equal priority and ID in load order.
    std::stable_sort(list.begin(), list.end(), [](const ambientEntry& a, const ambientEntry& b) {
      if (a.Priority != b.Priority) return a.Priority > b.Priority;
      return a.ID < b.ID;
    });
  }
  return g;
}

std::string buildKnowledgeDigest(const std::vector<ambientEntry>& entries) {
  if (entries.empty()) return "";
  std::vector<std::string> lines;
  lines.push_back("# ORV Project Knowledge — " + std::to_string(entries.size()) + " entries");
  lines.push_back(
      "Established facts and runbooks for this repo, governed by ORV ambient rules. Each line "
      "below is one entry headline; for the full detail or runbook on any entry, run `orv recall "
      "<id-or-keyword>` (e.g. `orv recall deploy staging`).");
  const KnowledgeGroups g = groupKnowledge(entries);
  for (const std::string& area : g.areas) {
    const auto& list = g.byArea.at(area);
    lines.push_back("");
    lines.push_back("## " + area + " — " + std::to_string(list.size()));
    for (const ambientEntry& e : list) lines.push_back("- " + e.ID + " · " + e.Message);
  }
  return base::Join(lines, "\n");
}

}  // namespace orv::cli
