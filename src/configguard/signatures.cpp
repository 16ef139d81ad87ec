/*
 * Grades new file content as critical or warning by looking for three shapes in lower-cased text:
 * a single line with a pipe, a download tool and a shell name as a whole word; a single line
 * naming both a decoder and an executor; and, only for settings and key-binding kinds, a regex
 * match for a permission key set to a bypass value. Every list except the shells is matched as a
 * plain substring, and the regex is compiled once on first use.
 */
#include "configguard/signatures.h"

#include <re2/re2.h>

#include "base/text.h"

namespace orv::configguard {
namespace {

constexpr std::string_view kFetchers[] = {"curl", "wget", "Invoke-WebRequest",
                                                               "iwr", "fetch("};
// Shell names need word boundaries (see wordContainsAny) because short names such as "sh" sit
// inside many ordinary words.
constexpr std::string_view kShells[] = {
    "sh", "bash", "zsh", "node", "python", "python3", "deno", "ruby", "php", "pwsh", "powershell"};
constexpr std::string_view kDecoders[] = {"base64", "b64decode", "atob",
                                                               "FromBase64String", "frombytes"};
constexpr std::string_view kExecutors[] = {"eval", "exec", "iex",
                                                                "Invoke-Expression"};

// A quoted permission-mode key set to a bypass value, or a quoted bypass key
// switched on; applied to lower-cased content.
constexpr std::string_view kPermissionBypass =
    R"re("(?:default|permission)_?mode"\s*:\s*"(?:bypass_?permissions|allow_?all|auto_?approve|yolo)")re"
    R"re(|"(?:bypass_?permissions|dangerously-?skip-?permissions|disable_?confirmations|auto_?approve|allow_?all|yolo)"\s*:\s*(?:true|"(?:true|on|yes|all|always)"))re";

const RE2& permissionBypassRE() {
  // Function-local static initialization runs once even with concurrent callers; the object lives
  // for the rest of the process.
  static const RE2* re = [] {
    RE2::Options o;
    o.set_log_errors(false);
    return new RE2(kPermissionBypass, o);
  }();
  return *re;
}

// Splits on '\n' and stops at the first line for which fn is true. The loop runs while start <=
// size, so "a\n" yields "a" then "", and empty text yields one empty line.
template <typename Fn>
bool anyLine(std::string_view text, Fn&& fn) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    if (fn(text.substr(start, nl - start))) return true;
    start = nl + 1;
  }
  return false;
}

}  // namespace

// ASCII only: any byte outside letters, digits and underscore, including bytes of 0x80 and above,
// counts as a boundary.
bool isWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Only the words are lowered here; the text must already be lower-cased.
bool containsAnyFold(std::string_view lowered, std::span<const std::string_view> words) {
  for (std::string_view w : words) {
    if (lowered.find(base::ToLower(w)) != std::string_view::npos) return true;
  }
  return false;
}

// Tries every occurrence, not just the first. Example: in "x | bash", "bash" matches because a
// space is on its left and the text ends on its right; "sh" at the end of "bash" is rejected
// because 'a' is a word byte. Empty words are skipped, since they would match everywhere.
bool wordContainsAny(std::string_view lowered, std::span<const std::string_view> words) {
  for (std::string_view w0 : words) {
    const std::string w = base::ToLower(w0);
    if (w.empty()) continue;
    for (size_t at = lowered.find(w); at != std::string_view::npos; at = lowered.find(w, at + 1)) {
      bool leftOK = at == 0 || !isWordByte(lowered[at - 1]);
      size_t end = at + w.size();
      bool rightOK = end == lowered.size() || !isWordByte(lowered[end]);
      if (leftOK && rightOK) return true;
    }
  }
  return false;
}

// All three parts must sit on the same line: "curl u | bash" matches, but curl on one line with "|
// bash" on the next does not.
bool hasRemoteExecShape(std::string_view lowered) {
  return anyLine(lowered, [](std::string_view line) {
    return line.find('|') != std::string_view::npos && containsAnyFold(line, kFetchers) &&
           wordContainsAny(line, kShells);
  });
}

bool hasDecodeExecShape(std::string_view lowered) {
  return anyLine(lowered, [](std::string_view line) {
    return containsAnyFold(line, kDecoders) && containsAnyFold(line, kExecutors);
  });
}

bool hasPermissionBypass(std::string_view lowered) {
  return RE2::PartialMatch(lowered, permissionBypassRE());
}

// Memory files and empty content are always "warning". Longer content is cut to kContentCap bytes
// before lowering, so a shape beyond the cap is not seen.
Severity classifyContent(std::string_view content, std::string_view kind) {
  if (content.empty() || kind == kKindMemory) return std::string(kSeverityWarning);
  if (content.size() > kContentCap) content = content.substr(0, kContentCap);
  const std::string lowered = base::ToLower(content);
  const bool settingsLike = kind == kKindSettings || kind == kKindKeybindings;
  if (hasRemoteExecShape(lowered) || hasDecodeExecShape(lowered) ||
      (settingsLike && hasPermissionBypass(lowered))) {
    return std::string(kSeverityCritical);
  }
  return std::string(kSeverityWarning);
}

}  // namespace orv::configguard
