/*
 * Provides UTF-8 and text helpers built on DecodeRune, which reads one rune and its byte length
 * and returns size 1 with kRuneError for any invalid byte, so every caller steps past bad input
 * one byte at a time. Validation, repair, terminal cleaning, counting, trimming, splitting and
 * quoting all share that convention, and AppendRune is its inverse. The number formatters first
 * reduce a double to a Digits value (a digit string and a point position) using std::to_chars or
 * printf's %e, then lay out fixed or exponent notation from it. FormatDuration and ParseDuration
 * convert between nanosecond counts and text such as 1m30.5s. Everything works on bytes with no
 * locale.
 */
#include "base/text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace orv::base {

DecodedRune DecodeRune(std::string_view s, size_t pos) {
  // Size 0 happens only at or past the end. Every invalid case returns size 1, so callers advance
  // one byte and pick up again at the next byte.
  if (pos >= s.size()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const size_t n = s.size() - pos;
  const unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // Lead bytes C0 and C1 could only encode ASCII in overlong form, so two-byte sequences start at
  // C2.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (n < 2) return {kRuneError, 1};
    const unsigned char c1 = p[1];
    // After E0 the second byte must be A0 or more, which rejects overlong three-byte forms.
    const unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    if (c1 < lo || c1 > hi || !cont(2)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (p[2] & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (n < 2) return {kRuneError, 1};
    const unsigned char c1 = p[1];
    // After F0 the second byte must be 90 or more (no overlong forms), and after F4 it must be 8F
    // or less, which keeps the result at or below U+10FFFF. Leads F5 and above fall through to the
    // error.
    const unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi || !cont(2) || !cont(3)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((c1 & 0x3F) << 12) |
                                  ((p[2] & 0x3F) << 6) | (p[3] & 0x3F)),
            4};
  }
  // This catches stray continuation bytes, C0, C1 and F5 to FF.
  return {kRuneError, 1};
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past U+10FFFF are replaced before encoding, so neither is ever written.
  // For example, U+20AC is written as E2 82 AC.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    // Only size-1 errors mean invalid input; a literally encoded U+FFFD decodes with size 3 and
    // passes.
    if (d.rune == kRuneError && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  // A run of bad bytes gets one replacement: "a\xff\xfeb" with "?" gives "a?b". An empty
  // replacement just drops the bad bytes.
  bool in_bad = false;
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s, i);
    if (d.rune == kRuneError && d.size == 1) {
      if (!in_bad) out.append(replacement);
      in_bad = true;
      ++i;
      continue;
    }
    in_bad = false;
    out.append(s.substr(i, d.size));
    i += d.size;
  }
  return out;
}

std::string TerminalSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const DecodedRune d = DecodeRune(s, i);
    const size_t step = d.size == 0 ? 1 : d.size;
    const char32_t r = d.rune;
    // Tab and newline are replaced too, since they are below 0x20. The C1 range is tested on
    // decoded runes, so the two-byte encodings of U+0080 to U+009F are replaced, not the raw bytes
    // 0x80 to 0x9F (those are invalid and replaced anyway).
    if ((r == kRuneError && step == 1) || r < 0x20 || (r >= 0x7f && r <= 0x9f)) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.substr(i, step));
    }
    i += step;
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  // Each invalid byte counts as one rune, so "é\xff" counts 2.
  for (size_t i = 0; i < s.size(); ++n) {
    size_t step = DecodeRune(s, i).size;
    i += step == 0 ? 1 : step;
  }
  return n;
}

std::string_view FirstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  // n = 0 gives an empty view. A string with fewer runes than n is returned whole.
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    const size_t step = DecodeRune(s, i).size;
    i += step == 0 ? 1 : step;
  }
  return s.substr(0, i);
}

std::string_view TruncateUTF8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[cut] is in range because s.size() > max_bytes. "aé" (61 C3 A9) with max 2 lands on A9 and
  // backs up to 1, giving "a". The result can be up to three bytes shorter than max_bytes.
  size_t cut = max_bytes;
  // Step back over continuation bytes so the cut lands on a rune start.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

bool IsPrintRune(char32_t r) {
  // U+0020 counts as printable. The checks below refuse controls, space and format marks,
  // surrogates, private use and the listed code points.
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and NO-BREAK SPACE
  switch (r) {
    case 0xAD: case 0x61C: case 0x1680: case 0x180E: case 0x202F: case 0x205F:
    case 0x3000: case 0xFEFF: case 0xFFFE: case 0xFFFF:
      return false;
    default:
      break;
  }
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces and format marks
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xF0000) return false;                // private use planes
  if (r > 0x10FFFF) return false;
  return true;
}

