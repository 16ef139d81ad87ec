// Shared by the self-update tests: a release server on loopback that
// publishes signed test releases, the scripts that stand in for a released
// orv executable and for the package managers, and an update context
// writing into string streams.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/ed25519.h"
#include "base/fs.h"
#include "cli/update/context.h"
#include "testing/http_server.h"
#include "testing/targz.h"
#include "testing/testing.h"
#include "update/release.h"

namespace orv::cli::updatetest {

inline std::string ArchiveName() { return "orv-" + update::PlatformKey() + ".tar.gz"; }

// A shell script that answers --version with "orv <version>" and appends
// any other arguments it is run with to log (when given).
inline std::string OrvScript(const std::string& version, const std::string& log = "") {
  std::string s = "#!/bin/sh\nif [ \"$1\" = \"--version\" ]; then echo \"orv " + version +
                  " (test)\"; exit 0; fi\n";
  if (!log.empty()) s += "echo \"$*\" >> '" + log + "'\n";
  return s;
}

inline std::string WriteExecutable(const std::string& path, const std::string& content) {
  EXPECT_TRUE(base::MkdirAll(base::DirName(path)));
  EXPECT_TRUE(base::WriteFile(path, content, 0755));
  return path;
}

// The release server: /cli/latest.json and, per published version, the
// archive, checksums.sha256 and its signature. Unknown paths get 404.
class ReleaseServer {
 public:
  ReleaseServer()
      : key_(*base::Ed25519GenerateKey()),
        server_([this](const testing::HttpExchange& ex) { return answer(ex); }) {}

  std::string url() const { return server_.url(); }
  std::string PublicKeyHex() const { return base::HexEncode(key_.public_key); }
  std::vector<testing::HttpExchange> requests() const { return server_.requests(); }

  void Set(const std::string& path, testing::HttpReply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    files_[path] = std::move(reply);
  }
  void Remove(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    files_.erase(path);
  }
  std::string Body(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = files_.find(path);
    return it == files_.end() ? "" : it->second.body;
  }
  void SetLatest(const std::string& body, int status = 200) {
    Set("/cli/latest.json", {.status = status, .body = body});
  }
  // checksums.sha256 with its signature by this server's key.
  void SetChecksums(const std::string& version, const std::string& text) {
    Set(path(version, "checksums.sha256"), {.status = 200, .body = text});
    Set(path(version, "checksums.sha256.sig"),
        {.status = 200, .body = *base::Ed25519Sign(key_.seed, text)});
  }
  // Publishes version: the archive of entries, its checksum line, the signature.
  std::string Publish(const std::string& version, const std::vector<testing::TarEntry>& entries) {
    const std::string archive = testing::MakeTarGz(entries);
    EXPECT_FALSE(archive.empty());
    Set(path(version, ArchiveName()),
        {.status = 200, .body = archive, .content_type = "application/gzip"});
    SetChecksums(version, "# release " + version + "\n" + base::Sha256Hex(archive) + "  " +
                              ArchiveName() + "\n");
    return archive;
  }
  static std::string path(const std::string& version, const std::string& file) {
    return "/cli/" + version + "/" + file;
  }

 private:
  testing::HttpReply answer(const testing::HttpExchange& ex) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = files_.find(ex.target);
    if (it == files_.end())
      return {.status = 404, .body = "404 page not found\n", .content_type = "text/plain"};
    return it->second;
  }

  base::Ed25519KeyPair key_;
  std::mutex mu_;
  std::map<std::string, testing::HttpReply> files_;
  testing::LocalHttpServer server_;
};

// An update context over string streams for an install at exec_path.
struct ContextFixture {
  std::ostringstream out;
  std::ostringstream err;
  UpdateContext ctx;
  ContextFixture(const std::string& exec_path, const std::string& running_version) {
    ctx.out = &out;
    ctx.err = &err;
    ctx.exec_path = exec_path;
    ctx.running_version = running_version;
  }
};

}  // namespace orv::cli::updatetest

namespace orv::cli::updatetest {

// A stand-in for npm, pnpm and yarn: it appends "<name> <args>" to
// FAKE_PM_LOG, answers the folder queries with FAKE_PM_BIN, and for an
// install of "<FAKE_PM_PLATFORM_PKG>@<v>" writes {"version":"<v>"} into
// FAKE_PM_REPAIR_DIR/package.json when that is set. FAKE_PM_EXIT is its
// exit status for installs, FAKE_PM_STDERR what it says on standard error.
inline constexpr char kFakePackageManager[] = R"(#!/bin/sh
PATH=/usr/bin:/bin
echo "${0##*/} $*" >> "$FAKE_PM_LOG"
case "$1 $2" in
  "prefix -g"|"bin -g"|"global bin") echo "$FAKE_PM_BIN"; exit 0;;
esac
for last; do :; done
case "$last" in
  "$FAKE_PM_PLATFORM_PKG@"*)
    if [ -n "$FAKE_PM_REPAIR_DIR" ]; then
      mkdir -p "$FAKE_PM_REPAIR_DIR"
      printf '{"version":"%s"}' "${last##*@}" > "$FAKE_PM_REPAIR_DIR/package.json"
    fi;;
esac
[ -n "$FAKE_PM_STDERR" ] && echo "$FAKE_PM_STDERR" >&2
exit ${FAKE_PM_EXIT:-0}
)";

}  // namespace orv::cli::updatetest
