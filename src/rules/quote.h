// Quoting of values in rule text. Every component that writes a quoted
// value (MESSAGE "...", IF command REGEX "...") escapes it with EscapeValue;
// the parser undoes it with UnescapeValue, so written values parse back
// unchanged. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace orv::rules {

// Doubles every backslash, then puts a backslash before every double quote.
// The language has no escape for a line break, so a line feed or carriage
// return is written as the two characters backslash-n / backslash-r: the
// value can never add a line (or a rule) to the file. Such a value reads
// back with the two characters, which a regular expression reads as the
// line break itself.
std::string EscapeValue(std::string_view value);

// EscapeValue wrapped in double quotes, ready to follow a keyword.
std::string QuoteValue(std::string_view value);

// Undoes EscapeValue in the reverse order: every backslash-quote pair
// becomes a quote, then every pair of backslashes one backslash. Other
// backslash sequences stay as written.
std::string UnescapeValue(std::string_view raw);

}  // namespace orv::rules
