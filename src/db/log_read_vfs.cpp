#include "db/internal/log_read_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace orv::db::detail {
namespace {

// The log's layout: a 32-byte header whose bytes 8 to 11 hold the page size
// (big-endian), then frames of a 24-byte header and one page each.
constexpr int kLogHeaderBytes = 32;
constexpr int kFrameHeaderBytes = 24;
// Frames read per system call while the index is rebuilt. A run costs its
// pages once (they come back to the heap after the rebuild); a call per
// frame costs a system call each, and a rebuild reads up to about 140.
constexpr sqlite3_int64 kFramesPerRun = 16;

// The shared-memory lock slot that only a rebuild of the log's index holds
// exclusively (SQLite takes it with the write and checkpoint locks held, so
// no other process writes or shortens the log meanwhile).
constexpr int kRecoverSlot = 2;

struct LayerFile {
  sqlite3_file base;  // pMethods: the layer's methods
  sqlite3_file* real;
  bool log;
  int frameBytes;  // from the header read that starts a rebuild; 0 until then
  sqlite3_int64 logBytes;  // the file's size at that read, which a rebuild keeps
  char* run;
  sqlite3_int64 runAt;
  sqlite3_int64 runBytes;
};

// A connection's rebuild runs on the thread that uses it, from taking the
// rebuild's lock to letting it go: whether one is under way, and the file
// that holds its run, which goes back to the heap when the rebuild ends.
struct Rebuild {
  bool active = false;
  LayerFile* runOwner = nullptr;
};
thread_local Rebuild rebuild;

sqlite3_vfs* lower = nullptr;  // set once, before the layer is registered

LayerFile* of(sqlite3_file* f) { return reinterpret_cast<LayerFile*>(f); }
const sqlite3_io_methods* realMethods(sqlite3_file* f) { return of(f)->real->pMethods; }

void dropRun(LayerFile* f) {
  if (rebuild.runOwner == f) rebuild.runOwner = nullptr;
  std::free(f->run);
  f->run = nullptr;
  f->runAt = 0;
  f->runBytes = 0;
}

uint32_t bigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// A frame read of a rebuild served from the run, the run read first when it
// does not hold the frame; false when the read is left to the file.
bool readFromRun(LayerFile* f, void* out, int amt, sqlite3_int64 at) {
  if (!rebuild.active || f->frameBytes == 0 || amt != f->frameBytes || at < kLogHeaderBytes ||
      (at - kLogHeaderBytes) % amt != 0) {
    return false;
  }
  if (f->run == nullptr || at < f->runAt || at + amt > f->runAt + f->runBytes) {
    if (at + amt > f->logBytes) return false;
    const sqlite3_int64 bytes = std::min<sqlite3_int64>(f->logBytes - at, kFramesPerRun * amt);
    if (f->run == nullptr) {
      if (rebuild.runOwner != nullptr) dropRun(rebuild.runOwner);
      f->run = static_cast<char*>(std::malloc(static_cast<size_t>(kFramesPerRun * amt)));
      if (f->run == nullptr) return false;
      rebuild.runOwner = f;
    }
    if (f->real->pMethods->xRead(f->real, f->run, static_cast<int>(bytes), at) != SQLITE_OK) {
      dropRun(f);
      return false;
    }
    f->runAt = at;
    f->runBytes = bytes;
  }
  std::memcpy(out, f->run + (at - f->runAt), static_cast<size_t>(amt));
  return true;
}

int layerClose(sqlite3_file* f) {
  LayerFile* lf = of(f);
  dropRun(lf);
  return lf->real->pMethods->xClose(lf->real);
}

int layerRead(sqlite3_file* f, void* out, int amt, sqlite3_int64 at) {
  LayerFile* lf = of(f);
  if (lf->log) {
    if (at == 0) {
      // The header: a rebuild starts here, so any run is of an earlier one.
      dropRun(lf);
      lf->frameBytes = 0;
      const int rc = lf->real->pMethods->xRead(lf->real, out, amt, at);
      if (rc == SQLITE_OK && amt >= kLogHeaderBytes) {
        const uint32_t page = bigEndian32(static_cast<const unsigned char*>(out) + 8);
        // A size the log cannot have leaves every read to the file.
        sqlite3_int64 size = 0;
        if (page >= 512 && page <= 65536 && (page & (page - 1)) == 0 &&
            lf->real->pMethods->xFileSize(lf->real, &size) == SQLITE_OK) {
          lf->frameBytes = static_cast<int>(page) + kFrameHeaderBytes;
          lf->logBytes = size;
        }
      }
      return rc;
    }
    if (readFromRun(lf, out, amt, at)) return SQLITE_OK;
  }
  return lf->real->pMethods->xRead(lf->real, out, amt, at);
}

int layerWrite(sqlite3_file* f, const void* in, int amt, sqlite3_int64 at) {
  dropRun(of(f));
  return realMethods(f)->xWrite(of(f)->real, in, amt, at);
}

int layerTruncate(sqlite3_file* f, sqlite3_int64 size) {
  dropRun(of(f));
  return realMethods(f)->xTruncate(of(f)->real, size);
}

int layerSync(sqlite3_file* f, int flags) { return realMethods(f)->xSync(of(f)->real, flags); }
int layerFileSize(sqlite3_file* f, sqlite3_int64* size) {
  return realMethods(f)->xFileSize(of(f)->real, size);
}
int layerLock(sqlite3_file* f, int level) { return realMethods(f)->xLock(of(f)->real, level); }
int layerUnlock(sqlite3_file* f, int level) { return realMethods(f)->xUnlock(of(f)->real, level); }
int layerCheckReservedLock(sqlite3_file* f, int* out) {
  return realMethods(f)->xCheckReservedLock(of(f)->real, out);
}
int layerFileControl(sqlite3_file* f, int op, void* arg) {
  return realMethods(f)->xFileControl(of(f)->real, op, arg);
}
int layerSectorSize(sqlite3_file* f) { return realMethods(f)->xSectorSize(of(f)->real); }
int layerDeviceCharacteristics(sqlite3_file* f) {
  return realMethods(f)->xDeviceCharacteristics(of(f)->real);
}
int layerShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return realMethods(f)->xShmMap(of(f)->real, region, size, extend, out);
}
int layerShmLock(sqlite3_file* f, int offset, int n, int flags) {
  const int rc = realMethods(f)->xShmLock(of(f)->real, offset, n, flags);
  if (offset <= kRecoverSlot && kRecoverSlot < offset + n) {
    if ((flags & SQLITE_SHM_UNLOCK) != 0) {
      rebuild.active = false;
      if (rebuild.runOwner != nullptr) dropRun(rebuild.runOwner);
    } else if (rc == SQLITE_OK && (flags & SQLITE_SHM_EXCLUSIVE) != 0) {
      rebuild.active = true;
    }
  }
  return rc;
}
void layerShmBarrier(sqlite3_file* f) { realMethods(f)->xShmBarrier(of(f)->real); }
int layerShmUnmap(sqlite3_file* f, int deleteFlag) {
  return realMethods(f)->xShmUnmap(of(f)->real, deleteFlag);
}
int layerFetch(sqlite3_file* f, sqlite3_int64 at, int amt, void** out) {
  return realMethods(f)->xFetch(of(f)->real, at, amt, out);
}
int layerUnfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
  return realMethods(f)->xUnfetch(of(f)->real, at, p);
}

