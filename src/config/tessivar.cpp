/*
 * Keeps the Tessivar Ed25519 signing key and its public verifier file, and mints tokens with them.
 * MintTessivarToken and RotateTessivarSigningKey both take tessivarKeyMutex and then go through
 * loadOrCreateTessivarKey. That function reads the key file with tessivarSafeRead, then decodes
 * and validates it, or creates and saves a new key when the file does not exist. Every write, key
 * file first and verifier second, goes through tessivarAtomicWrite. It writes an owner-only
 * temporary file beside the target and renames it over the target only if the target's identity
 * did not change in the meantime.
 */
#include "config/tessivar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/ed25519.h"
#include "base/fs.h"
#include "base/json.h"
#include "config/paths.h"
#include "config/settings.h"

namespace orv::config {
namespace {

using base::Error;
using base::Result;
using base::Status;

// Written into both files; a key file with any other version still decodes but fails validation.
constexpr int kTessivarFileVersion = 1;
constexpr char kAudience[] = "tessivar";
constexpr char kIssuer[] = "orv";
constexpr char kAlg[] = "EdDSA";

constexpr char kErrNotRegular[] = "tessivar credential must be an owner-only regular file";

// Serialises load, create, rotate and verifier rewrite inside this process only; other processes
// are met by the identity checks in tessivarAtomicWrite.
std::mutex tessivarKeyMutex;

struct tessivarKey {
  std::string kid;
  std::string private_key;  // unpadded URL-safe base64 of seed || public key
  std::string public_key;   // unpadded URL-safe base64 of the public key
  int64_t created_at = 0;
};

struct tessivarPreviousKey {
  std::string kid;
  std::string public_key;
  int64_t valid_until = 0;
};

struct tessivarKeyFile {
  int version = 0;
  bool has_current = false;
  tessivarKey current;
  std::optional<tessivarPreviousKey> previous;
};

// The key id is the first 16 bytes of the SHA-256 of the raw public key, hex encoded, so it is
// always 32 characters; validTessivarKeyFile relies on that length.
std::string kidFor(std::string_view public_key) {
  auto sum = base::Sha256(public_key);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), 16));
}

// Stores the 32-byte seed followed by the 32-byte public key, so the decoded private key is 64
// bytes and its second half must equal the public key.
Result<tessivarKey> newTessivarKey(base::TimePoint now) {
  auto kp = base::Ed25519GenerateKey();
  if (!kp) return base::Failf("key generation failed");
  tessivarKey k;
  k.kid = kidFor(kp->public_key);
  k.private_key = base::Base64URLEncode(kp->seed + kp->public_key);
  k.public_key = base::Base64URLEncode(kp->public_key);
  k.created_at = base::UnixSeconds(now);
  return k;
}

// Accepts only version 1 with a current key that meets all of these: its kid is 32 hex characters
// matching the public key, its creation time is positive, and its private half both contains and
// derives its public half. The previous key is not checked here.
bool validTessivarKeyFile(const tessivarKeyFile& f) {
  if (f.version != kTessivarFileVersion || !f.has_current) return false;
  const tessivarKey& k = f.current;
  std::string kid_bytes;
  if (k.kid.size() != 32 || !base::HexDecode(k.kid, &kid_bytes)) return false;
  if (k.created_at <= 0) return false;
  auto priv = base::Base64URLDecode(k.private_key);
  auto pub = base::Base64URLDecode(k.public_key);
  if (!priv || !pub || priv->size() != 64 || pub->size() != 32) return false;
  // The checks are combined with &= rather than returned early, so every comparison runs whatever
  // the earlier ones found.
  bool ok = base::ConstantTimeEqual(std::string_view(*priv).substr(32), *pub);
  ok &= base::ConstantTimeEqual(k.kid, kidFor(*pub));
  // The seed must be the one that made the public key, or every token would
  // carry a signature that the published key does not verify.
  auto derived = base::Ed25519PublicKey(std::string_view(*priv).substr(0, 32));
  ok &= derived.has_value() && base::ConstantTimeEqual(*derived, *pub);
  return ok;
}

