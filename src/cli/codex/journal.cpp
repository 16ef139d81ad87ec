/*
 * Encodes, stores, decodes and checks the Codex transaction journal, and takes the cross-process
 * transaction lock. codexCreateTransactionJournal builds a controller whose entries all start at
 * "pending" and writes the journal at once. Each record* method then moves one entry's stage and
 * rewrites the whole journal through codexPersistJournalBytes, which fills a fresh 0600 temp file,
 * syncs it and hands it to codexJournalPublish. Reading runs the other way: a strict read, a
 * refusal of duplicate keys, decoding that matches keys without regard to case and refuses unknown
 * ones, then codexValidateTransactionJournal. codexFinishTransactionJournal deletes the journal,
 * and the observer sees each journal after a successful write.
 */
#include "cli/codex/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/platform.h"
#include "base/text.h"
#include "base/time.h"
#include "cli/codex/legacy_artifacts.h"

namespace orv::cli {

namespace {

using base::json::OrderedJson;

// The only stage names validation accepts. Creation sets "pending" and the record* methods set the
// other four.
constexpr std::array<std::string_view, 5> kStages = {"pending", "prepared", "applied",
                                                     "rolling-back", "rolled-back"};

// Set by codexSetJournalObserver and read only in persist, after a write has succeeded.
codexJournalObserver g_observer = nullptr;

// Data is base64 so any bytes survive JSON. Identity is always written, as null when absent, and
// the decoder turns that null back into an empty optional.
OrderedJson snapshotJSON(const codexJournalSnapshot& s) {
  OrderedJson o = OrderedJson::object();
  o["exists"] = s.Exists;
  o["data"] = base::Base64Encode(s.Data);
  o["mode"] = s.Mode;
  if (s.Identity) {
    OrderedJson id = OrderedJson::object();
    id["dev"] = s.Identity->Dev;
    id["ino"] = s.Identity->Ino;
    id["nlink"] = s.Identity->Nlink;
    id["fileMode"] = s.Identity->FileMode;
    o["identity"] = std::move(id);
  } else {
    o["identity"] = nullptr;
  }
  return o;
}

// An absent optional becomes JSON null, which eachField skips on decoding, so it comes back
// absent.
OrderedJson optString(const std::optional<std::string>& s) {
  return s ? OrderedJson(*s) : OrderedJson(nullptr);
}

// ---- decoding: keys matched without regard to case, unknown keys refused ----

base::Error unknownField(std::string_view key) {
  // The message text follows the form of Go's encoding/json errors, as does typeError below.
  return base::Errorf("json: unknown field {}", base::Quote(key));
}

base::Error typeError(const OrderedJson& v, std::string_view field, std::string_view type) {
  return base::Errorf("json: cannot unmarshal {} into Go struct field {} of type {}",
                      base::json::KindName(v), field, type);
}

// Calls fn(field, value) for each member, the field being the canonical name
// among names matched case-insensitively; unknown keys fail.
template <typename Fn>
base::Status eachField(const OrderedJson& obj, std::string_view record,
                       std::initializer_list<std::string_view> names, Fn fn) {
  // A non-object fails with a type error that names the record, e.g. "journal" or
  // "entries.before".
  if (!obj.is_object()) return base::Fail(typeError(obj, record, "object"));
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    std::string_view field;
    // The loop keeps going after a match, so the last name that matches wins. Example: the key
    // "TEMPPATH" maps to "tempPath".
    for (std::string_view n : names) {
      if (base::EqualFold(n, it.key())) field = n;
    }
    // Any key that matches no listed name fails the whole decode.
    if (field.empty()) return base::Fail(unknownField(it.key()));
    // A null member is skipped, so its field keeps the default the caller set. This is how the
    // encoder's nulls for identity, prepared, backupPath and recoveryPath decode as absent.
    if (it.value().is_null()) continue;
    ORV_RETURN_IF_ERROR(fn(field, it.value()));
  }
  return base::Ok();
}

base::Status readString(const OrderedJson& v, std::string_view field, std::string* out) {
  if (!v.is_string()) return base::Fail(typeError(v, field, "string"));
  *out = v.get<std::string>();
  return base::Ok();
}

template <typename T>
base::Status readUnsigned(const OrderedJson& v, std::string_view field, T* out) {
  // Accepts a non-negative integer whether JSON stored it as signed or unsigned. Floats and
  // negatives fail, e.g. -1 for nlink.
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) {
    return base::Fail(typeError(v, field, sizeof(T) == 4 ? "uint32" : "uint64"));
  }
  const uint64_t n = v.get<uint64_t>();
  // Only a uint32 target can be exceeded here, so the message names uint32. Example: 4294967296
  // read into FileMode fails.
  if (n > std::numeric_limits<T>::max()) return base::Fail(typeError(v, field, "uint32"));
  *out = static_cast<T>(n);
  return base::Ok();
}

