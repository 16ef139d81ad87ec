// What the guard's tests share: a temporary home with a project folder, a
// store in it, an event sink that records, and small readers of the rows,
// audit entries and mirror the guard writes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/proc.h"
#include "base/text.h"
#include "base/time.h"
#include "configguard/paths.h"
#include "configguard/watcher.h"
#include "db/conn.h"
#include "db/db.h"
#include "testing/testing.h"

namespace orv::configguard::testfix {

class RecordingHub : public Broadcaster {
 public:
  void Broadcast(std::string_view event, const base::json::OrderedJson& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(event), payload);
  }
  std::vector<std::pair<std::string, base::json::OrderedJson>> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  size_t size() const { return events().size(); }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, base::json::OrderedJson>> events_;
};

inline bool HaveGit() { return !base::LookPath("git").empty(); }

// One column of the config_integrity row with that id, as text.
inline std::string Cell(db::DB& store, const std::string& id, const std::string& column) {
  auto r = store.SQLDB()->Query("SELECT " + column + " FROM config_integrity WHERE id = ?", {id});
  if (!r || r->rows.empty()) return "<none>";
  const db::Value& v = r->rows[0][0];
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  return "<null>";
}

inline int64_t CountRows(db::DB& store, const std::string& where) {
  auto r = store.SQLDB()->Query("SELECT COUNT(*) FROM config_integrity WHERE " + where);
  return r ? std::get<int64_t>(r->rows[0][0]) : -1;
}

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = home_.path() + "/proj";
    ASSERT_TRUE(base::MkdirAll(project_));
    auto opened = db::Open(home_.path() + "/store.db");
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = std::move(*opened);
  }

  std::string home() const { return home_.path(); }
  std::string p(const std::string& rel) const { return project_ + "/" + rel; }
  std::string write(const std::string& rel, const std::string& content) const {
    return home_.dir().Write("proj/" + rel, content);
  }

  std::unique_ptr<Watcher> make(const std::string& domain = "config") {
    auto cat = domain == "memory" ? MemoryPaths(project_, home()) : ConfigPaths(project_, home());
    return Watcher::NewDomain(domain, db_.get(), &hub_, "test", cat);
  }

  // An on-demand pass, waiting out the 200 ms spacing of the last one.
  int scan(Watcher& w) {
    auto since = std::chrono::steady_clock::now() - lastScan_;
    if (since < std::chrono::milliseconds(210)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(210) - since);
    }
    lastScan_ = std::chrono::steady_clock::now();
    return w.Scan();
  }

  int64_t count(const std::string& where) { return CountRows(*db_, where); }
  std::string col(const std::string& id, const std::string& column) {
    return Cell(*db_, id, column);
  }
  // The guard's audit rows, oldest first: (rule id | decision | source, input).
  std::vector<std::pair<std::string, nlohmann::ordered_json>> audits() {
    std::vector<std::pair<std::string, nlohmann::ordered_json>> out;
    auto r = db_->SQLDB()->Query(
        "SELECT rule_id || '|' || decision || '|' || source, input FROM audit_log"
        " WHERE tool = 'ConfigGuard' ORDER BY rowid");
    if (!r) return out;
    for (const auto& row : r->rows) {
      out.emplace_back(std::get<std::string>(row[0]),
                       nlohmann::ordered_json::parse(std::get<std::string>(row[1])));
    }
    return out;
  }
  // Subjects of the mirror's commits, newest first; empty without a mirror.
  std::vector<std::string> mirrorLog(const Watcher& w) {
    auto out = runGitOutBytes(w.gitFimDir(), {"log", "--pretty=format:%an|%s"});
    if (!out) return {};
    return base::Split(*out, "\n");
  }
  std::string rel(const std::string& abs) { return *sanitizeRelPath(abs); }

  testing::TestHome home_;
  std::string project_;
  std::unique_ptr<db::DB> db_;
  RecordingHub hub_;
  std::chrono::steady_clock::time_point lastScan_{};
};

}  // namespace orv::configguard::testfix