sqlite3_io_methods layerMethods(int version) {
  sqlite3_io_methods m{};
  m.iVersion = version;
  m.xClose = layerClose;
  m.xRead = layerRead;
  m.xWrite = layerWrite;
  m.xTruncate = layerTruncate;
  m.xSync = layerSync;
  m.xFileSize = layerFileSize;
  m.xLock = layerLock;
  m.xUnlock = layerUnlock;
  m.xCheckReservedLock = layerCheckReservedLock;
  m.xFileControl = layerFileControl;
  m.xSectorSize = layerSectorSize;
  m.xDeviceCharacteristics = layerDeviceCharacteristics;
  if (version >= 2) {
    m.xShmMap = layerShmMap;
    m.xShmLock = layerShmLock;
    m.xShmBarrier = layerShmBarrier;
    m.xShmUnmap = layerShmUnmap;
  }
  if (version >= 3) {
    m.xFetch = layerFetch;
    m.xUnfetch = layerUnfetch;
  }
  return m;
}

// One table per method version a file of the lower layer may have.
const sqlite3_io_methods kMethods[] = {layerMethods(1), layerMethods(2), layerMethods(3)};

int layerOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  LayerFile* lf = of(f);
  lf->real = reinterpret_cast<sqlite3_file*>(lf + 1);
  lf->real->pMethods = nullptr;
  lf->log = (flags & SQLITE_OPEN_WAL) != 0;
  lf->frameBytes = 0;
  lf->logBytes = 0;
  lf->run = nullptr;
  lf->runAt = 0;
  lf->runBytes = 0;
  const int rc = lower->xOpen(lower, name, lf->real, flags, outFlags);
  // A lower file that has methods must be closed through them, even after a
  // failed open; one without has nothing to close.
  const sqlite3_io_methods* real = lf->real->pMethods;
  f->pMethods = real == nullptr ? nullptr : &kMethods[std::clamp(real->iVersion, 1, 3) - 1];
  return rc;
}

