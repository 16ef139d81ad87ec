/*
 * Computes a hash of the rule sources committed under the policy root at the repository's HEAD,
 * reading them only through an absolute git binary with a sanitized environment and bounded
 * output. computeWithDependencies runs a fixed sequence through the Dependencies hooks: the top
 * level, the partial-clone checks, HEAD, the root's tree record, the recursive listing, and then
 * one cat-file --batch process for all blobs. Each output is parsed strictly, and each failure
 * becomes a sync error carrying a code, which AsSyncError and Marker recover from a wrapped error
 * chain. The validated files are strict-parsed as rules and then fed to a framed SHA-256 prefixed
 * with kHashPrefix.
 */
#include "synchash/synchash.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/child.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/proc.h"
#include "base/text.h"
#include "rules/rules.h"
#include "synchash/internal/synchash_internal.h"

// This is the process environment that the environment hook of RealDependencies copies.
extern char** environ;

namespace orv::synchash {

// Builds kErrorPrefix, the code and, when there is a detail, ": " and the detail; AsSyncError
// parses this same shape back.
std::string Error::Text() const {
  std::string s = std::string(kErrorPrefix) + Code;
  if (!Detail.empty()) s += ": " + Detail;
  return s;
}

// The kind pointer marks the error as a sync error, which AsSyncError, Marker and isSyncError test
// by identity.
base::Error Error::ToError() const { return base::Error(Text(), &kSyncErrorKind); }

// Walks from err through its causes and returns the first sync-kind error whose message carries
// the prefix. The code ends at the first ": ", so prefix + "C: a: b" gives Code "C" and Detail "a:
// b". A message with no ": " gives the whole rest as Code and an empty Detail.
std::optional<Error> AsSyncError(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() != &kSyncErrorKind) continue;
    std::string_view rest = e->message();
    if (!rest.starts_with(kErrorPrefix)) continue;
    rest.remove_prefix(kErrorPrefix.size());
    Error out;
    size_t p = rest.find(": ");
    out.Code = std::string(rest.substr(0, p));
    if (p != std::string_view::npos) out.Detail = std::string(rest.substr(p + 2));
    return out;
  }
  return std::nullopt;
}

// Returns the message of the first sync-kind error in the chain; a chain with none gets the
// exec-error code and a generic detail.
std::string Marker(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == &kSyncErrorKind) return e->message();
  }
  return Error{std::string(code::kExecError), "sync source probe failed"}.Text();
}

