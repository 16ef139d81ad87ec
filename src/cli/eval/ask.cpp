/*
 * Resolves an "ask" verdict by putting the question to a person, on the controlling terminal or
 * through the local dashboard over HTTP, and applies the configured allow/block fallback when no
 * channel answers. evalDispatchAsk is the entry point: it returns non-ask verdicts unchanged,
 * builds the settings from flags, then config, then defaults, and routes to the dashboard or
 * terminal handler. The terminal path writes a prompt and reads one line on a detached thread
 * under a timeout; when the terminal cannot be used, it tries askwait before falling back. The
 * dashboard path checks /api/health, posts the pending ask, then long-polls its /wait endpoint.
 * Every human answer is reduced to a decision with the ask's reason and rule id.
 */
#include "cli/eval/ask.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "askwait/askwait.h"
#include "base/http.h"
#include "base/http_peer.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/rawjson.h"
#include "base/text.h"
#include "cli/dashboard/dashtoken.h"
#include "config/settings.h"

namespace orv::cli {

namespace {

using namespace std::chrono_literals;

// Time allowed for the /api/health probe before the dashboard counts as down.
constexpr std::chrono::milliseconds kDashboardHealthTimeout{1000};
constexpr std::chrono::milliseconds kDashboardPostTimeout{5000};
// Added to the server-side wait so the server's own timeout reply arrives first; a timeout_ms of
// 30000 gives an HTTP timeout of 35000 ms.
constexpr std::chrono::milliseconds kDashboardPollGrace{5000};

// Owns the /dev/tty descriptor and closes it when destroyed; the prompt is written to it, and
// evalReadTtyLine reads through a duplicate of it.
class devTTY final : public evalTerminal {
 public:
  explicit devTTY(int fd) : fd_(fd) {}
  ~devTTY() override { ::close(fd_); }
  void Write(std::string_view text) override {
    // Retries after EINTR and writes the remainder after a short write; an error or a zero-byte
    // write ends it silently.
    while (!text.empty()) {
      ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text.remove_prefix(static_cast<size_t>(n));
    }
  }
  int ReadFd() const override { return fd_; }

 private:
  int fd_;
};

std::string ruleLabel(const wire::EvalResult& v) { return v.RuleID.empty() ? "unknown" : v.RuleID; }

// A person's answer: the decision with the ask's reason and rule id, nothing else.
wire::EvalResult decided(const std::string& decision, const wire::EvalResult& ask) {
  wire::EvalResult r;
  r.Decision = decision;
  r.Reason = ask.Reason;
  r.RuleID = ask.RuleID;
  return r;
}

bool is2xx(int s) { return s >= 200 && s <= 299; }

// Every dashboard request, with or without the token: neither the token nor
// a decision is exchanged with another user's listener on this machine.
void evalSetDashboardAuth(base::http::Request& req) {
  base::http::RequireOwnLocalListener(req);
  if (auto tok = dashReadTokenFile(); tok && !tok->token.empty()) {
    req.headers.push_back({"X-Brindlecot-Token", tok->token});
  }
}

bool evalDashboardHealthy(const std::string& base_url) {
  base::http::Request req{
      .url = base_url + "/api/health", .timeout = kDashboardHealthTimeout, .max_body = 0};
  base::http::RequireOwnLocalListener(req);
  auto resp = base::http::Do(req);
  return resp && is2xx(resp->status);
}

// Yields a decision only for a 2xx reply holding an object whose status is "decided" and whose
// decision is "allow" or "block". Still pending, timeouts, transport errors and other values all
// come back empty, which the caller treats as no decision.
std::optional<std::string> evalFetchDecision(const std::string& base_url, const std::string& id,
                                             int64_t timeout_ms, bool verbose, std::ostream& err) {
  base::http::Request req;
  // The id is escaped as one path segment, so a '/' in it cannot change the route.
  req.url = base_url + "/api/pending/" + base::http::EscapePathSegment(id) +
            "/wait?timeout=" + std::to_string(timeout_ms);
  req.timeout = std::chrono::milliseconds(timeout_ms) + kDashboardPollGrace;
  evalSetDashboardAuth(req);
  auto resp = base::http::Do(req);
  if (!resp) {
    if (verbose) err << "[orv] long-poll /wait failed: " << resp.error().message() << "\n";
    return std::nullopt;
  }
  if (!is2xx(resp->status)) return std::nullopt;
  auto doc = base::json::Parse(resp->body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto* status = base::json::Field(*doc, "status");
  const auto* decision = base::json::Field(*doc, "decision");
  if (status == nullptr || !status->is_string() || status->get<std::string>() != "decided") {
    return std::nullopt;
  }
  if (decision == nullptr || !decision->is_string()) return std::nullopt;
  std::string d = decision->get<std::string>();
  if (d != "allow" && d != "block") return std::nullopt;
  return d;
}

// The outcome slot of one terminal read: room for one result.
struct ttyRead {
  // Shared through a shared_ptr, so a reader that outlives the timed-out wait still writes into
  // live memory.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string line;
  int err = 0;  // errno of the failed read; -1 for end of input
};

// Reads until a newline, end of input or an error, keeping text up to and including the first
// newline; anything after it in the same chunk is dropped.
void readLine(int fd, std::shared_ptr<ttyRead> slot) {
  std::string line;
  int failure = 0;
  char buf[kEvalTtyReadBuffer];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = errno;
      break;
    }
    if (n == 0) {
      failure = -1;
      break;
    }
    std::string_view chunk(buf, static_cast<size_t>(n));
    if (size_t nl = chunk.find('\n'); nl != std::string_view::npos) {
      line.append(chunk.substr(0, nl + 1));
      break;
    }
    line.append(chunk);
  }
  ::close(fd);
  {
    // The result is published under the lock before notify_all, so the waiter's predicate sees
    // done together with the line.
    std::lock_guard lock(slot->mu);
    slot->line = std::move(line);
    slot->err = failure;
    slot->done = true;
  }
  slot->cv.notify_all();
}

}  // namespace

