// The notification settings on a Router without a network: the reader of
// config.toml's notification sections, the writer that keeps every other
// line, the secrets file, the environment overrides and the routes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "server/events.h"
#include "server/notifications.h"
#include "server/posture.h"
#include "server/router.h"
#include "server/routes/no_file_override.h"
#include "server/server_testutil.h"
#include "testing/testing.h"
#include "tomlzero/tomlzero.h"

namespace orv::server {
namespace {

using nlohmann::json;

using Answer = testutil::RouterAnswer;
using EventLog = testutil::RecordingHub;

// Every variable the settings read, unset for the test.
struct CleanNotifyEnv {
  // Each entry unsets one of the nine variables, so the outer environment cannot change what the
  // settings read.
  testing::ScopedEnv vars[9] = {
      {"ORV_NOTIFY_PLATFORMS", std::nullopt},  {"ORV_SLACK_BOT_TOKEN", std::nullopt},
      {"ORV_SLACK_APP_TOKEN", std::nullopt},   {"ORV_SLACK_CHANNEL", std::nullopt},
      {"ORV_SLACK_INTERACTIVE", std::nullopt}, {"ORV_SLACK_APPROVERS", std::nullopt},
      {"ORV_DISCORD_WEBHOOK_URL", std::nullopt}, {"ORV_DESKTOP", std::nullopt},
      {"ORV_SLACK_API_URL", std::nullopt}};
};

// Each test gets a temporary home with a project folder that becomes the current directory, so the
// router finds .brindlecot/config.toml relative to it, plus a fresh Router with a recording event
// hub.
class NotificationSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = home_.dir().Sub("project");
    ASSERT_TRUE(base::MkdirAll(project_ + "/.brindlecot"));
    // Created in SetUp because the project folder must exist first.
    cwd_ = std::make_unique<testing::ScopedCwd>(project_);
    // The absolute path is taken after the directory change, so it points inside the project.
    cfg_ = base::AbsPath(".brindlecot/config.toml");
    router_ = std::make_unique<Router>("", "1.1.8", nullptr);
    router_->setEventHub(events_);
  }

  Answer call(const std::string& method, const std::string& target, const std::string& body = "") {
    return testutil::CallRouter(*router_, method, target, body);
  }
  Answer save(const std::string& body) { return call("POST", "/api/json/notifications/config", body); }
  Answer view() { return call("GET", "/api/json/notifications/config"); }
  // A missing file reads as "<missing>", so its absence can be compared as a string.
  std::string file() { return base::ReadFile(cfg_).value_or("<missing>"); }
  void write(const std::string& text) { ASSERT_TRUE(base::WriteFile(cfg_, text)); }
  // The secrets file lives under the home, not the project; its content is keyed by each project's
  // config.toml path.
  std::string secretsPath() { return home_.path() + "/.brindlecot/notification-secrets.json"; }

  // Declared first, so the variables are unset before the home and router exist and restored only
  // after both are destroyed.
  CleanNotifyEnv env_;
  testing::TestHome home_;
  std::string project_;
  std::string cfg_;
  std::unique_ptr<testing::ScopedCwd> cwd_;
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  std::unique_ptr<Router> router_;
};

// Exact text: keys come alphabetically, platforms and approvers are null when unset, and
// interactive defaults to true.
TEST_F(NotificationSettings, AFreshProjectHasNothingConfigured) {
  Answer a = view();
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            R"({"discord":{"configured":false,"hasWebhook":false},)"
            R"("env":{"discordWebhookUrl":false,"platforms":false,"slackAppToken":false,)"
            R"("slackApprovers":false,"slackBotToken":false,"slackChannel":false,"slackInteractive":false},)"
            R"("listener":{"connected":false,"interactive":false},"platforms":null,)"
            R"("slack":{"approvers":null,"channel":"","configured":false,"hasAppToken":false,)"
            R"("hasBotToken":false,"interactive":true}})");
}

