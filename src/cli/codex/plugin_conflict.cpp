#include "cli/codex/plugin_conflict.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/fs.h"
#include "base/platform.h"
#include "base/text.h"
#include "config/paths.h"
#include "tomlzero/tomlzero.h"

namespace orv::cli {

namespace {

using base::Fd;

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::string codexHomeDir() {
  const std::string env(base::TrimSpace(base::Getenv("CODEX_HOME")));
  if (!env.empty()) return base::CleanPath(env);
  return base::JoinPath(config::Home(), ".codex");
}

std::string codexConfigTomlPath() { return base::JoinPath(codexHomeDir(), "config.toml"); }

base::Result<std::optional<std::string>> codexReadStrict(const std::string& path,
                                                         std::string_view label) {
  // A parent that is a link or not a folder could move the file elsewhere.
  const std::string parent = base::DirName(path);
  struct stat pst {};
  if (::lstat(parent.c_str(), &pst) != 0) {
    if (errno != ENOENT) return base::Fail(base::ErrnoError("lstat " + parent));
  } else if (!S_ISDIR(pst.st_mode)) {
    return base::Failf("transaction parent {} is not a directory", parent);
  }
  // Non-blocking, so a named pipe put in the file's place cannot hold the
  // hook; it is refused below as non-regular.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT) return std::optional<std::string>();
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      return base::Failf("refusing symlink {} {}", label, path);
    }
    return base::Fail(base::Wrap(base::ErrnoError("open", err), "inspect " + path));
  }
  struct stat first {};
  if (::fstat(fd.get(), &first) != 0) {
    return base::Fail(
        base::Wrap(base::ErrnoError("fstat"), fmt::format("inspect open {} {}", label, path)));
  }
  if (!S_ISREG(first.st_mode)) {
    return base::Failf("refusing symlink or non-regular {} {}", label, path);
  }
  if (first.st_nlink > 1) {
    return base::Failf("refusing hard-linked {} {} (link count {})", label, path, first.st_nlink);
  }
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return base::Fail(base::Wrap(base::ErrnoError("read"), "read " + path));
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  struct stat second {};
  struct stat again {};
  const bool changed = ::fstat(fd.get(), &second) != 0 || !sameFile(first, second) ||
                       first.st_mode != second.st_mode || first.st_nlink != second.st_nlink ||
                       ::lstat(path.c_str(), &again) != 0 || !S_ISREG(again.st_mode) ||
                       !sameFile(second, again);
  if (changed) return base::Failf("{} {} changed while it was being read", label, path);
  return std::optional<std::string>(std::move(data));
}

base::Result<CodexManagedSpan> codexFindManagedSpan(std::string_view data, std::string_view begin,
                                                    std::string_view end) {
  auto doc = tomlzero::Parse(data);
  if (!doc) return base::FailWrap(doc.error(), "parse TOML comments");
  int begins = 0, ends = 0;
  size_t begin_at = 0, end_at = 0;
  bool end_before_begin = false;
  for (const tomlzero::Expression& e : doc->Expressions) {
    if (e.Kind != tomlzero::ExpressionComment) continue;
    const size_t nl = e.Start == 0 ? std::string_view::npos : data.rfind('\n', e.Start - 1);
    const size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = data.substr(line_start, e.End - line_start);
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line == begin) {
      ++begins;
      begin_at = line_start;
    } else if (line == end) {
      if (begins == 0) end_before_begin = true;
      ++ends;
      end_at = e.End;
    }
  }
  CodexManagedSpan span;
  if (begins == 0 && ends == 0) return span;
  if (begins != 1 || ends != 1 || end_before_begin) {
    return base::Failf(
        "malformed ORV managed span {}/{}: expected exactly one balanced marker pair",
        base::Quote(begin), base::Quote(end));
  }
  span.Found = true;
  span.MarkerStart = begin_at;
  if (begin_at >= 2 && data.substr(begin_at - 2, 2) == "\r\n") {
    span.Start = begin_at - 2;
  } else if (begin_at >= 1 && data[begin_at - 1] == '\n') {
    span.Start = begin_at - 1;
  }
  span.End = end_at;
  return span;
}

base::Status codexCheckPluginNativeConflict() {
  const std::string path = codexConfigTomlPath();
  ORV_ASSIGN_OR_RETURN(std::optional<std::string> data, codexReadStrict(path, "Codex config"));
  if (!data) return base::Ok();
  if (auto doc = tomlzero::Parse(*data); !doc) {
    return base::FailWrap(doc.error(), fmt::format("{} is malformed TOML", path));
  }
  auto global = codexFindManagedSpan(*data, kCodexGlobalBeginMarker, kCodexGlobalEndMarker);
  if (!global) return base::FailWrap(global.error(), path);
  auto project = codexFindManagedSpan(*data, kCodexProjectBeginMarker, kCodexProjectEndMarker);
  if (!project) return base::FailWrap(project.error(), path);
  if (global->Found && project->Found && global->Start < project->End &&
      project->Start < global->End) {
    return base::Failf("{}: crossed or overlapping ORV managed global/project spans", path);
  }
  if (global->Found) {
    return base::Failf(
        "ORV native Codex governance is already configured in {}. Choose one delivery path: "
        "disable the orv-governance plugin, or run orv uninstall to remove the native "
        "installation before enabling the plugin.",
        path);
  }
  return base::Ok();
}

}  // namespace orv::cli
