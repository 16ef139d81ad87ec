// The file side of the rule routes: which rules folder the dashboard works
// on, which client-supplied paths and names are accepted, the listing of
// rule files, a light line scanner of rule blocks (id, enabled, decision,
// target, message) that needs no valid rule syntax, the in-place editors of
// a block's enabled and decision lines, block removal, and the small HTML
// helpers the rule routes answer with. A rule block ends at its own closing
// "}" line: a nested block inside it (an EXCEPTION block, opened by a line
// ending in "{") is counted, so editing or removing a rule never leaves
// part of it behind nor puts a line into the nested block.
//
// Every function reads the files afresh and keeps no state; none of them
// serialises writers (the routes do that). Safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/http.h"
#include "server/routes/rule_object.h"

namespace orv::server {

// One scanned rule block.
struct rulesOnDiskRule {
  std::string file;  // relative to the rules folder; set by rulesListAllOnDisk
  std::string ruleID;
  bool enabled = true;
  std::string decision;  // dashboard word of the block's last decision line
  std::string target;
  std::string message;  // between the quotes of the block's last MESSAGE line
};

// A rule named by a bulk request; ruleID already filtered.
struct rulesBulkTarget {
  std::string ruleID;
  std::string file;
};

// The id with every character outside a-z, A-Z, 0-9, "_" and "-" deleted.
std::string rulesFilterID(std::string_view id);

// Keyword of a decision line to dashboard word (DENY is "block"); another
// text gives its own lower-case form.
std::string rulesDSLToDecision(std::string_view keyword);
// Dashboard word to keyword ("deny" and "block" are DENY); empty when unknown.
std::string_view rulesDecisionKeyword(std::string_view word);

// ---- paths ----

// The absolute, cleaned form of p.
std::string rulesResolveRoot(std::string_view p);
// The absolute path of a client-supplied rule file inside dir; empty when
// refused: empty, holding "..", a backslash or a NUL, not ending in
// ".rules", or lying outside dir once symbolic links are followed (a link
// that leads nowhere is refused too). Leading "/" are dropped and runs of
// "/" collapse. The file need not exist.
std::string rulesSafePath(const std::string& dir, std::string_view rel);
// A bare file name for a new rule file, characters outside a-z, A-Z, 0-9,
// ".", "_" and "-" turned into "-"; empty when refused.
std::string rulesSafeFilename(std::string_view name);
// p relative to dir (lexically), else p without a leading "<dir>/".
std::string rulesRel(const std::string& dir, const std::string& p);
// The relative form of a store row's source file; empty when absent or
// outside dir.
std::string rulesRelSourceFile(const std::string& dir, const std::optional<std::string>& sf);
// Whether sf names dir or a path below it (both made absolute).
bool rulesPathUnder(const std::string& dir, const std::string& sf);

// ---- listing and scanning ----

// Relative paths of every rule file under dir, in byte order.
std::vector<std::string> rulesScanFiles(const std::string& dir);
// Every block of every readable rule file under dir, files in the order
// of rulesScanFiles, blocks in file order.
std::vector<rulesOnDiskRule> rulesListAllOnDisk(const std::string& dir);
// The blocks of one file's text; a block never closed is dropped.
std::vector<rulesOnDiskRule> rulesScanRules(std::string_view text);
// The blocks of one file's text as rule objects with the defaults of a rule
// without a store row (priority 50, severity "warning", groups []).
std::vector<rulesObject> rulesScanFileObjects(std::string_view text, const std::string& path);
// Rule id to the bare name of the top-level rule file holding it (the file
// sorting last wins); rules in subfolders are absent.
std::map<std::string, std::string> rulesFileMap(const std::string& dir);
// "\r\n" turned into "\n", then split at "\n".
std::vector<std::string> rulesSplitLines(std::string_view text);
// The lines joined with "\r\n" or "\n".
std::string rulesJoinLines(const std::vector<std::string>& lines, bool crlf);
// The id of a trimmed "rule <id> {" line; nullopt for any other line.
std::optional<std::string_view> rulesHeaderID(std::string_view trimmed);
// White space trimmed as the line patterns of rule files trim it.
std::string_view rulesTrim(std::string_view s);
// Where the first block of id lies in lines: its header line and the line
// of its own closing "}" (nested blocks counted). nullopt when there is no
// such header, or the block is never closed.
struct rulesBlockSpan {
  size_t header = 0;
  size_t close = 0;
};
std::optional<rulesBlockSpan> rulesFindBlock(const std::vector<std::string>& lines,
                                             std::string_view id);
// How a trimmed line inside a block changes the nesting: +1 for a nested
// block's header (a line ending in "{"), -1 for "}", else 0.
int rulesDepthStep(std::string_view trimmed);
// Whether text holds nothing but comment lines and white space.
bool rulesOnlyComments(std::string_view text);

// ---- editors ----

// Replaces a rule file's whole content through a temporary file beside it
// and a rename, so a full disk or a crash mid-write leaves the old rules in
// place rather than a cut-off block. A link is followed to the file it
// names (the link stays), and the replaced file keeps its permissions; a
// new file gets 0644.
[[nodiscard]] base::Status rulesReplaceFile(const std::string& path, std::string_view text);
// An edit counts once the store row follows the file, since the daemon
// enforces the store's rows. When the row could not be written (a store
// locked past its busy time-out), this puts the file back to before, so
// file and store agree again, and returns the caller's error text:
// "store_update_failed: <cause>", naming a failed put-back too.
std::string rulesRevertAfterStoreError(const std::string& path, std::string_view before,
                                       const base::Error& cause);

// Sets the enabled line of the first block of id (inserted after the header
// when the block has none); true when the file was written.
bool rulesSetEnabledInFile(const std::string& path, std::string_view id, bool enabled);
// Replaces the first decision line of every block of id, keeping its
// indentation and target; a change to ASK adds a PROMPT line before the
// block's closing line unless it has one. Errors: "Unknown decision: <word>",
// the read error, "Rule \"<id>\" not found or has no decision line in
// <path>", the write error. Nothing is written on an error before the write.
[[nodiscard]] base::Status rulesSetDecisionInFile(const std::string& path, std::string_view id,
                                                  std::string_view decision);
// The text without the first block of id and the comment lines directly
// above it; unchanged when there is no such closed block.
std::string rulesRemoveRuleBlock(std::string_view text, std::string_view id);

// ---- rendering ----

std::string rulesHTMLEscape(std::string_view s);
std::string rulesToggleFragment(std::string_view id, bool enabled, std::string_view file);
void rulesWriteHTMLError(Response& w, int status, std::string_view message);
void rulesWriteHTMLErrorBody(Response& w, std::string_view message);
void rulesWriteHTML(Response& w, int status, std::string_view body);
// Unix seconds of today's local midnight.
int64_t rulesStartOfDay();

}  // namespace orv::server
