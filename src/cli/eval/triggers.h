// The eval command's trigger firing: a verdict's RUN command (only when the
// user opted in with ORV_TRIGGERS_ENABLED=1, each attempt first recorded in
// <data home>/security_events.jsonl) and its WEBHOOK (POSTed to an https://
// or loopback URL). Both are fire-and-forget: started in the background,
// never awaited, and they never change the verdict. Stateless.
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/error.h"
#include "wire/wire.h"

namespace orv::cli {

inline constexpr std::chrono::milliseconds kTriggerRunKillAfter{10000};
inline constexpr std::chrono::milliseconds kTriggerWebhookTimeout{5000};
inline constexpr size_t kSecurityEventRunBytes = 256;
inline constexpr size_t kTriggerSkipNoticeBytes = 80;

// Fires the verdict's triggers, RUN before WEBHOOK. Notices go to err; a
// WEBHOOK failure is reported on the process's standard error when it happens.
void evalFireTriggers(const wire::Request& req, const wire::EvalResult& verdict, bool verbose,
                      std::ostream& err);

// Runs one RUN trigger with /bin/sh -c, the payload on its standard input,
// its output discarded, killed when it still runs after kTriggerRunKillAfter.
void evalRunTrigger(const wire::Request& req, const wire::EvalResult& verdict,
                    const std::string& payload, bool verbose, std::ostream& err);

// Appends {"rule_id","run","timestamp","tool","type":"run_trigger"} to the
// security-event log. Never fails towards its caller.
void evalLogSecurityEvent(const wire::Request& req, const wire::EvalResult& verdict);

namespace detail {
// {"decision","input","matched_pattern","rule_id","tool"}, keys sorted; input
// is the request input decoded (null when it does not decode).
std::string triggerPayload(const wire::Request& req, const wire::EvalResult& verdict);
// A whole UUID in either case: the id of an external or hub rule set.
bool isExternalRuleID(std::string_view id);
// Webhooks go only to https:// URLs or to loopback hosts.
[[nodiscard]] base::Status checkWebhookURL(std::string_view url);
// The URL cut to its scheme and host, for messages (webhook URLs are secrets).
std::string maskURL(std::string_view url);
}  // namespace detail

}  // namespace orv::cli