// Field order is fixed by OrderedJson. The previous block is written only when present, and it
// never carries a private key.
base::json::OrderedJson keyFileJSON(const tessivarKeyFile& f) {
  base::json::OrderedJson j;
  j["version"] = f.version;
  base::json::OrderedJson cur;
  cur["kid"] = f.current.kid;
  cur["private_key"] = f.current.private_key;
  cur["public_key"] = f.current.public_key;
  cur["created_at"] = f.current.created_at;
  j["current"] = std::move(cur);
  if (f.previous) {
    base::json::OrderedJson prev;
    prev["kid"] = f.previous->kid;
    prev["public_key"] = f.previous->public_key;
    prev["valid_until"] = f.previous->valid_until;
    j["previous"] = std::move(prev);
  }
  return j;
}

// Reads the key file's JSON; any value of the wrong type makes it unusable.
std::optional<tessivarKeyFile> decodeKeyFile(std::string_view text) {
  auto doc = base::json::Parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  tessivarKeyFile f;
  const auto text_of = base::json::ReadOptionalString;
  auto int_of = [](const base::json::OrderedJson& obj, const char* key, int64_t* out) {
    const auto* v = base::json::Field(obj, key);
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_number_integer()) return false;
    *out = v->get<int64_t>();
    return true;
  };
  int64_t version = 0;
  if (!int_of(*doc, "version", &version)) return std::nullopt;
  // Any other version, including a missing one read as 0, is stored as -1, so decoding succeeds
  // but validation rejects the file.
  f.version = version == kTessivarFileVersion ? kTessivarFileVersion : -1;
  // A missing current block leaves has_current false, which validation then rejects.
  if (const auto* cur = base::json::Field(*doc, "current"); cur != nullptr && !cur->is_null()) {
    if (!cur->is_object()) return std::nullopt;
    f.has_current = true;
    if (!text_of(*cur, "kid", &f.current.kid) || !text_of(*cur, "private_key", &f.current.private_key) ||
        !text_of(*cur, "public_key", &f.current.public_key) ||
        !int_of(*cur, "created_at", &f.current.created_at)) {
      return std::nullopt;
    }
  }
  if (const auto* prev = base::json::Field(*doc, "previous"); prev != nullptr && !prev->is_null()) {
    if (!prev->is_object()) return std::nullopt;
    tessivarPreviousKey p;
    if (!text_of(*prev, "kid", &p.kid) || !text_of(*prev, "public_key", &p.public_key) ||
        !int_of(*prev, "valid_until", &p.valid_until)) {
      return std::nullopt;
    }
    f.previous = std::move(p);
  }
  return f;
}

// Device and inode number together identify one file, so a replaced target compares unequal even
// when its contents match.
struct fileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const fileIdentity&) const = default;
};

// What is at path, without following a final symbolic link: nothing, a
// regular file (with its identity), or a refusal for anything else.
Result<std::optional<fileIdentity>> tessivarExistingTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing target is not an error; two "nothing there" results compare equal, which lets a
    // first-time write pass the before/after check.
    if (errno == ENOENT) return std::optional<fileIdentity>();
    return base::Fail(base::ErrnoError("stat " + path));
  }
  // Directories, FIFOs, devices and symbolic links are all refused, including a link that points
  // at a regular file.
  if (!S_ISREG(st.st_mode)) return base::Failf(kErrNotRegular);
  return std::optional<fileIdentity>(fileIdentity{st.st_dev, st.st_ino});
}

// The temporary file sits in the target's own directory, so the final rename stays on one file
// system and replaces the target in one step.
Status tessivarAtomicWrite(const std::string& path, std::string_view data) {
  const std::string dir = base::DirName(path);
  ORV_RETURN_IF_ERROR(base::MkdirAll(dir, 0700));
  ORV_ASSIGN_OR_RETURN(auto before, tessivarExistingTarget(path));

  const std::string tmp = base::JoinPath(dir, ".tessivar-auth-" + base::RandomHex(8) + ".tmp");
  // O_EXCL and O_NOFOLLOW refuse any name that already exists, including a planted symbolic link;
  // the random suffix keeps concurrent writers apart.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::ErrnoError("create " + tmp));
  // Removes the temporary file on every early return.
  struct TmpGuard {
    const std::string& p;
    ~TmpGuard() { ::unlink(p.c_str()); }  // a no-op once renamed
  } guard{tmp};

  Status st = base::Ok();
  // Each step runs only if the earlier ones succeeded, while close always runs; a close error is
  // reported only when nothing failed before it.
  if (::fchmod(fd, 0600) != 0) st = base::Fail(base::ErrnoError("chmod " + tmp));
  if (st) st = base::WriteAll(fd, data, tmp);
  // The data reaches disk before the rename, so a crash leaves either the old file or the complete
  // new one.
  if (st && ::fsync(fd) != 0) st = base::Fail(base::ErrnoError("fsync " + tmp));
  if (::close(fd) != 0 && st) st = base::Fail(base::ErrnoError("close " + tmp));
  if (!st) return st;

  // Comparing the target's identity before and after the write catches a file created, removed or
  // swapped meanwhile. Such a write is abandoned and the temporary file is deleted.
  ORV_ASSIGN_OR_RETURN(auto after, tessivarExistingTarget(path));
  if (before != after) return base::Failf("tessivar credential target changed during write");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return base::Fail(base::ErrnoError("rename " + path));
  (void)base::SyncDir(dir);

  struct stat fin {};
  // Confirms that the name now holds a regular file rather than whatever may have replaced it
  // after the rename.
  if (::lstat(path.c_str(), &fin) != 0 || !S_ISREG(fin.st_mode)) {
    return base::Failf("tessivar credential write did not produce an owner-only regular file");
  }
  return base::Ok();
}

