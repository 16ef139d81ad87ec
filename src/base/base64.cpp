/*
 * Encodes and decodes base64 in the standard padded alphabet and the unpadded URL-safe one. Both
 * encoders share Encode, choosing the alphabet and whether to pad. Each decoder shifts six-bit
 * values into an accumulator and emits three bytes through AppendGroup for every four characters,
 * skipping CR and LF. The standard decoder ends at the first '=' and checks that the padding is
 * complete and last. The URL decoder accepts a final group of two or three characters and refuses
 * '=' as outside its alphabet.
 */
#include "base/base64.h"

#include <array>

namespace orv::base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Sextet value by character; -1 for a character outside the alphabet.
constexpr std::array<int8_t, 256> DecodeMap(const char* alphabet) {
  std::array<int8_t, 256> m{};
  // Every byte starts as -1 and only the 64 alphabet characters are set, so '=' also maps to -1.
  for (auto& v : m) v = -1;
  for (int i = 0; i < 64; ++i) m[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return m;
}

constexpr auto kDecode = DecodeMap(kAlphabet);
constexpr auto kURLDecode = DecodeMap(kURLAlphabet);

Error Corrupt(size_t at) { return Errorf("illegal base64 data at input byte {}", at); }

bool IsNewline(char c) { return c == '\r' || c == '\n'; }

// Three bytes to four characters of alphabet; a last group of one or two
// bytes gives two or three characters, filled to four with '=' when pad.
std::string Encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  // Padded output takes four characters per started group; unpadded output takes ceil(4n/3)
  // characters. For example, 4 bytes give (16+2)/3 = 6, that is four characters plus two.
  out.reserve(pad ? (bytes.size() + 2) / 3 * 4 : (bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Each byte is cast through uint8_t first, so a negative char does not sign-extend into the
    // higher bits.
    const uint32_t v = uint32_t{static_cast<uint8_t>(bytes[i])} << 16 |
                       uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8 | static_cast<uint8_t>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // For example, the single byte 0xFF gives v = 0xFF0000, sextets 63 and 48, "/w", padded to
    // "/w==".
    uint32_t v = uint32_t{static_cast<uint8_t>(bytes[i])} << 16;
    if (rest == 2) v |= uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}

// Appends the bytes of a group of `have` (2 to 4) sextets gathered in acc.
void AppendGroup(std::string& out, uint32_t acc, int have) {
  // Shifting left aligns a short group as if its missing sextets were zero. For example, "/w" with
  // have 2 gives acc 0xFF0, shifted to 0xFF0000, which yields the one byte 0xFF.
  acc <<= 6 * (4 - have);
  out += static_cast<char>(acc >> 16);
  if (have >= 3) out += static_cast<char>((acc >> 8) & 0xff);
  if (have == 4) out += static_cast<char>(acc & 0xff);
}

}  // namespace

std::string Base64Encode(std::string_view bytes) { return Encode(bytes, kAlphabet, true); }

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;  // sextets in the current quantum
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsNewline(c)) continue;
    if (c == '=') {
      // Padding closes the quantum: two sextets need "==", three need "=".
      if (have < 2) return Fail(Corrupt(i));
      size_t k = i + 1;
      // Counts the further '=' needed besides this one: with two sextets, one more makes "==";
      // with three, none is needed.
      for (int need = 3 - have; need > 0; --need) {
        while (k < text.size() && IsNewline(text[k])) ++k;
        if (k >= text.size() || text[k] != '=') return Fail(Corrupt(k));
        ++k;
      }
      while (k < text.size() && IsNewline(text[k])) ++k;
      // Only line breaks may follow the padding, so "AA==AA==" fails at input byte 4.
      if (k < text.size()) return Fail(Corrupt(k));
      AppendGroup(out, acc, have);
      return out;
    }
    const int8_t v = kDecode[static_cast<uint8_t>(c)];
    if (v < 0) return Fail(Corrupt(i));
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++have == 4) {
      AppendGroup(out, acc, 4);
      acc = 0;
      have = 0;
    }
  }
  // Unpadded input whose length leaves a partial group, such as "QQ", is refused at the position
  // just past the end.
  if (have != 0) return Fail(Corrupt(text.size()));
  return out;
}

std::string Base64URLEncode(std::string_view bytes) {
  return Encode(bytes, kURLAlphabet, false);
}

Result<std::string> Base64URLDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int have = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsNewline(c)) continue;
    const int8_t v = kURLDecode[static_cast<uint8_t>(c)];
    // '=', '+' and '/' map to -1 in this table, so any of them fails here.
    if (v < 0) return Fail(Corrupt(i));
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++have == 4) {
      AppendGroup(out, acc, 4);
      acc = 0;
      have = 0;
    }
  }
  // One leftover sextet holds only six bits, less than one byte. Two or three leftover sextets
  // give one or two bytes; for example, "QQ" decodes to "A".
  if (have == 1) return Fail(Corrupt(text.size()));
  if (have > 1) AppendGroup(out, acc, have);
  return out;
}

}  // namespace orv::base
