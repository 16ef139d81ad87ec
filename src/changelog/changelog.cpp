/*
 * Turns a changelog document into Entry values and JSON. Parse normalises line ends, splits into
 * lines and starts an entry at each entry heading. It gathers the lines up to the next heading and
 * hands them to parseBody, which separates the untitled body from the "###" sections. Recent
 * parses the embedded document and keeps a prefix of it. EntriesJSON writes each entry with its
 * sections, or null when there are none.
 */
#include "changelog/changelog.h"

#include <nlohmann/json.hpp>

namespace orv::changelog {

namespace {

// White space of the heading grammar: space, tab, CR, LF and form feed.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Every CR LF pair, then every remaining lone CR, becomes LF.
std::string normalizeNewlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A CR followed by LF is consumed as one line break.
    if (s[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A trailing LF yields a final empty line, and an empty string yields one empty line; blank
// trimming drops these later.
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    const size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(s.substr(start));
      return lines;
    }
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// Drops leading and trailing blank lines and joins the rest with LF.
std::string trimBlankLines(const std::vector<std::string_view>& lines) {
  size_t first = 0;
  size_t last = lines.size();
  while (first < last && trim(lines[first]).empty()) ++first;
  while (last > first && trim(lines[last - 1]).empty()) --last;
  std::string out;
  for (size_t i = first; i < last; ++i) {
    if (i > first) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

// "##" white-space "[" version "]" [ws] dash [ws] YYYY-MM-DD [ws], nothing else.
bool entryHeading(std::string_view line, std::string* version, std::string* date) {
  // Requiring white space at index 2 rejects "###" section headings.
  if (!line.starts_with("##") || line.size() < 3 || !isSpace(line[2])) return false;
  size_t i = 2;
  while (i < line.size() && isSpace(line[i])) ++i;
  if (i >= line.size() || line[i] != '[') return false;
  const size_t close = line.find(']', i + 1);
  // The first ']' closes the version, and empty brackets are rejected.
  if (close == std::string_view::npos || close == i + 1) return false;
  const std::string_view v = line.substr(i + 1, close - i - 1);
  i = close + 1;
  while (i < line.size() && isSpace(line[i])) ++i;
  if (line.substr(i).starts_with("-")) {
    i += 1;
  } else if (line.substr(i).starts_with("\xE2\x80\x93") || line.substr(i).starts_with("\xE2\x80\x94")) {
    i += 3;
  } else {
    return false;
  }
  while (i < line.size() && isSpace(line[i])) ++i;
  // substr may return fewer than ten bytes near the line end, hence the size check. Only the digit
  // shape is checked, not the month or day range.
  const std::string_view d = line.substr(i, 10);
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  for (size_t k : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!isDigit(d[k])) return false;
  }
  // Any text after the date besides white space rejects the heading.
  if (!trim(line.substr(i + 10)).empty()) return false;
  *version = std::string(trim(v));
  *date = std::string(d);
  return true;
}

// "###", white space, then at least one more character; the title is the
// rest, trimmed (so "###" and two blanks is a heading with an empty title).
bool sectionHeading(std::string_view line, std::string* title) {
  // Five bytes minimum means "###", one white-space byte and one more byte. "####" fails because
  // index 3 is '#'.
  if (!line.starts_with("###") || line.size() < 5 || !isSpace(line[3])) return false;
  *title = std::string(trim(line.substr(3)));
  return true;
}

void parseBody(const std::vector<std::string_view>& lines, Entry& e) {
  // An entry with only blank lines keeps Sections empty (JSON null). Any text makes it an empty
  // list at least.
  if (trimBlankLines(lines).empty()) return;
  e.Sections.emplace();
  std::vector<std::string_view> body;
  std::vector<std::string_view> current;
  std::optional<std::string> title;
  auto closeSection = [&] {
    // Lines before the first section heading go to body, so a title-less close adds nothing.
    if (title) e.Sections->push_back({std::move(*title), trimBlankLines(current)});
    current.clear();
  };
  for (std::string_view line : lines) {
    std::string t;
    if (sectionHeading(line, &t)) {
      closeSection();
      title = std::move(t);
    } else if (title) {
      current.push_back(line);
    } else {
      body.push_back(line);
    }
  }
  closeSection();
  e.Body = trimBlankLines(body);
}

}  // namespace

base::Result<std::vector<Entry>> Parse(std::string_view doc) {
  const std::string text = normalizeNewlines(doc);
  std::vector<Entry> entries;
  std::vector<std::string_view> collected;
  bool open = false;
  for (std::string_view line : splitLines(text)) {
    std::string version;
    std::string date;
    if (entryHeading(line, &version, &date)) {
      // A new heading completes the previous entry with the lines gathered since its heading.
      if (open) parseBody(collected, entries.back());
      collected.clear();
      entries.push_back({.Version = std::move(version), .Date = std::move(date)});
      open = true;
    } else if (open) {
      collected.push_back(line);
    }
  }
  // Lines before the first heading were never collected. With no heading at all, parsing fails.
  if (!open) return base::Failf("changelog: no entries found");
  // The last entry has no following heading, so it is finished here.
  parseBody(collected, entries.back());
  return entries;
}

base::Result<std::vector<Entry>> Recent(int64_t n) {
  ORV_ASSIGN_OR_RETURN(std::vector<Entry> entries, Parse(EmbeddedDocument()));
  // The unsigned cast lets n be compared with size(). With n=2 and five entries, the first two
  // remain; n<=0 keeps all.
  if (n > 0 && static_cast<uint64_t>(n) < entries.size()) entries.resize(static_cast<size_t>(n));
  return entries;
}

base::json::OrderedJson EntriesJSON(const std::vector<Entry>& entries) {
  base::json::OrderedJson list = base::json::OrderedJson::array();
  for (const Entry& e : entries) {
    base::json::OrderedJson j = base::json::OrderedJson::object();
    // Keys are set in the order version, date, body, sections.
    j["version"] = e.Version;
    j["date"] = e.Date;
    j["body"] = e.Body;
    if (e.Sections) {
      base::json::OrderedJson sections = base::json::OrderedJson::array();
      for (const Section& s : *e.Sections) {
        base::json::OrderedJson sj = base::json::OrderedJson::object();
        sj["title"] = s.Title;
        sj["body"] = s.Body;
        sections.push_back(std::move(sj));
      }
      j["sections"] = std::move(sections);
    } else {
      // Null keeps an entry with no text distinct from one with text but no sections, which gets
      // an empty list.
      j["sections"] = nullptr;
    }
    list.push_back(std::move(j));
  }
  return list;
}

}  // namespace orv::changelog
