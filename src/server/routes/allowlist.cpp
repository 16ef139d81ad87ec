// The allow-list without writing rules by hand: domains and packages added
// in batches become ALLOW blocks of the user's allowlist.rules and, right
// after, complete store rows (the evaluators read the store), optionally
// settling the ask that prompted them; the listing; and the WebFetch
// domains that the agent's own settings.json pre-approves, so a fetch the
// rules allow is not prompted a second time by the agent.
#include "server/routes/allowlist.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "allowrule/allowrule.h"
#include "base/fs.h"
#include "base/json_safe_merge.h"
#include "base/text.h"
#include "config/paths.h"
#include "db/db.h"
#include "rules/rules.h"
#include "server/respond.h"
#include "server/router.h"
#include "server/routes/rule_files.h"

namespace orv::server {

namespace {

using base::json::Json;
using base::json::Node;
using base::json::OrderedJson;

// Batches larger than this are refused with a 400 before any rule file is touched; the refusal
// text spells the number out, so the two change together.
constexpr size_t kAllowlistMaxBatch = 100;
// Joined under config::Path("rules") in handleAllowlistBatch; every block of a batch goes into
// this one file.
constexpr std::string_view kAllowlistFile = "allowlist.rules";
// Serves both as the failure allowlistSyncRuleToDB returns when the server has no store, and as
// the reason given when the store callback never ran for an entry.
constexpr std::string_view kNoStore = "no database handle on this server instance";
// allowlistEntryFromID tells an allow-list id apart from any other rule id only by these prefixes;
// for example "allow-domain-wild-example-com" reads back as wildcard domain "example.com" shown as
// "*.example.com".
constexpr std::string_view kDomainPrefix = "allow-domain-";
// Only looked for right after kDomainPrefix; a package id containing it is not treated as a
// wildcard.
constexpr std::string_view kWildMarker = "wild-";
constexpr std::string_view kPackagePrefix = "allow-pkg-";
// Upper bound on each dot-separated label in validWebFetchHost.
constexpr size_t kMaxHostLabel = 63;

// One batch item as decoded: decodeBatch checks only the JSON types of its members, so kind and
// value may arrive empty and it is allowrule::CommitEntry's result that reports what became of
// them.
struct allowlistEntry {
  std::string kind, value, manager;
  bool wildcard = false;
  // Read from and echoed back as the JSON key "override".
  bool override_ = false;
};

// A string or bool member of a decoded record: absent or null leaves the
// default; another kind makes the body undecodable.
bool memberText(const OrderedJson& rec, std::string_view key, std::string* out) {
  const OrderedJson* v = base::json::Field(rec, key);
  if (v == nullptr || v->is_null()) return true;
  // Returning false here makes the caller reject the whole body, not just skip the member.
  if (!v->is_string()) return false;
  *out = v->get<std::string>();
  return true;
}
// Same contract as memberText for booleans: a number such as 1 or the string "true" fails the
// decode.
bool memberBool(const OrderedJson& rec, std::string_view key, bool* out) {
  const OrderedJson* v = base::json::Field(rec, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_boolean()) return false;
  *out = v->get<bool>();
  return true;
}

// resolvePendingID stays empty when the body does not name an ask to settle.
struct batchBody {
  std::vector<allowlistEntry> entries;
  std::string resolvePendingID;
};

// nullopt becomes the 400 "Invalid JSON body."; a decodable body with no entries still passes here
// and is refused by the handler as an empty batch.
std::optional<batchBody> decodeBatch(const Request& r) {
  auto body = readJSONBody(r);
  if (!body) return std::nullopt;
  batchBody out;
  // A literal null body decodes to an empty batch, so the client is told "entries must be a
  // non-empty array." rather than that the JSON was invalid.
  if (body->is_null()) return out;
  if (!body->is_object()) return std::nullopt;
  if (!memberText(*body, "resolve_pending_id", &out.resolvePendingID)) return std::nullopt;
  const OrderedJson* entries = base::json::Field(*body, "entries");
  // An absent or null "entries" is likewise an empty batch, not a decode failure.
  if (entries == nullptr || entries->is_null()) return out;
  if (!entries->is_array()) return std::nullopt;
  for (const OrderedJson& item : *entries) {
    allowlistEntry e;
    // A null array item is kept as an all-default entry, so the results array lines up index for
    // index with the request's entries.
    if (!item.is_null()) {
      if (!item.is_object()) return std::nullopt;
      if (!memberText(item, "kind", &e.kind) || !memberText(item, "value", &e.value) ||
          !memberText(item, "manager", &e.manager) || !memberBool(item, "wildcard", &e.wildcard) ||
          !memberBool(item, "override", &e.override_)) {
        return std::nullopt;
      }
    }
    out.entries.push_back(std::move(e));
  }
  return out;
}

// Echoes the entry as the server understood it, with all five keys present even when they hold
// defaults.
OrderedJson entryJSON(const allowlistEntry& e) {
  OrderedJson j = OrderedJson::object();
  j["kind"] = e.kind;
  j["value"] = e.value;
  j["manager"] = e.manager;
  j["wildcard"] = e.wildcard;
  j["override"] = e.override_;
  return j;
}

// The manager key is left out when empty, which is always the case for domain entries; every other
// key is always written.
OrderedJson wireEntryJSON(const allowlistWireEntry& e) {
  OrderedJson j = OrderedJson::object();
  j["ruleId"] = e.ruleID;
  j["kind"] = e.kind;
  j["value"] = e.value;
  if (!e.manager.empty()) j["manager"] = e.manager;
  j["wildcard"] = e.wildcard;
  j["override"] = e.override_;
  j["display"] = e.display;
  j["message"] = e.message;
  j["enabled"] = e.enabled;
  return j;
}

// Two or more dot-separated labels of 1 to 63 lower-case letters, digits
// and hyphens, none beginning or ending with a hyphen.
bool validWebFetchHost(std::string_view host) {
  // A single-label host such as "localhost" gives one label and is refused below.
  const std::vector<std::string> labels = base::Split(host, ".");
  if (labels.size() < 2) return false;
  for (const std::string& l : labels) {
    if (l.empty() || l.size() > kMaxHostLabel || l.front() == '-' || l.back() == '-') return false;
    for (char c : l) {
      // Upper case fails here, which is why the WebFetch handler lower-cases the host before
      // calling this; underscores and non-ASCII characters fail too.
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
  }
  return true;
}

}  // namespace

// For example "my-site-com" becomes "my.site.com".
std::string slugToHost(std::string_view slug) { return base::ReplaceAll(slug, "-", "."); }

// Everything but message and enabled is reconstructed from the id text alone; override comes from
// the priority, not from the id.
std::optional<allowlistWireEntry> allowlistEntryFromID(std::string_view id, int64_t priority,
                                                       std::string message, bool enabled) {
  allowlistWireEntry e;
  if (id.starts_with(kDomainPrefix)) {
    e.kind = "domain";
    std::string_view rest = id.substr(kDomainPrefix.size());
    if (rest.starts_with(kWildMarker)) {
      e.wildcard = true;
      e.value = slugToHost(rest.substr(kWildMarker.size()));
      e.display = "*." + e.value;
    } else {
      e.value = e.display = slugToHost(rest);
    }
  } else if (id.starts_with(kPackagePrefix)) {
    e.kind = "package";
    std::string_view rest = id.substr(kPackagePrefix.size());
    // The first hyphen after the prefix separates manager from name, so "allow-pkg-npm-left-pad"
    // gives manager "npm" and value "left.pad".
    if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
      e.manager = std::string(rest.substr(0, dash));
      e.value = slugToHost(rest.substr(dash + 1));
    }
    e.display = e.manager + ":" + e.value;
  } else {
    return std::nullopt;
  }
  e.ruleID = std::string(id);
  // Compared against allowrule::kOverridePriority, the same constant allowlistSyncRuleToDB writes
  // for override entries, so a row written with override reads back as override.
  e.override_ = priority >= allowrule::kOverridePriority;
  e.message = std::move(message);
  e.enabled = enabled;
  return e;
}

std::optional<allowlistWireEntry> allowlistEntryFromDBRow(const db::Rule& row) {
  // The stored Enabled is an integer; any non-zero value counts as enabled.
  return allowlistEntryFromID(row.ID, row.Priority, row.Message, row.Enabled != 0);
}

// For example host "example.com" with wildcard gives "WebFetch(domain:example.com)" and
// "WebFetch(domain:*.example.com)", in that order.
std::vector<std::string> webFetchEntries(const std::string& host, bool wildcard) {
  std::vector<std::string> out{"WebFetch(domain:" + host + ")"};
  if (wildcard) out.push_back("WebFetch(domain:*." + host + ")");
  return out;
}

base::Result<bool> syncWebFetchPermissions(const std::string& path, const std::vector<std::string>& entries,
                                           bool add) {
  struct stat st;
  // lstat reports on the path itself; only ENOENT takes the create branch, and any other error
  // fails without touching the file.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::FailWrap(base::ErrnoError("lstat"), "stat " + path);
    // Removing from a file that does not exist changes nothing and reports false.
    if (!add) return false;
    // The parent folder is created first so the write below has somewhere to go; a new file gets
    // mode 0644.
    if (auto made = base::MkdirAll(base::DirName(path), 0755); !made) return base::Fail(made.error());
    Node allow = Node::Array();
    for (const std::string& e : entries) allow.Append(Node::String(e));
    Node permissions = Node::Object();
    permissions.Set("allow", std::move(allow));
    Node root = Node::Object();
    root.Set("permissions", std::move(permissions));
    if (auto w = base::json::jsonSafeWriteRoot(path, root, 0644); !w) return base::Fail(w.error());
    return true;
  }
  // The file is the user's and the agent's too: read it so that every key
  // keeps its place and every number its text, and refuse to rewrite what
  // does not read as one JSON object.
  auto read = base::json::jsonSafeReadRoot(path, /*keepKeyOrder=*/true);
  // Read errors other than not-an-object are passed through unchanged.
  if (!read) {
    // A file that parses but is not one JSON object maps to the fixed message the header
    // documents.
    if (base::Is(read.error(), base::json::kJSONSafeNotAnObject)) {
      return base::Failf("could not parse settings.json");
    }
    return base::Fail(read.error());
  }
  Node& root = read->root;
  Node* permissions = root.Find("permissions");
  if (permissions == nullptr || !permissions->IsObject()) {
    // On remove, a missing or non-object "permissions" means there is nothing to take out, so the
    // file is left as it is.
    if (!add) return false;
    // A permissions value that is not an object is the user's to mend, not
    // ours to overwrite.
    auto made = base::json::jsonSafeContainer(root, "permissions");
    // The error is prefixed with the settings path so the client can tell which file refused.
    if (!made) return base::FailWrap(made.error(), path);
    permissions = *made;
  }
  Node* allow = permissions->Find("allow");
  // A null "allow" is treated as absent; any other non-array value stops the call before anything
  // is written.
  if (allow != nullptr && !allow->IsArray() && !allow->IsNull()) {
    return base::Failf("{}: permissions.allow exists but is not a JSON array — aborting to avoid clobbering it",
                       path);
  }
  if (allow == nullptr || allow->IsNull()) {
    if (!add) return false;
    // Set returns a reference to the new array inside the tree, so the edits below land in root.
    allow = &permissions->Set("allow", Node::Array());
  }
  bool changed = false;
  // items refers into root itself; changes here are what jsonSafeWriteRoot writes below.
  std::vector<Node>& items = allow->Items();
  // find_if stops at the first equal string, so add skips an entry already present anywhere, and
  // remove takes out only the first copy of each entry.
  for (const std::string& e : entries) {
    auto it = std::find_if(items.begin(), items.end(),
                           [&](const Node& n) { return n.IsString() && n.Text() == e; });
    if (add && it == items.end()) {
      items.push_back(Node::String(e));
      changed = true;
    } else if (!add && it != items.end()) {
      items.erase(it);
      changed = true;
    }
  }
  // A file that needs no change is not rewritten, so its contents and timestamp stay as they were.
  if (!changed) return false;
  // Written back with the mode it was read with, not the 0644 used for a new file.
  if (auto w = base::json::jsonSafeWriteRoot(path, root, read->mode); !w) return base::Fail(w.error());
  return true;
}

