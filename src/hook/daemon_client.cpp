#include "hook/daemon_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <span>
#include <thread>

#include "base/fd.h"
#include "base/fs.h"
#include "base/platform.h"
#include "base/socket.h"
#include "base/text.h"
#include "config/paths.h"
#include "hook/fallback.h"
#include "hook/grok.h"

namespace orv::hook {

namespace {

using SteadyClock = std::chrono::steady_clock;

using base::Fd;

// A request line longer than this is written with a socket buffer sized
// for it.
constexpr size_t kSmallLineBytes = 64 * 1024;

// Waits until fd is ready for events or the deadline passes.
base::Status waitReady(int fd, short events, SteadyClock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return base::Fail(base::Error("i/o timeout", &base::kTimeout));
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (rc > 0) return base::Ok();
    if (rc < 0 && errno != EINTR) return base::Fail(base::ErrnoError("poll"));
  }
}

// Writes the pieces in order as one stream. The first write is tried at
// once (a fresh connection has room); only a full socket is waited for.
base::Status writeAll(int fd, std::span<std::string_view> parts, SteadyClock::time_point deadline) {
  size_t first = 0;
  while (first < parts.size()) {
    if (parts[first].empty()) {
      ++first;
      continue;
    }
    std::array<iovec, 4> iov{};
    size_t count = 0;
    for (size_t k = first; k < parts.size() && count < iov.size(); ++k) {
      iov[count++] = {const_cast<char*>(parts[k].data()), parts[k].size()};
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return base::Fail(base::ErrnoError("write unix"));
      ORV_RETURN_IF_ERROR(waitReady(fd, POLLOUT, deadline));
      continue;
    }
    for (auto left = static_cast<size_t>(n); left > 0 && first < parts.size(); ++first) {
      const size_t take = std::min(left, parts[first].size());
      parts[first].remove_prefix(take);
      left -= take;
      if (!parts[first].empty()) break;
    }
  }
  return base::Ok();
}

// Reads up to the first line feed; bytes that arrived before the peer closed
// without one are the answer. Fails only when nothing arrived.
base::Result<std::string> readLine(int fd, SteadyClock::time_point deadline) {
  std::string line;
  char buf[4096];
  for (;;) {
    if (auto st = waitReady(fd, POLLIN, deadline); !st) {
      if (!line.empty()) return line;
      return base::Fail(st.error());
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (!line.empty()) return line;
      return base::Fail(base::ErrnoError("read unix"));
    }
    if (n == 0) {
      if (!line.empty()) return line;
      return base::Fail(base::Error("EOF"));
    }
    const std::string_view chunk(buf, static_cast<size_t>(n));
    const size_t nl = chunk.find('\n');
    line.append(chunk.substr(0, nl));
    if (nl != std::string_view::npos) return line;
    if (line.size() > kMaxDaemonAnswerBytes) {
      return base::Failf("answer exceeds {} bytes", kMaxDaemonAnswerBytes);
    }
  }
}

bool deadlinePassed(SteadyClock::time_point deadline) { return SteadyClock::now() >= deadline; }

// The request as the line the daemon reads, in the pieces of
// MarshalJSONParts with the line feed ending the tail.
std::optional<wire::Request::JSONParts> requestLine(const wire::Request& req) {
  auto parts = req.MarshalJSONParts();
  if (!parts) return std::nullopt;
  parts->tail.push_back('\n');
  return std::move(*parts);
}

// One request line out and one answer line back on conn, a connection to
// path (named in verbose lines). The line is made before the connection,
// so that it follows the connect at once: the daemon's accepting thread
// then finds it on its first read instead of sleeping once more for it.
std::optional<wire::EvalResult> exchange(const Fd& conn, const std::string& path,
                                         const wire::Request::JSONParts& line,
                                         const EvalOptions& opts) {
  // Trust only a daemon of our own user: another account's listener on the
  // socket path could otherwise hand out verdicts for our agent.
  auto peer = base::PeerCred(conn.get());
  if (!peer || peer->uid != static_cast<unsigned>(::geteuid())) {
    verboseLine(opts, fmt::format("dial {}: {}", path,
                                  peer ? fmt::format("peer runs as uid {}, not {}", peer->uid,
                                                     ::geteuid())
                                       : peer.error().message()));
    return std::nullopt;
  }
  const auto deadline = SteadyClock::now() + kDaemonExchangeTimeout;
  std::array<std::string_view, 3> parts = {line.head, line.input, line.tail};
  const size_t size = line.head.size() + line.input.size() + line.tail.size();
  if (size > kSmallLineBytes) {
    // Room for the whole of a long line in the socket, where the system
    // allows it: it is then written at once, not in turns with the
    // daemon's reads, each turn a wake-up on both sides.
    const int want = static_cast<int>(std::min<size_t>(size, INT_MAX / 2));
    (void)::setsockopt(conn.get(), SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
  }
  if (auto st = writeAll(conn.get(), parts, deadline); !st) {
    verboseLine(opts, fmt::format("write: {}", st.error().message()));
    return std::nullopt;
  }
  auto answer = readLine(conn.get(), deadline);
  if (!answer) {
    verboseLine(opts, fmt::format("read: {}", answer.error().message()));
    return std::nullopt;
  }
  wire::EvalResult res;
  if (auto st = decodeAnswer(base::TrimSpace(*answer), &res); !st) {
    verboseLine(opts, fmt::format("decode: {}", st.error().message()));
    return std::nullopt;
  }
  if (res.Decision.empty()) return std::nullopt;
  return res;
}

// A cursor over the answer for decodePlain.
struct plainReader {
  std::string_view s;
  size_t at = 0;

  void skipSpace() {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r')) ++at;
  }
  bool take(char c) {
    skipSpace();
    if (at >= s.size() || s[at] != c) return false;
    ++at;
    return true;
  }
  // A string of printable ASCII without escapes, whose text is its bytes.
  bool plainString(std::string_view* out) {
    if (!take('"')) return false;
    const size_t from = at;
    for (; at < s.size(); ++at) {
      const char c = s[at];
      if (c == '"') {
        *out = s.substr(from, at - from);
        ++at;
        return true;
      }
      if (c == '\\' || c < 0x20 || c > 0x7e) return false;
    }
    return false;
  }
  // Digits without a sign, fraction, exponent or leading zero; at most 18 of
  // them, so the value fits an int64 without a check.
  bool plainCount(int64_t* out) {
    skipSpace();
    const size_t from = at;
    int64_t v = 0;
    // A 19th digit ends the scan before it is multiplied in: the full
    // decoder takes such a number.
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      if (at - from == 18) return false;
      v = v * 10 + (s[at++] - '0');
    }
    const size_t n = at - from;
    if (n == 0 || (n > 1 && s[from] == '0')) return false;
    if (at < s.size() && (s[at] == '.' || s[at] == 'e' || s[at] == 'E')) return false;
    *out = v;
    return true;
  }
  bool word(std::string_view w) {
    skipSpace();
    if (s.substr(at, w.size()) != w) return false;
    at += w.size();
    return true;
  }
};

// The answer as the daemon writes it: one object of known keys, each once,
// spelled exactly, with plain strings, a plain duration and a boolean
// degraded. False for anything else (escapes, nulls, other keys or
// spellings, other types), which is left to the full decoder.
bool decodePlain(std::string_view line, wire::EvalResult* out) {
  plainReader r{line};
  wire::EvalResult res;
  if (!r.take('{')) return false;
  std::string* const texts[] = {&res.Decision,   &res.RuleID,     &res.Reason,
                                &res.MatchedPattern, &res.Suggestion, &res.Substitute,
                                &res.Run,        &res.Webhook,    &res.Context,
                                &res.SourceFile, &res.SessionRuleset, &res.DegradedReason};
  constexpr std::string_view kTextKeys[] = {
      "decision", "rule_id", "reason",      "matched_pattern", "suggestion",      "substitute",
      "run",      "webhook", "context",     "source_file",     "session_ruleset", "degraded_reason"};
  constexpr size_t kDuration = std::size(kTextKeys), kDegraded = kDuration + 1;
  uint32_t seen = 0;
  if (!r.take('}')) {
    do {
      std::string_view key;
      if (!r.plainString(&key) || !r.take(':')) return false;
      size_t k = 0;
      while (k < std::size(kTextKeys) && kTextKeys[k] != key) ++k;
      if (k == std::size(kTextKeys)) {
        if (key == "duration_ns") {
          k = kDuration;
        } else if (key == "degraded") {
          k = kDegraded;
        } else {
          return false;
        }
      }
      if (seen & (1u << k)) return false;
      seen |= 1u << k;
      if (k == kDuration) {
        if (!r.plainCount(&res.DurationNs)) return false;
      } else if (k == kDegraded) {
        if (r.word("true")) {
          res.Degraded = true;
        } else if (!r.word("false")) {
          return false;
        }
        res.DegradedKnown = true;
      } else {
        std::string_view v;
        if (!r.plainString(&v)) return false;
        texts[k]->assign(v);
      }
    } while (r.take(','));
    if (!r.take('}')) return false;
  }
  r.skipSpace();
  if (r.at != line.size()) return false;
  *out = std::move(res);
  return true;
}

}  // namespace

