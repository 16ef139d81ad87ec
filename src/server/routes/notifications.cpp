// The notification settings routes (GET and POST
// /api/json/notifications/config, the Slack test, the listener restart)
// and the desktop app's update notice, with the reader and writer of the
// [notifications*] sections of the dashboard's config.toml and of the
// secrets file beside it.
#include "server/notifications.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <unordered_set>

#include "base/fs.h"
#include "base/platform.h"
#include "base/text.h"
#include "base/time.h"
#include "config/paths.h"
#include "server/posture.h"
#include "server/respond.h"
#include "server/router.h"
#include "server/slack_notify.h"

namespace orv::server {

namespace {

using base::json::Json;
using base::json::OrderedJson;

// Each limit is 1u << 20 = 1,048,576 bytes; notifReadFileOnly stops scanning at the first line
// longer than this one.
constexpr size_t kMaxConfigLineBytes = 1u << 20;
// On the write path, a secrets file that reaches this cap fails the save, so the file is never
// rewritten from a partial read.
constexpr size_t kMaxSecretsFileBytes = 1u << 20;
// Hash and version values over these sizes are not broadcast, but the caller still gets 200
// {"ok":true}.
constexpr size_t kMaxDesktopHashBytes = 128;
constexpr size_t kMaxDesktopVersionBytes = 64;
constexpr std::string_view kDiscordWebhookMessage = "Discord requires an https:// webhook URL";
constexpr std::string_view kListenerNote =
    "This service delivers Slack messages but hosts no Slack Socket Mode listener, so interactive "
    "approve and deny do not run here.";

// The Discord approvals bot's own keys of [notifications.discord]: the
// rewrite carries them over.
bool isDiscordBotKey(std::string_view key) {
  // Only these keys of the Discord table survive a rewrite; webhook_url is not among them, because
  // the URL is stored in the secrets file.
  return key == "bot_token" || key == "channel" || key == "interactive" || key == "approvers";
}

// These are the three tables that the rewrite drops and regenerates; any other table, including
// one such as "notifications.other", is kept.
bool isNotifTable(std::string_view name) {
  return name == "notifications" || name == "notifications.slack" || name == "notifications.discord";
}

// The table a header line (trimmed) opens, as TOML reads it: blanks inside
// the brackets and a comment after them are allowed, so a hand-written
// "[notifications.slack]  # ours" is the table the rewrite replaces, not a
// second one beside it (which would make the whole file invalid TOML). An
// array-of-tables header gives its name in brackets, never a notification
// table; a line that is no header gives nullopt.
std::optional<std::string> headerTable(std::string_view trimmed) {
  // For example, "[ notifications.slack ]  # x" gives "notifications.slack", "[[a]]" gives "[a]",
  // and "[a] b" gives nullopt because text other than a comment follows the bracket.
  if (!trimmed.starts_with("[")) return std::nullopt;
  const bool array = trimmed.starts_with("[[");
  const std::string_view open = array ? "[[" : "[";
  const std::string_view close = array ? "]]" : "]";
  // The first closer found after the opener ends the name.
  const size_t end = trimmed.find(close, open.size());
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view rest = base::TrimSpace(trimmed.substr(end + close.size()));
  if (!rest.empty() && !rest.starts_with("#")) return std::nullopt;
  std::string name(base::TrimSpace(trimmed.substr(open.size(), end - open.size())));
  return array ? "[" + name + "]" : name;
}

// The result is the trimmed text before the first '='; a line without '=' gives "", which matches
// no Discord bot key.
std::string lineKey(std::string_view trimmed) {
  const size_t eq = trimmed.find('=');
  if (eq == std::string_view::npos) return "";
  return std::string(base::TrimSpace(trimmed.substr(0, eq)));
}

// Splits at "\n" as the scanners read the file (a final line feed leaves
// one empty last line).
std::vector<std::string_view> splitLines(std::string_view text) {
  // For example, "a\nb\n" gives "a", "b" and "", and empty text gives one empty line.
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// A result of -1 marks a character that is not a hex digit, and readBasicString then keeps that
// escape undecoded.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A double-quoted value from just after its opening quote: the escapes the
// writer makes are undone. nullopt when no closing quote follows.
std::optional<std::string> readBasicString(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // The first unescaped quote ends the value; anything after it, such as a comment, is ignored.
    if (c == '"') return out;
    // A backslash as the last character is copied as it stands, and the loop then ends with no
    // closing quote.
    if (c != '\\' || i + 1 >= s.size()) {
      out.push_back(c);
      continue;
    }
    const char e = s[++i];
    switch (e) {
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'u':
      case 'U': {
        const size_t n = e == 'u' ? 4 : 8;
        uint32_t rune = 0;
        bool ok = i + n < s.size();  // the digits are s[i+1] … s[i+n]
        for (size_t k = 1; ok && k <= n; ++k) {
          const int h = hexValue(s[i + k]);
          ok = h >= 0;
          // On the first non-hex digit, ok becomes false and the loop stops; the partial rune is
          // then discarded.
          rune = rune * 16 + static_cast<uint32_t>(ok ? h : 0);
        }
        // An invalid escape, or one above 0x10FFFF, keeps its backslash and letter; its digits are
        // copied as ordinary characters on the following iterations.
        if (ok && rune <= 0x10FFFF) {
          base::AppendRune(out, static_cast<char32_t>(rune));
          // This skips the digits; the loop's ++i then moves past the last one.
          i += n;
        } else {
          out.push_back('\\');
          out.push_back(e);
        }
        break;
      }
      default:  // not one of ours: kept as it stands
        out.push_back('\\');
        out.push_back(e);
    }
  }
  return std::nullopt;
}

// ---- the secrets file ----

struct Secrets {
  std::string botToken;
  std::string appToken;
  std::string webhookURL;
  // writeSecrets uses this to choose between removing this project's entry and writing it.
  bool empty() const { return botToken.empty() && appToken.empty() && webhookURL.empty(); }
};

std::string secretsPath() { return config::Path(kNotifSecretsFile); }

// The whole file: one entry per config.toml path, so two projects served
// from one data home keep their own settings.
Json readSecretsDoc() {
  // Any read failure, a missing file included, gives an empty document, so readers see no secrets
  // rather than an error.
  auto text = base::ReadFileCapped(secretsPath(), kMaxSecretsFileBytes);
  if (!text) return Json::object();
  auto doc = base::json::ParseSorted(*text);
  return doc && doc->is_object() ? std::move(*doc) : Json::object();
}

std::string textMember(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

Secrets readSecrets(const std::string& configPath) {
  const Json doc = readSecretsDoc();
  auto it = doc.find(configPath);
  // The entry is keyed by the exact config path string, so a differently spelled path to the same
  // file finds nothing.
  if (it == doc.end() || !it->is_object()) return {};
  return {textMember(*it, "slack_bot_token"), textMember(*it, "slack_app_token"),
          textMember(*it, "discord_webhook_url")};
}

// The whole file for a rewrite. Every project's entry is carried over, so a
// file that exists but cannot be read fails the save instead of being
// replaced by this project's entry alone; one that no reader can use is kept
// aside first.
base::Result<Json> readSecretsDocForWrite() {
  const std::string path = secretsPath();
  bool truncated = false;
  auto text = base::ReadFileCapped(path, kMaxSecretsFileBytes, &truncated);
  if (!text) {
    // A missing file is not an error: the save starts from an empty document.
    if (base::Is(text.error(), base::kNotExist)) return Json::object();
    return base::Fail(text.error());
  }
  // A truncated read would drop other projects' entries, so the save fails instead.
  if (truncated) return base::Failf("{}: larger than {} bytes", path, kMaxSecretsFileBytes);
  if (auto doc = base::json::ParseSorted(*text); doc && doc->is_object()) return std::move(*doc);
  // Contents that do not parse as an object are set aside before starting empty; if setting them
  // aside fails, the save fails.
  ORV_RETURN_IF_ERROR(base::SetAsideBad(path));
  return Json::object();
}

base::Status writeSecrets(const std::string& configPath, const Secrets& s) {
  auto loaded = readSecretsDocForWrite();
  // With nothing to store, a file that cannot be read holds no entry of
  // this project that the save would have to remove.
  if (!loaded) return s.empty() ? base::Ok() : base::Status(base::Fail(loaded.error()));
  Json doc = std::move(*loaded);
  const bool had = doc.contains(configPath);
  if (s.empty()) {
    // With nothing to add and nothing to remove, the file is left untouched and is not even
    // created.
    if (!had) return base::Ok();
    doc.erase(configPath);
  } else {
    Json entry = Json::object();
    // Only non-empty secrets are stored, so an entry holds one to three members.
    if (!s.botToken.empty()) entry["slack_bot_token"] = s.botToken;
    if (!s.appToken.empty()) entry["slack_app_token"] = s.appToken;
    if (!s.webhookURL.empty()) entry["discord_webhook_url"] = s.webhookURL;
    doc[configPath] = std::move(entry);
  }
  // The directory gets mode 0700 and the file 0600, so only the owner can read or list them.
  ORV_RETURN_IF_ERROR(base::MkdirAll(config::Dir(), 0700));
  // The whole document, with every project's entry, is rewritten atomically with a trailing
  // newline.
  return base::WriteFileAtomic(secretsPath(), base::json::WriteIndent(doc) + "\n", 0600);
}

// ---- request bodies ----

bool readStringList(const OrderedJson& v, std::optional<std::vector<std::string>>* out) {
  // A null value leaves *out unset, which means "not given"; an empty array sets an empty list.
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  std::vector<std::string> list;
  for (const auto& e : v) {
    // A null element becomes an empty string, which notifNormalizeApprovers later drops.
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else {
      return false;
    }
  }
  *out = std::move(list);
  return true;
}

bool readOptString(const OrderedJson& obj, std::string_view key, std::optional<std::string>* out) {
  std::string v;
  const OrderedJson* f = base::json::Field(obj, key);
  // An absent or null field leaves *out unset, while a present field that is not a string fails
  // the decode.
  if (f == nullptr || f->is_null()) return true;
  if (!base::json::ReadOptionalString(obj, key, &v)) return false;
  *out = std::move(v);
  return true;
}

struct ConfigPostBody {
  // Unset optionals mean "keep the current value"; hasSlack and hasDiscord record whether the
  // slack or discord object was present and not null.
  std::optional<std::vector<std::string>> platforms;
  bool hasSlack = false;
  std::optional<std::string> botToken, appToken, channel;
  std::optional<bool> interactive;
  std::optional<std::vector<std::string>> approvers;
  bool hasDiscord = false;
  std::optional<std::string> webhookUrl;
};

bool decodeConfigPostBody(const OrderedJson& doc, ConfigPostBody* b) {
  // A JSON null body decodes with every field unset, so the handler saves the current state again.
  if (doc.is_null()) return true;
  if (!doc.is_object()) return false;
  if (const OrderedJson* p = base::json::Field(doc, "platforms"); p != nullptr) {
    if (!readStringList(*p, &b->platforms)) return false;
  }
  if (const OrderedJson* s = base::json::Field(doc, "slack"); s != nullptr && !s->is_null()) {
    if (!s->is_object()) return false;
    b->hasSlack = true;
    if (!readOptString(*s, "botToken", &b->botToken) || !readOptString(*s, "appToken", &b->appToken) ||
        !readOptString(*s, "channel", &b->channel)) {
      return false;
    }
    if (const OrderedJson* i = base::json::Field(*s, "interactive"); i != nullptr && !i->is_null()) {
      if (!i->is_boolean()) return false;
      b->interactive = i->get<bool>();
    }
    if (const OrderedJson* a = base::json::Field(*s, "approvers"); a != nullptr) {
      if (!readStringList(*a, &b->approvers)) return false;
    }
  }
  if (const OrderedJson* d = base::json::Field(doc, "discord"); d != nullptr && !d->is_null()) {
    if (!d->is_object()) return false;
    b->hasDiscord = true;
    if (!readOptString(*d, "webhookUrl", &b->webhookUrl)) return false;
  }
  return true;
}

Json listOrNull(const std::optional<std::vector<std::string>>& list) {
  // An unset list becomes JSON null, which the client can tell apart from an empty list [].
  if (!list) return Json(nullptr);
  Json j = Json::array();
  for (const auto& e : *list) j.push_back(e);
  return j;
}

std::string slackTokenMissing() {
  return fmt::format("No Slack bot token set (expected {}…)", kSlackBotTokenPrefix);
}

}  // namespace

// ---- settings ----

bool notifBotTokenUsable(std::string_view token) {
  // A bot token is usable when it has at least five characters and starts with the bot token
  // prefix.
  return token.size() >= 5 && token.starts_with(kSlackBotTokenPrefix);
}
bool notifAppTokenPresent(std::string_view token) {
  return token.size() >= 5 && token.starts_with(kSlackAppTokenPrefix);
}
bool notifWebhookUsable(std::string_view url) {
  return url.size() >= 8 && url.starts_with("https://");
}
// Slack counts as configured once it has a usable bot token and a channel; the app token is not
// required.
bool notifSlackConfigured(const notifFileState& s) {
  return notifBotTokenUsable(s.botToken) && !s.channel.empty();
}

std::string notifUnquote(std::string_view raw) {
  const std::string_view t = base::TrimSpace(raw);
  // For example, "\"a\\\"b\" # c" gives a"b, and 'x#y' gives x#y, because a literal string is not
  // cut at '#'.
  if (t.size() >= 2 && t.front() == '"') {
    if (auto v = readBasicString(t.substr(1))) return *v;
  } else if (t.size() >= 2 && t.front() == '\'') {
    // A literal string: no escapes.
    if (const size_t end = t.find('\'', 1); end != std::string_view::npos) {
      return std::string(t.substr(1, end - 1));
    }
  }
  // Bare values and unterminated quoted values end up here: they are cut at the first '#',
  // trimmed, and stripped of outer quotes, so "abc # note" gives abc.
  std::string_view v = t.substr(0, t.find('#'));
  return std::string(base::Trim(base::TrimSpace(v), "\"'"));
}

std::vector<std::string> notifParsePlatforms(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& piece : base::Split(text, ",")) {
    std::string p = base::ToLower(base::TrimSpace(piece));
    // Names are lowercased, unknown names are dropped, and repeats are kept: "Slack, teams,slack"
    // gives slack, slack.
    if (p == "slack" || p == "discord") out.push_back(std::move(p));
  }
  return out;
}

// Commas and whitespace both separate names; empty pieces and repeats are dropped, and first-seen
// order is kept, so "a, b a" gives a, b.
std::vector<std::string> notifParseApprovers(std::string_view text) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::string cur;
  auto flush = [&] {
    std::string p(base::TrimSpace(cur));
    cur.clear();
    if (!p.empty() && seen.insert(p).second) out.push_back(std::move(p));
  };
  for (char c : text) {
    if (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      flush();
    } else {
      cur.push_back(c);
    }
  }
  flush();
  return out;
}

