// Content signatures: marks a change "critical" when the new content pipes
// a download into a shell, decodes and executes, or (settings and key-binding
// files) switches permission prompts off. No policy level advances a critical
// change by itself. Pure functions; the pattern is built once. Thread-safe.
#pragma once

#include <span>
#include <string_view>

#include "configguard/types.h"

namespace orv::configguard {

// content: the file's text (at most the first 4 MiB, empty when unreadable).
Severity classifyContent(std::string_view content, std::string_view kind);

// Over already lower-cased text, one line at a time.
bool hasRemoteExecShape(std::string_view lowered);
bool hasDecodeExecShape(std::string_view lowered);
bool containsAnyFold(std::string_view lowered, std::span<const std::string_view> words);
bool wordContainsAny(std::string_view lowered, std::span<const std::string_view> words);
bool isWordByte(char c);
bool hasPermissionBypass(std::string_view lowered);

}  // namespace orv::configguard
