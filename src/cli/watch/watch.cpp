/*
 * Polls the evaluation daemon and the audit store at a fixed period and shows the result in one of
 * three forms. Each tick asks the daemon's Unix socket for one metrics line and decodes it
 * strictly into a record. It then reads the audit rows above the highest row id seen so far and
 * folds them into a short newest-first tail. The loop and the state it carries between ticks live
 * in watchRun and tick. Shutdown comes from SIGINT or SIGTERM, which are blocked and waited on
 * with sigtimedwait, so the loop's wait doubles as the stop check.
 */
#include "cli/watch/watch.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <ostream>

#include "base/json.h"
#include "base/socket.h"
#include "base/text.h"
#include "base/time.h"
#include "cli/probes.h"
#include "cli/serve/assure.h"
#include "config/paths.h"
#include "daemon/client.h"
#include "db/conn.h"
#include "db/db.h"
#include "orv/build_info.h"

namespace orv::cli {

namespace {

using OJ = base::json::OrderedJson;
using steady = std::chrono::steady_clock;

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kMagenta = "\x1b[35m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kWhite = "\x1b[37m";
// Switches to the terminal's alternate screen and homes the cursor; kLeaveAltScreen restores the
// screen the user had before.
constexpr std::string_view kEnterAltScreen = "\x1b[?1049h\x1b[H";
constexpr std::string_view kLeaveAltScreen = "\x1b[?1049l";
// Sent before every redraw, so each tick overwrites the previous frame instead of scrolling.
constexpr std::string_view kHomeAndClear = "\x1b[H\x1b[J";
// How long watchRun's first socket probe may take when it decides the starting up/down state.
constexpr std::chrono::milliseconds kStartProbe{250};
// Number of "─" characters in a separator; each is three UTF-8 bytes, so rule() returns 186 bytes.
constexpr int kRuleWidth = 62;

// Strict members of the metrics record: absent or null leaves the zero; a
// number is truncated; any other kind spoils the record.
bool readInt(const OJ& obj, std::string_view key, int64_t* out) {
  const OJ* v = base::json::Field(obj, key);
  // Returning true without writing keeps the default 0 already in the record.
  if (v == nullptr || v->is_null()) return true;
  if (v->is_number_integer()) {
    *out = v->is_number_unsigned() ? static_cast<int64_t>(v->get<uint64_t>()) : v->get<int64_t>();
    return true;
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // The bound keeps the cast inside int64 range, and the cast truncates toward zero: 1.9 gives
    // 1, -1.9 gives -1.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return false;
    *out = static_cast<int64_t>(d);
    return true;
  }
  return false;
}

bool readDouble(const OJ& obj, std::string_view key, double* out) {
  const OJ* v = base::json::Field(obj, key);
  if (v == nullptr || v->is_null()) return true;
  // Integers and floats both pass; a string such as "3.5" spoils the record.
  if (!v->is_number()) return false;
  *out = v->get<double>();
  return true;
}

// A nested object member: absent or null gives an empty object.
bool readObject(const OJ& obj, std::string_view key, OJ* out) {
  const OJ* v = base::json::Field(obj, key);
  // An empty object makes every later readInt on it find nothing, so all its members stay 0.
  if (v == nullptr || v->is_null()) {
    *out = OJ::object();
    return true;
  }
  if (!v->is_object()) return false;
  *out = *v;
  return true;
}

std::string hms(int64_t unixMs) {
  const time_t secs = static_cast<time_t>(unixMs / 1000);
  tm local{};
  // The fallback keeps the same eight-character width as a real time.
  if (::localtime_r(&secs, &local) == nullptr) return "??:??:??";
  return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

std::string rule() {
  std::string r;
  for (int i = 0; i < kRuleWidth; ++i) r += "─";
  return r;
}

// " (<detail>)" of a daemon event whose input is a JSON object with a
// non-empty "detail" text; empty otherwise.
std::string daemonEventDetail(const std::optional<std::string>& input) {
  if (!input) return "";
  // Input that is not JSON, or not an object, simply shows no detail.
  auto doc = base::json::Parse(*input);
  if (!doc || !doc->is_object()) return "";
  const OJ* d = base::json::Field(*doc, "detail");
  if (d == nullptr || !d->is_string() || d->get<std::string>().empty()) return "";
  return " (" + base::TerminalSafe(d->get<std::string>()) + ")";
}

OJ rowValue(const watchAuditRow& r) {
  OJ j = OJ::object();
  j["id"] = r.id;
  j["tool"] = r.tool;
  // Absent optional texts become explicit nulls, so every event object in --json carries all seven
  // keys.
  j["input"] = r.input ? OJ(*r.input) : OJ(nullptr);
  j["decision"] = r.decision;
  j["rule_id"] = r.rule_id ? OJ(*r.rule_id) : OJ(nullptr);
  j["timestamp"] = r.timestamp;
  j["duration_ns"] = r.duration_ns;
  return j;
}

// Opens the store, runs step on it and closes it; no store, no step.
template <typename Step>
void watchWithAuditDB(const Step& step) {
  // The store is opened and closed on each call, so a tick holds no connection between polls. The
  // status of Close is not checked.
  auto store = db::Open(config::DBPath());
  if (!store) return;
  // A store without an SQL connection skips the step but is still closed.
  if (db::Conn* conn = (*store)->SQLDB()) step(*conn);
  (void)(*store)->Close();
}

void tick(const watchOptions& opts, watchState& s, std::ostream& out, std::ostream& err) {
  std::optional<watchMetrics> m = watchQueryDaemonMetrics();
  const bool answered = m.has_value();
  // Counts only transitions from not answering to answering. If watchRun's start probe saw the
  // daemon up, the first answer is not a restart. If the probe failed and the first tick answers,
  // restarts becomes 1.
  if (!s.up && answered) ++s.restarts;
  const bool wasUp = s.up;
  s.up = answered;

  std::vector<watchAuditRow> rows = watchGetRecentAuditRows(s.maxID, kWatchRowsPerTick);
  // maxID moves to the newest id returned. Because the query takes the newest 50 in descending
  // order, a burst larger than that skips the gap. For example, with maxID 50 and rows 51..120
  // written, this reads 120..71, sets maxID to 120, and never reads 51..70.
  for (const auto& r : rows) s.maxID = std::max(s.maxID, r.id);
  // Merges this tick's rows ahead of the previous tail; rows stay newest first.
  std::vector<watchAuditRow> recent = rows;
  for (const auto& r : s.recent) {
    if (recent.size() >= kWatchRecentRows) break;
    recent.push_back(r);
  }
  // Needed because one tick alone can bring up to 50 rows, more than the 20 the tail keeps.
  if (recent.size() > kWatchRecentRows) recent.resize(kWatchRecentRows);
  s.recent = std::move(recent);
  s.metrics = std::move(m);

  const int64_t now = base::UnixMillis(base::Now());
  // --json takes precedence when --alert is also given.
  if (opts.json) {
    out << watchEmitJSON(s.metrics, rows, now) << std::flush;
  } else if (opts.alert) {
    // wasUp lets the alert path report a drop only on the tick where the daemon stops answering.
    watchEmitAlerts(s.metrics, rows, wasUp, now, out, err);
  } else {
    out << kHomeAndClear << watchRenderTUI(s, now) << std::flush;
  }
}

// Blocks SIGINT and SIGTERM for the life of the object so that they queue
// for sigtimedwait instead of ending the process.
class stopSignals {
 public:
  stopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    (void)::sigprocmask(SIG_BLOCK, &set_, &old_);
  }
  ~stopSignals() { (void)::sigprocmask(SIG_SETMASK, &old_, nullptr); }
  stopSignals(const stopSignals&) = delete;
  stopSignals& operator=(const stopSignals&) = delete;

  // Waits until deadline; true when a stop signal came first.
  bool waitUntil(steady::time_point deadline) const {
    while (true) {
      const auto left = deadline - steady::now();
      if (left <= steady::duration::zero()) {
        const timespec zero{0, 0};
        // After the deadline, a zero-timeout check still collects a signal that is already
        // pending, so a stop arriving with the deadline is not lost.
        return ::sigtimedwait(&set_, nullptr, &zero) > 0;
      }
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      // Splits the remaining time into seconds and nanoseconds; 1.25 s left gives {1, 250000000}.
      const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      const int sig = ::sigtimedwait(&set_, nullptr, &ts);
      if (sig > 0) return true;
      if (errno == EAGAIN) return false;  // the deadline came
      // EINTR: another signal; wait on.
    }
  }

 private:
  sigset_t set_{};
  sigset_t old_{};
};

}  // namespace

std::optional<watchMetrics> watchDecodeMetrics(std::string_view line) {
  const std::string_view trimmed = base::TrimSpace(line);
  auto doc = base::json::Parse(trimmed);
  if (!doc || !doc->is_object()) return std::nullopt;
  watchMetrics m;
  OJ decisions, engine, latency;
  // The && chain stops at the first member of the wrong kind. For example, "pid":"12" makes
  // readInt fail, and the whole reply is rejected.
  const bool ok =
      readInt(*doc, "uptime_ms", &m.uptime_ms) && readInt(*doc, "started_at", &m.started_at) &&
      readInt(*doc, "last_eval_at", &m.last_eval_at) &&
      readInt(*doc, "last_rule_reload_at", &m.last_rule_reload_at) &&
      readInt(*doc, "evals_total", &m.evals_total) && readObject(*doc, "decisions", &decisions) &&
      readInt(decisions, "allow", &m.decisions.allow) && readInt(decisions, "block", &m.decisions.block) &&
      readInt(decisions, "log", &m.decisions.log) && readInt(decisions, "ask", &m.decisions.ask) &&
      readInt(decisions, "force", &m.decisions.force) && readInt(decisions, "shadow", &m.decisions.shadow) &&
      readObject(*doc, "engine", &engine) && readInt(engine, "native_evals", &m.engine.native_evals) &&
      readInt(engine, "ts_evals", &m.engine.ts_evals) && readInt(engine, "native_pct", &m.engine.native_pct) &&
      readObject(*doc, "latency", &latency) && readInt(latency, "samples", &m.latency.samples) &&
      readInt(latency, "p50_ns", &m.latency.p50_ns) && readInt(latency, "p95_ns", &m.latency.p95_ns) &&
      readInt(latency, "p99_ns", &m.latency.p99_ns) && readInt(latency, "max_ns", &m.latency.max_ns) &&
      readDouble(*doc, "memory_rss_mb", &m.memory_rss_mb) && readDouble(*doc, "cpu_pct", &m.cpu_pct) &&
      readInt(*doc, "pid", &m.pid) && base::json::ReadOptionalString(*doc, "orv_version", &m.orv_version);
  if (!ok) return std::nullopt;
  // Kept so that --json can forward the daemon's own text instead of re-encoding the record.
  m.raw = std::string(trimmed);
  return m;
}

std::optional<watchMetrics> watchQueryDaemonMetrics() {
  auto fd = base::DialUnix(config::ResolveDaemonSocket(), kWatchDialTimeout);
  if (!fd) return std::nullopt;
  // Closes the socket on every return path below.
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } c{*fd};
  auto reply = daemon::ExchangeOn(*fd, R"({"__cmd":"metrics"})", kWatchExchangeTimeout, kWatchMaxReplyBytes);
  // An over-long or empty reply counts as no answer, the same as a failed dial.
  if (!reply || reply->tooLong || reply->line.empty()) return std::nullopt;
  return watchDecodeMetrics(reply->line);
}

int64_t watchGetMaxAuditID() {
  int64_t id = 0;
  watchWithAuditDB([&](db::Conn& conn) {
    (void)conn.QueryEach("SELECT COALESCE(MAX(rowid), 0) FROM audit_log", {}, [&](const db::Row& row) {
      const int64_t v = row.Int(0);
      // The value is used only when the column read succeeded.
      if (row.ok()) id = v;
      return base::Ok();
    });
  });
  return id;
}

std::vector<watchAuditRow> watchGetRecentAuditRows(int64_t sinceID, int limit) {
  std::vector<watchAuditRow> rows;
  watchWithAuditDB([&](db::Conn& conn) {
    auto st = conn.QueryEach(
        "SELECT rowid, tool, input, decision, rule_id, timestamp, duration_ns FROM audit_log "
        "WHERE rowid > ? ORDER BY rowid DESC LIMIT ?",
        {sinceID, limit}, [&](const db::Row& row) {
          watchAuditRow r;
          r.id = row.Int(0);
          r.tool = row.Text(1);
          r.input = row.OptText(2);
          r.decision = row.Text(3);
          r.rule_id = row.OptText(4);
          // The store keeps Unix seconds; the monitor's rows carry milliseconds.
          r.timestamp = row.Int(5) * 1000;
          // A null duration becomes 0, which watchFmtNs shows as a dash.
          r.duration_ns = row.OptInt(6).value_or(0);
          if (row.ok()) rows.push_back(std::move(r));
          return base::Ok();
        });
    // A query that fails part way drops the rows it had already collected, so a tick never shows a
    // partial batch.
    if (!st) rows.clear();
  });
  return rows;
}

std::string watchEmitJSON(const std::optional<watchMetrics>& m, const std::vector<watchAuditRow>& rows,
                          int64_t nowMs) {
  OJ events = OJ::array();
  // Only this tick's new rows go into the output, never the accumulated tail.
  for (const auto& r : rows) events.push_back(rowValue(r));
  // The reply goes on as the daemon wrote it: it decoded as one JSON value.
  const std::string metrics = m && !m->raw.empty() ? m->raw : "null";
  // Doubled braces are literal braces in fmt. daemon_up follows the presence of metrics, and each
  // tick writes exactly one line.
  return fmt::format(R"({{"daemon_up":{},"metrics":{},"new_events":{},"ts":{}}})", m ? "true" : "false",
                     metrics, base::json::Write(events), nowMs) +
         "\n";
}

void watchEmitAlerts(const std::optional<watchMetrics>& m, const std::vector<watchAuditRow>& rows,
                     bool wasUp, int64_t nowMs, std::ostream& out, std::ostream& err) {
  // The DOWN alert goes to err once per transition; later ticks with the daemon still down stay
  // silent.
  if (!m && wasUp) err << "[orv-watch] ALERT daemon DOWN — " << watchISOTime(nowMs) << "\n" << std::flush;
  for (const auto& r : rows) {
    // Only block and force decisions are reported; allow, log, ask and others are dropped.
    if (r.decision != "block" && r.decision != "force") continue;
    out << fmt::format("[orv-watch] {} {} @ {} ({})\n", base::ToUpper(r.decision), base::TerminalSafe(r.tool),
                       watchISOTime(r.timestamp), watchFmtNs(r.duration_ns));
  }
  out << std::flush;
}

std::string watchRenderTUI(const watchState& s, int64_t nowMs) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("{}ORV Daemon Monitor{} {}v{}{}  {}{}{}", kBold, kReset, kDim, build::kVersion,
                              kReset, kDim, hms(nowMs), kReset));
  lines.push_back(rule());
  if (s.metrics) {
    const watchMetrics& m = *s.metrics;
    lines.push_back(fmt::format("{}{}Daemon:{}    {}UP{}  PID {}{}{} · uptime {}{}{} · mem {}MB", kGreen, kBold,
                                kReset, kGreen, kReset, kBold, m.pid, kReset, kBold,
                                watchFmtUptime(m.uptime_ms), kReset, base::FormatFloat(m.memory_rss_mb)));
    lines.push_back(fmt::format(
        "Evals:     {}{}{} total · {}{} allow{} · {}{} block{} · {}{} force{} · {}{} log{}", kBold,
        m.evals_total, kReset, kGreen, m.decisions.allow, kReset, kRed, m.decisions.block, kReset, kMagenta,
        m.decisions.force, kReset, kYellow, m.decisions.log, kReset));
    lines.push_back(fmt::format("Latency:   p50={}{}{} · p95={} · p99={} · max={}  {}[{}% native]{}", kBold,
                                watchFmtNs(m.latency.p50_ns), kReset, watchFmtNs(m.latency.p95_ns),
                                watchFmtNs(m.latency.p99_ns), watchFmtNs(m.latency.max_ns), kDim,
                                m.engine.native_pct, kReset));
    std::string last = "never";
    if (m.last_eval_at > 0) {
      // Whole seconds, halves away from zero.
      const int64_t ago = nowMs - m.last_eval_at;
      // Rounds to whole seconds, half away from zero. For example, 1499 ms gives 1s, 1500 ms gives
      // 2s, and -1500 ms gives -((500+1500)/1000) = -2s.
      last = fmt::format("{}s ago", ago >= 0 ? (ago + 500) / 1000 : -((500 - ago) / 1000));
    }
    lines.push_back(
        fmt::format("Engine:    {} native · {} TS · last eval {}", m.engine.native_evals, m.engine.ts_evals, last));
  } else {
    lines.push_back(fmt::format("{}{}Daemon:{}    {}DOWN{} — socket not found", kRed, kBold, kReset, kRed, kReset));
    // Shown only when the daemon does not answer yet a positive PID was read.
    if (const int64_t pid = readDaemonPID(); pid > 0) {
      lines.push_back(fmt::format("{}           PID file: {} (stale?){}", kDim, pid, kReset));
    }
    lines.push_back(fmt::format("{}           Run: orv daemon   to start{}", kDim, kReset));
  }
  if (s.restarts > 0) {
    lines.push_back(fmt::format("{}Restarts:  {} detected this session{}", kYellow, s.restarts, kReset));
  }
  lines.push_back(rule());
  lines.push_back(fmt::format("{}{}Live tail{}  {}(newest first){}", kBold, kWhite, kReset, kDim, kReset));
  for (const auto& r : s.recent) {
    const std::string when = hms(r.timestamp);
    // Rows whose tool is "__daemon" are the daemon's own lifecycle events. They show their
    // decision text and optional detail instead of a tool and a duration.
    if (r.tool == "__daemon") {
      lines.push_back(fmt::format("  {}{}{}  {}⚙ daemon {}{}{}", kDim, when, kReset, kCyan,
                                  base::TerminalSafe(r.decision), daemonEventDetail(r.input), kReset));
    } else {
      // The tool name is padded to 10 columns so the duration column lines up.
      lines.push_back(fmt::format("  {}{}{}  {}  {}{}{}  {}{}{}", kDim, when, kReset, watchDecisionIcon(r.decision),
                                  kBold, base::PadRight(base::TerminalSafe(r.tool), 10), kReset, kDim,
                                  watchFmtNs(r.duration_ns), kReset));
    }
  }
  if (s.recent.empty()) lines.push_back(fmt::format("{}  No events yet{}", kDim, kReset));
  lines.push_back(rule());
  lines.push_back(
      fmt::format("{}Ctrl+C to exit · --json for machine output · --alert for errors only{}", kDim, kReset));
  return base::Join(lines, "\n") + "\n";
}

