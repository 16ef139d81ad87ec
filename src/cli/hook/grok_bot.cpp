// `orv hook grok-bot`: for Grok Bot (hosted in Cursor, without a PreToolUse
// hook of its own) and agents without a hook format. Takes a bare
// {tool, input} call or a Cursor, Claude Code or Grok envelope, and copies
// the destination path of file-copy tools into the input keys that path
// rules match, so that a copy onto the machine is governed as a write.
#include <unistd.h>

#include <span>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/rawjson.h"
#include "base/text.h"
#include "cli/hook/adapters.h"
#include "hook/grok.h"

namespace orv::cli {

GrokCall grokBotNormalize(std::string_view envelope) {
  NormalizedCall cursor = cursorNormalize(envelope);
  if (cursor.accepted) {
    GrokCall call;
    call.tool = std::move(cursor.tool);
    call.input = std::move(cursor.input);
    call.session = std::move(cursor.session);
    call.accepted = true;
    return call;
  }
  GrokCall call = grokNormalize(envelope);
  call.permission_mode.clear();  // Grok Bot derives no ask mode
  return call;
}

namespace {

// The mapping on the input as it is written, for an object the decoder
// refuses (a lone surrogate escape, for one) that the rules still read: the
// destination is added at its end, so that a path rule sees it.
std::string mapDestPathRaw(std::string_view input, std::span<const std::string_view> keys) {
  auto members = base::json::SplitObject(input);
  if (!members) return std::string(input);
  std::string dest;
  for (std::string_view key : keys) {
    if (const std::string_view* raw = base::json::FindRawMember(*members, key)) {
      dest = base::json::RawStringValue(*raw);
      if (!dest.empty()) break;
    }
  }
  if (dest.empty()) return std::string(input);
  std::string out(base::TrimSpace(input));
  out.pop_back();  // the closing brace
  bool first = members->empty();
  for (std::string_view key : {"file_path", "path"}) {
    if (base::json::FindRawMember(*members, key) != nullptr) continue;
    if (!first) out += ',';
    first = false;
    base::json::AppendQuoted(out, key);
    out += ':';
    base::json::AppendQuoted(out, dest);
  }
  out += '}';
  return out;
}

}  // namespace

std::string GrokBotMapDestPath(std::string_view tool, std::string_view input) {
  if (input.empty()) return "{}";
  static constexpr std::string_view kWriteKeys[] = {"computer_path", "file_path", "path", "dest",
                                                    "destination"};
  static constexpr std::string_view kToBoxKeys[] = {"box_path", "file_path", "path", "dest",
                                                    "destination"};
  static constexpr std::string_view kOtherKeys[] = {"file_path", "path", "computer_path",
                                                    "box_path"};
  const std::string lower = base::ToLower(tool);
  std::span<const std::string_view> keys = kOtherKeys;
  if (lower == "write" || lower == "copyfrombox" || lower == "copy_from_box") {
    keys = kWriteKeys;
  } else if (lower == "copytobox" || lower == "copy_to_box") {
    keys = kToBoxKeys;
  }
  auto doc = base::json::ParseSorted(input);
  if (!doc) return mapDestPathRaw(input, keys);
  if (!doc->is_object()) return std::string(input);
  std::string dest;
  for (std::string_view key : keys) {
    auto it = doc->find(std::string(key));
    if (it != doc->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      dest = it->get<std::string>();
      break;
    }
  }
  if (!dest.empty()) {
    if (!doc->contains("file_path")) (*doc)["file_path"] = dest;
    if (!doc->contains("path")) (*doc)["path"] = dest;
  }
  return base::json::Write(*doc);
}

int runGrokBotHook(int in_fd, std::FILE* out) {
  adapterDefaultClient("grok-bot");
  const bool fail_open = adapterFailOpen();
  const AdapterInput in = adapterReadInput(in_fd, kAdapterStdinLimit);
  if (auto code = detail::grokReadFailure(out, in, fail_open)) return *code;
  GrokCall call = grokBotNormalize(in.data);
  if (!call.accepted) {
    return detail::grokRefuse(out, fail_open, "[orv] could not parse the Grok Bot hook payload");
  }
  const std::string input = GrokBotMapDestPath(call.tool, call.input);
  const std::string tool = hook::GrokBotAliasTool(call.tool);
  hook::EvalOptions opts;
  opts.Client = "grok-bot";
  auto verdict = adapterEvaluate(adapterRequest(tool, input, "grok-bot", call.session), opts);
  if (!verdict) return detail::grokRefuse(out, fail_open, "[orv] evaluation failed");
  if (auto code = detail::grokIncomplete(out, *verdict, fail_open)) return *code;
  return detail::grokAnswer(out, *verdict, tool, input);
}

std::unique_ptr<cmdline::Command> newHookGrokBotCmd() {
  return cmdline::Command::New({
      .use = "grok-bot",
      .short_help = "Grok Bot / unhooked-agent PreToolUse hook — eval before Shell, CopyFromBox, "
                    "Write, browser",
      .long_help =
          "Called by Grok Bot (Cursor-hosted, without a PreToolUse hook of its own) and generic\n"
          "unhooked agents. Reads {tool, input} or a Cursor, Claude Code or Grok envelope, maps\n"
          "CopyFromBox/CopyToBox destination paths onto write, and prints {decision, reason?}\n"
          "with exit 2 on deny. Fail-closed.",
      .args = cmdline::NoArgs(),
      .run = hookAdapterRun(runGrokBotHook, 2),
  });
}

}  // namespace orv::cli
