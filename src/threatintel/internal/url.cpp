// A URL reader that follows the generic URL grammar as the indicator
// digests' producers read it: scheme, authority (user information, host,
// port), path, query and fragment, with percent-decoding and the usual
// validity checks. Only what canonicalisation needs is kept.
#include <string>

#include "base/text.h"
#include "threatintel/internal/helpers.h"

namespace orv::threatintel {
namespace {

using base::Errorf;
using base::Fail;

// Selects which escaping rules apply. ShouldEscape, Unescape and Escape all branch on it, so a
// byte that is legal as written in a path can be rejected in a host.
enum class Mode { kPath, kHost, kZone, kUserPassword, kFragment };

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int Unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// True means the byte must appear percent-encoded in this mode. Letters and digits never need it.
// Host and zone also allow the sub-delimiters, ':', brackets, '<', '>' and '"'. A path leaves
// every reserved byte except '?' literal, so '/' stays as written. Example: '@' gives true in
// kUserPassword and false in kPath.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::kPath:
          return c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kFragment:
          return false;
        default:
          return true;
      }
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

// Decodes each %XX into one byte. A truncated or non-hex escape is an error. For host and zone it
// also validates: a literal ASCII byte must be one ShouldEscape allows there. Example: "a%2Fb" in
// kPath gives "a/b"; in kHost it fails, because the first hex digit '2' is below 8, so the escape
// stands for an ASCII byte.
base::Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Fail(Errorf("invalid URL escape {}", base::Quote(s.substr(i, 3))));
      }
      // In a host, escapes may only stand for non-ASCII bytes (and %25 in a zone).
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Fail(Errorf("invalid URL escape {}", base::Quote(s.substr(i, 3))));
      }
      // In a zone, an escape may only encode a byte the host rules would accept unescaped, a
      // space, or '%' itself. So "%41" passes ('A' is alphanumeric), while "%2F" fails.
      if (mode == Mode::kZone) {
        const int v = Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]);
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(static_cast<unsigned char>(v), Mode::kHost)) {
          return Fail(Errorf("invalid URL escape {}", base::Quote(s.substr(i, 3))));
        }
      }
      // High nibble shifted left, then the low nibble: "%e2" gives 14<<4 | 2 = 0xE2.
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
      continue;
    }
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
      return Fail(Errorf("invalid character {} in host name", base::Quote(s.substr(i, 1))));
    }
    out += static_cast<char>(c);
  }
  return out;
}

// The inverse of Unescape, with upper-case hex digits: a space in kPath becomes "%20". Parse
// compares its output with the raw path to decide whether rawPath must be kept.
std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : s) {
    if (ShouldEscape(c, mode)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Checks whether text that is already encoded uses only bytes that are legal as written. '%' and
// the sub-delimiters pass in every mode; any other byte defers to ShouldEscape. EscapedPath relies
// on it before trusting rawPath.
bool ValidEncoded(std::string_view s, Mode mode) {
  for (const unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

// Accepts an empty string, or ':' followed only by digits. A bare ":" passes, and the number's
// range is not checked.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (const char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Only the byte set is checked here. Whether the '%' escapes are well formed is checked afterwards
// by Parse, through Unescape.
bool ValidUserinfo(std::string_view s) {
  for (const unsigned char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        break;
      default:
        return false;
    }
  }
  return true;
}

// Checks the port suffix, then decodes the host; the result keeps the brackets and the port. For a
// bracketed host the port is whatever follows the last ']'. Example: "[fe80::1%25eth0]:8080" is
// decoded in three pieces, "[fe80::1" as host, "%25eth0" as zone and "]:8080" as host, so the zone
// comes out as "%eth0".
base::Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail(base::Error("missing ']' in host"));
    const std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Fail(Errorf("invalid port {} after host", base::Quote(colon_port)));
    }
    // An IPv6 zone ("%25eth0") has its own escaping rules.
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      ORV_ASSIGN_OR_RETURN(std::string h1, Unescape(host.substr(0, zone), Mode::kHost));
      ORV_ASSIGN_OR_RETURN(std::string h2, Unescape(host.substr(zone, close - zone), Mode::kZone));
      ORV_ASSIGN_OR_RETURN(std::string h3, Unescape(host.substr(close), Mode::kHost));
      return h1 + h2 + h3;
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colon_port = host.substr(colon);
    if (!ValidOptionalPort(colon_port)) {
      return Fail(Errorf("invalid port {} after host", base::Quote(colon_port)));
    }
  }
  return Unescape(host, Mode::kHost);
}

