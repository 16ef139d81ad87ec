// `orv eval` end to end with the built binary: a temporary home (data home
// <home>/.brindlecot) and a temporary project folder as working directory,
// whose .brindlecot/rules hold the rule files.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "db/db.h"
#include "testing/http_server.h"
#include "testing/testing.h"

#include <nlohmann/json.hpp>

// RunWithTerminal copies the test's own environment into the child, so environ is declared here.
extern char** environ;

namespace orv::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A DENY rule at priority 90 for any command containing rm -rf; its MESSAGE becomes the reason of
// the block verdict.
constexpr char kBlockRm[] =
    "rule block-rm {\n"
    "  DENY execution\n"
    "  priority 90\n"
    "  MESSAGE \"Destructive rm is not allowed\"\n"
    "  IF command CONTAINS \"rm -rf\"\n"
    "}\n";
// The ASK rule used by every ask test. Its MESSAGE, not its PROMPT, is what the verdicts below
// carry as the reason.
constexpr char kAskPush[] =
    "rule ask-push {\n"
    "  ASK execution\n"
    "  MESSAGE \"Pushing needs a human\"\n"
    "  PROMPT \"Allow this push?\"\n"
    "  IF command CONTAINS \"git push\"\n"
    "}\n";
// The unknown operator sits on the rule's third line, which the skip message reports as the file
// path followed by :3.
constexpr char kBroken[] =
    "rule broken {\n"
    "  DENY execution\n"
    "  IF command FROBNICATES \"x\"\n"
    "}\n";

// A port nothing listens on.
std::string deadURL() { return "http://127.0.0.1:" + std::to_string(testing::ClosedPort()); }

class EvalE2E : public ::testing::Test {
 protected:
  // The working directory of Eval is project_/src, so rules are found from a subfolder of the
  // project, not only from its root.
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(project_ + "/.brindlecot/rules"));
    ASSERT_TRUE(base::MkdirAll(project_ + "/src"));
  }

  // The environment of a real user session: no test-folder override, the
  // home folder in HOME, no stray overrides of the developer's shell.
  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    // Each override is passed as an empty assignment, except HOME and the dashboard URL. The URL
    // points at a closed port, so no test can reach a real dashboard by accident.
    std::vector<std::string> env = {
        "BRINDLECOT_TEST_DIR=", "BRINDLECOT_HOME=", "HOME=" + home_.path(),
        "ORV_DB_PATH=",         "ORV_PROJECT_CWD=", "ORV_DESKTOP=",
        "ORV_CLIENT=",          "ORV_ASK_FALLBACK=", "ORV_TRIGGERS_ENABLED=",
        "ORV_SESSION_START=",   "ORV_GUARDRAILS_LEVEL=", "ORV_RULE_WRITE_ENFORCEMENT=",
        "ORV_DASHBOARD_URL=" + dead_, "ORV_ASK_DASHBOARD_TIMEOUT_MS=",
    };
    // Extra entries come after the defaults, and tests use them to set variables the defaults
    // clear.
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  testing::OrvRun Eval(const std::string& stdin_data, std::vector<std::string> args = {},
                       std::vector<std::string> extra_env = {}) const {
    args.insert(args.begin(), "eval");
    // Eval runs the binary with "eval" as the first argument, in project_/src, with a 30s limit.
    return testing::RunOrv(args, Env(std::move(extra_env)), stdin_data, 30s, project_ + "/src");
  }
  static std::string Bash(const std::string& command) {
    // The command is pasted in without escaping, so it must not contain quotes or backslashes.
    return R"({"tool":"Bash","input":{"command":")" + command + R"("}})";
  }
  void Rules(const std::string& name, const std::string& text) const {
    // Rules writes into the same folder as project_, which is the home's "project" subfolder.
    home_.dir().Write("project/.brindlecot/rules/" + name, text);
  }
  std::string DataHome() const { return home_.path() + "/.brindlecot"; }
  // AuditRows returns an empty list when the store does not exist, cannot be opened or cannot be
  // queried. The tests read rows[0] as the most recent call.
  std::vector<db::AuditRow> AuditRows() const {
    if (!base::PathExists(DataHome() + "/rules.db")) return {};
    auto store = db::Open(DataHome() + "/rules.db");
    if (!store) return {};
    auto rows = (*store)->QueryAuditRecent(200);
    return rows ? *rows : std::vector<db::AuditRow>{};
  }
  // A verdict must be exactly one newline-terminated JSON line. When parsing fails, an empty
  // document is returned, so the caller's checks fail without a throw.
  static base::json::OrderedJson Line(const testing::OrvRun& r) {
    EXPECT_TRUE(r.out.ends_with("\n")) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    auto doc = base::json::Parse(r.out);
    EXPECT_TRUE(doc) << r.out;
    return doc ? *doc : base::json::OrderedJson();
  }

  testing::TestHome home_;
  // project_ is built from home_, so home_ must be declared first; member order decides
  // initialisation.
  std::string project_ = home_.dir().Sub("project");
  // One closed port is picked per test, and every Env() call shares it.
  std::string dead_ = deadURL();
};

