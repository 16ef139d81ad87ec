// Delivery to a log sink: the payload templates rendered over one audit
// event, the body, headers and credential of each kind, the answer judged
// without following redirects, and the route that sends one sample event
// through a sink (saved or not) so a person can prove it works.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <exception>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/cancel.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/text.h"
#include "base/time.h"
#include "server/respond.h"
#include "server/router.h"
#include "server/routes/audit_sinks.h"

namespace orv::server {

namespace {

using base::json::OrderedJson;

// Turns audit events into a sink's payload and delivers it. auditRenderPayload walks the sink's
// template, replacing each {{name}} with an event field or a synthetic __ts_*, __host or __sink_id
// value, then lays the result over payload.extra. auditDispatchBatch checks the sink with
// auditSinkSecurityError, then either appends the events as JSON lines to a file or POSTs one body
// whose shape depends on the sink type, with headers from applyAuth. handleAuditSinksTest decodes,
// normalizes and completes the posted sink, builds a fixed sample event and answers with both the
// rendered payload and the outcome.
constexpr std::chrono::seconds kDeliveryTimeout{30};
// Besides cutting the error text, this is the request's max_body with stop_at_max_body set, so no
// more of an answer's body is read.
constexpr size_t kErrorExcerptBytes = 512;
constexpr std::string_view kUserAgent = "brindlecot-orv-forwarder";

const OrderedJson* member(const OrderedJson& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

// A missing member and a non-string value both give "", so callers cannot tell them from an empty
// string.
std::string stringOr(const OrderedJson* v) { return v != nullptr && v->is_string() ? v->get<std::string>() : ""; }

// The machine's name, read once for the life of the process.
const std::string& hostName() {
  // A function-local static, initialized once even with concurrent callers; the buffer starts
  // zeroed and gets one byte less than its size, so a cut name still ends in a zero. A failed call
  // leaves "" for the rest of the process.
  static const std::string name = [] {
    char buf[256] = {0};
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
    return std::string(buf);
  }();
  return name;
}

// Only ASCII letters, digits and '_', so "{{ id }}" with blanks is not a placeholder and stays as
// text.
bool validName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A value by its name: a string, an integer, or null for nothing.
OrderedJson valueForKey(std::string_view name, const OrderedJson& synthetic, const auditEvent& ev) {
  // Synthetic names are looked up first and shadow an event field of the same name; an absent
  // optional field and an unknown name both give null.
  if (const OrderedJson* s = member(synthetic, name)) return *s;
  auto opt = [](const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(); };
  if (name == "id") return ev.id;
  if (name == "tool") return ev.tool;
  if (name == "decision") return ev.decision;
  if (name == "timestamp") return ev.timestamp;
  if (name == "input") return opt(ev.input);
  if (name == "rule_id") return opt(ev.ruleID);
  if (name == "source") return opt(ev.source);
  if (name == "client") return opt(ev.client);
  if (name == "session_id") return opt(ev.sessionID);
  if (name == "user_id") return opt(ev.userID);
  if (name == "duration_ns") return ev.durationNS ? OrderedJson(*ev.durationNS) : OrderedJson();
  return nullptr;
}

// Floats, arrays and objects come out as compact JSON; a value that cannot be written gives "".
std::string stringifyScalar(const OrderedJson& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  try {
    return base::json::Write(v);
  } catch (...) {
    return "";
  }
}

// "2026-01-02T03:04:05.000Z" for a time in whole seconds.
std::string isoSeconds(int64_t unix) {
  // If the formatted time does not end in 'Z', it is returned without the milliseconds.
  std::string t = base::FormatRFC3339(base::FromUnixSeconds(unix));  // "...T03:04:05Z"
  if (t.ends_with('Z')) t.insert(t.size() - 1, ".000");
  return t;
}

std::string base36(int64_t n) {
  // Zero and negatives give "0"; 71 gives "1z" (71 % 36 = 35 is 'z', then 71 / 36 = 1).
  if (n <= 0) return "0";
  std::string out;
  while (n > 0) {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
    n /= 36;
  }
  return out;
}

// "dd-api-key" -> "Dd-Api-Key", as HTTP clients write header names.
std::string canonicalHeader(std::string_view name) {
  std::string out(name);
  bool start = true;
  // The first character and each one after '-' are upper-cased, all others lower-cased:
  // "CONTENT-TYPE" -> "Content-Type".
  for (char& c : out) {
    if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!start && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    start = c == '-';
  }
  return out;
}

void applyAuth(std::map<std::string, std::string>& headers, const OrderedJson* auth, std::string_view kind) {
  if (auth == nullptr || !auth->is_object()) return;
  const std::string type = stringOr(member(*auth, "type"));
  // A bearer token goes in DD-API-KEY for datadog, after "Splunk " for splunk-hec and after
  // "Bearer " for every other kind; an unknown type, or auth that is not an object, adds no
  // header.
  if (type == "bearer") {
    const std::string token = stringOr(member(*auth, "token"));
    if (kind == "datadog") {
      headers["DD-API-KEY"] = token;
    } else if (kind == "splunk-hec") {
      headers["Authorization"] = "Splunk " + token;
    } else {
      headers["Authorization"] = "Bearer " + token;
    }
  } else if (type == "basic") {
    // Absent username or password count as empty, so only a username gives base64 of "user:".
    headers["Authorization"] =
        "Basic " + base::Base64Encode(stringOr(member(*auth, "username")) + ":" + stringOr(member(*auth, "password")));
  } else if (type == "header") {
    const std::string name = stringOr(member(*auth, "name"));
    // A header-type credential may name any header, including one set above; a same-named header
    // in another case is resolved when names are made canonical.
    if (!name.empty()) headers[name] = stringOr(member(*auth, "value"));
  }
}

std::string compact(const OrderedJson& v) { return base::json::Write(auditSortedKeys(v)); }

// Status 0 marks a failure that happened before any HTTP answer.
auditOutcome failed(int status, std::string error) { return {false, status, std::move(error)}; }

auditOutcome writeJSONLines(const std::string& path, const std::vector<OrderedJson>& events) {
  auto [file, refusal] = auditResolveSinkFilePath(path);
  if (!refusal.empty()) return failed(0, refusal);
  // The textual check cannot see links: a link inside the sink folder that
  // leads out of it is refused as well.
  const std::string root = base::AbsPath(auditSinkDirRoot());
  if (!base::ResolvesInside(root, file)) return failed(0, "file-jsonl path must be inside " + root);
  // The whole batch is built before the file is opened, so it goes out in one WriteAll.
  std::string body;
  for (const auto& e : events) body += compact(e) + "\n";
  if (auto st = base::MkdirAll(base::DirName(file), 0755); !st) return failed(0, st.error().message());
  // Opened without waiting: a FIFO in the file's place would otherwise hold
  // the handler (and, one request each, every handler) until a reader came.
  auto opened = base::OpenRegularFile(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (!opened) return failed(0, opened.error().message());
  const int fd = *opened;
  struct stat before {};
  // If this fstat fails, a short write is not rolled back.
  const bool sized = ::fstat(fd, &before) == 0;
  base::Status st = base::WriteAll(fd, body, file);
  // A write cut short (the disk full) would leave half a line, and the next
  // line appended would join it: readers of the file would lose both. The
  // file goes back to where it ended.
  struct stat after {};
  if (!st && sized && ::fstat(fd, &after) == 0 && after.st_size > before.st_size) {
    (void)::ftruncate(fd, before.st_size);
  }
  // A close error is reported only when the write succeeded, so the first error is the one kept.
  if (::close(fd) != 0 && st) st = base::Fail(base::ErrnoError("close " + file));
  if (!st) return failed(0, st.error().message());
  return {true, 200, ""};
}

}  // namespace

// The text must be exactly "{{name}}"; at least 5 characters means a non-empty name. "{{a}} {{b}}"
// is rejected because "a}} {{b" is not a valid name.
std::pair<std::string, bool> auditSoleKey(std::string_view text) {
  if (text.size() < 5 || !text.starts_with("{{") || !text.ends_with("}}")) return {"", false};
  const std::string_view name = text.substr(2, text.size() - 4);
  if (!validName(name)) return {"", false};
  return {std::string(name), true};
}

OrderedJson auditSyntheticContext(std::string_view sinkID, const auditEvent& ev) {
  OrderedJson o = OrderedJson::object();
  // All synthetic values are strings, so "{{__ts_epoch}}" alone renders a string, and __ts_ms
  // always ends in "000" as the event time is whole seconds.
  o["__ts_epoch"] = std::to_string(ev.timestamp);
  o["__ts_iso"] = isoSeconds(ev.timestamp);
  o["__ts_ms"] = std::to_string(ev.timestamp * 1000);
  o["__host"] = hostName();
  o["__sink_id"] = std::string(sinkID);
  return o;
}

OrderedJson auditRenderString(std::string_view text, const OrderedJson& synthetic, const auditEvent& ev) {
  // A lone placeholder keeps the value's JSON type (the integer timestamp stays a number, an
  // absent field null); mixed text always becomes a string.
  if (auto [name, ok] = auditSoleKey(text); ok) return valueForKey(name, synthetic, ev);
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) break;
    const size_t close = text.find("}}", open + 2);
    // An unclosed "{{" ends the scan; the rest is copied unchanged below.
    if (close == std::string_view::npos) break;
    const std::string_view name = text.substr(open + 2, close - open - 2);
    // An invalid name copies through the opening "{{" and resumes just after it: "{{a b}}{{id}}"
    // keeps "{{a b}}" and replaces the second part with the id.
    if (validName(name)) {
      out.append(text.substr(pos, open - pos));
      const OrderedJson v = valueForKey(name, synthetic, ev);
      if (!v.is_null()) out += stringifyScalar(v);
      pos = close + 2;
    } else {
      out.append(text.substr(pos, open + 2 - pos));
      pos = open + 2;
    }
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

OrderedJson auditRenderTree(const OrderedJson& v, const OrderedJson& synthetic, const auditEvent& ev) {
  if (v.is_object()) {
    OrderedJson o = OrderedJson::object();
    // Only values are rendered, never keys; numbers, booleans and null are returned as they are.
    for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = auditRenderTree(it.value(), synthetic, ev);
    return o;
  }
  if (v.is_array()) {
    OrderedJson a = OrderedJson::array();
    for (const auto& e : v) a.push_back(auditRenderTree(e, synthetic, ev));
    return a;
  }
  if (v.is_string()) return auditRenderString(v.get_ref<const std::string&>(), synthetic, ev);
  return v;
}

OrderedJson auditRenderPayload(const OrderedJson& sink, const auditEvent& ev) {
  const OrderedJson* payload = member(sink, "payload");
  OrderedJson tpl = OrderedJson::object();
  if (payload != nullptr) {
    // A missing or null template renders as an empty object.
    if (const OrderedJson* t = member(*payload, "template"); t != nullptr && !t->is_null()) tpl = *t;
  }
  const OrderedJson rendered = auditRenderTree(tpl, auditSyntheticContext(stringOr(member(sink, "id")), ev), ev);
  const OrderedJson* extra = payload != nullptr ? member(*payload, "extra") : nullptr;
  // extra is merged only when it and the rendered template are both objects; on a shared key the
  // rendered value wins.
  if (extra == nullptr || !extra->is_object() || !rendered.is_object()) return auditSortedKeys(rendered);
  OrderedJson merged = *extra;
  for (auto it = rendered.begin(); it != rendered.end(); ++it) merged[it.key()] = it.value();
  return auditSortedKeys(merged);
}

auditOutcome auditDispatchBatch(base::Cancellation* cancel, const OrderedJson& sink,
                                const std::vector<OrderedJson>& events, const auditDecodedSink& d) {
  // No events is a success with 204 and the sink is never touched.
  if (events.empty()) return {true, 204, ""};
  if (std::string why = auditSinkSecurityError(d.type, d.endpoint, d.path); !why.empty()) return failed(0, why);
  if (d.type == "file-jsonl") return writeJSONLines(d.path, events);
  if (d.endpoint.empty()) return failed(0, "sink missing endpoint");

  std::string body;
  // datadog always gets an array; http-json an array only for two or more events; splunk-hec
  // objects joined by line feeds with none at the end; every other type sends only the first
  // event.
  if (d.type == "datadog" || (d.type == "http-json" && events.size() > 1)) {
    OrderedJson list = OrderedJson::array();
    for (const auto& e : events) list.push_back(e);
    body = compact(list);
  } else if (d.type == "splunk-hec") {
    for (size_t i = 0; i < events.size(); ++i) body += (i ? "\n" : "") + compact(events[i]);
  } else {
    body = compact(events.front());
  }

  std::map<std::string, std::string> headers;
  headers["user-agent"] = std::string(kUserAgent);
  const OrderedJson* payload = member(sink, "payload");
  const std::string ct = payload != nullptr ? stringOr(member(*payload, "contentType")) : "";
  // An empty or absent payload.contentType falls back to application/json.
  headers["content-type"] = ct.empty() ? "application/json" : ct;
  applyAuth(headers, member(sink, "auth"), d.type);

  base::http::Request req;
  req.method = "POST";
  req.url = d.endpoint;
  req.body = std::move(body);
  req.timeout = kDeliveryTimeout;
  req.cancel = cancel;
  req.max_body = kErrorExcerptBytes;
  req.stop_at_max_body = true;
  req.check_address = [](const std::string& address) { return auditBlockedAddressError(address); };
  std::map<std::string, std::string> canonical;
  // Names that differ only in case merge here and the later one in the map's order wins:
  // "User-Agent" sorts before "user-agent", so a credential header of that name is replaced by the
  // built-in one.
  for (const auto& [name, value] : headers) canonical[canonicalHeader(name)] = value;
  for (const auto& [name, value] : canonical) req.headers.push_back({name, value});

  auto res = base::http::Do(req);
  if (!res) return failed(0, res.error().message());
  // Redirects are never followed; the answer is a failure naming the Location, or "?" when there
  // is none.
  if (res->status >= 300 && res->status <= 399) {
    std::string location = res->HeaderValue("Location");
    if (location.empty()) location = "?";
    return failed(res->status, "refusing to follow redirect to '" + location + "'");
  }
  if (res->status >= 200 && res->status <= 299) return {true, res->status, ""};
  std::string text = "HTTP " + std::to_string(res->status);
  // For example "HTTP 500: " and then at most 512 bytes of the answer's body.
  if (!res->body.empty()) text += ": " + res->body.substr(0, kErrorExcerptBytes);
  return failed(res->status, text);
}

void Router::handleAuditSinksTest(Response& w, const Request& r) {
  const auditDecodedSink d = auditDecodeSink(r);
  // Undecodable JSON and an otherwise invalid sink get different 400 messages.
  if (d.fail == "invalid-json") return writeError(w, 400, "Invalid JSON");
  if (!d.fail.empty()) return writeError(w, 400, "Invalid sink");
  if (std::string why = auditSinkSecurityError(d.type, d.endpoint, d.path); !why.empty()) {
    return writeError(w, 400, why);
  }
  const std::optional<std::string> norm = auditNormalizeSink(d.body);
  if (!norm) return writeError(w, 400, "Invalid sink");
  auto sink = base::json::Parse(*norm);
  if (!sink || !sink->is_object()) return writeError(w, 400, "Invalid sink");
  auditFillStoredSecret(*sink, auditLoadSinksFile());

  auditEvent ev;
  // The id is "test-" and then the current Unix milliseconds in base 36.
  ev.id = "test-" + base36(base::UnixMillis(base::Now()));
  ev.tool = "Bash";
  ev.input = R"({"command":"orv audit-forward test"})";
  ev.decision = "allow";
  ev.timestamp = base::UnixSeconds(base::Now());
  ev.durationNS = 1'234'567;
  ev.source = "cli";
  ev.client = "claude-code";
  ev.sessionID = "test-session";

  OrderedJson rendered;
  auditOutcome out;
  const auto cancel = requestCancellation(w);
  // Any exception from rendering or sending becomes a failed outcome with status 0, so the route
  // still answers.
  try {
    rendered = auditRenderPayload(*sink, ev);
    out = auditDispatchBatch(cancel.get(), *sink, {rendered}, d);
  } catch (const std::exception& e) {
    out = failed(0, e.what());
  } catch (...) {
    out = failed(0, "dispatch error");
  }
  // Guards against a failure with neither status nor message, leaving the reply without an error.
  if (!out.ok && out.status == 0 && out.error.empty()) out.error = "dispatch produced no result";

  OrderedJson result = OrderedJson::object();
  result["ok"] = out.ok;
  result["status"] = out.status;
  if (!out.error.empty()) result["error"] = out.error;
  OrderedJson o = OrderedJson::object();
  o["rendered"] = std::move(rendered);
  o["result"] = std::move(result);
  // The answer is 200 whether delivery worked or not; result.ok and result.status carry the
  // outcome.
  writeJSON(w, 200, o);
}

}  // namespace orv::server
