#include "allowrule/allowrule.h"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "nfaregex/nfaregex.h"
#include "nfaregex/program.h"
#include "rules/quote.h"

namespace orv::allowrule {
namespace {

using base::Result;

constexpr size_t kMaxLabelBytes = 63;
constexpr size_t kMaxPackageNameBytes = 128;

// Patterns must stay free of lookaheads: a program with one is simulated
// over the whole input, while an anchored lookahead-free one stops at the
// first byte that rules it out (a line break, a separator, another verb).

// A shell command byte that cannot start another command or substitute one
// (no ; & | ` $ ( ) and no line break), nor begin a scheme (no ":").
constexpr std::string_view kPlainByte = "[^;&|`$()\\n\\r:]";
// A ":" that does not begin "://" (a header "Accept: x", data "{\"a\":1}",
// a port), then plain bytes. Two of them are allowed on each side of the URL,
// so no second URL can ride along in the same command.
constexpr std::string_view kColonRun = "(?::[^/;&|`$()\\n\\r][^;&|`$()\\n\\r:]*)?";
// A byte of a URL word after the host: no blank or quote that would end
// the word, no separator or substitution.
constexpr std::string_view kURLByte = "[^;&|`$()\\n\\r \\t'\"]";
// A version suffix of a package word: "@4.17.21", "==2.31", "=1.2-3", ":amd64".
// No ":" or "/" after the first byte, so "lodash@npm:evil" or
// "lodash@github:x/y" (another package under the allowed name) do not pass.
constexpr std::string_view kVersion = "(?:[@=~!:][-0-9A-Za-z.^~=*+_!]*)?";
// An optional flag word: letters, digits and dashes only, so a flag cannot
// carry a registry, an index URL or a requirements file with it.
constexpr std::string_view kFlag = "(?:[ \\t]+-[-0-9A-Za-z]*)?";

struct ManagerEntry {
  std::string_view manager;
  std::array<std::string_view, 2> names;
};

constexpr std::array<ManagerEntry, 7> kManagers = {{
    {"npm", {"npm", ""}},
    {"pnpm", {"pnpm", ""}},
    {"yarn", {"yarn", ""}},
    {"pip", {"pip", "pip3"}},
    {"cargo", {"cargo", ""}},
    {"brew", {"brew", ""}},
    {"apt", {"apt", "apt-get"}},
}};

constexpr std::array<std::string_view, 5> kInstallVerbs = {"install", "add", "i", "remove", "uninstall"};

// The command word of each manager as a pattern.
std::string_view managerWordPattern(std::string_view manager) {
  if (manager == "apt") return "apt(?:-get)?";
  if (manager == "pip") return "pip[0-9]?";
  if (manager == "any") return "(?:npm|pnpm|yarn|pip[0-9]?|cargo|brew|apt(?:-get)?)";
  return manager;
}

std::string_view managerFor(std::string_view word) {
  const std::string lower = base::ToLower(word);
  for (const auto& m : kManagers) {
    for (std::string_view n : m.names) {
      if (!n.empty() && lower == n) return m.manager;
    }
  }
  return {};
}

bool isInstallVerb(std::string_view word) {
  const std::string lower = base::ToLower(word);
  for (std::string_view v : kInstallVerbs) {
    if (lower == v) return true;
  }
  return false;
}

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isAlnum(char c) { return isLowerAlnum(c) || (c >= 'A' && c <= 'Z'); }

// ^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$
bool validLabel(std::string_view l) {
  if (l.empty() || l.size() > kMaxLabelBytes) return false;
  if (!isLowerAlnum(l.front()) || !isLowerAlnum(l.back())) return false;
  for (char c : l) {
    if (!isLowerAlnum(c) && c != '-') return false;
  }
  return true;
}

// ^[@a-zA-Z0-9][-a-zA-Z0-9._/@]{0,127}$
bool validPackageName(std::string_view n) {
  if (n.empty() || n.size() > kMaxPackageNameBytes) return false;
  if (!isAlnum(n.front()) && n.front() != '@') return false;
  for (char c : n.substr(1)) {
    if (!isAlnum(c) && c != '-' && c != '.' && c != '_' && c != '/' && c != '@') return false;
  }
  return true;
}

std::string cleanDomainInput(std::string_view input) {
  std::string_view s = base::TrimSpace(input);
  if (size_t p = s.find("://"); p != std::string_view::npos) s = s.substr(p + 3);
  if (size_t p = s.find_first_of("/\\ \t?#"); p != std::string_view::npos) s = s.substr(0, p);
  if (size_t p = s.rfind(':'); p != std::string_view::npos) {
    std::string_view port = s.substr(p + 1);
    if (!port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos) s = s.substr(0, p);
  }
  return base::ToLower(s);
}

std::string escapeRegexLiteral(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (char c : s) {
    if (std::string_view(".*+?^${}()|[\\]").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string slugify(std::string_view s) {
  std::string out;
  for (char c : base::ToLower(s)) {
    if (isLowerAlnum(c) || c == '-' || c == '_') {
      out.push_back(c);
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return "pkg";
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

std::string firstNonFlagToken(const std::vector<std::string>& words, size_t from) {
  for (size_t i = from; i < words.size(); ++i) {
    if (!words[i].starts_with("-")) return words[i];
  }
  return "";
}

// The index just after the first non-flag word at or after from.
size_t afterFirstNonFlag(const std::vector<std::string>& words, size_t from) {
  for (size_t i = from; i < words.size(); ++i) {
    if (!words[i].starts_with("-")) return i + 1;
  }
  return words.size();
}

std::string stripVersionSuffix(std::string_view name) {
  if (size_t p = name.find("=="); p != std::string_view::npos && p > 0) return std::string(name.substr(0, p));
  if (size_t p = name.find(':'); p != std::string_view::npos && p > 0) return std::string(name.substr(0, p));
  if (name.size() >= 2) {
    if (size_t p = name.find('@', 1); p != std::string_view::npos) return std::string(name.substr(0, p));
  }
  return std::string(name);
}

struct ManagerAndName {
  KnownManager manager;
  std::string name;
};

ManagerAndName detectManagerAndName(std::string_view input) {
  std::vector<std::string> words = base::Fields(input);
  if (words.empty()) return {"any", ""};
  std::string_view manager = managerFor(words[0]);
  if (manager.empty()) return {"any", firstNonFlagToken(words, 0)};
  std::string candidate = firstNonFlagToken(words, 1);
  if (!candidate.empty() && isInstallVerb(candidate)) {
    candidate = firstNonFlagToken(words, afterFirstNonFlag(words, 1));
  }
  return {std::string(manager), candidate};
}

// A pattern the engine refuses would stand in fail-secure and never allow
// anything, so such a rule is refused here, with the unsafe ones.
bool refused(std::string_view pattern) {
  return IsUnsafe(pattern) || !nfaregex::CompiledPattern(pattern, nullptr).ok();
}

std::string blockText(std::string_view id, bool override_, std::string_view decision_line,
                      std::string_view if_line, std::string_view message) {
  std::string b;
  b += fmt::format("rule {} {{\n", id);
  b += "  enabled true\n";
  b += fmt::format("  priority {}\n", override_ ? kOverridePriority : kPriority);
  b += "  severity info\n";
  b += fmt::format("  {}\n", decision_line);
  b += fmt::format("  {}\n", if_line);
  b += fmt::format("  MESSAGE {}\n", rules::QuoteValue(message));
  b += "}\n";
  return b;
}

}  // namespace

bool IsUnsafe(std::string_view pattern) { return nfaregex::isUnsafePattern(pattern); }

Result<DomainInput> ParseDomainInput(std::string_view input) {
  const std::string cleaned = cleanDomainInput(input);
  if (cleaned.empty()) return base::Failf("empty domain");
  DomainInput d;
  std::string_view rest = cleaned;
  if (rest.starts_with("*.")) {
    d.Wildcard = true;
    rest.remove_prefix(2);
  }
  std::vector<std::string> labels = base::Split(rest, ".");
  if (labels.size() < 2) return base::Failf("domain {} has fewer than 2 labels", base::Quote(cleaned));
  for (const auto& l : labels) {
    if (!validLabel(l)) return base::Failf("invalid label {} in domain", base::Quote(l));
  }
  d.Domain = std::string(rest);
  d.Display = d.Wildcard ? "*." + d.Domain : d.Domain;
  return d;
}

std::string RuleIDForDomain(bool wildcard, std::string_view domain) {
  return (wildcard ? "allow-domain-wild-" : "allow-domain-") + slugify(domain);
}

// The host must end right after the domain: an optional port of digits and
// then the path, query, fragment or the end. So "ok.com.evil.com",
// "ok.com:x@evil.com" and "ok.com:443@evil.com" (user-info in front of
// another host) do not match "ok.com".
std::string BuildDomainURLRegex(bool wildcard, std::string_view domain) {
  return fmt::format("^https?://{}{}(?::[0-9]{{1,5}})?(?:[/?#]|$)", wildcard ? "(?:[a-z0-9.-]+\\.)?" : "",
                     escapeRegexLiteral(domain));
}

// The whole command is matched: one line with no command separator or
// substitution anywhere, no second "://", the URL starting a word (after a
// blank and an optional quote) and ending one, with nothing glued after it.
std::string BuildDomainCommandRegex(bool wildcard, std::string_view domain) {
  return fmt::format(
      "^(?:{p}*{c}{c}[ \\t])?['\"]?https?://{w}{q}(?::[0-9]{{1,5}})?(?:[/?#]{url}*)?['\"]?"
      "(?:[ \\t]{p}*{c}{c})?$",
      fmt::arg("p", kPlainByte), fmt::arg("c", kColonRun), fmt::arg("url", kURLByte),
      fmt::arg("w", wildcard ? "(?:[a-z0-9.-]+\\.)?" : ""), fmt::arg("q", escapeRegexLiteral(domain)));
}

Result<std::string> RulesBlockForDomain(bool wildcard, std::string_view domain, std::string_view display,
                                        bool override_) {
  const std::string url = BuildDomainURLRegex(wildcard, domain);
  const std::string cmd = BuildDomainCommandRegex(wildcard, domain);
  if (refused(url)) return base::Failf("generated URL regex is NFA-unsafe: {}", url);
  if (refused(cmd)) return base::Failf("generated command regex is NFA-unsafe: {}", cmd);
  const std::string subject = wildcard ? std::string(domain) + " and its subdomains" : std::string(display);
  return blockText(RuleIDForDomain(wildcard, domain), override_, "ALLOW any",
                   fmt::format("IF input.url REGEX {} OR command REGEX {}", rules::QuoteValue(url),
                               rules::QuoteValue(cmd)),
                   fmt::format("Allowed {}{} - added from the dashboard.", subject,
                               override_ ? " (override)" : ""));
}

Result<PackageInput> ParsePackageInput(std::string_view input) {
  std::string_view s = base::TrimSpace(input);
  if (s.empty()) return base::Failf("empty package name");
  ManagerAndName mn = detectManagerAndName(s);
  std::string name = std::string(base::TrimSpace(stripVersionSuffix(mn.name)));
  if (name.empty()) return base::Failf("could not extract package name");
  if (!validPackageName(name)) return base::Failf("invalid package name {}", base::Quote(name));
  PackageInput p;
  p.Manager = mn.manager;
  p.Name = name;
  p.Display = p.Manager + ":" + p.Name;
  return p;
}

std::string RuleIDForPackage(std::string_view manager, std::string_view name) {
  return fmt::format("allow-pkg-{}-{}", manager, slugify(name));
}

// The whole command is one install of exactly this package: the manager's
// word, an install verb, then only flag words and the package itself (with
// an optional version), no URL and no command separator. A word that merely
// starts with the name ("lodash-evil"), a scope in front of it
// ("@evil/lodash") or a second package fails.
Result<std::string> BuildPackageCommandRegex(std::string_view manager, std::string_view name) {
  std::string verbs;
  for (std::string_view v : kInstallVerbs) {
    if (!verbs.empty()) verbs += "|";
    verbs += v;
  }
  const std::string pattern = fmt::format(
      "^{mgr}{f}[ \\t]+(?:{verbs}){f}{f}{f}[ \\t]+{q}{ver}{f}{f}{f}[ \\t]*$",
      fmt::arg("mgr", managerWordPattern(manager)), fmt::arg("f", kFlag), fmt::arg("verbs", verbs),
      fmt::arg("q", escapeRegexLiteral(name)), fmt::arg("ver", kVersion));
  if (refused(pattern)) return base::Failf("generated package regex is NFA-unsafe: {}", pattern);
  return pattern;
}

Result<std::string> RulesBlockForPackage(std::string_view manager, std::string_view name,
                                         std::string_view display, bool override_) {
  ORV_ASSIGN_OR_RETURN(std::string pattern, BuildPackageCommandRegex(manager, name));
  return blockText(RuleIDForPackage(manager, name), override_, "ALLOW execution",
                   fmt::format("IF command REGEX {}", rules::QuoteValue(pattern)),
                   fmt::format("Allowed package {}{} - added from the dashboard.", display,
                               override_ ? " (override)" : ""));
}

namespace {

EntryResult failed(EntryResult r, std::string error) {
  r.Status = "error";
  r.Error = std::move(error);
  return r;
}

EntryResult commitDomain(EntryResult r, const StoreCallback& callback, const std::string& path) {
  std::string value(base::TrimSpace(r.Input.Value));
  if (r.Input.Wildcard && !value.starts_with("*.")) value = "*." + value;
  auto d = ParseDomainInput(value);
  if (!d) return failed(std::move(r), "invalid domain: " + d.error().message());
  auto block = RulesBlockForDomain(d->Wildcard, d->Domain, d->Display, r.Input.Override);
  if (!block) return failed(std::move(r), "rule synthesis failed: " + block.error().message());
  r.RuleID = RuleIDForDomain(d->Wildcard, d->Domain);
  auto status = AllowlistUpsertBlock(path, r.RuleID, *block);
  if (!status) return failed(std::move(r), "write failed: " + status.error().message());
  r.Status = *status;
  if (callback) {
    callback(r.RuleID, "allow", "any", "Allowed " + d->Display + " - added from the dashboard.",
             r.Input.Override, path);
  }
  return r;
}

EntryResult commitPackage(EntryResult r, const StoreCallback& callback, const std::string& path) {
  std::string manager = base::ToLower(base::TrimSpace(r.Input.Manager));
  // "any" names no manager; a name outside the table would otherwise be read
  // as the package itself ("gem install x" is the package "gem").
  if (manager == "any") manager.clear();
  if (!manager.empty() && managerFor(manager).empty()) {
    return failed(std::move(r), "invalid package: unknown package manager " + base::Quote(manager));
  }
  std::string text = r.Input.Value;
  if (!manager.empty() && base::ToLower(text).find(manager) == std::string::npos) {
    text = manager + " install " + text;
  }
  auto p = ParsePackageInput(text);
  if (!p) return failed(std::move(r), "invalid package: " + p.error().message());
  auto block = RulesBlockForPackage(p->Manager, p->Name, p->Display, r.Input.Override);
  if (!block) return failed(std::move(r), "rule synthesis failed: " + block.error().message());
  r.RuleID = RuleIDForPackage(p->Manager, p->Name);
  auto status = AllowlistUpsertBlock(path, r.RuleID, *block);
  if (!status) return failed(std::move(r), "write failed: " + status.error().message());
  r.Status = *status;
  if (callback) {
    callback(r.RuleID, "allow", "execution",
             "Allowed package " + p->Display + " - added from the dashboard.", r.Input.Override, path);
  }
  return r;
}

}  // namespace

EntryResult CommitEntry(const EntryInput& entry, const StoreCallback& callback, const std::string& rules_path) {
  EntryResult r;
  r.Input = entry;
  if (entry.Kind == "domain") return commitDomain(std::move(r), callback, rules_path);
  if (entry.Kind == "package") return commitPackage(std::move(r), callback, rules_path);
  return failed(std::move(r), fmt::format("unknown entry kind {} — must be 'domain' or 'package'",
                                          base::Quote(entry.Kind)));
}

}  // namespace orv::allowrule
