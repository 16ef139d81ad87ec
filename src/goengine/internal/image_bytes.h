// Writing and reading the bytes of a loaded engine's image (see
// Engine::Image): integers in the machine's byte order, texts as a 32-bit
// length and the bytes. Package-private.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace orv::goengine::detail {

class ImageWriter {
 public:
  explicit ImageWriter(std::string& out) : out_(out) {}
  void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U32(uint32_t v) { out_.append(reinterpret_cast<const char*>(&v), sizeof v); }
  void I32(int32_t v) { out_.append(reinterpret_cast<const char*>(&v), sizeof v); }
  void Text(std::string_view s) {
    if (s.size() > UINT32_MAX) ok_ = false;
    U32(static_cast<uint32_t>(s.size()));
    out_.append(s);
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
class ImageReader {
 public:
  explicit ImageReader(std::string_view data, size_t at = 0) : data_(data), at_(at) {}
  bool ok() const { return ok_; }
  size_t at() const { return at_; }
  size_t left() const { return data_.size() - at_; }
  uint8_t U8() {
    uint8_t v = 0;
    take(&v, 1);
    return v;
  }
  uint32_t U32() {
    uint32_t v = 0;
    take(&v, sizeof v);
    return v;
  }
  int32_t I32() {
    int32_t v = 0;
    take(&v, sizeof v);
    return v;
  }
  std::string_view Text() {
    const uint32_t n = U32();
    if (!ok_ || n > left()) {
      ok_ = false;
      return {};
    }
    const std::string_view s = data_.substr(at_, n);
    at_ += n;
    return s;
  }
  // A count of items of at least min_bytes each that must still fit.
  uint32_t Count(size_t min_bytes) {
    const uint32_t n = U32();
    if (ok_ && min_bytes > 0 && n > left() / min_bytes) ok_ = false;
    return ok_ ? n : 0;
  }
  void Fail() { ok_ = false; }
  // The next n bytes in place, for records of a fixed size read field by
  // field; null (and ok() false) when fewer are left.
  const char* Block(size_t n) {
    if (!ok_ || n > left()) {
      ok_ = false;
      return nullptr;
    }
    const char* p = data_.data() + at_;
    at_ += n;
    return p;
  }

 private:
  void take(void* p, size_t n) {
    if (!ok_ || n > left()) {
      ok_ = false;
      return;
    }
    std::memcpy(p, data_.data() + at_, n);
    at_ += n;
  }

  std::string_view data_;
  size_t at_;
  bool ok_ = true;
};

// Fields of a fixed-size record read through ImageReader::Block.
inline uint8_t ImageU8(const char*& p) { return static_cast<uint8_t>(*p++); }
inline uint32_t ImageU32(const char*& p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  p += sizeof v;
  return v;
}

}  // namespace orv::goengine::detail