namespace detail {
namespace {

using base::Result;
using base::Status;

// Builds the error return used throughout this file: a sync error with code c and the given
// detail.
std::unexpected<base::Error> fail(std::string_view c, std::string_view detail) {
  return std::unexpected(Error{std::string(c), std::string(detail)}.ToError());
}

bool isSyncError(const base::Error& e) { return e.kind() == &kSyncErrorKind; }

// Only lowercase hex of 40 or 64 characters is accepted, which are the lengths of git's SHA-1 and
// SHA-256 object IDs; uppercase hex fails.
bool validOID(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The output's one line: no NUL, one final LF then one final CR dropped,
// non-empty and free of any other line break.
std::optional<std::string> oneGitLine(std::string_view out) {
  if (out.find('\0') != std::string_view::npos) return std::nullopt;
  // LF is removed before CR, so "x\r\n" yields "x", while "x\n\r" drops only the CR, keeps the LF
  // and fails.
  if (out.ends_with('\n')) out.remove_suffix(1);
  if (out.ends_with('\r')) out.remove_suffix(1);
  if (out.empty() || out.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  return std::string(out);
}

// The command rule: timeout when the deadline passed, size_limit when a
// stream overflowed, the step's code when git failed, else nothing.
std::optional<base::Error> commandFailure(const CallContext& ctx, const CommandResult& r,
                                          std::string_view c, std::string_view detail) {
  // The order matters: a run ended by the deadline or by cancel reports timeout even if it also
  // overflowed or exited non-zero.
  if (ctx.Ended()) return fail(code::kTimeout, detail).error();
  if (r.overflow) return fail(code::kSizeLimit, detail).error();
  if (r.runError || r.exitCode != 0) return fail(c, detail).error();
  return std::nullopt;
}

// Splits the NUL-terminated records that ls-tree -z prints. Empty output gives no records and
// "a\0b\0" gives {a, b}; a missing final NUL fails, and so does an empty record as in "a\0\0".
Result<std::vector<std::string>> splitNULRecords(std::string_view out) {
  std::vector<std::string> recs;
  if (out.empty()) return recs;
  if (out.back() != '\0') return base::Failf("records not NUL-terminated");
  out.remove_suffix(1);
  size_t start = 0;
  while (true) {
    size_t p = out.find('\0', start);
    std::string_view rec = out.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start);
    if (rec.empty()) return base::Failf("empty record");
    recs.emplace_back(rec);
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return recs;
}

// Parses "<mode> <type> <oid>[ <size>]\t<path>", split at the first tab, so the path keeps any
// later tabs; with_size expects the size column that ls-tree -l adds.
Result<treeEntry> parseTreeRecord(std::string_view rec, bool with_size) {
  size_t tab = rec.find('\t');
  if (tab == std::string_view::npos || tab == 0 || tab + 1 >= rec.size()) {
    return fail(code::kInvalidTree, "policy tree record framing was invalid");
  }
  std::vector<std::string> f = base::Fields(rec.substr(0, tab));
  if (f.size() != (with_size ? 4u : 3u)) return fail(code::kInvalidTree, "policy tree record header was invalid");
  treeEntry e;
  e.mode = f[0];
  e.typ = f[1];
  e.oid = f[2];
  e.path = std::string(rec.substr(tab + 1));
  if (!validOID(e.oid)) return fail(code::kInvalidTree, "policy tree object ID was invalid");
  if (with_size) {
    const std::string& s = f[3];
    if (s.empty()) return fail(code::kInvalidTree, "policy tree object size was invalid");
    // ls-tree -l prints "-" as the size of entries that have none, so a size that is not a number
    // is reported as an unsafe entry rather than as bad framing.
    if (s.find_first_not_of("0123456789") != std::string::npos) {
      return fail(code::kUnsafeEntry, "policy tree contains an unsized non-blob entry");
    }
    uint64_t v = 0;
    for (char ch : s) {
      const uint64_t d = static_cast<uint64_t>(ch - '0');
      // Overflow is checked before each multiply-add, so a 21-digit size fails with the size-limit
      // code instead of wrapping.
      if (v > (UINT64_MAX - d) / 10) return fail(code::kSizeLimit, "policy tree object size exceeded its bound");
      v = v * 10 + d;
    }
    e.size = v;
  }
  return e;
}

// Rejects, in this order: invalid UTF-8, paths longer than kMaxTreePathBytes, backslashes, NULs,
// absolute paths, paths not strictly below the policy root, and any empty, "." or ".." component.
// For example, <root>/a//b fails on its empty component.
Status validateTreePath(std::string_view p) {
  if (!base::ValidUTF8(p)) return fail(code::kInvalidUTF8, "policy tree path is not valid UTF-8");
  if (p.size() > kMaxTreePathBytes) return fail(code::kSizeLimit, "policy tree path exceeds its limit");
  if (p.find('\\') != std::string_view::npos || p.find('\0') != std::string_view::npos || p.starts_with("/")) {
    return fail(code::kInvalidPath, "policy tree path uses an unsafe form");
  }
  const std::vector<std::string> parts = base::Split(p, "/");
  if (!p.starts_with(std::string(kPolicyRoot) + "/") || parts.size() <= 2 || parts[0] != ".brindlecot" ||
      parts[1] != "rules") {
    return fail(code::kInvalidPath, "policy tree path escaped the policy root");
  }
  for (const auto& c : parts) {
    if (c.empty() || c == "." || c == "..") {
      return fail(code::kInvalidPath, "policy tree path contains an unsafe component");
    }
  }
  return base::Ok();
}

// A buffered reader over the object reader's standard output.
class batchReader {
 public:
  // The buffer is sized to kReadChunk once and reused; the views that Some returns stay valid only
  // until the next fill.
  batchReader(base::Child& child, const CallContext& ctx) : child_(child), ctx_(ctx) { buf_.resize(kReadChunk); }

  // One byte; nullopt at end of stream; an error on failure or deadline.
  Result<std::optional<char>> Byte() {
    if (pos_ == len_) {
      ORV_ASSIGN_OR_RETURN(bool more, fill());
      if (!more) return std::optional<char>();
    }
    return std::optional<char>(buf_[pos_++]);
  }

  // Up to n bytes (at least one unless at the end of stream).
  Result<std::string_view> Some(size_t n) {
    if (pos_ == len_) {
      ORV_ASSIGN_OR_RETURN(bool more, fill());
      if (!more) return std::string_view();
    }
    size_t take = std::min(n, len_ - pos_);
    std::string_view s(buf_.data() + pos_, take);
    pos_ += take;
    return s;
  }

 private:
  // Each read waits at most 100 ms. A read that times out on that slice loops back to check the
  // deadline and the cancel flag, and a read of zero bytes reports end of stream.
  Result<bool> fill() {
    // Short waits, so a cancel flag is seen while git is silent.
    while (true) {
      if (ctx_.Ended()) return base::Fail(base::Error("read: timed out", &base::kTimeout));
      auto slice = std::min(ctx_.deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
      auto n = child_.Read(buf_.data(), buf_.size(), slice);
      if (!n) {
        if (base::Is(n.error(), base::kTimeout)) continue;
        return base::Fail(n.error());
      }
      pos_ = 0;
      len_ = *n;
      return *n > 0;
    }
  }

  base::Child& child_;
  const CallContext& ctx_;
  std::string buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

// Reads the cat-file header up to its LF, which is not included. End of stream, a read error, and
// a header longer than kMaxHeaderLine (256) bytes all fail as a truncated header.
Result<std::string> readLineBounded(batchReader& r) {
  std::string line;
  while (true) {
    auto b = r.Byte();
    if (!b || !*b) return fail(code::kUnreadable, "Git object header was truncated");
    if (**b == '\n') return line;
    if (line.size() >= kMaxHeaderLine) return fail(code::kUnreadable, "Git object header was truncated");
    line.push_back(**b);
  }
}

// Reads exactly raw_size bytes, dropping each CR that a LF follows.
Result<std::string> readNormalizedBlob(batchReader& r, uint64_t raw_size, int64_t budget) {
  // A negative budget means earlier blobs have already used up kMaxNormalizedBytes.
  if (raw_size > kMaxFileBytes || budget < 0) {
    return fail(code::kSizeLimit, "policy source exceeds its normalized size limit");
  }
  // Only output counts against the cap. A CR waits in pending_cr until the next byte shows whether
  // an LF follows it. For example, the raw "a\r\nb\r" (5 bytes) gives "a\nb\r" (4 bytes), because
  // the final lone CR is kept after the loop.
  const uint64_t cap = std::min<uint64_t>(kMaxFileBytes, static_cast<uint64_t>(budget));
  std::string out;
  bool pending_cr = false;
  uint64_t left = raw_size;
  auto push = [&](char c) -> bool {
    if (out.size() >= cap) return false;
    out.push_back(c);
    return true;
  };
  while (left > 0) {
    auto chunk = r.Some(static_cast<size_t>(std::min<uint64_t>(left, kReadChunk)));
    if (!chunk) return base::Fail(chunk.error());
    // A zero-length chunk means git closed its output before raw_size bytes arrived;
    // readBlobResponse turns this plain error into "body was truncated".
    if (chunk->empty()) return base::Failf("short read");
    left -= chunk->size();
    for (char c : *chunk) {
      if (pending_cr) {
        pending_cr = false;
        if (c != '\n' && !push('\r')) {
          return fail(code::kSizeLimit, "normalized policy corpus exceeds its source limit");
        }
      }
      if (c == '\r') {
        pending_cr = true;
        continue;
      }
      if (!push(c)) return fail(code::kSizeLimit, "normalized policy corpus exceeds its source limit");
    }
  }
  if (pending_cr && !push('\r')) return fail(code::kSizeLimit, "normalized policy corpus exceeds its source limit");
  return out;
}

// Expects "<oid> blob <size>" to match the tree entry exactly, followed by the body and a single
// LF, which is how cat-file --batch frames each object.
Result<blobData> readBlobResponse(batchReader& r, const treeEntry& e, int64_t budget) {
  ORV_ASSIGN_OR_RETURN(std::string header, readLineBounded(r));
  std::vector<std::string> f = base::Fields(header);
  if (f.size() != 3 || f[0] != e.oid || f[1] != "blob") {
    return fail(code::kUnreadable, "Git object header did not match the tree");
  }
  uint64_t size = 0;
  bool ok = !f[2].empty() && f[2].size() <= 20 && f[2].find_first_not_of("0123456789") == std::string::npos;
  if (ok) {
    for (char c : f[2]) size = size * 10 + static_cast<uint64_t>(c - '0');
  }
  // The size git reports must equal the listed size and stay within kMaxFileBytes, so git cannot
  // make the reader consume more or fewer bytes than the tree promised.
  if (!ok || size != e.size || size > kMaxFileBytes) {
    return fail(code::kUnreadable, "Git object size did not match the tree");
  }
  auto body = readNormalizedBlob(r, size, budget);
  if (!body) {
    // Size-limit errors from readNormalizedBlob keep their code; read errors and short reads
    // become the unreadable code.
    if (isSyncError(body.error())) return base::Fail(body.error());
    return fail(code::kUnreadable, "Git object body was truncated");
  }
  auto lf = r.Byte();
  if (!lf || !*lf || **lf != '\n') return fail(code::kUnreadable, "Git object body framing was invalid");
  return blobData{size, std::move(*body)};
}

}  // namespace

bool CallContext::Ended() const {
  // Cancellation is checked first, so a set flag ends the call even before the deadline.
  if (cancel != nullptr && cancel->load()) return true;
  return std::chrono::steady_clock::now() >= deadline;
}

// Drops every variable whose upper-cased name starts with GIT_ or equals LC_ALL, so "git_dir=x"
// goes too. It then appends fixed settings: no replace objects, no lazy fetch, no terminal prompt,
// no optional locks, and the C locale.
std::vector<std::string> sanitizedGitEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const auto& kv : env) {
    std::string_view name = std::string_view(kv).substr(0, kv.find('='));
    const std::string upper = base::ToUpper(name);
    if (upper.starts_with("GIT_") || upper == "LC_ALL") continue;
    out.push_back(kv);
  }
  for (const char* add : {"GIT_NO_REPLACE_OBJECTS=1", "GIT_NO_LAZY_FETCH=1", "GIT_TERMINAL_PROMPT=0",
                          "GIT_OPTIONAL_LOCKS=0", "LC_ALL=C"}) {
    out.emplace_back(add);
  }
  return out;
}

CommandResult runBoundedCommand(const CallContext& ctx, const BoundedCommand& cmd) {
  CommandResult r;
  // The child's timeout is whatever remains of the deadline; a call that starts after the deadline
  // or after cancel never runs git.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0 || ctx.Ended()) {
    r.runError = base::Error("context ended", &base::kTimeout);
    return r;
  }
  base::RunOptions o;
  o.argv.push_back(cmd.git);
  o.argv.insert(o.argv.end(), cmd.args.begin(), cmd.args.end());
  o.env = cmd.env;
  o.dir = cmd.dir;
  o.timeout = left;
  o.grace = kKillGrace;
  // One cap serves both streams; each is then held to its own limit.
  o.max_output = std::max(cmd.stdoutLimit, cmd.stderrLimit) + 1;
  auto res = base::RunProcess(o);
  if (!res) {
    r.runError = res.error();
    return r;
  }
  r.out = std::move(res->out);
  r.err = std::move(res->err);
  // Overflow is flagged when RunProcess truncated a stream or when a stream is longer than its own
  // limit, and the kept output is then cut to that limit. For example, stdoutLimit 256 and
  // stderrLimit 8192 give a shared cap of 8193, so 300 bytes of stdout are flagged here.
  r.overflow = res->out_truncated || res->err_truncated || r.out.size() > cmd.stdoutLimit ||
               r.err.size() > cmd.stderrLimit;
  if (r.out.size() > cmd.stdoutLimit) r.out.resize(cmd.stdoutLimit);
  if (r.err.size() > cmd.stderrLimit) r.err.resize(cmd.stderrLimit);
  r.exitCode = res->exit_code;
  // A child killed for timing out keeps its exit code but also carries a timeout runError.
  if (res->timed_out) r.runError = base::Error("git: timed out", &base::kTimeout);
  return r;
}

Result<std::vector<blobData>> readBlobBatch(const CallContext& ctx, const std::vector<treeEntry>& entries,
                                            const std::string& git, const std::string& dir,
                                            const std::vector<std::string>& args,
                                            const std::vector<std::string>& env, size_t stderr_limit) {
  // The per-file and total raw limits are checked before git starts, so a tree that is too large
  // never starts a process.
  uint64_t sum = 0;
  for (const auto& e : entries) {
    if (e.size > kMaxFileBytes) return fail(code::kSizeLimit, "policy source exceeds the per-file limit");
    sum += e.size;
    if (sum > kMaxRawTotalBytes) return fail(code::kSizeLimit, "Git blob batch exceeds its allocation limit");
  }
  base::ChildOptions co;
  co.argv.push_back(git);
  co.argv.insert(co.argv.end(), args.begin(), args.end());
  co.env = env;
  co.dir = dir;
  co.stderr_limit = stderr_limit;
  auto started = base::Child::Start(co);
  if (!started) return fail(code::kExecError, "Git object reader could not start");
  base::Child& child = **started;

  // Every failure after the start kills the child and waits at most kKillGrace for it before the
  // error is returned.
  auto abort = [&](std::unexpected<base::Error> e) {
    child.Kill();
    (void)child.Wait(std::chrono::steady_clock::now(), kKillGrace);
    return e;
  };

  batchReader reader(child, ctx);
  std::vector<blobData> blobs;
  blobs.reserve(entries.size());
  uint64_t normalized = 0;
  // Requests go one at a time: each OID is written and its whole response is read before the next,
  // so at most one response is outstanding.
  for (const auto& e : entries) {
    if (!child.Write(e.oid + "\n", ctx.deadline)) {
      return abort(fail(code::kUnreadable, "Git object request was truncated"));
    }
    // The remaining normalized budget shrinks by the output of each blob, which keeps the sum
    // across blobs within kMaxNormalizedBytes.
    auto blob = readBlobResponse(reader, e, static_cast<int64_t>(kMaxNormalizedBytes) - static_cast<int64_t>(normalized));
    if (!blob) {
      if (ctx.Ended()) return abort(fail(code::kTimeout, "Git object read timed out"));
      if (isSyncError(blob.error())) return abort(std::unexpected(blob.error()));
      return abort(fail(code::kUnreadable, "Git object response was truncated"));
    }
    normalized += blob->source.size();
    blobs.push_back(std::move(*blob));
  }
  // Closing stdin lets cat-file finish. The next read must then reach end of stream, and any
  // further byte fails the batch.
  if (!child.CloseStdin()) return abort(fail(code::kUnreadable, "Git object reader did not close cleanly"));
  auto extra = reader.Byte();
  if (!extra) {
    if (ctx.Ended()) return abort(fail(code::kTimeout, "Git object read timed out"));
    return abort(fail(code::kUnreadable, "Git object reader output failed"));
  }
  if (*extra) return abort(fail(code::kUnreadable, "Git object reader returned extra output"));
  // The deadline, stderr overflow and exit code are judged only after the child has been waited
  // for.
  const int rc = child.Wait(ctx.deadline, kKillGrace);
  if (ctx.Ended()) return fail(code::kTimeout, "Git object read timed out");
  if (child.StderrOverflow()) return fail(code::kSizeLimit, "Git object reader stderr exceeded its limit");
  if (rc != 0) return fail(code::kExecError, "Git object reader exited unsuccessfully");
  return blobs;
}

Status validatePolicyRoot(std::string_view out) {
  // Expects exactly one ls-tree record for the root itself: its path equals the root, its mode is
  // 040000 and its type is tree. Empty output means the commit has no policy root.
  if (out.empty()) return fail(code::kMissingRoot, "committed policy root is missing");
  auto recs = splitNULRecords(out);
  if (!recs || recs->size() != 1) return fail(code::kInvalidTree, "policy root tree record was invalid");
  ORV_ASSIGN_OR_RETURN(treeEntry e, parseTreeRecord((*recs)[0], false));
  if (e.path != kPolicyRoot) return fail(code::kInvalidPath, "policy root path was invalid");
  if (e.mode != "040000" || e.typ != "tree") return fail(code::kUnsafeEntry, "policy root is not a regular Git tree");
  return base::Ok();
}

// Every record is validated, including records later skipped. Duplicate paths fail, as do paths
// that differ only by simple case folding: <root>/A.rules and <root>/a.rules share a fold key.
// Non-regular modes and non-blobs also fail.
Result<std::vector<treeEntry>> parseRecursiveTree(std::string_view out) {
  auto recs = splitNULRecords(out);
  if (!recs) return fail(code::kInvalidTree, "policy tree listing was truncated");
  std::vector<treeEntry> corpus;
  std::set<std::string> seen;
  std::map<std::string, std::string> folds;
  for (const auto& rec : *recs) {
    ORV_ASSIGN_OR_RETURN(treeEntry e, parseTreeRecord(rec, true));
    ORV_RETURN_IF_ERROR(validateTreePath(e.path));
    if (!seen.insert(e.path).second) return fail(code::kDuplicatePath, "policy tree contains a duplicate path");
    auto [it, fresh] = folds.emplace(simpleFoldKey(e.path), e.path);
    if (!fresh && it->second != e.path) {
      return fail(code::kDuplicatePath, "policy tree contains a Unicode case-fold collision");
    }
    if (e.mode != "100644" && e.mode != "100755") {
      return fail(code::kUnsafeEntry, "policy tree contains a non-regular entry");
    }
    if (e.typ != "blob") return fail(code::kUnsafeEntry, "policy tree entry is not a blob");
    // Only .rules files are kept, except the one excluded name, and the size and count limits
    // apply only to kept entries.
    if (!e.path.ends_with(".rules") || e.path == ".brindlecot/rules/autopilot.rules") continue;
    if (e.size > kMaxFileBytes) return fail(code::kSizeLimit, "policy source exceeds the per-file limit");
    if (corpus.size() >= kMaxCorpusFiles) return fail(code::kSizeLimit, "policy corpus exceeds the file-count limit");
    corpus.push_back(std::move(e));
  }
  // Sorting by byte order of path makes the blob order, and the order of checks later, independent
  // of git's listing order.
  std::sort(corpus.begin(), corpus.end(), [](const treeEntry& a, const treeEntry& b) { return a.path < b.path; });
  return corpus;
}

// Pairs entries and blobs by index, then checks raw sizes, UTF-8, and the running normalized total
// against limit. Each file is strict-parsed as rules; rule IDs must be unique across all files,
// and at least one rule must be non-ambient. For example, two files that each define rule r1 fail
// as a duplicate ID even though each parses on its own.
Result<std::vector<corpusFile>> validateCorpusWithLimit(const std::vector<treeEntry>& entries,
                                                        const std::vector<blobData>& blobs, uint64_t limit) {
  if (entries.empty() || entries.size() != blobs.size()) {
    return fail(code::kUnreadable, "Git blob batch did not match the policy tree");
  }
  std::vector<corpusFile> files;
  std::set<std::string> ids;
  uint64_t total = 0;
  size_t gating = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const treeEntry& e = entries[i];
    const blobData& b = blobs[i];
    if (b.rawSize != e.size) return fail(code::kUnreadable, "Git blob size did not match the policy tree");
    if (!base::ValidUTF8(b.source)) return fail(code::kInvalidUTF8, "policy source is not valid UTF-8");
    if (b.source.size() > kMaxFileBytes || total + b.source.size() > limit) {
      return fail(code::kSizeLimit, "normalized policy corpus exceeds its source limit");
    }
    total += b.source.size();
    auto parsed = rules::ParseRulesTextStrict(b.source, e.path);
    if (!parsed) {
      if (parsed.error().IsLimit()) {
        return fail(code::kSizeLimit, "policy source exceeded the strict parser allocation limit");
      }
      return fail(code::kInvalidSyntax, "policy source failed strict syntax validation");
    }
    for (const auto& r : *parsed) {
      if (!ids.insert(r.ID).second) return fail(code::kDuplicateID, "policy corpus contains a duplicate rule ID");
      if (!r.Ambient) ++gating;
    }
    files.push_back({e.path, b.source});
  }
  if (gating == 0) return fail(code::kEmptyCorpus, "policy corpus has no non-ambient gating rules");
  return files;
}

namespace {

// Writes the value big-endian: 258 becomes 00 00 00 00 00 00 01 02.
void putU64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// A frame is a one-byte tag, an 8-byte big-endian length, then the data, so adjacent fields cannot
// run together: path "ab" with source "c" hashes differently from "a" with "bc".
void writeFrame(base::Sha256Stream& h, uint8_t tag, std::string_view data) {
  std::string head(1, static_cast<char>(tag));
  putU64(head, data.size());
  h.Update(head);
  h.Update(data);
}

}  // namespace

// Sorts by path again so the hash depends only on the set of files. It then frames the label, a
// fixed four-byte field, the file count and each path with its source in turn, and returns the hex
// of the SHA-256.
std::string hashCorpus(std::vector<corpusFile> files) {
  std::sort(files.begin(), files.end(), [](const corpusFile& a, const corpusFile& b) { return a.path < b.path; });
  base::Sha256Stream h;
  writeFrame(h, 0x01, kHashLabel);
  writeFrame(h, 0x02, std::string_view("\x00\x00\x00\x01", 4));
  std::string count;
  putU64(count, files.size());
  writeFrame(h, 0x03, count);
  for (const auto& f : files) {
    writeFrame(h, 0x10, f.path);
    writeFrame(h, 0x11, f.source);
  }
  auto sum = h.Final();
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}

// Connects the real lookup, environment, process runner and blob reader to the hooks that tests
// replace.
Dependencies RealDependencies() {
  Dependencies d;
  d.lookPath = [](const std::string& name) { return base::LookPath(name); };
  d.environment = [] {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    return env;
  };
  d.run = runBoundedCommand;
  d.readBlobs = readBlobBatch;
  return d;
}

Result<std::string> computeWithDependencies(const Context& ctx, std::string_view folder, const Dependencies& deps) {
  CallContext call;
  // The deadline is the earlier of now plus kComputeTimeout and the caller's deadline; this one
  // CallContext, which also holds the caller's cancel flag, bounds every git step below.
  call.deadline = std::chrono::steady_clock::now() + kComputeTimeout;
  if (ctx.deadline && *ctx.deadline < call.deadline) call.deadline = *ctx.deadline;
  call.cancel = ctx.cancel;

  std::string git = deps.lookPath("git");
  // git must resolve to an absolute path, so later commands do not depend on the working folder to
  // find it.
  if (git.empty()) return fail(code::kGitUnavailable, "Git executable was not found");
  git = base::AbsPath(git);
  if (!git.starts_with("/")) return fail(code::kGitUnavailable, "Git executable could not be resolved absolutely");

  // An empty folder means the working folder.
  if (folder.empty()) folder = ".";
  const std::string requested = base::AbsPath(folder);
  if (!requested.starts_with("/")) {
    return fail(code::kRepositoryUnavailable, "requested repository path is unavailable");
  }
  const std::vector<std::string> env = sanitizedGitEnvironment(deps.environment());

  // Every command runs git with --no-replace-objects and -C dir, the sanitized environment, and
  // the stdout limit of its step.
  auto git_cmd = [&](const std::string& dir, std::vector<std::string> sub, size_t limit) {
    BoundedCommand c;
    c.git = git;
    c.dir = dir;
    c.args = {"--no-replace-objects", "-C", dir};
    c.args.insert(c.args.end(), sub.begin(), sub.end());
    c.env = env;
    c.stdoutLimit = limit;
    return deps.run(call, c);
  };

  // 1. The repository's top level.
  CommandResult top = git_cmd(requested, {"rev-parse", "--show-toplevel"}, kToplevelOutLimit);
  if (auto f = commandFailure(call, top, code::kRepositoryUnavailable, "repository root could not be resolved")) {
    return std::unexpected(*f);
  }
  auto top_line = oneGitLine(top.out);
  if (!top_line || !base::ValidUTF8(*top_line) || !top_line->starts_with("/")) {
    return fail(code::kRepositoryUnavailable, "repository root output was invalid");
  }
  // All later commands run at this top level, T.
  const std::string T = *top_line;

  // 2-3. Partial clones hold only some objects and would fetch the rest.
  {
    // git config --get exits 0 when the key is set and 1 when it is absent. A set key marks a
    // partial clone and is refused; any other exit code or a run error fails the inspection.
    CommandResult pc = git_cmd(T, {"config", "--local", "--no-includes", "--get", "extensions.partialClone"},
                               kConfigOutLimit);
    if (call.Ended()) return fail(code::kTimeout, "Git configuration inspection timed out");
    if (pc.overflow) return fail(code::kSizeLimit, "Git configuration output exceeded its limit");
    if (pc.exitCode == 0 && !pc.runError) {
      return fail(code::kPartialCloneUnsupported, "partial or promisor repositories are unsupported");
    }
    if (pc.exitCode != 1 || pc.runError) {
      return fail(code::kRepositoryUnavailable, "partial-clone configuration could not be inspected");
    }
    CommandResult pr = git_cmd(T,
                               {"config", "--local", "--no-includes", "--type=bool", "--get-regexp",
                                "^remote\\..*\\.promisor$"},
                               kConfigOutLimit);
    if (call.Ended()) return fail(code::kTimeout, "Git configuration inspection timed out");
    if (pr.overflow) return fail(code::kSizeLimit, "Git configuration output exceeded its limit");
    // With --type=bool each matching remote prints its key and a canonical value. Any remote set
    // to true refuses the repository, and an exit code of 1 means no promisor key exists.
    if (pr.exitCode == 0 && !pr.runError) {
      std::string_view out = pr.out;
      if (out.ends_with('\n')) out.remove_suffix(1);
      for (const auto& line : base::Split(out, "\n")) {
        std::vector<std::string> f = base::Fields(line);
        if (f.size() != 2) return fail(code::kRepositoryUnavailable, "promisor configuration output was invalid");
        const std::string v = base::ToLower(f[1]);
        if (v == "true") return fail(code::kPartialCloneUnsupported, "partial or promisor repositories are unsupported");
        if (v != "false") return fail(code::kRepositoryUnavailable, "promisor configuration value was invalid");
      }
    } else if (pr.exitCode != 1 || pr.runError) {
      return fail(code::kRepositoryUnavailable, "promisor configuration could not be inspected");
    }
  }

  // 4. The commit at HEAD.
  CommandResult head = git_cmd(T, {"rev-parse", "--verify", "HEAD^{commit}"}, kVerifyOutLimit);
  if (auto f = commandFailure(call, head, code::kRepositoryUnavailable, "repository commit could not be captured")) {
    return std::unexpected(*f);
  }
  auto C = oneGitLine(head.out);
  // The commit ID is captured once and both listings read that commit, so HEAD moving during the
  // call cannot mix trees.
  if (!C || !validOID(*C)) return fail(code::kInvalidTree, "captured commit object ID was invalid");

  // 5. The policy root itself.
  CommandResult root = git_cmd(T, {"ls-tree", "-z", "--full-tree", *C, "--", std::string(kPolicyRoot)},
                               kRootTreeOutLimit);
  if (auto f = commandFailure(call, root, code::kInvalidTree, "policy root tree could not be read")) {
    return std::unexpected(*f);
  }
  ORV_RETURN_IF_ERROR(validatePolicyRoot(root.out));

  // 6. Everything under it.
  CommandResult tree = git_cmd(T, {"ls-tree", "-r", "-z", "-l", "--full-tree", *C, "--", std::string(kPolicyRoot)},
                               kTreeOutLimit);
  if (auto f = commandFailure(call, tree, code::kInvalidTree, "policy tree could not be enumerated")) {
    return std::unexpected(*f);
  }
  ORV_ASSIGN_OR_RETURN(std::vector<treeEntry> entries, parseRecursiveTree(tree.out));
  if (entries.empty()) return fail(code::kEmptyCorpus, "committed policy corpus has no rule sources");

  // Dropping only CRs that precede an LF removes at most half of a blob, so the rounded-up half is
  // a lower bound on its normalized size. This lets the total be checked before any blob is read;
  // for example, sizes 3 and 5 add 2 + 3 = 5.
  uint64_t halved = 0;
  for (const auto& e : entries) {
    halved += e.size / 2 + e.size % 2;
    if (halved > kMaxHalvedTotal) return fail(code::kSizeLimit, "committed policy corpus exceeds the total source limit");
  }

  // 7. The blobs, from one object reader.
  auto blobs = deps.readBlobs(call, entries, git, T, {"--no-replace-objects", "-C", T, "cat-file", "--batch"}, env,
                              kStderrLimit);
  // A timeout wins over any other failure, a sync error from the reader keeps its code, and
  // anything else reports the exec-error code.
  if (!blobs) {
    if (call.Ended()) return fail(code::kTimeout, "Git object read timed out");
    if (isSyncError(blobs.error())) return std::unexpected(blobs.error());
    return fail(code::kExecError, "Git object reader failed");
  }

  // The normalized sources are checked once more, as a whole, against kMaxNormalizedBytes before
  // hashing.
  ORV_ASSIGN_OR_RETURN(std::vector<corpusFile> files, validateCorpusWithLimit(entries, *blobs, kMaxNormalizedBytes));
  return std::string(kHashPrefix) + hashCorpus(std::move(files));
}

}  // namespace detail

// Runs the same computation with the real git lookup, the process environment and the process
// runner.
base::Result<std::string> Compute(const Context& ctx, std::string_view folder) {
  return detail::computeWithDependencies(ctx, folder, detail::RealDependencies());
}

}  // namespace orv::synchash