// Each entry is trimmed but not split, so an entry with inner spaces stays whole; empty entries
// and repeats are dropped.
std::vector<std::string> notifNormalizeApprovers(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& e : entries) {
    std::string p(base::TrimSpace(e));
    if (!p.empty() && seen.insert(p).second) out.push_back(std::move(p));
  }
  return out;
}

std::string notifTomlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += fmt::format("\\u{:04X}", u);
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

notifFileState notifReadFileOnly(const std::string& path) {
  notifFileState s;
  // If the config cannot be read, the defaults stay in place, but secrets are still read below.
  if (auto text = base::ReadFile(path)) {
    std::string section;
    for (std::string_view raw : splitLines(*text)) {
      if (raw.size() > kMaxConfigLineBytes) break;  // the scanner gives up on such a line
      const std::string_view line = base::TrimSpace(raw);
      if (line.empty() || line.starts_with("#")) continue;
      // An array-of-tables header gives a bracketed name that matches no section below, so its
      // keys are skipped.
      if (auto table = headerTable(line)) {
        section = std::move(*table);
        continue;
      }
      const size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = base::TrimSpace(line.substr(0, eq));
      const std::string_view rawValue = line.substr(eq + 1);
      // The value is unquoted before dispatch; only "interactive" reads the raw text.
      const std::string value = notifUnquote(rawValue);
      if (section == "notifications") {
        if (key == "platforms") s.platforms = notifParsePlatforms(value);
      } else if (section == "notifications.slack") {
        if (key == "bot_token") s.botToken = value;
        else if (key == "app_token") s.appToken = value;
        else if (key == "channel") s.channel = value;
        else if (key == "approvers") s.approvers = notifParseApprovers(value);
        else if (key == "interactive") s.interactive = base::TrimSpace(rawValue) != "false";
      } else if (section == "notifications.discord") {
        if (key == "webhook_url") s.webhookURL = value;
      }
    }
  }
  // A secret still written in config.toml (by hand, or before secrets moved
  // out of it) is used; otherwise the secrets file's.
  const Secrets sec = readSecrets(path);
  // A value found in config.toml wins over the secrets file.
  if (s.botToken.empty()) s.botToken = sec.botToken;
  if (s.appToken.empty()) s.appToken = sec.appToken;
  if (s.webhookURL.empty()) s.webhookURL = sec.webhookURL;
  return s;
}

