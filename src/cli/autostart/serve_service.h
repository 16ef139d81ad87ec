// `orv serve-service`: the opt-in background service that would keep
// `orv serve` running for the logged-on user. Linux has no such service:
// every action reports the status record with the mechanism "unsupported"
// and the consent as stored, points to `orv autostart enable` for the
// eval-only daemon, and changes nothing. Reads the consent file at each
// call; thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cmdline/command.h"

namespace orv::cli {

inline constexpr std::string_view kServeServiceTaskName = "BrindlecotOrvServe";

// The result of every action; printed as JSON in the order of the fields.
struct serveServiceResult {
  bool enabled = false;
  bool running = false;
  bool taskEnabled = true;
  std::string taskName;
  std::string message;
  std::string platform;
  std::string mechanism;
  std::string referencedBinary;
  bool consented = false;
  bool drift = false;
  std::string health;
};

// Whether consent is on record: the "enabled" of serve-service-pref.json in
// the data home; false when the file is missing or not valid JSON.
bool serveServiceReadPref();

// Any action: the unsupported status record.
serveServiceResult serveServiceDispatch(std::string_view action);
// The result as JSON indented by two spaces, no final line feed.
std::string serveServiceResultJSON(const serveServiceResult& r);

std::unique_ptr<cmdline::Command> newServeServiceCmd();

}  // namespace orv::cli