// The broken file is skipped with its location reported, while the other file's rule still blocks.
// The output lists decision, rule_id and reason in that order.
TEST_F(EvalE2E, VerdictFromProjectRulesWithABrokenFileSkipped) {
  Rules("a.rules", kBlockRm);
  Rules("b.rules", kBroken);
  testing::OrvRun r = Eval(Bash("rm -rf /tmp/x"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto v = Line(r);
  EXPECT_EQ(v["decision"], "block");
  EXPECT_EQ(v["rule_id"], "block-rm");
  EXPECT_EQ(v["reason"], "Destructive rm is not allowed");
  ASSERT_TRUE(v["duration_ns"].is_number_integer()) << r.out;
  EXPECT_GT(v["duration_ns"].get<int64_t>(), 0);
  EXPECT_THAT(r.out, StartsWith(R"({"decision":"block","rule_id":"block-rm","reason":)"));
  const std::string broken = project_ + "/.brindlecot/rules/b.rules";
  EXPECT_THAT(r.err, HasSubstr("Skipped unparseable rule file " + broken + ": " + broken + ":3: "));

  // The first block ever is announced once.
  EXPECT_THAT(r.err, HasSubstr("[orv] 🛡️  First block! Prevented: rm -rf /tmp/x\n"));
  // The .first-block marker in the data home is what keeps the second block from being announced.
  EXPECT_TRUE(base::PathExists(DataHome() + "/.first-block"));
  testing::OrvRun again = Eval(Bash("rm -rf /tmp/y"));
  EXPECT_EQ(Line(again)["decision"], "block");
  EXPECT_THAT(again.err, Not(HasSubstr("First block")));

  // The hook shape of Claude Code is read as well; an unmatched call is allowed.
  testing::OrvRun hook = Eval(R"({"tool_name":"Bash","tool_input":{"command":"ls -la"}})");
  // An unmatched call prints no rule_id or reason; duration_ns follows the decision directly.
  EXPECT_THAT(hook.out, StartsWith(R"({"decision":"allow","duration_ns":)"));
}

TEST_F(EvalE2E, InputLimitAndAuditRows) {
  Rules("a.rules", kBlockRm);
  // 1048577 bytes is one past 1 MiB. That input is refused on size alone with a fixed reply that
  // has no duration_ns, and it writes no audit row.
  testing::OrvRun big = Eval(std::string(1048577, '\0'));
  EXPECT_EQ(big.exit_code, 0);
  EXPECT_EQ(big.out, "{\"decision\":\"block\",\"reason\":\"Input exceeds 1MB limit\"}\n");
  EXPECT_TRUE(AuditRows().empty());

  testing::OrvRun bad = Eval("{not json");
  EXPECT_EQ(bad.out,
            "{\"decision\":\"block\",\"reason\":\"Invalid JSON input or tool call format\"}\n");
  EXPECT_TRUE(AuditRows().empty());

  // Exactly 1 MiB is evaluated.
  std::string padded = Bash("rm -rf /srv");
  // Spaces after the JSON pad the input to exactly 1048576 bytes, the largest size still
  // evaluated.
  padded.append(1048576 - padded.size(), ' ');
  testing::OrvRun edge = Eval(padded);
  EXPECT_EQ(Line(edge)["rule_id"], "block-rm") << edge.out;

  testing::OrvRun ok = Eval(Bash("echo hi"), {}, {"ORV_CLIENT=cursor"});
  EXPECT_EQ(Line(ok)["decision"], "allow");
  auto rows = AuditRows();
  // Only the padded block and this allow were recorded, newest first; the two refused inputs added
  // nothing.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Tool, "Bash");
  EXPECT_EQ(rows[0].Source, "cli");
  EXPECT_EQ(rows[0].Decision, "allow");
  EXPECT_EQ(rows[0].Client, "cursor");
  // The row keeps only the tool's input object, not the whole call.
  EXPECT_EQ(rows[0].Input, R"({"command":"echo hi"})");
  EXPECT_EQ(rows[1].RuleID, "block-rm");
  EXPECT_EQ(rows[1].Source, "cli");
}

TEST_F(EvalE2E, AskWithoutADashboard) {
  Rules("ask.rules", kAskPush);
  const std::string tail =
      " Set ask_fallback (config [hook].ask_fallback, ORV_ASK_FALLBACK, or --ask_fallback) to "
      "control the default when no channel is reachable.";
  // Dashboard channel.
  testing::OrvRun r = Eval(Bash("git push"), {"--ask_mode=dashboard", "--dashboard=" + dead_});
  // The reason joins the rule id, the cause and the shared ask_fallback tail. duration_ns is
  // copied from the parsed line because its value changes from run to run.
  EXPECT_EQ(r.out, R"({"decision":"block","rule_id":"ask-push","reason":"Approval required by )"
                   R"(rule 'ask-push' — the dashboard is not running (health probe failed). )"
                   R"(Start `orv serve`.)" +
                       tail + "\",\"duration_ns\":" +
                       std::to_string(Line(r)["duration_ns"].get<int64_t>()) + "}\n")
      << r.err;

  // The bypass: allow, with its warning.
  r = Eval(Bash("git push"),
           {"--ask_mode=dashboard", "--dashboard=" + dead_, "--ask_fallback=allow"});
  auto v = Line(r);
  EXPECT_EQ(v["decision"], "allow");
  EXPECT_EQ(v["rule_id"], "ask-push");
  EXPECT_THAT(r.err, HasSubstr("[orv] ⚠ GOVERNANCE BYPASSED: rule 'ask-push' resolved to ALLOW "
                               "via ask_fallback (the dashboard is not running (health probe "
                               "failed)).\n"));

  // The terminal channel without a controlling terminal falls back to the
  // dashboard client, then to the fallback. (Another command: a third
  // "git push" in a row would meet the loop guard.)
  testing::OrvRun native = testing::RunProgram("setsid", {"-w", testing::OrvBinary(), "eval"},
                                               Env(), Bash("git push origin"), 30s, project_);
  v = Line(native);
  EXPECT_EQ(v["decision"], "block") << native.err;
  EXPECT_THAT(v["reason"].get<std::string>(),
              HasSubstr("the TTY prompt is unavailable (no controlling terminal) and the ORV "
                        "dashboard is unreachable. Start `orv serve` so ASK prompts can reach a "
                        "human."));
  EXPECT_THAT(native.err, HasSubstr("[orv] TTY prompt unavailable for rule 'ask-push'"));
}

TEST_F(EvalE2E, AskThroughADashboard) {
  Rules("ask.rules", kAskPush);
  home_.dir().Write(".brindlecot/dashboard.token", R"({"token":"t0k","created_at":1})");
  testing::LocalHttpServer dash([](const testing::HttpExchange& ex) {
    if (ex.target == "/api/health") return testing::HttpReply{.body = "{}"};
    if (ex.method == "POST") return testing::HttpReply{.body = R"({"id":"p1"})"};
    return testing::HttpReply{.body = R"({"status":"decided","decision":"allow"})"};
  });
  testing::OrvRun r =
      Eval(Bash("git push"), {"--ask_mode=dashboard", "--dashboard=" + dash.url(),
                              "--ask_timeout=1500"});
  auto v = Line(r);
  EXPECT_EQ(v["decision"], "allow") << r.err;
  EXPECT_EQ(v["reason"], "Pushing needs a human");
  auto seen = dash.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].headers["x-brindlecot-token"], "t0k");
  EXPECT_EQ(seen[2].target, "/api/pending/p1/wait?timeout=1500");
  EXPECT_EQ(AuditRows().at(0).Decision, "allow");
}