void notifApplyEnv(notifFileState& s) {
  // A variable that is set, even to an empty value, replaces the file's value; for example, an
  // empty ORV_SLACK_BOT_TOKEN clears the token.
  if (auto v = base::LookupEnv("ORV_SLACK_BOT_TOKEN")) s.botToken = *v;
  if (auto v = base::LookupEnv("ORV_SLACK_APP_TOKEN")) s.appToken = *v;
  if (auto v = base::LookupEnv("ORV_SLACK_CHANNEL")) s.channel = *v;
  if (auto v = base::LookupEnv("ORV_SLACK_INTERACTIVE")) s.interactive = *v != "false";
  if (auto v = base::LookupEnv("ORV_SLACK_APPROVERS")) s.approvers = notifParseApprovers(*v);
  if (auto v = base::LookupEnv("ORV_DISCORD_WEBHOOK_URL")) s.webhookURL = *v;
  if (auto v = base::LookupEnv("ORV_NOTIFY_PLATFORMS")) s.platforms = notifParsePlatforms(*v);
}

notifFileState notifReadFileState(const std::string& path) {
  // The precedence is config.toml first, then the secrets file for missing secrets, and then the
  // environment over both.
  notifFileState s = notifReadFileOnly(path);
  notifApplyEnv(s);
  return s;
}