TEST_F(NotificationSettings, TheReaderTakesValuesAsTheyAreWritten) {
  // A quoted value keeps its "#" and a bare one is cut there. A quoted "false" is not false.
  // Platforms are lower-cased with unknown names dropped. Approvers split on commas and spaces,
  // duplicates removed in first-seen order. Basic-string escapes are undone and literal strings
  // keep backslashes. Keys count only under the exact lower-case header, and the last of two
  // values wins.
  struct {
    std::string name, text;
    std::string channel;
    bool interactive;
    std::optional<std::vector<std::string>> platforms, approvers;
  } cases[] = {
      {"quoted channel before a comment", "[notifications.slack]\nchannel = \"C1 # x\" # note\n", "C1 # x",
       true, std::nullopt, std::nullopt},
      {"bare channel before a comment", "[notifications.slack]\nchannel = C1 # note\n", "C1", true,
       std::nullopt, std::nullopt},
      {"a quoted false is not false", "[notifications.slack]\ninteractive = \"false\"\n", "", true,
       std::nullopt, std::nullopt},
      {"the bare word false", "[notifications.slack]\n  interactive = false  \n", "", false, std::nullopt,
       std::nullopt},
      {"platforms lower-cased and filtered", "[notifications]\nplatforms = \"Slack, teams , DISCORD\"\n", "",
       true, std::vector<std::string>{"slack", "discord"}, std::nullopt},
      {"approvers split and deduplicated", "[notifications.slack]\napprovers = \"U1, U2 U1\"\n", "", true,
       std::nullopt, std::vector<std::string>{"U1", "U2"}},
      {"escapes undone", "[notifications.slack]\nchannel = \"a\\\"b\\\\c\\nd\\u0007\"\n", "a\"b\\c\nd\a",
       true, std::nullopt, std::nullopt},
      {"a literal string keeps backslashes", "[notifications.slack]\nchannel = 'C:\\n'\n", "C:\\n", true,
       std::nullopt, std::nullopt},
      {"keys of other sections and before any header are ignored",
       "channel = \"top\"\n[hook]\nchannel = \"hook\"\n[Notifications.Slack]\nchannel = \"case\"\n", "", true,
       std::nullopt, std::nullopt},
      {"a key given twice takes its last value", "[notifications.slack]\nchannel = a\nchannel = b\n", "b",
       true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    write(c.text);
    // notifReadFileState also reads the secrets file; the bot token checked later comes from
    // there.
    const notifFileState s = notifReadFileState(cfg_);
    EXPECT_EQ(s.channel, c.channel) << c.name;
    EXPECT_EQ(s.interactive, c.interactive) << c.name;
    // nullopt means the key was absent, not an empty list.
    EXPECT_EQ(s.platforms, c.platforms) << c.name;
    EXPECT_EQ(s.approvers, c.approvers) << c.name;
  }
}

TEST_F(NotificationSettings, SavingKeepsEveryOtherLineAndPutsTheSectionsLast) {
  write("# my settings\n[hook]\nask_mode = \"tty\"   # keep\n\n[notifications]\nplatforms = \"discord\"\n"
        "# dropped comment\n[notifications.discord]\nwebhook_url = \"https://old\"\nbot_token = \"DISCORD-BOT\"\n"
        "approvers = \"1 2\"\n[autopilot]\nenabled = true\n\n\n  \n");
  // Bot token and channel are trimmed; approvers are trimmed, deduplicated and emptied of "",
  // giving "U1,U2".
  Answer a = save(R"({"platforms":["slack"],"slack":{"botToken":" xoxb-123-abc ","appToken":"xapp-9",)"
                  R"("channel":" C42 ","interactive":false,"approvers":[" U1","U2","U1",""]}})");
  ASSERT_EQ(a.status, 200) << a.body;
  // Other lines keep their place and spacing, and [autopilot] moves up. The notification sections,
  // their comments included, are rewritten at the end, and the trailing blank lines go. The
  // discord webhook_url leaves config.toml, while bot_token and approvers stay.
  EXPECT_EQ(file(),
            "# my settings\n[hook]\nask_mode = \"tty\"   # keep\n\n[autopilot]\nenabled = true\n\n"
            "[notifications]\nplatforms = \"slack\"\n\n"
            "[notifications.slack]\nchannel = \"C42\"\ninteractive = false\napprovers = \"U1,U2\"\n\n"
            "[notifications.discord]\nbot_token = \"DISCORD-BOT\"\napprovers = \"1 2\"\n");
  EXPECT_EQ(a.doc["ok"], true);
  EXPECT_EQ(a.doc["platforms"], json::array({"slack"}));
  EXPECT_EQ(a.doc["slack"]["configured"], true);
  EXPECT_EQ(a.doc["slack"]["hasBotToken"], true);
  EXPECT_EQ(a.doc["slack"]["hasAppToken"], true);
  EXPECT_EQ(a.doc["slack"]["approvers"], json::array({"U1", "U2"}));
  // The old webhook URL was a secret in config.toml: it moved out with the rest.
  EXPECT_EQ(a.doc["discord"]["hasWebhook"], true);

  // The secrets live owner-only beside the data, and show in no answer.
  const base::FileStat st = base::StatPath(secretsPath());
  ASSERT_TRUE(st.exists);
  EXPECT_EQ(st.mode & 0777, 0600);
  const std::string secrets = base::ReadFile(secretsPath()).value_or("");
  // Each secret is in the secrets file and absent from config.toml, the save's answer and a fresh
  // view.
  for (const char* s : {"xoxb-123-abc", "xapp-9", "https://old"}) {
    EXPECT_NE(secrets.find(s), std::string::npos) << s;
    EXPECT_EQ(file().find(s), std::string::npos) << s;
    EXPECT_EQ(a.body.find(s), std::string::npos) << s;
    EXPECT_EQ(view().body.find(s), std::string::npos) << s;
  }
  const notifFileState s = notifReadFileState(cfg_);
  EXPECT_EQ(s.botToken, "xoxb-123-abc");
  EXPECT_EQ(s.webhookURL, "https://old");
}

// A hand-written header of a notification table (blanks inside the
// brackets, a comment after them) is the table the save replaces: left
// beside the new one it would define the table twice, and a strict TOML
// reader would then refuse the whole file.
TEST_F(NotificationSettings, AHandWrittenHeaderIsReplacedNotDuplicated) {
  const std::string before = "[database]\nglobal_store = true\n";
  const std::string after = "[[extra]]\nchannel = \"not ours\"\n";
  // Blanks inside the brackets, a trailing comment and a bare "#" after the header.
  for (const std::string header :
       {"[ notifications.slack ]", "[notifications.slack]  # ours", "[notifications.slack]#"}) {
    SCOPED_TRACE(header);
    write(before + header + "\nchannel = \"C0\"\n" + after);
    // The reader accepts each header variant as the slack table.
    EXPECT_EQ(notifReadFileOnly(cfg_).channel, "C0");
    ASSERT_EQ(save(R"({"platforms":[],"slack":{"channel":"C1"}})").status, 200);
    // A strict TOML parse succeeds only if the table is not defined twice.
    auto doc = tomlzero::Parse(file());
    ASSERT_TRUE(doc) << doc.error().message() << "\n" << file();
    EXPECT_EQ(notifReadFileOnly(cfg_).channel, "C1");
    EXPECT_EQ(file().find(header), std::string::npos) << file();
    // The kept lines stay in order at the top, and the [[extra]] table with its own channel key is
    // untouched.
    EXPECT_TRUE(file().starts_with(before + after)) << file();
  }
}

TEST_F(NotificationSettings, ASecretStillInConfigTomlIsReadAndMovedOutByTheNextSave) {
  write("[notifications]\nplatforms = \"slack\"\n[notifications.slack]\nbot_token = \"xoxb-legacy\"\n"
        "channel = \"C1\"\n");
  // A bot token still in config.toml counts toward "configured".
  EXPECT_EQ(view().doc["slack"]["configured"], true);
  Answer a = save(R"({"slack":{"channel":"C2"}})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.doc["platforms"], json::array({"slack"}));  // absent platforms: what is configured
  // The next save moves the legacy token out of config.toml and into the secrets file, where the
  // reader still finds it.
  EXPECT_EQ(file().find("xoxb-legacy"), std::string::npos) << file();
  EXPECT_EQ(notifReadFileState(cfg_).botToken, "xoxb-legacy");
  EXPECT_EQ(view().doc["slack"]["channel"], "C2");
}

TEST_F(NotificationSettings, SaveValidation) {
  const std::string slackMsg = "Slack requires a bot token (xoxb-…) and a channel";
  struct {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"platforms":["slack"]})", 400, slackMsg},
      {R"({"platforms":["slack"],"slack":{"botToken":"xapp-1","channel":"C1"}})", 400, slackMsg},
      {R"({"platforms":["discord"],"discord":{"webhookUrl":"http://discord.example/x"}})", 400,
       "Discord requires an https:// webhook URL"},
      {R"({"platforms":"slack"})", 400, "Invalid JSON"},
      {R"({"slack":{"interactive":"no"}})", 400, "Invalid JSON"},
      {"[]", 400, "Invalid JSON"},
      {"", 400, "Invalid JSON"},
  };
  for (const auto& c : cases) {
    Answer a = save(c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.doc["error"], c.error) << c.body;
  }
  // No failed save writes the file.
  EXPECT_EQ(file(), "<missing>");

  // Platform names are matched exactly: "Slack" requests nothing.
  Answer a = save(R"({"platforms":["Slack"]})");
  ASSERT_EQ(a.status, 200) << a.body;
  // No recognised platform: an empty list is written as "".
  EXPECT_EQ(file(), "[notifications]\nplatforms = \"\"\n");
  EXPECT_EQ(a.doc["platforms"], json::array());
}

