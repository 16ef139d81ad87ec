/*
 * Builds the shell command a client's hook runs, and reads, edits and rewrites the JSON
 * configuration files the client installers share. Reads go through initReadJSONObjectFile, which
 * turns a missing, blank or null file into an empty object and refuses anything else that is not
 * one object. initObjectMember then finds or creates the nested objects inside that tree, and
 * initWriteJSONFile serializes it back through initWriteUserFile, which follows a symlink to its
 * target and keeps an existing file's permission bits before the atomic write. The removal helpers
 * swallow every failure, so uninstall steps can run one after another.
 */
#include "cli/init/hooks_common.h"

#include <limits.h>
#include <stdlib.h>

#include <ostream>

#include "base/error.h"
#include "base/fs.h"
#include "base/text.h"
#include "cli/atomic_write.h"
#include "config/paths.h"

namespace orv::cli {

using base::json::Node;

// Each character the shell still expands inside double quotes gets a backslash first; for example
// a$b"c becomes "a\$b\"c".
std::string initShellDoubleQuote(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string initOrvHookCommand(std::string_view subcommand) {
  const std::string bin = config::ORVBinary();
  // The bare name stays unquoted so the shell finds it through PATH; a path such as /opt/my
  // tools/orv is quoted so its space survives word splitting.
  if (bin.empty() || bin == "orv") return "orv hook " + std::string(subcommand);
  return initShellDoubleQuote(bin) + " hook " + std::string(subcommand);
}

base::Result<Node> initReadJSONObjectFile(const std::string& path) {
  if (!base::StatPath(path, false).exists) return Node::Object();
  auto text = base::ReadFile(path);
  if (!text) return base::FailWrap(text.error(), "cannot read " + path);
  if (base::TrimSpace(*text).empty()) return Node::Object();
  auto root = base::json::ParseTree(*text);
  if (!root) {
    return base::FailWrap(root.error(),
                          path + " is not valid JSON — refusing to overwrite it");
  }
  // A null document is as good as empty and may be replaced, while an array or number would be
  // lost by a rewrite and is refused.
  if (root->IsNull()) return Node::Object();
  if (!root->IsObject()) {
    return base::Failf("{} does not hold a JSON object — refusing to overwrite it", path);
  }
  return std::move(*root);
}

base::Result<Node*> initObjectMember(Node& root, std::string_view key, const std::string& path) {
  if (Node* v = root.Find(key)) {
    if (v->IsObject()) return v;
    return base::Failf("{}: {} is not a JSON object — refusing to overwrite it", path,
                       base::Quote(key));
  }
  // Set's reference is returned as a pointer, so the caller edits the object inside root in place.
  return &root.Set(key, Node::Object());
}

base::Result<std::string> initWriteTarget(const std::string& path) {
  if (!base::StatPath(path, /*follow_symlinks=*/false).is_symlink) return path;
  // realpath resolves the whole chain of links, so a link to a link still writes the final file.
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    return base::FailWrap(base::ErrnoError("realpath"),
                          path + " is a symlink whose target cannot be resolved — refusing to "
                                 "replace it");
  }
  return std::string(buf);
}

base::Status initWriteUserFile(const std::string& path, std::string_view content) {
  // A client file that is a link (AGENTS.md beside CLAUDE.md, a settings
  // file in a dotfiles folder) is written where it points, so the link
  // stays and the file read is the one changed; and an existing file keeps
  // its permission bits, so one holding a key stays owner-only.
  ORV_ASSIGN_OR_RETURN(const std::string target, initWriteTarget(path));
  const base::FileStat st = base::StatPath(target);
  // For example, an existing file at 0600 stays 0600; a new file, a non-regular target or one with
  // no permission bits set gets 0644.
  const mode_t mode = st.is_regular && (st.mode & 0777) != 0 ? st.mode & 0777 : 0644;
  return atomicWriteMode(target, content, mode);
}

base::Status initWriteJSONFile(const std::string& path, const Node& root) {
  return initWriteUserFile(path, base::json::WriteTreeIndent(root) + "\n");
}

base::Result<std::string> initReadTextIfPresent(const std::string& path) {
  if (!base::StatPath(path, false).exists) return std::string();
  auto text = base::ReadFile(path);
  if (!text) return base::FailWrap(text.error(), "cannot read " + path);
  return std::move(*text);
}

void initRemoveFileReported(const std::string& path, std::ostream& err) {
  // The message appears only when the file existed and its removal succeeded; a failed removal
  // prints nothing.
  if (base::StatPath(path, false).exists && base::RemoveFile(path)) {
    err << "[orv] Removed " << path << "\n";
  }
}

bool initRemoveJSONKey(const std::string& path, std::string_view containerKey,
                       std::string_view key) {
  auto text = base::ReadFile(path);
  if (!text) return false;
  auto root = base::json::ParseTree(*text);
  if (!root || !root->IsObject()) return false;
  Node* container = root->Find(containerKey);
  // Erase returning false means the key was absent, and the file is then left untouched instead of
  // being rewritten.
  if (container == nullptr || !container->IsObject() || !container->Erase(key)) return false;
  return initWriteJSONFile(path, *root).has_value();
}

}  // namespace orv::cli
