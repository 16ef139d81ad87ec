/*
 * Implements `orv changelog`. The --limit and --json flags are bound into shared storage.
 * runChangelog checks the limit, takes the newest entries from the changelog library, and writes
 * them either as text through printChangelogText or as one JSON object holding an "entries" array.
 */
#include "cli/changelog/changelog.h"

#include <ostream>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "changelog/changelog.h"

namespace orv::cli {

namespace {

constexpr int64_t kDefaultChangelogLimit = 10;

struct ChangelogFlags {
  int64_t limit = kDefaultChangelogLimit;
  bool json = false;
};

}  // namespace

void printChangelogText(std::ostream& out, const std::vector<changelog::Entry>& entries) {
  // The whole text is built first so the stream gets one write. For entry 1.2 dated D, with body x
  // and one section Fixed with body y, the text is "## [1.2] - D\n\nx\n\n### Fixed\ny\n\n"; a
  // second entry would start after one more line feed.
  std::string text;
  for (size_t i = 0; i < entries.size(); ++i) {
    const changelog::Entry& e = entries[i];
    if (i > 0) text += "\n";
    // Always a hyphen, whatever dash the document used.
    text += "## [" + e.Version + "] - " + e.Date + "\n\n";
    // A null or empty section list prints no section headings and no blank line after the body.
    const bool hasSections = e.Sections && !e.Sections->empty();
    if (!e.Body.empty()) {
      text += e.Body + "\n";
      if (hasSections) text += "\n";
    }
    if (!hasSections) continue;
    for (const changelog::Section& s : *e.Sections) {
      text += "### " + s.Title + "\n";
      if (!s.Body.empty()) text += s.Body + "\n";
      text += "\n";
    }
  }
  out << text << std::flush;
}

base::Status runChangelog(std::ostream& out, bool json, int64_t limit) {
  // The limit is checked before anything is read, so -1 fails at once.
  if (limit < 0) return base::Failf("invalid --limit value {}. Use 0 or a positive integer", limit);
  ORV_ASSIGN_OR_RETURN(const std::vector<changelog::Entry> entries, changelog::Recent(limit));
  if (!json) {
    printChangelogText(out, entries);  // text-mode write errors are not the command's
    return base::Ok();
  }
  base::json::OrderedJson doc = base::json::OrderedJson::object();
  doc["entries"] = changelog::EntriesJSON(entries);
  out << base::json::WriteIndent(doc) << "\n" << std::flush;
  // Only the JSON form reports a failed write; the flush above makes a stream error visible at
  // this check.
  if (!out) return base::Failf("write standard output: the JSON document could not be written");
  return base::Ok();
}

std::unique_ptr<cmdline::Command> newChangelogCmd() {
  // The flags are shared so the flag bindings below and the run lambda point at the same storage,
  // which outlives this function.
  auto flags = std::make_shared<ChangelogFlags>();
  auto cmd = cmdline::Command::New({
      .use = "changelog",
      .short_help = "Show recent release notes",
      .long_help = "Show recent entries from the shipped CHANGELOG.md.\n\n"
                   "  orv changelog\n"
                   "  orv changelog --limit 3\n"
                   "  orv changelog --json",
      .run = [flags](cmdline::Command& c, const cmdline::Args&) -> base::Status {
        return runChangelog(c.OutOrStdout(), flags->json, flags->limit);
      },
  });
  cmd->Flags().Int64Var(&flags->limit, "limit", kDefaultChangelogLimit,
                        "max entries to show (0 = all)");
  cmd->Flags().BoolVar(&flags->json, "json", false, "machine-readable JSON output");
  return cmd;
}

}  // namespace orv::cli
