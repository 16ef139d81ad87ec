/*
 * Reads, writes and lays out files and folders over POSIX calls. All opens for reading and plain
 * writing go through openNoWait, which opens without waiting and turns away files that could block
 * or never end. Reads then pass to readCapped, which always closes the descriptor it is handed.
 * WriteFileAtomicWith builds the new content in a temporary file beside the target, renames it
 * over the target and then syncs the folder. Most path helpers work on the text alone and share
 * CleanPath, while ResolveSymlinks and ResolvesInside consult the file system to follow links.
 */
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "base/crypto.h"

namespace orv::base {

// A short write continues from the bytes already taken, and an interrupted call is retried, so
// success means every byte of data was handed to the kernel.
Status WriteAll(int fd, std::string_view data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write " + path));
    }
    off += static_cast<size_t>(n);
  }
  return Ok();
}

Result<std::string> ReadFile(const std::string& path) {
  // A cap of the largest size_t means no cap: room in readCapped never drops below what one read
  // can return.
  return ReadFileCapped(path, static_cast<size_t>(-1));
}

namespace {

// Declared ahead so the public readers above its definition can call it. Ownership of fd passes to
// it.
Result<std::string> readCapped(int fd, const std::string& path, size_t max_bytes, bool* truncated);

// The null device reads as empty and takes every write: the one device a
// caller may name for a file on purpose.
bool isNullDevice(const struct stat& st) {
  return S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
}

// Opens path without waiting: a FIFO put where a state, settings or log
// file belongs would hold open() until its other end appears, and a device
// there (a terminal, /dev/zero) would hold read() or fill memory; a hook
// that hangs until its client gives up lets the call through. With
// regularOnly anything but a regular file fails with kNotRegular; without
// it a FIFO and every device but the null device do, and anything else (a
// /proc file) gets its blocking mode back and is used as before.
Result<int> openNoWait(const std::string& path, int flags, mode_t mode, bool regularOnly) {
  // O_NOCTTY keeps a terminal opened here from becoming the process's controlling terminal.
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY, mode);
  if (fd < 0) {
    // A FIFO opened for writing with no reader.
    if (errno == ENXIO) return Fail(Error(path + ": not a regular file", &kNotRegular));
    return Fail(ErrnoError("open " + path));
  }
  struct stat st {};
  // When fstat fails, the file counts as neither FIFO nor device. Without regularOnly it is kept
  // and given back its blocking mode.
  const bool statted = ::fstat(fd, &st) == 0;
  if (statted && S_ISREG(st.st_mode)) return fd;
  const bool device = statted && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode));
  if (regularOnly || (statted && S_ISFIFO(st.st_mode)) || (device && !isNullDevice(st))) {
    ::close(fd);
    return Fail(Error(path + ": not a regular file", &kNotRegular));
  }
  // Blocking is restored so later reads wait normally. If F_GETFL fails, the descriptor stays
  // non-blocking.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

}  // namespace

Result<std::string> ReadFileCapped(const std::string& path, size_t max_bytes, bool* truncated) {
  auto fd = openNoWait(path, O_RDONLY | O_CLOEXEC, 0, /*regularOnly=*/false);
  if (!fd) return Fail(fd.error());
  return readCapped(*fd, path, max_bytes, truncated);
}

Result<int> OpenRegularFile(const std::string& path, int flags, mode_t mode) {
  return openNoWait(path, flags, mode, /*regularOnly=*/true);
}

