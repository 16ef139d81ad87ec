/*
 * Posts a Slack message when an approval starts waiting and edits that same message to its outcome
 * once it is decided. Both notices run as jobs on a small pool of detached worker threads. A
 * process-wide table keyed by approval id links the two jobs. The pending job enters the id before
 * it posts and records the message ts afterwards. A decision that arrives before the ts is parked
 * in the entry and applied by the pending job once its post returns. Every job reads the
 * notification settings afresh, so a settings change applies from the next notice.
 */
#include "server/slack_notify.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/http.h"
#include "base/platform.h"
#include "base/text.h"
#include "base/time.h"
#include "debugframe/debugframe.h"
#include "server/posture.h"
#include "server/routes/approvals.h"

namespace orv::server {

namespace {

using base::json::OrderedJson;
using Clock = std::chrono::steady_clock;

// Longer than any approval can stay pending, so an entry whose approval
// went without a word (a dropped notice, a sweep racing a post) cannot
// stay for good.
constexpr std::chrono::milliseconds kTrackedMaxAge = kPendingMaxAge + std::chrono::minutes(1);

// Everything postResolution needs to edit one message, read from the settings when the decision
// job runs.
struct Resolution {
  std::string channel;
  std::string token;
  std::string decision;
  std::string decider;
  std::shared_ptr<const PendingApproval> approval;
};

// What is known of one approval's message. An entry is made when the
// pending notice is queued, so a decision that comes while the message is
// still being posted waits for it here instead of being lost.
struct Tracked {
  // Becomes true only once chat.postMessage returned a usable ts; until then a decision is parked
  // in waiting.
  bool posted = false;
  std::string ts;
  std::optional<Resolution> waiting;  // a decision that came before the ts
  // Used by trackBegin to prune stale entries.
  int64_t bornMs = 0;
};

std::mutex gTrackedMu;  // guards gTracked
std::unordered_map<std::string, Tracked>& tracked() {
  // Allocated once and never destroyed, so a detached worker still running at process exit never
  // touches a destroyed map.
  static auto* m = new std::unordered_map<std::string, Tracked>();
  return *m;
}

int64_t nowMs() { return base::UnixMillis(base::Now()); }

void trackBegin(const std::string& id) {
  const int64_t now = nowMs();
  std::lock_guard lock(gTrackedMu);
  auto& m = tracked();
  // Entries are pruned only here: those older than kTrackedMaxAge go whenever a new approval is
  // tracked. Assigning a fresh Tracked replaces any earlier entry for the same id.
  std::erase_if(m, [now](const auto& kv) { return now - kv.second.bornMs > kTrackedMaxAge.count(); });
  m[id] = Tracked{.bornMs = now};
}

void trackFailed(const std::string& id) {
  std::lock_guard lock(gTrackedMu);
  tracked().erase(id);
}

// Keeps ts for the decision to come, or hands back the decision that
// already waits for it.
std::optional<Resolution> trackPosted(const std::string& id, const std::string& ts) {
  std::lock_guard lock(gTrackedMu);
  auto& m = tracked();
  auto it = m.find(id);
  // Forgotten meanwhile, for example by a sweep. The message stays as posted and is never edited.
  if (it == m.end()) return std::nullopt;  // forgotten meanwhile
  // The decision won the race, so the entry is done: the caller edits the message right away with
  // the returned decision.
  if (it->second.waiting) {
    std::optional<Resolution> r = std::move(it->second.waiting);
    m.erase(it);
    return r;
  }
  it->second.posted = true;
  it->second.ts = ts;
  return std::nullopt;
}

// The posted message's ts (taken out), or nothing: then the decision waits
// for a post under way, or there is no message to edit.
std::optional<std::string> trackResolve(const std::string& id, Resolution r) {
  std::lock_guard lock(gTrackedMu);
  auto& m = tracked();
  auto it = m.find(id);
  // No entry means nothing was or will be posted, because Slack was inactive, the post failed or
  // the id was forgotten. The decision is then dropped.
  if (it == m.end()) return std::nullopt;
  if (it->second.posted) {
    std::string ts = std::move(it->second.ts);
    m.erase(it);
    return ts;
  }
  // A second decision before the post would replace the first one here.
  it->second.waiting = std::move(r);
  return std::nullopt;
}

OrderedJson mrkdwn(std::string text) {
  OrderedJson j = OrderedJson::object();
  j["type"] = "mrkdwn";
  j["text"] = std::move(text);
  return j;
}

OrderedJson notifSection(std::string text) {
  OrderedJson j = OrderedJson::object();
  j["type"] = "section";
  j["text"] = mrkdwn(std::move(text));
  return j;
}

OrderedJson fieldsBlock(std::string_view tool, std::string_view ruleID) {
  OrderedJson j = OrderedJson::object();
  j["type"] = "section";
  j["fields"] = OrderedJson::array({mrkdwn("*Tool:*\n" + notifSlackEscape(tool)),
                                    mrkdwn("*Rule:*\n" + orDash(notifSlackEscape(ruleID)))});
  return j;
}

OrderedJson inputBlock(std::string_view summary) {
  return notifSection("*Input:*\n```" + notifSlackEscape(summary) + "```");
}

OrderedJson contextBlock(std::string text) {
  OrderedJson j = OrderedJson::object();
  j["type"] = "context";
  j["elements"] = OrderedJson::array({mrkdwn(std::move(text))});
  return j;
}

// Counts runes, not bytes. A 301-rune text becomes its first 297 runes plus "...", which is
// exactly 300 runes, so a multi-byte character is never split.
std::string truncateRunes(std::string text) {
  if (base::RuneCount(text) <= kNotifSummaryRunes) return text;
  std::string out(base::FirstRunes(text, kNotifSummaryRunes - 3));
  out += "...";
  return out;
}

std::string verdictWord(std::string_view decision) {
  // Any decision other than "allow" reads as Denied.
  return decision == "allow" ? "Approved" : "Denied";
}

OrderedJson inputOf(const PendingApproval& p) {
  auto in = base::json::Parse(p.Input);
  // Input that does not parse, or is not an object, is summarised as an empty object.
  return in && in->is_object() ? std::move(*in) : OrderedJson::object();
}

// chat.update of the decided message; its answer is not looked at.
void postResolution(const Resolution& r, const std::string& ts) {
  const PendingApproval& p = *r.approval;
  OrderedJson payload = OrderedJson::object();
  payload["channel"] = r.channel;
  payload["ts"] = ts;
  payload["text"] = "orv decision: " + verdictWord(r.decision) + " — " + notifSlackEscape(p.Tool);
  payload["blocks"] = notifResolutionBlocks(p.Tool, p.RuleID, notifFormatInput(inputOf(p)),
                                            r.decision, r.decider);
  (void)slackPost(Clock::now() + kSlackCallTimeout, "chat.update", r.token, &payload);
}

// A failure inside a notice ends that notice only.
void runRecovered(const std::function<void()>& job) {
  // An exception escaping a detached worker would terminate the process. Here it ends only the
  // current job, and the worker takes the next one.
  try {
    job();
  } catch (...) {
  }
}

}  // namespace

std::string slackAPIBase() {
  std::string base = base::Getenv("ORV_SLACK_API_URL");
  if (base.empty()) base = std::string(kDefaultSlackAPIURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

base::Result<OrderedJson> slackPost(Clock::time_point deadline, std::string_view method,
                                    std::string_view token, const OrderedJson* payload) {
  base::http::Request req;
  req.method = "POST";
  req.url = slackAPIBase() + "/" + std::string(method);
  if (payload != nullptr) {
    req.body = base::json::Write(*payload);
    req.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
  } else {
    req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  }
  req.headers.push_back({"Authorization", "Bearer " + std::string(token)});
  // The deadline is checked after the request is built, so the error names the full URL. Whatever
  // time remains becomes the transport timeout.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) {
    return base::Fail(base::KindErrorf(base::kTimeout, "POST \"{}\": context deadline exceeded", req.url));
  }
  req.timeout = left;
  auto res = base::http::Do(req);
  if (!res) return base::Fail(res.error());
  auto doc = base::json::Parse(res->body);
  if (!doc || !(doc->is_object() || doc->is_null())) {
    return base::Failf("slack {}: answer is not a JSON object (HTTP {})", method, res->status);
  }
  // A null answer has no "ok" member, so NotifyPending treats it as a failed post.
  if (doc->is_null()) return OrderedJson::object();
  return std::move(*doc);
}

bool notifSlackActive(const notifFileState& s) {
  // Platforms that were never set mean Slack is off, the same as an empty list.
  if (!s.platforms) return false;
  bool slack = false;
  for (const auto& p : *s.platforms) slack = slack || p == "slack";
  return slack && notifBotTokenUsable(s.botToken) && !s.channel.empty();
}

std::string notifFormatInput(const OrderedJson& input) {
  // The first key in this order with a non-empty string wins. For {"path":"/a","command":"ls"} the
  // summary is "ls". Non-string values are skipped.
  for (std::string_view key : {"command", "cmd", "path", "file_path", "url"}) {
    auto it = input.find(std::string(key));
    if (it != input.end() && it->is_string() && !it->get<std::string>().empty()) {
      return truncateRunes(debugframe::MaskSecrets(it->get<std::string>()));
    }
  }
  // Re-parsing sorted gives the fallback JSON a stable key order, whatever order the input was
  // written in.
  auto sorted = base::json::ParseSorted(base::json::Write(input));
  if (!sorted) return "";
  return truncateRunes(debugframe::MaskSecrets(base::json::Write(*sorted)));
}

std::string notifSlackEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Escapes only these three characters. For example "a<b" becomes "a&lt;b"; quotes and asterisks
  // pass through unchanged.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string orDash(std::string_view text) { return text.empty() ? "—" : std::string(text); }

OrderedJson notifPendingBlocks(std::string_view tool, std::string_view ruleID,
                               std::string_view ruleMessage, std::string_view prompt,
                               std::string_view summary) {
  OrderedJson blocks = OrderedJson::array();
  OrderedJson header = OrderedJson::object();
  header["type"] = "header";
  header["text"] = OrderedJson{{"type", "plain_text"}, {"text", "⏳ orv Approval Required"}, {"emoji", true}};
  blocks.push_back(std::move(header));
  blocks.push_back(fieldsBlock(tool, ruleID));
  blocks.push_back(inputBlock(summary));
  // Message and prompt blocks appear only when non-empty. The tool and rule id are escaped but not
  // masked; the summary was already masked by notifFormatInput.
  if (!ruleMessage.empty()) {
    blocks.push_back(notifSection("*Message:*\n" + notifSlackEscape(debugframe::MaskSecrets(ruleMessage))));
  }
  if (!prompt.empty()) {
    blocks.push_back(notifSection("*Prompt:*\n" + notifSlackEscape(debugframe::MaskSecrets(prompt))));
  }
  blocks.push_back(contextBlock("Decide in the ORV dashboard."));
  return blocks;
}

OrderedJson notifResolutionBlocks(std::string_view tool, std::string_view ruleID,
                                  std::string_view summary, std::string_view decision,
                                  std::string_view decider) {
  // The resolution blocks drop the header and the message and prompt sections, so the edited
  // message shows only tool, rule, input and outcome.
  std::string outcome = decision == "allow" ? "✅" : "❌";
  outcome += " *" + verdictWord(decision) + "*";
  if (!decider.empty()) outcome += " · by " + notifSlackEscape(decider);
  OrderedJson blocks = OrderedJson::array();
  blocks.push_back(fieldsBlock(tool, ruleID));
  blocks.push_back(inputBlock(summary));
  blocks.push_back(contextBlock(std::move(outcome)));
  return blocks;
}

std::string notifStr(const OrderedJson& answer, std::string_view member, std::string_view fallback) {
  if (answer.is_object()) {
    auto it = answer.find(std::string(member));
    if (it != answer.end() && it->is_string() && !it->get<std::string>().empty()) {
      return it->get<std::string>();
    }
  }
  return std::string(fallback);
}

void notifyForget(const std::string& id) {
  std::lock_guard lock(gTrackedMu);
  tracked().erase(id);
}

bool notifyTracked(const std::string& id) {
  std::lock_guard lock(gTrackedMu);
  return tracked().contains(id);
}

// ---- the notifier ----

struct SlackNotifier::Pool {
  std::mutex mu;  // guards the fields below
  std::condition_variable wake;
  std::condition_variable ended;
  std::deque<std::function<void()>> queue;
  size_t workers = 0;
  size_t idle = 0;
  bool stopping = false;

  bool enqueue(const std::shared_ptr<Pool>& self, std::function<void()> job) {
    std::lock_guard lock(mu);
    // Refused once stopping or once 256 jobs wait. Callers then drop the notice.
    if (stopping || queue.size() >= kSlackQueuedJobs) return false;
    queue.push_back(std::move(job));
    // A new worker starts only when none is idle and fewer than four exist. Otherwise an idle
    // worker is woken. Each thread holds the shared Pool, so the Pool outlives the notifier.
    if (idle == 0 && workers < kSlackWorkers) {
      ++workers;
      std::thread([self] { self->work(); }).detach();
    } else {
      wake.notify_one();
    }
    return true;
  }

  void work() {
    std::unique_lock lock(mu);
    for (;;) {
      ++idle;
      // idle counts workers parked in this wait. enqueue reads it under the same mutex to decide
      // whether to start a thread.
      wake.wait(lock, [this] { return stopping || !queue.empty(); });
      --idle;
      // Stopping wins over queued work. The destructor has already cleared the queue anyway.
      if (stopping) break;
      std::function<void()> job = std::move(queue.front());
      queue.pop_front();
      // The lock is released while the job runs, so a slow Slack call never blocks enqueue or
      // other workers.
      lock.unlock();
      runRecovered(job);
      lock.lock();
    }
    // The last worker to leave wakes the destructor's wait for workers to reach zero.
    --workers;
    ended.notify_all();
  }
};

SlackNotifier::SlackNotifier() : pool_(std::make_shared<Pool>()) {}

SlackNotifier::~SlackNotifier() {
  std::unique_lock lock(pool_->mu);
  pool_->stopping = true;
  pool_->queue.clear();
  pool_->wake.notify_all();
  // Gives up after kSlackStopWait. A job still running keeps the Pool alive through its thread's
  // shared pointer.
  pool_->ended.wait_for(lock, kSlackStopWait, [this] { return pool_->workers == 0; });
}

void SlackNotifier::NotifyPending(std::shared_ptr<const PendingApproval> p) {
  const std::string id = p->ID;
  // The entry exists before the job can run, so a decision queued right after this call finds it
  // and waits, rather than being dropped.
  trackBegin(id);
  const bool queued = pool_->enqueue(pool_, [p] {
    const notifFileState s = notifReadFileState(evalModeDashboardConfigPath());
    // Clearing the entry here makes a later decision a no-op instead of leaving it parked for
    // good.
    if (!notifSlackActive(s)) return trackFailed(p->ID);
    OrderedJson payload = OrderedJson::object();
    payload["channel"] = s.channel;
    payload["text"] = "orv approval required for " + notifSlackEscape(p->Tool);
    payload["blocks"] = notifPendingBlocks(p->Tool, p->RuleID, p->Message, p->Prompt.value_or(""),
                                           notifFormatInput(inputOf(*p)));
    auto answer = slackPost(Clock::now() + kSlackCallTimeout, "chat.postMessage", s.botToken, &payload);
    const OrderedJson* ok = answer ? base::json::Field(*answer, "ok") : nullptr;
    const OrderedJson* ts = answer ? base::json::Field(*answer, "ts") : nullptr;
    if (ok == nullptr || *ok != true || ts == nullptr || !ts->is_string() ||
        ts->get<std::string>().empty()) {
      return trackFailed(p->ID);
    }
    // A decision that came while this post was under way is applied now.
    if (auto waiting = trackPosted(p->ID, ts->get<std::string>())) {
      postResolution(*waiting, ts->get<std::string>());
    }
  });
  // Without this, a notice dropped by a full or stopping queue would leave an entry that only ages
  // out.
  if (!queued) trackFailed(id);
}

void SlackNotifier::NotifyResolved(std::shared_ptr<const PendingApproval> p, std::string decision,
                                   std::string decider) {
  const std::string id = p->ID;
  (void)pool_->enqueue(pool_, [p, decision = std::move(decision), decider = std::move(decider)]() mutable {
    const notifFileState s = notifReadFileState(evalModeDashboardConfigPath());
    // Slack turned off between the two notices, so the tracked entry is simply discarded.
    if (!notifSlackActive(s)) return notifyForget(p->ID);
    Resolution r{.channel = s.channel,
                 .token = s.botToken,
                 .decision = std::move(decision),
                 .decider = std::move(decider),
                 .approval = p};
    // r is passed by copy, so it is still intact for postResolution when the message was already
    // posted.
    if (auto ts = trackResolve(p->ID, r)) postResolution(r, *ts);
  });
}

}  // namespace orv::server
