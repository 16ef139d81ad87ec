/*
 * Fires a verdict's triggers once it is decided. evalFireTriggers builds one sorted JSON payload
 * from the request and verdict and hands it to both paths. The RUN path runs only under
 * ORV_TRIGGERS_ENABLED=1: it warns when the rule id is a whole UUID, appends a security event,
 * then starts /bin/sh -c in the background with the payload on its standard input. The WEBHOOK
 * path checks the URL and posts from a detached thread, so a failed post is reported on the
 * process's stderr rather than on err. No state is kept between calls.
 */
#include "cli/eval/triggers.h"

#include <cstdio>
#include <ostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/proc_background.h"
#include "base/text.h"
#include "base/time.h"
#include "config/paths.h"

namespace orv::cli {

namespace detail {

// Checks the 8-4-4-4-12 layout: exactly 36 characters, dashes at offsets 8, 13, 18 and 23 and
// nowhere else, and a hex digit of either case at every other offset.
bool isExternalRuleID(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (id[i] == '-')) return false;
    // The cast keeps std::isxdigit from seeing a negative char, which the C library does not
    // accept.
    if (!dash && !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
  }
  return true;
}

std::string triggerPayload(const wire::Request& req, const wire::EvalResult& verdict) {
  base::json::Json p = base::json::Json::object();
  p["decision"] = verdict.Decision;
  auto input = base::json::ParseSorted(req.Input);
  // An input that does not parse becomes JSON null instead of dropping the key, so the payload
  // keeps all five members.
  p["input"] = input ? std::move(*input) : base::json::Json(nullptr);
  p["matched_pattern"] = verdict.MatchedPattern;
  p["rule_id"] = verdict.RuleID;
  p["tool"] = req.Tool;
  return base::json::Write(p);
}

base::Status checkWebhookURL(std::string_view url) {
  auto parts = base::http::ParseURL(url);
  if (!parts) return base::Fail(base::Error("not an http(s) URL"));
  // An https URL passes whatever its host; any other URL that parses passes only when
  // IsLoopbackHost accepts its host.
  if (parts->scheme == "https" || base::http::IsLoopbackHost(parts->host)) return base::Ok();
  return base::Fail(base::Error("only https:// URLs or loopback addresses are allowed"));
}

std::string maskURL(std::string_view url) {
  auto parts = base::http::ParseURL(url);
  if (!parts) return "<webhook>";
  // A host holding ':' is printed in brackets as an IPv6 literal; port, path and query are never
  // printed.
  const bool v6 = parts->host.find(':') != std::string::npos;
  return parts->scheme + "://" + (v6 ? "[" + parts->host + "]" : parts->host) + "/…";
}

}  // namespace detail

namespace {

// Runs on a detached thread with its own copies of url and payload, and it has no access to the
// caller's err, so failures go straight to stderr.
void postWebhook(std::string url, std::string payload) {
  base::http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = std::move(payload);
  req.timeout = kTriggerWebhookTimeout;
  req.max_body = 0;  // the answer is not read
  auto resp = base::http::Do(req);
  if (resp) return;
  // The URL is a secret: the message names only its scheme and host.
  const std::string why = base::ReplaceAll(resp.error().message(), url, detail::maskURL(url));
  std::fprintf(stderr, "[orv] Trigger WEBHOOK failed: %s\n", why.c_str());
  std::fflush(stderr);
}

}  // namespace

// A failed directory creation returns quietly and any exception is swallowed, so the RUN trigger
// is started either way.
void evalLogSecurityEvent(const wire::Request& req, const wire::EvalResult& verdict) {
  try {
    base::json::Json ev = base::json::Json::object();
    ev["rule_id"] = verdict.RuleID;
    // Only the first kSecurityEventRunBytes (256) bytes of the command are logged; a shorter
    // command is kept whole.
    ev["run"] = std::string(std::string_view(verdict.Run).substr(0, kSecurityEventRunBytes));
    ev["timestamp"] = base::UnixMillis(base::Now());
    ev["tool"] = req.Tool;
    ev["type"] = "run_trigger";
    const std::string line = base::json::Write(ev) + "\n";
    if (!base::MkdirAll(config::Dir(), 0755)) return;
    (void)base::AppendFile(config::Path("security_events.jsonl"), line, 0600);
  } catch (...) {
    // Recording must never stop the command.
  }
}

void evalRunTrigger(const wire::Request& req, const wire::EvalResult& verdict,
                    const std::string& payload, bool verbose, std::ostream& err) {
  // This is only a warning; the command is still logged and started.
  if (detail::isExternalRuleID(verdict.RuleID)) {
    err << "[orv] ⚠️  RUN trigger from external/hub rule '" << verdict.RuleID
        << "' — verify this ruleset is trusted before enabling ORV_TRIGGERS_ENABLED=1\n";
  }
  // The event is recorded before the start, so an attempt shows in the log even when starting it
  // fails.
  evalLogSecurityEvent(req, verdict);
  auto pid = base::StartBackground({.argv = {"/bin/sh", "-c", verdict.Run},
                                    .stdin_data = payload,
                                    .kill_after = kTriggerRunKillAfter});
  if (!pid) {
    err << "[orv] Trigger RUN failed: " << pid.error().message() << "\n";
    return;
  }
  if (verbose) err << "[orv] Trigger RUN fired: " << verdict.Run << "\n";
}

void evalFireTriggers(const wire::Request& req, const wire::EvalResult& verdict, bool verbose,
                      std::ostream& err) {
  if (verdict.Run.empty() && verdict.Webhook.empty()) return;
  const std::string payload = detail::triggerPayload(req, verdict);
  if (!verdict.Run.empty()) {
    // Only the exact value "1" enables RUN; anything else, such as "true", skips it, with a notice
    // of the first 80 command bytes only when verbose.
    if (base::Getenv("ORV_TRIGGERS_ENABLED") == "1") {
      evalRunTrigger(req, verdict, payload, verbose, err);
    } else if (verbose) {
      err << "[orv] RUN trigger skipped (opt-in required via ORV_TRIGGERS_ENABLED=1): "
          << std::string_view(verdict.Run).substr(0, kTriggerSkipNoticeBytes) << "\n";
    }
  }
  if (!verdict.Webhook.empty()) {
    // A refused URL is named only in masked form, since the full URL is secret.
    if (auto ok = detail::checkWebhookURL(verdict.Webhook); !ok) {
      err << "[orv] Trigger WEBHOOK refused: " << ok.error().message() << " ("
          << detail::maskURL(verdict.Webhook) << ")\n";
    } else {
      // Detaching keeps the verdict from waiting on the POST; if the process ends first, the post
      // may not complete.
      std::thread(postWebhook, verdict.Webhook, payload).detach();
    }
  }
  // Flushes the RUN notices so they appear before the verdict line is written.
  err.flush();
}

}  // namespace orv::cli