base::Status decodeAnswer(std::string_view line, wire::EvalResult* res) {
  if (decodePlain(line, res)) return base::Ok();
  return res->UnmarshalJSON(line);
}

bool fitsDaemonLine(const wire::Request& req) {
  // Compaction never lengthens the input, and a JSON string writes a byte
  // as at most six; only a request near the limit is measured exactly.
  size_t bound = req.Input.size() + 128;
  for (const std::string* s : {&req.Tool, &req.Client, &req.SessionID, &req.ToolUseID, &req.AskMode}) {
    bound += 6 * s->size();
  }
  if (bound < wire::kMaxRequestLineBytes) return true;
  auto line = req.MarshalJSON();
  return line && line->size() + 1 <= wire::kMaxRequestLineBytes;
}

namespace {

std::optional<wire::EvalResult> exchangeAt(const std::string& path,
                                           const wire::Request::JSONParts& line,
                                           const EvalOptions& opts) {
  auto dialed = base::DialUnix(path, kDaemonDialTimeout);
  if (!dialed) {
    verboseLine(opts, fmt::format("dial {}: {}", path, dialed.error().message()));
    return std::nullopt;
  }
  Fd conn(*dialed);
  return exchange(conn, path, line, opts);
}

}  // namespace

std::optional<wire::EvalResult> evalViaDaemonAt(const std::string& path, const wire::Request& req,
                                                const EvalOptions& opts) {
  auto line = requestLine(req);
  if (!line) return std::nullopt;
  return exchangeAt(path, *line, opts);
}