// ---- routes ----

void Router::registerAllowlist() {
  // The batch route writes rule files and store rows, the JSON route lists them, and the WebFetch
  // route edits the agent's settings.json.
  handle("POST /api/allowlist/batch", &Router::handleAllowlistBatch);
  handle("GET /api/json/allowlist", &Router::handleJSONAllowlist);
  handle("POST /api/allowed-domains/webfetch", &Router::handleAllowedDomainsWebFetch);
}

// Called from the store callback that allowrule::CommitEntry is given, with the file already
// written; it turns the written block into a store row.
base::Status Router::allowlistSyncRuleToDB(const std::string& id, const std::string& decision,
                                           const std::string& target, const std::string& message,
                                           const std::string& path, bool override_) const {
  // Fails before reading anything; the batch handler then reports the entry as written but not
  // synced.
  if (storeConn() == nullptr) return base::Failf("{}", kNoStore);
  // The row carries the conditions of the block as the rules parser reads
  // them back from the file: a row without them would never match, and one
  // built apart from the file could drift from it.
  auto text = base::ReadFile(path);
  if (!text) return base::FailWrap(text.error(), "read back " + path);
  // The recovering parser is used so that a block elsewhere in the file that does not parse does
  // not hide the one just written.
  const rules::RecoveredRules parsed = rules::ParseRulesTextRecovering(*text, path);
  const rules::ParsedRule* block = nullptr;
  for (const rules::ParsedRule& r : parsed.rules) {
    // The loop does not stop at the first match, so if the id appears twice the last block in the
    // file supplies the row.
    if (r.ID == id) block = &r;
  }
  if (block == nullptr) return base::Failf("rule {} not found in {} after writing it", base::Quote(id), path);
  auto groups = block->GroupsJSON();
  if (!groups) return base::Fail(groups.error());
  db::Rule row;
  row.ID = id;
  // The two priorities are the ones allowlistEntryFromID reads back: only kOverridePriority or
  // above shows as override.
  row.Priority = override_ ? allowrule::kOverridePriority : allowrule::kPriority;
  row.Severity = "info";
  row.Decision = decision;
  row.Target = target;
  row.Groups = *groups;
  row.Message = message;
  row.Enabled = 1;
  row.SourceFile = path;
  // An upsert, so re-adding an entry that already has a row replaces that row instead of failing.
  return db_->UpsertRule(row);
}

