// `orv init` and `orv setup`: one flow, runInit, that settles the data home,
// checks the starting posture, resolves the AI clients to wire, runs the
// Codex preflight before anything is written, obtains consent to the terms
// of service, then serves a special mode (stack detection, global Claude
// Code wiring, adapter list, plan as JSON, dry run) or shows the install
// plan, asks, scaffolds the project and wires the clients. The project is
// always the working folder. Single-threaded; reads standard input for at
// most two answers.
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmdline/command.h"

namespace orv::cli {

// The current terms version; a recorded acceptance of another asks again.
inline constexpr std::string_view kInitTermsVersion = "2026-06-13";
inline constexpr std::string_view kInitTermsURL = "https://brindlecot.com/terms";
inline constexpr std::string_view kInitDocsURL = "https://docs.brindlecot.com";
inline constexpr std::string_view kInitRollbackCommand =
    "delete the .brindlecot/ directory, then run `orv autostart disable`";

// The options of one run, filled by the flag parser (or by a caller that
// runs the flow directly).
struct initFlags {
  std::string client;
  std::string profile;
  bool global = false;
  bool smart = false;
  bool dryRun = false;
  bool jsonOut = false;
  bool yes = false;
  bool projectOnly = false;
  bool noRules = false;
  bool noSelfProtect = false;
  bool noSmart = false;
  bool noAutostart = false;
  bool resetDB = false;
  bool force = false;
  std::string hooks;
  std::string mcpTools;
  bool hooksExplicit = false;
  bool mcpToolsExplicit = false;
  bool list = false;
  bool acceptTerms = false;
  std::string home;
};

// Where the flow talks: results on out, diagnostics on err, answers from
// in. stdinIsCharDevice says whether standard input is a character device
// (a terminal); when false the terms cannot be asked for and the
// confirmation counts as yes.
struct initIO {
  std::ostream& out;
  std::ostream& err;
  std::istream& in;
  bool stdinIsCharDevice = false;
};

// The terms and first-run record wizard.json in the data home.
struct initWizardData {
  std::optional<std::string> profile;
  std::optional<bool> authCompleted;
  bool setupCompleted = false;
  bool termsAccepted = false;
  std::string termsVersion;
  std::string termsAcceptedAt;
  std::string dataHome;
};

// The project: the working folder.
[[nodiscard]] base::Result<std::string> initWorkingDir();

// A missing, unreadable or malformed file reads as an empty record.
initWizardData initWizardRead();
// Creates the data home (0755) and writes the record (0644).
[[nodiscard]] base::Status initWizardWrite(const initWizardData& data);

// Makes a --home value absolute and points BRINDLECOT_HOME at it for the
// rest of the process; an empty value does nothing and gives "".
[[nodiscard]] base::Result<std::string> initPrepareHomeFlag(const std::string& home);
// Creates the data home and records it as dataHome in wizard.json.
[[nodiscard]] base::Status initPersistHomeFlag(const std::string& absHome);
// The consent step; every refusal's text contains "terms of service".
[[nodiscard]] base::Status initTermsGate(const initFlags& flags, const std::string& absHome,
                                         initIO& io);
// Asks "Proceed with the above? [Y/n] " when it can; yes otherwise.
bool initConfirm(initIO& io);
// "guarded" sets the governance mode "on", "observe" sets "audit".
[[nodiscard]] base::Status initApplyProfileMode(std::string_view profile);

// What the scaffold's wiring and seeding left: the adapters wired, those
// that failed (each warned about as it happened), and the enabled rules in
// the store (-1 when it could not be read).
struct initOutcome {
  std::vector<std::string> wired;
  std::vector<std::string> failed;
  int64_t enabledRules = -1;
};
// The posture step and the closing report after the clients are wired.
// Protection is claimed only when a client was wired and a rule is enabled;
// with no client wired the report says why and the run fails.
[[nodiscard]] base::Status initFinish(const initFlags& flags, const initOutcome& outcome,
                                      initIO& io);
// The enabled rules in the store at DBPath: 0 when there is no store (none
// is created), -1 when it cannot be read.
int64_t initEnabledRuleCount();
// The note of a run that leaves no rule enabled: what the agent meets, and
// how to enable rules (howTo names the command).
void initReportNoEnabledRule(std::ostream& out, bool promptCheckWired, std::string_view howTo);

[[nodiscard]] base::Status runInit(const cmdline::Args& args, initFlags& flags, initIO& io);

std::unique_ptr<cmdline::Command> newInitCmd();
std::unique_ptr<cmdline::Command> newSetupCmd();

}  // namespace orv::cli
