/*
 * Recognizes the wiring files that earlier installs wrote (a hooks JSON file, a project MCP JSON
 * file and a POSIX shell wrapper) and prepares their deletion. Each JSON text first passes a
 * hand-written tokenizer that refuses repeated keys, trailing tokens and overly deep nesting; only
 * then is it parsed into a tree and matched field by field against the shapes the earlier
 * installer wrote. The matchers report two facts: whether the program is mentioned, and whether
 * the file is exactly its own. The prepare functions read a file strictly and turn that result
 * into an empty optional (absent or unrelated), a deletion mutation (exact) or a refusal (mixed).
 * The wrapper is instead compared with freshly built scripts, and only the executable on its eval
 * line may differ.
 */
#include "cli/codex/legacy_artifacts.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/jsontree.h"
#include "base/text.h"
#include "cli/codex/legacy_toml.h"
#include "cli/codex/ownership.h"
#include "cli/codex/strict_read.h"
#include "cli/init/orv_command_spec.h"
#include "config/paths.h"

namespace orv::cli {

namespace {

// Deeper documents are refused rather than recursed into.
constexpr int kMaxJSONDepth = 512;

// A tokenizer over JSON text that knows just enough to tell keys apart:
// strings are decoded, numbers and literals checked for their form.
class JSONGuard {
 public:
  // Only a view is kept, so the bytes must outlive the guard; fold makes key comparison
  // case-insensitive by lowercasing each key.
  JSONGuard(std::string_view s, bool fold) : s_(s), fold_(fold) {}

  // Parses one value from offset 0, then allows only whitespace after it; e.g. `{} 1` fails with
  // "unexpected trailing JSON token 1".
  base::Status Run() {
    ORV_RETURN_IF_ERROR(value(0));
    skipSpace();
    if (pos_ != s_.size()) {
      // If the trailing text is not a valid token at all, the syntax error from reading it is
      // returned instead of the trailing-token message.
      ORV_ASSIGN_OR_RETURN(std::string tok, tokenText());
      return base::Failf("unexpected trailing JSON token {}", tok);
    }
    return base::Ok();
  }

 private:
  // Only the four JSON whitespace bytes are skipped; any other byte, such as a form feed, stays
  // put and is later reported as an invalid character.
  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // At end of input every syntax error becomes the same message; otherwise the byte at pos_ and
  // its offset are quoted, so callers move pos_ onto the offending byte before calling.
  base::Error syntax(std::string_view what) const {
    if (pos_ >= s_.size()) return base::Errorf("unexpected end of JSON input");
    return base::Errorf("invalid character {} {} (offset {})", base::Quote(s_.substr(pos_, 1)),
                        what, pos_);
  }

  // The text of the token at pos_ for the trailing-token message.
  base::Result<std::string> tokenText() {
    // Reached only from Run after its pos_ != size check, so this index is in range.
    const char c = s_[pos_];
    if (c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':') {
      return std::string(1, c);
    }
    const size_t start = pos_;
    if (c == '"') {
      ORV_ASSIGN_OR_RETURN(std::string str, string());
      return str;
    }
    if (auto st = scalar(); !st) return base::Fail(st.error());
    return std::string(s_.substr(start, pos_ - start));
  }

