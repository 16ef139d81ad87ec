// Log-sink configuration: the sinks file, the normalisation every sink goes
// through, the security check of endpoints and file paths, and the routes
// that list, save and delete sinks. Credentials stay in the file (the
// forwarder needs them) and never leave through a reply.
#include "server/routes/audit_sinks.h"

#include <arpa/inet.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/text.h"
#include "config/paths.h"
#include "db/db.h"
#include "server/respond.h"
#include "server/router.h"
#include "server/routes/audit.h"

namespace orv::server {

namespace {

using base::json::OrderedJson;

// Reply text for every rejected save except malformed JSON and a failed endpoint or path check, so
// decode and normalisation failures look alike to the caller.
constexpr std::string_view kInvalidSinkSave = "Invalid sink: missing id, name, or unknown type";

// One integer setting of a sink: its JSON key, the value used when the setting is absent, and the
// inclusive bounds any given value is clamped to.
struct intField {
  const char* key;
  int64_t def, lo, hi;
};
// Settings of a sink's "batch" object, written in this order. E.g. maxEvents 0 becomes 1, 50'000
// becomes 10'000, and a missing one stays 100.
constexpr intField kBatchFields[] = {
    {"maxEvents", 100, 1, 10'000},
    {"maxBytes", 1'000'000, 1'024, 100'000'000},
    {"intervalMs", 30'000, 1'000, 86'400'000},
};
// Settings of a sink's "retry" object, normalised the same way as the batch ones.
constexpr intField kRetryFields[] = {
    {"maxAttempts", 5, 1, 100},
    {"baseMs", 1'000, 100, 60'000},
    {"maxMs", 60'000, 1'000, 86'400'000},
};

// The hosts of cloud instance-metadata services, by name.
constexpr std::string_view kMetadataHosts[] = {"metadata.google.internal", "metadata"};
// auditIsBlockedSinkHost compares this as text. auditBlockedAddressError parses it to bytes, so
// there any spelling that inet_pton reads as the same 16 bytes matches.
constexpr std::string_view kAWSMetadataV6 = "fd00:ec2::254";

// Returns a pointer into obj, or null when obj is not an object or lacks the key. The pointer is
// only good while obj is unchanged.
const OrderedJson* member(const OrderedJson& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

// Falls back to def both for a missing member and for any non-string value, so a number or null
// reads as the default.
std::string stringOr(const OrderedJson* v, std::string def = "") {
  return v != nullptr && v->is_string() ? v->get<std::string>() : def;
}

// Each key maps to its own name in double braces, so "tool" becomes "{{tool}}"; the doubled braces
// in the format string are escapes. When withID is false the "id" key is left out.
OrderedJson eventTemplate(bool withID) {
  OrderedJson o = OrderedJson::object();
  for (const char* k : {"id", "tool", "decision", "rule_id", "input", "duration_ns", "client", "session_id"}) {
    if (!withID && std::string_view(k) == "id") continue;
    o[k] = fmt::format("{{{{{}}}}}", k);
  }
  return o;
}

// True only for a non-empty run of ASCII digits. It is used for a port suffix and for the parts of
// a dotted quad.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Accepts lowercase letters only; its caller passes text that has already been lowered.
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// One message for every rejected host or address, so the text check and the address check report
// the same way.
std::string blockedText(std::string_view host) {
  return "endpoint host '" + std::string(host) + "' is blocked (link-local / cloud-metadata)";
}

}  // namespace

// Linear search of kAuditSinkKinds. Every decoded or normalised sink must pass it.
bool auditIsSinkKind(std::string_view kind) {
  for (std::string_view k : kAuditSinkKinds) {
    if (k == kind) return true;
  }
  return false;
}

// OrderedJson keeps insertion order, so this rebuilds v with each object's keys sorted,
// recursively. Arrays keep their element order and scalars come back as they are. Normalised sinks
// and templates therefore get one key order whatever order the input used.
OrderedJson auditSortedKeys(const OrderedJson& v) {
  if (v.is_array()) {
    OrderedJson out = OrderedJson::array();
    for (const auto& e : v) out.push_back(auditSortedKeys(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  OrderedJson out = OrderedJson::object();
  for (const auto& k : keys) out[k] = auditSortedKeys(v.at(k));
  return out;
}

// One starter payload per kind name, which auditValidatePayload looks up when a sink has no
// template. The placeholders are plain strings here; nothing in this file fills them in.
OrderedJson auditStarterTemplates() {
  OrderedJson http = OrderedJson::object();
  http["ts"] = "{{__ts_iso}}";
  http["host"] = "{{__host}}";
  http["source"] = "orv";
  http["event"] = eventTemplate(true);

  OrderedJson splunk = OrderedJson::object();
  splunk["time"] = "{{__ts_epoch}}";
  splunk["host"] = "{{__host}}";
  splunk["source"] = "orv";
  splunk["sourcetype"] = "_json";
  splunk["event"] = eventTemplate(false);

  OrderedJson datadog = OrderedJson::object();
  datadog["ddsource"] = "orv";
  datadog["ddtags"] = "env:dev,service:orv";
  datadog["hostname"] = "{{__host}}";
  datadog["service"] = "orv";
  datadog["message"] = "{{tool}} \u2192 {{decision}}";
  datadog["orv_event"] = eventTemplate(true);

  OrderedJson file = OrderedJson::object();
  file["ts"] = "{{__ts_iso}}";
  OrderedJson flat = eventTemplate(false);
  // The file template is flat: the event placeholders sit beside "ts" rather than under an "event"
  // key.
  for (auto it = flat.begin(); it != flat.end(); ++it) file[it.key()] = it.value();

  OrderedJson o = OrderedJson::object();
  o["datadog"] = auditSortedKeys(datadog);
  o["file-jsonl"] = auditSortedKeys(file);
  o["http-json"] = auditSortedKeys(http);
  o["splunk-hec"] = auditSortedKeys(splunk);
  return o;
}

// Clamps a JSON number into [lo, hi] and returns def when the value is missing or not a number. An
// unsigned value above hi is caught before the cast, because casting a value above INT64_MAX to
// int64_t would wrap it to a negative number. E.g. 2.9 gives 2, -3.5 gives lo, and 1e12 gives hi.
int64_t auditSinkPickInt(const OrderedJson* value, int64_t def, int64_t lo, int64_t hi) {
  if (value == nullptr || !value->is_number()) return def;
  if (value->is_number_unsigned()) {
    const uint64_t u = value->get<uint64_t>();
    return u > static_cast<uint64_t>(hi) ? hi : std::clamp(static_cast<int64_t>(u), lo, hi);
  }
  if (value->is_number_integer()) return std::clamp(value->get<int64_t>(), lo, hi);
  // Any other number goes through auditNumber; when that yields nothing, the default stands.
  const std::optional<double> d = auditNumber(value);
  if (!d) return def;
  // Every bound is 0 or more, so between them rounding down is truncation
  // (and the program keeps off the shared math library).
  if (*d <= static_cast<double>(lo)) return lo;
  if (*d >= static_cast<double>(hi)) return hi;
  // Both bounds were checked above, so the value fits int64_t and the cast is defined.
  return static_cast<int64_t>(*d);
}

// Names the auth member that holds the credential for each auth type, or "" for types that have
// none. Both redaction and secret carry-over rely on this mapping.
std::string_view auditSecretKey(std::string_view authType) {
  if (authType == "bearer") return "token";
  if (authType == "basic") return "password";
  if (authType == "header") return "value";
  return "";
}

// Keeps only the members of a known auth type, each forced to a string, so a missing or non-string
// value becomes "". Any other type, or a non-object, becomes {"type":"none"}. E.g.
// {"type":"bearer","token":7,"x":1} gives {"token":"","type":"bearer"}.
OrderedJson auditValidateAuth(const OrderedJson* value) {
  OrderedJson none = OrderedJson::object();
  none["type"] = "none";
  if (value == nullptr || !value->is_object()) return none;
  const std::string type = stringOr(member(*value, "type"));
  std::vector<const char*> keys;
  if (type == "bearer") {
    keys = {"token"};
  } else if (type == "basic") {
    keys = {"username", "password"};
  } else if (type == "header") {
    keys = {"name", "value"};
  } else {
    return none;
  }
  OrderedJson o = OrderedJson::object();
  o["type"] = type;
  for (const char* k : keys) o[k] = stringOr(member(*value, k));
  return auditSortedKeys(o);
}

// Keeps each of the three lists only when it is an array, dropping its non-string elements.
// maxAgeSeconds is kept only when it is numeric, clamped to 0 or more. A list that was absent
// stays absent rather than becoming empty.
OrderedJson auditValidateFilter(const OrderedJson* value) {
  OrderedJson o = OrderedJson::object();
  if (value == nullptr || !value->is_object()) return o;
  for (const char* k : {"clients", "decisions", "tools"}) {
    const OrderedJson* list = member(*value, k);
    if (list == nullptr || !list->is_array()) continue;
    OrderedJson kept = OrderedJson::array();
    for (const auto& e : *list) {
      if (e.is_string()) kept.push_back(e);
    }
    o[k] = std::move(kept);
  }
  if (const OrderedJson* age = member(*value, "maxAgeSeconds"); age != nullptr && age->is_number()) {
    o["maxAgeSeconds"] = auditSinkPickInt(age, 0, 0, std::numeric_limits<int64_t>::max());
  }
  return auditSortedKeys(o);
}

// With no payload object, the sink gets only its kind's starter template. Otherwise contentType
// and extra survive only with the right JSON type. A template of any type is kept as given, and
// the starter is used only when the template is absent.
OrderedJson auditValidatePayload(const OrderedJson* value, std::string_view kind) {
  OrderedJson o = OrderedJson::object();
  auto starter = [&] {
    OrderedJson t = auditStarterTemplates();
    // A kind with no starter entry gets an empty object.
    return t.contains(std::string(kind)) ? t[std::string(kind)] : OrderedJson::object();
  };
  if (value == nullptr || !value->is_object()) {
    o["template"] = starter();
    return auditSortedKeys(o);
  }
  if (const OrderedJson* ct = member(*value, "contentType"); ct != nullptr && ct->is_string()) {
    o["contentType"] = *ct;
  }
  if (const OrderedJson* extra = member(*value, "extra"); extra != nullptr && extra->is_object()) {
    o["extra"] = *extra;
  }
  const OrderedJson* tpl = member(*value, "template");
  o["template"] = tpl != nullptr ? *tpl : starter();
  return auditSortedKeys(o);
}

// Turns sink JSON text into its canonical text. It returns nothing when the text is not an object,
// the trimmed id is blank, or the type is unknown. Every field is rebuilt from known keys only, so
// unknown top-level keys are dropped. Loading and saving both pass sinks through this, so both see
// the same shape.
std::optional<std::string> auditNormalizeSink(std::string_view text) {
  auto doc = base::json::Parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const std::string id(base::TrimSpace(stringOr(member(*doc, "id"))));
  const OrderedJson* name = member(*doc, "name");
  const std::string kind = stringOr(member(*doc, "type"));
  if (id.empty() || !auditIsSinkKind(kind)) return std::nullopt;

  // Builds a batch or retry object holding every field of its table. When the member is missing or
  // not an object, each field takes its default.
  auto ints = [&](const char* key, const auto& fields) {
    const OrderedJson* obj = member(*doc, key);
    if (obj != nullptr && !obj->is_object()) obj = nullptr;
    OrderedJson o = OrderedJson::object();
    for (const intField& f : fields) {
      o[f.key] = obj == nullptr ? f.def : auditSinkPickInt(member(*obj, f.key), f.def, f.lo, f.hi);
    }
    return o;
  };
  const OrderedJson* enabled = member(*doc, "enabled");

  OrderedJson o = OrderedJson::object();
  o["id"] = id;
  // A non-string or missing name falls back to the id. An empty string name is kept as it is.
  o["name"] = name != nullptr && name->is_string() ? name->get<std::string>() : id;
  o["type"] = kind;
  // Only an explicit false disables the sink. A missing, null or non-boolean value leaves it
  // enabled.
  o["enabled"] = !(enabled != nullptr && enabled->is_boolean() && !enabled->get<bool>());
  o["auth"] = auditValidateAuth(member(*doc, "auth"));
  o["batch"] = ints("batch", kBatchFields);
  o["retry"] = ints("retry", kRetryFields);
  o["filter"] = auditValidateFilter(member(*doc, "filter"));
  o["payload"] = auditValidatePayload(member(*doc, "payload"), kind);
  // These three are copied only when they are strings and are otherwise left out. Their content is
  // checked by auditSinkSecurityError, not here.
  for (const char* k : {"endpoint", "path", "region"}) {
    if (const OrderedJson* v = member(*doc, k); v != nullptr && v->is_string()) o[k] = *v;
  }
  return base::json::Write(o);
}

// Blanks the credential of the sink's auth type so that no reply carries it. Other auth members,
// such as a username or header name, are kept. sink is taken by value, so the caller's object is
// not changed.
OrderedJson auditRedactSink(OrderedJson sink) {
  if (!sink.is_object() || !sink.contains("auth") || !sink["auth"].is_object()) return sink;
  OrderedJson& auth = sink["auth"];
  const std::string_view key = auditSecretKey(stringOr(member(auth, "type")));
  if (!key.empty()) auth[std::string(key)] = "";
  return sink;
}

// On save, a blank credential means "keep the stored one". It is copied from the stored sink with
// the same id, but only when the auth type and the destination match. The first stored sink with
// that id decides the outcome either way. A sink read back with its credential blanked can
// therefore be saved again without losing it.
void auditFillStoredSecret(OrderedJson& sink, const std::vector<std::string>& stored) {
  if (!sink.is_object() || !sink.contains("auth")) return;
  OrderedJson& auth = sink["auth"];
  const std::string type = stringOr(member(auth, "type"));
  const std::string key(auditSecretKey(type));
  // Nothing to do for types without a credential, or when the request already carries a non-empty
  // one.
  if (key.empty() || !stringOr(member(auth, key)).empty()) return;
  const std::string id = stringOr(member(sink, "id"));
  // file-jsonl sinks are matched on their path; all other types are matched on their endpoint.
  const bool file = stringOr(member(sink, "type")) == "file-jsonl";
  const char* where = file ? "path" : "endpoint";
  for (const std::string& text : stored) {
    auto old = base::json::Parse(text);
    if (!old || stringOr(member(*old, "id")) != id) continue;
    const OrderedJson* oldAuth = member(*old, "auth");
    if (oldAuth == nullptr || stringOr(member(*oldAuth, "type")) != type) return;
    // The destination must be the stored one: a stored credential must not
    // follow a sink whose endpoint was changed to somewhere else.
    const OrderedJson* a = member(sink, where);
    const OrderedJson* b = member(*old, where);
    // Both absent counts as the same destination; one present and one absent does not.
    const bool same = (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && *a == *b);
    if (!same) return;
    auth[key] = stringOr(member(*oldAuth, key));
    return;
  }
}

// Checks the request body before normalisation. The six named members must be strings when
// present, the trimmed id must be non-empty, and type must be a known kind. fail is "invalid-json"
// for an unparsable body and "invalid-sink" for anything else. body is the whole request written
// back out, unknown keys included, for auditNormalizeSink.
auditDecodedSink auditDecodeSink(const Request& r) {
  auditDecodedSink d;
  auto body = readJSONBody(r);
  if (!body || body->is_discarded()) {
    d.fail = "invalid-json";
    return d;
  }
  if (!body->is_object()) {
    d.fail = "invalid-sink";
    return d;
  }
  std::string* outs[] = {&d.id, &d.name, &d.type, &d.endpoint, &d.path, &d.region};
  const char* keys[] = {"id", "name", "type", "endpoint", "path", "region"};
  // The count 6 matches the length of both arrays above; changing either array means changing all
  // three.
  for (size_t i = 0; i < 6; ++i) {
    const OrderedJson* v = member(*body, keys[i]);
    if (v == nullptr) continue;
    if (!v->is_string()) {
      d.fail = "invalid-sink";
      return d;
    }
    *outs[i] = v->get<std::string>();
  }
  d.id = std::string(base::TrimSpace(d.id));
  if (d.id.empty() || !auditIsSinkKind(d.type)) {
    d.fail = "invalid-sink";
    return d;
  }
  if (d.name.empty()) d.name = d.id;
  d.body = base::json::Write(*body);
  return d;
}

// ---- security check ----

base::Result<std::pair<std::string, std::string>> auditParseURL(std::string_view url) {
  const auto bad = [] { return base::Fail(base::Error("invalid url")); };
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return bad();
  const std::string scheme = base::ToLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return bad();
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority;
  if (host.starts_with('[') && host.find(']') != std::string_view::npos) {
    host = host.substr(1, host.find(']') - 1);
  } else if (!host.starts_with('[')) {
    // For a host without brackets, only an all-digit suffix after the last colon is taken as the
    // port and removed.
    if (const size_t colon = host.rfind(':'); colon != std::string_view::npos && allDigits(host.substr(colon + 1))) {
      host = host.substr(0, colon);
    }
  }
  // An opening '[' that has no ']' reaches this point unchanged, and only its bracket is stripped.
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  std::string h = base::ToLower(host);
  if (h.empty()) return bad();
  return std::make_pair(scheme, h);
}

// Checks a host as text, ignoring case and enclosing brackets. It blocks the named metadata hosts,
// any four-part all-digit dotted quad starting 169.254., any host whose first five characters are
// "fe" followed by 8, 9, a or b, a hex digit and ':', and kAWSMetadataV6 exactly. E.g. "FE80::1"
// is blocked, while "169.254.1" has three parts and is not.
bool auditIsBlockedSinkHost(std::string_view host) {
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  const std::string h = base::ToLower(host);
  for (std::string_view m : kMetadataHosts) {
    if (h == m) return true;
  }
  if (h.starts_with("169.254.")) {
    const std::vector<std::string> parts = base::Split(h, ".");
    if (parts.size() == 4 && std::all_of(parts.begin(), parts.end(), [](const std::string& p) { return allDigits(p); })) {
      return true;
    }
  }
  if (h.size() >= 5 && h[0] == 'f' && h[1] == 'e' && (h[2] == '8' || h[2] == '9' || h[2] == 'a' || h[2] == 'b') &&
      isHex(h[3]) && h[4] == ':') {
    return true;
  }
  return h == kAWSMetadataV6;
}

std::string auditBlockedAddressError(std::string_view address) {
  const std::string a(address);
  in_addr v4{};
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 16) == 0xA9FE ? blockedText(address) : "";
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, a.c_str(), &v6) != 1) return "";
  const uint8_t* b = v6.s6_addr;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return blockedText(address);  // fe80::/10
  in6_addr aws{};
  // The constant is parsed on each call, so the comparison is on bytes and any equal spelling
  // matches.
  inet_pton(AF_INET6, std::string(kAWSMetadataV6).c_str(), &aws);
  if (std::equal(b, b + 16, aws.s6_addr)) return blockedText(address);
  // ::ffff:a.b.c.d reaches the IPv4 address itself.
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(b, b + 12, mapped) && b[12] == 169 && b[13] == 254) return blockedText(address);
  return "";
}

// The environment variable, when set and non-empty, replaces the default directory under the
// config path. file-jsonl sinks must write inside this root.
std::string auditSinkDirRoot() {
  const char* env = std::getenv("ORV_AUDIT_SINK_DIR");
  if (env != nullptr && *env != '\0') return env;
  return config::Path("audit-sinks");
}

bool auditPathLooksAbsolute(std::string_view path) { return path.starts_with('/'); }

// Returns {absolute path, ""} when the path is allowed and {"", message} otherwise. A relative
// path is joined to the root and an absolute one is taken as given; both go through base::AbsPath
// before the prefix test. Requiring '/' right after the root stops root "/d/sinks" from admitting
// "/d/sinks2/x". A root of "/" admits any path.
std::pair<std::string, std::string> auditResolveSinkFilePath(std::string_view path) {
  if (path.empty()) return {"", "file-jsonl sink missing path"};
  if (path.find('\0') != std::string_view::npos) return {"", "invalid path"};
  const std::string root = base::AbsPath(auditSinkDirRoot());
  const std::string file =
      auditPathLooksAbsolute(path) ? base::AbsPath(path) : base::AbsPath(base::JoinPath(root, path));
  if (file == root || (file.size() > root.size() && file.starts_with(root) && file[root.size()] == '/') ||
      root == "/") {
    return {file, ""};
  }
  return {"", "file-jsonl path must be inside " + root};
}

std::string auditResolveSinkFilePathError(std::string_view path) { return auditResolveSinkFilePath(path).second; }

// Returns "" when the sink is acceptable. file-jsonl sinks are judged on their path alone. Every
// other type needs an http or https endpoint whose host passes auditIsBlockedSinkHost, except
// datadog, which may leave the endpoint empty. Only the first 80 bytes of a bad URL are echoed
// back.
std::string auditSinkSecurityError(std::string_view type, std::string_view endpoint, std::string_view path) {
  if (type == "file-jsonl") return auditResolveSinkFilePathError(path);
  if (endpoint.empty()) return type == "datadog" ? "" : "sink endpoint required";
  auto parsed = auditParseURL(endpoint);
  if (!parsed) return "invalid endpoint URL: " + std::string(endpoint.substr(0, 80));
  const auto& [scheme, host] = *parsed;
  if (scheme != "http" && scheme != "https") return "endpoint must be http(s), got '" + scheme + ":'";
  if (auditIsBlockedSinkHost(host)) return blockedText(host);
  return "";
}

// ---- the file ----

namespace {

// The document of a sinks file: null or an object whose "version" is a
// number and whose "sinks" is a list (either may be absent or null).
bool isSinksFile(const base::Result<OrderedJson>& doc) {
  if (!doc) return false;
  // A file that holds just null counts as a valid, empty sinks file.
  if (doc->is_null()) return true;
  if (!doc->is_object()) return false;
  const OrderedJson* version = member(*doc, "version");
  const OrderedJson* sinks = member(*doc, "sinks");
  return (version == nullptr || version->is_null() || version->is_number()) &&
         (sinks == nullptr || sinks->is_null() || sinks->is_array());
}

}  // namespace

// Reads the sinks file from the config directory and returns each sink as normalised text. A
// missing, unreadable or malformed file gives an empty list. Entries that fail auditNormalizeSink
// are skipped without an error.
std::vector<std::string> auditLoadSinksFile() {
  std::vector<std::string> out;
  auto text = base::ReadFile(config::Path(kAuditSinksFile));
  if (!text) return out;
  auto doc = base::json::Parse(*text);
  if (!isSinksFile(doc) || doc->is_null()) return out;
  const OrderedJson* sinks = member(*doc, "sinks");
  if (sinks == nullptr || !sinks->is_array()) return out;
  for (const auto& s : *sinks) {
    if (auto norm = auditNormalizeSink(base::json::Write(s))) out.push_back(std::move(*norm));
  }
  return out;
}

// Writes the whole list as {"version":1,"sinks":[...]}, indented and ending in a newline. The mode
// is 0600 because the file keeps credentials. An entry that does not parse is written as null.
base::Status auditSaveSinksFile(const std::vector<std::string>& sinks) {
  OrderedJson doc = OrderedJson::object();
  doc["version"] = 1;
  doc["sinks"] = OrderedJson::array();
  for (const std::string& s : sinks) {
    auto v = base::json::Parse(s);
    doc["sinks"].push_back(v ? *v : OrderedJson());
  }
  ORV_RETURN_IF_ERROR(base::MkdirAll(config::Dir(), 0755));
  const std::string path = config::Path(kAuditSinksFile);
  // A file that no reader can use is kept aside rather than overwritten,
  // so what a person wrote by hand is not lost. One that exists but cannot
  // be read at all (another user's, left by a run under sudo) listed as no
  // sinks: writing the list over it would drop every sink it holds.
  auto old = base::ReadFile(path);
  // A missing file is fine; any other read error stops the save before anything is written.
  if (!old && !base::Is(old.error(), base::kNotExist)) return base::Fail(old.error());
  if (old && !isSinksFile(base::json::Parse(*old))) ORV_RETURN_IF_ERROR(base::SetAsideBad(path));
  return base::WriteFileAtomic(path, base::json::WriteIndent(doc) + "\n", 0600);
}

// ---- routes ----

namespace {

// Parses each stored sink and blanks its credential. Text that fails to parse is left out of the
// reply.
OrderedJson sinksReply(const std::vector<std::string>& sinks) {
  OrderedJson list = OrderedJson::array();
  for (const std::string& s : sinks) {
    if (auto v = base::json::Parse(s)) list.push_back(auditRedactSink(*v));
  }
  return list;
}

}  // namespace

// Replies with the saved sinks (credentials blanked), the known kinds, the starter templates, and
// one delivery status per sink in the same order. A sink with no cursor row, or any sink when
// there is no store, gets zeros and nulls.
void Router::handleAuditSinksGet(Response& w, const Request&) {
  const std::vector<std::string> sinks = auditLoadSinksFile();
  OrderedJson status = OrderedJson::array();
  db::Conn* conn = storeConn();
  std::shared_ptr<base::Cancellation> cancel;
  if (conn != nullptr) {
    (void)db_->EnsureSinkCursor();
    cancel = requestCancellation(w);
  }
  for (const std::string& s : sinks) {
    auto v = base::json::Parse(s);
    const std::string id = v ? stringOr(member(*v, "id")) : "";
    OrderedJson c = OrderedJson::object();
    c["sink_id"] = id;
    c["last_rowid"] = 0;
    c["last_sent_at"] = 0;
    c["last_status"] = nullptr;
    c["last_error"] = nullptr;
    c["dropped_count"] = 0;
    if (conn != nullptr) {
      (void)conn->QueryEach(cancel.get(),
                            "SELECT last_rowid, last_sent_at, last_status, last_error, dropped_count "
                            "FROM audit_sink_cursor WHERE sink_id = ?",
                            {id}, [&](const db::Row& row) -> base::Status {
                              // Fills a copy and keeps it only when every column read succeeded,
                              // so a bad row leaves the defaults rather than a half-filled status.
                              OrderedJson got = c;
                              got["last_rowid"] = row.Int(0);
                              got["last_sent_at"] = row.Int(1);
                              const auto st = row.OptText(2), err = row.OptText(3);
                              got["last_status"] = st ? OrderedJson(*st) : OrderedJson();
                              got["last_error"] = err ? OrderedJson(*err) : OrderedJson();
                              got["dropped_count"] = row.Int(4);
                              if (row.ok()) c = std::move(got);
                              return base::Ok();
                            });
    }
    status.push_back(std::move(c));
  }
  OrderedJson kinds = OrderedJson::array();
  for (std::string_view k : kAuditSinkKinds) kinds.push_back(std::string(k));
  OrderedJson o = OrderedJson::object();
  o["sinkTypes"] = std::move(kinds);
  o["sinks"] = sinksReply(sinks);
  o["starterTemplates"] = auditStarterTemplates();
  o["status"] = std::move(status);
  writeJSON(w, 200, o);
}

// Decodes the sink, runs the endpoint or path check, and normalises it. Then, under auditSinksMu_,
// it reloads the file, carries over a blank credential, replaces the sink with the same id or
// appends it, and writes the whole list. Holding the lock from load to save keeps a concurrent
// save or delete from undoing this one.
void Router::handleAuditSinksPost(Response& w, const Request& r) {
  const auditDecodedSink d = auditDecodeSink(r);
  if (d.fail == "invalid-json") return writeError(w, 400, "Invalid JSON");
  if (!d.fail.empty()) return writeError(w, 400, kInvalidSinkSave);
  // Runs on the decoded strings, which auditNormalizeSink copies unchanged, so the saved endpoint
  // and path are the ones checked here.
  if (std::string why = auditSinkSecurityError(d.type, d.endpoint, d.path); !why.empty()) {
    return writeError(w, 400, why);
  }
  const std::optional<std::string> norm = auditNormalizeSink(d.body);
  if (!norm) return writeError(w, 400, kInvalidSinkSave);
  auto sink = base::json::Parse(*norm);
  if (!sink) return writeError(w, 400, kInvalidSinkSave);

  std::vector<std::string> sinks;
  {
    std::lock_guard lock(auditSinksMu_);
    sinks = auditLoadSinksFile();
    // Must follow the reload, so the secret comes from the file as it is now.
    auditFillStoredSecret(*sink, sinks);
    const std::string text = base::json::Write(*sink);
    bool replaced = false;
    // Only the first sink with a matching id is replaced.
    for (std::string& s : sinks) {
      auto v = base::json::Parse(s);
      if (v && stringOr(member(*v, "id")) == d.id) {
        s = text;
        replaced = true;
        break;
      }
    }
    if (!replaced) sinks.push_back(text);
    if (auto st = auditSaveSinksFile(sinks); !st) {
      OrderedJson o = OrderedJson::object();
      o["detail"] = st.error().message();
      o["error"] = "persist failed";
      return writeJSON(w, 500, o);
    }
  }
  OrderedJson o = OrderedJson::object();
  o["sinks"] = sinksReply(sinks);
  writeJSON(w, 200, o);
}

// Removes every sink whose id equals the query id, under the same lock as saves. An unknown id
// still rewrites the file with its sinks unchanged and returns 200.
void Router::handleAuditSinksDelete(Response& w, const Request& r) {
  const std::string id = r.Query("id");
  if (id.empty()) return writeError(w, 400, "missing id");
  std::vector<std::string> kept;
  {
    std::lock_guard lock(auditSinksMu_);
    for (std::string& s : auditLoadSinksFile()) {
      auto v = base::json::Parse(s);
      if (v && stringOr(member(*v, "id")) == id) continue;
      kept.push_back(std::move(s));
    }
    if (auto st = auditSaveSinksFile(kept); !st) {
      OrderedJson o = OrderedJson::object();
      o["detail"] = st.error().message();
      o["error"] = "delete failed";
      return writeJSON(w, 500, o);
    }
  }
  OrderedJson o = OrderedJson::object();
  o["sinks"] = sinksReply(kept);
  writeJSON(w, 200, o);
}

}  // namespace orv::server
