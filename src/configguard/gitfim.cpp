// The private git mirror: every protected file copied under a path derived
// from its absolute path and committed at each baseline, change and accept.
// Optional: without git, or when set-up fails, every operation does nothing.
// The mirror is always a repository of its own: git runs only where the
// mirror folder holds its own .git and git confirms it as the work tree's top.
#include <filesystem>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/platform.h"
#include "base/proc.h"
#include "base/text.h"
#include "base/time.h"
#include "configguard/watcher.h"

namespace orv::configguard {

namespace {

constexpr std::string_view kAuthorName = "Brindlecot Config Guard";
// A placeholder of the local host, no mailbox.
constexpr std::string_view kAuthorEmail = "configguard@localhost.invalid";
constexpr size_t kGitMaxOutput = 64u << 20;
constexpr size_t kGitStderrCut = 200;
constexpr int kGitLogMax = 200;
constexpr size_t kMaxRefLen = 128;
constexpr int64_t kGitTimeoutNS =
    std::chrono::duration_cast<std::chrono::nanoseconds>(kGitTimeout).count();

std::string canonical(const std::string& p) {
  std::error_code ec;
  auto c = std::filesystem::canonical(p, ec);
  return ec ? std::string() : c.string();
}

}  // namespace

base::Result<std::string> runGitOutBytes(const std::string& dir,
                                         const std::vector<std::string>& args) {
  const std::string first = args.empty() ? "" : args[0];
  base::RunOptions o;
  o.argv = {"git", "-C", dir};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // Nothing of the service's environment but its search path; git's
  // per-user configuration is looked up in the mirror folder itself.
  o.env = std::vector<std::string>{"GIT_TERMINAL_PROMPT=0", "GIT_PAGER=cat",
                                   "GIT_CONFIG_NOSYSTEM=1", "HOME=" + dir,
                                   "PATH=" + base::Getenv("PATH")};
  o.timeout = kGitTimeout;
  o.max_output = kGitMaxOutput;
  auto r = base::RunProcess(o);
  if (!r) return base::Failf("git {}: {}", first, r.error().message());
  std::string failure;
  if (r->timed_out) {
    failure = "signal: killed (deadline exceeded)";
  } else if (r->exit_code != 0) {
    failure = r->term_signal != 0 ? fmt::format("signal {}", r->term_signal)
                                  : fmt::format("exit status {}", r->exit_code);
  } else {
    return std::move(r->out);
  }
  std::string_view err = base::TrimSpace(r->err);
  if (err.size() > kGitStderrCut) err = err.substr(0, kGitStderrCut);
  if (err.empty()) return base::Failf("git {}: {}", first, failure);
  return base::Failf("git {}: {} ({})", first, failure, err);
}

std::optional<std::string> sanitizeRelPath(std::string_view absPath) {
  if (absPath.empty()) return std::nullopt;
  std::string p = base::ReplaceAll(absPath, "\\", "/");
  if (p.size() >= 2 && p[1] == ':') p = p.substr(2);
  size_t i = 0;
  while (i < p.size() && p[i] == '/') ++i;
  p = p.substr(i);
  if (p.empty()) return std::nullopt;
  p = base::ReplaceAll(base::CleanPath(p), "\\", "/");
  if (p == ".." || p.starts_with("../") || p.find("/../") != std::string::npos || p == ".") {
    return std::nullopt;
  }
  return p;
}

bool withinDir(const std::string& base, const std::string& target) {
  if (base.empty() || target.empty() || (base[0] == '/') != (target[0] == '/')) return false;
  const std::string b = base::CleanPath(base), t = base::CleanPath(target);
  if (t == b) return true;
  if (b == "/") return true;
  if (b == ".") return !(t == ".." || t.starts_with("../"));
  return t.starts_with(b + "/");
}

bool isSafeGitRef(std::string_view ref) {
  if (ref.empty()) return true;
  if (ref.size() > kMaxRefLen || ref[0] == '-') return false;
  for (char c : ref) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.' || c == '/' || c == '^' || c == '~';
    if (!ok) return false;
  }
  return true;
}

std::string Watcher::gitFimDir() const {
  if (!gitFimRoot_.empty()) return gitFimRoot_;
  if (!blobRoot_.empty()) return base::JoinPath(base::DirName(blobRoot_), "fim");
  return base::JoinPath(domainDir(), "fim");
}

void Watcher::ensureGitRepo() {
  std::call_once(gitInitOnce_, [this] {
    if (base::LookPath("git").empty()) return;
    gitAvailable_ = true;
    const std::string dir = gitFimDir();
    if (!base::MkdirAll(dir, 0700)) return;
    // Inside another work tree, "is inside a work tree" holds without a
    // repository of the mirror's own, and staging everything would reach
    // files outside it. So the mirror needs its own .git, and git must name
    // the mirror folder as the top of the work tree it sees.
    const std::string dotGit = base::JoinPath(dir, ".git");
    if (!base::PathExists(dotGit)) {
      if (!runGitOutBytes(dir, {"init", "--quiet"})) return;
      if (!base::PathExists(dotGit)) return;
    }
    auto top = runGitOutBytes(dir, {"rev-parse", "--show-toplevel"});
    if (!top) return;
    const std::string want = canonical(dir);
    if (want.empty() || canonical(std::string(base::TrimSpace(*top))) != want) return;
    gitReady_ = true;
  });
}