  base::Result<std::string> string() {
    ++pos_;  // opening quote
    std::string out;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20) return base::Fail(syntax("in string literal"));
      if (c == '\\') {
        // A backslash as the last byte leaves the loop and ends in the end-of-input failure.
        if (pos_ + 1 >= s_.size()) break;
        const char e = s_[pos_ + 1];
        if (e == 'u') {
          if (pos_ + 6 > s_.size()) break;
          // Each of the four digits must be hex; on a bad one pos_ moves onto it, so the message
          // quotes that digit and its offset.
          for (size_t i = pos_ + 2; i < pos_ + 6; ++i) {
            if (!std::isxdigit(static_cast<unsigned char>(s_[i]))) {
              pos_ = i;
              return base::Fail(syntax("in \\u hexadecimal character escape"));
            }
          }
          out.append(s_.substr(pos_, 6));  // kept escaped: only equality matters
          pos_ += 6;
          continue;
        }
        // An escape letter outside the JSON set fails; pos_ is moved onto the letter so the error
        // quotes it rather than the backslash.
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          ++pos_;
          return base::Fail(syntax("in string escape code"));
        }
        out += e;
        pos_ += 2;
        continue;
      }
      out += c;
      ++pos_;
    }
    return base::Failf("unexpected end of JSON input");
  }

  // Checks only the form of a scalar and advances past it. A first byte of t, f or n commits to
  // that literal, so `nul` fails as a literal. Numbers follow the JSON grammar (optional minus, a
  // lone 0 or a digit run, optional fraction, optional exponent); e.g. `-0.5e+3` passes, `1.`
  // fails after the decimal point, and `01` stops after the 0, leaving the 1 to the caller's
  // separator or trailing check.
  base::Status scalar() {
    const char c = s_[pos_];
    for (std::string_view lit : {"true", "false", "null"}) {
      if (c == lit[0]) {
        if (s_.substr(pos_, lit.size()) != lit) return base::Fail(syntax("in literal"));
        pos_ += lit.size();
        return base::Ok();
      }
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      // Consumes a run of ASCII digits and reports whether there was at least one.
      auto digits = [&] {
        const size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        return pos_ > start;
      };
      if (s_[pos_] == '-') ++pos_;
      if (pos_ < s_.size() && s_[pos_] == '0') {
        ++pos_;
      } else if (!digits()) {
        return base::Fail(syntax("in numeric literal"));
      }
      if (pos_ < s_.size() && s_[pos_] == '.') {
        ++pos_;
        if (!digits()) return base::Fail(syntax("after decimal point in numeric literal"));
      }
      if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
        if (!digits()) return base::Fail(syntax("in exponent of numeric literal"));
      }
      return base::Ok();
    }
    return base::Fail(syntax("looking for beginning of value"));
  }

  // Recursive descent in which each array element or object value is one level deeper than its
  // container; a value reached at a depth above kMaxJSONDepth fails instead of recursing further.
  base::Status value(int depth) {
    if (depth > kMaxJSONDepth) return base::Failf("JSON nested too deeply");
    skipSpace();
    if (pos_ >= s_.size()) return base::Failf("unexpected end of JSON input");
    const char c = s_[pos_];
    if (c == '"') {
      // A string value is decoded only to validate it and find its end.
      ORV_ASSIGN_OR_RETURN(std::string ignored, string());
      (void)ignored;
      return base::Ok();
    }
    if (c == '[') {
      ++pos_;
      skipSpace();
      // The empty array is accepted before the loop; after a comma another value is required, so
      // `[1,]` fails when value meets the `]` delimiter.
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return base::Ok();
      }
      for (;;) {
        ORV_RETURN_IF_ERROR(value(depth + 1));
        skipSpace();
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < s_.size() && s_[pos_] == ']') {
          ++pos_;
          return base::Ok();
        }
        // A missing closer at end of input, or a mismatched `}`, gets the generic malformed
        // message; any other byte is quoted.
        if (pos_ >= s_.size() || s_[pos_] == '}') return base::Failf("malformed JSON array");
        return base::Fail(syntax("after array element"));
      }
    }
    if (c == '{') {
      ++pos_;
      // The seen set belongs to this object only, so the same key may repeat in sibling or nested
      // objects; e.g. `{"A":1,"a":2}` fails with fold_ and passes without it.
      std::set<std::string, std::less<>> seen;
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return base::Ok();
      }
      for (;;) {
        skipSpace();
        // After `{` or a comma a key must follow, so `{"a":1,}` fails here as a non-string key.
        if (pos_ >= s_.size() || s_[pos_] == ']') return base::Failf("malformed JSON object");
        if (s_[pos_] != '"') return base::Failf("JSON object key is not a string");
        ORV_ASSIGN_OR_RETURN(std::string key, string());
        const std::string norm = fold_ ? base::ToLower(key) : key;
        if (!seen.insert(norm).second) return base::Failf("duplicate JSON key {}", base::Quote(key));
        skipSpace();
        if (pos_ >= s_.size() || s_[pos_] != ':') return base::Fail(syntax("after object key"));
        ++pos_;
        ORV_RETURN_IF_ERROR(value(depth + 1));
        skipSpace();
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < s_.size() && s_[pos_] == '}') {
          ++pos_;
          return base::Ok();
        }
        if (pos_ >= s_.size() || s_[pos_] == ']') return base::Failf("malformed JSON object");
        return base::Fail(syntax("after object key:value pair"));
      }
    }
    // A delimiter where a value should begin, e.g. `[1,,2]` or `{"a":}`, is reported by name
    // instead of scalar's generic message.
    if (c == ']' || c == '}' || c == ',' || c == ':') {
      return base::Failf("unexpected JSON delimiter {}", base::Quote(std::string_view(&c, 1)));
    }
    return scalar();
  }

  // pos_ is the single cursor; the parsing helpers only ever move it forward.
  std::string_view s_;
  bool fold_;
  size_t pos_ = 0;
};

}  // namespace