base::Status notifWriteConfig(const std::string& path, bool slackOn, bool discordOn,
                              const std::string& botToken, const std::string& appToken,
                              const std::string& channel, bool interactive,
                              const std::vector<std::string>& approvers,
                              const std::string& webhookURL) {
  // Every line of the file is written back: one that exists but cannot be
  // read is left alone rather than replaced by the notification sections.
  auto read = base::ReadFile(path);
  // A missing config is treated as empty; any other read error aborts before anything is written.
  if (!read && !base::Is(read.error(), base::kNotExist)) return base::Fail(read.error());
  const std::string old = read.value_or("");
  std::vector<std::string_view> kept;
  std::vector<std::string_view> discordBotLines;
  bool dropping = false;
  bool inDiscord = false;
  for (std::string_view line : splitLines(old)) {
    const std::string_view t = base::TrimSpace(line);
    // Only lines starting with '[' change the state; such a line that is no header resets both
    // flags, so the lines after it are kept.
    if (t.starts_with("[")) {
      const std::optional<std::string> table = headerTable(t);
      dropping = table && isNotifTable(*table);
      inDiscord = table && *table == "notifications.discord";
    }
    if (!dropping) {
      kept.push_back(line);
    } else if (inDiscord && !t.starts_with("#") && isDiscordBotKey(lineKey(t))) {
      discordBotLines.push_back(line);
    }
  }

  std::vector<std::string> sections;
  std::string platforms;
  // Both platforms on give "slack,discord", and neither gives an empty string.
  if (slackOn) platforms = "slack";
  if (discordOn) platforms += platforms.empty() ? "discord" : ",discord";
  // The [notifications] table is always written, even with both platforms off.
  sections.push_back("[notifications]\nplatforms = \"" + platforms + "\"");
  // The tokens and the webhook URL go to the secrets file, never here.
  if (!botToken.empty() || !appToken.empty() || !channel.empty() || !approvers.empty()) {
    std::string joined;
    // Approvers are joined with commas, which notifParseApprovers splits on again.
    for (const auto& a : approvers) joined += (joined.empty() ? "" : ",") + a;
    sections.push_back("[notifications.slack]\nchannel = \"" + notifTomlEscape(channel) +
                       "\"\ninteractive = " + (interactive ? "true" : "false") +
                       "\napprovers = \"" + notifTomlEscape(joined) + "\"");
  }
  if (!discordBotLines.empty()) {
    std::string sec = "[notifications.discord]";
    // Carried-over lines are copied unchanged, keeping their own spelling and comments.
    for (std::string_view l : discordBotLines) sec += "\n" + std::string(l);
    sections.push_back(std::move(sec));
  }

  std::string keptText;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) keptText += "\n";
    keptText += kept[i];
  }
  // Trailing blank lines are trimmed, so exactly one blank line separates the kept text from the
  // new tables.
  keptText = std::string(base::TrimRight(keptText, " \t\r\n"));
  std::string newText;
  for (size_t i = 0; i < sections.size(); ++i) {
    if (i > 0) newText += "\n\n";
    newText += sections[i];
  }
  // The new tables always go at the end, and the text ends with a single newline.
  const std::string text = keptText.empty() ? newText + "\n" : keptText + "\n\n" + newText + "\n";

  // Secrets first: a failure there leaves config.toml as it was. A failed
  // config.toml write (its folder missing, say) puts the secrets file back
  // as it was, so a save reported as failed has changed nothing.
  const auto secretsBefore = base::ReadFileCapped(secretsPath(), kMaxSecretsFileBytes);
  // This tells a missing secrets file, which a rollback removes again, apart from one that could
  // not be read.
  const bool noSecretsBefore = !secretsBefore && base::Is(secretsBefore.error(), base::kNotExist);
  // The secrets file is written before config.toml, so a secrets failure leaves config.toml
  // untouched.
  ORV_RETURN_IF_ERROR(writeSecrets(path, {botToken, appToken, webhookURL}));
  if (auto st = evalModeAtomicWrite(path, text); !st) {
    if (secretsBefore) {
      (void)base::WriteFileAtomic(secretsPath(), *secretsBefore, 0600);
    } else if (noSecretsBefore) {
      (void)base::RemoveFile(secretsPath());
    }
    return st;
  }
  return base::Ok();
}

