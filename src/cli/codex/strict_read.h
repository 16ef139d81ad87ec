// Strict reads of the files the Codex installer changes (the global and
// project config.toml, the transaction journal, legacy artefacts): a link,
// a hard-linked or non-regular file, a parent that is not a plain folder and
// a file that changes while read are refused; the bytes come with the
// identity facts the checked writes compare again before they replace the
// file. Also the Codex config locations, their canonical form, the TOML
// check and the reading of a config.toml with its managed spans. Reads only.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/codex/primitives.h"
#include "cli/codex/spans.h"
#include "tomlzero/tomlzero.h"

namespace orv::cli {

// Mode is the file's own permission bits (st_mode & 0777), kept when the
// file is written back, so a 0600 config stays 0600; 0644 for a missing file.
inline constexpr uint32_t kCodexMissingFileMode = 0644;
inline constexpr uint32_t kCodexOwnerWrite = 0200;

struct codexFileState {
  bool Exists = false;
  std::string Data;
  uint32_t Mode = kCodexMissingFileMode;
  uint32_t FileMode = 0;                   // st_mode as first observed
  std::optional<struct stat> Info;         // fstat right after opening
  uint64_t Links = 0;
  std::string IdentityDev;
  std::string IdentityIno;
  std::optional<struct stat> ParentInfo;   // absent when the parent is missing
};

struct codexTOMLFile {
  std::string Path;
  std::string Data;
  uint32_t Mode = kCodexMissingFileMode;
  uint32_t FileMode = 0;
  std::optional<struct stat> Info;
  uint64_t Links = 0;
  std::string IdentityDev;
  std::string IdentityIno;
  std::optional<struct stat> ParentInfo;
  bool Exists = false;
  std::string Newline = "\n";
  tomlzero::Table Root;
  codexManagedSpan Global;
  codexManagedSpan Project;

  codexFileState State() const;
};

// CODEX_HOME trimmed and cleaned when not blank, else <home>/.codex.
std::string codexHomeDir();
std::string codexConfigTomlPath();
std::string codexProjectConfigPath(const std::string& projectRoot);

// Absolute, cleaned, the deepest existing folder link-resolved and the
// missing folders and the file name appended unchanged.
[[nodiscard]] base::Result<std::string> codexCanonicalConfigPath(const std::string& path);
// An absent file is no error: Exists false, Mode 0644, the parent's status.
[[nodiscard]] base::Result<codexFileState> codexReadStrictState(const std::string& path,
                                                                std::string_view label);
[[nodiscard]] base::Status codexAssertBoundParentExpected(const codexBoundParent& parent,
                                                          const std::string& path,
                                                          const codexFileState& state);
[[nodiscard]] base::Result<bool> codexExistingConfigsSameFile(const std::string& globalPath,
                                                              const std::string& projectPath);
[[nodiscard]] base::Result<tomlzero::Table> codexValidateTOML(std::string_view label,
                                                              std::string_view data);
[[nodiscard]] base::Result<codexTOMLFile> codexReadTOMLFile(const std::string& path);
// "\r\n" when the bytes hold a CRLF anywhere, else "\n".
std::string codexDetectNewline(std::string_view data);

}  // namespace orv::cli