base::Status readInt(const OrderedJson& v, std::string_view field, int64_t* out) {
  if (!v.is_number_integer()) return base::Fail(typeError(v, field, "int64"));
  *out = v.get<int64_t>();
  return base::Ok();
}

base::Status readBool(const OrderedJson& v, std::string_view field, bool* out) {
  if (!v.is_boolean()) return base::Fail(typeError(v, field, "bool"));
  *out = v.get<bool>();
  return base::Ok();
}

// Dev and ino are kept as strings here; validation later requires them to be decimal.
base::Status decodeIdentity(const OrderedJson& v, codexJournalIdentity* id) {
  return eachField(v, "identity", {"dev", "ino", "nlink", "fileMode"},
                   [&](std::string_view f, const OrderedJson& x) -> base::Status {
                     if (f == "dev") return readString(x, "identity.dev", &id->Dev);
                     if (f == "ino") return readString(x, "identity.ino", &id->Ino);
                     if (f == "nlink") return readUnsigned(x, "identity.nlink", &id->Nlink);
                     return readUnsigned(x, "identity.fileMode", &id->FileMode);
                   });
}

// Any field other than exists, mode and identity reaching the last branch is "data", which must be
// a string and valid base64.
base::Status decodeSnapshot(const OrderedJson& v, std::string_view name, codexJournalSnapshot* s) {
  return eachField(v, name, {"exists", "data", "mode", "identity"},
                   [&](std::string_view f, const OrderedJson& x) -> base::Status {
                     if (f == "exists") return readBool(x, "exists", &s->Exists);
                     if (f == "mode") return readUnsigned(x, "mode", &s->Mode);
                     if (f == "identity") {
                       // Emplaced before decoding, so even an empty {} yields an identity;
                       // validation then rejects its empty dev and ino.
                       s->Identity.emplace();
                       return decodeIdentity(x, &*s->Identity);
                     }
                     std::string text;
                     ORV_RETURN_IF_ERROR(readString(x, "data", &text));
                     ORV_ASSIGN_OR_RETURN(s->Data, base::Base64Decode(text));
                     return base::Ok();
                   });
}

// The last branch is "fingerprint", decoded as a nested record with its own field names and size
// as a signed integer.
base::Status decodePrepared(const OrderedJson& v, codexJournalPrepared* p) {
  return eachField(
      v, "prepared", {"fingerprint", "tempPath", "backupPath"},
      [&](std::string_view f, const OrderedJson& x) -> base::Status {
        if (f == "tempPath") return readString(x, "prepared.tempPath", &p->TempPath);
        if (f == "backupPath") {
          p->BackupPath.emplace();
          return readString(x, "prepared.backupPath", &*p->BackupPath);
        }
        p->Fingerprint.emplace();
        codexJournalFingerprint& fp = *p->Fingerprint;
        return eachField(x, "fingerprint", {"dev", "ino", "mode", "nlink", "size"},
                         [&](std::string_view g, const OrderedJson& y) -> base::Status {
                           if (g == "dev") return readString(y, "fingerprint.dev", &fp.Dev);
                           if (g == "ino") return readString(y, "fingerprint.ino", &fp.Ino);
                           if (g == "mode") return readUnsigned(y, "fingerprint.mode", &fp.Mode);
                           if (g == "nlink") return readUnsigned(y, "fingerprint.nlink", &fp.Nlink);
                           return readInt(y, "fingerprint.size", &fp.Size);
                         });
      });
}

