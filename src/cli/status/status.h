// `orv status`: one screen that says whether governance works on this
// machine and for this folder — the program on the PATH, the project
// configuration, the hook wiring, the rules, the daemon, the dashboard, the
// governance mode, the machine fingerprint, the account link, the
// protection verdict and what to do about what is missing. Every probe is
// bounded in time and none fails the command.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "cmdline/command.h"
#include "protection/protection.h"

namespace orv::cli {

struct statusItem {
  bool ok = false;
  std::string detail;
};

// The report, also the JSON of `status --json` (keys in field order; "hints"
// left out when there are none).
struct statusReport {
  statusItem binary, config, hook, rules, daemon, dashboard;
  std::string mode = "on";
  std::string fingerprint;
  std::string account;
  protection::Report protection;
  std::vector<std::string> hints;
};

std::string statusReportJSON(const statusReport& r);  // indented, one line feed at the end

// Builds the protection signals from the report's items, the rule count and
// the rule error text, and stores the verdict in r.protection.
void statusProtectionReport(int64_t ruleCount, const std::string& ruleError, statusReport& r);

// Gathers the report and prints it (JSON or the text screen) on out;
// warnings go to err. Never fails.
void runStatus(bool asJSON, std::ostream& out, std::ostream& err);

std::unique_ptr<cmdline::Command> newStatusCmd();

}  // namespace orv::cli
