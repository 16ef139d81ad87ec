// Tier-0 hosts: widely used services whose indicators are never flagged, so
// a bloom false positive can't block a model API, a code host or a package
// registry. Parent domains count, so each entry exempts every host beneath it.
#include <array>

#include "base/text.h"
#include "threatintel/internal/helpers.h"

namespace orv::threatintel {
namespace {

constexpr std::array<std::string_view, 51> kTier0Hosts = {
    // AI-model vendors' APIs and sites (14).
    "api.openai.com", "openai.com", "chatgpt.com", "api.anthropic.com", "anthropic.com", "claude.ai",
    "generativelanguage.googleapis.com", "ai.google.dev", "api.mistral.ai", "api.cohere.com", "api.x.ai",
    "api.groq.com", "api.deepseek.com", "openrouter.ai",
    // Code hosting, raw content, archives and container registries (9).
    "github.com", "api.github.com", "raw.githubusercontent.com", "codeload.github.com",
    "objects.githubusercontent.com", "ghcr.io", "gitlab.com", "registry.gitlab.com", "bitbucket.org",
    // Language package registries and module proxies (17).
    "registry.npmjs.org", "npmjs.com", "registry.yarnpkg.com", "pypi.org", "files.pythonhosted.org",
    "crates.io", "static.crates.io", "index.crates.io", "rubygems.org", "proxy.golang.org",
    "sum.golang.org", "pkg.go.dev", "repo.maven.apache.org", "repo1.maven.org", "api.nuget.org",
    "packagist.org", "jsr.io",
    // Parent domains of the large cloud providers (10).
    "amazonaws.com", "cloudfront.net", "core.windows.net", "management.azure.com", "azurewebsites.net",
    "googleapis.com", "cloudfunctions.net", "run.app", "workers.dev", "r2.cloudflarestorage.com",
    // The vendor's own domain.
    "brindlecot.com",
};

bool Listed(std::string_view host) {
  for (std::string_view h : kTier0Hosts) {
    if (h == host) return true;
  }
  return false;
}

}  // namespace

bool IsTier0Host(std::string_view host) {
  std::string h = base::ToLower(base::TrimSpace(host));
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty()) return false;
  std::string_view rest = h;
  while (true) {
    if (Listed(rest)) return true;
    const size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return false;
    rest = rest.substr(dot + 1);
  }
}

bool IsTier0(std::string_view canonical, std::string_view kind) {
  if (kind == "url") return IsTier0Host(hostFromCanonicalURL(canonical));
  if (kind == "domain") return IsTier0Host(canonical);
  return false;
}

}  // namespace orv::threatintel