bool evalORVClientOwnsAsk(std::string_view client) {
  // Trimmed and case-insensitive: " Grok " matches too.
  return base::EqualFold(base::TrimSpace(client), "grok");
}

int64_t evalAskTimeout(std::string_view flag) {
  int64_t v = 0;
  // Example: "0", "-5" and "abc" all give kEvalAskDefaultTimeoutMs.
  if (base::ParseInt(flag, &v) && v > 0) return v;
  return kEvalAskDefaultTimeoutMs;
}

evalAskDetailText evalAskDetail(std::string_view input) {
  if (auto members = base::json::SplitObject(input)) {
    // A "command" member wins over "file_path", and an empty value falls through to the next
    // choice; otherwise the first kEvalAskDetailInputBytes bytes of the raw input are shown.
    if (std::string c = base::json::RawStringMember(*members, "command"); !c.empty()) {
      return {"Command", c};
    }
    if (std::string p = base::json::RawStringMember(*members, "file_path"); !p.empty()) {
      return {"Path", p};
    }
  }
  return {"Input", std::string(input.substr(0, kEvalAskDetailInputBytes))};
}

base::Result<std::string> evalReadTtyLine(int fd, int64_t timeout_ms) {
  // The duplicate descriptor belongs to the reader thread, which closes it, so a reader still
  // blocked after a timeout does not touch the caller's descriptor.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    return base::Fail(base::WrapKind(base::ErrnoError("dup"), "TTY unavailable", kTtyUnavailable));
  }
  auto slot = std::make_shared<ttyRead>();
  std::thread(readLine, own, slot).detach();
  std::unique_lock lock(slot->mu);
  if (!slot->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return slot->done; })) {
    // The reader stays blocked on the terminal until the process ends.
    return base::Fail(base::Error("TTY prompt timed out", &kTtyTimedOut));
  }
  // Text followed by end of input still counts as an answer; only an empty read reports the error,
  // with EOF for -1.
  if (!slot->line.empty()) return slot->line;
  const std::string why = slot->err == -1 ? "EOF" : std::strerror(slot->err);
  return base::Fail(base::Error("TTY unavailable: " + why, &kTtyUnavailable));
}

base::Result<std::unique_ptr<evalTerminal>> evalOpenTTYReal() {
  // O_NOCTTY keeps this open from making /dev/tty the process's controlling terminal.
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return base::Fail(
        base::WrapKind(base::ErrnoError("open /dev/tty"), "TTY unavailable", kTtyUnavailable));
  }
  return std::unique_ptr<evalTerminal>(std::make_unique<devTTY>(fd));
}

wire::EvalResult evalAskFallback(const std::string& fallback, const std::string& label,
                                 const std::string& rule_id, const std::string& why,
                                 const std::string& hint, std::ostream& err) {
  // Only "allow" prints the bypass warning; the decision is returned exactly as given, which
  // evalDispatchAsk has already narrowed to allow or block.
  if (fallback == "allow") {
    err << "[orv] ⚠ GOVERNANCE BYPASSED: rule '" << label
        << "' resolved to ALLOW via ask_fallback (" << why << ").\n";
  }
  wire::EvalResult r;
  r.Decision = fallback;
  r.RuleID = rule_id;
  r.Reason = "Approval required by rule '" + label + "' — " + why + ". " + hint +
             " Set ask_fallback (config [hook].ask_fallback, ORV_ASK_FALLBACK, or --ask_fallback) "
             "to control the default when no channel is reachable.";
  return r;
}

