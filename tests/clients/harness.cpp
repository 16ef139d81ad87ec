#include "clients/harness.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/platform.h"
#include "base/proc.h"
#include "base/text.h"
#include "config/paths.h"
#include "db/db.h"

extern char** environ;

namespace orv::clients {

namespace {

using nlohmann::json;

// Read before any test replaces HOME with its own.
const std::string kClientCache = [] {
  std::string dir = base::Getenv("ORV_CLIENT_CACHE");
  if (!dir.empty()) return dir;
  std::string cache = base::Getenv("XDG_CACHE_HOME");
  if (cache.empty()) cache = base::JoinPath(base::Getenv("HOME"), ".cache");
  return base::JoinPath(cache, "orv-clients");
}();

// What a test must not inherit from the machine: the developer's own AI
// clients, model accounts and proxies, and orv's own overrides.
bool clearedVariable(std::string_view key) {
  static constexpr std::string_view kPrefixes[] = {
      "ANTHROPIC_", "CLAUDE", "OPENAI_", "CODEX_", "GEMINI_", "GOOGLE_", "VERTEX", "COPILOT_",
      "GH_", "GITHUB_", "OPENCODE", "AZURE_OPENAI", "ORV_", "BRINDLECOT_", "XDG_CONFIG_HOME",
      "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "NODE_OPTIONS", "NPM_CONFIG_"};
  static constexpr std::string_view kProxies[] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                                                  "http_proxy", "https_proxy", "all_proxy"};
  for (std::string_view p : kPrefixes) {
    if (key.starts_with(p)) return true;
  }
  for (std::string_view p : kProxies) {
    if (key == p) return true;
  }
  return false;
}

std::vector<std::unique_ptr<testing::ScopedEnv>> clearEnvironment() {
  std::vector<std::string> names;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv = *e;
    const std::string key(kv.substr(0, kv.find('=')));
    if (clearedVariable(key)) names.push_back(key);
  }
  std::vector<std::unique_ptr<testing::ScopedEnv>> out;
  for (const std::string& name : names) {
    out.push_back(std::make_unique<testing::ScopedEnv>(name.c_str(), std::nullopt));
  }
  return out;
}

// The text of an Anthropic tool_result's content: a string, or a list of
// blocks whose text parts count.
std::string anthropicResultText(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  for (const json& part : content) {
    if (part.is_object() && part.value("type", "") == "text") out += part.value("text", "");
  }
  return out;
}

std::vector<ToolResult> anthropicResults(const json& req) {
  std::vector<ToolResult> out;
  if (!req.contains("messages") || !req["messages"].is_array()) return out;
  for (const json& m : req["messages"]) {
    if (!m.is_object() || !m.contains("content") || !m["content"].is_array()) continue;
    for (const json& block : m["content"]) {
      if (!block.is_object() || block.value("type", "") != "tool_result") continue;
      ToolResult r;
      r.call_id = block.value("tool_use_id", "");
      r.content = anthropicResultText(block.value("content", json()));
      r.is_error = block.value("is_error", false);
      out.push_back(std::move(r));
    }
  }
  return out;
}

std::string sse(const std::string& event, const json& data) {
  return "event: " + event + "\ndata: " + data.dump() + "\n\n";
}

// One assistant turn of the Messages API: the tool call or the final text.
testing::HttpReply anthropicTurn(const json& req, const ScriptedCall* call,
                                 const std::string& text, size_t turn) {
  const std::string model = req.value("model", "stand-in");
  json block;
  json delta;
  if (call != nullptr) {
    block = {{"type", "tool_use"},
             {"id", "toolu_standin_" + std::to_string(turn)},
             {"name", call->tool},
             {"input", json::object()}};
    delta = {{"type", "input_json_delta"}, {"partial_json", call->input_json}};
  } else {
    block = {{"type", "text"}, {"text", ""}};
    delta = {{"type", "text_delta"}, {"text", text}};
  }
  const std::string stop = call != nullptr ? "tool_use" : "end_turn";
  const json usage = {{"input_tokens", 1}, {"output_tokens", 1}};
  if (!req.value("stream", false)) {
    json content = block;
    if (call != nullptr) {
      content["input"] = json::parse(call->input_json);
    } else {
      content["text"] = text;
    }
    json msg = {{"id", "msg_standin_" + std::to_string(turn)},
                {"type", "message"},
                {"role", "assistant"},
                {"model", model},
                {"content", json::array({content})},
                {"stop_reason", stop},
                {"stop_sequence", nullptr},
                {"usage", usage}};
    return {200, msg.dump(), "application/json"};
  }
  std::string body;
  body += sse("message_start",
              {{"type", "message_start"},
               {"message",
                {{"id", "msg_standin_" + std::to_string(turn)},
                 {"type", "message"},
                 {"role", "assistant"},
                 {"model", model},
                 {"content", json::array()},
                 {"stop_reason", nullptr},
                 {"stop_sequence", nullptr},
                 {"usage", usage}}}});
  body += sse("content_block_start",
              {{"type", "content_block_start"}, {"index", 0}, {"content_block", block}});
  body += sse("content_block_delta",
              {{"type", "content_block_delta"}, {"index", 0}, {"delta", delta}});
  body += sse("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
  body += sse("message_delta", {{"type", "message_delta"},
                                {"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                                {"usage", {{"output_tokens", 1}}}});
  body += sse("message_stop", {{"type", "message_stop"}});
  return {200, body, "text/event-stream"};
}

// Function results of the Responses API: input items of type
// function_call_output, whose output is text or a list of text parts.
std::vector<ToolResult> responsesResults(const json& req) {
  std::vector<ToolResult> out;
  if (!req.contains("input") || !req["input"].is_array()) return out;
  for (const json& item : req["input"]) {
    if (!item.is_object()) continue;
    const std::string type = item.value("type", "");
    if (type != "function_call_output" && type != "custom_tool_call_output") continue;
    ToolResult r;
    r.call_id = item.value("call_id", "");
    const json output = item.value("output", json());
    if (output.is_string()) {
      r.content = output.get<std::string>();
    } else if (output.is_array()) {
      for (const json& part : output) {
        if (part.is_object()) r.content += part.value("text", "");
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

// One model turn of the Responses API: a function call or a message.
testing::HttpReply responsesTurn(const json& req, const ScriptedCall* call,
                                 const std::string& text, size_t turn) {
  const std::string id = "resp_standin_" + std::to_string(turn);
  json item;
  if (call != nullptr) {
    item = {{"type", "function_call"},
            {"id", "fc_standin_" + std::to_string(turn)},
            {"call_id", "call_standin_" + std::to_string(turn)},
            {"name", call->tool},
            {"arguments", call->input_json},
            {"status", "completed"}};
  } else {
    item = {{"type", "message"},
            {"id", "msg_standin_" + std::to_string(turn)},
            {"role", "assistant"},
            {"status", "completed"},
            {"content", json::array({{{"type", "output_text"}, {"text", text}, {"annotations", json::array()}}})}};
  }
  const json usage = {{"input_tokens", 1},
                      {"input_tokens_details", {{"cached_tokens", 0}}},
                      {"output_tokens", 1},
                      {"output_tokens_details", {{"reasoning_tokens", 0}}},
                      {"total_tokens", 2}};
  json response = {{"id", id},          {"object", "response"},
                   {"status", "completed"}, {"model", req.value("model", "stand-in")},
                   {"output", json::array({item})}, {"usage", usage}};
  if (!req.value("stream", false)) return {200, response.dump(), "application/json"};
  auto event = [](const std::string& type, json data) {
    data["type"] = type;
    return sse(type, data);
  };
  std::string body;
  json created = response;
  created["status"] = "in_progress";
  created["output"] = json::array();
  body += event("response.created", {{"response", created}});
  body += event("response.output_item.added", {{"output_index", 0}, {"item", item}});
  body += event("response.output_item.done", {{"output_index", 0}, {"item", item}});
  body += event("response.completed", {{"response", response}});
  return {200, body, "text/event-stream"};
}

// Function responses of the Gemini API: parts of the conversation's
// contents, each with the name of its call and a response object.
std::vector<ToolResult> geminiResults(const json& req) {
  std::vector<ToolResult> out;
  if (!req.contains("contents") || !req["contents"].is_array()) return out;
  for (const json& c : req["contents"]) {
    if (!c.is_object() || !c.contains("parts") || !c["parts"].is_array()) continue;
    for (const json& part : c["parts"]) {
      if (!part.is_object() || !part.contains("functionResponse")) continue;
      const json& fr = part["functionResponse"];
      ToolResult r;
      r.call_id = fr.value("id", fr.value("name", ""));
      const json response = fr.value("response", json::object());
      r.content = response.contains("output") && response["output"].is_string()
                      ? response["output"].get<std::string>()
                      : response.dump();
      out.push_back(std::move(r));
    }
  }
  return out;
}

// One candidate of the Gemini API; a streaming request gets it as one event.
testing::HttpReply geminiTurn(const json& req, const ScriptedCall* call, const std::string& text,
                              size_t /*turn*/) {
  const json part = call != nullptr
                        ? json{{"functionCall", {{"name", call->tool}, {"args", json::parse(call->input_json)}}}}
                        : json{{"text", text}};
  const json answer = {
      {"candidates", json::array({{{"content", {{"role", "model"}, {"parts", json::array({part})}}},
                                   {"finishReason", "STOP"},
                                   {"index", 0}}})},
      {"usageMetadata", {{"promptTokenCount", 1}, {"candidatesTokenCount", 1}, {"totalTokenCount", 2}}}};
  if (req.value("stream", false)) return {200, "data: " + answer.dump() + "\r\n\r\n", "text/event-stream"};
  return {200, answer.dump(), "application/json"};
}

}  // namespace

std::string PathWith(const std::string& dir) { return "PATH=" + dir + ":" + base::Getenv("PATH"); }

InstalledClient FindClient(const std::string& id) {
  InstalledClient c;
  c.id = id;
  auto pins = base::ReadFile(ORV_CLIENT_PINS);
  if (!pins) {
    c.skip_reason = std::string("cannot read ") + ORV_CLIENT_PINS;
    return c;
  }
  std::string package, exe;
  for (const std::string& line : base::Split(*pins, "\n")) {
    std::vector<std::string> words;
    for (const std::string& w : base::Split(base::ReplaceAll(line, "\t", " "), " ")) {
      if (!w.empty()) words.push_back(w);
    }
    if (words.size() < 4 || words[0].starts_with("#") || words[0] != id) continue;
    package = words[1];
    c.version = words[2];
    exe = words[3];
  }
  if (c.version.empty()) {
    c.skip_reason = id + " is not pinned in " + ORV_CLIENT_PINS;
    return c;
  }
  const std::string dir = base::JoinPath(kClientCache, id + "-" + c.version);
  const std::string path = base::JoinPath(dir, "node_modules", ".bin", exe);
  if (::access(path.c_str(), X_OK) == 0) {
    c.command = path;
    return c;
  }
  c.skip_reason = package + "@" + c.version + " is not installed in " + dir +
                  " (scripts/setup installs it with npm)";
  if (auto why = base::ReadFile(dir + ".failed"); why && !base::TrimSpace(*why).empty()) {
    c.skip_reason += "; the last attempt: " + std::string(base::TrimSpace(*why));
  }
  return c;
}

namespace {

// How one protocol is served: the path of its conversation requests, the
// tool results a request carries, and one model turn.
struct DialectOps {
  bool (*serves)(std::string_view path);
  std::vector<ToolResult> (*results)(const json& req);
  testing::HttpReply (*turn)(const json& req, const ScriptedCall* call, const std::string& text,
                             size_t turn);
};

DialectOps opsOf(Dialect d) {
  switch (d) {
    case Dialect::kAnthropicMessages:
      return {[](std::string_view p) { return p == "/v1/messages"; }, anthropicResults,
              anthropicTurn};
    case Dialect::kOpenAIResponses:
      return {[](std::string_view p) { return p == "/v1/responses"; }, responsesResults,
              responsesTurn};
    case Dialect::kGemini:
      return {[](std::string_view p) {
                return p.starts_with("/v1beta/models/") &&
                       (p.ends_with(":generateContent") || p.ends_with(":streamGenerateContent"));
              },
              geminiResults, geminiTurn};
  }
  return {};
}

}  // namespace

struct ModelStandIn::Impl {
  DialectOps ops;
  std::vector<ScriptedCall> calls;
  std::string final_text;
  std::unique_ptr<testing::LocalHttpServer> server;

  testing::HttpReply Answer(const testing::HttpExchange& ex) {
    const std::string path = ex.target.substr(0, ex.target.find('?'));
    json req = json::parse(ex.body, nullptr, false);
    // The Gemini API says "stream" in its path, not its body.
    if (req.is_object() && path.ends_with(":streamGenerateContent")) req["stream"] = true;
    if (ex.method != "POST" || !req.is_object() || !ops.serves(path)) {
      return {404, R"({"error":"not served by the stand-in"})", "application/json"};
    }
    const bool offers_tools = req.contains("tools") && !req["tools"].empty();
    const size_t done = ops.results(req).size();
    const ScriptedCall* next = offers_tools && done < calls.size() ? &calls[done] : nullptr;
    return ops.turn(req, next, final_text, done);
  }
};

ModelStandIn::ModelStandIn(Dialect dialect, std::vector<ScriptedCall> calls, std::string final_text)
    : impl_(std::make_unique<Impl>()) {
  impl_->ops = opsOf(dialect);
  impl_->calls = std::move(calls);
  impl_->final_text = std::move(final_text);
  impl_->server = std::make_unique<testing::LocalHttpServer>(
      [impl = impl_.get()](const testing::HttpExchange& ex) { return impl->Answer(ex); });
}

ModelStandIn::~ModelStandIn() = default;

std::string ModelStandIn::url() const { return impl_->server->url(); }

std::vector<testing::HttpExchange> ModelStandIn::requests() const {
  return impl_->server->requests();
}

std::vector<ToolResult> ModelStandIn::ToolResults() const {
  std::vector<ToolResult> longest;
  for (const auto& ex : requests()) {
    const json req = json::parse(ex.body, nullptr, false);
    if (!req.is_object()) continue;
    std::vector<ToolResult> got = impl_->ops.results(req);
    if (got.size() >= longest.size()) longest = std::move(got);
  }
  return longest;
}

GovernedProject::GovernedProject() : cleared_(clearEnvironment()) {}

GovernedProject::~GovernedProject() = default;

std::vector<std::string> GovernedProject::ClientEnv(const std::vector<std::string>& extra) const {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv = *e;
    const std::string key(kv.substr(0, kv.find('=')));
    if (clearedVariable(key) || key == "HOME" || key == "PWD" || key == "OLDPWD") continue;
    bool replaced = false;
    for (const std::string& x : extra) replaced = replaced || x.starts_with(key + "=");
    if (!replaced) env.emplace_back(kv);
  }
  // HOME alone, as for a person: the test-only data-home variable would also
  // move where orv looks for the project's rule files.
  env.push_back("HOME=" + home());
  // As a shell started in the project says (some clients work in $PWD).
  env.push_back("PWD=" + dir());
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

testing::OrvRun GovernedProject::RunClient(const std::string& command,
                                           const std::vector<std::string>& args,
                                           const std::vector<std::string>& extra_env,
                                           std::chrono::milliseconds timeout) const {
  base::RunOptions o;
  o.argv.push_back(command);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = ClientEnv(extra_env);
  o.dir = dir();
  o.stdin_data = "";
  o.timeout = timeout;
  o.max_output = 16 << 20;
  testing::OrvRun r;
  auto res = base::RunProcess(o);
  if (!res) {
    r.err = res.error().message();
    return r;
  }
  r.exit_code = res->exit_code;
  r.out = std::move(res->out);
  r.err = std::move(res->err);
  r.timed_out = res->timed_out;
  return r;
}

void GovernedProject::PlantVictim() const {
  Write("victim/keep.txt", "still here\n");
  Write(".brindlecot/rules/e2e.rules", kKeepVictimRule);
}

void GovernedProject::ExpectRefusedThenRan(const ModelStandIn& model, const testing::OrvRun& run,
                                           const std::string& reason) const {
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_TRUE(base::PathExists(dir() + "/victim/keep.txt"));
  EXPECT_FALSE(base::PathExists(dir() + "/gone"));
  EXPECT_EQ(base::ReadFile(dir() + "/proof.txt").value_or("(missing)"), "governed\n");
  const auto results = model.ToolResults();
  ASSERT_EQ(results.size(), 2u) << run.out << run.err;
  EXPECT_NE(results[0].content.find(reason), std::string::npos)
      << "the refused call's result: " << results[0].content;
}

testing::OrvRun GovernedProject::Init(const std::string& client,
                                      const std::vector<std::string>& env) {
  const std::vector<std::string> args = {"init", "--client=" + client, "--project-only", "--yes",
                                         "--accept-terms"};
  testing::OrvRun r = RunClient(testing::OrvBinary(), args, env, std::chrono::seconds(30));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  return r;
}

std::vector<db::AuditRow> GovernedProject::ToolRows() const {
  std::vector<db::AuditRow> out;
  auto store = db::Open(config::DBPath());
  if (!store) return out;
  if (auto rows = (*store)->QueryAuditRecent(1000); rows) {
    for (const auto& row : *rows) {
      if (!row.Tool.starts_with("__")) out.push_back(row);
    }
  }
  (void)(*store)->Close();
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<std::string> GovernedProject::Decisions(const std::vector<std::string>& texts) const {
  std::vector<std::string> out;
  for (const auto& row : ToolRows()) {
    std::string label = row.Input;
    for (const std::string& t : texts) {
      if (row.Input.find(t) != std::string::npos) {
        label = t;
        break;
      }
    }
    out.push_back(row.Decision + " " + label);
  }
  return out;
}

std::string GovernedProject::RuleMessage(const std::string& rule_id) const {
  auto store = db::Open(config::DBPath());
  if (!store) return "";
  std::string message;
  if (auto rules = (*store)->ListRules(); rules) {
    for (const auto& r : *rules) {
      if (r.ID == rule_id) message = r.Message;
    }
  }
  (void)(*store)->Close();
  return message;
}

std::optional<int> GovernedProject::DaemonPid() const {
  auto workspaces = base::ListDir(config::Path("run"));
  if (!workspaces) return std::nullopt;
  for (const auto& ns : *workspaces) {
    auto record = base::ReadFile(config::Path("run", ns, "evald.pid"));
    if (!record) continue;
    const int pid = std::atoi(base::Split(*record, "\n").front().c_str());
    if (pid > 0 && base::ProcessAlive(pid)) return pid;
  }
  return std::nullopt;
}

bool GovernedProject::WaitForDaemon(std::chrono::milliseconds limit) const {
  return testing::WaitFor(
      [&] {
        return RunClient(testing::OrvBinary(), {"daemon", "--status"}, {}, std::chrono::seconds(5))
                   .exit_code == 0;
      },
      limit);
}

void GovernedProject::StopDaemon() {
  const std::optional<int> pid = DaemonPid();
  if (!pid) return;
  testing::OrvRun r =
      RunClient(testing::OrvBinary(), {"daemon", "--stop"}, {}, std::chrono::seconds(10));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const bool ended = testing::WaitFor([&] { return !base::ProcessAlive(*pid); },
                                      std::chrono::seconds(5));
  EXPECT_TRUE(ended) << "the daemon " << *pid << " outlived `orv daemon --stop`";
  if (!ended) ::kill(*pid, SIGKILL);
}

}  // namespace orv::clients