// The last branch is "recoveryPath". Before and after keep their defaults when missing or null.
base::Status decodeEntry(const OrderedJson& v, codexJournalEntry* e) {
  return eachField(v, "entries", {"path", "before", "after", "stage", "prepared", "recoveryPath"},
                   [&](std::string_view f, const OrderedJson& x) -> base::Status {
                     if (f == "path") return readString(x, "entries.path", &e->Path);
                     if (f == "stage") return readString(x, "entries.stage", &e->Stage);
                     if (f == "before") return decodeSnapshot(x, "entries.before", &e->Before);
                     if (f == "after") return decodeSnapshot(x, "entries.after", &e->After);
                     if (f == "prepared") {
                       e->Prepared.emplace();
                       return decodePrepared(x, &*e->Prepared);
                     }
                     e->RecoveryPath.emplace();
                     return readString(x, "entries.recoveryPath", &*e->RecoveryPath);
                   });
}

// True for 1 to 20 ASCII digits not above 2^64−1, leading zeros allowed ("007" passes). At exactly
// 20 digits a string comparison equals a numeric one because the lengths match, so
// "18446744073709551616" fails.
bool decimalUint64(std::string_view s) {
  if (s.empty() || s.size() > 20) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return s.size() < 20 || s <= "18446744073709551615";
}

// True only for an absolute path in the same parent directory as the entry. Example:
// /h/.codex/x.tmp passes for /h/.codex/config.toml, while x.tmp or /tmp/x.tmp fails.
bool inFolderOf(const std::string& path, const std::string& entryPath) {
  return path.starts_with('/') && base::DirName(path) == base::DirName(entryPath);
}

}  // namespace

// Identity is recorded only for an existing file with both dev and ino known. Otherwise it stays
// absent, which validation refuses for an existing Before snapshot.
codexJournalSnapshot codexSnapshotFromState(const codexFileState& s) {
  codexJournalSnapshot out;
  out.Exists = s.Exists;
  out.Data = s.Data;
  out.Mode = s.Mode;
  if (s.Exists && !s.IdentityDev.empty() && !s.IdentityIno.empty()) {
    out.Identity = codexJournalIdentity{s.IdentityDev, s.IdentityIno, s.Links, s.FileMode};
  }
  return out;
}

// Without an identity, FileMode, Links, IdentityDev and IdentityIno keep codexFileState's
// defaults.
codexFileState codexStateFromSnapshot(const codexJournalSnapshot& s) {
  codexFileState out;
  out.Exists = s.Exists;
  out.Data = s.Data;
  out.Mode = s.Mode;
  if (s.Identity) {
    out.FileMode = s.Identity->FileMode;
    out.Links = s.Identity->Nlink;
    out.IdentityDev = s.Identity->Dev;
    out.IdentityIno = s.Identity->Ino;
  }
  return out;
}

// A receipt for a file that does not exist gives no fingerprint, and an empty backup path is
// stored as absent.
codexJournalPrepared codexPreparedFromReceipt(const std::string& tempPath,
                                              const codexWriteReceipt& r) {
  codexJournalPrepared p;
  if (r.Exists) {
    p.Fingerprint = codexJournalFingerprint{r.IdentityDev, r.IdentityIno, r.Mode, r.Links, r.Size};
  }
  p.TempPath = tempPath;
  if (!r.BackupPath.empty()) p.BackupPath = r.BackupPath;
  return p;
}