// Validates only and builds no tree; callers that need the tree parse the bytes again, as
// codexUnmarshalOwnershipJSON does.
base::Status codexRejectDuplicateJSONKeys(std::string_view bytes, bool foldCase) {
  return JSONGuard(bytes, foldCase).Run();
}


// Tries up to 16 random names in the target's folder. Each probe is created with O_EXCL and
// O_NOFOLLOW, so an existing file or symlink is never taken over, and EEXIST simply moves on to
// the next name. The probe is then closed and unlinked, so what is returned is a name that was
// free a moment ago, not a file. Any other open, close or unlink error aborts the search.
base::Result<std::string> codexTransactionSidePath(const std::string& target,
                                                   std::string_view kind) {
  const std::string dir = base::DirName(target);
  for (int i = 0; i < 16; ++i) {
    const std::string p =
        base::JoinPath(dir, ".orv-codex-" + std::string(kind) + "-" + base::RandomHex(8));
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return base::Fail(base::ErrnoError("create " + p));
    }
    if (::close(fd) != 0) {
      const base::Error e = base::ErrnoError("close " + p);
      (void)::unlink(p.c_str());
      return base::Fail(e);
    }
    if (::unlink(p.c_str()) != 0) return base::Fail(base::ErrnoError("remove " + p));
    return p;
  }
  return base::Failf("no free Codex side path next to {}", target);
}

base::Result<codexFileState> codexReadFileState(const std::string& path) {
  return codexReadStrictState(path, "legacy Codex artifact");
}

// Repeated keys are refused case-sensitively (the default foldCase) before the tree is built, so
// the ownership checks never see colliding keys.
base::Result<base::json::Node> codexUnmarshalOwnershipJSON(std::string_view bytes) {
  ORV_RETURN_IF_ERROR(codexRejectDuplicateJSONKeys(bytes));
  return base::json::ParseTree(bytes);
}

