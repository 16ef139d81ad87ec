// Writing and reading the bytes of a loaded engine's image (see
// Engine::Image): integers in the machine's byte order, texts as a 32-bit
// length and the bytes. Package-private.
#pragma once

#include <cstdint>
#include <cstring>

#include "base/bytes.h"

namespace orv::goengine::detail {

using ImageWriter = base::ByteWriter;
using ImageReader = base::ByteReader;

// Fields of a fixed-size record read through ImageReader::Block.
inline uint8_t ImageU8(const char*& p) { return static_cast<uint8_t>(*p++); }
inline uint32_t ImageU32(const char*& p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  p += sizeof v;
  return v;
}

}  // namespace orv::goengine::detail
