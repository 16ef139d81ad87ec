// Text helpers shared by every package: UTF-8 walking, quoting, number and
// duration formatting in the forms the system's outputs use, rune-counting
// padding and a few string utilities. All functions are pure and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orv::base {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes one UTF-8 sequence at s[pos]. An invalid or truncated sequence
// yields {kRuneError, 1}; at the end of s, {kRuneError, 0}.
struct DecodedRune {
  char32_t rune;
  size_t size;
};
DecodedRune DecodeRune(std::string_view s, size_t pos = 0);
// Appends the UTF-8 form of r (kRuneError for surrogates and out-of-range values).
void AppendRune(std::string& out, char32_t r);

bool ValidUTF8(std::string_view s);
// Replaces each run of invalid bytes with `replacement` (U+FFFD by default).
std::string ToValidUTF8(std::string_view s, std::string_view replacement = "\xEF\xBF\xBD");
size_t RuneCount(std::string_view s);
// Text safe to write to a terminal: every control character (C0 with tab
// and line feed, DEL, C1) and every invalid byte becomes U+FFFD, so text
// from outside cannot move the cursor, recolour or retitle the screen.
std::string TerminalSafe(std::string_view s);
// The first n runes of s (an invalid byte counts as one rune).
std::string_view FirstRunes(std::string_view s, size_t n);
// Cuts s to at most max_bytes without splitting a UTF-8 sequence.
std::string_view TruncateUTF8(std::string_view s, size_t max_bytes);

// Double-quoted form with escapes: \" \\ \a \b \f \n \r \t \v, \xNN for
// other control bytes and invalid bytes, \uNNNN / \UNNNNNNNN for
// non-printable runes; printable runes stay as they are.
std::string Quote(std::string_view s);
// Like Quote but escapes every non-ASCII rune too.
std::string QuoteASCII(std::string_view s);
// s as one word of a POSIX shell command line: in single quotes, each
// single quote written as '\''. The shell expands nothing inside.
std::string ShellQuote(std::string_view s);
bool IsPrintRune(char32_t r);

// Floats. FormatFloat mirrors the usual 'g' (shortest, exponent when the
// decimal exponent is < -4 or >= 6 for %v-style output), 'f' and 'e' forms:
//   FormatFloat(1e6) == "1e+06", FormatFloat(2.5) == "2.5".
// prec < 0 means the shortest form that round-trips.
std::string FormatFloat(double v, char fmt = 'g', int prec = -1);
// The JSON number form: shortest, plain decimal unless |v| < 1e-6 or >= 1e21.
std::string FormatJSONFloat(double v);

// Durations in the compact form "1h2m3.5s", "2m0s", "1.5s", "500ms", "1µs", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);
// Parses the same form (units ns, us, µs, ms, s, m, h; may combine: "1h30m").
bool ParseDuration(std::string_view s, std::chrono::nanoseconds* out);

// Rune-counted padding: pads with spaces until s is `width` runes wide.
std::string PadRight(std::string_view s, size_t width);
std::string PadLeft(std::string_view s, size_t width);

// ASCII-only helpers (keys, flags, decisions are ASCII).
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
bool ContainsFold(std::string_view haystack, std::string_view needle);

// Trims Unicode white space (ASCII blanks, U+0085, U+00A0 and the Z* spaces).
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);
bool IsSpaceRune(char32_t r);

// Split on every occurrence of sep (an empty s gives one empty field).
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Split around runs of white space, dropping empty fields.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// Parses a whole decimal integer (optional sign); false on anything else.
bool ParseInt(std::string_view s, int64_t* out);
bool ParseFloat(std::string_view s, double* out);

}  // namespace orv::base