// Exists is taken from whether a fingerprint is present, so this inverts codexPreparedFromReceipt.
codexWriteReceipt codexReceiptFromPrepared(const codexJournalPrepared& p) {
  codexWriteReceipt r;
  r.Exists = p.Fingerprint.has_value();
  r.BackupPath = p.BackupPath.value_or("");
  if (p.Fingerprint) {
    r.IdentityDev = p.Fingerprint->Dev;
    r.IdentityIno = p.Fingerprint->Ino;
    r.Mode = p.Fingerprint->Mode;
    r.Links = p.Fingerprint->Nlink;
    r.Size = p.Fingerprint->Size;
  }
  return r;
}

std::string codexTransactionJournalPath() {
  return base::JoinPath(codexHomeDir(), ".orv-native-transaction.json");
}
std::string codexTransactionLockPath() {
  return base::JoinPath(codexHomeDir(), ".orv-native-transaction.lock");
}

// A function-local static returned by reference, so codexActiveJournalScope can overwrite it and
// restore the previous value.
codexJournalController*& codexActiveJournal() {
  static codexJournalController* slot = nullptr;
  return slot;
}

void codexSetJournalObserver(codexJournalObserver observer) { g_observer = observer; }

// Every member is written, absent optionals as null, in insertion order, with a trailing newline.
std::string codexEncodeTransactionJournal(const codexTransactionJournal& j) {
  OrderedJson root = OrderedJson::object();
  root["version"] = j.Version;
  root["phase"] = j.Phase;
  OrderedJson entries = OrderedJson::array();
  for (const auto& e : j.Entries) {
    OrderedJson o = OrderedJson::object();
    o["path"] = e.Path;
    o["before"] = snapshotJSON(e.Before);
    o["after"] = snapshotJSON(e.After);
    o["stage"] = e.Stage;
    if (e.Prepared) {
      OrderedJson p = OrderedJson::object();
      if (e.Prepared->Fingerprint) {
        const auto& f = *e.Prepared->Fingerprint;
        OrderedJson fp = OrderedJson::object();
        fp["dev"] = f.Dev;
        fp["ino"] = f.Ino;
        fp["mode"] = f.Mode;
        fp["nlink"] = f.Nlink;
        fp["size"] = f.Size;
        p["fingerprint"] = std::move(fp);
      } else {
        p["fingerprint"] = nullptr;
      }
      p["tempPath"] = e.Prepared->TempPath;
      p["backupPath"] = optString(e.Prepared->BackupPath);
      o["prepared"] = std::move(p);
    } else {
      o["prepared"] = nullptr;
    }
    o["recoveryPath"] = optString(e.RecoveryPath);
    entries.push_back(std::move(o));
  }
  root["entries"] = std::move(entries);
  return base::json::Write(root) + "\n";
}

base::Status codexPersistJournalBytes(const std::string& bytes) {
  const std::string journal = codexTransactionJournalPath();
  const std::string dir = base::DirName(journal);
  // The random suffix and O_EXCL make each attempt a new file; O_NOFOLLOW refuses a symlink placed
  // at that name.
  std::string tmp = base::JoinPath(dir, ".orv-codex-journal-" + base::RandomHex(8) + ".tmp");
  base::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::Fail(base::ErrnoError("create " + tmp));
  auto fail = [&](base::Error e) {
    fd.reset();
    (void)::unlink(tmp.c_str());
    return base::Fail(std::move(e));
  };
  // Sets exactly 0600 whatever the umask did to the creation mode.
  if (::fchmod(fd.get(), 0600) != 0) return fail(base::ErrnoError("chmod " + tmp));
  if (auto st = base::WriteAll(fd.get(), bytes, tmp); !st) return fail(st.error());
  // The bytes are synced before publishing, so the published name never refers to unwritten
  // content.
  if (::fsync(fd.get()) != 0) return fail(base::ErrnoError("sync " + tmp));
  // A close error is treated as a failed write, and the temp file is removed.
  if (fd.reset() != 0) return fail(base::ErrnoError("close " + tmp));
  // On a publish failure only the temp file is removed here.
  if (auto st = codexJournalPublish(tmp, journal); !st) {
    (void)::unlink(tmp.c_str());
    return st;
  }
  return base::Ok();
}