bool Watcher::mirrorWrite(const std::string& rel, std::string_view content) const {
  const std::string dir = gitFimDir();
  const std::string full = base::JoinPath(dir, rel);
  if (!withinDir(dir, full) || full == base::CleanPath(dir)) return false;
  // A copy that already holds the content is left alone: every start-up
  // hands in every protected file, and rewriting (and syncing) thousands of
  // unchanged copies held the service's start for half a minute.
  if (auto have = base::ReadRegularFileCapped(full, content.size() + 1); have && *have == content) {
    return true;
  }
  if (!base::MkdirAll(base::DirName(full), 0700)) return false;
  return atomicWrite(full, content, 0600).has_value();
}

void Watcher::mirrorRemove(const std::string& rel) const {
  const std::string dir = gitFimDir();
  const std::string full = base::JoinPath(dir, rel);
  if (!withinDir(dir, full) || full == base::CleanPath(dir)) return;
  (void)base::RemoveFile(full);
}

void Watcher::gitCommitSequence(const std::string& message) const {
  const std::string dir = gitFimDir();
  // A git run killed at its deadline, or with the service, leaves the index
  // lock behind, and every later "add" would fail on it. mu_ keeps this
  // domain's write sequences apart, and no git run outlives the deadline:
  // a lock older than that belongs to none.
  const std::string lock = base::JoinPath(dir, ".git", "index.lock");
  if (base::FileStat st = base::StatPath(lock, /*follow_symlinks=*/false);
      st.exists && !st.is_dir &&
      base::UnixNanos(base::Now()) - st.mtime_ns > 2 * kGitTimeoutNS) {
    (void)base::RemoveFile(lock);
  }
  if (!runGitOutBytes(dir, {"add", "-A"})) return;
  // "diff --cached --quiet" succeeds only when nothing is staged; any
  // failure counts as staged changes.
  if (runGitOutBytes(dir, {"diff", "--cached", "--quiet"})) return;
  (void)runGitOutBytes(dir, {"-c", fmt::format("user.name={}", kAuthorName), "-c",
                             fmt::format("user.email={}", kAuthorEmail), "-c",
                             "commit.gpgsign=false", "commit", "--quiet",
                             "--allow-empty-message", "-m", message});
}

void Watcher::gitBaselineCommit(const std::map<std::string, std::string>& contents) const {
  if (!gitEnabled()) return;
  int written = 0;
  for (const auto& [path, content] : contents) {
    auto rel = sanitizeRelPath(path);
    if (rel && mirrorWrite(*rel, content)) ++written;
  }
  if (written > 0) gitCommitSequence(fmt::format("baseline: {} files", written));
}

// The commit of one file's change: its mirror copy written or removed,
// then the commit sequence with the message made from its mirror path.
void Watcher::gitFileCommit(const std::string& path, bool removed, std::string_view content,
                            const std::function<std::string(const std::string&)>& message) const {
  if (!gitEnabled()) return;
  auto rel = sanitizeRelPath(path);
  if (!rel) return;
  if (removed) {
    mirrorRemove(*rel);
  } else if (!mirrorWrite(*rel, content)) {
    return;
  }
  gitCommitSequence(message(*rel));
}

void Watcher::gitDriftCommit(const std::string& path, std::string_view driftKind,
                             std::string_view severity, bool removed,
                             std::string_view content) const {
  gitFileCommit(path, removed, content, [&](const std::string& rel) {
    return fmt::format("drift({},{}): {}", driftKind, severity, rel);
  });
}

void Watcher::gitAcceptCommit(const std::string& path, std::string_view content,
                              bool removed) const {
  gitFileCommit(path, removed, content,
                [](const std::string& rel) { return fmt::format("accept: {}", rel); });
}

std::vector<gitCommitMeta> Watcher::gitLogForRel(const std::string& rel) const {
  std::vector<gitCommitMeta> out;
  if (!gitEnabled() || rel.empty()) return out;
  auto log = runGitOutBytes(gitFimDir(), {"log", fmt::format("--max-count={}", kGitLogMax),
                                          "--pretty=format:%H\x1f%h\x1f%ct\x1f%s", "--", rel});
  if (!log) return out;
  for (std::string line : base::Split(*log, "\n")) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::vector<std::string> f;
    size_t start = 0;
    while (f.size() < 3) {
      size_t sep = line.find('\x1f', start);
      if (sep == std::string::npos) break;
      f.push_back(line.substr(start, sep - start));
      start = sep + 1;
    }
    if (f.size() < 3) continue;
    f.push_back(line.substr(start));
    int64_t ts = 0;
    if (!base::ParseInt(f[2], &ts)) ts = 0;
    out.push_back({f[0], f[1], ts, f[3]});
  }
  return out;
}

std::optional<std::string> Watcher::gitShowBytes(const std::string& commit,
                                                 const std::string& rel) const {
  if (!gitEnabled() || commit.empty() || rel.empty()) return std::nullopt;
  auto out = runGitOutBytes(gitFimDir(), {"show", commit + ":" + rel});
  if (!out) return std::nullopt;
  return std::move(*out);
}

std::optional<std::string> Watcher::gitBytesForContentHash(const std::string& path,
                                                           std::string_view hash) const {
  if (!gitEnabled() || hash.empty()) return std::nullopt;
  auto rel = sanitizeRelPath(path);
  if (!rel) return std::nullopt;
  for (const auto& c : gitLogForRel(*rel)) {
    auto content = gitShowBytes(c.FullHash, *rel);
    if (content && hashBytes(*content) == hash) return content;
  }
  return std::nullopt;
}

}  // namespace orv::configguard
