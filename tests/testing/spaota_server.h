// An update server for the dashboard's web bundle on loopback: it serves
// /spa/version.json, the bundle archive and its Ed25519 signature made with
// a key of its own, and 404 for anything else. Tests point ORV_SPA_OTA_URL,
// ORV_SPA_OTA_PUBKEY and ORV_SPA_OTA_CACHE_DIR at it (Env gives the three).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/ed25519.h"
#include "testing/http_server.h"
#include "testing/targz.h"

namespace orv::testing {

// A bundle as the build makes one: index.html and an asset.
inline std::vector<TarEntry> SpaBundle(const std::string& version) {
  return {
      {.name = "index.html",
       .content = "<!doctype html><html><head><meta charset=\"utf-8\"><title>orv " + version +
                  "</title><script type=\"module\" src=\"/assets/app.js\"></script></head>"
                  "<body><div id=\"app\" data-bundle=\"" + version +
                  "\"></div><p>over-the-air bundle of the dashboard, published for tests</p>"
                  "</body></html>\n"},
      {.name = "assets/", .type = TarEntry::Type::kDir, .mode = 0755},
      {.name = "assets/app.js", .content = "console.log('bundle " + version + "');\n"},
  };
}

class SpaUpdateServer {
 public:
  SpaUpdateServer()
      : key_(*base::Ed25519GenerateKey()),
        server_([this](const HttpExchange& ex) { return answer(ex); }) {}

  std::string url() const { return server_.url(); }
  std::string PublicKeyHex() const { return base::HexEncode(key_.public_key); }
  std::vector<HttpExchange> requests() const { return server_.requests(); }
  size_t RequestsFor(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : server_.requests()) n += r.target == path ? 1 : 0;
    return n;
  }
  std::string Sign(const std::string& data) const { return *base::Ed25519Sign(key_.seed, data); }

  void Set(const std::string& path, HttpReply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    files_[path] = std::move(reply);
  }
  void SetManifest(const std::string& body) { Set("/spa/version.json", {.body = body}); }
  // The manifest naming version with /bundle.tgz and /bundle.sig.
  void SetManifestFor(const std::string& version) {
    SetManifest("{\"version\":\"" + version + "\",\"bundle_url\":\"" + url() +
                "/bundle.tgz\",\"sig_url\":\"" + url() + "/bundle.sig\"}");
  }
  // Publishes an archive (and its signature) as the bundle of version.
  void PublishArchive(const std::string& version, const std::string& archive) {
    SetManifestFor(version);
    Set("/bundle.tgz", {.body = archive, .content_type = "application/gzip"});
    Set("/bundle.sig", {.body = Sign(archive), .content_type = "application/octet-stream"});
  }
  // Publishes the archive of entries; returns its bytes.
  std::string Publish(const std::string& version, const std::vector<TarEntry>& entries) {
    const std::string archive = MakeTarGz(entries);
    PublishArchive(version, archive);
    return archive;
  }

  // "K=V" settings that point the updater here, with its cache in cacheDir.
  std::vector<std::string> Env(const std::string& cacheDir) const {
    return {"ORV_SPA_OTA_URL=" + url(), "ORV_SPA_OTA_PUBKEY=" + PublicKeyHex(),
            "ORV_SPA_OTA_CACHE_DIR=" + cacheDir};
  }

 private:
  HttpReply answer(const HttpExchange& ex) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = files_.find(ex.target);
    if (it == files_.end()) {
      return {.status = 404, .body = "404 page not found\n", .content_type = "text/plain"};
    }
    return it->second;
  }

  base::Ed25519KeyPair key_;
  std::mutex mu_;
  std::map<std::string, HttpReply> files_;
  LocalHttpServer server_;
};

}  // namespace orv::testing
