// The route table of the dashboard service: patterns of a method and a path
// ("GET /api/health", "POST /api/rules/{id}", "GET /assets/") with
// wildcards, where the most specific pattern that matches a request wins,
// whatever the order of registration:
//   - a segment "{name}" matches one path segment, "{name...}" (last only)
//     the rest of the path, "{$}" (last only) only the trailing slash;
//   - a path ending in "/" matches its whole subtree;
//   - a literal segment beats a wildcard, a longer pattern beats a subtree,
//     a pattern with a method beats one without;
//   - GET also answers HEAD;
// and two patterns that would match the same requests without either being
// more specific are refused at registration. Serve answers unclean paths
// ("//", "/./", "/../") with 301 to the clean path, a subtree root named
// without its slash with 301 to it, a path whose routes are all of other
// methods with 405 and an Allow header, and anything else unmatched with
// "404 page not found". Routes are added before serving; Serve is then
// safe from any number of threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/http.h"

namespace orv::server {

class Mux {
 public:
  Mux();
  ~Mux();
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  // Fails on a malformed pattern and on a conflict with a registered one
  // (the message names both).
  [[nodiscard]] base::Status Handle(std::string_view pattern, Handler handler);

  // Routes the request (filling its path values) and runs the handler, or
  // answers the redirect, 405 or 404 itself.
  void Serve(Response& w, Request& r) const;

  // The pattern that serves method and path ("" for none): for tests and
  // diagnostics; a redirect answers as "" too.
  std::string Match(std::string_view method, std::string_view path) const;

 private:
  struct Pattern;
  struct Found;
  Found find(std::string_view method, std::string_view path) const;
  std::vector<std::unique_ptr<Pattern>> routes_;
};

// The clean form of a decoded URL path: "." and ".." resolved, doubled
// slashes merged, a leading slash, the trailing slash kept.
std::string CleanURLPath(std::string_view path);

}  // namespace orv::server