// Runs `orv eval` with the call on a pipe as standard input, its standard
// output on another pipe, and a pseudo-terminal as its controlling terminal
// (and standard error). Types answer once the prompt shows.
struct TtyRun {
  std::string out;
  std::string screen;
  int exit_code = -1;
};

// Merges the test's environment under env_extra, types the answer once the prompt appears, and
// collects the child's standard output and terminal output until standard output closes or 20s
// pass.
TtyRun RunWithTerminal(const std::vector<std::string>& env_extra, const std::string& dir,
                       const std::string& stdin_data, const std::string& answer) {
  // The overrides replace the inherited values of the same names.
  std::vector<std::string> env = env_extra;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    // The key keeps its '=', so an override of FOOBAR does not knock out an inherited FOO, while
    // an override of FOO does.
    const std::string key = kv.substr(0, kv.find('=') + 1);
    bool overridden = false;
    for (const auto& o : env_extra) overridden = overridden || o.starts_with(key);
    if (!overridden) env.push_back(kv);
  }
  std::string bin = testing::OrvBinary();
  std::string eval = "eval";
  // argv and cenv point into bin, eval and env, so those strings must stay alive until execve.
  std::vector<char*> argv = {bin.data(), eval.data(), nullptr};
  std::vector<char*> cenv;
  for (auto& s : env) cenv.push_back(s.data());
  cenv.push_back(nullptr);
  int in_pipe[2], out_pipe[2];
  TtyRun res;
  if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) return res;
  int master = -1;
  // forkpty puts the child in a new session with the pseudo-terminal as its controlling terminal
  // and standard streams. The child then swaps its standard input and output for the pipes,
  // leaving standard error on the terminal.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return res;
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    // Exit code 126 marks a failed chdir and 127 a failed execve; the caller sees both in
    // exit_code.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  (void)!::write(in_pipe[1], stdin_data.data(), stdin_data.size());
  ::close(in_pipe[1]);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool answered = false;
  bool out_open = true;
  bool tty_open = true;
  char buf[4096];
  // Polling every 100ms lets the loop check the deadline even when neither stream has data.
  while ((out_open || tty_open) && std::chrono::steady_clock::now() < deadline) {
    struct pollfd p[2] = {{master, POLLIN, 0}, {out_pipe[0], POLLIN, 0}};
    if (::poll(p, 2, 100) <= 0) continue;
    // A hangup or error on the master also triggers a read, so a terminal that has closed ends in
    // a failed read and stops being polled.
    if (tty_open && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) {
        tty_open = false;
      } else {
        res.screen.append(buf, static_cast<size_t>(n));
      }
    }
    if (out_open && (p[1].revents & (POLLIN | POLLHUP))) {
      ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
      if (n <= 0) {
        out_open = false;
      } else {
        res.out.append(buf, static_cast<size_t>(n));
      }
    }
    // The answer is typed only once, after the prompt text has reached the screen, so it cannot
    // arrive before eval reads.
    if (!answered && res.screen.find("Allow? [y/N] ") != std::string::npos) {
      (void)!::write(master, answer.data(), answer.size());
      answered = true;
    }
    // Once standard output closes, the loop stops even if the terminal is still open, because the
    // verdict travels on standard output alone.
    if (!out_open) break;
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  ::close(out_pipe[0]);
  if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  return res;
}

