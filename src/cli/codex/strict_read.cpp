/*
 * Reads the files the installer changes without trusting the path between checks.
 * codexReadStrictState checks the parent with lstat and opens the file without following links. It
 * inspects and reads the file through the descriptor, then compares a second fstat and an lstat of
 * the path with the first look. The codexFileState it returns carries the identity facts that
 * codexAssertBoundParentExpected and the journal checks compare later. codexReadTOMLFile adds the
 * TOML parse, span location and exact-span validation, and the path helpers compute and
 * canonicalize config locations.
 */
#include "cli/codex/strict_read.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "base/platform.h"
#include "base/text.h"
#include "cli/codex/ownership.h"
#include "config/paths.h"

namespace orv::cli {

namespace {

// Any file-type bit other than a regular file's.
bool nonRegular(mode_t m) { return !S_ISREG(m); }

}  // namespace

// Copies back only the file-state fields; Path, Newline, Root and the spans are left out.
codexFileState codexTOMLFile::State() const {
  codexFileState s;
  s.Exists = Exists;
  s.Data = Data;
  s.Mode = Mode;
  s.FileMode = FileMode;
  s.Info = Info;
  s.Links = Links;
  s.IdentityDev = IdentityDev;
  s.IdentityIno = IdentityIno;
  s.ParentInfo = ParentInfo;
  return s;
}

std::string codexHomeDir() {
  const std::string env(base::TrimSpace(base::Getenv("CODEX_HOME")));
  if (!env.empty()) return base::CleanPath(env);
  return base::JoinPath(config::Home(), ".codex");
}

std::string codexConfigTomlPath() { return base::JoinPath(codexHomeDir(), "config.toml"); }

std::string codexProjectConfigPath(const std::string& projectRoot) {
  return base::JoinPath(projectRoot, ".codex", "config.toml");
}

std::string codexDetectNewline(std::string_view data) {
  return data.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

base::Result<std::string> codexCanonicalConfigPath(const std::string& path) {
  char cwd[PATH_MAX];
  // For a relative path, the working directory is fetched only to turn a getcwd failure into an
  // error before AbsPath runs; the buffer is not used afterwards.
  if (!path.starts_with('/') && ::getcwd(cwd, sizeof cwd) == nullptr) {
    return base::FailWrap(base::ErrnoError("getwd"),
                          fmt::format("resolve absolute Codex config path {}", path));
  }
  const std::string abs = base::AbsPath(path);
  const std::string file = base::BaseName(abs);
  std::string dir = base::DirName(abs);
  std::vector<std::string> missing;
  // Walks up until realpath succeeds, collecting the missing names, then re-appends them in path
  // order. With only /a existing, /a/b/c/config.toml resolves /a and appends b, c and the file
  // name.
  for (;;) {
    char resolved[PATH_MAX];
    if (::realpath(dir.c_str(), resolved) != nullptr) {
      std::string out = resolved;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out = base::JoinPath(out, *it);
      return base::JoinPath(out, file);
    }
    if (errno != ENOENT) {
      return base::FailWrap(base::ErrnoError("realpath"),
                            fmt::format("canonicalize Codex config parent {}", dir));
    }
    const std::string parent = base::DirName(dir);
    // DirName returning its own input means the root was reached without any folder resolving.
    if (parent == dir) {
      return base::Failf("canonicalize Codex config path {}: no existing ancestor", path);
    }
    missing.push_back(base::BaseName(dir));
    dir = parent;
  }
}

base::Result<codexFileState> codexReadStrictState(const std::string& path,
                                                  std::string_view label) {
  codexFileState state;
  const std::string parent = base::DirName(path);
  struct stat pst {};
  // A missing parent is accepted with ParentInfo left empty; lstat makes a linked parent count as
  // not a directory.
  if (::lstat(parent.c_str(), &pst) != 0) {
    if (errno != ENOENT) return base::Fail(base::ErrnoError("lstat " + parent));
  } else if (!S_ISDIR(pst.st_mode)) {
    return base::Failf("transaction parent {} is not a directory", parent);
  } else {
    state.ParentInfo = pst;
  }
  auto opened = codexOpenNoFollow(path);
  if (!opened) {
    // A missing file returns Exists false. Other open failures are checked with lstat only to
    // report a link by name.
    if (base::Is(opened.error(), base::kNotExist)) return state;
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      return base::Failf("refusing symlink {} {}", label, path);
    }
    return base::FailWrap(opened.error(), "inspect " + path);
  }
  const base::Fd& fd = *opened;
  struct stat first {};
  // The open descriptor is inspected, not the name, so the checks apply to the file actually read.
  if (::fstat(fd.get(), &first) != 0) {
    return base::FailWrap(base::ErrnoError("fstat"),
                          fmt::format("inspect open {} {}", label, path));
  }
  if (nonRegular(first.st_mode)) {
    return base::Failf("refusing symlink or non-regular {} {}", label, path);
  }
  // An unknown link count is refused just as a count above one is.
  const codexLinkCount links = codexFileLinkCount(fd.get());
  if (!links.known) {
    return base::Failf("cannot determine hard-link count for {} {}; refusing to continue", label,
                       path);
  }
  if (links.count > 1) {
    return base::Failf("refusing hard-linked {} {} (link count {})", label, path, links.count);
  }
  const codexIdentity id = codexStableFileIdentity(first);
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return base::FailWrap(base::ErrnoError("read"), "read " + path);
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  struct stat second {};
  if (::fstat(fd.get(), &second) != 0) {
    return base::FailWrap(base::ErrnoError("fstat"),
                          fmt::format("reinspect open {} {}", label, path));
  }
  const codexLinkCount links2 = codexFileLinkCount(fd.get());
  // After the read, the descriptor must still show the same file, type and link count, and the
  // path must still name that same regular file. A rename or replacement during the read fails the
  // whole read.
  bool changed = !links2.known || !codexSameFile(first, second) ||
                 first.st_mode != second.st_mode || links.count != links2.count;
  struct stat again {};
  if (!changed) {
    changed = ::lstat(path.c_str(), &again) != 0 || nonRegular(again.st_mode) ||
              !codexSameFile(second, again);
  }
  if (changed) return base::Failf("{} {} changed while it was being read", label, path);
  state.Exists = true;
  state.Data = std::move(data);
  // Mode keeps only the permission bits; FileMode keeps the whole st_mode, type bits included.
  state.Mode = first.st_mode & 0777;
  state.FileMode = first.st_mode;
  state.Info = first;
  state.Links = links.count;
  state.IdentityDev = id.Dev;
  state.IdentityIno = id.Ino;
  return state;
}

base::Status codexAssertBoundParentExpected(const codexBoundParent& parent,
                                            const std::string& path,
                                            const codexFileState& state) {
  if (!parent.bound()) return base::Failf("Codex transaction parent is not bound");
  // A parent that was missing at read time has no recorded status, so only the binding is
  // required.
  if (!state.ParentInfo) return base::Ok();
  struct stat st {};
  if (::fstat(parent.fd(), &st) != 0) return base::Fail(base::ErrnoError("fstat bound parent"));
  if (!codexSameFile(st, *state.ParentInfo)) {
    return base::Failf("transaction parent {} changed after validation", base::DirName(path));
  }
  return base::Ok();
}

base::Result<bool> codexExistingConfigsSameFile(const std::string& globalPath,
                                                const std::string& projectPath) {
  struct stat a {}, b {};
  // Both paths are inspected with lstat; if either is missing the answer is false, not an error.
  for (auto [p, st] : {std::pair{&globalPath, &a}, std::pair{&projectPath, &b}}) {
    if (::lstat(p->c_str(), st) != 0) {
      if (errno == ENOENT) return false;
      return base::FailWrap(base::ErrnoError("lstat"), "inspect Codex config " + *p);
    }
  }
  if (!S_ISREG(a.st_mode) || !S_ISREG(b.st_mode)) return false;
  return codexSameFile(a, b);
}

base::Result<tomlzero::Table> codexValidateTOML(std::string_view label, std::string_view data) {
  auto doc = tomlzero::Parse(data);
  if (!doc) return base::FailWrap(doc.error(), fmt::format("{} is malformed TOML", label));
  return std::move(doc->Root);
}

base::Result<codexTOMLFile> codexReadTOMLFile(const std::string& path) {
  ORV_ASSIGN_OR_RETURN(codexFileState st, codexReadStrictState(path, "Codex config"));
  codexTOMLFile f;
  f.Path = path;
  f.Mode = st.Mode;
  f.ParentInfo = st.ParentInfo;
  // A missing file yields only Path, the default Mode and the parent status, with Exists false and
  // no spans found.
  if (!st.Exists) return f;
  ORV_ASSIGN_OR_RETURN(f.Root, codexValidateTOML(path, st.Data));
  // Both span searches run on the full bytes and fail on unbalanced or duplicate markers before
  // any overlap test.
  auto global = codexFindManagedSpan(st.Data, kCodexGlobalBeginMarker, kCodexGlobalEndMarker);
  if (!global) return base::FailWrap(global.error(), path);
  auto project = codexFindManagedSpan(st.Data, kCodexProjectBeginMarker, kCodexProjectEndMarker);
  if (!project) return base::FailWrap(project.error(), path);
  if (global->Found && project->Found && codexManagedSpansOverlap(*global, *project)) {
    return base::Failf("{}: crossed or overlapping ORV managed global/project spans", path);
  }
  const std::string_view data = st.Data;
  if (global->Found) {
    // The validated text runs from the begin marker's first byte to End, leaving out the line
    // break before it. The flag is false for the global span and true for the project span.
    auto exact = codexValidateExactManagedSpan(
        data.substr(global->MarkerStart, global->End - global->MarkerStart), false);
    if (!exact) {
      return base::FailWrap(exact.error(), fmt::format("{}: customized ORV managed global span",
                                                       path));
    }
  }
  if (project->Found) {
    auto exact = codexValidateExactManagedSpan(
        data.substr(project->MarkerStart, project->End - project->MarkerStart), true);
    if (!exact) {
      return base::FailWrap(exact.error(), fmt::format("{}: customized ORV managed project span",
                                                       path));
    }
  }
  f.Newline = codexDetectNewline(st.Data);
  f.Data = std::move(st.Data);
  f.FileMode = st.FileMode;
  f.Info = st.Info;
  f.Links = st.Links;
  f.IdentityDev = std::move(st.IdentityDev);
  f.IdentityIno = std::move(st.IdentityIno);
  f.Exists = true;
  f.Global = *global;
  f.Project = *project;
  return f;
}

}  // namespace orv::cli
