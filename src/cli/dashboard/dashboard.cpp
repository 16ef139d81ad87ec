/*
 * Implements the `dashboard` command tree. Each handler reads the stored auth preference and the
 * token file through the dashtoken helpers, builds the loopback URL with dashMakeURL, and prints
 * either compact sorted-key JSON or text for a person. One persistent --json flag feeds a shared
 * bool that every handler reads at run time. Rotate and auth on/off only write files and tell the
 * user to restart `orv serve`.
 */
#include "cli/dashboard/dashboard.h"

#include <nlohmann/json.hpp>
#include <ostream>
#include <tuple>

#include "base/fs.h"
#include "base/http_peer.h"
#include "base/json.h"
#include "cli/dashboard/dashtoken.h"
#include "cli/dashboard/serve_shutdown.h"
#include "cli/probes.h"
#include "cli/serve/serve.h"
#include "config/dashboard_token.h"
#include "cli/root.h"

namespace orv::cli {

namespace {

// Fixed address shown in the URL and the status text; no setting changes it.
constexpr std::string_view kBind = "127.0.0.1";

using Json = base::json::Json;  // keys sorted, as every JSON answer here prints them

// One compact JSON line per answer, newline-terminated so line-based readers can split it.
void printJSON(cmdline::Command& cmd, const Json& j) { cmd.Out(base::json::Write(j) + "\n"); }

// An empty string becomes JSON null, so scripts see null rather than "" for a missing token or
// reason.
Json textOrNull(const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); }

// The token this command shows: the token file's when authentication is on.
std::string effectiveToken() {
  // With auth off the token is empty even if the file still exists, so the URL carries no token.
  if (!serveDashboardReadAuthPref().first) return "";
  auto file = dashReadTokenFile();
  // A missing, unreadable or blank token file also yields "".
  return file ? file->token : "";
}

base::Status dashRunStatus(cmdline::Command& cmd, bool asJSON) {
  const bool enabled = serveDashboardReadAuthPref().first;
  const std::string token = effectiveToken();
  // The file is read again here for its creation time, which is reported whether or not auth is
  // on.
  const auto file = dashReadTokenFile();
  const int64_t createdAt = file ? file->created_at : 0;
  // Gives -1 when createdAt is 0; a token created 36 hours ago gives 1.
  const int64_t age = dashTokenAgeDays(createdAt);
  const std::string url = dashMakeURL(token);
  if (asJSON) {
    Json j = Json::object();
    j["auth_enabled"] = enabled;
    j["bind"] = kBind;
    j["port"] = kDashboardPort;
    j["token"] = textOrNull(token);
    // -1 becomes null in JSON.
    j["token_age_days"] = age >= 0 ? Json(age) : Json(nullptr);
    j["token_created_at"] = createdAt != 0 ? Json(createdAt) : Json(nullptr);
    j["token_path"] = config::DashboardTokenPath();
    j["url"] = url;
    printJSON(cmd, j);
    return base::Ok();
  }
  std::string created;
  // Age 0 covers the whole first 24 hours, shown as "today".
  if (age == 0) {
    created = "today";
  } else if (age > 0) {
    created = fmt::format("{}d ago", age);
  } else {
    // Reached only for age -1, when no creation time is recorded.
    created = "(no token yet — run `orv serve` once to generate)";
  }
  cmd.Out(fmt::format(
      "ORV Dashboard\n"
      "  URL:           {}\n"
      "  Auth:          {}\n"
      "  Token:         {}\n"
      "  Token created: {}\n"
      "  Bind:          {}:{} (loopback only)\n\n"
      "Commands:\n"
      "  orv dashboard url       Print the URL (copy/paste-friendly)\n"
      "  orv dashboard open      Open the URL in your browser\n"
      "  orv dashboard rotate    Rotate the token (invalidates old)\n"
      "  orv dashboard auth off  Disable auth (single-user box / CI)\n"
      "  orv dashboard auth on   Re-enable auth (default)\n",
      url, enabled ? "on (token-gated)" : "off", token.empty() ? "(none — auth disabled)" : token,
      created, kBind, kDashboardPort));
  return base::Ok();
}

base::Status dashRunURL(cmdline::Command& cmd, bool asJSON) {
  const std::string token = effectiveToken();
  if (asJSON) {
    printJSON(cmd, {{"auth_enabled", serveDashboardReadAuthPref().first},
                    {"token", textOrNull(token)},
                    {"url", dashMakeURL(token)}});
  } else {
    // Bare URL only, so the output can be copied or captured directly.
    cmd.Out(dashMakeURL(token) + "\n");
  }
  return base::Ok();
}

base::Status dashRunToken(cmdline::Command& cmd, bool asJSON) {
  const bool enabled = serveDashboardReadAuthPref().first;
  const std::string token = effectiveToken();
  // effectiveToken is already empty when auth is off, so this checks both that auth is on and that
  // a token exists.
  if (enabled && !token.empty()) {
    if (asJSON) {
      printJSON(cmd, {{"auth_enabled", true}, {"token", token}});
    } else {
      cmd.Out(token + "\n");
    }
    return base::Ok();
  }
  // JSON output succeeds even without a token, reporting null so scripts can branch on it.
  if (asJSON) {
    printJSON(cmd, {{"auth_enabled", enabled}, {"token", nullptr}});
    return base::Ok();
  }
  cmd.Err(enabled ? "orv dashboard: no token yet — run `orv serve` once to generate.\n"
                  : "orv dashboard: auth is off — there is no token.\n");
  // The message has already gone to stderr; the failure carries code 1.
  return base::Fail(newReportedError(1));
}

base::Status dashRunOpen(cmdline::Command& cmd, bool asJSON) {
  const std::string url = dashMakeURL(effectiveToken());
  // The browser hands the URL, token and all, to whoever listens on the
  // port: another user's listener there is not our dashboard.
  bool opened = false;
  // Preset for the foreign-listener case; it is kept only when the check below reports kForeign.
  std::string reason = fmt::format("port {} is held by another user", kDashboardPort);
  // Any other ownership result, including no listener, goes on to try the browser.
  if (base::http::LocalListenerOwner(kDashboardPort) != base::http::ListenerOwner::kForeign) {
    // Both results come from serveOpenBrowser, replacing the preset reason.
    std::tie(opened, reason) = serveOpenBrowser(url);
  }
  if (asJSON) {
    printJSON(cmd, {{"opened", opened}, {"reason", textOrNull(reason)}, {"url", url}});
  } else if (opened) {
    cmd.Out("Opening " + url + "\n");
  } else {
    // The URL is still printed so it can be opened by hand; an empty reason shows as "unknown".
    cmd.Out(fmt::format("{}\n(browser auto-open skipped: {})\n", url, reason.empty() ? "unknown" : reason));
  }
  return base::Ok();
}

base::Status dashRunRotate(cmdline::Command& cmd, bool asJSON) {
  // A fresh random UUID becomes the new token.
  auto token = serveRandomUUID();
  if (!token) return base::FailWrap(token.error(), "dashboard: rotate token");
  // On a write failure the old token file is left as dashWriteTokenFile leaves it, and no URL is
  // printed.
  if (auto st = dashWriteTokenFile(*token); !st) return base::FailWrap(st.error(), "dashboard: rotate token");
  const std::string url = dashMakeURL(*token);
  if (asJSON) {
    printJSON(cmd, {{"rotated", true}, {"token", *token}, {"url", url}});
    return base::Ok();
  }
  cmd.Out(fmt::format(
      "Rotated dashboard token.\n"
      "New URL: {}\n"
      "Note: a running `orv serve` is still using the old token until restart.\n"
      "Run `pkill -f \"orv serve\" && orv serve` to pick up the new token.\n",
      url));
  return base::Ok();
}

base::Status dashRunAuthOn(cmdline::Command& cmd, bool asJSON) {
  // The preference is written before the token file is read, so a failed write changes nothing
  // else.
  if (auto st = serveDashboardWriteAuthPref(true); !st) {
    return base::FailWrap(st.error(), "dashboard: write auth pref");
  }
  const auto file = dashReadTokenFile();
  // The existing token is reused; none is generated here, so with no file the URL has no token
  // yet.
  const std::string token = file ? file->token : "";
  const std::string url = dashMakeURL(token);
  if (asJSON) {
    printJSON(cmd, {{"auth_enabled", true}, {"restart_required", true}, {"token", textOrNull(token)},
                    {"url", url}});
    return base::Ok();
  }
  cmd.Out(fmt::format("Auth enabled. Token will be {}.\nURL: {}\nRestart `orv serve` to apply.\n",
                      file ? "reused" : "generated on next `orv serve`", url));
  return base::Ok();
}

base::Status dashRunAuthOff(cmdline::Command& cmd, bool asJSON) {
  if (auto st = serveDashboardWriteAuthPref(false); !st) {
    return base::FailWrap(st.error(), "dashboard: write auth pref");
  }
  (void)base::RemoveFile(config::DashboardTokenPath());
  const std::string url = dashMakeURL("");
  if (asJSON) {
    printJSON(cmd, {{"auth_enabled", false}, {"restart_required", true}, {"url", url}});
    return base::Ok();
  }
  cmd.Out(fmt::format(
      "Auth disabled. The dashboard is now reachable without a token.\n"
      "URL: {}\n"
      "Bind: {} (loopback only — not exposed on the network).\n"
      "Restart `orv serve` to apply.\n"
      "Re-enable with: orv dashboard auth on\n",
      url, kBind));
  return base::Ok();
}

}  // namespace