std::string watchFmtNs(int64_t ns) {
  // The thresholds are 999 → "999ns", 1000 → "1.0µs", 999999 → "1000.0µs" and 1000000 → "1.0ms".
  if (ns == 0) return "—";
  if (ns < 1000) return fmt::format("{}ns", ns);
  if (ns > 999'999) return fmt::format("{:.1f}ms", double(ns) / 1e6);
  return fmt::format("{:.1f}µs", double(ns) / 1e3);
}

std::string watchFmtUptime(int64_t ms) {
  const int64_t s = ms / 1000;
  if (s < 60) return fmt::format("{}s", s);
  // Seconds are dropped once an hour is reached: 3599 s gives "59m 59s" and 3661 s gives "1h 1m".
  if (s >= 3600) return fmt::format("{}h {}m", s / 3600, (s % 3600) / 60);
  return fmt::format("{}m {}s", s / 60, s % 60);
}

std::string watchISOTime(int64_t unixMs) {
  // Negative times round down rather than toward zero, so -1 ms gives second -1 with 999 ms, which
  // prints as 1969-12-31T23:59:59.999Z.
  const time_t secs = static_cast<time_t>(unixMs >= 0 ? unixMs / 1000 : (unixMs - 999) / 1000);
  const int64_t millis = unixMs - int64_t(secs) * 1000;
  tm utc{};
  if (::gmtime_r(&secs, &utc) == nullptr) return "";
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
}

std::string watchDecisionIcon(std::string_view decision) {
  auto tag = [](std::string_view colour, std::string_view text) {
    return std::string(colour) + std::string(text) + std::string(kReset);
  };
  // Each label is seven columns wide, which is why ask and log carry trailing spaces. Unknown
  // decisions are padded to the same width.
  if (decision == "allow") return tag(kGreen, "✓ allow");
  if (decision == "block") return tag(kRed, "✗ block");
  if (decision == "force") return tag(kMagenta, "→ force");
  if (decision == "ask") return tag(kCyan, "? ask  ");
  if (decision == "log") return tag(kYellow, "· log  ");
  return tag(kDim, "· " + base::PadRight(base::TerminalSafe(decision), 5));
}

base::Status watchRun(const watchOptions& opts, std::ostream& out, std::ostream& err) {
  watchState s;
  // Starting from the current highest id means only rows written after the monitor starts appear;
  // older history is never shown.
  s.maxID = watchGetMaxAuditID();
  // Any interval below 500 ms, including zero or a negative value, runs at 500 ms; for example,
  // --interval 100 gives 500 ms.
  const auto period = std::max<std::chrono::milliseconds>(std::chrono::milliseconds(opts.intervalMs), kWatchMinPeriod);
  const bool screen = !opts.json && !opts.alert;
  if (screen) out << kEnterAltScreen << std::flush;
  // Blocked before the first tick, so a Ctrl+C during it waits in the queue instead of ending the
  // process with the alternate screen still active.
  const stopSignals signals;
  // Seeds up from a quick probe, so the first tick neither counts a restart nor alerts on a daemon
  // that was already down.
  s.up = !serveProbeDaemonSocket(kStartProbe).empty();

  tick(opts, s, out, err);
  // A ticker keeps one pending tick: a tick that overruns the period is
  // followed by one more at once, and the ticks it covered are dropped.
  auto next = steady::now() + period;
  while (!signals.waitUntil(next)) {
    tick(opts, s, out, err);
    next += period;
    // Worked case for period 1 s: the tick due at T finishes at T+2.3, and next = T+1. Then (1.3 s
    // / 1 s) = 1 period is added, giving T+2, so one immediate tick follows, then T+3.
    if (const auto now = steady::now(); next <= now) next += ((now - next) / period) * period;
  }
  // Reached only after a stop signal; the terminal's previous screen comes back.
  if (screen) out << kLeaveAltScreen << std::flush;
  return base::Ok();
}

std::unique_ptr<cmdline::Command> newWatchCmd() {
  // Shared between the flag bindings, which fill it during parsing, and the run lambda, which
  // reads it afterwards.
  auto opts = std::make_shared<watchOptions>();
  auto cmd = cmdline::Command::New({
      .use = "watch",
      .short_help = "Live daemon health monitor (TUI · --json stream · --alert)",
      .long_help = "HFT-grade daemon health monitor. Connects to the daemon Unix socket and tails the\n"
                   "audit_log for live eval events.\n\n"
                   "  orv watch           live ANSI TUI (refresh every 1s)\n"
                   "  orv watch --json    structured JSON stream (one object per tick)\n"
                   "  orv watch --alert   errors/blocks only (quiet mode for scripts)",
      .args = cmdline::ArbitraryArgs(),
      .run = [opts](cmdline::Command& c, const cmdline::Args&) {
        return watchRun(*opts, c.OutOrStdout(), c.ErrOrStderr());
      },
  });
  cmd->Flags().BoolVarP(&opts->json, "json", "j", false, "structured JSON stream");
  cmd->Flags().BoolVar(&opts->alert, "alert", false, "blocks/errors only");
  cmd->Flags().IntVar(&opts->intervalMs, "interval", 1000, "poll interval in milliseconds");
  return cmd;
}

}  // namespace orv::cli