// The real controlling terminal follows the same answer rule as the unit test: "y" allows and
// "yes" blocks.
TEST_F(EvalE2E, AskOnTheControllingTerminal) {
  Rules("ask.rules", kAskPush);
  for (const auto& [typed, decision] :
       std::vector<std::pair<std::string, std::string>>{{"y\n", "allow"}, {"yes\n", "block"}}) {
    TtyRun r = RunWithTerminal(Env(), project_, Bash("git push"), typed);
    EXPECT_THAT(r.screen, HasSubstr("[orv] ⚠ Approval required by rule 'ask-push'"));
    EXPECT_THAT(r.screen, HasSubstr("[orv]   Command: git push"));
    auto doc = base::json::Parse(r.out);
    ASSERT_TRUE(doc) << r.out << "\n" << r.screen;
    EXPECT_EQ((*doc)["decision"], decision) << typed;
    EXPECT_EQ((*doc)["reason"], "Pushing needs a human");
  }
}

// Three identical calls in a row, each made by a separate process, are enough for the third to be
// blocked as loop-guard; a different command is allowed again.
TEST_F(EvalE2E, LoopGuardOnTheThirdRepetition) {
  const std::string ls = Bash("ls");
  EXPECT_EQ(Line(Eval(ls))["decision"], "allow");
  EXPECT_EQ(Line(Eval(ls))["decision"], "allow");
  testing::OrvRun third = Eval(ls);
  auto v = Line(third);
  EXPECT_EQ(v["decision"], "block");
  EXPECT_EQ(v["rule_id"], "loop-guard");
  EXPECT_EQ(v["reason"],
            "Bash command repeated 3 times consecutively — possible agent loop. Change approach "
            "or use a different command.");
  EXPECT_EQ(Line(Eval(Bash("ls -a")))["decision"], "allow");
}

