// The rules cache of hook processes: a process that opens the store for one
// call (OpenOneShot) and lists its rules (ListRulesCached) must get exactly
// what ListRules gives, whoever changed the table since and however.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "db/db.h"
#include "db_testutil.h"
#include "testing/testing.h"

namespace orv::db {
namespace {

using namespace testutil;

std::string CachePath(const std::string& store) { return store + ".hook-cache"; }

// What one hook process gets.
std::vector<Rule> HookRules(const std::string& path) {
  auto db = OpenOneShot(path);
  EXPECT_TRUE(db) << db.error().message();
  if (!db) return {};
  auto rows = (*db)->ListRulesCached();
  EXPECT_TRUE(rows) << rows.error().message();
  return rows ? *rows : std::vector<Rule>{};
}

// What a hook process gets that loads an engine straight from the listing:
// whether the cache's bytes served (as views), and the rows, those of views
// as Rule rows of the fields a view carries.
struct InPlace {
  bool viewed = false;
  std::vector<Rule> rows;
};

// A Rule of the fields a RuleView carries, the others left empty.
Rule Viewable(const Rule& r) {
  return Rule{.ID = r.ID,
              .Priority = r.Priority,
              .Severity = r.Severity,
              .Decision = r.Decision,
              .Target = r.Target,
              .Groups = r.Groups,
              .Message = r.Message,
              .Substitute = r.Substitute,
              .Enabled = r.Enabled,
              .Run = r.Run,
              .Webhook = r.Webhook};
}

std::vector<Rule> Viewable(const std::vector<Rule>& rows) {
  std::vector<Rule> out;
  for (const Rule& r : rows) out.push_back(Viewable(r));
  return out;
}

// The rows of a cursor, read from its first.
std::vector<Rule> FromViews(CachedRuleViews views) {
  std::vector<Rule> out;
  views.Rewind();
  for (RuleView v; views.Next(v);) {
    out.push_back(Rule{.ID = std::string(v.ID),
                       .Priority = v.Priority,
                       .Severity = std::string(v.Severity),
                       .Decision = std::string(v.Decision),
                       .Target = std::string(v.Target),
                       .Groups = std::string(v.Groups),
                       .Message = std::string(v.Message),
                       .Substitute = v.Substitute ? std::optional<std::string>(*v.Substitute)
                                                  : std::nullopt,
                       .Enabled = v.Enabled,
                       .Run = std::string(v.Run),
                       .Webhook = std::string(v.Webhook)});
  }
  return out;
}

InPlace InPlaceRules(const std::string& path) {
  InPlace out;
  auto db = OpenOneShot(path);
  EXPECT_TRUE(db) << db.error().message();
  if (!db) return out;
  auto listed = (*db)->ListRulesInPlace();
  EXPECT_TRUE(listed) << listed.error().message();
  if (!listed) return out;
  out.viewed = listed->views.size() > 0;
  if (!out.viewed) {
    out.rows = std::move(listed->rows);
    return out;
  }
  EXPECT_TRUE(listed->rows.empty());
  EXPECT_NE(listed->bytes, nullptr);
  out.rows = FromViews(listed->views);
  EXPECT_EQ(out.rows.size(), listed->views.size());
  size_t enabled = 0;
  for (const Rule& r : out.rows) enabled += r.Enabled != 0 ? 1 : 0;
  EXPECT_EQ(listed->views.enabled(), enabled);
  return out;
}

std::vector<Rule> TableRules(const std::string& path) {
  auto db = MustOpen(path);
  if (!db) return {};
  auto rows = db->ListRules();
  EXPECT_TRUE(rows) << rows.error().message();
  return rows ? *rows : std::vector<Rule>{};
}

// The cache file's inode: a call that rewrites the cache renames a new file
// over it, a call answered from it leaves it be.
ino_t CacheInode(const std::string& store) {
  struct stat st {};
  if (::stat(CachePath(store).c_str(), &st) != 0) return 0;
  return st.st_ino;
}

void Upsert(const std::string& path, const std::vector<Rule>& rules) {
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  for (const Rule& r : rules) ASSERT_TRUE(db->UpsertRule(r));
}

// A hook process after this has its rules from the cache.
void Prime(const std::string& path) {
  (void)HookRules(path);
  (void)HookRules(path);
  ASSERT_NE(CacheInode(path), 0u);
}

// The store's file alone, its log copied in (a plain opening's close does
// that when it is the last one), as a copy or a replacement would take it.
void Settle(const std::string& path) {
  { auto db = MustOpen(path); }
  ASSERT_FALSE(base::PathExists(path + "-wal"));
}

TEST(RulesCache, AHitGivesTheRowsListRulesGives) {
  testing::TempDir dir;
  const std::string path = dir.Sub("rules.db");
  Rule full = MakeRule("full", 70);
  full.Prompt = "sure?";
  full.Substitute = "echo no";
  full.Context = "ctx";
  full.SourceFile = "/p/.brindlecot/rules/a.rules";
  full.ExceptionsJSON = "[]";
  full.Category = "safety";
  full.Tags = R"(["a","b"])";
  // The literal's own length, its NUL included.
  static constexpr char kMessage[] = "with a NUL \0 inside and \xE2\x80\xA6";
  full.Message = std::string(kMessage, sizeof kMessage - 1);
  Rule empty = MakeRule("empty", -5);
  empty.Prompt = "";  // empty, not absent
  empty.Enabled = 0;
  // Equal priorities: the cache keeps the order the table gave them in.
  Upsert(path, {MakeRule("tie-2"), MakeRule("tie-3"), full, MakeRule("tie-1"), empty});

  const std::vector<Rule> want = TableRules(path);
  ASSERT_EQ(want.size(), 5u);
  EXPECT_EQ(HookRules(path), want);  // the store checked: the cache is written
  const ino_t written = CacheInode(path);
  ASSERT_NE(written, 0u);
  EXPECT_EQ(base::StatPath(CachePath(path)).mode & 0777, 0600u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(HookRules(path), want);
    EXPECT_EQ(CacheInode(path), written) << "answered from the cache, not rewritten";
  }

  // Read in place: the same rows in the same order, field for field.
  InPlace hit = InPlaceRules(path);
  EXPECT_TRUE(hit.viewed);
  EXPECT_EQ(hit.rows, Viewable(want));
  EXPECT_EQ(CacheInode(path), written);
  // A miss gives the table's rows whole, and writes the cache as before.
  RawExec(path, "UPDATE rules SET message = 'changed' WHERE id = 'tie-1'");
  InPlace miss = InPlaceRules(path);
  EXPECT_FALSE(miss.viewed);
  EXPECT_EQ(miss.rows, TableRules(path));
  EXPECT_NE(CacheInode(path), written);
  EXPECT_EQ(InPlaceRules(path).rows, Viewable(miss.rows));
}

// A digester's digest is kept beside the rows it was made from: it serves
// (alone) while the rows are unchanged, is made anew with the rows, and is
// never taken when the digester does not take it.
TEST(RulesCache, ADigestServesWithTheRowsItWasMadeFrom) {
  // The digest names how many rows it saw and the first one's message.
  struct Counting final : RulesDigester {
    std::string kind = "count:";
    bool none = false;
    mutable int made = 0;
    std::optional<std::string> Digest(const std::vector<Rule>& rows) const override {
      ++made;
      if (none) return std::nullopt;
      return kind + std::to_string(rows.size()) + ":" + (rows.empty() ? "" : rows.front().Message);
    }
    bool Current(std::string_view digest) const override { return digest.starts_with(kind); }
  };
  testing::TempDir dir;
  const std::string path = dir.Sub("rules.db");
  Upsert(path, {MakeRule("a", 50), MakeRule("b", 40)});
  Prime(path);  // written without a digest
  auto listing = [&](const Counting& d) {
    auto db = OpenOneShot(path);
    EXPECT_TRUE(db) << db.error().message();
    auto listed = (*db)->ListRulesInPlace(&d);
    EXPECT_TRUE(listed) << listed.error().message();
    return listed ? std::move(*listed) : ListedRules();
  };
  Counting d;
  const ino_t plain = CacheInode(path);
  // No digest yet: a miss, the table's rows, and the cache written with one.
  ListedRules first = listing(d);
  EXPECT_EQ(first.rows, TableRules(path));
  EXPECT_TRUE(first.digest.empty());
  EXPECT_EQ(d.made, 1);
  EXPECT_NE(CacheInode(path), plain);
  const ino_t digested = CacheInode(path);
  // Then the digest serves, alone; the rows are still there on demand.
  ListedRules hit = listing(d);
  EXPECT_EQ(hit.digest, "count:2:" + TableRules(path).front().Message);
  EXPECT_TRUE(hit.rows.empty());
  EXPECT_EQ(hit.views.size(), 0u);
  ASSERT_TRUE(hit.ReadViews());
  EXPECT_EQ(FromViews(hit.views), Viewable(TableRules(path)));
  EXPECT_EQ(d.made, 1);
  EXPECT_EQ(CacheInode(path), digested);
  // Readers without a digester read the same file as before.
  EXPECT_EQ(HookRules(path), TableRules(path));
  EXPECT_TRUE(InPlaceRules(path).viewed);
  EXPECT_EQ(CacheInode(path), digested);
  // A change of the rows makes the digest anew.
  RawExec(path, "UPDATE rules SET message = 'changed' WHERE id = 'a'");
  EXPECT_TRUE(listing(d).digest.empty());
  EXPECT_EQ(listing(d).digest, "count:2:changed");
  EXPECT_EQ(d.made, 2);
  // A digest this digester does not take is made anew, once.
  Counting other;
  other.kind = "other:";
  EXPECT_TRUE(listing(other).digest.empty());
  EXPECT_EQ(listing(other).digest, "other:2:changed");
  EXPECT_EQ(other.made, 1);
  // A digester with none for the rows leaves the rows to serve, and is
  // not asked again while they stay.
  Counting none;
  none.kind = "none:";
  none.none = true;
  EXPECT_FALSE(listing(none).rows.empty());
  const ino_t without = CacheInode(path);
  ListedRules rows = listing(none);
  EXPECT_TRUE(rows.digest.empty());
  EXPECT_EQ(FromViews(rows.views), Viewable(TableRules(path)));
  EXPECT_EQ(none.made, 1);
  EXPECT_EQ(CacheInode(path), without);
}

// A cache a build of the earlier layout wrote (one checksum over the
// whole file) is never read as this one: it is rewritten.
TEST(RulesCache, AFileOfTheEarlierLayoutIsRewritten) {
  testing::TempDir dir;
  const std::string path = dir.Sub("rules.db");
  Upsert(path, {MakeRule("a", 50), MakeRule("b", 40)});
  Prime(path);
  std::string file = *base::ReadFile(CachePath(path));
  ASSERT_GT(file.size(), 12u);
  file[8] = 1;  // the format version, right after the magic
  ASSERT_TRUE(base::WriteFile(CachePath(path), file, 0600));
  const ino_t old = CacheInode(path);
  EXPECT_FALSE(InPlaceRules(path).viewed);
  EXPECT_NE(CacheInode(path), old);
  EXPECT_TRUE(InPlaceRules(path).viewed);
}

// The views of one listing stay those rows while later processes replace
// the cache file (by a rename).
TEST(RulesCache, ViewsOutliveTheFileBeingReplaced) {
  testing::TempDir dir;
  const std::string path = dir.Sub("rules.db");
  Upsert(path, {MakeRule("a", 50), MakeRule("b", 40)});
  Prime(path);
  auto db = OpenOneShot(path);
  ASSERT_TRUE(db) << db.error().message();
  auto listed = (*db)->ListRulesInPlace();
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_GT(listed->views.size(), 0u);
  const std::vector<Rule> before = Viewable(TableRules(path));
  ASSERT_EQ(FromViews(listed->views), before);
  const ino_t first = CacheInode(path);

  RawExec(path, "UPDATE rules SET message = 'changed', groups = '[]'");
  ASSERT_EQ(HookRules(path), TableRules(path));  // a new cache renamed over it
  ASSERT_NE(CacheInode(path), first);
  EXPECT_EQ(FromViews(listed->views), before);
}

TEST(RulesCache, EveryChangeReachesTheNextHookProcess) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, testing::TempDir& dir)> change;
  } cases[] = {
      {"UpsertRule", [](const std::string& p, testing::TempDir&) { Upsert(p, {MakeRule("new", 90)}); }},
      {"a rule upserted by another process",
       [](const std::string& p, testing::TempDir&) {
         auto run = testing::RunProgram(DB_STORE_WRITER, {"rule", p, "theirs"}, {}, std::nullopt,
                                        std::chrono::seconds(30));
         ASSERT_EQ(run.exit_code, 0) << run.err;
       }},
      {"an UPDATE from another connection",
       [](const std::string& p, testing::TempDir&) {
         RawExec(p, "UPDATE rules SET message = 'changed' WHERE id = 'a'");
       }},
      {"an INSERT from another connection",
       [](const std::string& p, testing::TempDir&) {
         RawExec(p, "INSERT INTO rules (id, groups, message) VALUES ('raw', '[]', 'raw')");
       }},
      {"a DELETE from another connection",
       [](const std::string& p, testing::TempDir&) { RawExec(p, "DELETE FROM rules WHERE id = 'b'"); }},
      {"every row deleted", [](const std::string& p, testing::TempDir&) { RawExec(p, "DELETE FROM rules"); }},
      {"a rule switched off",
       [](const std::string& p, testing::TempDir&) {
         RawExec(p, "UPDATE rules SET enabled = 0 WHERE id = 'a'");
       }},
      {"the store deleted and made anew",
       [](const std::string& p, testing::TempDir&) {
         for (const char* suffix : {"", "-wal", "-shm"}) (void)base::RemoveFile(p + suffix);
         Rule a = MakeRule("a", 50), b = MakeRule("b", 40);
         a.Message = "the new store's a";
         Upsert(p, {a, b});
       }},
      {"the store replaced by another file",
       [](const std::string& p, testing::TempDir& dir) {
         const std::string other = dir.Sub("other.db");
         Rule a = MakeRule("a", 50);
         a.Decision = "allow";
         Upsert(other, {a, MakeRule("b", 40)});
         Settle(other);
         Settle(p);
         ASSERT_EQ(::rename(other.c_str(), p.c_str()), 0);
       }},
      {"a copy put back and changed otherwise",
       [](const std::string& p, testing::TempDir& dir) {
         // The copy's history and the store's part after it was taken: the
         // cache of the store's changes must not pass for the copy's.
         Settle(p);
         const std::string copy = dir.Sub("copy.db");
         ASSERT_TRUE(base::WriteFile(copy, *base::ReadFile(p), 0600));
         RawExec(p, "UPDATE rules SET message = 'first' WHERE id = 'a'");
         Prime(p);
         Settle(p);
         ASSERT_EQ(::rename(copy.c_str(), p.c_str()), 0);
         RawExec(p, "UPDATE rules SET message = 'second' WHERE id = 'a'");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.Sub("rules.db");
    Upsert(path, {MakeRule("a", 50), MakeRule("b", 40)});
    Prime(path);
    const std::vector<Rule> before = HookRules(path);
    c.change(path, dir);
    const std::vector<Rule> after = TableRules(path);
    ASSERT_NE(after, before);  // the change is one the rules show
    EXPECT_EQ(HookRules(path), after);
    EXPECT_EQ(HookRules(path), after);
  }
}

TEST(RulesCache, ADamagedOrForeignFileIsIgnoredAndRewritten) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& file, testing::TempDir& dir)> damage;
  } cases[] = {
      {"empty", [](const std::string&, testing::TempDir&) { return std::string(); }},
      {"cut short", [](const std::string& f, testing::TempDir&) { return f.substr(0, f.size() / 2); }},
      {"its last byte missing",
       [](const std::string& f, testing::TempDir&) { return f.substr(0, f.size() - 1); }},
      {"a rule's message changed inside",
       [](const std::string& f, testing::TempDir&) {
         std::string out = f;
         const size_t at = out.find("no a");
         if (at != std::string::npos) out[at + 3] = 'z';
         return out;
       }},
      {"not a cache at all", [](const std::string&, testing::TempDir&) { return std::string(4096, 'x'); }},
      {"another store's cache",
       [](const std::string&, testing::TempDir& dir) {
         const std::string other = dir.Sub("other.db");
         Rule a = MakeRule("a", 50);
         a.Message = "the other store's a";
         Upsert(other, {a, MakeRule("b", 40)});
         Prime(other);
         return *base::ReadFile(CachePath(other));
       }},
  };
  for (const auto& c : cases) {
    for (const bool in_place : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (in_place ? ", read in place" : ""));
      testing::TempDir dir;
      const std::string path = dir.Sub("rules.db");
      Upsert(path, {MakeRule("a", 50), MakeRule("b", 40)});
      Prime(path);
      const std::string damaged = c.damage(*base::ReadFile(CachePath(path)), dir);
      ASSERT_TRUE(base::WriteFile(CachePath(path), damaged, 0600));
      const std::vector<Rule> want = TableRules(path);
      if (in_place) {
        const InPlace got = InPlaceRules(path);
        EXPECT_FALSE(got.viewed);
        EXPECT_EQ(got.rows, want);
      } else {
        EXPECT_EQ(HookRules(path), want);
      }
      EXPECT_NE(*base::ReadFile(CachePath(path)), damaged);
      const ino_t rewritten = CacheInode(path);
      EXPECT_EQ(HookRules(path), want);
      EXPECT_EQ(CacheInode(path), rewritten);  // the new file serves
    }
  }
}

