/*
 * Decodes <data home>/agent-toggles.json into the toggle records, checking each field's JSON type
 * by hand so that any mismatch fails the whole read. ReadGlobalAgentToggles parses the text and
 * walks "agents", passing each agent to decodeAgent, which passes each MCP server entry to
 * decodeMcp. The first type error stops the walk and is wrapped into a message that names the file
 * and tells how to reset it. The version is checked only after decoding, so a type error is
 * reported ahead of a wrong version.
 */
#include "config/agent_toggles.h"


#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "config/paths.h"

namespace orv::config {

namespace {

using base::json::Field;
using base::json::OrderedJson;

// A field whose JSON type does not fit the record: the file does not decode.
base::Status typeError(std::string_view what) {
  return base::Failf("json: cannot unmarshal into {}", what);
}

base::Status decodeMcp(const OrderedJson& v, McpToggleState& out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_object()) return typeError("mcp toggle state");
  // A missing or null member leaves the field as it was: Enabled stays unset and ToolGroups stays
  // empty.
  if (const auto* e = Field(v, "enabled"); e != nullptr && !e->is_null()) {
    if (!e->is_boolean()) return typeError("mcp enabled");
    out.Enabled = e->get<bool>();
  }
  if (const auto* g = Field(v, "toolGroups"); g != nullptr && !g->is_null()) {
    if (!g->is_array()) return typeError("mcp toolGroups");
    // One non-string element fails the whole file; groups are appended in file order, with
    // duplicates kept.
    for (const auto& item : *g) {
      if (!item.is_string()) return typeError("mcp toolGroups");
      out.ToolGroups.push_back(item.get<std::string>());
    }
  }
  return base::Ok();
}

base::Status decodeAgent(const OrderedJson& v, AgentToggleState& out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_object()) return typeError("agent toggle state");
  if (const auto* h = Field(v, "hooks"); h != nullptr && !h->is_null()) {
    if (!h->is_object()) return typeError("agent hooks");
    // Built on the side and moved in only after the loop, so {} yields an empty map, while an
    // absent or null "hooks" leaves Hooks unset.
    std::map<std::string, bool> hooks;
    for (auto it = h->begin(); it != h->end(); ++it) {
      if (!it.value().is_boolean()) return typeError("agent hook");
      hooks[it.key()] = it.value().get<bool>();
    }
    out.Hooks = std::move(hooks);
  }
  if (const auto* m = Field(v, "mcp"); m != nullptr && !m->is_null()) {
    if (!m->is_object()) return typeError("agent mcp");
    for (auto it = m->begin(); it != m->end(); ++it) {
      // Indexing creates the server entry before decoding, so a null server value still yields a
      // server with default state.
      ORV_RETURN_IF_ERROR(decodeMcp(it.value(), out.Mcp[it.key()]));
    }
  }
  return base::Ok();
}

}  // namespace

base::Result<std::optional<AgentTogglesFile>> ReadGlobalAgentToggles() {
  const std::string path = Path("agent-toggles.json");
  auto text = base::ReadFile(path);
  if (!text) {
    // A missing file is not an error: the caller gets an empty optional.
    if (base::Is(text.error(), base::kNotExist)) return std::optional<AgentTogglesFile>();
    return base::FailWrap(text.error(), "could not read " + path);
  }
  auto invalid = [&](const std::string& why) {
    return base::Failf(
        "{} is not valid JSON ({}) — fix the file, or reset to defaults by deleting it: rm {}",
        path, why, path);
  };
  auto doc = base::json::Parse(*text);
  if (!doc) return invalid(doc.error().message());
  // A file holding just null passes here but then fails the version check, because version stays
  // 0.
  if (!doc->is_object() && !doc->is_null()) return invalid("json: cannot unmarshal into toggles");
  AgentTogglesFile file;
  int64_t version = 0;
  if (doc->is_object()) {
    if (const auto* v = Field(*doc, "version"); v != nullptr && !v->is_null()) {
      if (!v->is_number_integer() && !v->is_number_unsigned()) {
        return invalid("json: cannot unmarshal version into an integer");
      }
      version = v->get<int64_t>();
    }
    if (const auto* a = Field(*doc, "agents"); a != nullptr && !a->is_null()) {
      if (!a->is_object()) return invalid("json: cannot unmarshal agents into a map");
      for (auto it = a->begin(); it != a->end(); ++it) {
        // Indexing first means an agent whose value is null is kept with an empty state.
        if (auto st = decodeAgent(it.value(), file.Agents[it.key()]); !st) {
          return invalid(st.error().message());
        }
      }
    }
  }
  // An absent or null version reads as 0, so {"agents":{}} without "version" fails here; only 1 is
  // accepted.
  if (version != kAgentTogglesVersion) {
    return base::Failf(
        "{} has unknown schema version {} (expected 1) — fix the file, or reset to defaults by "
        "deleting it: rm {}",
        path, version, path);
  }
  return std::optional<AgentTogglesFile>(std::move(file));
}

}  // namespace orv::config