wire::EvalResult evalAskTtyUnavailableFallback(const evalAskCall& c) {
  const std::string label = ruleLabel(c.verdict);
  c.err << "[orv] TTY prompt unavailable for rule '" << label
        << "' — trying the ORV dashboard before falling back.\n";
  c.err.flush();
  // askwait is tried with the same timeout as the terminal prompt; an empty result leads to the
  // fallback.
  auto d = askwait::Wait(c.req.Tool, c.req.Input, c.verdict.RuleID, c.verdict.Reason,
                         c.settings.timeoutMs);
  if (!d) {
    return evalAskFallback(c.settings.fallback, label, c.verdict.RuleID,
                           "the TTY prompt is unavailable (no controlling terminal) and the ORV "
                           "dashboard is unreachable",
                           "Start `orv serve` so ASK prompts can reach a human.", c.err);
  }
  c.err << (*d == "allow" ? "[orv]   Approved via the ORV dashboard.\n"
                          : "[orv]   Denied via the ORV dashboard.\n");
  return decided(*d, c.verdict);
}

wire::EvalResult evalHandleAskTty(const evalAskCall& c, const evalAskChannels& channels) {
  const std::string label = ruleLabel(c.verdict);
  const evalAskDetailText detail = evalAskDetail(c.req.Input);
  auto tty = channels.openTTY ? channels.openTTY()
                              : base::Result<std::unique_ptr<evalTerminal>>(
                                    base::Fail(base::Error("TTY unavailable", &kTtyUnavailable)));
  // A missing opener, an open error and a null terminal all take the askwait route.
  if (!tty || !*tty) return evalAskTtyUnavailableFallback(c);
  evalTerminal& t = **tty;
  // The prompt starts with a bell character to draw attention to the terminal.
  std::string prompt = "\a";
  prompt += "[orv] ⚠ Approval required by rule '" + label + "'\n";
  prompt += "[orv]   Tool: " + c.req.Tool + "\n";
  prompt += "[orv]   " + detail.label + ": " + detail.text + "\n";
  if (!c.verdict.Reason.empty()) prompt += "[orv]   Reason: " + c.verdict.Reason + "\n";
  prompt += "[orv]   Allow? [y/N] ";
  t.Write(prompt);

  auto line = evalReadTtyLine(t.ReadFd(), c.settings.timeoutMs);
  if (!line) {
    // A timeout goes straight to the fallback without trying askwait; any other read failure
    // releases the terminal first and then tries askwait.
    if (base::Is(line.error(), kTtyTimedOut)) {
      const std::string ms = std::to_string(c.settings.timeoutMs);
      // The verb is the fallback plus "ing", giving "blocking" or "allowing".
      t.Write("\n[orv]   No response within " + ms + "ms — " + c.settings.fallback + "ing.\n");
      return evalAskFallback(c.settings.fallback, label, c.verdict.RuleID,
                             "no response to the TTY prompt within " + ms + "ms",
                             "Answer the prompt before it expires, or pass a longer --ask_timeout.",
                             c.err);
    }
    t.Write("\n");
    tty->reset();
    return evalAskTtyUnavailableFallback(c);
  }
  // Only "y" in any case, after trimming, approves; "yes" or an empty line denies.
  const bool yes = base::ToLower(base::TrimSpace(*line)) == "y";
  t.Write(yes ? "[orv]   Approved.\n" : "[orv]   Denied.\n");
  return decided(yes ? "allow" : "block", c.verdict);
}