Json notifEnvPresence() {
  Json j = Json::object();
  // Only presence is reported, never a value, and a variable set to an empty value counts as set.
  auto set = [](const char* name) { return base::LookupEnv(name).has_value(); };
  j["platforms"] = set("ORV_NOTIFY_PLATFORMS");
  j["slackBotToken"] = set("ORV_SLACK_BOT_TOKEN");
  j["slackAppToken"] = set("ORV_SLACK_APP_TOKEN");
  j["slackChannel"] = set("ORV_SLACK_CHANNEL");
  j["slackInteractive"] = set("ORV_SLACK_INTERACTIVE");
  j["slackApprovers"] = set("ORV_SLACK_APPROVERS");
  j["discordWebhookUrl"] = set("ORV_DISCORD_WEBHOOK_URL");
  return j;
}

Json notifRedact(const notifFileState& s) {
  Json slack = Json::object();
  // Secrets are never returned; hasBotToken reports whether the token is usable, not merely
  // present.
  slack["configured"] = notifSlackConfigured(s);
  slack["hasBotToken"] = notifBotTokenUsable(s.botToken);
  slack["hasAppToken"] = notifAppTokenPresent(s.appToken);
  slack["channel"] = s.channel;
  slack["interactive"] = s.interactive;
  slack["approvers"] = listOrNull(s.approvers);
  Json discord = Json::object();
  discord["configured"] = notifWebhookUsable(s.webhookURL);
  discord["hasWebhook"] = notifWebhookUsable(s.webhookURL);
  Json j = Json::object();
  j["platforms"] = listOrNull(s.platforms);
  j["slack"] = std::move(slack);
  j["discord"] = std::move(discord);
  // The listener is always reported as not interactive and not connected.
  j["listener"] = Json{{"interactive", false}, {"connected", false}};
  j["env"] = notifEnvPresence();
  return j;
}

