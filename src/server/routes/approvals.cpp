// The pending-approval API: an asking hook posts its tool call, long-polls
// for the verdict, and a person decides on the dashboard (or a bot through
// the same decide route). Approvals live in the Store; the store's
// pending_approvals table keeps a history row of each. A long poll holds
// no thread: its answer is finished by the decision, its timer or the
// client leaving, whichever comes first.
#include "server/routes/approvals.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "allowrule/autopilot.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "db/db.h"
#include "debugframe/debugframe.h"
#include "server/respond.h"
#include "server/router.h"
#include "server/slack_notify.h"
#include "server/token.h"

namespace orv::server {

namespace {

using base::json::Json;
using base::json::OrderedJson;

// Appended to the history copy of a tool call after it is cut to kHistoryToolCallRunes runes.
constexpr std::string_view kTruncatedMark = "…[truncated]";
// Border colours of the confirmation card returned to the dashboard after an allow or a deny.
constexpr std::string_view kAllowColour = "#22c55e";
constexpr std::string_view kDenyColour = "#ef4444";
// Suffixes for the always-allow and always-deny cards; the decision itself has been applied either
// way.
constexpr std::string_view kRuleSaved = " — rule saved to autopilot.rules";
constexpr std::string_view kRuleNotSaved = " — rule not saved: autopilot.rules could not be written";

// Milliseconds since the epoch; the history row gets seconds, from CreatedAt divided by 1000.
int64_t nowMs() { return base::UnixMillis(base::Now()); }

Json statusJSON(std::string_view status) {
  Json j = Json::object();
  j["status"] = std::string(status);
  return j;
}

// The body of POST /api/pending as decoded; a member of the wrong type
// fails the decode as a whole.
struct PendingBody {
  // Tells an absent toolCall apart from one present with defaulted members, which
  // validatePendingBody needs.
  bool hasToolCall = false;
  std::string tool;
  // Kept as parsed; the approval stores it as sorted compact text.
  std::optional<OrderedJson> input;  // an object
  // Any JSON number is accepted and written into the history text exactly as it was parsed.
  std::optional<OrderedJson> pid;    // a number
  std::string ruleID;
  std::string ruleMessage;
  // Stays unset when the prompt is absent or null, so the pending listing can send null rather
  // than an empty string.
  std::optional<std::string> prompt;
};

// Absent or null leaves *out as it was; a non-string value makes the caller reject the whole body.
bool readString(const OrderedJson& obj, std::string_view key, std::optional<std::string>* out) {
  const OrderedJson* v = base::json::Field(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = v->get<std::string>();
  return true;
}

bool decodePendingBody(const OrderedJson& doc, PendingBody* b) {
  if (!doc.is_object()) return false;
  std::optional<std::string> s;
  if (!readString(doc, "ruleId", &s)) return false;
  b->ruleID = s.value_or("");
  // Reset between reads so that an absent ruleMessage cannot inherit the ruleId text still held in
  // s.
  s.reset();
  if (!readString(doc, "ruleMessage", &s)) return false;
  b->ruleMessage = s.value_or("");
  if (!readString(doc, "prompt", &b->prompt)) return false;

  const OrderedJson* call = base::json::Field(doc, "toolCall");
  // A missing toolCall still decodes; validatePendingBody is what reports it.
  if (call == nullptr || call->is_null()) return true;
  if (!call->is_object()) return false;
  b->hasToolCall = true;
  s.reset();
  if (!readString(*call, "tool", &s)) return false;
  b->tool = s.value_or("");
  if (const OrderedJson* in = base::json::Field(*call, "input"); in != nullptr && !in->is_null()) {
    if (!in->is_object()) return false;
    b->input = *in;
  }
  if (const OrderedJson* pid = base::json::Field(*call, "pid"); pid != nullptr && !pid->is_null()) {
    if (!pid->is_number()) return false;
    b->pid = *pid;
  }
  return true;
}

// The first validation failure, or empty.
std::string validatePendingBody(const PendingBody& b) {
  // Checks run in this order and only the first failure is returned; an empty tool name passes.
  if (!b.hasToolCall) return "toolCall: expected object";
  // Measured in bytes of the tool name.
  if (b.tool.size() > kMaxToolNameBytes) return "toolCall.tool: exceeds 256 chars";
  if (!b.input) return "toolCall.input: expected object";
  return "";
}

// A JSON value as compact text with every object's keys sorted, as a map
// prints.
std::string sortedText(const OrderedJson& v) {
  // Round-trips through text so the value is re-parsed with sorted keys; if that parse fails the
  // result is "{}".
  auto sorted = base::json::ParseSorted(base::json::Write(v));
  return sorted ? base::json::Write(*sorted) : std::string("{}");
}

// {"tool":…,"input":…} and "pid" when it was given, in that order.
std::string encodeToolCall(const PendingBody& b) {
  // With no tool call this gives "{}", but handlePostPending only calls it after validation has
  // required one.
  if (!b.hasToolCall) return "{}";
  std::string out = "{\"tool\":";
  base::json::AppendQuoted(out, b.tool);
  out += ",\"input\":";
  out += b.input ? sortedText(*b.input) : std::string("null");
  if (b.pid) {
    out += ",\"pid\":";
    out += base::json::Write(*b.pid);
  }
  out += "}";
  return out;
}

// Secrets in the strings of an agent's input are masked before a page
// shows them.
void maskStrings(Json& v) {
  // Recurses through arrays and objects and masks only string values; object keys are left as they
  // are.
  if (v.is_string()) {
    v = debugframe::MaskSecrets(v.get<std::string>());
  } else if (v.is_array() || v.is_object()) {
    for (auto& child : v) maskStrings(child);
  }
}

// An HTML fragment with status 200, built by approvalsConfirmFragment, which escapes every piece.
void writeFragment(Response& w, std::string_view label, std::string_view tool,
                   std::string_view colour, std::string_view suffix) {
  w.Header().Set("Content-Type", "text/html");
  w.WriteHeader(200);
  w.Write(approvalsConfirmFragment(label, tool, colour, suffix));
}

// One long poll: whichever of decision, timer and departure comes first
// answers; the others find it done.
struct Poll {
  std::mutex mu;  // guards the fields below
  bool done = false;
  std::shared_ptr<TimerHandle> timer;
  uint64_t ticket = 0;

  // exchange sets done and returns its old value, so exactly one caller gets true.
  bool claim() {
    std::lock_guard lock(mu);
    return !std::exchange(done, true);
  }
  // Moving the timer out leaves null behind, so a second caller gets nothing to cancel.
  std::shared_ptr<TimerHandle> takeTimer() {
    std::lock_guard lock(mu);
    return std::move(timer);
  }
  uint64_t receiver() {
    std::lock_guard lock(mu);
    return ticket;
  }
};

}  // namespace

// ---- pure helpers ----

std::string approvalsSanitizeDecidedBy(std::string_view by) {
  // Reads at most kDecidedBySpanBytes bytes of input, drops control runes below 0x20 and DEL, then
  // trims; for example "  bob\n" becomes "bob".
  std::string out;
  for (size_t i = 0; i < by.size() && i < kDecidedBySpanBytes;) {
    const base::DecodedRune r = base::DecodeRune(by, i);
    if (r.rune >= 0x20 && r.rune != 0x7F) base::AppendRune(out, r.rune);
    // A zero-size decode still advances one byte, so the loop always terminates.
    i += r.size == 0 ? 1 : r.size;
  }
  return std::string(base::TrimSpace(out));
}

// Escapes the five characters that matter in HTML text and attributes; for example "<b>" becomes
// "&lt;b&gt;".
std::string approvalsHTMLEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string approvalsConfirmFragment(std::string_view label, std::string_view tool,
                                     std::string_view colour, std::string_view suffix) {
  return "<div class=\"card\" style=\"border-left: 4px solid " + approvalsHTMLEscape(colour) +
         "; opacity: 0.7;\"><p>" + approvalsHTMLEscape(label) + ": <code>" +
         approvalsHTMLEscape(tool) + "</code>" + approvalsHTMLEscape(suffix) + "</p></div>";
}

// FirstRunes counts runes, so a multi-byte character is never split; text that already fits is
// returned unchanged with no mark.
std::string approvalsCapToolCall(std::string text) {
  const std::string_view head = base::FirstRunes(text, kHistoryToolCallRunes);
  if (head.size() == text.size()) return text;
  std::string out(head);
  out += kTruncatedMark;
  return out;
}

// Only "block" maps to "deny"; any other verdict is stored as "allow".
std::string approvalsStoreDecision(std::string_view verdict) {
  return verdict == "block" ? "deny" : "allow";
}

// Only "deny" maps back to "block"; any other stored decision is reported as "allow".
std::string approvalsWireDecision(std::string_view decision) {
  return decision == "deny" ? "block" : "allow";
}

// ---- sweeper ----

void PendingSweeper::Start() { arm(); }

// One-shot timer that re-arms itself after each sweep; without timers there is no sweeping at all.
void PendingSweeper::arm() {
  if (timers_ == nullptr) return;
  std::lock_guard lock(mu_);
  if (stopped_) return;
  // stopped_ is checked again when the timer fires, because Stop can run between arming and
  // firing; the lock is dropped before sweeping since arm() below takes mu_ again.
  timer_ = timers_->After(interval_, [this] {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
    }
    std::vector<std::string> swept;
    (void)store_.SweepExpiredPending(kPendingMaxAge, &swept);
    for (const std::string& id : swept) notifyForget(id);
    (void)store_.SweepOrphanedChannels(kPendingMaxAge);
    arm();
  });
}

// The handle is taken out under the lock and cancelled outside it; setting stopped_ also stops a
// callback that is already running from re-arming.
void PendingSweeper::Stop() {
  std::shared_ptr<TimerHandle> t;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    t = std::move(timer_);
  }
  if (t) t->Cancel();
}