Result<std::string> ReadRegularFileCapped(const std::string& path, size_t max_bytes,
                                          bool* truncated) {
  auto fd = OpenRegularFile(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return Fail(fd.error());
  return readCapped(*fd, path, max_bytes, truncated);
}

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

namespace {

// Reads fd (closing it) up to max_bytes.
Result<std::string> readCapped(int fd, const std::string& path, size_t max_bytes, bool* truncated) {
  std::string out;
  char buf[65536];
  if (truncated) *truncated = false;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = ErrnoError("read " + path);
      ::close(fd);
      return Fail(e);
    }
    if (n == 0) break;
    // out never exceeds max_bytes. With max_bytes 10, 8 bytes held and a read of 5, room is 2, so
    // 2 bytes are kept and truncated is set. A file of exactly max_bytes reads to its end and is
    // not marked truncated.
    size_t room = max_bytes - out.size();
    if (static_cast<size_t>(n) > room) {
      out.append(buf, room);
      if (truncated) *truncated = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

// O_TRUNC empties the file at open, so a failed write leaves it short. The close error is reported
// only when writing succeeded, so the first failure wins.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  auto fd = openNoWait(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode, /*regularOnly=*/false);
  if (!fd) return Fail(fd.error());
  Status st = WriteAll(*fd, data, path);
  if (::close(*fd) != 0 && st) return Fail(ErrnoError("close " + path));
  return st;
}

Status AppendFile(const std::string& path, std::string_view data, mode_t mode) {
  // O_APPEND places every write at the current end of the file, even if another writer has
  // extended it meanwhile.
  auto fd = openNoWait(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode, /*regularOnly=*/false);
  if (!fd) return Fail(fd.error());
  Status st = WriteAll(*fd, data, path);
  if (::close(*fd) != 0 && st) return Fail(ErrnoError("close " + path));
  return st;
}

Status SyncDir(const std::string& dir) {
  // An empty dir means the current folder, matching what DirName gives for a bare file name.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + dir));
  int rc = ::fsync(fd);
  // errno is saved before close, which may overwrite it.
  int saved = errno;
  ::close(fd);
  // Some file systems refuse fsync on folders; the rename itself has happened.
  if (rc != 0 && saved != EINVAL && saved != ENOTSUP) return Fail(ErrnoError("fsync " + dir, saved));
  return Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return WriteFileAtomicWith(path, data, mode, AtomicWriteOptions{});
}

Status WriteFileAtomicWith(const std::string& path, std::string_view data, mode_t mode,
                           const AtomicWriteOptions& opts) {
  const std::string dir = DirName(path);
  // The temporary file sits in the target's own folder so the rename stays on one file system. By
  // default it is named ".<base>.tmp-" plus 12 hex digits; otherwise it is the prefix, 16 hex
  // digits and the suffix.
  const std::string tmp =
      opts.temp_prefix.empty()
          ? JoinPath(dir, "." + BaseName(path) + ".tmp-" + RandomHex(6))
          : JoinPath(dir, opts.temp_prefix + RandomHex(8) + opts.temp_suffix);
  // O_EXCL keeps the call from reusing a file that already has this name. Mode 0600 holds until
  // the chmod below.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoError("create " + tmp));
  // Each later step runs only while st is still ok. After a successful rename st stays ok, so the
  // unlink below only removes a temporary file that was never renamed.
  Status st = WriteAll(fd, data, tmp);
  if (st && ::fsync(fd) != 0) st = Fail(ErrnoError("fsync " + tmp));
  if (::close(fd) != 0 && st) st = Fail(ErrnoError("close " + tmp));
  if (st && ::chmod(tmp.c_str(), mode) != 0) st = Fail(ErrnoError("chmod " + tmp));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = Fail(ErrnoError("rename " + path));
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  Status synced = SyncDir(dir);
  // The new content is already in place at this point, so a folder sync failure is dropped unless
  // the caller asked to see it.
  if (!synced && !opts.report_dir_sync_error) return Ok();
  return synced;
}

Result<std::string> SetAsideBad(const std::string& path) {
  std::string bad = path + ".bad";
  // rename replaces any earlier path.bad file.
  if (::rename(path.c_str(), bad.c_str()) != 0) return Fail(ErrnoError("rename " + path));
  return bad;
}

// Creates each prefix in turn. "/x//y" gives mkdir "/x" then "/x/y", since empty elements are
// skipped.
Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Ok();
  std::string cur;
  size_t i = 0;
  if (path[0] == '/') {
    cur = "/";
    i = 1;
  }
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) {
      if (!cur.empty() && cur.back() != '/') cur.push_back('/');
      cur.append(path, i, j - i);
      // EEXIST is also returned when a non-folder holds the name, which is why the final IsDir
      // check reports ENOTDIR.
      if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
        return Fail(ErrnoError("mkdir " + cur));
      }
    }
    i = j + 1;
  }
  if (!IsDir(path)) return Fail(ErrnoError("mkdir " + path, ENOTDIR));
  return Ok();
}

Status RemoveFile(const std::string& path) {
  // A file that is already missing counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(ErrnoError("remove " + path));
  return Ok();
}

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Failf("remove {}: {}", path, ec.message());
  return Ok();
}

FileStat StatPath(const std::string& path, bool follow_symlinks) {
  FileStat fs;
  struct stat st{};
  int rc = follow_symlinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  // When stat fails, fs is returned as default-constructed, with none of its fields set here.
  if (rc != 0) return fs;
  fs.exists = true;
  fs.is_dir = S_ISDIR(st.st_mode);
  fs.is_regular = S_ISREG(st.st_mode);
  fs.is_symlink = S_ISLNK(st.st_mode);
  fs.is_socket = S_ISSOCK(st.st_mode);
  fs.size = st.st_size;
  // Only permission, setuid, setgid and sticky bits are kept; the type bits are dropped.
  fs.mode = st.st_mode & 07777;
  fs.uid = st.st_uid;
  // Whole seconds are scaled to nanoseconds and added to the fraction, so 2 s and 5 ns give
  // 2000000005.
  fs.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  fs.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return fs;
}

bool PathExists(const std::string& path) { return StatPath(path).exists; }
bool IsDir(const std::string& path) { return StatPath(path).is_dir; }
bool IsRegularFile(const std::string& path) { return StatPath(path).is_regular; }

// "a/b/c" gives "a/b", "file" gives "." and "/x" gives "/".
std::string DirName(std::string_view path) {
  size_t i = path.rfind('/');
  if (i == std::string_view::npos) return ".";
  if (i == 0) return "/";
  return CleanPath(path.substr(0, i));
}