// Reads at most limit bytes from a regular file, after confirming through the open descriptor that
// it is the same file lstat saw.
Result<std::string> tessivarSafeRead(const std::string& path, size_t limit) {
  ORV_ASSIGN_OR_RETURN(auto id, tessivarExistingTarget(path));
  // A missing file is reported with ENOENT, so the caller can tell first use apart from other
  // failures.
  if (!id) return base::Fail(base::ErrnoError("open " + path, ENOENT));
  // O_NONBLOCK: a FIFO swapped in after the check must not hang the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // ELOOP here comes from O_NOFOLLOW: a symbolic link took the file's place after the lstat
    // check.
    if (errno == ELOOP) return base::Failf("tessivar credential changed during read");
    return base::Fail(base::ErrnoError("open " + path));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fileIdentity{st.st_dev, st.st_ino} != *id) {
    return base::Failf("tessivar credential changed during read");
  }
  std::string out;
  char buf[8192];
  // The loop stops once more than limit bytes are held, so an oversized file costs at most one
  // extra buffer before it is refused; with limit 65536, reading ends by 73728 bytes.
  while (out.size() <= limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // An interrupted read is retried rather than treated as a failure.
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read " + path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (out.size() > limit) return base::Failf("tessivar credential oversized");
  return out;
}

Status writeTessivarKeyFile(const tessivarKeyFile& f) {
  return tessivarAtomicWrite(TessivarKeyPath(), base::json::Write(keyFileJSON(f)));
}

// Publishes only kids, the algorithm name and public keys. It is rewritten on every mint and
// rotation, and that rewrite is how an expired previous key disappears from it.
Status writeTessivarVerifier(const tessivarKeyFile& f, base::TimePoint now) {
  base::json::OrderedJson j;
  j["version"] = kTessivarFileVersion;
  j["audience"] = kAudience;
  base::json::OrderedJson keys = base::json::OrderedJson::array();
  base::json::OrderedJson cur;
  cur["kid"] = f.current.kid;
  cur["alg"] = kAlg;
  cur["public_key"] = f.current.public_key;
  keys.push_back(std::move(cur));
  // The previous key is listed only while now is before valid_until. After a rotation at second
  // 1000 it is listed through second 1299 and dropped by the first rewrite from second 1300 on.
  if (f.previous && base::UnixSeconds(now) < f.previous->valid_until) {
    base::json::OrderedJson prev;
    prev["kid"] = f.previous->kid;
    prev["alg"] = kAlg;
    prev["public_key"] = f.previous->public_key;
    prev["not_after"] = f.previous->valid_until;
    keys.push_back(std::move(prev));
  }
  j["keys"] = std::move(keys);
  return tessivarAtomicWrite(TessivarVerifierPath(), base::json::Write(j));
}

// Only a missing file leads to a new key. Any other read error, including an oversized file, is
// returned as a failure and the file is kept.
Result<tessivarKeyFile> loadOrCreateTessivarKey(base::TimePoint now) {
  auto text = tessivarSafeRead(TessivarKeyPath(), kTessivarMaxCredentialBytes);
  if (!text) {
    if (!base::Is(text.error(), base::kNotExist)) return base::Fail(text.error());
    ORV_ASSIGN_OR_RETURN(tessivarKey key, newTessivarKey(now));
    tessivarKeyFile f;
    f.version = kTessivarFileVersion;
    f.has_current = true;
    f.current = std::move(key);
    // The new key is saved before it is returned, so a failed write yields no key rather than one
    // the next call would not find.
    ORV_RETURN_IF_ERROR(writeTessivarKeyFile(f));
    return f;
  }
  auto f = decodeKeyFile(*text);
  // A corrupt file is left for a person to look at: replacing it would
  // silently invalidate whatever the runtime trusts.
  if (!f || !validTessivarKeyFile(*f)) return base::Failf("key file corrupt");
  return std::move(*f);
}