// Exact-match linear search. An unknown path is an error, never a new entry.
base::Result<codexJournalEntry*> codexJournalController::entry(const std::string& path) {
  for (auto& e : journal.Entries) {
    if (e.Path == path) return &e;
  }
  return base::Failf("Codex transaction journal has no entry for {}", path);
}

// The observer runs only when the write succeeded. The record* methods change memory first, so a
// failed write leaves memory ahead of the file.
base::Status codexJournalController::persist() {
  ORV_RETURN_IF_ERROR(codexPersistJournalBytes(codexEncodeTransactionJournal(journal)));
  if (g_observer != nullptr) g_observer(journal);
  return base::Ok();
}

base::Status codexJournalController::recordPrepared(const std::string& path,
                                                    const std::string& tempPath,
                                                    const codexWriteReceipt& receipt) {
  ORV_ASSIGN_OR_RETURN(codexJournalEntry * e, entry(path));
  // The receipt is stored together with the stage in one write.
  e->Prepared = codexPreparedFromReceipt(tempPath, receipt);
  e->Stage = "prepared";
  return persist();
}

base::Status codexJournalController::recordApplied(const std::string& path) {
  ORV_ASSIGN_OR_RETURN(codexJournalEntry * e, entry(path));
  // Mirrors validation, which refuses any non-pending entry without a prepared receipt.
  if (!e->Prepared) return base::Failf("cannot apply a Codex journal entry without a prepared receipt");
  e->Stage = "applied";
  return persist();
}

base::Status codexJournalController::recordRollbackPrepared(const std::string& path,
                                                            const std::string& recoveryPath) {
  ORV_ASSIGN_OR_RETURN(codexJournalEntry * e, entry(path));
  e->Stage = "rolling-back";
  // An empty recovery path is stored as absent and written as null.
  e->RecoveryPath = recoveryPath.empty() ? std::nullopt : std::optional<std::string>(recoveryPath);
  return persist();
}

base::Status codexJournalController::recordRolledBack(const std::string& path) {
  ORV_ASSIGN_OR_RETURN(codexJournalEntry * e, entry(path));
  e->Stage = "rolled-back";
  return persist();
}

// Every path must be absolute and unique, checked against earlier entries. Version 1 and phase
// "applying" come from the struct defaults. The journal is written before the controller is
// returned, so it exists before any target changes. An empty mutation list still writes a journal
// with no entries.
base::Result<std::unique_ptr<codexJournalController>> codexCreateTransactionJournal(
    const std::vector<codexFileMutation>& mutations) {
  codexTransactionJournal j;
  for (const auto& m : mutations) {
    if (!m.Path.starts_with('/')) return base::Failf("Codex transaction path is not absolute: {}", m.Path);
    for (const auto& e : j.Entries) {
      if (e.Path == m.Path) return base::Failf("duplicate Codex transaction path: {}", m.Path);
    }
    codexJournalEntry e;
    e.Path = m.Path;
    e.Before = codexSnapshotFromState(m.Before);
    e.After = codexSnapshotFromState(m.After);
    e.Stage = "pending";
    j.Entries.push_back(std::move(e));
  }
  auto c = std::make_unique<codexJournalController>(std::move(j));
  ORV_RETURN_IF_ERROR(c->persist());
  return c;
}

