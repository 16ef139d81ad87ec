// The `hook eval` fast path: main hands the arguments here before the
// command tree is built. The six flags are parsed by hand with the rules of
// a small flag set (one or two dashes, "=value" or the next word, bare
// booleans, stop at the first non-flag or after "--") and the flag set's
// own error and usage texts.
#include <cstdio>
#include <string>

#include "base/text.h"
#include "hook/hook.h"

namespace orv::hook {

namespace {

constexpr const char* kFlagSetName = "orv hook eval";

struct FlagDef {
  std::string_view name;
  bool is_bool;
  const char* help;
};

// In name order, the order the usage lists them.
constexpr FlagDef kFlags[] = {
    {"ask_fallback", false, kAskFallbackHelp}, {"ask_mode", false, kAskModeHelp},
    {"ask_timeout", false, kAskTimeoutHelp},   {"defer_ask", true, kDeferAskHelp},
    {"json", true, kJSONHelp},                 {"verbose", true, kVerboseHelp},
};

const FlagDef* findFlag(std::string_view name) {
  for (const FlagDef& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

void printUsage(std::FILE* err) {
  std::string text = fmt::format("Usage of {}:\n", kFlagSetName);
  for (const FlagDef& f : kFlags) {
    std::string line = fmt::format("  -{}", f.name);
    if (!f.is_bool) line += " string";
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += base::ReplaceAll(f.help, "\n", "\n    \t");
    text += line + "\n";
  }
  std::fputs(text.c_str(), err);
}

// A parse error: the message, then the usage.
int failParse(std::FILE* err, const std::string& message) {
  std::fprintf(err, "%s\n", message.c_str());
  printUsage(err);
  return 1;
}

bool parseBool(std::string_view v, bool* out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    *out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    *out = false;
    return true;
  }
  return false;
}

void store(EvalOptions* opts, std::string_view name, std::string_view value, bool flag) {
  if (name == "ask_mode") opts->AskMode = value;
  if (name == "ask_fallback") opts->AskFallback = value;
  // ask_timeout is accepted and has no effect.
  if (name == "verbose") opts->Verbose = flag;
  if (name == "json") opts->JSON = flag;
  if (name == "defer_ask") opts->DeferAsk = flag;
}

}  // namespace

int parseHookEvalArgs(const std::vector<std::string_view>& args, EvalOptions* opts,
                      std::FILE* err) {
  if (args.size() < 2 || args[0] != "hook" || args[1] != "eval") return -1;
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") return -1;
  }
  size_t i = 2;
  while (i < args.size()) {
    std::string_view s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failParse(err, fmt::format("bad flag syntax: {}", s));
    }
    ++i;
    std::string_view value;
    bool has_value = false;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const FlagDef* f = findFlag(name);
    if (f == nullptr) {
      if (name == "help" || name == "h") {
        printUsage(err);
        return 1;
      }
      return failParse(err, fmt::format("flag provided but not defined: -{}", name));
    }
    if (f->is_bool) {
      bool b = true;
      if (has_value && !parseBool(value, &b)) {
        return failParse(err, fmt::format("invalid boolean value {} for -{}: parse error",
                                          base::Quote(value), name));
      }
      store(opts, name, {}, b);
      continue;
    }
    if (!has_value) {
      if (i >= args.size()) return failParse(err, fmt::format("flag needs an argument: -{}", name));
      value = args[i++];
    }
    store(opts, name, value, false);
  }
  if (i < args.size()) {
    std::fprintf(err, "orv hook eval: unexpected argument %s\n", base::Quote(args[i]).c_str());
    return 1;
  }
  return 0;
}

std::pair<bool, int> tryRunHookEvalFastPath(const std::vector<std::string_view>& args) {
  EvalOptions opts;
  const int rc = parseHookEvalArgs(args, &opts, stderr);
  if (rc < 0) return {false, 0};
  if (rc > 0) return {true, rc};
  RunEval(opts);
}

}  // namespace orv::hook
