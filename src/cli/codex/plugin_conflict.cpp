/*
 * Keeps the plugin and native delivery paths into Codex apart. The installer runs `codex plugin
 * list`, limited in time and output size, and reads its JSON strictly. It refuses while the orv
 * plugin is enabled, and any malformed or ambiguous answer becomes a "cannot verify" error instead
 * of a pass. The plugin side refuses when the global Codex config already holds the native span.
 */
#include "cli/codex/plugin_conflict.h"

#include <set>

#include "base/jsontree.h"
#include "base/proc.h"
#include "base/text.h"
#include "cli/codex/legacy_artifacts.h"
#include "cli/codex/strict_read.h"

namespace orv::cli {

namespace {

// The first character must be a letter or digit, and the rest letters, digits, '-', '.' or '_'.
// "orv-governance" passes; "" and "-x" fail.
bool idPart(std::string_view p) {
  if (p.empty() || !std::isalnum(static_cast<unsigned char>(p[0]))) return false;
  for (char c : p) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') {
      return false;
    }
  }
  return true;
}

std::string cannotVerify(std::string_view cause) {
  return fmt::format("cannot verify whether Codex plugin {} is enabled: {}", kCodexPluginID, cause);
}

}  // namespace

// Exactly one '@' with a valid part on each side: "a@b@c", "@b" and "a@" are rejected.
bool codexValidPluginID(std::string_view id) {
  const size_t at = id.find('@');
  if (at == std::string_view::npos || id.find('@', at + 1) != std::string_view::npos) return false;
  return idPart(id.substr(0, at)) && idPart(id.substr(at + 1));
}

base::Result<std::string> codexPluginListQuery() {
  // Checked before running, so a missing codex gives this fixed message.
  if (base::LookPath("codex").empty()) {
    return base::Failf("exec: \"codex\": executable file not found in $PATH");
  }
  base::RunOptions opts;
  opts.argv = {"codex", "plugin", "list", "--available", "--json"};
  opts.timeout = kCodexPluginListTimeout;
  opts.max_output = kCodexPluginListMaxBytes;
  ORV_ASSIGN_OR_RETURN(base::RunResult r, base::RunProcess(opts));
  // A timeout or truncated output is reported ahead of the exit status.
  if (r.timed_out) {
    return base::Failf("codex plugin list did not answer within {}s", kCodexPluginListTimeout.count());
  }
  if (r.out_truncated) {
    return base::Failf("codex plugin list printed more than {} bytes", kCodexPluginListMaxBytes);
  }
  if (r.exit_code != 0) {
    const std::string detail(base::TrimSpace(r.err));
    // A signal is reported in place of the exit code, and stderr text is added only to the
    // exit-status message.
    if (r.term_signal != 0) return base::Failf("codex plugin list: signal {}", r.term_signal);
    return base::Failf("codex plugin list: exit status {}{}", r.exit_code,
                       detail.empty() ? "" : ": " + detail);
  }
  return std::move(r.out);
}

base::Status codexCheckEnabledPluginConflict() {
  auto out = codexPluginListQuery();
  if (!out) {
    return base::FailWrap(out.error(), fmt::format("cannot verify whether Codex plugin {} is "
                                                   "enabled",
                                                   kCodexPluginID));
  }
  if (!base::ValidUTF8(*out)) {
    return base::Fail(base::Error(cannotVerify("invalid plugin-list JSON: output is not valid UTF-8")));
  }
  // Duplicate keys are rejected on the raw text before the tree is built, so a repeated key cannot
  // give two readings.
  if (auto st = codexRejectDuplicateJSONKeys(*out); !st) {
    return base::Fail(base::Error(cannotVerify("invalid plugin-list JSON: " + st.error().message())));
  }
  auto doc = base::json::ParseTree(*out);
  if (!doc || !doc->IsObject()) {
    const std::string why = doc ? "plugin list is not a JSON object" : doc.error().message();
    return base::Fail(base::Error(cannotVerify("invalid plugin-list JSON: " + why)));
  }
  const base::json::Node* installed = doc->Find("installed");
  if (installed == nullptr || !installed->IsArray()) {
    return base::Fail(base::Error(cannotVerify("plugin-list JSON has no installed array")));
  }
  // Every entry up to a match must be an object with a valid string pluginId and a boolean
  // enabled. One bad or repeated entry fails the whole check; i only numbers the entries for
  // messages.
  std::set<std::string, std::less<>> seen;
  size_t i = 0;
  for (const base::json::Node& item : installed->Items()) {
    const base::json::Node* id = item.IsObject() ? item.Find("pluginId") : nullptr;
    const base::json::Node* enabled = item.IsObject() ? item.Find("enabled") : nullptr;
    if (id == nullptr || !id->IsString() || !codexValidPluginID(id->Text()) || enabled == nullptr ||
        !enabled->IsBool()) {
      return base::Fail(base::Error(
          cannotVerify(fmt::format("installed[{}] is not an authoritative plugin entry", i))));
    }
    if (!seen.insert(id->Text()).second) {
      return base::Fail(
          base::Error(cannotVerify(fmt::format("duplicate installed plugin {}", id->Text()))));
    }
    // An installed but disabled orv plugin passes, and so does an absent one.
    if (id->Text() == kCodexPluginID && enabled->AsBool()) {
      return base::Failf("Codex plugin {} is enabled; disable it before installing native ORV "
                         "governance because Codex loads both hook sources",
                         kCodexPluginID);
    }
    ++i;
  }
  return base::Ok();
}

base::Status codexCheckPluginNativeConflict() {
  const std::string path = codexConfigTomlPath();
  // A strict read failure of the config propagates as the error. Global.Found means the native
  // span is present.
  ORV_ASSIGN_OR_RETURN(codexTOMLFile f, codexReadTOMLFile(path));
  if (f.Global.Found) {
    return base::Failf(
        "ORV native Codex governance is already configured in {}. Choose one delivery path: "
        "disable the orv-governance plugin, or run orv uninstall to remove the native "
        "installation before enabling the plugin.",
        path);
  }
  return base::Ok();
}

}  // namespace orv::cli
