// `orv hook post-eval` (PostToolUse): tells the dashboard how large a tool's
// result was, so its session graph can size the call by its output too, and
// plays the voice companion's sound cue for the tool.
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "base/http.h"
#include "base/platform.h"
#include "base/text.h"
#include "base/time.h"
#include "cli/hook/lifecycle.h"

namespace orv::cli {

namespace {

constexpr char kPostEvalShort[] =
    "PostToolUse — forward tool result to dashboard + fire Velko SFX (best-effort, exits 0)";
constexpr char kPostEvalLong[] =
    "PostToolUse lifecycle hook. Reads {tool_use_id, tool_name, duration_ms, tool_input, "
    "tool_response} from stdin, sends the dashboard the tool's estimated output-token count "
    "(/api/notify-tool-complete) and fires the Velko sound cue for the tool. Always exits 0.";

// Values this deep in a tool response are left as they are when numbers are
// normalised; the parser refuses far deeper documents anyway.
constexpr int kMaxNormaliseDepth = 512;

// Numbers as a generic decoder sees them: every one a double, so that they
// re-encode in the shortest floating form (12345678901234567890 included).
void numbersAsDoubles(base::json::Json& v, int depth) {
  // Depth is 0 at the response root. Past kMaxNormaliseDepth a subtree keeps its integers, which
  // changes only how those numbers re-encode.
  if (depth > kMaxNormaliseDepth) return;
  if (v.is_number_integer()) {
    v = v.get<double>();
  } else if (v.is_object() || v.is_array()) {
    for (auto& child : v) numbersAsDoubles(child, depth + 1);
  }
}

// The first of keys that is present, whatever its value.
const base::json::Json* firstPresent(const base::json::Json& obj,
                                     std::initializer_list<std::string_view> keys) {
  // Unlike lifecycleStrField, presence alone wins. A tool_input that is null or a string hides any
  // toolInput member.
  for (std::string_view key : keys) {
    auto it = obj.find(std::string(key));
    if (it != obj.end()) return &*it;
  }
  return nullptr;
}

std::string stringMember(const base::json::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

// Counts UTF-16 code units: a rune above 0xFFFF counts 2 and every other rune 1. Example: "héllo"
// is 5 units, and (5 + 2) / 4 = 1. Empty text gives 0. A zero-size decode still advances one byte,
// so the loop always ends.
int64_t lifecycleOutputTokens(std::string_view text) {
  int64_t units = 0;
  for (size_t i = 0; i < text.size();) {
    const base::DecodedRune r = base::DecodeRune(text, i);
    units += r.rune > 0xFFFF ? 2 : 1;
    i += r.size == 0 ? 1 : r.size;
  }
  return (units + 2) / 4;
}

// Integers become doubles on a copy, so the caller's document is untouched. An encoding failure
// yields none, which the notice reports as 0 output tokens.
std::optional<std::string> lifecycleResponseText(const base::json::Json* response) {
  if (response == nullptr || response->is_null()) return std::nullopt;
  if (response->is_string()) return response->get<std::string>();
  base::json::Json copy = *response;
  numbersAsDoubles(copy, 0);
  return lifecycleCompactJSON(copy);
}

// A std::map keeps the parameters in key order. Example: tool "Read" with file_path "/a/b/c.txt"
// gives "path=c.txt&tool=Read", because only the base name is sent.
std::string lifecycleSfxQuery(std::string_view tool, const base::json::Json& tool_input) {
  std::map<std::string, std::string> params;
  params["tool"] = std::string(tool);
  if (tool_input.is_object()) {
    if (std::string p = stringMember(tool_input, "file_path"); !p.empty()) {
      const size_t slash = p.rfind('/');
      params["path"] = slash == std::string::npos ? p : p.substr(slash + 1);
    }
    const std::pair<const char*, size_t> cut[] = {{"command", kLifecycleSfxTextBytes},
                                                  {"pattern", kLifecycleSfxPatternBytes},
                                                  {"url", kLifecycleSfxTextBytes},
                                                  {"query", kLifecycleSfxTextBytes}};
    // Empty or non-string members are skipped and add no key.
    for (const auto& [key, bytes] : cut) {
      std::string v = stringMember(tool_input, key);
      if (v.empty()) continue;
      if (v.size() > bytes) v.resize(bytes);
      params[key] = std::move(v);
    }
  }
  std::string q;
  for (const auto& [key, value] : params) {
    if (!q.empty()) q += '&';
    q += base::http::QueryEscape(key);
    q += '=';
    q += base::http::QueryEscape(value);
  }
  return q;
}

// The port text goes into the URL unchecked, so the parsed host decides. A value that brings in
// another host name, such as through an '@', parses to a non-loopback host and yields none.
std::optional<std::string> lifecycleSfxURL(std::string_view query) {
  std::string port = base::Getenv("ORV_SFX_PORT");
  if (port.empty()) port = std::string(kLifecycleDefaultSfxPort);
  std::string url = "http://127.0.0.1:" + port + "/sfx?" + std::string(query);
  // The tool's command and paths ride along: a port setting must not be
  // able to send them off this machine.
  auto parts = base::http::ParseURL(url);
  if (!parts || !base::http::IsLoopbackHost(parts->host)) return std::nullopt;
  return url;
}

int lifecycleRunPostEval(std::string_view input) {
  if (base::TrimSpace(input).empty()) return 0;
  auto doc = base::json::ParseSorted(input);
  if (!doc || !doc->is_object()) return 0;

  const std::string tool_use_id = lifecycleStrField(*doc, {"tool_use_id", "toolUseId"});
  const std::string tool_name = lifecycleStrField(*doc, {"tool_name", "toolName"});
  std::optional<int64_t> duration_ms;
  // Negative durations are dropped, and the rest round half up. Example: 12.5 gives 13 and 12.4
  // gives 12, while anything at or above the int64 maximum clamps to it.
  if (auto d = lifecycleNumberField(*doc, {"duration_ms", "durationMs"}); d && *d >= 0) {
    const double rounded = std::floor(*d + 0.5);
    duration_ms = rounded >= static_cast<double>(std::numeric_limits<int64_t>::max())
                      ? std::numeric_limits<int64_t>::max()
                      : static_cast<int64_t>(rounded);
  }
  base::json::Json tool_input = base::json::Json::object();
  if (const auto* v = firstPresent(*doc, {"tool_input", "toolInput"}); v && v->is_object()) {
    tool_input = *v;
  }

  // The sound cue needs a tool name and is skipped only when ORV_SFX_DISABLED is exactly "1". It
  // goes out bodiless and headerless, before the dashboard notice.
  if (!tool_name.empty() && base::Getenv("ORV_SFX_DISABLED") != "1") {
    if (auto url = lifecycleSfxURL(lifecycleSfxQuery(tool_name, tool_input))) {
      lifecyclePostWithHeaders(*url, std::nullopt, {}, kLifecycleSfxTimeout);
    }
  }

  // Without a tool_use_id no notice is sent. When the duration is unknown, duration_ms is left
  // out.
  if (!tool_use_id.empty()) {
    const auto text = lifecycleResponseText(firstPresent(*doc, {"tool_response", "toolResponse"}));
    base::json::Json notice = base::json::Json::object();
    if (duration_ms) notice["duration_ms"] = *duration_ms;
    notice["output_tokens"] = text ? lifecycleOutputTokens(*text) : 0;
    notice["tool_use_id"] = tool_use_id;
    notice["ts_ms"] = base::UnixMillis(base::Now());
    lifecyclePostJSON(lifecycleDashboardURL() + "/api/notify-tool-complete",
                      base::json::Write(notice), kLifecycleNoticeTimeout);
  }
  return 0;
}

// Because ensure_client is true, an empty ORV_CLIENT is set to the default before the body reads
// all of standard input.
std::unique_ptr<cmdline::Command> newHookPostEvalCmd(lifecycleExitFunc exit) {
  return detail::lifecycleCommand(
      {.use = "post-eval", .short_help = kPostEvalShort, .long_help = kPostEvalLong},
      /*ensure_client=*/true,
      [](cmdline::Command& cmd) {
        return lifecycleRunPostEval(detail::lifecycleReadAll(cmd.InOrStdin()));
      },
      std::move(exit));
}

std::unique_ptr<cmdline::Command> newHookPostEvalCmd() {
  return newHookPostEvalCmd(lifecycleProcessExit);
}

}  // namespace orv::cli