std::optional<wire::EvalResult> EvalViaDaemon(const wire::Request& req, const EvalOptions& opts) {
  auto line = requestLine(req);
  if (!line) return std::nullopt;
  // The resolution's liveness test already connected to the socket it
  // chose; the exchange runs on that connection rather than on a second one.
  int probe = -1;
  const std::string path = config::ResolveDaemonSocket(&probe);
  if (probe < 0) return exchangeAt(path, *line, opts);
  Fd conn(probe);
  return exchange(conn, path, *line, opts);
}

std::optional<wire::EvalResult> evalWithRetry(const wire::Request& req, const EvalOptions& opts) {
  const auto deadline = SteadyClock::now() + kRetryWindow;
  while (!deadlinePassed(deadline)) {
    if (auto res = EvalViaDaemon(req, opts)) return res;
    std::this_thread::sleep_for(kRetryInterval);
  }
  return std::nullopt;
}

std::string startMarkerPath() { return config::DaemonSocketPath() + ".starting"; }

bool autostartDaemon(const EvalOptions& opts) {
  const std::string marker = startMarkerPath();
  (void)base::MkdirAll(base::DirName(marker), 0755);
  const base::FileStat st = base::StatPath(marker, /*follow_symlinks=*/false);
  if (st.exists) {
    const int64_t age_ns = base::UnixNanos(base::Now()) - st.mtime_ns;
    if (age_ns > std::chrono::duration_cast<std::chrono::nanoseconds>(kStartMarkerStale).count()) {
      (void)base::RemoveFile(marker);
    }
  }
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return true;  // another hook process is starting the daemon
  ::close(fd);

  // The child's output goes to the daemon log when it can be opened (created
  // 0644) and is a regular file, else nowhere. Opened without waiting: a FIFO
  // in its place would hold this hook in open() until its client gave up.
  std::string log = config::DaemonLogPath();
  if (auto lfd = base::OpenRegularFile(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {
    ::close(*lfd);
  } else {
    log.clear();
  }
  base::DetachedSpawn spec;
  spec.argv = {config::ORVBinary(), "daemon", "--ns=" + config::WorkspaceHash()};
  spec.log_path = log;
  if (auto pid = base::SpawnDetached(spec); !pid) {
    verboseLine(opts, fmt::format("autostart: {}", pid.error().message()));
    (void)base::RemoveFile(marker);
    return false;
  }
  // The marker stays: the daemon removes it once it listens, or it turns
  // stale and the next hook process may try again.
  return true;
}

FallbackVerdict EvalWithFallback(const wire::Request& req, const EvalOptions& opts) {
  const std::string& client = req.Client.empty() ? opts.Client : req.Client;
  if (ShouldSkipGrokTerminalEval(client, req.Tool)) {
    wire::EvalResult allow;
    allow.Decision = "allow";
    allow.Reason = std::string(kTerminalEvalDisabledReason);
    // A deliberate pass, not a verdict of rules that failed to load.
    allow.DegradedKnown = true;
    return {allow, true, false};
  }
  std::optional<wire::EvalResult> res;
  if (fitsDaemonLine(req)) {
    res = EvalViaDaemon(req, opts);
    if (!res && base::Getenv("ORV_NO_AUTOSTART").empty() && !config::RunningFromTestBinary() &&
        autostartDaemon(opts)) {
      res = evalWithRetry(req, opts);
    }
  } else {
    // The daemon would refuse it for size; judged here instead, as a daemon
    // that cannot answer would leave it.
    verboseLine(opts, "request line over the daemon's limit; evaluating in process");
  }
  if (res && res->Degraded && res->DegradedReason == kDegradedZeroRules &&
      (res->Decision == "allow" || res->Decision == "log" || res->Decision == "shadow")) {
    // A daemon holding no enabled rule allows everything, while rule files
    // the store never took may hold rules the fallback enforces: the call is
    // judged in process, so that it gets the answer it would get with no
    // daemon (with no rule anywhere that is the same allow, and the
    // daemon's audit row of it stays the only one).
    auto local = evalLocalFallback(req, opts, /*auditPlainAllow=*/false);
    if (local.ok && local.result) return {std::move(local.result), true, true};
  }
  if (res) return {std::move(res), true, false};
  auto local = evalLocalFallback(req, opts);
  return {std::move(local.result), local.ok, local.ok};
}

}  // namespace orv::hook