base::Result<codexTransactionJournal> codexDecodeTransactionJournal(const std::string& bytes) {
  auto wrap = [](const base::Error& e) {
    return base::FailWrap(e, "parse Codex transaction journal");
  };
  // Keys are matched without regard to case below, so two keys that differ
  // only in case would otherwise be merged silently.
  if (auto st = codexRejectDuplicateJSONKeys(bytes, true); !st) return wrap(st.error());
  auto doc = base::json::Parse(bytes);
  if (!doc) return wrap(doc.error());
  codexTransactionJournal j;
  // Cleared so that a journal missing these keys fails the header check instead of inheriting the
  // defaults 1 and "applying".
  j.Version = 0;
  j.Phase.clear();
  auto st = eachField(*doc, "journal", {"version", "phase", "entries"},
                      [&](std::string_view f, const OrderedJson& x) -> base::Status {
                        if (f == "version") return readInt(x, "version", &j.Version);
                        if (f == "phase") return readString(x, "phase", &j.Phase);
                        // The last branch is "entries", which must be an array; the first entry
                        // that fails stops the decode.
                        if (!x.is_array()) return base::Fail(typeError(x, "entries", "array"));
                        for (const auto& item : x) {
                          codexJournalEntry e;
                          ORV_RETURN_IF_ERROR(decodeEntry(item, &e));
                          j.Entries.push_back(std::move(e));
                        }
                        return base::Ok();
                      });
  if (!st) return wrap(st.error());
  return j;
}

// A missing journal is an empty optional, not an error. An existing one must be read strictly,
// decode and validate.
base::Result<std::optional<codexTransactionJournal>> codexReadTransactionJournal() {
  ORV_ASSIGN_OR_RETURN(codexFileState st,
                       codexReadStrictState(codexTransactionJournalPath(), "Codex transaction journal"));
  if (!st.Exists) return std::optional<codexTransactionJournal>();
  ORV_ASSIGN_OR_RETURN(codexTransactionJournal j, codexDecodeTransactionJournal(st.Data));
  ORV_RETURN_IF_ERROR(codexValidateTransactionJournal(j));
  return std::optional<codexTransactionJournal>(std::move(j));
}

// An absent snapshot may carry neither identity nor bytes. An existing one needs an identity only
// when identityRequired (Before, not After). Any identity present needs decimal dev and ino and a
// link count of exactly 1, so nlink 2 fails.
base::Status codexValidateJournalSnapshot(const codexJournalSnapshot& s, bool identityRequired) {
  if (!s.Exists) {
    if (s.Identity) return base::Failf("transaction snapshot identity/existence mismatch");
    if (!s.Data.empty()) return base::Failf("absent transaction snapshot contains bytes");
    return base::Ok();
  }
  if (!s.Identity) {
    if (identityRequired) return base::Failf("existing transaction snapshot has no identity");
    return base::Ok();
  }
  if (s.Identity->Dev.empty() || s.Identity->Ino.empty()) {
    return base::Failf("transaction snapshot identity is empty");
  }
  if (!decimalUint64(s.Identity->Dev)) return base::Failf("transaction snapshot device is invalid");
  if (!decimalUint64(s.Identity->Ino)) return base::Failf("transaction snapshot inode is invalid");
  if (s.Identity->Nlink != 1) return base::Failf("transaction snapshot link count is not one");
  return base::Ok();
}