// ---- routes ----

void Router::registerNotifications() {
  // The notifier is created once and kept if registration runs again.
  if (!slackNotifier_) slackNotifier_ = std::make_shared<SlackNotifier>();
  handle("GET /api/json/notifications/config", &Router::handleNotificationsConfigGet);
  handle("POST /api/json/notifications/config", &Router::handleNotificationsConfigPost);
  handle("POST /api/json/notifications/test", &Router::handleNotificationsTest);
  handle("POST /api/json/notifications/restart-listener", &Router::handleNotificationsRestartListener);
  handle("POST /api/notify-desktop-update", &Router::handleNotifyDesktopUpdate);
}

void Router::notifyPendingSlack(std::shared_ptr<const PendingApproval> p) {
  // Without a notifier this does nothing.
  if (slackNotifier_) slackNotifier_->NotifyPending(std::move(p));
}

void Router::notifyResolvedSlack(std::shared_ptr<const PendingApproval> p, const std::string& decision,
                                 const std::string& decider) {
  if (slackNotifier_) slackNotifier_->NotifyResolved(std::move(p), decision, decider);
}

void Router::handleNotificationsConfigGet(Response& w, const Request&) {
  // File, secrets and environment are read again on each request.
  writeJSON(w, 200, notifRedact(notifReadFileState(evalModeDashboardConfigPath())));
}

