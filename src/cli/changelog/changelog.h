// `orv changelog`: the newest entries of the release notes compiled into
// the program, as Markdown-like text or as one JSON document.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <vector>

#include "base/error.h"
#include "changelog/changelog.h"
#include "cmdline/command.h"

namespace orv::cli {

std::unique_ptr<cmdline::Command> newChangelogCmd();

// Prints the first limit entries (all for 0) to out; a negative limit fails
// with "invalid --limit value <n>. Use 0 or a positive integer".
// The text form: "## [<version>] - <date>" (always a hyphen), an empty
// line, the body, then each "### <title>" with its body and an empty line.
void printChangelogText(std::ostream& out, const std::vector<changelog::Entry>& entries);

[[nodiscard]] base::Status runChangelog(std::ostream& out, bool json, int64_t limit);

}  // namespace orv::cli
