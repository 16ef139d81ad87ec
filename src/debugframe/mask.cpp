// Credential masking and input previews. The patterns are RE2 syntax
// (leftmost-first, \b and \s in their ASCII sense), compiled once.
#include <re2/re2.h>

#include <array>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "debugframe/debugframe.h"

namespace orv::debugframe {

namespace {

struct secretPattern {
  std::string_view literal;  // every match contains it: a cheap pre-check
  const char* re;
};

// In this order: a key caught by an earlier pattern is already replaced
// when a later one runs.
constexpr std::array<secretPattern, 7> kSecretPatterns = {{
    {"sk-ant-api03-", R"(sk-ant-api03-[A-Za-z0-9\-_]{20,})"},  // Anthropic API keys
    {"sk-", R"(sk-(?:proj-)?[A-Za-z0-9\-_]{20,})"},            // OpenAI-style keys
    {"sk-", R"(\bsk-[A-Za-z0-9\-_]{20,}\b)"},
    {"ghp_", R"(ghp_[A-Za-z0-9]{36}\b)"},                  // GitHub classic tokens
    {"github_pat_", R"(github_pat_[A-Za-z0-9_]{82,}\b)"},  // GitHub fine-grained tokens
    {"AKIA", R"(\bAKIA[A-Z0-9]{16}\b)"},                   // AWS access key ids
    {"Bearer", R"(Bearer\s+[A-Za-z0-9\-._~+/]{16,}={0,2})"},
}};

const std::array<std::unique_ptr<RE2>, kSecretPatterns.size()>& compiledPatterns() {
  static const auto* compiled = [] {
    auto* out = new std::array<std::unique_ptr<RE2>, kSecretPatterns.size()>();
    for (size_t i = 0; i < kSecretPatterns.size(); ++i) {
      (*out)[i] = std::make_unique<RE2>(kSecretPatterns[i].re);
    }
    return out;
  }();
  return *compiled;
}

bool isRE2Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The replacement keeps the word Bearer only when one ordinary space
// separates it from the credential; a tab or a run of blanks loses it
// (unless anyBlanks, where one ordinary space after the word is enough).
std::string_view replacementFor(std::string_view match, bool anyBlanks) {
  static const std::string bearer = "Bearer " + std::string(kRedacted);
  if (match.starts_with("Bearer ") && (anyBlanks || (match.size() > 7 && !isRE2Space(match[7])))) {
    return bearer;
  }
  return kRedacted;
}

std::string replaceAll(const RE2& re, std::string_view text, bool anyBlanks) {
  std::string out;
  const re2::StringPiece whole(text.data(), text.size());
  size_t pos = 0;
  re2::StringPiece m;
  while (pos <= text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    const size_t start = size_t(m.data() - text.data());
    const size_t end = start + m.size();
    out.append(text.substr(pos, start - pos));
    out.append(replacementFor(text.substr(start, m.size()), anyBlanks));
    if (end == start) {  // the patterns never match empty; never loop on one that did
      if (end < text.size()) out.push_back(text[end]);
      pos = end + 1;
    } else {
      pos = end;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

std::string maskWith(std::string_view text, bool anyBlanks) {
  std::string cur(text);
  const auto& compiled = compiledPatterns();
  for (size_t i = 0; i < kSecretPatterns.size(); ++i) {
    if (cur.find(kSecretPatterns[i].literal) == std::string::npos) continue;
    cur = replaceAll(*compiled[i], cur, anyBlanks);
  }
  return cur;
}

}  // namespace

std::string MaskSecrets(std::string_view text) { return maskWith(text, false); }

std::string MaskSecretsKeepingBearer(std::string_view text) { return maskWith(text, true); }

std::string SanitizePreview(std::string_view text) {
  if (text.empty()) return "";
  size_t pos = 0, runes = 0;
  while (pos < text.size() && runes < kPreviewMaxRunes) {
    const base::DecodedRune r = base::DecodeRune(text, pos);
    pos += r.size == 0 ? 1 : r.size;
    ++runes;
  }
  if (pos >= text.size()) return MaskSecrets(text);
  std::string cut(text.substr(0, pos));
  cut += "\u2026";
  return MaskSecrets(cut);
}

std::string SanitizePreviewValue(const base::json::OrderedJson& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return SanitizePreview(v.get_ref<const std::string&>());
  return SanitizePreview(base::json::Write(v));
}

}  // namespace orv::debugframe