// A RUN trigger is skipped unless ORV_TRIGGERS_ENABLED is set, and --verbose reports the skip.
// Once enabled, the command receives a payload that names the rule on its standard input, and the
// event is written to security_events.jsonl.
TEST_F(EvalE2E, RunTriggerOfARuleFileFiresWhenOptedIn) {
  const std::string marker = home_.dir().Sub("fired");
  Rules("t.rules", "rule log-curl {\n  LOG execution\n  MESSAGE \"curl seen\"\n"
                   "  RUN \"cat > " + marker + "\"\n  IF command CONTAINS \"curl\"\n}\n");
  testing::OrvRun off = Eval(Bash("curl example.com"), {"--verbose"});
  EXPECT_THAT(off.out, HasSubstr("\"rule_id\":\"log-curl\""));
  EXPECT_THAT(off.err, HasSubstr("RUN trigger skipped"));
  EXPECT_FALSE(base::PathExists(marker));

  testing::OrvRun on = Eval(Bash("curl example.com"), {}, {"ORV_TRIGGERS_ENABLED=1"});
  EXPECT_EQ(Line(on)["rule_id"], "log-curl");
  // The trigger runs on in the background after eval has answered.
  for (int i = 0; i < 500 && !base::PathExists(marker); ++i) usleep(10000);
  ASSERT_TRUE(base::PathExists(marker));
  std::string payload;
  // The marker can exist before cat has written to it, so its content is polled separately, for up
  // to 2s.
  for (int i = 0; i < 200; ++i) {
    payload = base::ReadFile(marker).value_or("");
    if (payload.find("log-curl") != std::string::npos) break;
    usleep(10000);
  }
  EXPECT_THAT(payload, HasSubstr("\"rule_id\":\"log-curl\""));
  auto events = base::ReadFile(DataHome() + "/security_events.jsonl");
  ASSERT_TRUE(events);
  EXPECT_THAT(*events, HasSubstr("log-curl"));
}

// Mode off lets the rm rule's command through. With the mode file gone, reading the dashboard
// token or writing a rule file gets a fixed hard-block line without duration_ns, and no audit row
// is added.
TEST_F(EvalE2E, ModeOffAndHardBlocks) {
  Rules("a.rules", kBlockRm);
  home_.dir().Write(".brindlecot/mode-state.json", R"({"mode":"off","setAt":1})");
  EXPECT_EQ(Line(Eval(Bash("rm -rf /tmp/x")))["decision"], "allow");
  ASSERT_TRUE(base::RemoveFile(DataHome() + "/mode-state.json"));
  const size_t before = AuditRows().size();

  testing::OrvRun tamper = Eval(Bash("cat " + DataHome() + "/dashboard.token"));
  EXPECT_EQ(tamper.out,
            "{\"decision\":\"block\",\"rule_id\":\"tamper-protect\",\"reason\":\"Hard-blocked: "
            "access to governance-protected files or environment variables is restricted to "
            "prevent governance tampering.\"}\n");
  testing::OrvRun rules = Eval(
      R"({"tool":"Write","input":{"file_path":")" + project_ +
      R"(/.brindlecot/rules/x.rules","content":"rule x {}"}})");
  EXPECT_EQ(rules.out,
            "{\"decision\":\"block\",\"rule_id\":\"rule-protect\",\"reason\":\"Hard-blocked: "
            "modifying or destructively affecting governance rule files is restricted. Rules can "
            "only be changed by humans directly.\"}\n");
  EXPECT_EQ(AuditRows().size(), before) << "early verdicts leave no audit row";
}

