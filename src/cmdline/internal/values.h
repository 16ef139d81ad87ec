// The built-in flag value types and the one place a flag is set from text.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmdline/flags.h"

namespace orv::cmdline::internal {

// Each binds *p and stores def into it.
std::unique_ptr<Value> NewBoolValue(bool* p, bool def);
std::unique_ptr<Value> NewStringValue(std::string* p, std::string_view def);
std::unique_ptr<Value> NewIntValue(int* p, int def);
std::unique_ptr<Value> NewInt64Value(int64_t* p, int64_t def);
std::unique_ptr<Value> NewFloat64Value(double* p, double def);
std::unique_ptr<Value> NewDurationValue(std::chrono::nanoseconds* p, std::chrono::nanoseconds def);
std::unique_ptr<Value> NewStringSliceValue(std::vector<std::string>* p, std::vector<std::string> def);
std::unique_ptr<Value> NewStringArrayValue(std::vector<std::string>* p, std::vector<std::string> def);
std::unique_ptr<Value> NewStringToStringValue(std::map<std::string, std::string>* p,
                                              std::map<std::string, std::string> def);

// Sets f from text and marks it changed. A parse failure reads
// `invalid argument "abc" for "-n, --count" flag: <why>`.
[[nodiscard]] base::Status SetFlag(Flag& f, std::string_view value);

// Integers the way the command line writes them: an optional sign, then
// decimal, 0x hex, 0o or leading-0 octal, or 0b binary, "_" between digits.
// Errors read `strconv.ParseInt: parsing "x": invalid syntax` (or
// `value out of range`).
[[nodiscard]] base::Result<int64_t> ParseIntFlag(std::string_view s, int64_t min, int64_t max);

}  // namespace orv::cmdline::internal
