// The four event hooks of a session's course: `orv hook pre-compact`
// (PreCompact), `session-end` (SessionEnd), `stop` (Stop) and
// `subagent-stop` (SubagentStop). Each records its event as a "__session"
// audit row and tells the dashboard at once, so its live views need not wait
// for the audit backfill. One road, four names: they share this file.
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/time.h"
#include "cli/hook/lifecycle.h"

namespace orv::cli {

namespace {

// One hook's command text and its event name. use is the subcommand and event is the value written
// into the audit row and the dashboard notice. The two differ for pre-compact ("compact") and
// session-end ("end").
struct EventCommand {
  const char* use;
  const char* event;
  const char* short_help;
  const char* long_help;
};

constexpr EventCommand kPreCompact = {
    "pre-compact", "compact", "PreCompact — record session compact event (best-effort, exits 0)",
    "PreCompact lifecycle hook. Reads {session_id, transcript_path} from stdin, writes a __session "
    "audit row (event='compact'), and notifies the dashboard so it updates without waiting for "
    "backfill. Always exits 0."};
constexpr EventCommand kSessionEnd = {
    "session-end", "end", "SessionEnd — record session end event (best-effort, exits 0)",
    "SessionEnd lifecycle hook. Reads {session_id, transcript_path} from stdin, writes a __session "
    "audit row (event='end'), and notifies the dashboard. Always exits 0."};
constexpr EventCommand kStop = {
    "stop", "stop", "Stop — record session stop event (best-effort, exits 0)",
    "Stop lifecycle hook. Reads {session_id, transcript_path} from stdin, writes a __session audit "
    "row (event='stop'), and notifies the dashboard. Always exits 0."};
constexpr EventCommand kSubagentStop = {
    "subagent-stop", "subagent-stop", "SubagentStop — record subagent stop event (best-effort, exits 0)",
    "SubagentStop lifecycle hook. Reads {session_id, transcript_path} from stdin, writes a "
    "__session audit row (event='subagent-stop'), and notifies the dashboard. Always exits 0."};

// Builds one hook command from c. The event name is copied into a std::string that the run lambda
// captures by value. Each run reads all of standard input and the current directory and hands both
// to lifecycleRunLifecycleHook. exit is passed on to lifecycleCommand unchanged.
std::unique_ptr<cmdline::Command> newEventCmd(const EventCommand& c, lifecycleExitFunc exit) {
  const std::string event = c.event;
  return detail::lifecycleCommand(
      {.use = c.use, .short_help = c.short_help, .long_help = c.long_help},
      /*ensure_client=*/true,
      [event](cmdline::Command& cmd) {
        return lifecycleRunLifecycleHook(event, detail::lifecycleReadAll(cmd.InOrStdin()),
                                         base::CurrentDir());
      },
      std::move(exit));
}

}  // namespace

// Always returns 0, because the results of the audit write and the dashboard post are never
// checked. If the input fails to parse or is not a JSON object, session_id and transcript stay
// empty and the row and notice still go out. Both snake_case and camelCase keys are read. For
// example, input {"sessionId":"s1"} with event "stop" writes the row {"cwd":cwd,"event":"stop"}
// under session s1.
int lifecycleRunLifecycleHook(std::string_view event, std::string_view input,
                              const std::string& cwd) {
  std::string session_id, transcript;
  if (auto doc = base::json::ParseSorted(input); doc && doc->is_object()) {
    session_id = lifecycleStrField(*doc, {"session_id", "sessionId"});
    transcript = lifecycleStrField(*doc, {"transcript_path", "transcriptPath"});
  }
  base::json::Json row = {{"cwd", cwd}, {"event", std::string(event)}};
  // transcript_path is left out, rather than written empty, when the input gave none.
  if (!transcript.empty()) row["transcript_path"] = transcript;
  lifecycleWriteAuditRow(base::json::Write(row), session_id);
  // The notice carries the event, the session and the current time in Unix milliseconds, and waits
  // at most kLifecycleNoticeTimeout for the dashboard.
  lifecyclePostJSON(lifecycleDashboardURL() + "/api/notify-eval",
                    lifecycleNoticeJSON(event, session_id, base::UnixMillis(base::Now())),
                    kLifecycleNoticeTimeout);
  return 0;
}

// Each hook has two factories: one takes the exit function to use, and the other passes
// lifecycleProcessExit.
std::unique_ptr<cmdline::Command> newHookPreCompactCmd(lifecycleExitFunc exit) {
  return newEventCmd(kPreCompact, std::move(exit));
}
std::unique_ptr<cmdline::Command> newHookPreCompactCmd() {
  return newHookPreCompactCmd(lifecycleProcessExit);
}
std::unique_ptr<cmdline::Command> newHookSessionEndCmd(lifecycleExitFunc exit) {
  return newEventCmd(kSessionEnd, std::move(exit));
}
std::unique_ptr<cmdline::Command> newHookSessionEndCmd() {
  return newHookSessionEndCmd(lifecycleProcessExit);
}
std::unique_ptr<cmdline::Command> newHookStopCmd(lifecycleExitFunc exit) {
  return newEventCmd(kStop, std::move(exit));
}
std::unique_ptr<cmdline::Command> newHookStopCmd() { return newHookStopCmd(lifecycleProcessExit); }
std::unique_ptr<cmdline::Command> newHookSubagentStopCmd(lifecycleExitFunc exit) {
  return newEventCmd(kSubagentStop, std::move(exit));
}
std::unique_ptr<cmdline::Command> newHookSubagentStopCmd() {
  return newHookSubagentStopCmd(lifecycleProcessExit);
}

}  // namespace orv::cli