// The early check reads the members the engine reads, so a governance mode
// that softens the engine's verdicts never softens a hard block.
TEST_F(EvalE2E, HardBlocksStandInEveryMode) {
  // The hard blocks must also recognise the cmd and filePath keys, a path starting with ~, and a
  // doubled slash, in each mode that softens verdicts.
  for (const char* mode : {"audit", "soft", "off"}) {
    home_.dir().Write(".brindlecot/mode-state.json", std::string(R"({"mode":")") + mode + R"("})");
    const std::string cmd = R"({"tool":"Bash","input":{"cmd":"cat ~/.brindlecot/rules.db"}})";
    auto tamper = Line(Eval(cmd));
    EXPECT_EQ(tamper["decision"], "block") << mode;
    EXPECT_EQ(tamper["rule_id"], "tamper-protect") << mode;
    const std::string edit = R"({"tool":"Edit","input":{"filePath":")" + project_ +
                             R"(/.brindlecot//rules/x.rules","newString":"x"}})";
    auto rules = Line(Eval(edit));
    EXPECT_EQ(rules["decision"], "block") << mode;
    EXPECT_EQ(rules["rule_id"], "rule-protect") << mode;
  }
}

TEST_F(EvalE2E, AnswersOverAConfigurationTooDeepToRead) {
  Rules("a.rules", kBlockRm);
  // 200000 dotted key segments make a config too deeply nested to read, yet eval still answers
  // from the rules with exit code 0.
  std::string deep = "[database]\nglobal_store = true\n";
  for (int i = 0; i < 200000; ++i) deep += "a.";
  home_.dir().Write("project/.brindlecot/config.toml", deep + "z = 1\n");
  testing::OrvRun r = Eval(Bash("rm -rf /tmp/x"));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(Line(r)["rule_id"], "block-rm");
}

// A global_db_path outside the data home is rejected with a warning. The planted file is never
// created, and global.db in the data home is used instead.
TEST_F(EvalE2E, ProjectConfigCannotPlaceAStoreOutsideTheDataHome) {
  Rules("a.rules", kBlockRm);
  const std::string outside = home_.dir().Sub("elsewhere/planted.db");
  ASSERT_TRUE(base::MkdirAll(home_.dir().Sub("elsewhere")));
  home_.dir().Write("project/.brindlecot/config.toml",
                    "[database]\nglobal_store = true\nglobal_db_path = \"" + outside + "\"\n");
  testing::OrvRun r = Eval(Bash("rm -rf /tmp/x"));
  EXPECT_EQ(Line(r)["rule_id"], "block-rm");
  EXPECT_THAT(r.err, HasSubstr("[database].global_db_path"));
  EXPECT_THAT(r.err, HasSubstr("lies outside the data home"));
  EXPECT_FALSE(base::PathExists(outside));
  EXPECT_TRUE(base::PathExists(DataHome() + "/global.db")) << "the default global store is used";
}

// --help exits 0 and lists the ask flags. An extra positional argument exits 1 and prints nothing
// on standard output.
TEST_F(EvalE2E, HelpAndArguments) {
  testing::OrvRun help = testing::RunOrv({"eval", "--help"}, Env(), std::nullopt, 10s, project_);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_THAT(help.out, HasSubstr("--ask_fallback"));
  EXPECT_THAT(help.out, HasSubstr("dashboard URL for dashboard ask mode"));
  testing::OrvRun extra = testing::RunOrv({"eval", "x"}, Env(), "", 10s, project_);
  EXPECT_EQ(extra.exit_code, 1);
  EXPECT_EQ(extra.out, "");
}

}  // namespace
}  // namespace orv::cli
