// One row of the store's `rules` table: the record every rule loader
// converts parsed rules into before evaluation. Optional fields are stored
// as NULL and read back as absent; loaders leave a field absent when its
// text is empty. Plain value type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orv::db {

struct Rule {
  std::string ID;
  int64_t Priority = 0;
  std::string Severity;
  std::string Decision;  // allow, block, ask, log, shadow or force
  std::string Target;    // execution, read, write, edit, search, agent, network or any
  std::string Groups;    // condition groups as JSON text
  std::string Message;
  std::optional<std::string> Prompt;
  std::optional<std::string> Substitute;
  std::optional<std::string> Context;
  int64_t Enabled = 1;
  std::optional<std::string> SourceFile;
  std::optional<std::string> ExceptionsJSON;
  std::optional<std::string> Category;
  std::optional<std::string> Tags;  // JSON array of strings
  // Not columns: a rule's RUN and WEBHOOK as its file gives them, carried
  // from the parse to the engine by the loaders that read rule files. The
  // store neither writes nor reads them, so its rows leave them empty.
  std::string Run;
  std::string Webhook;

  bool operator==(const Rule&) const = default;
};

}  // namespace orv::db