namespace {

// Lower-case digits for the \xNN escapes of invalid bytes.
constexpr char kHex[] = "0123456789abcdef";

std::string QuoteWith(std::string_view s, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    DecodedRune d = c < 0x80 ? DecodedRune{c, 1} : DecodeRune(s, i);
    // c is the raw lead byte here, so the escape shows the byte that failed to decode, not a rune.
    if (d.rune == kRuneError && d.size == 1) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      ++i;
      continue;
    }
    const char32_t r = d.rune;
    i += d.size;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (r < 0x80 && IsPrintRune(r)) {
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (!ascii_only && IsPrintRune(r)) {
      AppendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    // 16 bytes hold \U, eight hex digits and the NUL.
    char buf[16];
    if (r < 0x20 || r == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
    }
    out += buf;
  }
  out.push_back('"');
  return out;
}

// Shortest round-trip digits of |v| and its decimal point position:
// v = 0.d1d2d3... * 10^point.
struct Digits {
  std::string d;  // no leading zeros; "0" for zero
  int point = 0;  // position of the decimal point relative to d
};

Digits ShortestDigits(double v) {
  // to_chars in scientific form with no precision gives the shortest digits that read back to the
  // same double: 1234.5 gives "1.2345e+03", so d is "12345" and point is 4. The sign is dropped;
  // callers take it from signbit.
  Digits out;
  v = std::fabs(v);
  if (v == 0) {
    out.d.assign(1, '0');
    out.point = 1;
    return out;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);  // d.ddde[+-]XX
  size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  for (char c : mant) {
    if (c != '.') out.d.push_back(c);
  }
  while (out.d.size() > 1 && out.d.back() == '0') out.d.pop_back();
  out.point = exp + 1;
  return out;
}

// Digits rounded to a fixed number of significant digits, via printf's
// correctly rounded %e.
Digits PrecisionDigits(double v, int sig) {
  // 1234.5 with sig 3 prints "1.23e+03", so d is "123" and point is 4. Exactly sig digits are
  // kept, trailing zeros included. The sig + 32 buffer fits the point, the exponent and the NUL.
  Digits out;
  v = std::fabs(v);
  if (sig < 1) sig = 1;
  std::vector<char> buf(static_cast<size_t>(sig) + 32);
  std::snprintf(buf.data(), buf.size(), "%.*e", sig - 1, v);
  std::string_view sci(buf.data());
  size_t e = sci.find('e');
  for (char c : sci.substr(0, e)) {
    if (c != '.') out.d.push_back(c);
  }
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  out.point = v == 0 ? 1 : exp + 1;
  return out;
}

std::string FormatE(bool neg, const Digits& dg, int prec, char e) {
  // prec: digits after the point; -1 means all digits.
  std::string out;
  // d = "12345" with point 4 gives "1.2345e+03" when prec is -1, and "1.234500e+03" when prec is 6
  // (zeros pad past the available digits). The exponent always has at least two digits, and zero
  // prints +00.
  if (neg) out.push_back('-');
  out.push_back(dg.d[0]);
  int frac = prec < 0 ? static_cast<int>(dg.d.size()) - 1 : prec;
  if (frac > 0) {
    out.push_back('.');
    for (int i = 1; i <= frac; ++i) {
      out.push_back(i < static_cast<int>(dg.d.size()) ? dg.d[i] : '0');
    }
  }
  out.push_back(e);
  int exp = dg.d == "0" ? 0 : dg.point - 1;
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) out.push_back('0');
  out += std::to_string(exp);
  return out;
}

std::string FormatF(bool neg, const Digits& dg, int frac) {
  // The integer part takes the first point digits, padded with zeros when point exceeds the digit
  // count, or is a single 0 when point <= 0. The fraction reads from index point, with zeros where
  // the index is negative: d = "5", point -3, frac 4 gives "0.0005".
  std::string out;
  if (neg) out.push_back('-');
  const int nd = static_cast<int>(dg.d.size());
  if (dg.point > 0) {
    for (int i = 0; i < dg.point; ++i) out.push_back(i < nd ? dg.d[i] : '0');
  } else {
    out.push_back('0');
  }
  if (frac > 0) {
    out.push_back('.');
    for (int i = 0; i < frac; ++i) {
      int idx = dg.point + i;
      out.push_back(idx >= 0 && idx < nd ? dg.d[idx] : '0');
    }
  }
  return out;
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, false); }
std::string QuoteASCII(std::string_view s) { return QuoteWith(s, true); }

// POSIX single quoting: each ' is closed, written as \', and reopened, so it's becomes 'it'\''s'.
std::string ShellQuote(std::string_view s) { return "'" + ReplaceAll(s, "'", "'\\''") + "'"; }