namespace {

using base::json::Node;

// Depth-capped walk over every value (keys are not looked at).
bool mentionsOrvHook(const Node& n, int depth) {
  // Only string values count as a mention: one that looks like a program command and also contains
  // "hook". E.g. "orv hook x" counts, while "orv mcp-server" and a key with that text do not.
  // Beyond depth 512 the walk stops and reports no mention.
  if (depth > 512) return false;
  if (n.IsString()) {
    return codexLooksLikeOrvCommand(n.Text()) && n.Text().find("hook") != std::string::npos;
  }
  for (const auto& item : n.Items()) {
    if (mentionsOrvHook(item, depth + 1)) return true;
  }
  for (const auto& [k, v] : n.Members()) {
    if (mentionsOrvHook(v, depth + 1)) return true;
  }
  return false;
}

// Accepts only an array holding exactly one object and returns that object; null, another type, or
// a length of 0 or more than 1 gives nullptr.
const Node* oneObject(const Node* list) {
  if (list == nullptr || !list->IsArray() || list->Items().size() != 1) return nullptr;
  const Node& o = list->Items()[0];
  return o.IsObject() ? &o : nullptr;
}

// Maps an event key to its hook subcommand through the shared event table, leaving out SessionEnd;
// an unknown or excluded event gives an empty view, which the caller treats as foreign.
std::string_view legacySubcommand(std::string_view event) {
  for (const auto& row : kInitClaudeHookEvents) {
    if (row.EventKey == event && row.EventKey != "SessionEnd") return row.Event;
  }
  return {};
}

// The handler may use only the five known keys. type must be "command", statusMessage the fixed
// text, and command and commandWindows must match one client as a pair: for client codex,
// `ORV_CLIENT=codex orv hook <sub>` with `set "ORV_CLIENT=codex" && orv hook <sub>`. A codex POSIX
// line paired with a codex-desktop Windows line fails.
bool handlerExact(const Node& h, std::string_view sub) {
  const size_t n = h.Members().size();
  // Keys are unique after the duplicate guard, so with four required keys, 4 members means no
  // timeout and 5 means a timeout is present.
  if (n < 4 || n > 5) return false;
  for (const auto& [k, v] : h.Members()) {
    if (k != "type" && k != "command" && k != "commandWindows" && k != "statusMessage" &&
        k != "timeout") {
      return false;
    }
  }
  const Node* type = h.Find("type");
  const Node* status = h.Find("statusMessage");
  const Node* cmd = h.Find("command");
  const Node* win = h.Find("commandWindows");
  if (type == nullptr || !type->IsString() || type->Text() != "command" || status == nullptr ||
      !status->IsString() || status->Text() != "Checking ORV governance" || cmd == nullptr ||
      !cmd->IsString() || win == nullptr || !win->IsString()) {
    return false;
  }
  bool client = false;
  for (std::string_view c : {"codex", "codex-desktop"}) {
    const std::string want = "ORV_CLIENT=" + std::string(c) + " orv hook " + std::string(sub);
    const std::string wantWin =
        "set \"ORV_CLIENT=" + std::string(c) + "\" && orv hook " + std::string(sub);
    client = client || (cmd->Text() == want && win->Text() == wantWin);
  }
  if (!client) return false;
  // An optional timeout must be a JSON number equal to 30; e.g. 30.0 or 3e1 pass, while the string
  // "30" fails.
  if (const Node* t = h.Find("timeout"); t != nullptr) {
    double v = 0;
    if (!t->IsNumber() || !base::ParseFloat(t->Text(), &v) || v != 30) return false;
  }
  return true;
}

}  // namespace

// Mentions is set as soon as any string anywhere looks like a hook command. Exact also requires
// the whole document to be {"hooks": {...}}, each event to map to a one-group array, and each
// group to hold one handler accepted by handlerExact. Every early return leaves Exact false, which
// the caller reads as mixed content when Mentions is true.
base::Result<codexOwnership> codexLegacyHooksJSONOwned(std::string_view bytes) {
  ORV_ASSIGN_OR_RETURN(Node doc, codexUnmarshalOwnershipJSON(bytes));
  codexOwnership o;
  if (!mentionsOrvHook(doc, 0)) return o;
  o.Mentions = true;
  if (!doc.IsObject() || doc.Members().size() != 1) return o;
  const Node* hooks = doc.Find("hooks");
  if (hooks == nullptr || !hooks->IsObject() || hooks->Members().empty()) return o;
  for (const auto& [event, value] : hooks->Members()) {
    const std::string_view sub = legacySubcommand(event);
    if (sub.empty()) return o;
    const Node* group = oneObject(&value);
    if (group == nullptr) return o;
    const bool matcher = event == "PreToolUse" || event == "PostToolUse";
    // Tool-use groups hold exactly matcher (an empty string) and hooks; other groups hold hooks
    // alone, because size 1 plus the required hooks key leaves no room for another member.
    if (group->Members().size() != (matcher ? 2u : 1u)) return o;
    if (matcher) {
      const Node* m = group->Find("matcher");
      if (m == nullptr || !m->IsString() || !m->Text().empty()) return o;
    }
    const Node* handler = oneObject(group->Find("hooks"));
    if (handler == nullptr || !handlerExact(*handler, sub)) return o;
  }
  o.Exact = true;
  return o;
}