// Decodes and bounds the batch, writes each entry under the rule-file lock, then optionally
// settles the pending ask and tells dashboards the rules changed; the reply is 200 whenever the
// batch itself was acceptable, with a per-entry status.
void Router::handleAllowlistBatch(Response& w, const Request& r) {
  auto body = decodeBatch(r);
  if (!body) return writeError(w, 400, "Invalid JSON body.");
  if (body->entries.empty()) return writeError(w, 400, "entries must be a non-empty array.");
  if (body->entries.size() > kAllowlistMaxBatch) {
    return writeError(w, 400, "entries exceeds the maximum of 100 per batch.");
  }
  // The rules folder is created before the lock is taken, so a failure here writes no entries.
  const std::string dir = config::Path("rules");
  if (auto made = base::MkdirAll(dir, 0755); !made) {
    return writeError(w, 500, "could not create rules dir: " + made.error().message());
  }
  const std::string path = base::JoinPath(dir, std::string(kAllowlistFile));

  OrderedJson results = OrderedJson::array();
  // Counts entries written to the file, whether or not their store row followed.
  int succeeded = 0;
  {
    // The file may be the dashboard's own rules folder's too: one writer of
    // rule files at a time, and each block's store row follows its write.
    std::lock_guard lock(ruleFilesMu_);
    for (const allowlistEntry& e : body->entries) {
      bool reached = false;
      // Starts out as failed, so an entry whose callback never runs reports synced false with the
      // no-store reason.
      base::Status synced = base::Failf("{}", kNoStore);
      // reached and synced are read as soon as CommitEntry returns, so the callback counts only if
      // it has run by then.
      const allowrule::StoreCallback callback =
          [&](const std::string& id, const std::string& decision, const std::string& target,
              const std::string& message, bool override_, const std::string& rulesPath) {
            reached = true;
            synced = allowlistSyncRuleToDB(id, decision, target, message, rulesPath, override_);
          };
      const allowrule::EntryResult res = allowrule::CommitEntry(
          {e.kind, e.value, e.manager, e.wildcard, e.override_}, callback, path);
      OrderedJson out = OrderedJson::object();
      out["entry"] = entryJSON(e);
      out["ruleId"] = res.RuleID;
      out["status"] = res.Status;
      if (!res.Error.empty()) out["error"] = res.Error;
      // Any status other than "created" or "updated" counts as not written and adds neither a
      // success nor a warning.
      const bool ok = res.Status == "created" || res.Status == "updated";
      out["synced"] = ok && reached && synced.has_value();
      if (ok) {
        ++succeeded;
        if (!reached || !synced) {
          // When the callback never ran there is no error to show, so the no-store text stands in
          // as the reason.
          const std::string reason = reached ? synced.error().message() : std::string(kNoStore);
          out["warning"] = "written to " + path + " but not yet active on the running daemon (" + reason +
                           ") — run `orv rule sync` or restart the daemon";
        }
      }
      results.push_back(std::move(out));
    }
  }

  bool resolved = false;
  // The ask is settled only if at least one entry was written; an id that is no longer pending,
  // already decided or evicted, leaves resolved false without error.
  if (!body->resolvePendingID.empty() && succeeded > 0) {
    if (auto p = store_.GetPending(body->resolvePendingID)) {
      // Settled as an allow with a fixed decidedBy label, through the same path as a dashboard
      // decision.
      approvalsResolve(body->resolvePendingID, *p, "allow", "dashboard:allowlist-batch");
      resolved = true;
    }
  }
  // Sent even when every entry failed, so dashboards simply re-read the rules.
  broadcast("rules-changed");
  OrderedJson out = OrderedJson::object();  // keys in sorted order
  out["resolved"] = resolved;
  out["results"] = std::move(results);
  writeJSON(w, 200, out);
}

