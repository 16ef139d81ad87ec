// The allow-list as the dashboard shows it, read back from rule ids, and
// the agent's WebFetch domain permissions in its user settings.json. Pure
// functions except syncWebFetchPermissions, which rewrites that file and
// must not run twice at once for the same file (the route serialises it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/rule.h"

namespace orv::server {

struct allowlistWireEntry {
  std::string ruleID;
  std::string kind;  // "domain" or "package"
  std::string value;
  std::string manager;  // packages only
  bool wildcard = false;
  bool override_ = false;  // priority 110 or more
  std::string display;
  std::string message;
  bool enabled = true;
};

// Every "-" of an id slug as "." (hyphens of the original come back as dots).
std::string slugToHost(std::string_view slug);
// The entry an allow-list rule id stands for; nullopt for any other id.
std::optional<allowlistWireEntry> allowlistEntryFromID(std::string_view id, int64_t priority,
                                                       std::string message, bool enabled);
std::optional<allowlistWireEntry> allowlistEntryFromDBRow(const db::Rule& row);

// "WebFetch(domain:<host>)", then "WebFetch(domain:*.<host>)" for a wildcard.
std::vector<std::string> webFetchEntries(const std::string& host, bool wildcard);
// Adds the entries missing from, or removes the first copy of each present
// entry from, the "allow" list inside "permissions" of the settings file;
// whether the file was written. Keys keep their order and numbers their
// text; a file that does not read as one JSON object fails with "could not
// parse settings.json" and is left alone, as is a "permissions" or "allow"
// of another kind. A missing file is created on add.
[[nodiscard]] base::Result<bool> syncWebFetchPermissions(const std::string& path,
                                                         const std::vector<std::string>& entries, bool add);

}  // namespace orv::server
