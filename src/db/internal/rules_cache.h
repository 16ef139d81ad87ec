// The rules cache of hook processes: a file beside the store holding the
// rows of the rules table exactly as ListRules returned them (and what the
// caller's digester made of them), keyed by the
// store's salt, rules stamp and schema version (see RulesTracking), so that
// a process that opens the store for one call reads one small file instead
// of every row. The key is read from the store at every use; a file whose
// key, format, build or checksum differs is never used. Package-private.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/rule.h"
#include "db/cached_rule_views.h"

namespace orv::db::detail {

// What the store says about its rules at one moment (one snapshot).
struct RulesStamp {
  std::string salt;
  std::string stamp;
  int64_t schemaVersion = 0;

  bool operator==(const RulesStamp&) const = default;
};

// One part of a cache file: where it lies, how long it is, its checksum.
struct RulesCachePart {
  uint64_t at = 0;
  uint64_t size = 0;
  uint64_t sum = 0;
};

// Bytes read from a cache file, held by every copy of this, so that views
// into them stay valid as long as one copy does.
struct RulesCacheBytes {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
};

// A cache file whose head was read and checked: its key, and where its rows
// and its digest lie. The file stays open (shared by every copy) so that
// each part is read only when asked for, from the file the head came from
// whatever was renamed over its name since.
struct RulesCacheFile {
  std::shared_ptr<const int> fd;
  RulesStamp key;
  uint32_t count = 0;
  RulesCachePart rows;
  // Whether a digester wrote the digest part (which may then still be
  // empty: it had none for these rows).
  bool digested = false;
  RulesCachePart digest;
};

// A part of file read and checked against its checksum; none when it does
// not read whole or is damaged.
std::optional<RulesCacheBytes> ReadRulesCachePart(const RulesCacheFile& file,
                                                  const RulesCachePart& part);

// A one-shot opening's state: the cache file read at opening, the store's
// stamp read then, and the schema version at which this opening found the
// schema to be the one this build makes (none: not checked, or changed by
// this opening's own statements).
struct RulesCache {
  std::string path;
  std::optional<RulesCacheFile> file;
  std::optional<RulesStamp> opened;
  std::optional<int64_t> verifiedSchema;
};

// The cache file of a store; empty for a name that is no plain file path
// (":memory:", a URI).
std::string RulesCachePath(std::string_view storeFile);

// The file at path when it is a cache of this build's format whose head
// reads and whose parts fill the file exactly, a plain file of this user
// that no other may write; none when missing, short, corrupt, too large,
// another build's or anyone else's. Only the head is read here.
std::optional<RulesCacheFile> ReadRulesCache(const std::string& path);
// The rows of a file ReadRulesCache accepted; none when they do not read
// or decode.
std::optional<std::vector<Rule>> DecodeRulesCache(const RulesCacheFile& file);

// None when a text is too long for the layout (4 GiB). digest: what a
// digester made of the rows (none: no digester ran).
std::optional<std::string> EncodeRulesCache(const RulesStamp& key, const std::vector<Rule>& rules,
                                            const std::optional<std::string>& digest = std::nullopt);
// Writes the cache through a temporary file (0600) renamed over the old one,
// so a reader sees the old file or the new one, whole. A failure leaves the
// old file, or none; nothing is reported.
void WriteRulesCache(const std::string& path, const RulesStamp& key,
                     const std::vector<Rule>& rules,
                     const std::optional<std::string>& digest = std::nullopt);

}  // namespace orv::db::detail