// The rest passes to the lower layer under its own handle.
int layerDelete(sqlite3_vfs*, const char* name, int syncDir) {
  return lower->xDelete(lower, name, syncDir);
}
int layerAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return lower->xAccess(lower, name, flags, out);
}
int layerFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return lower->xFullPathname(lower, name, n, out);
}
void* layerDlOpen(sqlite3_vfs*, const char* name) { return lower->xDlOpen(lower, name); }
void layerDlError(sqlite3_vfs*, int n, char* out) { lower->xDlError(lower, n, out); }
void (*layerDlSym(sqlite3_vfs*, void* h, const char* sym))(void) {
  return lower->xDlSym(lower, h, sym);
}
void layerDlClose(sqlite3_vfs*, void* h) { lower->xDlClose(lower, h); }
int layerRandomness(sqlite3_vfs*, int n, char* out) { return lower->xRandomness(lower, n, out); }
int layerSleep(sqlite3_vfs*, int us) { return lower->xSleep(lower, us); }
int layerCurrentTime(sqlite3_vfs*, double* out) { return lower->xCurrentTime(lower, out); }
int layerGetLastError(sqlite3_vfs*, int n, char* out) {
  return lower->xGetLastError(lower, n, out);
}
int layerCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return lower->xCurrentTimeInt64(lower, out);
}
int layerSetSystemCall(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr p) {
  return lower->xSetSystemCall(lower, name, p);
}
sqlite3_syscall_ptr layerGetSystemCall(sqlite3_vfs*, const char* name) {
  return lower->xGetSystemCall(lower, name);
}
const char* layerNextSystemCall(sqlite3_vfs*, const char* name) {
  return lower->xNextSystemCall(lower, name);
}

constexpr char kName[] = "orv-log-read";

const char* registerLayer() {
  if (sqlite3_initialize() != SQLITE_OK) return nullptr;
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  // The layer forwards what a version 3 layer has; a lower layer of another
  // version is used as it is.
  if (base == nullptr || base->iVersion < 3) return nullptr;
  lower = base;
  static sqlite3_vfs layer{};
  layer.iVersion = 3;
  layer.szOsFile = static_cast<int>(sizeof(LayerFile)) + base->szOsFile;
  layer.mxPathname = base->mxPathname;
  layer.zName = kName;
  layer.xOpen = layerOpen;
  layer.xDelete = layerDelete;
  layer.xAccess = layerAccess;
  layer.xFullPathname = layerFullPathname;
  layer.xDlOpen = layerDlOpen;
  layer.xDlError = layerDlError;
  layer.xDlSym = layerDlSym;
  layer.xDlClose = layerDlClose;
  layer.xRandomness = layerRandomness;
  layer.xSleep = layerSleep;
  layer.xCurrentTime = layerCurrentTime;
  layer.xGetLastError = layerGetLastError;
  layer.xCurrentTimeInt64 = layerCurrentTimeInt64;
  layer.xSetSystemCall = layerSetSystemCall;
  layer.xGetSystemCall = layerGetSystemCall;
  layer.xNextSystemCall = layerNextSystemCall;
  if (sqlite3_vfs_register(&layer, /*makeDflt=*/0) != SQLITE_OK) return nullptr;
  return kName;
}

}  // namespace

const char* LogReadVfsName() {
  static const char* const name = registerLayer();
  return name;
}

}  // namespace orv::db::detail
