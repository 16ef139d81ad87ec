/*
 * Helpers shared by the per-client hook adapters: bounded reading of standard input, decoding the
 * client's JSON envelope into raw members, repairing lone surrogate escapes, building a request
 * and evaluating it through EvalWithFallback, asking the dashboard, refusing incomplete permissive
 * verdicts under fail-closed, and writing the answer. hookAdapterRun wraps an adapter's run
 * function and turns the code it returns into the process's exit status. Apart from ORV_CLIENT,
 * which adapterDefaultClient may set for this process and its children, nothing persists between
 * calls.
 */
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "askwait/askwait.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/text.h"
#include "cli/hook/adapters.h"
#include "config/settings.h"
#include "hook/daemon_client.h"
#include "hook/verdict.h"

namespace orv::cli {

bool AdapterInput::Blank() const { return base::TrimSpace(data).empty(); }

// Reads in 64 KiB chunks. With a limit, each read asks only for what brings the total to limit +
// 1, so limit 1048576 stops after 1048577 bytes and marks the input oversized without draining the
// rest. EINTR retries; any other error returns what was read with read_error set and oversized
// left false.
AdapterInput adapterReadInput(int fd, size_t limit) {
  AdapterInput in;
  char buf[65536];
  for (;;) {
    size_t want = sizeof buf;
    if (limit != 0) {
      if (in.data.size() > limit) break;
      want = std::min(want, limit + 1 - in.data.size());
    }
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      in.read_error = base::ErrnoError("read /dev/stdin");
      return in;
    }
    if (n == 0) break;
    in.data.append(buf, static_cast<size_t>(n));
  }
  in.oversized = limit != 0 && in.data.size() > limit;
  return in;
}

void adapterDefaultClient(std::string_view name) {
  // A non-empty ORV_CLIENT already set is kept, even when it names another client.
  if (base::Getenv("ORV_CLIENT").empty()) ::setenv("ORV_CLIENT", std::string(name).c_str(), 1);
}

bool adapterFailOpen() { return base::Getenv("ORV_HOOK_FAIL_OPEN") == "1"; }

std::optional<std::vector<base::json::RawMember>> adapterDecodeEnvelope(std::string_view bytes) {
  // A bare null, after trimming, reads as an object without members instead of a decode failure.
  if (base::TrimSpace(bytes) == "null") return std::vector<base::json::RawMember>{};
  auto members = base::json::SplitObject(bytes);
  if (!members) return std::nullopt;
  return std::move(*members);
}

std::string adapterFirstString(const std::vector<base::json::RawMember>& members,
                               std::initializer_list<std::string_view> keys) {
  // Keys are tried in the order given, not the envelope's; a key whose value is null, not a string
  // or "" falls through to the next key.
  for (std::string_view key : keys) {
    const std::string_view* raw = base::json::FindRawMember(members, key);
    if (raw == nullptr) continue;
    std::string s = base::json::RawStringValue(*raw);
    if (!s.empty()) return s;
  }
  return {};
}

bool adapterHasKey(const std::vector<base::json::RawMember>& members, std::string_view key) {
  return base::json::FindRawMember(members, key) != nullptr;
}

std::string adapterRawOr(const std::vector<base::json::RawMember>& members, std::string_view key,
                         std::string_view fallback) {
  const std::string_view* raw = base::json::FindRawMember(members, key);
  // An empty raw value counts as absent.
  if (raw == nullptr || raw->empty()) return std::string(fallback);
  return std::string(*raw);
}

std::optional<AdapterCall> adapterGenericCall(std::string_view bytes) {
  auto members = adapterDecodeEnvelope(bytes);
  if (!members) return std::nullopt;
  // A record reader takes the last exact key, else the last one that
  // matches ignoring case.
  auto field = [&](std::string_view key) -> const std::string_view* {
    // An exact match wins; only when there is none does the reverse scan take the last
    // case-insensitive match, so {"Tool":"a","TOOL":"b"} yields "b".
    if (const std::string_view* exact = base::json::FindRawMember(*members, key)) return exact;
    for (auto it = members->rbegin(); it != members->rend(); ++it) {
      if (base::EqualFold(it->key, key)) return &it->value;
    }
    return nullptr;
  };
  AdapterCall call;
  if (const std::string_view* tool = field("tool")) {
    // A raw value that starts with a quote is a JSON string; null counts as absent, and any other
    // type, such as a number or object, fails the whole decode.
    if (!tool->empty() && (*tool)[0] == '"') {
      call.tool = base::json::RawStringValue(*tool);
    } else if (*tool != "null") {
      return std::nullopt;  // a tool that is not a string does not decode
    }
  }
  // An absent, null or "" tool also fails the decode.
  if (call.tool.empty()) return std::nullopt;
  const std::string_view* input = field("input");
  // Input is kept as raw JSON text of any type, not re-encoded.
  call.input = input != nullptr && !input->empty() ? std::string(*input) : std::string("{}");
  return call;
}

namespace {

// The code unit of the \uXXXX escape at text[at] (at the backslash), or -1.
int escapedUnit(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = at + 2; k < at + 6; ++k) {
    const char c = text[k];
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) return -1;
    unit = unit * 16 + v;
  }
  return unit;
}

}  // namespace