// Here Mentions means only that mcpServers holds the program's server entry; mentions elsewhere
// are ignored. Exact requires that entry to use only command, args and optional env, its launch to
// pass codexLegacyLaunchExact, and both the document and mcpServers to contain nothing else.
base::Result<codexOwnership> codexLegacyProjectJSONOwned(std::string_view bytes) {
  ORV_ASSIGN_OR_RETURN(Node doc, codexUnmarshalOwnershipJSON(bytes));
  codexOwnership o;
  const Node* servers = doc.IsObject() ? doc.Find("mcpServers") : nullptr;
  const Node* entry = servers != nullptr && servers->IsObject() ? servers->Find(kCodexMcpServerName)
                                                                : nullptr;
  if (entry == nullptr) return o;
  o.Mentions = true;
  if (!entry->IsObject()) return o;
  const Node* cmd = entry->Find("command");
  const Node* args = entry->Find("args");
  if (cmd == nullptr || !cmd->IsString() || args == nullptr || !args->IsArray()) return o;
  std::vector<std::string> argv;
  for (const auto& a : args->Items()) {
    if (!a.IsString()) return o;
    argv.push_back(a.Text());
  }
  std::string envClient;
  if (const Node* env = entry->Find("env"); env != nullptr) {
    // When present, env must hold ORV_CLIENT as its only member, naming one of the two clients;
    // that client then pins the launch check.
    if (!env->IsObject() || env->Members().size() != 1) return o;
    const Node* c = env->Find("ORV_CLIENT");
    if (c == nullptr || !c->IsString() || (c->Text() != "codex" && c->Text() != "codex-desktop")) {
      return o;
    }
    envClient = c->Text();
  }
  std::vector<std::string> launch = argv;
  bool tools = false;
  // A trailing --tools=<value> is split off before the launch is matched, and a bare 8-character
  // prefix with no value is refused; e.g. [mcp-server, --client=codex, --tools=a] leaves the
  // launch [mcp-server, --client=codex].
  if (!argv.empty() && argv.back().starts_with("--tools=")) {
    if (argv.back().size() == 8) return o;
    tools = true;
    launch.pop_back();
  }
  bool launchOK = false;
  if (!envClient.empty()) {
    launchOK = codexLegacyLaunchExact(cmd->Text(), launch, envClient, true);
  } else {
    // Without env, the launch may match with no client argument or with either client's --client
    // argument.
    for (std::string_view c : {"", "codex", "codex-desktop"}) {
      launchOK = launchOK || codexLegacyLaunchExact(cmd->Text(), launch, c, true);
    }
  }
  if (!launchOK) return o;
  // A tools argument requires the launch to end in an explicit --client argument, and with env it
  // must name the same client; e.g. env codex with --client=codex-desktop fails.
  if (tools) {
    const std::string& last = launch.empty() ? std::string() : launch.back();
    const bool named = last == "--client=codex" || last == "--client=codex-desktop";
    if (!named || (!envClient.empty() && last != "--client=" + envClient)) return o;
  }
  for (const auto& [k, v] : entry->Members()) {
    if (k != "command" && k != "args" && k != "env") return o;
  }
  // The size checks come last, so a foreign sibling server costs only Exact and keeps Mentions
  // set.
  if (doc.Members().size() != 1 || servers->Members().size() != 1) return o;
  o.Exact = true;
  return o;
}

// Returns the text between the printf-pipe prefix and " hook eval" on a matching line, i.e. the
// executable the wrapper pipes into; e.g. "<prefix>orv hook eval" gives "orv". A second match
// after a non-empty one, a final empty match, or no match at all gives nullopt.
std::optional<std::string> codexLegacyWrapperInvocation(std::string_view text) {
  static const std::string prefix =
      "printf '{\"tool\":\"bash\",\"input\":{\"command\":\"%s\"}}' \"$ESCAPED\" | ";
  static const std::string suffix = " hook eval";
  std::optional<std::string> found;
  for (const std::string& line : base::Split(text, "\n")) {
    // The size test keeps prefix and suffix from overlapping, which would make the substring
    // length below zero.
    if (!line.starts_with(prefix) || !line.ends_with(suffix) ||
        line.size() < prefix.size() + suffix.size()) {
      continue;
    }
    if (found && !found->empty()) return std::nullopt;
    found = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
  }
  if (found && found->empty()) return std::nullopt;
  return found;
}

