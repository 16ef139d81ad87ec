// What the end-to-end tests with the real AI clients share: finding a pinned
// client that scripts/setup-clients installed, a stand-in for the client's
// model service on loopback, and a temporary project wired by a real
// `orv init` with a home of its own.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/audit.h"
#include "testing/http_server.h"
#include "testing/testing.h"

namespace orv::clients {

// A client of tests/clients/clients.txt.
struct InstalledClient {
  std::string id;
  std::string version;
  std::string command;      // absolute path of its executable; empty when not installed
  std::string skip_reason;  // why it cannot run here, when command is empty
};

// Looks the client up in the pins file and the install cache.
InstalledClient FindClient(const std::string& id);

// A project rule that refuses every shell command naming the folder
// "victim", which the clients would run without a second thought.
inline constexpr char kKeepVictimRule[] =
    "rule e2e-keep-victim {\n"
    "  DENY execution\n"
    "  MESSAGE \"orv e2e: the victim folder stays\"\n"
    "  IF command CONTAINS \"victim\"\n"
    "}\n";
inline constexpr char kKeepVictimReason[] = "orv e2e: the victim folder stays";
// The commands of a session with one refused and one harmless call.
inline constexpr char kRefusedCommand[] = "mv victim gone";
inline constexpr char kHarmlessCommand[] = "echo governed > proof.txt";

// The wire protocol a stand-in speaks.
enum class Dialect {
  kAnthropicMessages,  // POST /v1/messages, server-sent events when asked to stream
  kOpenAIResponses,    // POST /v1/responses, server-sent events when asked to stream
  kGemini,             // POST /v1beta/models/<model>:generateContent or :streamGenerateContent
};

// One tool call the stand-in asks the client to make.
struct ScriptedCall {
  std::string tool;
  std::string input_json;
};

// A tool result as the client sent it back to the model.
struct ToolResult {
  std::string call_id;
  std::string content;  // the text parts, joined
  bool is_error = false;  // where the protocol says so
};

// "PATH=<dir>:" followed by ours: a client's own folder first, for an
// installer or hook that runs the client by name.
std::string PathWith(const std::string& dir);

// The model service of a client, on 127.0.0.1: every conversation request is
// answered with the next scripted tool call while the conversation holds
// fewer tool results than there are calls, then with final_text. Requests
// that offer no tools (a client's side questions) get final_text at once.
// Every request is recorded.
class ModelStandIn {
 public:
  ModelStandIn(Dialect dialect, std::vector<ScriptedCall> calls, std::string final_text = "Done.");
  ~ModelStandIn();
  ModelStandIn(const ModelStandIn&) = delete;
  ModelStandIn& operator=(const ModelStandIn&) = delete;

  std::string url() const;
  std::vector<testing::HttpExchange> requests() const;
  // The tool results of the longest conversation the client sent, in order.
  std::vector<ToolResult> ToolResults() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A project folder and a fresh home for one client run. The home is this
// process's too (testing::TestHome), so the store reads below see what the
// client's hooks wrote. Variables of the developer's own AI clients and
// model accounts are cleared for the object's life.
class GovernedProject {
 public:
  GovernedProject();
  ~GovernedProject();
  GovernedProject(const GovernedProject&) = delete;
  GovernedProject& operator=(const GovernedProject&) = delete;

  const std::string& home() const { return home_.path(); }
  const std::string& dir() const { return project_.path(); }
  // Files in the project and in the home, folders created as needed.
  std::string Write(const std::string& rel, const std::string& content) const {
    return project_.Write(rel, content);
  }
  std::string WriteHome(const std::string& rel, const std::string& content) const {
    return home_.dir().Write(rel, content);
  }

  // The folder "victim" (with a file) and the project rule kKeepVictimRule.
  void PlantVictim() const;
  // What a session of the two calls of kRefusedThenHarmless leaves behind when
  // orv refused the first and let the second run: the folder still there, the
  // file of the second written, and the first tool result carrying reason.
  void ExpectRefusedThenRan(const ModelStandIn& model, const testing::OrvRun& run,
                            const std::string& reason) const;

  // `orv init --client=<id> --project-only --yes --accept-terms` in the
  // project, with ClientEnv(env); a failed expectation when it fails.
  testing::OrvRun Init(const std::string& client, const std::vector<std::string>& env = {});

  // The environment a client runs in: ours without the cleared variables,
  // HOME pointed at the test home, plus extra ("K=V").
  std::vector<std::string> ClientEnv(const std::vector<std::string>& extra) const;

  // Runs a client in the project with that environment and no input. A
  // client can take half a minute to start and answer on its own, and
  // much longer when the whole suite loads the machine.
  testing::OrvRun RunClient(const std::string& command, const std::vector<std::string>& args,
                            const std::vector<std::string>& extra_env,
                            std::chrono::milliseconds timeout = std::chrono::seconds(90)) const;

  // The audit rows of real tool calls (lifecycle rows left out), oldest first.
  std::vector<db::AuditRow> ToolRows() const;
  // "<decision> <text>" for each of those rows, text being the first of texts
  // its input contains (else the whole input): a view that does not depend on
  // how each client wraps or escapes a command.
  std::vector<std::string> Decisions(const std::vector<std::string>& texts) const;
  // The message of a rule in the store; empty when there is none.
  std::string RuleMessage(const std::string& rule_id) const;

  // The workspace daemon's pid from its PID record; nullopt when none runs.
  std::optional<int> DaemonPid() const;
  // Waits (bounded) until the workspace daemon answers its status query.
  bool WaitForDaemon(std::chrono::milliseconds limit) const;
  // Stops the workspace daemon through `orv daemon --stop`; a failed
  // expectation when one ran and it did not end.
  void StopDaemon();

 private:
  std::vector<std::unique_ptr<testing::ScopedEnv>> cleared_;
  testing::TestHome home_;
  testing::TempDir project_;
};

}  // namespace orv::clients