std::string FormatFloat(double v, char fmt, int prec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // signbit rather than v < 0, so -0.0 prints as "-0".
  const bool neg = std::signbit(v);
  if (fmt == 'f') {
    if (prec < 0) {
      Digits dg = ShortestDigits(v);
      // frac counts the digits after the point: 1234.5 gives 5 - 4 = 1, so "1234.5"; 1e20 gives 0,
      // so the integer is padded with zeros.
      int frac = std::max(static_cast<int>(dg.d.size()) - dg.point, 0);
      if (dg.d == "0") frac = 0;
      return FormatF(neg, dg, frac);
    }
    // %f of a very large double prints over 300 integer digits, hence the 400 spare bytes.
    std::vector<char> buf(static_cast<size_t>(prec) + 400);
    std::snprintf(buf.data(), buf.size(), "%.*f", prec, v);
    return buf.data();
  }
  if (fmt == 'e') {
    if (prec < 0) return FormatE(neg, ShortestDigits(v), -1, 'e');
    // For 'e', prec is the number of digits after the point, which means prec + 1 significant
    // digits.
    return FormatE(neg, PrecisionDigits(v, prec + 1), prec, 'e');
  }
  // 'g'
  const bool shortest = prec < 0;
  Digits dg = shortest ? ShortestDigits(v) : PrecisionDigits(v, prec == 0 ? 1 : prec);
  // In 'g', prec counts significant digits (0 is treated as 1), and trailing zeros are dropped:
  // FormatFloat(100, 'g', 5) gives d = "1", point 3, exp 2 < 5, so the result is "100".
  if (!shortest) {
    while (dg.d.size() > 1 && dg.d.back() == '0') dg.d.pop_back();
  }
  // In shortest mode the cut-over is exponent 6: 123456 prints as is, and 1e6 prints as "1e+06".
  int eprec = shortest ? 6 : (prec == 0 ? 1 : prec);
  if (!shortest && eprec > static_cast<int>(dg.d.size()) &&
      static_cast<int>(dg.d.size()) >= dg.point) {
    eprec = static_cast<int>(dg.d.size());
  }
  const int exp = dg.d == "0" ? 0 : dg.point - 1;
  // Small magnitudes switch to exponent form too: 0.00001 has exp -5 and gives "1e-05".
  if (exp < -4 || exp >= eprec) {
    return FormatE(neg, dg, static_cast<int>(dg.d.size()) - 1, 'e');
  }
  int frac = std::max(static_cast<int>(dg.d.size()) - dg.point, 0);
  if (dg.d == "0") frac = 0;
  return FormatF(neg, dg, frac);
}

std::string FormatJSONFloat(double v) {
  // JSON has no spelling for NaN or infinity. Values in [1e-6, 1e21) and zero use shortest fixed
  // notation: 0.5 gives "0.5", while 1e21 gives "1e+21", whose positive exponent is kept as is.
  if (std::isnan(v) || std::isinf(v)) return "null";
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s = FormatFloat(v, 'e', -1);
    // "1e-07" reads "1e-7" in JSON output.
    const size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s.erase(n - 2, 1);
    }
    return s;
  }
  return FormatFloat(v, 'f', -1);
}

namespace {

// Writes the fraction of v / 10^prec into the tail of buf, omitting trailing
// zeros (and the point when the fraction is zero). Returns the new start.
int FmtFrac(char* buf, int w, uint64_t& v, int prec) {
  // This consumes the prec low digits of v, leaving its integer part, and writes backwards from w.
  // v = 1500 with prec 3 writes ".5" and leaves v = 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int FmtInt(char* buf, int w, uint64_t v) {
  // Also writes backwards. Zero writes a single '0'.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  // The text is built from the end of buf toward the front. 1500ns with prec 3 gives "1.5µs", and
  // 90.5s gives "1m30.5s". Hours are not folded into days.
  char buf[40];
  int w = sizeof buf;
  const int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  const bool neg = n < 0;
  // The negation is done in unsigned arithmetic, so the most negative count does not overflow.
  if (neg) u = 0 - u;
  constexpr uint64_t kSecond = 1000000000ULL;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    }
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // The bytes are written backwards, so C2 ends up before B5.
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9);
    // The seconds field is always written; minutes and hours appear only when nonzero.
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

bool ParseDuration(std::string_view s, std::chrono::nanoseconds* out) {
  std::string_view orig = s;
  bool neg = false;
  // The text is a sequence of number-and-unit pairs with at most one sign in front. "1h30m" gives
  // 5400e9 ns. A bare "0" is the only value accepted without a unit.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    *out = std::chrono::nanoseconds(0);
    return true;
  }
  // An empty string or a lone sign fails.
  if (s.empty()) return false;
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    // A unit with no number in front, such as "h", fails.
    if (i == 0) return false;
    std::string num(s.substr(0, i));
    if (num == ".") return false;
    s.remove_prefix(i);
    size_t j = 0;
    while (j < s.size() && !((s[j] >= '0' && s[j] <= '9') || s[j] == '.')) ++j;
    // A missing unit ("5") or an unknown one fails in the chain below.
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else return false;
    // Summing in long double keeps fractional parts such as "1.5h" before the single conversion at
    // the end.
    total += std::strtold(num.c_str(), nullptr) * mult;
  }
  (void)orig;
  // The cap sits just below the int64 maximum, so the cast cannot overflow. It is tested on the
  // magnitude, so negative values are limited the same way.
  if (total > 9.2e18L) return false;
  *out = std::chrono::nanoseconds(static_cast<int64_t>(neg ? -total : total));
  return true;
}

