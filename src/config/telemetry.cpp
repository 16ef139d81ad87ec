/*
 * Keeps the telemetry opt-in record and runs the telemetry command. LoadTelemetryState parses
 * telemetry.json strictly and SaveTelemetryState replaces it whole. RunTelemetry loads first, then
 * either prints the status screen through PrintTelemetryStatus or saves the new choice, keeping
 * the stored install id and first-choice time. MachineFingerprint stands apart: it hashes host
 * facts read fresh on every call and touches no stored state.
 */
#include "config/telemetry.h"

#include <cmath>
#include <ctime>
#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/text.h"
#include "base/time.h"
#include "config/paths.h"

namespace orv::config {

namespace {

// The platform and architecture words of the fingerprint, in the runtime
// naming the fingerprint has always used ("win32"/"x64" on Windows).
constexpr std::string_view kPlatformWord = "linux";
#if defined(__x86_64__)
// Chosen at compile time from the target architecture macro; any target other than the three
// listed gets "unknown".
constexpr std::string_view kArchWord = "x64";
#elif defined(__aarch64__)
constexpr std::string_view kArchWord = "arm64";
#elif defined(__i386__)
constexpr std::string_view kArchWord = "ia32";
#else
constexpr std::string_view kArchWord = "unknown";
#endif

// Formats as YYYY-MM-DD in UTC. The milliseconds are truncated to whole seconds first, and the two
// offsets are there because tm_year counts from 1900 and tm_mon from 0.
std::string UTCDate(int64_t unix_ms) {
  const time_t secs = static_cast<time_t>(unix_ms / 1000);
  struct tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace

std::string TelemetryStatePath() { return Path("telemetry.json"); }

std::optional<TelemetryState> LoadTelemetryState() {
  auto text = base::ReadFile(TelemetryStatePath());
  if (!text) return std::nullopt;
  auto doc = base::json::Parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  TelemetryState st;
  // A missing or null field keeps the struct default, while a present field of the wrong type
  // rejects the whole record rather than keeping part of it.
  if (const auto* v = base::json::Field(*doc, "install_id"); v && !v->is_null()) {
    if (!v->is_string()) return std::nullopt;
    st.InstallID = v->get<std::string>();
  }
  if (const auto* v = base::json::Field(*doc, "opted_in"); v && !v->is_null()) {
    if (!v->is_boolean()) return std::nullopt;
    st.OptedIn = v->get<bool>();
  }
  if (const auto* v = base::json::Field(*doc, "prompted_at"); v && !v->is_null()) {
    // Accepts an integer as is, or a finite float truncated toward zero, so 1234.9 becomes 1234
    // and -1234.9 becomes -1234; the 9.2e18 bound keeps the cast inside the int64_t range.
    if (v->is_number_integer()) {
      st.PromptedAt = v->get<int64_t>();
    } else if (v->is_number_float() && std::isfinite(v->get<double>()) &&
               std::fabs(v->get<double>()) < 9.2e18) {
      st.PromptedAt = static_cast<int64_t>(std::trunc(v->get<double>()));
    } else {
      return std::nullopt;
    }
  }
  // A record without an install id counts as not configured, so the status screen reports that no
  // choice has been made yet.
  if (st.InstallID.empty()) return std::nullopt;
  return st;
}

base::Status SaveTelemetryState(std::string_view install_id, bool opted_in, int64_t prompted_at) {
  if (auto st = base::MkdirAll(Dir(), 0755); !st) {
    return base::FailWrap(st.error(), "telemetry: create state dir");
  }
  base::json::OrderedJson rec;
  rec["install_id"] = std::string(install_id);
  rec["opted_in"] = opted_in;
  rec["prompted_at"] = prompted_at;
  // Replaced whole, so a full disk or a kill mid-write keeps the earlier
  // choice and install id rather than a truncated record.
  if (auto st =
          base::WriteFileAtomic(TelemetryStatePath(), base::json::WriteIndent(rec) + "\n", 0644);
      !st) {
    return base::FailWrap(st.error(), "telemetry: write state");
  }
  return base::Ok();
}

std::string NewTelemetryInstallID() { return base::NewUUIDv4(); }

std::string MachineFingerprint() {
  std::string machine_id;
  // The first of the two files that can be read supplies the id. When neither can be read, the id
  // part of the hash input is empty and a hash is still produced.
  for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    if (auto text = base::ReadFile(p)) {
      machine_id = std::string(base::TrimSpace(*text));
      break;
    }
  }
  std::string home = base::Getenv("HOME");
  // Falls back to USERPROFILE only when HOME is unset or empty.
  if (home.empty()) home = base::Getenv("USERPROFILE");
  const std::string input = fmt::format("{}|{}|{}|{}|{}", machine_id, kPlatformWord, kArchWord,
                                        base::Hostname(), home);
  return base::Sha256Hex(input);
}

void PrintTelemetryStatus(std::ostream& out, const std::optional<TelemetryState>& state) {
  out << "\norv Telemetry\n\n";
  if (state) {
    out << "  Status:     " << (state->OptedIn ? "Enabled" : "Disabled") << "\n";
    out << "  Install ID: " << state->InstallID << "  (anonymous, not linked to any account)\n";
    // A zero or negative time is left off the screen; zero is also the default when the field was
    // absent.
    if (state->PromptedAt > 0) out << "  Configured: " << UTCDate(state->PromptedAt) << "\n";
    out << "  State file: " << TelemetryStatePath() << "\n";
  } else {
    out << "  Status:     Not yet configured (will prompt on first eval)\n";
    out << "  State file: " << TelemetryStatePath() << "\n";
  }
  out << "\n"
         "  What is sent (when enabled):\n"
         "    cli.command   \u2014 command name, duration, exit code, orv version, OS/arch\n"
         "    cli.eval      \u2014 allow/block/force/ask decision + tool capability type\n"
         "    cli.rule_match \u2014 rule ID, decision, tool type  (no input content)\n"
         "    cli.crash     \u2014 error message, orv version  (no stack trace or paths)\n"
         "\n"
         "  What is NEVER sent:\n"
         "    Tool input content, file paths, rule conditions, user identity\n"
         "\n"
         "  Commands:\n"
         "    orv telemetry --enable    Enable telemetry\n"
         "    orv telemetry --disable   Disable telemetry\n"
         "\n";
}

base::Status RunTelemetry(const TelemetryFlags& flags, std::ostream& out) {
  std::optional<TelemetryState> state = LoadTelemetryState();
  if (!flags.enable && !flags.disable) {
    PrintTelemetryStatus(out, state);
    return base::Ok();
  }
  std::string id;
  int64_t prompted_at = 0;
  // An existing record keeps its install id and first-choice time, so toggling never creates a new
  // id. Only the very first choice draws a fresh id and stamps the current time.
  if (state) {
    id = state->InstallID;
    prompted_at = state->PromptedAt;
  } else {
    id = NewTelemetryInstallID();
    prompted_at = base::UnixMillis(base::Now());
  }
  const bool enable = flags.enable;  // both flags: enable wins
  if (auto st = SaveTelemetryState(id, enable, prompted_at); !st) {
    return base::FailWrap(st.error(), "telemetry");
  }
  out << (enable ? "Telemetry enabled. Thank you for helping improve orv.\n"
                 : "Telemetry disabled. No usage data will be sent.\n");
  return base::Ok();
}

}  // namespace orv::config