TEST_F(NotificationSettings, TokensCannotBeClearedButTheChannelCan) {
  ASSERT_EQ(save(R"({"platforms":["slack"],"slack":{"botToken":"xoxb-1","channel":"C1"}})").status, 200);
  // An empty platform list keeps the Slack values: configured, not active.
  Answer off = save(R"({"platforms":[]})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.doc["platforms"], json::array());
  EXPECT_EQ(off.doc["slack"]["configured"], true);

  // A blank token keeps the stored one instead of clearing it.
  Answer kept = save(R"({"slack":{"botToken":"  ","channel":"C9"}})");
  EXPECT_EQ(kept.doc["slack"]["hasBotToken"], true) << kept.body;
  Answer cleared = save(R"({"slack":{"channel":""}})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  // Configured needs the channel too, so clearing it unsets configured while the token remains.
  EXPECT_EQ(cleared.doc["slack"]["configured"], false);
  EXPECT_EQ(cleared.doc["slack"]["hasBotToken"], true);
}

TEST_F(NotificationSettings, AValueCannotAddALineSectionOrKey) {
  // A quote, newlines, a carriage return, a tab and a control byte, aimed at closing the string
  // and starting a new section.
  const std::string evil = "C1\"\n[hook]\nrule_write_enforcement = false\r\n#\t\x01";
  json slack = json::object();
  slack["botToken"] = "xoxb-1";
  slack["channel"] = evil;
  slack["approvers"] = json::array({"U1\n[hook]"});
  json body = json::object();
  body["platforms"] = json::array({"slack"});
  body["slack"] = slack;
  Answer a = save(body.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  // No line of the written file, once trimmed, is a [hook] header or starts with the injected key.
  for (const std::string& line : base::Split(file(), "\n")) {
    const std::string_view t = base::TrimSpace(line);
    EXPECT_NE(t, "[hook]") << file();
    EXPECT_FALSE(t.starts_with("rule_write_enforcement")) << file();
  }
  // The hook section never got the injected key, so ask mode reads as "native".
  EXPECT_EQ(evalModeReadAskMode(cfg_), "native");
  const notifFileState s = notifReadFileState(cfg_);
  // The value round-trips exactly, apart from its outer whitespace.
  EXPECT_EQ(s.channel, std::string(base::TrimSpace(evil)));
  // The newline splits approvers like any separator, into two plain entries.
  EXPECT_EQ(s.approvers, (std::vector<std::string>{"U1", "[hook]"}));  // split where the list splits
}

TEST_F(NotificationSettings, TheEnvironmentOverridesAndIsNotWritten) {
  testing::ScopedEnv channel("ORV_SLACK_CHANNEL", "C-env");
  testing::ScopedEnv token("ORV_SLACK_BOT_TOKEN", "xoxb-from-env");
  write("[notifications.slack]\nchannel = \"C-file\"\n");
  Answer v = view();
  EXPECT_EQ(v.doc["env"]["slackChannel"], true);
  EXPECT_EQ(v.doc["env"]["slackBotToken"], true);
  EXPECT_EQ(v.doc["env"]["platforms"], false);
  // The environment's channel wins over the file's in the view.
  EXPECT_EQ(v.doc["slack"]["channel"], "C-env");

  Answer a = save(R"({"platforms":["slack"],"slack":{"channel":"C2"}})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.doc["slack"]["hasBotToken"], true);
  // The environment's token is not copied into the secrets file.
  EXPECT_FALSE(base::PathExists(secretsPath()));  // the environment's token stays there
  EXPECT_EQ(notifReadFileOnly(cfg_).botToken, "");
  // The saved channel goes to the file even while the environment overrides it.
  EXPECT_EQ(notifReadFileOnly(cfg_).channel, "C2");
}

// Thirty rounds of a settings save racing an ask-mode write; both changes must land each round, so
// each writer's read-modify-write of config.toml must not overwrite the other's.
TEST_F(NotificationSettings, SavesAndOtherConfigWritersDoNotLoseEachOthersChanges) {
  for (int i = 0; i < 30; ++i) {
    const std::string mode = i % 2 == 0 ? "tty" : "dashboard";
    const std::string channel = "C" + std::to_string(i);
    // The lambdas capture mode and channel by reference; both threads are joined before those go
    // out of scope.
    std::thread saver([&] {
      EXPECT_EQ(save(R"({"platforms":[],"slack":{"channel":")" + channel + R"("}})").status, 200);
    });
    std::thread asker([&] {
      EXPECT_EQ(call("POST", "/api/json/ask-mode", R"({"mode":")" + mode + R"("})").status, 200);
    });
    saver.join();
    asker.join();
    ASSERT_EQ(evalModeReadAskMode(cfg_), mode) << i << "\n" << file();
    ASSERT_EQ(notifReadFileOnly(cfg_).channel, channel) << i << "\n" << file();
  }
}

TEST_F(NotificationSettings, AFailedWriteIsReported) {
  ASSERT_TRUE(base::MkdirAll(cfg_ + "/in-the-way"));  // nothing can be renamed over it
  Answer a = save(R"({"platforms":[]})");
  EXPECT_EQ(a.status, 500);
  // A failed write answers 500 with the "persist failed: " prefix.
  EXPECT_TRUE(a.doc["error"].get<std::string>().starts_with("persist failed: ")) << a.body;
  EXPECT_EQ(file(), "<missing>");
  // The secrets go in first; a save that then fails takes them back out.
  Answer withToken = save(R"({"platforms":["slack"],"slack":{"botToken":"xoxb-1","channel":"C1"}})");
  EXPECT_EQ(withToken.status, 500) << withToken.body;
  // The save that wrote a token and then failed removed it again, so no secret is left.
  EXPECT_FALSE(base::PathExists(secretsPath()));
  EXPECT_EQ(view().doc["slack"]["hasBotToken"], false);
}

// A save rewrites both files whole, so one that exists but cannot be read
// (left root-owned by a run under sudo) must fail the save: written over,
// it would lose every line or every other project's secrets it holds.
TEST_F(NotificationSettings, AFileThatCannotBeReadIsNeverReplaced) {
  const std::string settings = "[hook]\nask_mode = \"tty\"\n[autopilot]\nenabled = true\n";
  const std::string others = R"({"/elsewhere/.brindlecot/config.toml":{"slack_bot_token":"xoxb-other"}})";
  const std::string body = R"({"platforms":["slack"],"slack":{"botToken":"xoxb-1","channel":"C1"}})";
  struct {
    const char* name;
    std::string locked;  // the file made unreadable
  } cases[] = {{"config.toml", cfg_}, {"the secrets file", secretsPath()}};
  ASSERT_TRUE(base::MkdirAll(base::DirName(secretsPath())));
  // Each round makes one of the two files unreadable; neither file may change.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(settings);
    // Secrets of another project, which an overwrite would lose.
    ASSERT_TRUE(base::WriteFile(secretsPath(), others, 0600));
    ASSERT_EQ(::chmod(c.locked.c_str(), 0), 0);
    Answer a;
    {
      // The override is dropped only around the save, so the checks below read normally.
      testutil::NoFileOverride unprivileged;
      if (!unprivileged.active()) GTEST_SKIP() << "cannot give up the file-permission override";
      a = save(body);
    }
    EXPECT_EQ(a.status, 500) << a.body;
    EXPECT_TRUE(a.doc["error"].get<std::string>().starts_with("persist failed: ")) << a.body;
    // Readable again before the contents are compared.
    ASSERT_EQ(::chmod(c.locked.c_str(), 0600), 0);
    EXPECT_EQ(file(), settings);
    EXPECT_EQ(base::ReadFile(secretsPath()).value_or(""), others);
  }

  // A secrets file no reader can use is kept aside, then written afresh.
  ASSERT_TRUE(base::WriteFile(secretsPath(), "{not json", 0600));
  ASSERT_EQ(save(body).status, 200);
  // The unparsable secrets are set aside as ".bad", and the save then writes a fresh secrets file.
  EXPECT_EQ(base::ReadFile(secretsPath() + ".bad").value_or(""), "{not json");
  EXPECT_EQ(notifReadFileState(cfg_).botToken, "xoxb-1");
}

TEST_F(NotificationSettings, ListenerRestartAndDesktopUpdateNotice) {
  Answer r = call("POST", "/api/json/notifications/restart-listener");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.doc["ok"], true);
  // With no network the listener is reported as not connected and not interactive.
  EXPECT_EQ(r.doc["listener"], json({{"connected", false}, {"interactive", false}}));
  EXPECT_FALSE(r.doc["note"].get<std::string>().empty());

  struct {
    std::string body;
    bool announced;
  } cases[] = {
      {R"({"hash":" abc ","version":"1.2.3"})", true},
      {R"({"hash":")" + std::string(129, 'h') + R"(","version":"1"})", false},
      {R"({"hash":"abc","version":""})", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    // Counts the events first, so only this request's event is checked.
    const size_t before = events_->events().size();
    Answer a = call("POST", "/api/notify-desktop-update", c.body);
    EXPECT_EQ(a.body, R"({"ok":true})") << c.body;
    const auto ev = events_->events();
    ASSERT_EQ(ev.size(), before + (c.announced ? 1 : 0)) << c.body;
    if (!c.announced) continue;
    EXPECT_EQ(ev.back().first, "desktop-update-ready");
    json p = json::parse(ev.back().second);
    EXPECT_EQ(p["hash"], "abc");
    EXPECT_EQ(p["version"], "1.2.3");
    // ts_ms is a millisecond clock value.
    EXPECT_GT(p["ts_ms"].get<int64_t>(), 1'600'000'000'000);
  }
}

}  // namespace
}  // namespace orv::server
