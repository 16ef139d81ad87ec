/*
 * Tells how the running program was installed from its executable path. It tests in this order:
 * fixed fragments for the store, Homebrew and pip; then pnpm, yarn and npm, each first by the
 * global folder its manager reports and then by known fragments; then standalone; else unknown.
 * npm comes after pnpm and yarn because its test includes a generic node_modules/<package>/bin
 * match that their paths can also satisfy. One classification can start up to three
 * package-manager processes, each bounded by kQueryTimeout. The file also pulls the version out of
 * an executable's --version output.
 */
#include "cli/update/install_method.h"

#include <chrono>
#include <initializer_list>

#include "base/platform.h"
#include "base/proc.h"
#include "base/text.h"
#include "update/release.h"

namespace orv::cli {

namespace {

// A package manager that answers a folder query slower than this is taken
// as not having one; the version probe gets the same bound.
constexpr std::chrono::seconds kQueryTimeout{10};
// Cap on the output captured from each child process.
constexpr size_t kQueryOutputBytes = 64 * 1024;

// Plain substring match, case-sensitive.
bool containsAny(std::string_view path, std::initializer_list<std::string_view> signs) {
  for (std::string_view s : signs) {
    if (path.find(s) != std::string_view::npos) return true;
  }
  return false;
}

bool isSep(char c) { return c == '/' || c == '\\'; }

// Length of the path segment (no separator) starting at pos.
size_t segment(std::string_view s, size_t pos) {
  // The result is 0 when pos is at a separator or at the end.
  size_t end = pos;
  while (end < s.size() && !isSep(s[end])) ++end;
  return end - pos;
}

// A package's bin folder inside node_modules:
// [/\]node_modules[/\](@scope[/\])?name[/\]bin[/\]
bool binInNodeModules(std::string_view path, size_t pos) {
  // pos is the index just past "node_modules/". For "/x/node_modules/@s/p/bin/orv" the plain try
  // fails, because after "@s" comes "p", not "bin". The scope branch then skips "@s/" and finds
  // "p/bin/".
  auto nameThenBin = [&](size_t at) {
    const size_t n = segment(path, at);
    // The name must be followed by a separator, and "bin" needs a separator after it too, so a
    // path ending in ".../bin" does not match.
    if (n == 0 || at + n >= path.size()) return false;
    at += n + 1;
    return path.substr(at, 3) == "bin" && at + 3 < path.size() && isSep(path[at + 3]);
  };
  if (nameThenBin(pos)) return true;
  if (pos < path.size() && path[pos] == '@') {
    const size_t scope = segment(path, pos + 1);
    if (scope > 0 && pos + 1 + scope < path.size()) return nameThenBin(pos + 1 + scope + 1);
  }
  return false;
}

bool matchesNodeModulesBin(std::string_view path) {
  constexpr std::string_view kWord = "node_modules";
  // Every occurrence is tried. In "/a/node_modules_x/node_modules/p/bin/orv" the first one fails
  // the separator test and the second one matches.
  for (size_t at = path.find(kWord); at != std::string_view::npos; at = path.find(kWord, at + 1)) {
    const size_t after = at + kWord.size();
    if (at == 0 || !isSep(path[at - 1]) || after >= path.size() || !isSep(path[after])) continue;
    if (binInNodeModules(path, after + 1)) return true;
  }
  return false;
}

std::string queryFolder(std::initializer_list<std::string> argv) {
  auto run =
      base::RunProcess({.argv = argv, .timeout = kQueryTimeout, .max_output = kQueryOutputBytes});
  // A missing program, a time-out or a nonzero exit all give "", which updatePathStartsWith never
  // matches.
  if (!run || run->exit_code != 0) return "";
  return std::string(base::TrimSpace(run->out));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isWordOrDot(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.';
}

// The length of \d+\.\d+\.\d+(?:-[\w.]+)? at pos, 0 when it does not match.
size_t versionAt(std::string_view s, size_t pos) {
  // For "v1.2.3-rc.1," at pos 1 this gives 10 ("1.2.3-rc.1"); the comma stops the tail.
  size_t i = pos;
  for (int part = 0; part < 3; ++part) {
    const size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == start) return 0;
    if (part < 2) {
      if (i >= s.size() || s[i] != '.') return 0;
      ++i;
    }
  }
  // The tail needs a word or dot character after the hyphen, so "1.2.3-" gives 5.
  if (i + 1 < s.size() && s[i] == '-' && isWordOrDot(s[i + 1])) {
    ++i;
    while (i < s.size() && isWordOrDot(s[i])) ++i;
  }
  return i - pos;
}

}  // namespace

bool updatePathStartsWith(std::string_view path, std::string_view folder) {
  if (folder.empty()) return false;
  if (path == folder) return true;
  // Equality was handled above, so path is longer than folder here and path[folder.size()] is in
  // range. "/usr/lib2" is not below "/usr/lib" because '2' is not a separator.
  return path.starts_with(folder) && isSep(path[folder.size()]);
}

std::string updateResolveNpmGlobalBin() { return queryFolder({"npm", "prefix", "-g"}); }
std::string updateResolvePnpmGlobalBin() { return queryFolder({"pnpm", "bin", "-g"}); }
std::string updateResolveYarnGlobalBin() { return queryFolder({"yarn", "global", "bin"}); }

std::string updateDetectInstallMethod(std::string_view path) {
  // Only this test lowercases the path; the fragment tests below are case-sensitive.
  if (base::ToLower(path).find("\\windowsapps\\") != std::string::npos) return "store";
  if (containsAny(path, {"/Cellar/", "/opt/homebrew/", "/home/linuxbrew/"})) return "brew";
  if (containsAny(path, {"/site-packages/"})) return "pip";
  // Each resolver starts a child process, so reaching the npm test costs a pnpm and a yarn query
  // first.
  if (updatePathStartsWith(path, updateResolvePnpmGlobalBin())) return "pnpm";
  if (updatePathStartsWith(path, base::Getenv("PNPM_HOME"))) return "pnpm";
  if (containsAny(path, {"/.local/share/pnpm/", "/Library/pnpm/", "\\pnpm\\", "/pnpm-global/"})) {
    return "pnpm";
  }
  if (updatePathStartsWith(path, updateResolveYarnGlobalBin())) return "yarn";
  if (containsAny(path, {"/.yarn/bin/", "/.yarn/global/", "/.config/yarn/global/", "\\Yarn\\bin\\",
                         "\\Yarn\\Data\\global\\"})) {
    return "yarn";
  }
  // npm reports its prefix rather than a bin folder, so any path under the prefix counts.
  if (updatePathStartsWith(path, updateResolveNpmGlobalBin())) return "npm";
  if (containsAny(path,
                  {"/.npm-global/", "\\.npm-global\\", "/npm/bin/", "\\npm\\node_modules\\"}) ||
      matchesNodeModulesBin(path)) {
    return "npm";
  }
  if (base::ContainsFold(path, "\\programs\\orv\\") || containsAny(path, {"/.local/bin/"})) {
    return "standalone";
  }
  return "unknown";
}

// pip and brew get a command and the store gets a sentence. Every other method, including npm,
// pnpm, yarn and unknown, gets the installer-site text.
std::string updateManualUpdateCommand(std::string_view method) {
  if (method == "pip") return "pip install --upgrade orv";
  if (method == "brew") return "brew upgrade orv";
  if (method == "store") {
    return "This install is store-managed. Use the Microsoft Store update history to change "
           "versions.";
  }
  const std::string site = update::InstallerSiteURL();
  return "the Brindlecot installer at " +
         (site.empty() ? std::string("(not set in this build)") : site) +
         "\n         (Brindlecot Desktop users: update via the installer)";
}

std::string updateParseVersionOutput(std::string_view output) {
  // Only the last non-blank line is searched. For "orv\norv version 1.4.0 (abc)" the scan starts
  // from the left and returns the first match, "1.4.0".
  const std::string_view trimmed = base::TrimSpace(output);
  const size_t nl = trimmed.rfind('\n');
  const std::string_view last =
      base::TrimSpace(nl == std::string_view::npos ? trimmed : trimmed.substr(nl + 1));
  for (size_t pos = 0; pos < last.size(); ++pos) {
    if (const size_t n = versionAt(last, pos); n > 0) return std::string(last.substr(pos, n));
  }
  return "";
}

std::string updateReadBinaryVersion(const std::string& exec_path) {
  if (exec_path.empty()) return "";
  auto run = base::RunProcess({.argv = {exec_path, "--version"},
                               .timeout = kQueryTimeout,
                               .max_output = kQueryOutputBytes});
  // Only a failure to run gives empty here. Output from a nonzero exit is still parsed.
  if (!run) return "";
  return updateParseVersionOutput(run->out);
}

}  // namespace orv::cli
