// `orv dashboard` as the built binary in a temporary home: the URL, the
// token, opening, rotating and the authentication switch; and against a
// real `orv serve`.
#include "cli/dashboard/dashboard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/text.h"
#include "base/time.h"
#include "cli/runtime_testutil.h"
#include "config/dashboard_token.h"
#include "testing/serve.h"
#include "testing/testing.h"

namespace orv::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr auto kWait = 20s;
constexpr std::string_view kURL = "http://127.0.0.1:5599";

// Runs orv dashboard as a separate process in a temporary home, with helpers for the token file
// and the auth preference file.
class DashboardCmd : public ::testing::Test {
 protected:
  // Prepends dashboard to args and runs with the extra environment entries under a 20-second
  // limit. A timeout is recorded as a failure, but the result is still returned.
  testing::OrvRun run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> all = {"dashboard"};
    all.insert(all.end(), args.begin(), args.end());
    auto r = testing::RunOrv(all, env, std::nullopt, kWait, home_.path());
    EXPECT_FALSE(r.timed_out);
    return r;
  }
  // Writes a token whose creation time lies ageMs milliseconds in the past, so status can report
  // its age.
  void writeToken(const std::string& token, int64_t ageMs) {
    ASSERT_TRUE(config::WriteDashboardToken(
        tokenPath(), {.Token = token, .CreatedAt = base::UnixMillis(base::Now()) - ageMs, .Instance = "i"}));
  }
  std::string tokenPath() const { return home_.dir().Sub(".brindlecot/dashboard.token"); }
  std::string prefPath() const { return home_.dir().Sub(".brindlecot/dashboard-auth.json"); }

  testing::TestHome home_;
  testutil::RuntimeEnv runtime_;
};