wire::EvalResult evalHandleAskDashboard(const evalAskCall& c) {
  const std::string label = ruleLabel(c.verdict);
  const std::string& base_url = c.settings.dashboard;
  const std::string& fb = c.settings.fallback;
  // The bell goes to stderr because this path never opens the terminal.
  c.err << "\a";
  c.err.flush();
  if (!evalDashboardHealthy(base_url)) {
    if (c.verbose) c.err << "[orv] Dashboard unreachable, using fallback\n";
    return evalAskFallback(fb, label, c.verdict.RuleID,
                           "the dashboard is not running (health probe failed)",
                           "Start `orv serve`.", c.err);
  }
  // {"ruleId","ruleMessage","toolCall":{"input","tool"}}: the input goes in as
  // the JSON value it is.
  std::string body = "{\"toolCall\":{\"tool\":";
  base::json::AppendQuoted(body, c.req.Tool);
  body += ",\"input\":";
  // Input that is not valid JSON is sent as null, so the body always parses.
  auto input = base::json::Compact(c.req.Input);
  body += input ? *input : "null";
  body += "},\"ruleId\":";
  base::json::AppendQuoted(body, c.verdict.RuleID);
  body += ",\"ruleMessage\":";
  base::json::AppendQuoted(body, c.verdict.Reason);
  body += "}";

  base::http::Request post{.method = "POST",
                           .url = base_url + "/api/pending",
                           .headers = {{"Content-Type", "application/json"}},
                           .body = std::move(body),
                           .timeout = kDashboardPostTimeout};
  evalSetDashboardAuth(post);
  auto resp = base::http::Do(post);
  if (!resp) {
    if (c.verbose) c.err << "[orv] POST /api/pending failed: " << resp.error().message() << "\n";
    return evalAskFallback(fb, label, c.verdict.RuleID,
                           "the dashboard is unreachable (POST /api/pending failed)",
                           "Start `orv serve` and confirm it is reachable.", c.err);
  }
  std::string id;
  std::string problem;
  auto doc = base::json::Parse(resp->body);
  if (!doc) {
    problem = doc.error().message();
  } else if (!doc->is_object()) {
    problem = "not a JSON object";
  } else if (const auto* v = base::json::Field(*doc, "id"); v != nullptr && !v->is_null()) {
    if (v->is_string()) {
      id = v->get<std::string>();
    } else {
      problem = "id is not a string";
    }
  }
  if (problem.empty() && id.empty()) problem = "empty id";
  if (!problem.empty()) {
    if (c.verbose) c.err << "[orv] invalid pending response: " << problem << "\n";
    return evalAskFallback(fb, label, c.verdict.RuleID,
                           "the dashboard returned an invalid /api/pending response",
                           "Confirm `orv serve` is healthy and up to date.", c.err);
  }
  // The long-poll waits up to the ask timeout; no decision within it leads to the timeout fallback
  // below.
  if (auto d = evalFetchDecision(base_url, id, c.settings.timeoutMs, c.verbose, c.err)) {
    return decided(*d, c.verdict);
  }
  return evalAskFallback(
      fb, label, c.verdict.RuleID,
      "no human decision was made within " + std::to_string(c.settings.timeoutMs) + "ms",
      "Approve/deny in the dashboard sooner, or pass a longer --ask_timeout.", c.err);
}

wire::EvalResult evalHandleAsk(const evalAskCall& c, const evalAskChannels& channels) {
  if (c.settings.mode == "dashboard") return evalHandleAskDashboard(c);
  return evalHandleAskTty(c, channels);
}

evalAskChannels evalDefaultAskChannels() {
  evalAskChannels ch;
  // handleAsk stays unset, so evalDispatchAsk falls through to evalHandleAsk.
  ch.openTTY = evalOpenTTYReal;
  return ch;
}

wire::EvalResult evalDispatchAsk(const wire::Request& req, const wire::EvalResult& verdict,
                                 bool verbose, const evalAskFlags& flags, std::ostream& err,
                                 const evalAskChannels& channels) {
  if (verdict.Decision != "ask") return verdict;
  // A client that handles its own asks gets the ask verdict back unchanged.
  if (evalORVClientOwnsAsk(base::Getenv("ORV_CLIENT"))) return verdict;
  evalAskSettings s;
  s.mode = flags.mode;
  // Mode precedence: the flag, then [hook].ask_mode in config, then "native". Any mode other than
  // "dashboard" uses the terminal.
  if (s.mode.empty()) s.mode = config::configValue("hook", "ask_mode");
  if (s.mode.empty()) s.mode = "native";
  const std::string fallback = flags.fallback.empty() ? config::AskFallback() : flags.fallback;
  // Every fallback value other than "allow" becomes "block", including misspellings.
  s.fallback = fallback == "allow" ? "allow" : "block";
  s.timeoutMs = evalAskTimeout(flags.timeout);
  s.dashboard = flags.dashboard.empty() ? std::string(kEvalDefaultDashboard) : flags.dashboard;
  const evalAskCall call{req, verdict, s, verbose, err};
  // A channels-supplied handleAsk replaces the whole routing.
  wire::EvalResult out =
      channels.handleAsk ? channels.handleAsk(call) : evalHandleAsk(call, channels);
  err.flush();
  return out;
}

}  // namespace orv::cli
