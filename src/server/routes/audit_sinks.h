// Log sinks: the destinations the audit log is forwarded to, kept in
// log-sinks.json of the data home (0600, shared with the command-line
// forwarder). Every sink passes through one normalisation before it is
// stored or shown; endpoints and file paths pass one security check; the
// payload of a delivery is a template rendered over one audit event.
// Pure functions, safe from any thread; the routes (audit_sinks.cpp,
// audit_delivery.cpp) serialise writers of the file with the Router's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace orv::base {
class Cancellation;
}

namespace orv::server {

struct Request;

inline constexpr std::string_view kAuditSinksFile = "log-sinks.json";
// The four kinds, in the order the listing shows them.
inline constexpr std::string_view kAuditSinkKinds[] = {"http-json", "splunk-hec", "datadog", "file-jsonl"};
bool auditIsSinkKind(std::string_view kind);

// One object per kind: the template a sink without one gets. Fresh each call.
base::json::OrderedJson auditStarterTemplates();

// The sink as stored: its normalised JSON text, or nullopt when refused
// (not an object, empty id, unknown kind).
std::optional<std::string> auditNormalizeSink(std::string_view text);
int64_t auditSinkPickInt(const base::json::OrderedJson* value, int64_t def, int64_t lo, int64_t hi);
base::json::OrderedJson auditValidateAuth(const base::json::OrderedJson* value);
base::json::OrderedJson auditValidateFilter(const base::json::OrderedJson* value);
base::json::OrderedJson auditValidatePayload(const base::json::OrderedJson* value, std::string_view kind);

// A copy with the keys of every object in ascending byte order.
base::json::OrderedJson auditSortedKeys(const base::json::OrderedJson& v);

// The auth member's secret key for its type ("token", "password",
// "value"); empty for "none".
std::string_view auditSecretKey(std::string_view authType);
// The sink with its secret emptied, as every reply shows it.
base::json::OrderedJson auditRedactSink(base::json::OrderedJson sink);
// Fills an empty secret of sink from stored when both have the same id and
// auth type, and the same endpoint (file-jsonl: the same path), so a stored
// credential is only ever sent where it was configured to go.
void auditFillStoredSecret(base::json::OrderedJson& sink, const std::vector<std::string>& stored);

// A posted sink: the body's JSON text and the six strings; fail is
// "invalid-json", "invalid-sink" or empty.
struct auditDecodedSink {
  std::string body, fail;
  std::string id, name, type, endpoint, path, region;
};
auditDecodedSink auditDecodeSink(const Request& r);

// The refusal text for a sink's destination; empty when acceptable.
std::string auditSinkSecurityError(std::string_view type, std::string_view endpoint, std::string_view path);
// (scheme, host) of a URL, both lower case; fails with "invalid url".
[[nodiscard]] base::Result<std::pair<std::string, std::string>> auditParseURL(std::string_view url);
bool auditIsBlockedSinkHost(std::string_view host);
// The check of an address a delivery is about to connect to (numeric,
// after name resolution): the blocked hosts, their other numeric forms
// included (IPv4-mapped IPv6). Empty when allowed.
std::string auditBlockedAddressError(std::string_view address);

// The sink folder: ORV_AUDIT_SINK_DIR, else audit-sinks in the data home.
std::string auditSinkDirRoot();
bool auditPathLooksAbsolute(std::string_view path);
// (absolute file, "") or ("", refusal text); textual, links not followed.
std::pair<std::string, std::string> auditResolveSinkFilePath(std::string_view path);
std::string auditResolveSinkFilePathError(std::string_view path);

// log-sinks.json: the normalised sinks in file order (refused ones
// dropped); empty when missing or unreadable. Never fails.
std::vector<std::string> auditLoadSinksFile();
[[nodiscard]] base::Status auditSaveSinksFile(const std::vector<std::string>& sinks);

// ---- delivery ----

struct auditEvent {
  int64_t rowid = 0;
  std::string id, tool, decision;
  std::optional<std::string> input, ruleID, source, client, sessionID, userID;
  int64_t timestamp = 0;
  std::optional<int64_t> durationNS;
};
struct auditOutcome {
  bool ok = false;
  int status = 0;
  std::string error;
};

// "{{name}}" exactly: (name, true).
std::pair<std::string, bool> auditSoleKey(std::string_view text);
base::json::OrderedJson auditRenderString(std::string_view text, const base::json::OrderedJson& synthetic,
                                          const auditEvent& ev);
base::json::OrderedJson auditRenderTree(const base::json::OrderedJson& v, const base::json::OrderedJson& synthetic,
                                        const auditEvent& ev);
base::json::OrderedJson auditSyntheticContext(std::string_view sinkID, const auditEvent& ev);
base::json::OrderedJson auditRenderPayload(const base::json::OrderedJson& sink, const auditEvent& ev);
// Delivers rendered events to the sink: one POST for the HTTP kinds (30 s,
// no redirects, every connected address checked), one appending write for
// file-jsonl. cancel (may be null) ends it early.
auditOutcome auditDispatchBatch(base::Cancellation* cancel, const base::json::OrderedJson& sink,
                                const std::vector<base::json::OrderedJson>& events, const auditDecodedSink& d);

}  // namespace orv::server
