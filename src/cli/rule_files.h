// Where the project's rules live and how the `.rules` files under a folder
// become store rows. Loaders never fail: what they skip they report on the
// error stream. Single-threaded per call.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "db/rule.h"

namespace orv::cli {

// <BRINDLECOT_TEST_DIR>/.brindlecot/rules when that variable is set; else the
// nearest .brindlecot/rules of the working folder and its ancestors; else
// the data home's rules folder. Creates nothing.
std::string defaultRulesDir();

// Every non-ambient rule of every *.rules file under dir (walked depth
// first in lexical order, links not followed into folders), as store rows.
// A file that does not parse is skipped whole with one line on err. The
// flag is accepted for callers' verbose switches and has no effect.
std::vector<db::Rule> loadGatingDBRules(const std::string& dir, bool verbose, std::ostream& err);

}  // namespace orv::cli
