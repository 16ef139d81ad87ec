/*
 * Implements the route table. Handle parses a "METHOD /path" pattern into typed segments, compares
 * it with each registered pattern, and refuses one that is equivalent to or overlaps another.
 * Serve percent-decodes and cleans the request path, then asks find for the most specific matching
 * pattern. It answers unclean paths and bare subtree roots with 301, and unmatched paths with 405
 * or 404, itself. Two patterns are related by a Rel that is built one segment at a time with
 * combine and then joined with the relation between their methods. Routes are only read while
 * serving, so every Handle call must come before the first Serve.
 */
#include "server/mux.h"

#include <algorithm>
#include <set>

#include "base/text.h"

namespace orv::server {

namespace {

// kLiteral matches its exact decoded text, kWild one segment, kMulti the rest of the path (a
// trailing "/" or "{name...}"), and kEnd only the trailing-slash marker ("{$}").
enum class SegKind { kLiteral, kWild, kMulti, kEnd };

struct Segment {
  SegKind kind = SegKind::kLiteral;
  std::string s;  // the literal, or the wildcard's name ("" for a subtree)
};

// How the requests of two patterns relate.
enum class Rel { kEquivalent, kMoreSpecific, kMoreGeneral, kOverlaps, kDisjoint };

// Swapping the direction lets combine see when two segments point opposite ways.
Rel inverse(Rel r) {
  if (r == Rel::kMoreSpecific) return Rel::kMoreGeneral;
  if (r == Rel::kMoreGeneral) return Rel::kMoreSpecific;
  return r;
}

// Folds per-segment relations: kEquivalent is the identity and kDisjoint absorbs everything.
// Opposite directions give kOverlaps, so for "/a/{x}" against "/{y}/b" the first segment is
// kMoreSpecific, the second kMoreGeneral, and the result is kOverlaps, which Handle refuses.
Rel combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::kEquivalent:
      return r2;
    case Rel::kDisjoint:
      return Rel::kDisjoint;
    case Rel::kOverlaps:
      return r2 == Rel::kDisjoint ? Rel::kDisjoint : Rel::kOverlaps;
    case Rel::kMoreSpecific:
    case Rel::kMoreGeneral:
      if (r2 == Rel::kEquivalent) return r1;
      if (r2 == inverse(r1)) return Rel::kOverlaps;
      return r2;
  }
  return Rel::kDisjoint;
}

// kMulti is tested first because it covers any segment, kEnd included.
Rel compareSegments(const Segment& a, const Segment& b) {
  if (a.kind == SegKind::kMulti && b.kind == SegKind::kMulti) return Rel::kEquivalent;
  if (a.kind == SegKind::kMulti) return Rel::kMoreGeneral;
  if (b.kind == SegKind::kMulti) return Rel::kMoreSpecific;
  if (a.kind == SegKind::kWild && b.kind == SegKind::kWild) return Rel::kEquivalent;
  // A single wildcard never matches the trailing slash.
  if (a.kind == SegKind::kWild) return b.kind == SegKind::kEnd ? Rel::kDisjoint : Rel::kMoreGeneral;
  if (b.kind == SegKind::kWild) return a.kind == SegKind::kEnd ? Rel::kDisjoint : Rel::kMoreSpecific;
  // Reached by two literals with the same text, or by two kEnd segments, whose s is empty.
  if (a.kind == b.kind && a.s == b.s) return Rel::kEquivalent;
  return Rel::kDisjoint;
}

// The HTTP token characters; every byte of a pattern's method must be one of them.
bool isTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The first byte must be a letter, '_' or a byte of 0x80 or more; digits are allowed only after
// it. An empty name fails, so "{}" and "{...}" are refused.
bool validWildcardName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok = c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                    (i > 0 && c >= '0' && c <= '9') || static_cast<unsigned char>(c) >= 0x80;
    if (!ok) return false;
  }
  return true;
}

// A request path as segments: each percent-decoded; a path ending in "/"
// ends in one empty segment, the trailing-slash marker ("/" is just that).
struct PathSegments {
  std::vector<std::string> segs;
  bool ok = true;
};