// ---- routes ----

void Router::registerApprovals() {
  handle("POST /api/pending", &Router::handlePostPending);
  handle("GET /api/pending/{id}/status", &Router::handlePendingStatus);
  handle("GET /api/pending/{id}/wait", &Router::handleWaitPending);
  handle("POST /api/decide/{id}", &Router::handlePostDecide);
  handle("POST /api/autopilot/always-allow/{id}", &Router::handleAutopilotAlwaysAllow);
  handle("POST /api/autopilot/always-deny/{id}", &Router::handleAutopilotAlwaysDeny);
  handle("POST /api/autopilot/allow-through", &Router::handleAutopilotAllowThrough);
  handle("GET /api/json/pending", &Router::handleJSONPending);
}

// Validates the body, evicts stale asks, registers the new one with its decision channel, answers
// with its id, and only then writes the history row.
void Router::handlePostPending(Response& w, const Request& r) {
  auto doc = readJSONBody(r);
  PendingBody body;
  if (!doc || !decodePendingBody(*doc, &body)) return writeError(w, 400, "Invalid JSON");
  if (std::string why = validatePendingBody(body); !why.empty()) {
    Json j = Json::object();
    j["details"] = why;
    j["error"] = "Invalid request body";
    return writeJSON(w, 400, j);
  }
  // Eviction happens before the new approval is added, so the new one is never among those
  // evicted.
  approvalsEvictStale();

  auto p = std::make_shared<PendingApproval>();
  p->ID = randomUUID();
  p->CreatedAt = nowMs();
  p->Tool = body.tool;
  p->Input = sortedText(*body.input);
  p->RuleID = body.ruleID;
  p->Message = body.ruleMessage;
  p->Prompt = body.prompt;
  const std::string id = p->ID;
  store_.AddPending(p);
  notifyPendingSlack(p);
  (void)store_.CreateDecisionChannel(id);
  store_.UpdateLastEval();
  broadcast("pending-changed");

  // The hook waits for this answer with a deadline as short as the store's
  // busy time-out: the history row, which a busy store can hold up that
  // long, is written once the answer is out.
  auto held = w.Hold();
  Json j = Json::object();
  j["id"] = id;
  writeJSON(*held, 200, j);
  // Taken before the answer is finished, so a decision arriving as soon as the hook has the id
  // waits in approvalsResolveRow until the INSERT below is done, and its UPDATE finds the row.
  std::lock_guard lock(approvalsHistoryMu_);
  held->Finish();
  // Written after the answer so a slow store cannot push the hook past its deadline.
  approvalsInsertPending(*p, encodeToolCall(body));
}

