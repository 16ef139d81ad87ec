#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "base/platform.h"
#include "base/rawjson.h"
#include "base/text.h"
#include "config/paths.h"
#include "config/settings.h"
#include "hook/daemon_client.h"
#include "hook/fallback.h"
#include "hook/grok.h"
#include "hook/hook.h"
#include "hook/verdict.h"

namespace orv::hook {

namespace {

// The bootstrap subcommands let through unevaluated; "" stands for `orv` alone.
constexpr std::string_view kBootstrapWords[] = {
    "",       "-h",     "-v",     "help",      "init",     "serve",
    "--help", "daemon", "doctor", "status",    "--version", "autostart",
};

// The only words that may follow a bootstrap word: flags that print or
// preview and change no governance state. Anything else (a profile, an
// overwrite, a home or hook setting, a stop) is evaluated like any call.
constexpr std::string_view kHarmlessFlags[] = {"--help", "--version", "--json",
                                               "--status", "--list",   "--dry-run"};

constexpr std::string_view kShellMetacharacters = ";&|<>`$()\n";

// Whether s holds one of kShellMetacharacters: one table look-up a byte,
// where a set search costs a call per byte on a long command.
bool hasShellMetacharacter(std::string_view s) {
  static constexpr auto kTable = [] {
    std::array<bool, 256> t{};
    for (char c : kShellMetacharacters) t[static_cast<unsigned char>(c)] = true;
    return t;
  }();
  for (char c : s) {
    if (kTable[static_cast<unsigned char>(c)]) return true;
  }
  return false;
}

bool isHarmlessFlag(std::string_view word) {
  for (std::string_view f : kHarmlessFlags) {
    if (word == f) return true;
  }
  return false;
}

// The command member of a Bash input, read like a record field: an exact
// key match first (the last one when repeated), else a case-insensitive
// one. False when the input is not an object or command is not a string,
// and, without decoding it, when its JSON text holds a shell metacharacter
// as it stands (such a byte is never part of an escape, so the command
// holds it too): a long command is then not copied for nothing.
bool bashCommandWithoutMetacharacters(std::string_view input, std::string* command) {
  auto members = base::json::SplitObject(input);
  if (!members) return false;
  const base::json::RawMember* found = nullptr;
  for (const auto& m : *members) {
    if (m.key == "command") found = &m;
  }
  if (found == nullptr) {
    for (const auto& m : *members) {
      if (base::EqualFold(m.key, "command")) found = &m;
    }
  }
  if (found == nullptr || found->value.empty() || found->value[0] != '"') return false;
  // Only a command whose first word is orv can pass. Up to its first
  // escape the decoded text is the text as written, so a command that
  // plainly starts with another word is neither scanned nor decoded (a
  // long one costs).
  std::string_view raw = found->value.substr(1);
  size_t at = 0;
  while (at < raw.size() && raw[at] == ' ') ++at;
  for (size_t k = 0; k < 3 && at + k < raw.size(); ++k) {
    const char c = raw[at + k];
    if (c == '\\' || c <= ' ' || c > '~') break;  // decoded below
    if (c != "orv"[k]) return false;
  }
  if (hasShellMetacharacter(found->value)) return false;
  auto s = base::json::DecodeString(found->value);
  if (!s) return false;
  *command = std::move(*s);
  return true;
}

}  // namespace

std::string_view StateName(EvaluationState s) {
  switch (s) {
    case EvaluationState::kEmpty: return "empty";
    case EvaluationState::kReady: return "ready";
    case EvaluationState::kRefused: return "refused";
    case EvaluationState::kBootstrap: return "bootstrap";
    case EvaluationState::kMalformed: return "malformed";
    case EvaluationState::kOversized: return "oversized";
    case EvaluationState::kUnavailable: return "unavailable";
  }
  return "unavailable";
}

void verboseLine(const EvalOptions& opts, std::string_view message) {
  if (!opts.Verbose) return;
  std::string line = "orv-hook: ";
  line.append(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::pair<std::string_view, std::string_view> splitFirst(std::string_view s) {
  s = base::TrimLeft(s, " \t");
  const size_t cut = s.find_first_of(" \t");
  if (cut == std::string_view::npos) return {s, {}};
  return {s.substr(0, cut), s.substr(cut + 1)};
}

bool isEnvAssign(std::string_view word) {
  const size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (char c : word.substr(0, eq)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_';
    if (!ok) return false;
  }
  return true;
}

bool isBootstrapBypass(const wire::Request& req) {
  if (req.Tool != "Bash") return false;
  std::string command;
  if (!bashCommandWithoutMetacharacters(req.Input, &command) || command.empty()) return false;
  if (hasShellMetacharacter(command)) return false;
  std::string_view rest = base::TrimSpace(command);
  auto [word, after] = splitFirst(rest);
  // An environment prefix can move the data home or change settings for
  // the command, so such a call is evaluated like any other.
  if (isEnvAssign(word)) return false;
  if (word != "orv") return false;
  auto [sub, tail] = splitFirst(base::TrimSpace(after));
  bool known = false;
  for (std::string_view w : kBootstrapWords) known = known || sub == w;
  if (!known) return false;
  for (std::string_view t = tail; !base::TrimSpace(t).empty();) {
    auto [arg, more] = splitFirst(base::TrimSpace(t));
    if (!isHarmlessFlag(arg)) return false;
    t = more;
  }
  return true;
}

EvalOutcome Evaluate(std::string_view body, const EvalOptions& opts) {
  EvalOutcome out;
  // The environment first: looking up the program's own path costs a
  // system call, and either variable settles the question without it.
  if (base::Getenv("ORV_DAEMON_SOCKET").empty() && base::Getenv("ORV_NO_AUTOSTART") != "1" &&
      config::RunningFromTestBinary()) {
    out.state = EvaluationState::kRefused;
    out.error = base::Errorf(
        "orv hook eval: refusing to run from test binary ({}); set ORV_DAEMON_SOCKET to an "
        "isolated socket in tests",
        base::SelfExecutable());
    return out;
  }
  if (body.empty()) {
    out.state = EvaluationState::kEmpty;
    return out;
  }
  if (body.size() > kMaxRequestBytes) {
    out.state = EvaluationState::kOversized;
    out.error = base::Errorf("request exceeds maximum size ({} bytes)", kMaxRequestBytes);
    return out;
  }
  auto normalized = wire::Normalize(body);
  if (!normalized) {
    verboseLine(opts, "normalize: " + normalized.error().message());
    out.state = EvaluationState::kMalformed;
    out.error = normalized.error();
    return out;
  }
  wire::Request req = std::move(*normalized);
  req.PID = static_cast<int64_t>(::getppid());
  req.Client = !opts.Client.empty() ? opts.Client : config::DetectClient();
  if (req.Client == "grok") req.Tool = GrokAliasTool(req.Tool);
  if (req.SessionID.empty()) req.SessionID = base::Getenv("ORV_SESSION_ID");
  out.eval_id = fallbackRandomUUID();

  if (isBootstrapBypass(req)) {
    out.state = EvaluationState::kBootstrap;
    wire::EvalResult allow;
    allow.Decision = "allow";
    out.result = std::move(allow);
    out.request = std::move(req);
    return out;
  }

  req.AskMode = opts.AskMode;
  if (req.AskMode.empty()) req.AskMode = config::configValue("hook", "ask_mode");
  if (req.AskMode.empty()) req.AskMode = "native";

  std::optional<wire::EvalResult> verdict;
  if (opts.LocalFinalAuditOwner) {
    verdict = evalLocalFallback(req, opts).result;
  } else {
    FallbackVerdict fv = EvalWithFallback(req, opts);
    if (fv.ok) verdict = std::move(fv.result);
    const bool permissive = verdict && (verdict->Decision == "allow" ||
                                        verdict->Decision == "log" ||
                                        verdict->Decision == "shadow");
    if (fv.ok && !fv.from_fallback && opts.RequireCompleteGovernance && permissive &&
        (!verdict->DegradedKnown || verdict->Degraded)) {
      if (auto local = evalLocalFallback(req, opts); local.result) verdict = std::move(local.result);
    }
  }

  if (verdict) {
    out.state = EvaluationState::kReady;
    out.result = std::move(verdict);
    out.request = std::move(req);
    return out;
  }
  if (!opts.LocalFinalAuditOwner) appendPendingAudit(req);
  out.state = EvaluationState::kUnavailable;
  out.error = base::Error("governance daemon unreachable");
  out.request = std::move(req);
  return out;
}

namespace {

// Reads fd up to the limit (a longer body is cut there and then fails as
// JSON); a read error keeps what was read. The bytes are read straight
// into the body, which is never cleared first: a short request touches one
// page of its first 64 KB, and a longer one moves once into room for the
// limit, whose pages the system provides only as they are written.
std::string readBody(int fd) {
  constexpr size_t kCap = kMaxRequestBytes;
  constexpr size_t kFirstRoom = 64 * 1024;
  std::string body;
  size_t have = 0;
  while (have < kCap) {
    if (have == body.size()) {
      const size_t room = have == 0 ? kFirstRoom : kCap;
      body.resize_and_overwrite(room, [room](char*, size_t) { return room; });
    }
    ssize_t n = ::read(fd, body.data() + have, body.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  body.resize(have);
  return body;
}

}  // namespace

int runEval(const EvalOptions& opts, int in_fd, std::FILE* out, std::FILE* err) {
  const std::string body = readBody(in_fd);
  EvalOutcome o = Evaluate(body, opts);
  auto deny = [&](std::string_view reason) {
    if (opts.JSON) emitVerdictJSON(out, "deny", reason, "");
    return 2;
  };
  switch (o.state) {
    case EvaluationState::kEmpty:
      return deny("empty or missing request body");
    case EvaluationState::kOversized:
      return deny(o.error->message());
    case EvaluationState::kMalformed:
      return deny("malformed request: " + o.error->message());
    case EvaluationState::kRefused:
      std::fprintf(err, "%s\n", o.error->message().c_str());
      return 2;
    case EvaluationState::kBootstrap:
      if (opts.JSON) emitVerdictJSON(out, "allow", "", "");
      return 0;
    case EvaluationState::kReady:
      return opts.JSON ? handleDecisionJSON(*o.result, *o.request, opts, out)
                       : handleDecision(*o.result, *o.request, opts, out, err);
    case EvaluationState::kUnavailable:
      if (config::FailClosed()) {
        if (opts.JSON) {
          emitVerdictJSON(out, "deny", "governance daemon unreachable (fail-closed)", "");
        } else {
          std::fputs("orv: governance daemon unreachable (fail-closed)\n", err);
        }
        return 2;
      }
      if (opts.JSON) emitVerdictJSON(out, "allow", "governance daemon unreachable (fail-open)", "");
      return 0;
  }
  return 2;
}

void RunEval(const EvalOptions& opts) {
  base::SetProcessEndsAfterCall();  // this process _exits below, right after its one call
  const int code = runEval(opts, STDIN_FILENO, stdout, stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  // Nothing is left to tear down: the store, if one was opened, is closed.
  // Skipping the exit handlers of the linked libraries keeps the hook short.
  ::_exit(code);
}

}  // namespace orv::hook
