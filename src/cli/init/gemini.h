// The Gemini adapter of `init`, three layers in the project: the shell
// wrapper of the runtime interception files (Gemini CLI started with SHELL
// pointing at it), the governance MCP server in .gemini/settings.json, and a
// native TOML policy file of 11 baseline rules; plus the instruction block
// in GEMINI.md. Messages go to the given error stream.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orv::cli {

// The policy file's text.
std::string geminiPolicyToml();
// Backslashes doubled, then double quotes escaped.
std::string geminiEscapeTomlRegex(std::string_view regex);
// The GEMINI.md block, markers included, with its final line feed.
std::string geminiInstructionBlock(bool mcpEnabled);

// A settings file that exists but is not a readable JSON object (or null)
// is refused, unchanged.
[[nodiscard]] base::Status initInstallGeminiWithToggles(const std::string& projectRoot,
                                                        bool mcpEnabled,
                                                        const std::vector<std::string>& toolGroups,
                                                        std::ostream& err);
// Best effort; never fails.
base::Status initUninstallGemini(const std::string& projectRoot, std::ostream& err);

}  // namespace orv::cli