void Router::handlePendingStatus(Response& w, const Request& r) {
  if (!store_.GetPending(r.PathValue("id"))) return writeJSON(w, 404, statusJSON("notfound"));
  writeJSON(w, 200, statusJSON("pending"));
}

void Router::handleWaitPending(Response& w, const Request& r) {
  int64_t waitMs = 0;
  // A missing, unparsable, zero or negative timeout falls back to kDefaultWaitMs; larger values
  // are capped at kMaxWaitMs.
  if (!base::ParseInt(r.Query("timeout"), &waitMs) || waitMs <= 0) waitMs = kDefaultWaitMs;
  waitMs = std::min(waitMs, kMaxWaitMs);
  const std::string id = r.PathValue("id");
  std::shared_ptr<DecisionChan> ch = store_.GetDecisionChannel(id);
  // An id without a channel, because it was decided, timed out or never existed, gets 404.
  if (!ch) return writeJSON(w, 404, statusJSON("notfound"));

  auto held = w.Hold();
  auto poll = std::make_shared<Poll>();
  // All three paths answer through this, and claim ensures only one of them ever calls it.
  auto answer = [held](const Json& j) {
    writeJSON(*held, 200, j);
    held->Finish();
  };

  // The client left: it gets its timeout answer, and the channel stays for
  // the next poll.
  held->OnClientGone([poll, ch, answer] {
    if (!poll->claim()) return;
    // Withdraws this poll's receiver only, leaving the channel in place for the next poll.
    ch->Cancel(poll->receiver());
    if (auto t = poll->takeTimer()) t->Cancel();
    answer(statusJSON("timeout"));
  });
  if (timers_ != nullptr) {
    // Unlike a departed client, a timeout removes the channel, so later waits on this id get 404.
    auto t = timers_->After(std::chrono::milliseconds(waitMs), [this, poll, ch, id, answer] {
      if (!poll->claim()) return;
      ch->Cancel(poll->receiver());
      // The approval stays listed and decidable, but no longer waitable.
      store_.RemoveDecisionChannel(id);
      answer(statusJSON("timeout"));
    });
    // If the poll already ended, the new timer is not stored, since the path that ended it has
    // already looked for one to cancel.
    std::lock_guard lock(poll->mu);
    if (!poll->done) poll->timer = std::move(t);
  }
  const uint64_t ticket = ch->Receive([this, poll, ch, id, answer](std::optional<Decision> d) {
    if (!poll->claim()) {
      // The poll ended meanwhile: the verdict stays for whoever waits next.
      if (d) ch->Offer(std::move(*d));
      return;
    }
    if (auto t = poll->takeTimer()) t->Cancel();
    store_.RemoveDecisionChannel(id);
    // A receive with no decision means the channel was closed without one, and the hook is told
    // timeout.
    if (!d) return answer(statusJSON("timeout"));  // evicted or swept
    Json j = statusJSON("decided");
    j["decision"] = approvalsWireDecision(*d);
    answer(j);
  });
  // The ticket is stored under the lock after Receive returns, which is where the other two paths
  // read it.
  std::lock_guard lock(poll->mu);
  poll->ticket = ticket;
}