std::string dashMakeURL(const std::string& token) {
  std::string url = fmt::format("http://{}:{}", kBind, kDashboardPort);
  if (!token.empty()) url += "?token=" + token;
  return url;
}

std::unique_ptr<cmdline::Command> newDashboardCmd() {
  // This bool backs the persistent --json flag, and every handler lambda holds a copy of the
  // pointer.
  auto asJSON = std::make_shared<bool>(false);
  using Action = base::Status (*)(cmdline::Command&, bool);
  // Wraps a plain handler so it reads *asJSON when it runs, after flags are parsed, not when the
  // command is built.
  auto run = [asJSON](Action action) {
    return [asJSON, action](cmdline::Command& c, const cmdline::Args&) { return action(c, *asJSON); };
  };
  auto cmd = cmdline::Command::New({
      .use = "dashboard",
      .short_help = "Show or manage the dashboard URL and auth token",
      .long_help = "Show or manage the local approval dashboard URL and auth token.\n\n"
                   "  orv dashboard              show URL + auth status (default)\n"
                   "  orv dashboard url          print the dashboard URL (with token if auth on)\n"
                   "  orv dashboard token        print just the bare token\n"
                   "  orv dashboard open         open the URL in the default browser\n"
                   "  orv dashboard rotate       generate a new token (invalidates old)\n"
                   "  orv dashboard auth status  show auth state + token age\n"
                   "  orv dashboard auth on      enable auth (token-gated)\n"
                   "  orv dashboard auth off     disable auth (clear token; persist preference)",
      .run = run(dashRunStatus),
  });
  // Persistent, so subcommands such as `dashboard url --json` accept it too.
  cmd->PersistentFlags().BoolVar(asJSON.get(), "json", false, "machine-readable JSON output");
  cmd->AddCommand({.use = "status", .short_help = "Print URL, token, auth state", .run = run(dashRunStatus)});
  cmd->AddCommand({.use = "url",
                   .short_help = "Print the dashboard URL (with token if auth on)",
                   .run = run(dashRunURL)});
  cmd->AddCommand({.use = "token", .short_help = "Print just the bare token", .run = run(dashRunToken)});
  cmd->AddCommand({.use = "open",
                   .short_help = "Open the dashboard URL in the default browser",
                   .run = run(dashRunOpen)});
  cmd->AddCommand({.use = "rotate",
                   .short_help = "Generate a new token (invalidates the old one)",
                   .run = run(dashRunRotate)});
  cmd->AddCommand({
      .use = "auth [status|on|off]",
      .short_help = "Persist the auth on/off preference",
      .args = cmdline::MaximumNArgs(1),
      .run = [asJSON](cmdline::Command& c, const cmdline::Args& args) -> base::Status {
        // With no argument the action is "status"; "enable" and "disable" are aliases for on and
        // off.
        const std::string action = args.empty() ? "status" : args[0];
        if (action == "status") return dashRunStatus(c, *asJSON);
        if (action == "on" || action == "enable") return dashRunAuthOn(c, *asJSON);
        if (action == "off" || action == "disable") return dashRunAuthOff(c, *asJSON);
        c.Err(fmt::format("orv dashboard auth: unknown action '{}'. Use: status | on | off\n", action));
        // The message is printed above, and the failure carries code 1.
        return base::Fail(newReportedError(1));
      },
  });
  return cmd;
}

}  // namespace orv::cli