void Router::handleNotificationsConfigPost(Response& w, const Request& r) {
  auto doc = readJSONBody(r);
  ConfigPostBody body;
  // A malformed body or a field of the wrong type gives 400 before any lock is taken or file read.
  if (!doc || !decodeConfigPostBody(*doc, &body)) return writeError(w, 400, "Invalid JSON");

  // One save at a time, and none beside another writer of config.toml: a
  // save reads, merges and writes the whole file.
  std::lock_guard lock(dashboardConfigMu());
  const std::string path = evalModeDashboardConfigPath();
  // The file-only state is kept apart so that secrets given only by the environment can be told
  // apart.
  const notifFileState fileOnly = notifReadFileOnly(path);
  notifFileState cur = fileOnly;
  notifApplyEnv(cur);

  bool botGiven = false, appGiven = false, webhookGiven = false;
  if (body.hasSlack) {
    // A blank or missing token leaves the current one in place; this route never clears a token.
    if (body.botToken && !base::TrimSpace(*body.botToken).empty()) {
      cur.botToken = std::string(base::TrimSpace(*body.botToken));
      botGiven = true;
    }
    if (body.appToken && !base::TrimSpace(*body.appToken).empty()) {
      cur.appToken = std::string(base::TrimSpace(*body.appToken));
      appGiven = true;
    }
    // Unlike the tokens, the channel is applied even when blank, which clears it.
    if (body.channel) cur.channel = std::string(base::TrimSpace(*body.channel));
    if (body.interactive) cur.interactive = *body.interactive;
    if (body.approvers) cur.approvers = notifNormalizeApprovers(*body.approvers);
  }
  if (body.hasDiscord && body.webhookUrl && !base::TrimSpace(*body.webhookUrl).empty()) {
    cur.webhookURL = std::string(base::TrimSpace(*body.webhookUrl));
    webhookGiven = true;
  }

  bool slackOn = false, discordOn = false;
  // With an explicit list, only exact lower-case "slack" and "discord" switch a platform on;
  // otherwise each one is on when configured.
  if (body.platforms) {
    for (const auto& p : *body.platforms) {
      slackOn = slackOn || p == "slack";
      discordOn = discordOn || p == "discord";
    }
  } else {
    slackOn = notifSlackConfigured(cur);
    discordOn = notifWebhookUsable(cur.webhookURL);
  }
  // For example, platforms ["slack"] with no channel gives 400, and nothing is written.
  if (slackOn && !notifSlackConfigured(cur)) {
    return writeError(w, 400,
                      fmt::format("Slack requires a bot token ({}…) and a channel", kSlackBotTokenPrefix));
  }
  if (discordOn && !notifWebhookUsable(cur.webhookURL)) return writeError(w, 400, kDiscordWebhookMessage);

  // A secret that only the environment gives stays out of the files.
  auto keep = [](bool given, const char* env, const std::string& merged, const std::string& file) {
    // The merged value is written when the body gave it or the variable is unset; otherwise the
    // file's value is kept, so an environment-only token is never stored.
    return given || !base::LookupEnv(env) ? merged : file;
  };
  const std::string bot = keep(botGiven, "ORV_SLACK_BOT_TOKEN", cur.botToken, fileOnly.botToken);
  const std::string app = keep(appGiven, "ORV_SLACK_APP_TOKEN", cur.appToken, fileOnly.appToken);
  const std::string hook = keep(webhookGiven, "ORV_DISCORD_WEBHOOK_URL", cur.webhookURL, fileOnly.webhookURL);
  // Channel, interactive and approvers come from the merged state, including environment values.
  if (auto st = notifWriteConfig(path, slackOn, discordOn, bot, app, cur.channel, cur.interactive,
                                 cur.approvers.value_or(std::vector<std::string>{}), hook);
      !st) {
    return writeError(w, 500, "persist failed: " + st.error().message());
  }
  // Platforms are read back after the write, with environment overrides applied, so the reply
  // shows the effective list.
  cur.platforms = notifReadFileState(path).platforms;
  Json view = notifRedact(cur);
  view["ok"] = true;
  writeJSON(w, 200, view);
}

