/*
 * Reads, edits and rewrites a JSON object file in place, refusing anything it could damage: a
 * symlink, a non-regular file, invalid JSON, a top level that is not an object, or trailing data.
 * jsonSafeReadRoot yields the parsed root together with the file's permission bits, and an absent
 * or blank file counts as an empty object. jsonSafeContainer finds or creates the object under one
 * key. jsonSafeWriteRoot writes indented text back atomically with the saved bits.
 * jsonSafeMergeSet and jsonSafeMergeRemove chain these steps, and Remove writes nothing when the
 * file, the container or the key is absent.
 */
#include "base/json_safe_merge.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "base/fs.h"
#include "base/text.h"

namespace orv::base::json {

namespace {

using base::json::Node;

// Objects and nulls are handled before the callers reach this function, so both fall under
// "value".
const char* kindName(const Node& v) {
  switch (v.kind()) {
    case Node::Kind::kArray:
      return "array";
    case Node::Kind::kString:
      return "string";
    case Node::Kind::kNumber:
      return "number";
    case Node::Kind::kBool:
      return "bool";
    default:
      return "value";
  }
}

// The status of path without following a link; nullopt (and no error) when
// it does not exist.
base::Result<std::optional<struct stat>> lstatPath(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return std::optional<struct stat>(st);
  // errno is read right after lstat. Any failure other than ENOENT is an error.
  if (errno == ENOENT) return std::optional<struct stat>();
  return base::FailWrap(base::ErrnoError("lstat"), "stat " + path);
}

}  // namespace

base::Result<jsonSafeRoot> jsonSafeReadRoot(const std::string& path, bool keepKeyOrder) {
  ORV_ASSIGN_OR_RETURN(auto st, lstatPath(path));
  // An absent file becomes an empty object with 0644, so a later write creates it.
  if (!st) return jsonSafeRoot{Node::Object(), 0644};
  // lstat reports the link itself, so a symlink is refused here instead of being followed.
  if (S_ISLNK(st->st_mode)) {
    return base::Failf("{} is a symlink — refusing to follow or overwrite it", path);
  }
  if (!S_ISREG(st->st_mode)) {
    return base::Failf("{} is not a regular file — refusing to overwrite it", path);
  }
  // Only the permission bits are kept, so setuid, setgid and sticky bits are dropped on rewrite.
  const mode_t mode = st->st_mode & 0777;
  auto data = base::ReadFile(path);
  if (!data) return base::FailWrap(data.error(), "read " + path);
  // A blank or whitespace-only file is treated as an empty object but keeps its own mode.
  if (base::TrimSpace(*data).empty()) return jsonSafeRoot{Node::Object(), mode};
  size_t end = 0;
  // The parse stops after one value and stores in end where it stopped, so the trailing-data check
  // below can look at what follows.
  auto root = base::json::ParseTreePrefix(*data, &end, keepKeyOrder);
  if (!root) {
    return base::Fail(base::WrapKind(
        root.error(), path + " contains invalid JSON — aborting without mutation",
        kJSONSafeNotAnObject));
  }
  // Null is tested before the object test so that it gets its own message.
  if (root->IsNull()) {
    return base::Fail(base::KindErrorf(kJSONSafeNotAnObject,
                                       "{} top level is JSON null — aborting without mutation", path));
  }
  if (!root->IsObject()) {
    return base::Fail(base::KindErrorf(
        kJSONSafeNotAnObject,
        "{} contains invalid JSON — aborting without mutation: json: cannot unmarshal {} into an "
        "object",
        path, kindName(*root)));
  }
  // Whitespace after the value is allowed. Anything else, as in "{} {}", is refused.
  if (!base::TrimSpace(std::string_view(*data).substr(end)).empty()) {
    return base::Fail(base::KindErrorf(
        kJSONSafeNotAnObject,
        "{} contains trailing data after the top-level JSON value — aborting without mutation",
        path));
  }
  return jsonSafeRoot{std::move(*root), mode};
}

// Unlike jsonSafeReadRoot, this parses the whole text with ParseTree, and a null top level is
// success with an empty optional. Its errors carry no kJSONSafeNotAnObject kind.
base::Result<std::optional<Node>> jsonParseObjectOrNull(const std::string& path,
                                                        std::string_view text) {
  auto root = base::json::ParseTree(text);
  if (!root) {
    return base::FailWrap(root.error(),
                          path + " contains invalid JSON — aborting without mutation");
  }
  if (root->IsNull()) return std::optional<Node>();
  if (!root->IsObject()) {
    return base::Failf(
        "{} contains invalid JSON — aborting without mutation: json: cannot unmarshal {} into an "
        "object",
        path, kindName(*root));
  }
  return std::optional<Node>(std::move(*root));
}

base::Status jsonSafeWriteRoot(const std::string& path, const Node& root, mode_t mode) {
  std::string text = base::json::WriteTreeIndent(root);
  text.push_back('\n');
  base::AtomicWriteOptions opts;
  opts.temp_prefix = ".orv-jsonmerge-";
  opts.temp_suffix = ".tmp";
  opts.report_dir_sync_error = false;
  // A mode of 0 can come from a file with no permission bits set. Such a file is rewritten with
  // 0644.
  return base::WriteFileAtomicWith(path, text, mode == 0 ? 0644 : mode, opts);
}

base::Result<Node*> jsonSafeContainer(Node& root, std::string_view containerKey) {
  // An empty key selects the root itself.
  if (containerKey.empty()) return &root;
  if (Node* v = root.Find(containerKey)) {
    if (v->IsObject()) return v;
    return base::Failf("key {} exists but is not a JSON object — aborting to avoid clobbering it",
                       base::Quote(containerKey));
  }
  // A missing container is created as an empty object in the root, and the pointer refers to that
  // stored member.
  return &root.Set(containerKey, Node::Object());
}

base::Status jsonSafeMergeSet(const std::string& path, std::string_view containerKey,
                              std::string_view key, Node value) {
  ORV_ASSIGN_OR_RETURN(jsonSafeRoot r, jsonSafeReadRoot(path));
  auto container = jsonSafeContainer(r.root, containerKey);
  // The container error is prefixed with the file's path.
  if (!container) return base::FailWrap(container.error(), path);
  (*container)->Set(key, std::move(value));
  return jsonSafeWriteRoot(path, r.root, r.mode);
}

base::Status jsonSafeMergeRemove(const std::string& path, std::string_view containerKey,
                                 std::string_view key) {
  // An absent file has nothing to remove and is left absent.
  ORV_ASSIGN_OR_RETURN(auto st, lstatPath(path));
  if (!st) return base::Ok();
  ORV_ASSIGN_OR_RETURN(jsonSafeRoot r, jsonSafeReadRoot(path));
  Node* container = &r.root;
  if (!containerKey.empty()) {
    container = r.root.Find(containerKey);
    if (container == nullptr) return base::Ok();
    if (!container->IsObject()) {
      return base::Failf("{}: key {} exists but is not a JSON object — aborting", path,
                         base::Quote(containerKey));
    }
  }
  // A missing key causes no write, so the file is not touched.
  if (!container->Erase(key)) return base::Ok();
  return jsonSafeWriteRoot(path, r.root, r.mode);
}

}  // namespace orv::base::json
