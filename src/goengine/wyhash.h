// The 64-bit wyhash (final version 4, seed 0, default secret) over bytes: the
// command hash of the loop and thrash guards and the key hash of the rule
// index's EQUALS table. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

namespace orv::goengine {

uint64_t wyhash(std::string_view bytes);

}  // namespace orv::goengine
