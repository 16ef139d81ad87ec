// Where pending approvals are announced: the [notifications*] sections of
// the dashboard's config.toml, the environment variables that override
// them, and the owner-only secrets file that keeps the Slack tokens and the
// Discord webhook URL out of config.toml (which is often committed).
// Everything is read afresh at each call; writers hold dashboardConfigMu()
// for their whole read-merge-write. Pure functions are thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace orv::server {

inline constexpr std::string_view kSlackBotTokenPrefix = "xoxb-";
inline constexpr std::string_view kSlackAppTokenPrefix = "xapp-";
inline constexpr std::string_view kNotifSecretsFile = "notification-secrets.json";

// The settings as read: file values, then the secrets file, then the
// environment.
struct notifFileState {
  std::optional<std::vector<std::string>> platforms;  // only "slack" / "discord"
  std::string botToken;
  std::string appToken;
  std::string channel;
  bool interactive = true;
  std::optional<std::vector<std::string>> approvers;
  std::string webhookURL;
};

bool notifBotTokenUsable(std::string_view token);
bool notifAppTokenPresent(std::string_view token);
bool notifWebhookUsable(std::string_view url);
bool notifSlackConfigured(const notifFileState& s);

// config.toml (and the secrets file kept for it) without the environment.
notifFileState notifReadFileOnly(const std::string& path);
// The environment overrides applied to s.
void notifApplyEnv(notifFileState& s);
// notifReadFileOnly + notifApplyEnv. Never fails: a missing or unreadable
// file gives the defaults.
notifFileState notifReadFileState(const std::string& path);

std::string notifUnquote(std::string_view raw);
std::vector<std::string> notifParsePlatforms(std::string_view text);
std::vector<std::string> notifParseApprovers(std::string_view text);
std::vector<std::string> notifNormalizeApprovers(const std::vector<std::string>& entries);
// Backslash and double quote escaped, and every control character (line
// feed included) written as an escape the reader undoes, so no value can
// end its line.
std::string notifTomlEscape(std::string_view text);

// The secrets go to the secrets file of the data home (0600), the rest to
// config.toml's notification sections, which move to the end of the file;
// every other line of config.toml is kept as it was. The caller holds
// dashboardConfigMu().
[[nodiscard]] base::Status notifWriteConfig(const std::string& path, bool slackOn, bool discordOn,
                                            const std::string& botToken, const std::string& appToken,
                                            const std::string& channel, bool interactive,
                                            const std::vector<std::string>& approvers,
                                            const std::string& webhookURL);

// The settings view the routes answer: no token or webhook URL, only
// whether each is usable.
base::json::Json notifRedact(const notifFileState& s);
base::json::Json notifEnvPresence();

}  // namespace orv::server