// The scheme before the first ':', when the text starts with one.
base::Result<std::pair<std::string, std::string_view>> GetScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const unsigned char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair<std::string, std::string_view>{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(base::Error("missing protocol scheme"));
      return std::pair<std::string, std::string_view>{std::string(raw.substr(0, i)), raw.substr(i + 1)};
    }
    return std::pair<std::string, std::string_view>{"", raw};
  }
  return std::pair<std::string, std::string_view>{"", raw};
}

// Runs its steps in order, and each one narrows rest: control bytes are rejected, then the scheme,
// the query, the authority and the path are taken. The fragment has already been cut off by
// parseURL.
base::Result<ParsedURL> Parse(std::string_view raw) {
  for (const unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return Fail(base::Error("net/url: invalid control character in URL"));
  }
  ParsedURL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  ORV_ASSIGN_OR_RETURN(auto scheme_rest, GetScheme(raw));
  u.scheme = base::ToLower(scheme_rest.first);
  std::string_view rest = scheme_rest.second;
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);  // a lone trailing '?' forces an empty query
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Without a scheme, a colon in the first segment would read as a scheme, so it is refused.
  // Example: "1a:b" has no scheme because it starts with a digit, and its first segment holds ':',
  // so it fails.
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) return u;  // opaque: no authority, no path
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Fail(base::Error("first path segment in URL cannot contain colon"));
    }
  }
  // An authority exists only when rest starts with "//". Without a scheme, "///x" stays a path
  // instead of becoming an empty authority.
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    // The authority ends at the first '/'. The path keeps that slash, or is empty when there is
    // none.
    rest = slash == std::string_view::npos ? std::string_view{} : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string_view host = authority;
    // The last '@' is used, so an '@' inside the user information does not split it early. User
    // information is validated and decoded only to catch errors, then dropped.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return Fail(base::Error("net/url: invalid userinfo"));
      ORV_RETURN_IF_ERROR(Unescape(userinfo, Mode::kUserPassword));
      host = authority.substr(at + 1);
    }
    ORV_ASSIGN_OR_RETURN(u.host, ParseHost(host));
  }
  ORV_ASSIGN_OR_RETURN(u.path, Unescape(rest, Mode::kPath));
  // rawPath is kept only when escaping the decoded path again does not give back the input.
  // Example: "/a%2Fb" decodes to "/a/b", which escapes back to "/a/b", so rawPath becomes
  // "/a%2Fb".
  if (Escape(u.path, Mode::kPath) != rest) u.rawPath = std::string(rest);
  return u;
}

// The text from the last ':' counts as a port only if it is all digits; otherwise everything is
// host. Brackets are stripped afterwards. "[::1]:80" gives ("::1", "80"). For "[::1]" the last
// colon starts ":1]", which fails, so the host is "::1".
std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view host_port) {
  std::string_view host = host_port;
  std::string_view port;
  if (const size_t colon = host_port.rfind(':');
      colon != std::string_view::npos && ValidOptionalPort(host_port.substr(colon))) {
    host = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}

}  // namespace

// Both Hostname and Port split host again on every call; nothing is cached.
std::string ParsedURL::Hostname() const { return std::string(SplitHostPort(host).first); }
std::string ParsedURL::Port() const { return std::string(SplitHostPort(host).second); }

// rawPath is returned only when it is legally encoded and still decodes to the current path, so a
// path changed after parsing is not hidden by an outdated rawPath. Otherwise the path is escaped
// again, with "*" kept as it is.
std::string ParsedURL::EscapedPath() const {
  if (!rawPath.empty() && ValidEncoded(rawPath, Mode::kPath)) {
    if (auto p = Unescape(rawPath, Mode::kPath); p && *p == path) return rawPath;
  }
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

// Cuts at the first '#' before parsing, so a '#' never reaches the query or the path. The fragment
// is decoded with the fragment rules, and every error is wrapped with the quoted input.
base::Result<ParsedURL> parseURL(std::string_view raw) {
  const size_t hash = raw.find('#');
  const std::string_view before = raw.substr(0, hash);
  auto u = Parse(before);
  if (!u) return Fail(Wrap(u.error(), "parse " + base::Quote(before)));
  if (hash != std::string_view::npos) {
    auto frag = Unescape(raw.substr(hash + 1), Mode::kFragment);
    if (!frag) return Fail(Wrap(frag.error(), "parse " + base::Quote(raw)));
    u->fragment = std::move(*frag);
  }
  return u;
}

}  // namespace orv::threatintel