// Expects escaped to begin with "/", which substr(1) drops. A segment that fails to unescape is
// kept raw. "/a/b/" gives {"a","b",""} and "/" gives {""}.
PathSegments splitPath(std::string_view escaped) {
  PathSegments out;
  std::string_view rest = escaped.substr(1);
  while (true) {
    const size_t slash = rest.find('/');
    std::string seg;
    if (!PathUnescape(rest.substr(0, slash), &seg)) seg = std::string(rest.substr(0, slash));
    out.segs.push_back(std::move(seg));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return out;
}

// Bytes a path keeps unescaped in a Location header.
bool keepInPath(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~/$&+,:;=@!'()*").find(static_cast<char>(c)) != std::string_view::npos;
}

// Writes each byte outside keepInPath as '%' and two uppercase hex digits, so a space becomes
// "%20". Serve uses this to turn a cleaned, decoded path back into an escaped one.
std::string escapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : p) {
    const auto c = static_cast<unsigned char>(ch);
    if (keepInPath(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// HEAD gets the same headers as GET but no body; other methods get neither the Content-Type nor
// the link.
void redirect(Response& w, const Request& r, const std::string& location) {
  w.Header().Set("Location", location);
  if (r.method == "GET" || r.method == "HEAD") {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(301);
  if (r.method == "GET") {
    w.Write("<a href=\"" + location + "\">" + std::string(StatusText(301)) + "</a>.\n\n");
  }
}

}  // namespace

// One registered route; text is kept for Match and for conflict messages.
struct Mux::Pattern {
  std::string text;
  std::string method;  // empty: every method
  std::vector<Segment> segs;
  Handler handler;

  bool endsInMulti() const { return !segs.empty() && segs.back().kind == SegKind::kMulti; }

  bool methodMatches(std::string_view m) const {
    return method.empty() || method == m || (method == "GET" && m == "HEAD");
  }

  // Whether the path segments match, with the wildcard values.
  bool matchPath(const std::vector<std::string>& path,
                 std::vector<std::pair<std::string, std::string>>* values) const {
    // Walks the pattern segments while i moves through the path. trailing is true at a final empty
    // segment (the trailing slash), which literals and single wildcards refuse and kEnd requires.
    // kMulti needs at least one segment left, even the empty one, so "/files/" matches "/files/"
    // and "/files/a/b" but not "/files".
    const size_t n = path.size();
    size_t i = 0;
    for (const Segment& s : segs) {
      const bool trailing = i + 1 == n && path[i].empty();
      switch (s.kind) {
        case SegKind::kLiteral:
          if (i >= n || trailing || path[i] != s.s) return false;
          ++i;
          break;
        case SegKind::kWild:
          if (i >= n || trailing) return false;
          if (values) values->emplace_back(s.s, path[i]);
          ++i;
          break;
        case SegKind::kEnd:
          if (!trailing) return false;
          ++i;
          break;
        case SegKind::kMulti: {
          if (i >= n) return false;
          // The unnamed subtree of a pattern ending in "/" records no value.
          if (values && !s.s.empty()) {
            std::string rest;
            for (size_t k = i; k < n; ++k) {
              if (k > i) rest.push_back('/');
              rest.append(path[k]);
            }
            values->emplace_back(s.s, std::move(rest));
          }
          i = n;
          break;
        }
      }
    }
    // The whole path must be used up, so pattern "/a" fails on "/a/b".
    return i == n;
  }

  // Lists of different lengths can only be related when one ends in kMulti. For "/a/" against
  // "/a/b/c", the pair (a, a) is equivalent and (kMulti, b) is more general. The remaining "c"
  // then falls under the shorter pattern's subtree, so the result stays kMoreGeneral.
  Rel comparePaths(const Pattern& o) const {
    if (segs.size() != o.segs.size() && !endsInMulti() && !o.endsInMulti()) return Rel::kDisjoint;
    Rel rel = Rel::kEquivalent;
    size_t i = 0;
    for (; i < segs.size() && i < o.segs.size(); ++i) {
      rel = combine(rel, compareSegments(segs[i], o.segs[i]));
      if (rel == Rel::kDisjoint) return rel;
    }
    if (i == segs.size() && i == o.segs.size()) return rel;
    if (segs.size() < o.segs.size() && endsInMulti()) return combine(rel, Rel::kMoreGeneral);
    if (o.segs.size() < segs.size() && o.endsInMulti()) return combine(rel, Rel::kMoreSpecific);
    return Rel::kDisjoint;
  }

  // An empty method is any method, and GET is more general than HEAD because it answers HEAD too.
  Rel compareMethods(const Pattern& o) const {
    if (method == o.method) return Rel::kEquivalent;
    if (method.empty()) return Rel::kMoreGeneral;
    if (o.method.empty()) return Rel::kMoreSpecific;
    if (method == "GET" && o.method == "HEAD") return Rel::kMoreGeneral;
    if (method == "HEAD" && o.method == "GET") return Rel::kMoreSpecific;
    return Rel::kDisjoint;
  }

  // For "GET /a/{x}" against "/a/b", the method gives kMoreSpecific and the path gives
  // kMoreGeneral, so combine yields kOverlaps.
  Rel compare(const Pattern& o) const {
    const Rel m = compareMethods(o);
    if (m == Rel::kDisjoint) return m;
    return combine(m, comparePaths(o));
  }

  // A match that consumed no path through a trailing subtree wildcard.
  bool exactFor(std::string_view path) const {
    // For a subtree pattern, this is true only at the subtree root. "/files/" has 2 segments and
    // the path "/files/" has 2 slashes, so it is exact; "/files/x" fails because it does not end
    // in "/".
    if (!endsInMulti()) return true;
    if (path.empty() || path.back() != '/') return false;
    return segs.size() == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
  }
};

namespace {

// Expects path to begin with "/". names rejects a repeated wildcard name. Literal segments are
// unescaped so they compare directly with decoded request segments, and an empty segment in the
// middle ("//") becomes an empty literal.
base::Result<std::vector<Segment>> parsePath(std::string_view path) {
  std::vector<Segment> segs;
  std::set<std::string> names;
  std::string_view rest = path.substr(1);
  while (true) {
    const size_t slash = rest.find('/');
    const std::string_view raw = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    Segment seg;
    // Only the final segment may be empty and become the subtree; a lone "/" pattern is the whole
    // tree.
    if (raw.empty() && last) {
      // The pattern ends in "/": its subtree.
      seg.kind = SegKind::kMulti;
      segs.push_back(seg);
      break;
    }
    if (raw.starts_with("{")) {
      if (!raw.ends_with("}")) return base::Failf("bad wildcard segment {}", base::Quote(raw));
      std::string_view name = raw.substr(1, raw.size() - 2);
      if (name == "$") {
        if (!last) return base::Failf("{{$}} not at end");
        seg.kind = SegKind::kEnd;
        segs.push_back(seg);
        break;
      }
      seg.kind = SegKind::kWild;
      if (name.ends_with("...")) {
        if (!last) return base::Failf("{{...}} wildcard not at end");
        name.remove_suffix(3);
        seg.kind = SegKind::kMulti;
      }
      if (!validWildcardName(name)) return base::Failf("bad wildcard name {}", base::Quote(name));
      if (!names.insert(std::string(name)).second) {
        return base::Failf("duplicate wildcard name {}", base::Quote(name));
      }
      seg.s = std::string(name);
    } else {
      if (raw.find_first_of("{}") != std::string_view::npos) {
        return base::Failf("bad wildcard segment {}", base::Quote(raw));
      }
      if (!PathUnescape(raw, &seg.s)) return base::Failf("bad escape in {}", base::Quote(raw));
    }
    segs.push_back(std::move(seg));
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  return segs;
}

}  // namespace

// Either route (with its values) or redirectTo is set, never both.
struct Mux::Found {
  const Pattern* route = nullptr;
  std::vector<std::pair<std::string, std::string>> values;
  std::string redirectTo;  // a trailing-slash redirect
};

Mux::Mux() = default;
Mux::~Mux() = default;

// The method is everything before the first space or tab and must consist of token bytes. The
// path, with leading blanks trimmed, must start with "/". A pattern that is equivalent to or
// overlaps any registered one is refused, so each kept pair is disjoint or one is strictly more
// specific.
base::Status Mux::Handle(std::string_view pattern, Handler handler) {
  auto fail = [&](const base::Error& e) {
    return base::Fail(base::Wrap(e, "server: parsing route " + base::Quote(pattern)));
  };
  auto p = std::make_unique<Pattern>();
  p->text = std::string(pattern);
  p->handler = std::move(handler);
  std::string_view path = pattern;
  if (const size_t sp = pattern.find_first_of(" \t"); sp != std::string_view::npos) {
    const std::string_view method = pattern.substr(0, sp);
    for (char c : method) {
      if (!isTokenChar(c)) return fail(base::Errorf("bad method {}", base::Quote(method)));
    }
    p->method = std::string(method);
    path = base::TrimLeft(pattern.substr(sp), " \t");
  }
  if (!path.starts_with("/")) return fail(base::Errorf("path must start with \"/\""));
  auto segs = parsePath(path);
  if (!segs) return fail(segs.error());
  p->segs = std::move(*segs);
  for (const auto& other : routes_) {
    const Rel rel = p->compare(*other);
    if (rel == Rel::kEquivalent || rel == Rel::kOverlaps) {
      return base::Failf("server: route {} conflicts with route {}: both match some requests",
                         base::Quote(pattern), base::Quote(other->text));
    }
  }
  routes_.push_back(std::move(p));
  return base::Ok();
}

// best keeps any match that is more specific than the one chosen so far, and only then re-matches
// the winner to collect its values. If nothing matched, or only a subtree matched past its root,
// and the path has no trailing slash, path+"/" is tried. With "GET /assets/" registered, "/assets"
// ends in redirectTo "/assets/".
Mux::Found Mux::find(std::string_view method, std::string_view path) const {
  auto best = [&](std::string_view p, std::vector<std::pair<std::string, std::string>>* values) {
    const PathSegments segs = splitPath(p);
    const Pattern* chosen = nullptr;
    for (const auto& route : routes_) {
      if (!route->methodMatches(method) || !route->matchPath(segs.segs, nullptr)) continue;
      if (chosen == nullptr || route->compare(*chosen) == Rel::kMoreSpecific) chosen = route.get();
    }
    if (chosen != nullptr && values != nullptr) chosen->matchPath(segs.segs, values);
    return chosen;
  };
  Found f;
  f.route = best(path, &f.values);
  if ((f.route == nullptr || !f.route->exactFor(path)) && !path.ends_with("/")) {
    const std::string slashed = std::string(path) + "/";
    if (const Pattern* p2 = best(slashed, nullptr); p2 != nullptr && p2->exactFor(slashed)) {
      f.route = nullptr;
      f.values.clear();
      f.redirectTo = slashed;
    }
  }
  return f;
}

std::string Mux::Match(std::string_view method, std::string_view path) const {
  const Found f = find(method, path);
  return f.route ? f.route->text : "";
}

// A path that does not start with "/" gets a 400 and the connection is closed; a bad escape also
// gets a 400.
void Mux::Serve(Response& w, Request& r) const {
  if (!r.path.starts_with("/")) {
    w.Header().Set("Connection", "close");
    httpError(w, "400 Bad Request", 400);
    return;
  }
  std::string decoded;
  if (!PathUnescape(r.path, &decoded)) {
    httpError(w, "400 Bad Request", 400);
    return;
  }
  const std::string query = r.rawQuery.empty() ? "" : "?" + r.rawQuery;
  // Routing works on the clean path; an unclean one is then redirected.
  const std::string clean = CleanURLPath(decoded);
  // A path that is already clean is routed as received, so its original escapes are kept.
  const std::string routed = clean == decoded ? r.path : escapePath(clean);
  Found f = find(r.method, routed);
  // The trailing-slash redirect is checked before the clean-path one; either keeps the query.
  if (!f.redirectTo.empty()) {
    redirect(w, r, f.redirectTo + query);
    return;
  }
  // For example, "/a/../b" is routed as "/b" and answered with a 301 to "/b".
  if (clean != decoded) {
    redirect(w, r, routed + query);
    return;
  }
  if (f.route == nullptr) {
    // Routes of other methods for this path (or its subtree root) make it 405.
    std::set<std::string> allowed;
    // Trying the path with a trailing slash as well lets a subtree root registered for another
    // method also give 405. Method-less routes are skipped because they would already have
    // matched.
    for (const std::string& p : {r.path, r.path.ends_with("/") ? r.path : r.path + "/"}) {
      const PathSegments segs = splitPath(p);
      for (const auto& route : routes_) {
        if (route->method.empty() || !route->matchPath(segs.segs, nullptr)) continue;
        allowed.insert(route->method);
        if (route->method == "GET") allowed.insert("HEAD");
      }
    }
    if (!allowed.empty()) {
      w.Header().Set("Allow", base::Join({allowed.begin(), allowed.end()}, ", "));
      httpError(w, StatusText(405), 405);
      return;
    }
    httpError(w, "404 page not found", 404);
    return;
  }
  // The values move into the request before the handler runs, so the handler can read them.
  r.pathValues = std::move(f.values);
  f.route->handler(w, r);
}

// Empty parts and "." are dropped, ".." drops the previous part, and a ".." at the root is
// ignored. "/a/./b/../c//" becomes "/a/c/", and "/.." becomes "/".
std::string CleanURLPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string in = p.starts_with("/") ? std::string(p) : "/" + std::string(p);
  std::vector<std::string_view> parts;
  std::string_view rest = std::string_view(in).substr(1);
  while (true) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  std::string out;
  for (const auto& part : parts) {
    out.push_back('/');
    out.append(part);
  }
  if (out.empty()) return "/";
  // A trailing slash is kept only if the input ended in "/", so "/a/." gives "/a".
  if (in.back() == '/') out.push_back('/');
  return out;
}

}  // namespace orv::server
