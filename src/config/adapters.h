// The catalogue of AI-client adapters as the dashboard and `init --list` show
// it: thirteen fixed rows (ending with "generic") with their names, makers
// and taglines, and the probes that tell whether each client looks installed
// ("detected") and whether its integration looks usable ("healthy") from the
// home folder, the working folder, the search path and the environment.
// Nothing is cached and no probe fails: what cannot be examined counts as
// "no". Safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace orv::config {

struct AdapterListInfo {
  std::string ID;
  std::string DisplayName;
  std::string Vendor;
  std::string Tagline;
  bool Detected = false;
  bool Recommended = false;
};

// One row of the catalogue with its probes run.
struct AdapterListRow {
  std::string id;
  std::string displayName;
  std::string vendor;
  std::string tagline;
  std::string accent;  // CSS colour of the card
  std::string glyph;   // inner elements of the card's SVG icon, one per line
  bool recommended = false;
  bool detected = false;  // the id is the active one, or the detection probe
  bool healthy = false;   // the health probe, or the detection probe without one
  bool active = false;
  bool pinned = false;
};

// Every row in catalogue order with its detection (health is not probed).
std::vector<AdapterListInfo> ListAdapterMeta();
// Every row in catalogue order; ids compare exactly with active and pinned.
std::vector<AdapterListRow> buildAdapterList(std::string_view active, std::string_view pinned);

// The dashboard's object form of a row: exactly the eleven keys id,
// displayName, vendor, tagline, accent, glyph, recommended, detected,
// healthy, active and pinned (sorted when written).
void to_json(base::json::Json& j, const AdapterListRow& row);
// buildAdapterList as the JSON array the dashboard's routes answer with.
base::json::Json buildAdapterListJSON(std::string_view active, std::string_view pinned);

// Whether the executable search of PATH finds a program of that name.
bool adapterHasBin(const std::string& name);
// OpenCode's configuration folder: XDG_CONFIG_HOME/opencode, else
// <home>/.config/opencode (Home when home is empty).
std::string opencodeConfigDir(const std::string& home);
// The file is one JSON object whose mcp["orv-governance"] is an object not
// switched off by "enabled": false.
bool opencodeConfigHasGovernanceMCP(const std::string& path);
// The OpenCode plugin file is in place and a configuration file holds the
// governance MCP entry.
bool opencodeGovernanceInstalled(const std::string& home);

}  // namespace orv::config