void Router::handlePostDecide(Response& w, const Request& r) {
  std::string verdict = r.Query("decision");
  // Any value other than "allow" or "block", including none, is taken as a block.
  if (verdict != "allow" && verdict != "block") verdict = "block";
  const std::string by = approvalsSanitizeDecidedBy(r.Query("by"));
  const std::string id = r.PathValue("id");
  auto p = store_.GetPending(id);
  if (!p) return writeError(w, 404, "Not found");
  approvalsResolve(id, *p, verdict, by);
  const bool allow = verdict == "allow";
  // The card reports the verdict as applied, not the raw query value.
  writeFragment(w, allow ? "Approved" : "Denied", p->Tool, allow ? kAllowColour : kDenyColour, "");
}

void Router::handleJSONPending(Response& w, const Request&) {
  // Oldest first; stable_sort keeps equal timestamps in store order, and the list is cut to
  // kPendingListed.
  auto list = store_.ListPending();
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a->CreatedAt < b->CreatedAt; });
  if (list.size() > kPendingListed) list.resize(kPendingListed);
  Json out = Json::array();
  for (const auto& p : list) {
    // The stored input is text; if it does not parse, the page gets an empty object.
    Json input = base::json::ParseSorted(p->Input).value_or(Json::object());
    maskStrings(input);
    Json call = Json::object();
    call["input"] = std::move(input);
    call["tool"] = p->Tool;
    Json one = Json::object();
    one["id"] = p->ID;
    one["prompt"] = p->Prompt ? Json(*p->Prompt) : Json(nullptr);
    one["ruleId"] = p->RuleID;
    one["ruleMessage"] = p->Message;
    one["toolCall"] = std::move(call);
    out.push_back(std::move(one));
  }
  writeJSON(w, 200, out);
}

