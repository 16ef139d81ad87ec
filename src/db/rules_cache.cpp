#include "db/internal/rules_cache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/fs.h"
#include "db/db.h"
#include "db/internal/schema.h"
#include "orv/build_info.h"

namespace orv::db {
namespace detail {
namespace {

// File layout, integers in the machine's byte order (a file from a machine
// of the other order fails its checksums):
//   head: magic, format version, build identity, salt, stamp, schema
//     version, row count, the rows' size and checksum, whether a digester
//     ran, the digest's size and checksum, checksum of the head before it;
//   the rows; the digest.
// A row is the 15 columns in table order; texts are a 32-bit length and the
// bytes, an absent optional text has the length kAbsent. Each part has a
// checksum of its own, so that a reader reads (and checks) only the part
// it uses.
constexpr char kMagic[8] = {'o', 'r', 'v', 'r', 'u', 'l', 'e', 's'};
// Raise it whenever the layout or the meaning of a field changes.
constexpr uint32_t kFormatVersion = 2;
// A head is a few short texts; one read of this size takes it whole.
constexpr size_t kHeadReadBytes = 4096;
constexpr uint32_t kAbsent = 0xFFFFFFFFu;
// Far above any real rules table; a larger file is not read.
constexpr off_t kMaxFileBytes = off_t{64} << 20;
// The smallest row: six empty texts, seven absent ones, two integers.
constexpr size_t kMinRowBytes = 13 * 4 + 2 * 8;
// A field added to Rule would be left out of the cache without a word, and
// a rule read from it would then differ from the table's: carry it here and
// raise kFormatVersion, then this size.
static_assert(sizeof(Rule) == 552, "Rule changed: update the rules cache layout");

// This build: its version and the schema it makes and checks.
const std::string& BuildIdentity() {
  static const std::string id =
      fmt::format("{}/{:016x}", build::kVersion, detail::SchemaIdentity());
  return id;
}

// A fast check against damage, not against a forger (who could as well
// write the store): 16 bytes a step, each folded in through a 128-bit
// product, so a changed or moved byte shows but for a chance of 2^-64.
uint64_t Fold(uint64_t a, uint64_t b) {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
}

uint64_t Checksum(std::string_view data) {
  constexpr uint64_t k0 = 0xA0761D6478BD642Full, k1 = 0xE7037ED1A0B428DBull,
                     k2 = 0x8EBC6AF09C88C6E3ull;
  uint64_t h = Fold(data.size() ^ k0, k1);
  const char* p = data.data();
  size_t n = data.size();
  for (; n >= 16; p += 16, n -= 16) {
    uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 8, 8);
    h = Fold(a ^ h ^ k0, b ^ k1);
  }
  uint64_t a = 0, b = 0;
  // An empty view may have no bytes at all behind it (a null pointer).
  if (n > 0) std::memcpy(&a, p, std::min<size_t>(n, 8));
  if (n > 8) std::memcpy(&b, p + 8, n - 8);
  return Fold(Fold(a ^ h ^ k0, b ^ k1), data.size() ^ k2);
}

// The cache's records, with the optional text its rows have: absent is
// the one length no text has.
static_assert(kAbsent == base::kNoTextLength);

class Writer : public base::ByteWriter {
 public:
  explicit Writer(std::string* out) : ByteWriter(*out) {}
  void Opt(const std::optional<std::string>& s) {
    if (!s) {
      U32(kAbsent);
      return;
    }
    Text(*s);
  }
};

class Reader : public base::ByteReader {
 public:
  Reader(std::string_view data, size_t at) : ByteReader(data, at) {}
  std::optional<std::string> Opt() {
    const uint32_t n = U32();
    if (n == kAbsent) return std::nullopt;
    const char* p;
    if (!Take(n, &p)) return std::nullopt;
    return std::optional<std::string>(std::in_place, p, n);
  }
};

bool PreadAll(int fd, char* p, size_t n, uint64_t at) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, p, n, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    at += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Room for size bytes, its pages made present in one step: reading the file
// into pages faulted in one at a time as the copy reaches them costs, per
// page, about twice what populating them together does. Private memory, so
// nothing another process does to the file changes what was read.
std::shared_ptr<char> PopulatedBuffer(size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  return std::shared_ptr<char>(static_cast<char*>(p), [size](char* q) { (void)::munmap(q, size); });
}

}  // namespace

std::string RulesCachePath(std::string_view storeFile) {
  if (storeFile.empty() || storeFile == ":memory:" || storeFile.starts_with("file:")) return "";
  return std::string(storeFile) + ".hook-cache";
}

std::optional<RulesCacheFile> ReadRulesCache(const std::string& path) {
  if (path.empty()) return std::nullopt;
  // Non-blocking: a FIFO put in its place would otherwise hold the hook in
  // open() until the client gives up on it. It is refused below.
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (raw < 0) return std::nullopt;
  std::shared_ptr<const int> fd(new int(raw), [](const int* p) {
    ::close(*p);
    delete p;
  });
  struct stat st {};
  // The file decides verdicts: one that another user made or may change (a
  // store in a shared folder) is not taken, whatever it holds.
  const bool take = ::fstat(raw, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                    (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
                    st.st_size >= static_cast<off_t>(sizeof kMagic + 8) &&
                    st.st_size <= kMaxFileBytes;
  if (!take) return std::nullopt;
  // Read, not mapped: a mapped file cut short by another process while a
  // call still reads it would end the hook with SIGBUS, and a hook that
  // dies lets the tool call through. A read that comes up short is a miss.
  const size_t size = static_cast<size_t>(st.st_size);
  std::string head(std::min(size, kHeadReadBytes), '\0');
  if (!PreadAll(raw, head.data(), head.size(), 0)) return std::nullopt;
  if (std::memcmp(head.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
  Reader r(head, sizeof kMagic);
  if (r.U32() != kFormatVersion || r.Text() != BuildIdentity()) return std::nullopt;
  RulesCacheFile file;
  file.key.salt = std::string(r.Text());
  file.key.stamp = std::string(r.Text());
  file.key.schemaVersion = r.I64();
  file.count = r.U32();
  file.rows.size = r.U64();
  file.rows.sum = r.U64();
  const uint8_t digested = r.U8();
  file.digest.size = r.U64();
  file.digest.sum = r.U64();
  const size_t headSize = r.at();
  const uint64_t headSum = r.U64();
  if (!r.ok() || digested > 1 || Checksum(std::string_view(head).substr(0, headSize)) != headSum) {
    return std::nullopt;
  }
  file.digested = digested == 1;
  file.rows.at = r.at();
  // The parts fill the rest of the file exactly (each is below the file's
  // limit, so the sum cannot wrap).
  if (file.rows.size > size || file.digest.size > size ||
      file.rows.at + file.rows.size + file.digest.size != size ||
      file.count > file.rows.size / kMinRowBytes) {
    return std::nullopt;
  }
  file.digest.at = file.rows.at + file.rows.size;
  file.fd = std::move(fd);
  return file;
}

std::optional<RulesCacheBytes> ReadRulesCachePart(const RulesCacheFile& file,
                                                  const RulesCachePart& part) {
  if (!file.fd) return std::nullopt;
  RulesCacheBytes out;
  if (part.size > 0) {
    std::shared_ptr<char> owned = PopulatedBuffer(static_cast<size_t>(part.size));
    if (owned == nullptr || !PreadAll(*file.fd, owned.get(), part.size, part.at)) {
      return std::nullopt;
    }
    out.bytes = std::string_view(owned.get(), part.size);
    out.owner = std::move(owned);
  }
  if (Checksum(out.bytes) != part.sum) return std::nullopt;
  return out;
}

std::optional<std::vector<Rule>> DecodeRulesCache(const RulesCacheFile& file) {
  const std::optional<RulesCacheBytes> rows = ReadRulesCachePart(file, file.rows);
  if (!rows) return std::nullopt;
  Reader r(rows->bytes, 0);
  std::vector<Rule> out;
  out.reserve(file.count);
  // Each rule is built where it lies in the vector (through the conversion
  // below), its fields read in order by the braced list, each text in place.
  struct NextRule {
    Reader& r;
    operator Rule() const {
      return Rule{.ID = r.Str(),
                  .Priority = r.I64(),
                  .Severity = r.Str(),
                  .Decision = r.Str(),
                  .Target = r.Str(),
                  .Groups = r.Str(),
                  .Message = r.Str(),
                  .Prompt = r.Opt(),
                  .Substitute = r.Opt(),
                  .Context = r.Opt(),
                  .Enabled = r.I64(),
                  .SourceFile = r.Opt(),
                  .ExceptionsJSON = r.Opt(),
                  .Category = r.Opt(),
                  .Tags = r.Opt()};
    }
  };
  for (uint32_t i = 0; i < file.count; ++i) {
    out.emplace_back(NextRule{r});
    if (!r.ok()) return std::nullopt;
  }
  // Every byte accounted for: a file that says less than it holds is not ours.
  if (r.left() != 0) return std::nullopt;
  return out;
}

std::optional<std::string> EncodeRulesCache(const RulesStamp& key, const std::vector<Rule>& rules,
                                            const std::optional<std::string>& digest) {
  std::string rows;
  size_t size = 0;
  for (const Rule& rule : rules) {
    size += kMinRowBytes + rule.ID.size() + rule.Groups.size() + rule.Message.size() + 32;
  }
  rows.reserve(size);
  Writer rw(&rows);
  for (const Rule& rule : rules) {
    rw.Text(rule.ID);
    rw.I64(rule.Priority);
    rw.Text(rule.Severity);
    rw.Text(rule.Decision);
    rw.Text(rule.Target);
    rw.Text(rule.Groups);
    rw.Text(rule.Message);
    rw.Opt(rule.Prompt);
    rw.Opt(rule.Substitute);
    rw.Opt(rule.Context);
    rw.I64(rule.Enabled);
    rw.Opt(rule.SourceFile);
    rw.Opt(rule.ExceptionsJSON);
    rw.Opt(rule.Category);
    rw.Opt(rule.Tags);
  }
  if (!rw.ok() || rules.size() >= kAbsent) return std::nullopt;
  const std::string_view digestBytes = digest ? std::string_view(*digest) : std::string_view();
  std::string out;
  out.reserve(256 + rows.size() + digestBytes.size());
  Writer w(&out);
  w.Raw(kMagic, sizeof kMagic);
  w.U32(kFormatVersion);
  w.Text(BuildIdentity());
  w.Text(key.salt);
  w.Text(key.stamp);
  w.I64(key.schemaVersion);
  w.U32(static_cast<uint32_t>(rules.size()));
  w.I64(static_cast<int64_t>(rows.size()));
  w.I64(static_cast<int64_t>(Checksum(rows)));
  const uint8_t digested = digest ? 1 : 0;
  w.Raw(&digested, 1);
  w.I64(static_cast<int64_t>(digestBytes.size()));
  w.I64(static_cast<int64_t>(Checksum(digestBytes)));
  if (!w.ok() || out.size() > kHeadReadBytes - 8) return std::nullopt;
  const uint64_t headSum = Checksum(out);
  w.Raw(&headSum, sizeof headSum);
  out += rows;
  out += digestBytes;
  if (out.size() > static_cast<size_t>(kMaxFileBytes)) return std::nullopt;
  return out;
}

namespace {

// Temporary files of writers that were killed between writing and renaming
// (an AI client ends a hook that runs past its time-out) would pile up, one
// per rules change; one older than any write could take is removed.
constexpr auto kStaleTempAge = std::chrono::minutes(10);

void RemoveStaleTemps(const std::string& path) {
  const std::string dir = base::DirName(path);
  const std::string prefix = base::BaseName(path) + ".tmp-";
  auto names = base::ListDir(dir.empty() ? "." : dir);
  if (!names) return;
  const auto now = std::chrono::system_clock::now();
  for (const std::string& name : *names) {
    if (!name.starts_with(prefix)) continue;
    const std::string temp = base::JoinPath(dir, name);
    struct stat st {};
    if (::lstat(temp.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    const auto modified = std::chrono::system_clock::from_time_t(st.st_mtime);
    if (now - modified > kStaleTempAge) (void)::unlink(temp.c_str());
  }
}

}  // namespace

void WriteRulesCache(const std::string& path, const RulesStamp& key,
                     const std::vector<Rule>& rules, const std::optional<std::string>& digest) {
  if (path.empty()) return;
  const std::optional<std::string> bytes = EncodeRulesCache(key, rules, digest);
  if (!bytes) return;
  RemoveStaleTemps(path);
  // A name of its own per writer: hook processes run side by side.
  static std::atomic<unsigned> serial{0};
  const std::string temp = fmt::format(
      "{}.tmp-{}-{}-{}", path, ::getpid(), serial.fetch_add(1),
      std::chrono::steady_clock::now().time_since_epoch().count());
  const int fd =
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const bool written = base::WriteAll(fd, *bytes, temp).has_value();
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(temp.c_str(), path.c_str()) != 0) {
    (void)::unlink(temp.c_str());
  }
}

}  // namespace detail
}  // namespace orv::db

namespace orv::db {

namespace {

// Checks one row at at, as DecodeRulesCache would read it, without building
// it: each length is checked against what is left and the text passed over.
// False for a row that does not read; otherwise at moves past it.
bool SkipRow(std::string_view body, size_t& at, bool& enabled) {
  size_t i = at;
  const size_t size = body.size();
  // A text (optional: kAbsent stands for none).
  auto text = [&](bool optional) {
    if (size - i < 4) return false;
    uint32_t n;
    std::memcpy(&n, body.data() + i, 4);
    i += 4;
    if (n == detail::kAbsent) return optional;
    if (size - i < n) return false;
    i += n;
    return true;
  };
  auto integer = [&](int64_t& v) {
    if (size - i < 8) return false;
    std::memcpy(&v, body.data() + i, 8);
    i += 8;
    return true;
  };
  int64_t priority, enabledValue;
  // The fields in the order they are written (see DecodeRulesCache).
  const bool read = text(false) && integer(priority) && text(false) && text(false) &&
                    text(false) && text(false) && text(false) && text(true) && text(true) &&
                    text(true) && integer(enabledValue) && text(true) && text(true) &&
                    text(true) && text(true);
  if (!read) return false;
  enabled = enabledValue != 0;
  at = i;
  return true;
}

}  // namespace

std::optional<CachedRuleViews> CachedRuleViews::Of(std::string_view rows, size_t count) {
  CachedRuleViews out;
  out.body_ = rows;
  out.first_ = out.at_ = 0;
  out.count_ = count;
  // Every row checked once now, so that a load never meets one that does
  // not read, and Next can take each length as it finds it.
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    bool enabled = false;
    if (!SkipRow(out.body_, at, enabled)) return std::nullopt;
    out.enabled_ += enabled ? 1 : 0;
  }
  if (at != out.body_.size()) return std::nullopt;
  return out;
}

bool CachedRuleViews::Next(RuleView& out) {
  if (read_ >= count_) return false;
  // The row was checked by Of, in bytes nothing changes.
  const char* p = body_.data() + at_;
  auto length = [&p] {
    uint32_t n;
    std::memcpy(&n, p, 4);
    p += 4;
    return n;
  };
  auto text = [&] {
    const uint32_t n = length();
    const std::string_view s(p, n);
    p += n;
    return s;
  };
  auto optional = [&]() -> std::optional<std::string_view> {
    const uint32_t n = length();
    if (n == detail::kAbsent) return std::nullopt;
    const std::string_view s(p, n);
    p += n;
    return s;
  };
  auto skip = [&] {
    const uint32_t n = length();
    if (n != detail::kAbsent) p += n;
  };
  auto integer = [&p] {
    int64_t v;
    std::memcpy(&v, p, 8);
    p += 8;
    return v;
  };
  // The fields an engine load does not read are passed over.
  out.ID = text();
  out.Priority = integer();
  out.Severity = text();
  out.Decision = text();
  out.Target = text();
  out.Groups = text();
  out.Message = text();
  skip();  // prompt
  out.Substitute = optional();
  skip();  // context
  out.Enabled = integer();
  for (int i = 0; i < 4; ++i) skip();  // source file, exceptions, category, tags
  at_ = static_cast<size_t>(p - body_.data());
  ++read_;
  return true;
}

uint64_t RulesCacheSize(const std::string& path) {
  const std::string cache = detail::RulesCachePath(path);
  struct stat st {};
  if (cache.empty() || ::lstat(cache.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_size);
}

base::Result<std::vector<Rule>> DB::ListRulesCached() {
  detail::RulesCache* cache = rulesCache_.get();
  if (cache != nullptr && cache->verifiedSchema) {
    // Held throughout: no other statement of this process lands inside the
    // read transaction below (and is committed or rolled back with it).
    Conn::Lock lock(*sql_);
    if (lock.status()) return listRulesCachedLocked(*cache);
  }
  // Not a one-shot opening, not checked, or closed: as ListRules always did.
  return ListRules();
}

bool ListedRules::ReadViews() {
  if (!file) return false;
  std::optional<detail::RulesCacheBytes> rows = detail::ReadRulesCachePart(*file, file->rows);
  if (!rows) return false;
  std::optional<CachedRuleViews> read = CachedRuleViews::Of(rows->bytes, file->count);
  if (!read) return false;
  views = std::move(*read);
  bytes = std::move(rows->owner);
  return true;
}

base::Result<ListedRules> DB::ListRulesInPlace(const RulesDigester* digester) {
  ListedRules out;
  detail::RulesCache* cache = rulesCache_.get();
  if (cache != nullptr && cache->verifiedSchema) {
    Conn::Lock lock(*sql_);
    if (lock.status()) {
      ORV_ASSIGN_OR_RETURN(out.rows, listRulesCachedLocked(*cache, &out, digester));
      return out;
    }
  }
  ORV_ASSIGN_OR_RETURN(out.rows, ListRules());
  return out;
}

base::Result<std::vector<Rule>> DB::listRulesCachedLocked(detail::RulesCache& cache,
                                                          ListedRules* inPlace,
                                                          const RulesDigester* digester) {
  const int64_t verified = *cache.verifiedSchema;
  std::optional<detail::RulesCacheFile> file = std::move(cache.file);
  cache.file.reset();
  if (file && cache.opened && cache.opened->schemaVersion == verified &&
      file->key == *cache.opened) {
    if (inPlace != nullptr && digester != nullptr) {
      // A digest this digester takes serves alone; a digester that had
      // none for these rows leaves the rows to serve. Any other file is
      // written anew below, digest and all.
      if (file->digested && file->digest.size > 0) {
        std::optional<detail::RulesCacheBytes> digest =
            detail::ReadRulesCachePart(*file, file->digest);
        if (digest && digester->Current(digest->bytes)) {
          inPlace->digest = digest->bytes;
          inPlace->digestBytes = std::move(digest->owner);
          inPlace->file = std::make_shared<const detail::RulesCacheFile>(std::move(*file));
          return std::vector<Rule>();
        }
      } else if (file->digested) {
        inPlace->file = std::make_shared<const detail::RulesCacheFile>(*file);
        if (inPlace->ReadViews()) {
          inPlace->file.reset();
          return std::vector<Rule>();
        }
        inPlace->file.reset();
      }
    } else if (inPlace != nullptr) {
      if (std::optional<detail::RulesCacheBytes> rows = detail::ReadRulesCachePart(*file, file->rows)) {
        if (std::optional<CachedRuleViews> views = CachedRuleViews::Of(rows->bytes, file->count)) {
          inPlace->views = std::move(*views);
          inPlace->bytes = std::move(rows->owner);
          return std::vector<Rule>();
        }
      }
    } else if (std::optional<std::vector<Rule>> rows = detail::DecodeRulesCache(*file)) {
      return std::move(*rows);
    }
  }
  file.reset();

  // The stamp and the rows from one read transaction, so that the stamp the
  // cache records is the one of these rows.
  if (!sql_->ExecOnce("BEGIN")) return ListRulesLocked();
  const std::optional<detail::RulesStamp> now = ReadRulesStampLocked();
  base::Result<std::vector<Rule>> rows = ListRulesLocked();
  // A transaction left open would hold back every later write of this
  // connection, the audit row among them.
  if (!sql_->ExecOnce("COMMIT")) (void)sql_->ExecOnce("ROLLBACK");
  if (rows && now && now->schemaVersion == verified) {
    std::optional<std::string> digest;
    if (digester != nullptr) digest = digester->Digest(*rows).value_or(std::string());
    detail::WriteRulesCache(cache.path, *now, *rows, digest);
  }
  return rows;
}

}  // namespace orv::db
