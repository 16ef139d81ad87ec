/*
 * Turns a raw indicator value into one canonical text per kind and hashes that text, so spellings
 * that differ only in surrounding space, letter case, scheme or trailing dot give the same SHA-256
 * hex. Canonicalize trims the value and picks the rule by kind: URLs are rebuilt by CanonicalURL,
 * domains are cut down inline, and the other kinds are lower-cased. CanonicalizeAndHash returns
 * the canonical text paired with its digest.
 */
#include "base/crypto.h"
#include "base/text.h"
#include "threatintel/internal/helpers.h"

namespace orv::threatintel {

// Kind names match exactly and case-sensitively, so "IP" is rejected.
bool ValidIocType(std::string_view kind) {
  return kind == "ip" || kind == "url" || kind == "hash" || kind == "domain" || kind == "package";
}

std::string SHA256Hex(std::string_view text) { return base::Sha256Hex(text); }

std::pair<std::string_view, bool> stripScheme(std::string_view s) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (s.size() >= scheme.size() && base::EqualFold(s.substr(0, scheme.size()), scheme)) {
      return {s.substr(scheme.size()), true};
    }
  }
  return {s, false};
}

namespace {

base::Result<std::string> CanonicalURL(std::string_view value) {
  auto u = parseURL(value);
  if (!u || u->scheme.empty()) {
    auto retry = parseURL("https://" + std::string(value));
    if (!retry) {
      return base::Fail(Wrap(retry.error(), "canonicalize: cannot parse URL " + base::Quote(value)));
    }
    u = std::move(retry);
  }
  // Any user information is left out, and only the host is lower-cased; path, query and fragment
  // keep their case.
  std::string out = u->scheme + "://" + base::ToLower(u->Hostname());
  if (const std::string port = u->Port(); !port.empty()) out += ":" + port;
  if (const std::string path = u->EscapedPath(); path != "/") out += path;
  if (!u->rawQuery.empty()) out += "?" + u->rawQuery;
  if (!u->fragment.empty()) out += "#" + u->fragment;
  return out;
}

}  // namespace

base::Result<std::string> Canonicalize(std::string_view value, std::string_view kind) {
  const std::string_view v = base::TrimSpace(value);
  if (v.empty()) return base::Failf("canonicalize: empty value for type={}", kind);
  if (kind == "ip" || kind == "hash" || kind == "package") return base::ToLower(v);
  if (kind == "url") return CanonicalURL(v);
  if (kind == "domain") {
    std::string_view d = stripScheme(v).first;
    d = d.substr(0, d.find('/'));
    d = d.substr(0, d.find(':'));
    std::string out = base::ToLower(d);
    if (!out.empty() && out.back() == '.') out.pop_back();
    if (out.empty()) return base::Failf("canonicalize: empty domain after normalization: raw={}", base::Quote(value));
    return out;
  }
  return base::Failf("canonicalize: unknown type={}", kind);
}

base::Result<EvalCandidate> CanonicalizeAndHash(std::string_view value, std::string_view kind) {
  ORV_ASSIGN_OR_RETURN(std::string canonical, Canonicalize(value, kind));
  std::string hash = SHA256Hex(canonical);
  return EvalCandidate{std::move(canonical), std::move(hash)};
}

}  // namespace orv::threatintel