// Store rows are preferred; the rule files are scanned only when the store is unavailable or holds
// no allow-list rows at all, including the case where it has other rules but none of these.
std::vector<allowlistWireEntry> Router::allowlistCollectEntries() const {
  std::vector<allowlistWireEntry> out;
  if (auto rows = rulesListDB()) {
    for (const db::Rule& row : *rows) {
      if (auto e = allowlistEntryFromDBRow(row)) out.push_back(std::move(*e));
    }
    if (!out.empty()) return out;
  }
  const std::string dir = rulesDir();
  // An unreadable file is skipped silently, so the listing shows whatever could be read.
  for (const std::string& rel : rulesScanFiles(dir)) {
    const std::string file = base::JoinPath(dir, rel);
    auto text = base::ReadFile(file);
    if (!text) continue;
    for (const rulesObject& o : rulesScanFileObjects(*text, file)) {
      // Only ids with one of the two allow-list prefixes are turned into entries; all other rules
      // in the same files are ignored.
      if (!o.ID.starts_with(kDomainPrefix) && !o.ID.starts_with(kPackagePrefix)) continue;
      if (auto e = allowlistEntryFromID(o.ID, o.Priority, o.Message, o.Enabled)) out.push_back(std::move(*e));
    }
  }
  return out;
}

