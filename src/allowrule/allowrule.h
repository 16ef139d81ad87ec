// Allow-list entries as rules: a web domain or a software package becomes an
// ALLOW rule block of the rules language, with a generated id, patterns for
// our own regex engine and a message, and is written into a rules file
// (appended when new, replaced in place when its id is there). The patterns
// allow that domain or package only: a command that chains another command,
// a URL whose host merely starts with the domain, or a package whose name
// merely starts with the allowed one is not matched. Pure functions except
// CommitEntry and AllowlistUpsertBlock, which lock and rewrite the file.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orv::allowrule {

struct EntryInput {
  std::string Kind;     // "domain" or "package"
  std::string Value;    // as typed
  std::string Manager;  // a package manager name; may be empty
  bool Wildcard = false;
  bool Override = false;  // the higher priority
};

struct EntryResult {
  EntryInput Input;
  std::string RuleID;
  std::string Status;  // "created", "updated" or "error"
  std::string Error;
};

// "npm", "pnpm", "yarn", "pip", "cargo", "brew", "apt", or "any".
using KnownManager = std::string;

inline constexpr int64_t kPriority = 70;
inline constexpr int64_t kOverridePriority = 110;

struct DomainInput {
  bool Wildcard = false;
  std::string Domain;   // lower case, without "*."
  std::string Display;  // "*." + Domain for a wildcard
};
[[nodiscard]] base::Result<DomainInput> ParseDomainInput(std::string_view input);

std::string RuleIDForDomain(bool wildcard, std::string_view domain);
// For the tool-input field input.url.
std::string BuildDomainURLRegex(bool wildcard, std::string_view domain);
// For a whole shell command that fetches a URL of the domain.
std::string BuildDomainCommandRegex(bool wildcard, std::string_view domain);
[[nodiscard]] base::Result<std::string> RulesBlockForDomain(bool wildcard, std::string_view domain,
                                                            std::string_view display, bool override_);

struct PackageInput {
  KnownManager Manager;
  std::string Name;
  std::string Display;  // Manager + ":" + Name
};
[[nodiscard]] base::Result<PackageInput> ParsePackageInput(std::string_view input);

std::string RuleIDForPackage(std::string_view manager, std::string_view name);
[[nodiscard]] base::Result<std::string> BuildPackageCommandRegex(std::string_view manager,
                                                                 std::string_view name);
[[nodiscard]] base::Result<std::string> RulesBlockForPackage(std::string_view manager,
                                                             std::string_view name,
                                                             std::string_view display, bool override_);

// True when a generated pattern is refused: longer than 500 bytes, or a
// group holding a quantifier or an alternation repeated by *, + or {.
bool IsUnsafe(std::string_view pattern);

// Puts the rule into the store after the file was written: id, decision
// ("allow"), target ("any" or "execution"), message, override flag, path.
using StoreCallback = std::function<void(const std::string& id, const std::string& decision,
                                         const std::string& target, const std::string& message,
                                         bool override_, const std::string& rules_path)>;

// Synthesises the entry's rule and upserts it into the rules file; every
// failure is reported in the result, never returned.
EntryResult CommitEntry(const EntryInput& entry, const StoreCallback& callback,
                        const std::string& rules_path);

// How long an upsert waits for another writer of the same rules file.
inline constexpr std::chrono::milliseconds kUpsertLockTimeout{std::chrono::seconds(10)};

// Where a rule block sits in a rules text.
struct BlockSpan {
  size_t begin = 0;  // byte offset of its first line
  size_t end = 0;    // just past its closing line's line feed (or the text's end)
};
// The blocks of rule_id, as the rules parser sees them (so comments,
// messages and longer ids that begin with this one never count); for a
// text that does not parse, the lines "rule <id> {" to the next "}" line.
std::vector<BlockSpan> FindRuleBlocks(std::string_view text, std::string_view rule_id);
// text with block after it, a line feed first when text's last line has none.
std::string AppendBlock(std::string_view text, std::string_view block);
// text with every span replaced by block.
std::string ReplaceBlocks(std::string_view text, const std::vector<BlockSpan>& spans,
                          std::string_view block);

// The new content of a rules file given its current one ("" when missing),
// or nullopt to leave the file alone.
using RulesFileEdit = std::function<std::optional<std::string>(const std::string& text)>;
// The one writer of rules files that others change too: creates the folder
// (0755), holds the lock beside the file (waiting up to
// kUpsertLockTimeout), reads it, and writes edit's result through a
// temporary file (0644; a symbolic link is followed). Whether it wrote.
[[nodiscard]] base::Result<bool> EditRulesFileLocked(const std::string& rules_path,
                                                     const RulesFileEdit& edit);

// Writes block into the rules file under a lock beside it, atomically:
// "updated" when a rule of that id was replaced, "created" when the block
// was appended (after a line break if the file's last line had none).
[[nodiscard]] base::Result<std::string> AllowlistUpsertBlock(const std::string& rules_path,
                                                             std::string_view rule_id,
                                                             std::string_view block);

}  // namespace orv::allowrule