void Router::handleAutopilotAlwaysAllow(Response& w, const Request& r) {
  approvalsAutopilotDecide(w, r, "allow");
}

void Router::handleAutopilotAlwaysDeny(Response& w, const Request& r) {
  approvalsAutopilotDecide(w, r, "deny");
}

// The rule is written first, then the ask is resolved whether or not the write succeeded.
void Router::approvalsAutopilotDecide(Response& w, const Request& r, const std::string& decision) {
  const std::string id = r.PathValue("id");
  auto p = store_.GetPending(id);
  if (!p) return writeError(w, 404, "Not found");
  const bool saved = approvalsWriteAutopilotRule(*p, decision);
  const bool allow = decision == "allow";
  // Converted to the verdict form approvalsResolve expects, "allow" or "block".
  approvalsResolve(id, *p, allow ? "allow" : "block", "dashboard");
  // The decision stands either way; the answer says whether the rule does.
  writeFragment(w, allow ? "Always Allowed" : "Always Denied", p->Tool,
                allow ? kAllowColour : kDenyColour, saved ? kRuleSaved : kRuleNotSaved);
}

bool Router::approvalsWriteAutopilotRule(const PendingApproval& p, const std::string& decision) {
  const std::string folder = rulesDir();
  // No rules folder means the rule counts as not saved.
  if (folder.empty()) return false;
  // Stored input that does not parse becomes an empty object, so the rule is synthesised from the
  // tool name alone.
  const OrderedJson input = base::json::Parse(p.Input).value_or(OrderedJson::object());
  const auto rule = allowrule::autopilotSynthesizeRule(p.Tool, input, decision == "allow" ? "allow" : "deny",
                                                       allowrule::kAutopilotPriority);
  // A rule of that shape already there counts as saved.
  return allowrule::autopilotAppendRule(folder, rule) != allowrule::AutopilotWrite::kFailed;
}

void Router::handleAutopilotAllowThrough(Response& w, const Request& r) {
  auto doc = readJSONBody(r);
  if (!doc || !doc->is_object()) return writeError(w, 400, "Invalid JSON body");
  std::optional<std::string> tool;
  std::optional<std::string> ruleID;
  // The request key is rule_id, not ruleId as in POST /api/pending.
  if (!readString(*doc, "tool", &tool) || !readString(*doc, "rule_id", &ruleID)) {
    return writeError(w, 400, "Invalid JSON body");
  }
  const std::string name(base::TrimSpace(tool.value_or("")));
  if (name.empty()) return writeError(w, 400, "Missing tool");

  // "input": an object, or a string holding one's JSON text; else empty.
  OrderedJson input = OrderedJson::object();
  // Any other type of input, or a string that does not hold an object, leaves input empty.
  if (const OrderedJson* in = base::json::Field(*doc, "input"); in != nullptr) {
    if (in->is_string()) {
      auto inner = base::json::Parse(in->get<std::string>());
      if (inner && inner->is_object()) input = std::move(*inner);
    } else if (in->is_object()) {
      input = *in;
    }
  }

  // Above every stored rule, or just above the one named.
  int64_t highest = allowrule::kAutopilotPriority;
  std::optional<int64_t> named;
  if (db() != nullptr) {
    if (auto rules = db()->ListRules(); rules) {
      for (const db::Rule& rule : *rules) {
        highest = std::max(highest, rule.Priority);
        if (!ruleID.value_or("").empty() && rule.ID == *ruleID) named = rule.Priority;
      }
    }
  }
  // A named rule with priority 0 is treated as if none were named.
  int64_t priority = named && *named != 0 ? *named + 1 : highest + 1;
  priority = std::max<int64_t>(priority, allowrule::kAutopilotPriority + 1);

  const std::string folder = rulesDir();
  if (folder.empty()) return writeError(w, 500, "Could not write allow rule: no rules dir");
  const auto rule = allowrule::autopilotSynthesizeRule(name, input, "allow", priority);
  // Any outcome other than kWritten reports written false while ok is still true.
  const bool written =
      allowrule::autopilotUpsertRule(folder, rule) == allowrule::AutopilotWrite::kWritten;
  broadcast("rules-changed");

  Json j = Json::object();
  j["ok"] = true;
  j["priority"] = priority;
  j["ruleName"] = rule.ID;
  j["written"] = written;
  writeJSON(w, 200, j);
}