// Both the caller's flag and the dashboard setting must be on; either one off refuses minting and
// rotation.
bool authEnabled(bool flag) { return flag && DashboardAuthEnabled(); }

}  // namespace

std::string TessivarKeyPath() { return Path("tessivar-signing-key.json"); }
std::string TessivarVerifierPath() { return Path("tessivar-verifier.json"); }

Result<TessivarToken> MintTessivarToken(bool auth_enabled, base::TimePoint now) {
  if (!authEnabled(auth_enabled)) return base::Failf("tessivar auth disabled");
  // Held across load, verifier write and signing, so two threads cannot each create a first key
  // and overwrite one another.
  std::lock_guard<std::mutex> hold(tessivarKeyMutex);

  auto file = loadOrCreateTessivarKey(now);
  if (!file) return base::FailWrap(file.error(), "tessivar signing key unavailable");
  // The verifier is rewritten before signing, so the public key for the token's kid is already
  // published by the time the token exists.
  if (auto st = writeTessivarVerifier(*file, now); !st) {
    return base::FailWrap(st.error(), "tessivar verifier unavailable");
  }
  auto priv = base::Base64URLDecode(file->current.private_key);
  if (!priv || priv->size() != 64) return base::Failf("tessivar signing key corrupt");

  // Times are whole Unix seconds; at now = 1000 s the token carries iat 1000 and exp 1300.
  const int64_t iat = base::UnixSeconds(now);
  const int64_t exp = iat + kTessivarTokenLifetimeSeconds;
  // A random jti gives each token its own id, even when two tokens share the same second.
  const std::string jti = base::RandomHex(16);

  base::json::OrderedJson header;
  header["alg"] = kAlg;
  header["kid"] = file->current.kid;
  header["typ"] = "JWT";
  header["v"] = 1;
  base::json::OrderedJson claims;
  claims["aud"] = kAudience;
  claims["exp"] = exp;
  claims["iat"] = iat;
  claims["iss"] = kIssuer;
  claims["jti"] = jti;
  claims["v"] = 1;

  // Header and claims are compact JSON, each URL-safe base64 encoded and joined by a dot; the
  // signature covers exactly that string.
  const std::string signing_input = base::Base64URLEncode(base::json::Write(header)) + "." +
                                    base::Base64URLEncode(base::json::Write(claims));
  // The first 32 decoded bytes are the seed, which is what the signing call takes.
  auto sig = base::Ed25519Sign(std::string_view(*priv).substr(0, 32), signing_input);
  if (!sig) return base::Failf("tessivar signing key corrupt");

  TessivarToken tok;
  tok.Token = signing_input + "." + base::Base64URLEncode(*sig);
  tok.ExpiresAt = exp;
  tok.VerifierPath = TessivarVerifierPath();
  return tok;
}

Status RotateTessivarSigningKey(bool auth_enabled, base::TimePoint now) {
  if (!authEnabled(auth_enabled)) return base::Failf("tessivar auth disabled");
  std::lock_guard<std::mutex> hold(tessivarKeyMutex);

  // When no key exists yet, one is created and saved here first, and it then immediately becomes
  // the previous key.
  ORV_ASSIGN_OR_RETURN(tessivarKeyFile old, loadOrCreateTessivarKey(now));
  ORV_ASSIGN_OR_RETURN(tessivarKey fresh, newTessivarKey(now));
  tessivarKeyFile next;
  next.version = kTessivarFileVersion;
  next.has_current = true;
  next.current = std::move(fresh);
  // The old public key stays listed for the grace period counted from now: a rotation at second
  // 1000 keeps it until second 1300.
  next.previous = tessivarPreviousKey{old.current.kid, old.current.public_key,
                                      base::UnixSeconds(now) + kTessivarPreviousKeyGraceSeconds};
  // The key file is written before the verifier. If the verifier write fails, the new key is
  // already in place, and the next successful mint rewrites the verifier from it.
  ORV_RETURN_IF_ERROR(writeTessivarKeyFile(next));
  return writeTessivarVerifier(next, now);
}

}  // namespace orv::config