// Turning auth off deletes the token file and writes an owner-only preference with enabled false;
// token, token --json and url then all act as if there were no token.
TEST_F(DashboardCmd, AuthOffRemovesTheTokenAndEveryReaderFollows) {
  writeToken("tok-1", 0);
  EXPECT_EQ(run({"auth", "on", "--json"}).out,
            R"({"auth_enabled":true,"restart_required":true,"token":"tok-1","url":"http://127.0.0.1:5599?token=tok-1"})" "\n");
  auto off = run({"auth", "off", "--json"});
  EXPECT_EQ(off.exit_code, 0);
  EXPECT_EQ(off.out, R"({"auth_enabled":false,"restart_required":true,"url":"http://127.0.0.1:5599"})" "\n");
  EXPECT_FALSE(base::PathExists(tokenPath()));
  EXPECT_EQ(base::StatPath(prefPath()).mode & 0777, 0600u);
  EXPECT_THAT(base::ReadFile(prefPath()).value_or(""), MatchesRegex(R"(\{"enabled":false,"updated_at":[0-9]+\})"));

  // Plain token exits 1 with the reason on stderr, while --json exits 0 and reports a null token.
  auto token = run({"token"});
  EXPECT_EQ(token.exit_code, 1);
  EXPECT_EQ(token.out, "");
  EXPECT_EQ(token.err, "orv dashboard: auth is off — there is no token.\n");
  token = run({"token", "--json"});
  EXPECT_EQ(token.exit_code, 0);
  EXPECT_EQ(token.out, R"({"auth_enabled":false,"token":null})" "\n");
  EXPECT_EQ(run({"url"}).out, std::string(kURL) + "\n");

  // On again before any service start: no token to reuse.
  auto on = run({"auth", "on"});
  EXPECT_EQ(on.exit_code, 0);
  EXPECT_EQ(on.out, "Auth enabled. Token will be generated on next `orv serve`.\nURL: http://127.0.0.1:5599\n"
                    "Restart `orv serve` to apply.\n");
  token = run({"token"});
  EXPECT_EQ(token.exit_code, 1);
  EXPECT_EQ(token.err, "orv dashboard: no token yet — run `orv serve` once to generate.\n");

  // disable is accepted for off, with a longer message about the loopback bind.
  auto text = run({"auth", "disable"});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_EQ(text.out, "Auth disabled. The dashboard is now reachable without a token.\nURL: http://127.0.0.1:5599\n"
                      "Bind: 127.0.0.1 (loopback only — not exposed on the network).\nRestart `orv serve` to apply.\n"
                      "Re-enable with: orv dashboard auth on\n");
}

// Action words are case-sensitive, and extra arguments are rejected by the argument count check.
// Neither failure writes the preference file.
TEST_F(DashboardCmd, AuthActionsAreExactWords) {
  auto r = run({"auth", "ENABLE"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "orv dashboard auth: unknown action 'ENABLE'. Use: status | on | off\n");
  r = run({"auth", "on", "off"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "orv: accepts at most 1 arg(s), received 2\n");
  EXPECT_FALSE(base::PathExists(prefPath()));
  EXPECT_THAT(run({"auth"}).out, HasSubstr("ORV Dashboard\n"));  // status by default
}

// rotate writes a UUID-shaped token with 0600 permissions even while auth is off, and each
// rotation produces a different one.
TEST_F(DashboardCmd, RotateWritesAnOwnerOnlyTokenEvenWithAuthOff) {
  home_.dir().Write(".brindlecot/dashboard-auth.json", R"({"enabled":false})");
  auto r = run({"rotate", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto doc = nlohmann::json::parse(r.out);
  const std::string token = doc["token"];
  EXPECT_THAT(token, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(doc["rotated"], true);
  EXPECT_EQ(doc["url"], std::string(kURL) + "?token=" + token);
  EXPECT_EQ(base::StatPath(tokenPath()).mode & 0777, 0600u);
  EXPECT_EQ(config::DecodeDashboardToken(base::ReadFile(tokenPath()).value_or(""))->Token, token);

  // Shown only while authentication is on.
  auto st = nlohmann::json::parse(run({"--json"}).out);
  EXPECT_TRUE(st["token"].is_null());
  EXPECT_EQ(st["token_age_days"], 0);
  EXPECT_FALSE(st["token_created_at"].is_null());
  EXPECT_EQ(st["url"], kURL);

  r = run({"rotate"});
  const std::string second = config::DecodeDashboardToken(base::ReadFile(tokenPath()).value_or(""))->Token;
  EXPECT_NE(second, token);
  EXPECT_EQ(r.out, "Rotated dashboard token.\nNew URL: http://127.0.0.1:5599?token=" + second +
                       "\nNote: a running `orv serve` is still using the old token until restart.\n"
                       "Run `pkill -f \"orv serve\" && orv serve` to pick up the new token.\n");
}

// A bare token line has no creation time, so age and time are both null. 36 hours counts as 1 day
// ("1d ago"), and 2 hours as 0 days ("today").
TEST_F(DashboardCmd, StatusTellsTheTokenAge) {
  struct Case {
    std::string name;
    std::function<void()> write;
    std::string created;  // the "Token created" text
    nlohmann::json age, createdAt;
  } cases[] = {
      {"bare token", [&] { home_.dir().Write(".brindlecot/dashboard.token", "bare-tok\n"); },
       "(no token yet — run `orv serve` once to generate)", nullptr, nullptr},
      {"36 hours", [&] { writeToken("old-tok", 36 * 3'600'000LL); }, "1d ago", 1, "set"},
      {"2 hours", [&] { writeToken("new-tok", 2 * 3'600'000LL); }, "today", 0, "set"},
  };
  // Each case overwrites the token file, so the last one, new-tok, is what the final plain run
  // shows.
  for (const auto& c : cases) {
    c.write();
    auto text = run({"status"});
    EXPECT_EQ(text.exit_code, 0);
    EXPECT_THAT(text.out, HasSubstr("  Auth:          on (token-gated)\n")) << c.name;
    EXPECT_THAT(text.out, HasSubstr("\n  Token created: " + c.created + "\n  Bind:          127.0.0.1:5599 (loopback only)\n\n"))
        << c.name;
    auto doc = nlohmann::json::parse(run({"status", "--json"}).out);
    EXPECT_EQ(doc["token_age_days"], c.age) << c.name;
    EXPECT_EQ(doc["token_created_at"].is_null(), c.createdAt.is_null()) << c.name;
    EXPECT_EQ(doc["url"], std::string(kURL) + "?token=" + doc["token"].get<std::string>()) << c.name;
    EXPECT_EQ(doc["token_path"], tokenPath());
  }
  EXPECT_TRUE(run({}).out.starts_with("ORV Dashboard\n  URL:           http://127.0.0.1:5599?token=new-tok\n"));
}

// Either SSH_CONNECTION or SSH_TTY marks a remote session: the URL is printed, the browser is not
// opened, and the command still succeeds.
TEST_F(DashboardCmd, OpenUnderSSHPrintsTheURLAndSucceeds) {
  writeToken("tok-9", 0);
  auto r = run({"open"}, {"SSH_CONNECTION=10.0.0.1 22 10.0.0.2 22"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "http://127.0.0.1:5599?token=tok-9\n(browser auto-open skipped: remote session (SSH))\n");
  r = run({"open", "--json"}, {"SSH_TTY=/dev/pts/9"});
  EXPECT_EQ(r.out, R"j({"opened":false,"reason":"remote session (SSH)","url":"http://127.0.0.1:5599?token=tok-9"})j" "\n");
}

// Starts a real orv serve in the same home and checks that token and url show exactly the token it
// generated.
TEST_F(DashboardCmd, ReadsTheTokenARealServiceWrote) {
  auto serve = testing::StartServe(home_);
  ASSERT_TRUE(serve->ready()) << serve->Err();
  ASSERT_FALSE(serve->token().empty());
  EXPECT_EQ(run({"token"}).out, serve->token() + "\n");
  EXPECT_EQ(run({"url"}).out, std::string(kURL) + "?token=" + serve->token() + "\n");
}

}  // namespace
}  // namespace orv::cli
