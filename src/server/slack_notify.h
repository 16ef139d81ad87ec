// Slack notices of pending approvals: a message in the configured channel
// when an ask starts waiting, edited to its outcome once it is decided.
// The notices only inform and never hold up the approval flow: each runs
// as a job on the SlackNotifier's few worker threads, every Slack call is
// bounded by a 5 s deadline, and a full queue drops the notice. Every Slack
// failure in the notices is silent. The map from approval id to Slack
// message timestamp is process-wide and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "server/notifications.h"
#include "server/store.h"

namespace orv::server {

inline constexpr std::chrono::seconds kSlackCallTimeout{5};
inline constexpr std::string_view kDefaultSlackAPIURL = "https://slack.com/api";
inline constexpr size_t kNotifSummaryRunes = 300;
inline constexpr size_t kSlackWorkers = 4;
inline constexpr size_t kSlackQueuedJobs = 256;

// ORV_SLACK_API_URL when set and not empty, else Slack's public Web API;
// without a trailing "/".
std::string slackAPIBase();

// POSTs one Web API method with the bot token and returns Slack's answer
// object (whatever the HTTP status). payload null: an empty form body.
// Transport failures, the deadline and an answer that is not a JSON object
// are errors; a JSON null answer is an empty object.
[[nodiscard]] base::Result<base::json::OrderedJson> slackPost(
    std::chrono::steady_clock::time_point deadline, std::string_view method, std::string_view token,
    const base::json::OrderedJson* payload);

// Slack is active: "slack" among the platforms, a usable bot token and a channel.
bool notifSlackActive(const notifFileState& s);

// The one-line summary of a tool call's input: its command, cmd, path,
// file_path or url string (the first non-empty one), else the compact JSON
// of the whole input; secrets masked, then cut to 300 characters.
std::string notifFormatInput(const base::json::OrderedJson& input);
// & < > as Slack's markup wants them, so outside text adds no mention or link.
std::string notifSlackEscape(std::string_view text);
std::string orDash(std::string_view text);
// Message blocks. Every text from outside is escaped for Slack here; the
// rule message and the prompt are also masked.
base::json::OrderedJson notifPendingBlocks(std::string_view tool, std::string_view ruleID,
                                           std::string_view ruleMessage, std::string_view prompt,
                                           std::string_view summary);
base::json::OrderedJson notifResolutionBlocks(std::string_view tool, std::string_view ruleID,
                                              std::string_view summary, std::string_view decision,
                                              std::string_view decider);
// The member's value when it is non-empty text, else fallback.
std::string notifStr(const base::json::OrderedJson& answer, std::string_view member,
                     std::string_view fallback);

// Drops what is kept for an approval's message (an evicted or swept approval).
void notifyForget(const std::string& id);
// Whether anything is kept for the approval's message (for tests).
bool notifyTracked(const std::string& id);

// Runs the two notices of each approval on a few worker threads, started
// when first needed. The destructor drops queued notices and waits up to
// kSlackStopWait for the running ones; a notice still running after that
// (Slack hanging) ends on its own within its deadline. Thread-safe.
inline constexpr std::chrono::seconds kSlackStopWait{1};

class SlackNotifier {
 public:
  SlackNotifier();
  ~SlackNotifier();
  SlackNotifier(const SlackNotifier&) = delete;
  SlackNotifier& operator=(const SlackNotifier&) = delete;

  // Returns at once; the message is posted when Slack is active.
  void NotifyPending(std::shared_ptr<const PendingApproval> p);
  // Returns at once; the approval's message, once posted, is edited to the
  // decision ("allow" or "block") and the decider's name.
  void NotifyResolved(std::shared_ptr<const PendingApproval> p, std::string decision,
                      std::string decider);

 private:
  struct Pool;
  std::shared_ptr<Pool> pool_;  // shared with the workers, which may outlive this
};

}  // namespace orv::server