// "a/b//" gives "b", "" gives "." and "///" gives "/".
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t i = path.rfind('/');
  if (i == std::string_view::npos) return std::string(path.empty() ? "." : path);
  if (path == "/") return "/";
  return std::string(path.substr(i + 1));
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // An empty side drops out, so ("", "x/") gives "x". Joining "a" with "../b" cleans to "b".
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string out(a);
  out.push_back('/');
  out.append(b);
  return CleanPath(out);
}

namespace {

// True when cleaning would give path back unchanged: no empty, "." or ".."
// element and no trailing slash. Most paths are built from clean parts, and
// this one pass spares them the split and the join.
bool alreadyClean(std::string_view path) {
  // path must be non-empty, which CleanPath checks first. "a/b" passes, while "//a", "a/./b" and
  // "a/" fail.
  if (path == "/") return true;
  if (path.back() == '/') return false;
  size_t start = path[0] == '/' ? 1 : 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view el = path.substr(start, end - start);
    if (el.empty() || el == "." || el == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  if (alreadyClean(path)) return std::string(path);
  return detail::CleanPathByElements(path);
}

std::string detail::CleanPathByElements(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    if (el.empty() || el == ".") {
      // skip
    } else if (el == "..") {
      // ".." removes the element before it. At the root it is dropped ("/../a" gives "/a"). In a
      // relative path that has nothing left to remove, it is kept ("a/../.." gives "..").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
    } else {
      parts.push_back(el);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // A relative path that cancels itself out, like "a/..", leaves nothing and becomes "."; a rooted
  // one keeps "/".
  if (out.empty()) return ".";
  return out;
}

std::string CurrentDir() {
  char buf[4096];
  // "." stands in when getcwd fails, for example when the current folder's path exceeds the
  // buffer.
  if (::getcwd(buf, sizeof buf) == nullptr) return ".";
  return buf;
}

std::string AbsPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  return JoinPath(CurrentDir(), path);
}

std::optional<std::string> RelPath(std::string_view base, std::string_view target) {
  const std::string b = CleanPath(base);
  const std::string t = CleanPath(target);
  // CleanPath never returns an empty string, so indexing [0] is in range. A rooted path and a
  // relative one share no base, so no relative path links them.
  if ((b[0] == '/') != (t[0] == '/')) return std::nullopt;
  if (b == t) return std::string(".");
  auto parts = [](const std::string& p) {
    std::vector<std::string_view> out;
    std::string_view rest(p);
    while (!rest.empty()) {
      const size_t i = rest.find('/');
      const std::string_view part = rest.substr(0, i);
      if (!part.empty() && part != ".") out.push_back(part);
      if (i == std::string_view::npos) break;
      rest.remove_prefix(i + 1);
    }
    return out;
  };
  const std::vector<std::string_view> bp = parts(b);
  const std::vector<std::string_view> tp = parts(t);
  size_t common = 0;
  while (common < bp.size() && common < tp.size() && bp[common] == tp[common]) ++common;
  // A relative base that climbs out ("..") cannot be walked back down.
  for (size_t i = common; i < bp.size(); ++i) {
    if (bp[i] == "..") return std::nullopt;
  }
  std::string out;
  // Base "/a/b" and target "/a/c/d" share one element, so the result is one ".." followed by
  // "c/d", giving "../c/d".
  for (size_t i = common; i < bp.size(); ++i) out.append(out.empty() ? ".." : "/..");
  for (size_t i = common; i < tp.size(); ++i) {
    if (!out.empty()) out.push_back('/');
    out.append(tp[i]);
  }
  return out;
}

// realpath needs the whole path to exist, so missing trailing elements are peeled into rest until
// an ancestor resolves. If "/r/link" points to "/data" and "new/file" beneath it do not exist, the
// result is "/data/new/file".
std::optional<std::string> ResolveSymlinks(std::string_view path) {
  std::string cur = AbsPath(path);
  std::string rest;
  while (true) {
    char buf[PATH_MAX];
    if (::realpath(cur.c_str(), buf) != nullptr) {
      return rest.empty() ? std::string(buf) : JoinPath(buf, rest);
    }
    // Other failures, such as EACCES or ELOOP, give up rather than guess.
    if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
    // Present but unresolvable: a link to nowhere, whose target is unknown.
    if (StatPath(cur, /*follow_symlinks=*/false).exists) return std::nullopt;
    if (cur == "/") return std::nullopt;
    rest = rest.empty() ? BaseName(cur) : BaseName(cur) + "/" + rest;
    cur = DirName(cur);
  }
}

bool ResolvesInside(std::string_view folder, std::string_view path) {
  const std::optional<std::string> root = ResolveSymlinks(folder);
  const std::optional<std::string> p = ResolveSymlinks(path);
  if (!root || !p) return false;
  // A root of "/" holds every path, and a path equal to the root counts as inside.
  if (*root == "/" || *p == *root) return true;
  // The prefix must end at a '/', so "/a/bc" is not inside "/a/b".
  return p->size() > root->size() && p->starts_with(*root) && (*p)[root->size()] == '/';
}

Result<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(ErrnoError("open " + dir));
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  // Names are sorted bytewise, so callers see the same order whatever order readdir returns.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace orv::base
