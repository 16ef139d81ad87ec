// The TOML reader: any bytes give a document or an error, the spans of a
// document lie inside the text in order, and a document copies and drops.
#include "fuzz.h"
#include "tomlzero/tomlzero.h"

namespace orv::fuzz {

void FuzzInit() {}

void FuzzOne(std::string_view data) {
  auto doc = tomlzero::Parse(data);
  if (!doc) {
    Check(!doc.error().message().empty(), "an error without a message");
    return;
  }
  for (const auto& e : doc->Expressions) {
    Check(e.Start <= e.End && e.End <= data.size(), "a span outside the text");
  }
  const tomlzero::Document copy = *doc;
  Check(copy.Expressions.size() == doc->Expressions.size(), "a copy that differs");
}

}  // namespace orv::fuzz
