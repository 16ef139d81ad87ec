// One line of comma-separated values, read and written the way list-valued
// flags spell them: `a,"b,c",d`, quotes doubled inside quoted fields.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orv::cmdline::internal {

// Splits one CSV record. Errors read "parse error on line 1, column N: ...".
[[nodiscard]] base::Result<std::vector<std::string>> ReadCSVRecord(std::string_view line);

// Joins fields into one record, quoting those that need it.
std::string WriteCSVRecord(const std::vector<std::string>& fields);

}  // namespace orv::cmdline::internal