// Tracks whether the scan is inside a string, so only string contents are examined. out is built
// only once something is mended: copied marks how much of text has gone into out, and each mend
// copies the untouched stretch before it.
std::optional<std::string> adapterMendLoneSurrogates(std::string_view text) {
  std::string out;
  bool mended = false;
  bool in_string = false;
  size_t copied = 0;  // text before this offset is in out already (once mended)
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    const int unit = escapedUnit(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      i += 2;  // any other escape; a \u escape's hex digits are plain bytes
      continue;
    }
    if (unit <= 0xDBFF) {
      const int low = escapedUnit(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;  // a pair
        continue;
      }
    }
    out.append(text.substr(copied, i - copied));
    out.append("\\ufffd");
    i += 6;
    copied = i;
    mended = true;
  }
  // None when nothing changed, so the caller keeps its original bytes.
  if (!mended) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

std::string adapterCommandInput(std::string_view command) {
  std::string out = "{\"command\":";
  // AppendQuoted escapes the command, so quotes or control characters in it cannot break the
  // object.
  base::json::AppendQuoted(out, command);
  out += "}";
  return out;
}

wire::Request adapterRequest(std::string tool, std::string input, std::string client,
                             std::string session) {
  wire::Request req;
  req.Tool = std::move(tool);
  req.Input = std::move(input);
  req.PID = static_cast<int64_t>(::getppid());
  req.Client = std::move(client);
  req.SessionID = std::move(session);
  return req;
}

std::optional<wire::EvalResult> adapterEvaluate(const wire::Request& req,
                                                const hook::EvalOptions& opts) {
  hook::FallbackVerdict v = hook::EvalWithFallback(req, opts);
  // A failed evaluation, a missing result and a result with an empty decision all read as no
  // verdict; the caller decides what that means.
  if (!v.ok || !v.result || v.result->Decision.empty()) return std::nullopt;
  return std::move(v.result);
}

std::optional<std::string> adapterAskDashboard(std::string_view tool, std::string_view input,
                                               const wire::EvalResult& verdict,
                                               int64_t default_ms, int64_t cap_ms) {
  return askwait::Wait(tool, input, verdict.RuleID, verdict.Reason,
                       askwait::TimeoutMs(default_ms, cap_ms));
}

std::optional<std::string> adapterIncompleteRefusal(const wire::EvalResult& v, bool fail_open) {
  if (!wire::IsPermissiveDecision(v.Decision)) return std::nullopt;
  if (v.DegradedKnown && !v.Degraded) return std::nullopt;
  // Refusing needs both fail_open off and config::FailClosed(); either one alone lets the call
  // through with a warning.
  const bool closed = !fail_open && config::FailClosed();
  std::string state = v.Degraded ? "governance is DEGRADED (rules not fully loaded)"
                                 : "governance degraded state is unknown (the evaluator did not "
                                   "report it)";
  if (closed) {
    std::string reason = state + "; blocking (fail-closed)";
    // The degraded hint is added only when degradation was reported, not when the state is merely
    // unknown.
    if (v.Degraded) {
      reason += ". ";
      reason += hook::degradedHint(v.DegradedReason);
    }
    return reason;
  }
  std::string warning = "orv: warning — " + state + "; allowing without full governance\n";
  if (v.Degraded) {
    warning += hook::degradedHint(v.DegradedReason);
    warning += '\n';
  }
  std::fwrite(warning.data(), 1, warning.size(), stderr);
  return std::nullopt;
}

std::string adapterObject(std::initializer_list<AdapterMember> members) {
  std::string out = "{";
  for (const AdapterMember& m : members) {
    if (m.optional && m.value.empty()) continue;
    // Testing out.size() > 1 rather than the member's position keeps a skipped leading member from
    // leaving a stray comma.
    if (out.size() > 1) out += ',';
    base::json::AppendQuoted(out, m.key);
    out += ':';
    // Every value is quoted as a JSON string, so numbers or nested objects cannot be passed
    // through here.
    base::json::AppendQuoted(out, m.value);
  }
  out += '}';
  return out;
}

std::string adapterUnknownDecisionReason(std::string_view decision) {
  return "[orv] Blocked: unrecognized orv decision " + base::Quote(decision);
}

// Does not flush; hookAdapterRun and hookAdapterExit flush stdout afterwards.
void adapterEmitLine(std::FILE* out, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
}

void hookAdapterExit(int code) {
  // The flushes come first because _exit skips the C library's own flushing, so a buffered verdict
  // would otherwise be lost.
  std::fflush(stdout);
  std::fflush(stderr);
  // The verdict is out; the store, if one was opened, is closed. Skipping
  // the exit handlers of the linked libraries keeps the hook short.
  ::_exit(code);
}

cmdline::RunFunc hookAdapterRun(int (*run)(int in_fd, std::FILE* out), int failure_code) {
  return [run, failure_code](cmdline::Command&, const cmdline::Args&) -> base::Status {
    int code = run(STDIN_FILENO, stdout);
    // A flush failure or the error flag on stdout turns a 0 into failure_code; a code that is
    // already non-zero is kept. Only non-zero codes force the exit; 0 returns Ok and the command
    // ends normally.
    if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && code == 0) code = failure_code;
    if (code != 0) hookAdapterExit(code);
    return base::Ok();
  };
}

}  // namespace orv::cli
