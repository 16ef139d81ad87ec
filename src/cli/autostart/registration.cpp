// The two registration files: their text, and the executable read back
// from them. A path is written quoted, with the escapes of its format, so a
// blank, a quote, "%" or "$" in it reaches the service manager unchanged;
// the reader undoes the same escapes, so what enable wrote reads back as
// the path it was given.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/text.h"
#include "cli/autostart/autostart.h"

namespace orv::cli {

namespace {

// The text after the first line that starts with key, trimmed; empty when
// there is none with a value.
std::string firstKeyValue(std::string_view text, std::string_view key) {
  for (const std::string& line : base::Split(text, "\n")) {
    if (!line.starts_with(key)) continue;
    std::string_view v = base::TrimSpace(std::string_view(line).substr(key.size()));
    if (!v.empty()) return std::string(v);
  }
  return "";
}

// systemd takes C escapes in ExecStart, expands "%" specifiers and "$"
// variables; "%%" and "$$" stand for the characters themselves.
std::string systemdQuote(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

std::string systemdUnquote(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {
      out += s[++i];
    } else if ((c == '%' || c == '$') && i + 1 < s.size() && s[i + 1] == c) {
      out += c;
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

// A desktop entry's Exec value: inside a quoted argument '"', '`', '$' and
// '\' take a backslash and "%" is doubled (field codes); the value as a
// whole is a string of the file format, where a backslash is doubled again.
std::string entryQuote(std::string_view path) {
  std::string arg = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      arg += '\\';
      arg += c;
    } else if (c == '%') {
      arg += "%%";
    } else {
      arg += c;
    }
  }
  arg += '"';
  return base::ReplaceAll(arg, "\\", "\\\\");
}

// The file format's string escapes: \s \n \t \r \\.
std::string entryUnescapeString(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    switch (s[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      default: out += s[i];
    }
  }
  return out;
}

std::string entryUnquoteArg(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      out += s[++i];
    } else if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') {
      out += '%';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string autostartStripDaemonArg(std::string_view command) {
  std::string_view s = command;
  // A trailing run of blanks, "daemon" in any case and optional blanks.
  std::string_view rest = s;
  while (!rest.empty() && isBlank(rest.back())) rest.remove_suffix(1);
  constexpr std::string_view kArg = "daemon";
  if (rest.size() > kArg.size() && base::EqualFold(rest.substr(rest.size() - kArg.size()), kArg) &&
      isBlank(rest[rest.size() - kArg.size() - 1])) {
    rest.remove_suffix(kArg.size());
    while (!rest.empty() && isBlank(rest.back())) rest.remove_suffix(1);
    s = rest;
  }
  s = base::TrimSpace(s);
  if (s.size() >= 2 && ((s.front() == '"' && s.back() == '"') || (s.front() == '\'' && s.back() == '\''))) {
    s = s.substr(1, s.size() - 2);
  }
  return std::string(base::TrimSpace(s));
}

std::string autostartParseUnitBinary(std::string_view text, std::string_view mechanism) {
  if (text.empty()) return "";
  if (mechanism == kAutostartSystemd) {
    const std::string value = firstKeyValue(text, "ExecStart=");
    return value.empty() ? "" : systemdUnquote(autostartStripDaemonArg(value));
  }
  if (mechanism == kAutostartXdg) {
    const std::string value = firstKeyValue(text, "Exec=");
    return value.empty() ? "" : entryUnquoteArg(autostartStripDaemonArg(entryUnescapeString(value)));
  }
  return "";
}

std::string autostartUnitText(const std::string& launcher) {
  return fmt::format(
      "[Unit]\n"
      "Description=Brindlecot orv evaluation daemon\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={} daemon\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      systemdQuote(launcher));
}

std::string autostartEntryText(const std::string& launcher) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Brindlecot orv daemon\n"
      "Comment=Starts the orv evaluation daemon at login\n"
      "Exec={} daemon\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "X-GNOME-Autostart-enabled=true\n",
      entryQuote(launcher));
}

}  // namespace orv::cli