void Router::handleNotificationsTest(Response& w, const Request& r) {
  std::string token, channel;
  // Both fields are optional; blank or missing ones fall back to the saved settings below.
  if (auto doc = readJSONBody(r); doc && doc->is_object()) {
    if (const OrderedJson* t = base::json::Field(*doc, "botToken"); t != nullptr && t->is_string()) {
      token = std::string(base::TrimSpace(t->get<std::string>()));
    }
    if (const OrderedJson* c = base::json::Field(*doc, "channel"); c != nullptr && c->is_string()) {
      channel = std::string(base::TrimSpace(c->get<std::string>()));
    }
  }
  const notifFileState s = notifReadFileState(evalModeDashboardConfigPath());
  if (token.empty()) token = s.botToken;
  if (channel.empty()) channel = s.channel;

  auto fail = [&w](int status, std::string error, std::optional<std::string> stage = std::nullopt) {
    Json j = Json::object();
    j["ok"] = false;
    j["error"] = std::move(error);
    if (stage) j["stage"] = *stage;
    writeJSON(w, status, j);
  };
  // Both checks run before any network call.
  if (!notifBotTokenUsable(token)) return fail(400, slackTokenMissing());
  if (channel.empty()) return fail(400, "No Slack channel set");

  // One deadline bounds both Slack calls together.
  const auto deadline = std::chrono::steady_clock::now() + kSlackCallTimeout;
  auto auth = slackPost(deadline, "auth.test", token, nullptr);
  // A transport failure gives 502, while a failure reported by Slack gives 200 with "ok": false
  // and a "stage".
  if (!auth) return fail(502, auth.error().message());
  const OrderedJson* ok = base::json::Field(*auth, "ok");
  if (ok == nullptr || *ok != true) return fail(200, notifStr(*auth, "error", "auth.test failed"), "auth");
  auto member = [&auth](const char* key) {
    auto it = auth->find(key);
    // The member is copied by round-tripping through text into the unordered Json type; a missing
    // member gives null.
    return it == auth->end() ? Json(nullptr) : Json::parse(base::json::Write(*it), nullptr, false);
  };

  OrderedJson payload = OrderedJson::object();
  payload["channel"] = channel;
  payload["text"] =
      "✅ Brindlecot approvals connected — tool-call approval requests will arrive in this channel.";
  auto post = slackPost(deadline, "chat.postMessage", token, &payload);
  if (!post) return fail(502, post.error().message());
  Json j = Json::object();
  j["team"] = member("team");
  j["user"] = member("user");
  // A refused post still answers 200, with "stage" set to "post" and the team and user of
  // auth.test included.
  if (const OrderedJson* posted = base::json::Field(*post, "ok"); posted != nullptr && *posted == true) {
    j["ok"] = true;
    j["channel"] = channel;
    j["posted"] = true;
  } else {
    j["ok"] = false;
    j["stage"] = "post";
    j["error"] = notifStr(*post, "error", "chat.postMessage failed");
  }
  writeJSON(w, 200, j);
}

void Router::handleNotificationsRestartListener(Response& w, const Request&) {
  Json j = Json::object();
  j["ok"] = true;
  j["listener"] = Json{{"interactive", false}, {"connected", false}};
  j["note"] = std::string(kListenerNote);
  writeJSON(w, 200, j);
}

void Router::handleNotifyDesktopUpdate(Response& w, const Request& r) {
  const Json okAnswer = Json{{"ok", true}};
  // Store-managed builds acknowledge the notice and broadcast nothing.
  if (isStoreManaged()) return writeJSON(w, 200, okAnswer);
  std::string hash, version;
  if (auto doc = readJSONBody(r); doc && doc->is_object()) {
    if (const OrderedJson* h = base::json::Field(*doc, "hash"); h != nullptr && h->is_string()) {
      hash = std::string(base::TrimSpace(h->get<std::string>()));
    }
    if (const OrderedJson* v = base::json::Field(*doc, "version"); v != nullptr && v->is_string()) {
      version = std::string(base::TrimSpace(v->get<std::string>()));
    }
  }
  // Both values must be non-empty and within their byte limits; otherwise nothing is broadcast,
  // but the reply is still ok.
  if (!hash.empty() && hash.size() <= kMaxDesktopHashBytes && !version.empty() &&
      version.size() <= kMaxDesktopVersionBytes) {
    OrderedJson payload = OrderedJson::object();
    payload["hash"] = hash;
    payload["version"] = version;
    payload["ts_ms"] = base::UnixMillis(base::Now());
    broadcast("desktop-update-ready", payload);
  }
  writeJSON(w, 200, okAnswer);
}

}  // namespace orv::server