// ---- operations ----

void Router::approvalsResolve(const std::string& id, const PendingApproval& p,
                              const std::string& verdict, const std::string& decidedBy) {
  // The verdict goes into the channel first: closing it below does not take
  // the value away from a poll that waits on it.
  (void)store_.SendDecision(id, approvalsStoreDecision(verdict));
  // The history row is updated before the in-memory state is removed.
  approvalsResolveRow(id, verdict, decidedBy);
  store_.RemovePending(id);
  store_.RemoveDecisionChannel(id);
  // The approval is copied into a new shared object for the notification instead of the notifier
  // holding the caller's reference.
  notifyResolvedSlack(std::make_shared<PendingApproval>(p), verdict, decidedBy);
  broadcast("pending-changed");
}

// Removes asks older than kPendingMaxAge first, then, if more than kPendingKept remain, the oldest
// beyond that count.
void Router::approvalsEvictStale() {
  auto evict = [this](const std::string& id) {
    store_.RemovePending(id);
    store_.RemoveDecisionChannel(id);
    notifyForget(id);
  };
  const int64_t now = nowMs();
  for (const auto& p : store_.ListPending()) {
    if (now - p->CreatedAt > kPendingMaxAge.count()) evict(p->ID);
  }
  auto list = store_.ListPending();
  if (list.size() <= kPendingKept) return;
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a->CreatedAt < b->CreatedAt; });
  // For example with kPendingKept plus three asks left, the three oldest are evicted.
  for (size_t i = 0; i < list.size() - kPendingKept; ++i) evict(list[i]->ID);
}

// Without an SQL connection no history is kept; OR IGNORE means a repeated id does not add a
// second row.
void Router::approvalsInsertPending(const PendingApproval& p, std::string toolCallText) {
  db::Conn* sql = db() != nullptr ? db()->SQLDB() : nullptr;
  if (sql == nullptr) return;
  (void)sql->Exec(
      "INSERT OR IGNORE INTO pending_approvals (id, tool, input, rule_id, rule_message, prompt, "
      "created_at, source) VALUES (?, ?, ?, ?, ?, ?, ?, 'dashboard')",
      {p.ID, p.Tool, approvalsCapToolCall(std::move(toolCallText)), p.RuleID, p.Message, p.Prompt,
       p.CreatedAt / 1000});
}

void Router::approvalsResolveRow(const std::string& id, const std::string& verdict,
                                 const std::string& decidedBy) {
  // The same mutex handlePostPending holds around its INSERT, so this UPDATE cannot run before the
  // row exists.
  std::lock_guard lock(approvalsHistoryMu_);
  db::Conn* sql = db() != nullptr ? db()->SQLDB() : nullptr;
  if (sql == nullptr) return;
  // An empty decidedBy binds NULL, and COALESCE then keeps whatever decided_by the row already
  // had.
  const std::optional<std::string> by =
      decidedBy.empty() ? std::nullopt : std::optional<std::string>(decidedBy);
  (void)sql->Exec(
      "UPDATE pending_approvals SET decision = ?, resolved_at = ?, "
      "decided_by = COALESCE(?, decided_by) WHERE id = ?",
      {verdict, base::UnixSeconds(base::Now()), by, id});
}

}  // namespace orv::server
