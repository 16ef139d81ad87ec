// The human-actor guard: who counts as an agent, and what a refusal prints.
#include "cli/human_guard.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace orv::cli {
namespace {

// This builds ActorFacts from a fixed environment map and two terminal flags. The map is captured
// by value so the lookup outlives this call, and absent names give nullopt.
ActorFacts facts(std::map<std::string, std::string> env, bool in_tty, bool out_tty) {
  return {
      .lookupEnv = [env](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      .stdinIsTerminal = [in_tty] { return in_tty; },
      .stdoutIsTerminal = [out_tty] { return out_tty; },
  };
}

// Someone counts as an agent when either standard stream is not a terminal or when any known
// marker variable holds a non-blank value. The name must match exactly, so CLAUDECODE_X does not
// count.
TEST(ActorIsAgent, MarkersAndTerminals) {
  struct {
    const char* name;
    std::map<std::string, std::string> env;
    bool in_tty, out_tty, agent;
  } cases[] = {
      {"a person at a terminal", {{"TERM", "xterm"}}, true, true, false},
      {"output piped", {}, true, false, true},
      {"input piped", {}, false, true, true},
      {"marker of white space only", {{"CLAUDECODE", " \t\n"}}, true, true, false},
      {"empty marker", {{"CURSOR_AGENT", ""}}, true, true, false},
      {"ORV_CLIENT with any value", {{"ORV_CLIENT", "mcp"}}, true, true, true},
      {"last marker", {{"ORV_HOOK_EVENT", "PreToolUse"}}, true, true, true},
      {"a look-alike is no marker", {{"CLAUDECODE_X", "1"}}, true, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ActorIsAgent(facts(c.env, c.in_tty, c.out_tty)), c.agent) << c.name;
  }
  // Every marker counts on its own.
  for (std::string_view m : kAgentMarkers) {
    EXPECT_TRUE(ActorIsAgent(facts({{std::string(m), "1"}}, true, true))) << m;
  }
}

// A person passes with no output. An agent in JSON mode gets a single line on standard output. In
// text mode the agent gets the refusal on stderr, naming the action, or a default text with a
// third line when the action is empty.
TEST(RequireHumanGovernance, RefusalForms) {
  struct {
    const char* name;
    bool agent, json;
    std::string action, out, err;
  } cases[] = {
      {"a person passes silently", false, true, "x", "", ""},
      {"json: one line on standard output only", true, true, "change the governance mode to off",
       R"({"ok":false,"decision":"deny","rule_id":"rule-protect","error":"agent governance mutation denied"})"
       "\n",
       ""},
      {"named action", true, false, "lower the guardrails level to monitor", "",
       "[orv] DENY: AI agents cannot lower the guardrails level to monitor.\n"
       "A human must run this from a real interactive terminal.\n"},
      {"no action", true, false, "", "",
       "[orv] DENY: AI agents cannot mutate ORV governance (rules, sync, hub pull into live rules).\n"
       "A human must run this from a real interactive terminal.\n"
       "Grok Bot / Cursor / Claude Code / unhooked agents: this is not a human TTY.\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    // The flag is copied into a local so the lambda captures a plain bool rather than the case.
    const bool agent = c.agent;
    base::Status st = requireHumanGovernance(c.json, c.action, out, err, [agent] { return agent; });
    EXPECT_EQ(out.str(), c.out) << c.name;
    EXPECT_EQ(err.str(), c.err) << c.name;
    // The status holds a value exactly when the actor is not an agent. A refusal carries the fixed
    // message and the humanGovernanceDenied error.
    ASSERT_EQ(st.has_value(), !c.agent) << c.name;
    if (!st) {
      EXPECT_EQ(st.error().message(), "agent governance mutation denied");
      EXPECT_TRUE(base::Is(st.error(), humanGovernanceDenied));
    }
  }
}

}  // namespace
}  // namespace orv::cli
