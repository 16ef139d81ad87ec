/*
 * Splits and joins one line of comma-separated values the way list-valued flags spell them.
 * ReadCSVRecord walks the line once, switching between quoted and bare fields. WriteCSVRecord
 * quotes only the fields NeedsQuotes picks, so a written record reads back as the same fields.
 */
#include "cmdline/internal/csv.h"

#include "base/text.h"

namespace orv::cmdline::internal {

namespace {

// column is one-based; callers pass the zero-based index plus one.
base::Error CSVError(size_t column, std::string_view what) {
  return base::Errorf("parse error on line 1, column {}: {}", column, what);
}

// Empty fields and plain words stay bare. A comma, a quote, a line break, the exact two-character
// field shown or a leading space rune forces quotes.
bool NeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return base::IsSpaceRune(base::DecodeRune(field).rune);
}

}  // namespace

base::Result<std::vector<std::string>> ReadCSVRecord(std::string_view line) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (true) {
    std::string field;
    if (i < line.size() && line[i] == '"') {
      ++i;
      while (true) {
        if (i >= line.size()) return base::Fail(CSVError(i + 1, "extraneous or missing \" in quoted-field"));
        char c = line[i];
        if (c == '"') {
          // A doubled quote is one literal quote, so `"a""b"` reads as a"b.
          if (i + 1 < line.size() && line[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          if (i < line.size() && line[i] != ',') {
            return base::Fail(CSVError(i + 1, "extraneous or missing \" in quoted-field"));
          }
          break;
        }
        field += c;
        ++i;
      }
    } else {
      while (i < line.size() && line[i] != ',') {
        if (line[i] == '"') return base::Fail(CSVError(i + 1, "bare \" in non-quoted-field"));
        field += line[i];
        ++i;
      }
    }
    fields.push_back(std::move(field));
    // An empty line yields one empty field, and a trailing comma yields a final empty field.
    if (i >= line.size()) break;
    ++i;  // the comma
  }
  return fields;
}

std::string WriteCSVRecord(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& f = fields[i];
    if (!NeedsQuotes(f)) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

}  // namespace orv::cmdline::internal