void Router::handleJSONAllowlist(Response& w, const Request&) {
  OrderedJson entries = OrderedJson::array();
  // The JSON listing keeps the order allowlistCollectEntries produced.
  for (const allowlistWireEntry& e : allowlistCollectEntries()) entries.push_back(wireEntryJSON(e));
  OrderedJson out = OrderedJson::object();
  out["entries"] = std::move(entries);
  writeJSON(w, 200, out);
}

// Malformed input gets a 400 with ok false; a failure to edit the settings file gets a 200 with ok
// false and the error text.
void Router::handleAllowedDomainsWebFetch(Response& w, const Request& r) {
  auto refuse = [&](std::string_view error) {
    Json out = Json::object();
    out["ok"] = false;
    out["error"] = error;
    writeJSON(w, 400, out);
  };
  auto body = readJSONBody(r);
  std::string baseHost;
  std::string op;
  bool wildcard = false;
  // A null body leaves every field at its default; the empty host then fails validation as
  // "Invalid base host."
  if (!body || (!body->is_null() && !body->is_object()) ||
      (body->is_object() && (!memberText(*body, "base", &baseHost) || !memberText(*body, "op", &op) ||
                             !memberBool(*body, "wildcard", &wildcard)))) {
    return refuse("Invalid JSON body.");
  }
  // Trimming and lower-casing come before validation, so " Example.COM " is accepted as
  // "example.com".
  const std::string host = base::ToLower(base::TrimSpace(baseHost));
  // An absent op means add.
  if (op.empty()) op = "add";
  if (op != "add" && op != "remove") return refuse("op must be 'add' or 'remove'.");
  if (!validWebFetchHost(host)) return refuse("Invalid base host.");

  const std::vector<std::string> entries = webFetchEntries(host, wildcard);
  // The settings path is derived from the configured home, not taken from the request.
  const std::string file = base::JoinPath(config::Home(), ".claude", "settings.json");
  base::Result<bool> changed = false;
  {
    // webFetchMu_ serialises the read-modify-write of settings.json between concurrent requests to
    // this route.
    std::lock_guard lock(webFetchMu_);
    changed = syncWebFetchPermissions(file, entries, op == "add");
  }
  Json out = Json::object();
  out["entries"] = entries;
  // The entries that were tried are echoed even on failure.
  if (!changed) {
    out["ok"] = false;
    out["error"] = changed.error().message();
    return writeJSON(w, 200, out);
  }
  out["ok"] = true;
  // changed is false when every entry was already present on add, or already absent on remove.
  out["changed"] = *changed;
  out["file"] = file;
  writeJSON(w, 200, out);
}

}  // namespace orv::server