// A cache that someone else may have written decides nothing: a store in a
// shared folder must not take rules from another user's file.
TEST(RulesCache, AFileOthersMayWriteIsNotTaken) {
  testing::TempDir dir;
  const std::string path = dir.Sub("rules.db");
  Upsert(path, {MakeRule("a", 50)});
  Prime(path);
  const ino_t first = CacheInode(path);
  ASSERT_EQ(::chmod(CachePath(path).c_str(), 0666), 0);
  EXPECT_EQ(HookRules(path), TableRules(path));
  EXPECT_NE(CacheInode(path), first);  // replaced by a file of our own
  EXPECT_EQ(base::StatPath(CachePath(path)).mode & 0777, 0600u);

  // Nor when read in place: a file others may write, or another user's.
  struct Case {
    const char* name;
    std::function<int(const char*)> change;
  } cases[] = {
      {"writable by its group", [](const char* f) { return ::chmod(f, 0620); }},
      {"writable by others", [](const char* f) { return ::chmod(f, 0602); }},
      {"another user's", [](const char* f) { return ::chown(f, ::geteuid() + 1, -1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(InPlaceRules(path).viewed);
    if (c.change(CachePath(path).c_str()) != 0) {
      if (errno == EPERM) continue;  // only root gives a file away
      ADD_FAILURE() << "cannot change the file: " << std::strerror(errno);
      continue;
    }
    const InPlace got = InPlaceRules(path);
    EXPECT_FALSE(got.viewed);
    EXPECT_EQ(got.rows, TableRules(path));
    EXPECT_EQ(base::StatPath(CachePath(path)).mode & 0777, 0600u);
  }
}

// A writer killed before its rename leaves its temporary file; a later
// writer removes it once it is old, never one still being written.
TEST(RulesCache, AKilledWritersTemporaryFileGoesLater) {
  testing::TempDir dir;
  const std::string path = dir.Sub("rules.db");
  Upsert(path, {MakeRule("a", 50)});
  Prime(path);
  const std::string stale = CachePath(path) + ".tmp-1-0-1", fresh = CachePath(path) + ".tmp-2-0-2";
  ASSERT_TRUE(base::WriteFile(stale, "half a cache", 0600));
  ASSERT_TRUE(base::WriteFile(fresh, "being written", 0600));
  const struct timeval old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimes(stale.c_str(), old), 0);
  RawExec(path, "UPDATE rules SET message = 'changed'");
  ASSERT_EQ(HookRules(path), TableRules(path));  // rewrites the cache
  EXPECT_FALSE(base::PathExists(stale));
  EXPECT_TRUE(base::PathExists(fresh));
}

// A store whose schema changed since a hook process cached it gets the full
// check again, and is mended as any opening mends it.
TEST(RulesCache, TheSchemaCheckStillCatchesAChangedSchema) {
  struct Case {
    const char* name;
    const char* gap_sql;
  } cases[] = {
      {"a column dropped", "ALTER TABLE audit_log DROP COLUMN lines_removed"},
      {"a rules trigger that does nothing",
       "DROP TRIGGER rules_stamp_update; CREATE TRIGGER rules_stamp_update AFTER UPDATE ON rules "
       "BEGIN SELECT 1; END"},
      {"the tracking table dropped", "DROP TABLE rules_stamp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.Sub("rules.db");
    Upsert(path, {MakeRule("a", 50)});
    std::vector<std::string> full;
    {
      auto db = MustOpen(path);
      ASSERT_TRUE(db);
      full = Strings(*db, "SELECT type || ' ' || name || ' ' || IFNULL(sql, '') FROM sqlite_master "
                          "ORDER BY type, name");
    }
    Prime(path);
    RawExec(path, c.gap_sql);
    {
      auto db = OpenOneShot(path);
      ASSERT_TRUE(db) << db.error().message();
      EXPECT_EQ(Strings(**db, "SELECT type || ' ' || name || ' ' || IFNULL(sql, '') FROM "
                              "sqlite_master ORDER BY type, name"),
                full);
      EXPECT_TRUE((*db)->LogAudit(Entry("after")));
    }
    // Changes are tracked again.
    (void)HookRules(path);
    RawExec(path, "UPDATE rules SET message = 'seen' WHERE id = 'a'");
    const std::vector<Rule> got = HookRules(path);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Message, "seen");
  }
}

}  // namespace
}  // namespace orv::db