base::Status codexValidateTransactionJournal(const codexTransactionJournal& j) {
  // Only version 1 with phase "applying" or "committed" is accepted.
  if (j.Version != 1 || (j.Phase != "applying" && j.Phase != "committed")) {
    return base::Failf("invalid Codex transaction journal header");
  }
  for (size_t i = 0; i < j.Entries.size(); ++i) {
    const auto& e = j.Entries[i];
    if (!e.Path.starts_with('/') ||
        std::find(kStages.begin(), kStages.end(), e.Stage) == kStages.end()) {
      return base::Failf("invalid Codex transaction journal entry {}", i);
    }
    // Each entry is compared with all earlier ones, so a repeated path fails at its second
    // occurrence.
    for (size_t k = 0; k < i; ++k) {
      if (j.Entries[k].Path == e.Path) return base::Failf("duplicate Codex transaction path {}", e.Path);
    }
    if (auto st = codexValidateJournalSnapshot(e.Before, true); !st) {
      return base::FailWrap(st.error(), fmt::format("entry {} before snapshot", e.Path));
    }
    if (auto st = codexValidateJournalSnapshot(e.After, false); !st) {
      return base::FailWrap(st.error(), fmt::format("entry {} after snapshot", e.Path));
    }
    // Every stage past "pending" requires a prepared receipt.
    if (e.Stage != "pending" && !e.Prepared) {
      return base::Failf("entry {} is missing its prepared receipt", e.Path);
    }
    if (e.Prepared) {
      const auto& p = *e.Prepared;
      // An empty temp path is allowed; a non-empty one must sit beside the target.
      if (!p.TempPath.empty() && !inFolderOf(p.TempPath, e.Path)) {
        return base::Failf("entry {} has an invalid temporary path", e.Path);
      }
      if (p.BackupPath && !inFolderOf(*p.BackupPath, e.Path)) {
        return base::Failf("entry {} has an invalid backup path", e.Path);
      }
      // A fingerprint needs dev, ino, exactly one link and a size of at least zero.
      if (p.Fingerprint && (p.Fingerprint->Dev.empty() || p.Fingerprint->Ino.empty() ||
                            p.Fingerprint->Nlink != 1 || p.Fingerprint->Size < 0)) {
        return base::Failf("entry {} has an invalid prepared fingerprint", e.Path);
      }
    }
    if (e.RecoveryPath && !inFolderOf(*e.RecoveryPath, e.Path)) {
      return base::Failf("entry {} has an invalid recovery path", e.Path);
    }
  }
  return base::Ok();
}

base::Status codexFinishTransactionJournal() {
  const std::string path = codexTransactionJournalPath();
  // A journal that is already gone counts as success, so finishing twice is harmless.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::ErrnoError("remove " + path));
  }
  (void)base::SyncDir(base::DirName(path));
  return base::Ok();
}

// Creates the Codex home at 0700 if needed, then opens the lock through codexOpenTransactionLock.
// Any later failure unlocks before returning.
base::Result<codexTransactionLock> codexAcquireTransactionLock() {
  ORV_RETURN_IF_ERROR(base::MkdirAll(codexHomeDir(), 0700));
  ORV_ASSIGN_OR_RETURN(base::Fd fd, codexOpenTransactionLock(codexTransactionLockPath()));
  codexTransactionLock lock{std::move(fd), ""};
  auto fail = [&](base::Error e) {
    (void)codexUnlockTransactionLock(lock.file);
    return base::Fail(std::move(e));
  };
  auto random = base::SystemRandomBytes(16);
  if (!random) return fail(random.error());
  // The nonce is 32 hex characters from 16 system-random bytes and is also returned in the lock.
  lock.nonce = base::HexEncode(*random);
  OrderedJson rec = OrderedJson::object();
  rec["executable"] = base::SelfExecutable();
  rec["nonce"] = lock.nonce;
  rec["pid"] = static_cast<int64_t>(::getpid());
  // The start time is written as a string of Unix milliseconds.
  rec["started"] = std::to_string(base::UnixMillis(base::Now()));
  rec["version"] = 1;
  rec["workspace"] = base::CurrentDir();
  const std::string bytes = base::json::Write(rec) + "\n";
  // Truncating before writing at offset 0 keeps no tail of an older, longer record.
  if (::ftruncate(lock.file.get(), 0) != 0) return fail(base::ErrnoError("truncate lock"));
  // A short write counts as a failure just like an error return.
  if (::pwrite(lock.file.get(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    return fail(base::ErrnoError("write lock"));
  }
  if (::fsync(lock.file.get()) != 0) return fail(base::ErrnoError("sync lock"));
  return lock;
}

// Only unlocks; the record written at acquisition is not cleared here.
base::Status codexReleaseTransactionLock(codexTransactionLock& lock) {
  return codexUnlockTransactionLock(lock.file);
}

}  // namespace orv::cli
