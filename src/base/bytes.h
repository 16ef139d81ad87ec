// Fixed-layout binary records that one program writes and later reads back
// (the rules cache, an engine's image): integers in the machine's byte
// order, texts as a 32-bit length and the bytes, the length 0xFFFFFFFF kept
// free for a format's own use. Not for bytes another machine reads. Not
// thread-safe; the writer appends to a string the caller owns.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace orv::base {

// The one text length no text has.
inline constexpr uint32_t kNoTextLength = 0xFFFFFFFFu;

class ByteWriter {
 public:
  explicit ByteWriter(std::string& out) : out_(out) {}
  void Raw(const void* p, size_t n) { out_.append(static_cast<const char*>(p), n); }
  void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U32(uint32_t v) { Raw(&v, sizeof v); }
  void I32(int32_t v) { Raw(&v, sizeof v); }
  void I64(int64_t v) { Raw(&v, sizeof v); }
  void Text(std::string_view s) {
    if (s.size() >= kNoTextLength) ok_ = false;  // too long for its length field
    U32(static_cast<uint32_t>(s.size()));
    Raw(s.data(), s.size());
  }
  // Where the next byte goes, and a 32-bit value written there earlier.
  size_t at() const { return out_.size(); }
  void PutU32At(size_t at, uint32_t v) { std::memcpy(out_.data() + at, &v, sizeof v); }
  bool ok() const { return ok_; }

 private:
  std::string& out_;
  bool ok_ = true;
};

// Reads from a checked buffer; the first overrun makes ok() false and every
// later read return a zero value.
class ByteReader {
 public:
  explicit ByteReader(std::string_view data, size_t at = 0) : data_(data), at_(at) {}
  bool ok() const { return ok_; }
  size_t at() const { return at_; }
  size_t left() const { return data_.size() - at_; }
  void Fail() { ok_ = false; }

  // The next n bytes in place; false (and ok() false) when fewer are left.
  bool Take(size_t n, const char** p) {
    if (!ok_ || n > left()) {
      ok_ = false;
      return false;
    }
    *p = data_.data() + at_;
    at_ += n;
    return true;
  }
  // The same as a pointer, null when fewer are left.
  const char* Block(size_t n) {
    const char* p = nullptr;
    return Take(n, &p) ? p : nullptr;
  }
  uint8_t U8() { return number<uint8_t>(); }
  uint32_t U32() { return number<uint32_t>(); }
  int32_t I32() { return number<int32_t>(); }
  int64_t I64() { return number<int64_t>(); }
  uint64_t U64() { return number<uint64_t>(); }
  std::string_view Text() {
    const uint32_t n = U32();
    const char* p = nullptr;
    if (n == kNoTextLength || !Take(n, &p)) {
      ok_ = false;
      return {};
    }
    return {p, n};
  }
  std::string Str() {
    const std::string_view s = Text();
    return std::string(s.data(), s.size());
  }
  // A count of items of at least min_bytes each that must still fit.
  uint32_t Count(size_t min_bytes) {
    const uint32_t n = U32();
    if (ok_ && min_bytes > 0 && n > left() / min_bytes) ok_ = false;
    return ok_ ? n : 0;
  }

 private:
  template <typename T>
  T number() {
    T v{};
    const char* p = nullptr;
    if (Take(sizeof v, &p)) std::memcpy(&v, p, sizeof v);
    return v;
  }

  std::string_view data_;
  size_t at_;
  bool ok_ = true;
};

}  // namespace orv::base