std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  // Padding counts runes, not display width. A string already at width or longer is returned
  // unchanged.
  for (size_t n = RuneCount(s); n < width; ++n) out.push_back(' ');
  return out;
}

std::string PadLeft(std::string_view s, size_t width) {
  size_t n = RuneCount(s);
  std::string out;
  if (n < width) out.assign(width - n, ' ');
  out.append(s);
  return out;
}

std::string ToLower(std::string_view s) {
  // Only ASCII letters change; bytes at 0x80 and above are copied, so UTF-8 text stays intact.
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

namespace {
inline char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  // The comparison is ASCII-only; lengths are compared in bytes.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

bool ContainsFold(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > haystack.size()) return false;
  // Every offset is tried in turn, so the cost is proportional to haystack size times needle size.
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (EqualFold(haystack.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

bool IsSpaceRune(char32_t r) {
  // Invalid bytes decode as kRuneError, which is not in this set, so they never count as space.
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  // The leading loop stops at the first non-space rune or invalid byte.
  while (start < s.size()) {
    DecodedRune d = DecodeRune(s, start);
    if (!IsSpaceRune(d.rune) || (d.rune == kRuneError)) break;
    start += d.size;
  }
  size_t end = s.size();
  while (end > start) {
    // Find the start of the last rune.
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    DecodedRune d = DecodeRune(s, b);
    // If the bytes from b do not form exactly one rune ending at end (an invalid tail), trimming
    // stops there.
    if (b + d.size != end || !IsSpaceRune(d.rune)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  // cutset is a set of bytes, not runes: a multi-byte rune in it removes each of its bytes on its
  // own. If every byte is in the cutset, the result is empty.
  size_t i = s.find_first_not_of(cutset);
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  size_t i = s.find_last_not_of(cutset);
  return i == std::string_view::npos ? std::string_view() : s.substr(0, i + 1);
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  return TrimRight(TrimLeft(s, cutset), cutset);
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  // Split("a,,b", ",") gives {"a", "", "b"}, and Split("", ",") gives {""}. An empty sep splits
  // into runes, each invalid byte on its own.
  std::vector<std::string> out;
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      size_t n = std::max<size_t>(DecodeRune(s, i).size, 1);
      out.emplace_back(s.substr(i, n));
      i += n;
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      break;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  return out;
}

std::vector<std::string> Fields(std::string_view s) {
  // Runs of space runes separate fields, and leading or trailing space yields no empty field, so
  // an all-space input gives an empty vector.
  std::vector<std::string> out;
  size_t i = 0;
  size_t field_start = std::string_view::npos;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s, i);
    const bool space = IsSpaceRune(d.rune);
    if (space && field_start != std::string_view::npos) {
      out.emplace_back(s.substr(field_start, i - field_start));
      field_start = std::string_view::npos;
    } else if (!space && field_start == std::string_view::npos) {
      field_start = i;
    }
    i += d.size;
  }
  if (field_start != std::string_view::npos) out.emplace_back(s.substr(field_start));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // Matches are replaced left to right without overlap: ReplaceAll("aaa", "aa", "b") gives "ba".
  // An empty from returns an unchanged copy.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

bool ParseInt(std::string_view s, int64_t* out) {
  // Parses base 10, and the whole string must be consumed, so white space fails. Overflow makes
  // from_chars report an error, so it fails too. *out is written only on success. A leading '+' is
  // stripped because from_chars does not accept it.
  if (s.empty()) return false;
  size_t i = 0;
  if (s[0] == '+') i = 1;
  const char* first = s.data() + i;
  const char* last = s.data() + s.size();
  if (first == last) return false;
  int64_t v = 0;
  auto res = std::from_chars(first, last, v);
  if (res.ec != std::errc() || res.ptr != last) return false;
  *out = v;
  return true;
}

bool ParseFloat(std::string_view s, double* out) {
  // The same rules as ParseInt: one leading '+' stripped, whole string consumed, *out written only
  // on success.
  if (s.empty()) return false;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  if (*first == '+') ++first;
  if (first == last) return false;
  double v = 0;
  auto res = std::from_chars(first, last, v);
  if (res.ec != std::errc() || res.ptr != last) return false;
  *out = v;
  return true;
}

}  // namespace orv::base