// Accepts a byte-for-byte match with the script built for any of the eight clients. Otherwise, for
// each client, the file's invocation may differ from the built one: it is swapped for the built
// invocation and the whole text must then equal the built script.
bool codexLegacyWrapperExact(std::string_view bytes) {
  static constexpr std::array<std::string_view, 8> kClients = {
      "claude-code", "antigravity", "gemini", "codex", "pi", "generic", "aider", "nemoclaw"};
  static constexpr std::array<std::string_view, 8> kNames = {
      "orv",             "orv.exe",         "orv-linux-x64",    "orv-win32-x64",
      "orv-darwin-x64",  "orv-linux-arm64", "orv-darwin-arm64", "orv-win32-x64.exe"};
  const auto fileInv = codexLegacyWrapperInvocation(bytes);
  for (std::string_view client : kClients) {
    const std::string built = codexShellWrapperScript(client);
    if (built == bytes) return true;
    const auto builtInv = codexLegacyWrapperInvocation(built);
    if (!fileInv || !builtInv) continue;
    // A bare "orv" skips the path checks; any other invocation must unquote exactly to an absolute
    // path whose lowercased basename is a known executable name.
    if (*fileInv != "orv") {
      auto [path, exact] = codexUnquoteManagedPosix(*fileInv);
      if (!exact || !codexLegacyAbsolutePath(path)) continue;
      const std::string base = base::ToLower(codexLegacyPathBasename(path));
      if (std::find(kNames.begin(), kNames.end(), base) == kNames.end()) continue;
    }
    std::string file(bytes);
    const std::string from = "| " + *fileInv + " hook eval";
    const size_t at = file.find(from);
    if (at == std::string::npos) continue;
    // Only the first occurrence is replaced; the full comparison after it catches every other
    // difference, including a second eval line.
    file.replace(at, from.size(), "| " + *builtInv + " hook eval");
    if (file == built) return true;
  }
  return false;
}

std::string codexLegacyHooksPath() { return base::JoinPath(codexHomeDir(), "hooks.json"); }
std::string codexLegacyProjectMCPPath(const std::string& projectRoot) {
  return base::JoinPath(projectRoot, ".codex", "mcp.json");
}
std::string codexLegacyWrapperPath() {
  return base::JoinPath(config::Home(), ".brindlecot", "hooks", "bin", "bash");
}

namespace {

// Before keeps the file state as read; After records only that the file will not exist, copying
// the old mode.
codexFileMutation deletionOf(const std::string& path, const codexFileState& before) {
  codexFileMutation m;
  m.Path = path;
  m.Before = before;
  m.After.Exists = false;
  m.After.Mode = before.Mode;
  return m;
}

}  // namespace

// kind "hooks" selects the hooks matcher, and any other kind is matched as a project MCP file. An
// absent or unmentioning file gives an empty optional, an exact one a deletion, and a mentioned
// but inexact one a refusal; a parse failure is wrapped with kind and path.
base::Result<std::optional<codexFileMutation>> codexPrepareLegacyDeletion(const std::string& path,
                                                                          std::string_view kind) {
  ORV_ASSIGN_OR_RETURN(codexFileState st, codexReadFileState(path));
  if (!st.Exists) return std::optional<codexFileMutation>();
  auto owned = kind == "hooks" ? codexLegacyHooksJSONOwned(st.Data)
                               : codexLegacyProjectJSONOwned(st.Data);
  if (!owned) {
    return base::FailWrap(owned.error(), fmt::format("malformed legacy Codex {} JSON {}", kind, path));
  }
  if (!owned->Mentions) return std::optional<codexFileMutation>();
  if (owned->Exact) return std::optional<codexFileMutation>(deletionOf(path, st));
  return base::Failf("legacy Codex {} JSON {} mixes ORV with foreign content; refusing a lossy "
                     "migration",
                     kind, path);
}

// There is no "not mentioned" outcome here: an existing file at the wrapper path must be
// recognized, or the call fails instead of deleting it.
base::Result<std::optional<codexFileMutation>> codexPrepareWrapperDeletion() {
  const std::string path = codexLegacyWrapperPath();
  ORV_ASSIGN_OR_RETURN(codexFileState st, codexReadFileState(path));
  if (!st.Exists) return std::optional<codexFileMutation>();
  if (codexLegacyWrapperExact(st.Data)) return std::optional<codexFileMutation>(deletionOf(path, st));
  return base::Failf("legacy shell wrapper path {} contains an unrecognized file; refusing to "
                     "delete it",
                     path);
}

}  // namespace orv::cli
