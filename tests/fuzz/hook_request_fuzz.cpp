// What the hook makes of the bytes it is handed: the request normalisation,
// the bootstrap test, the fields rules see, the hard blocks, and the decoding
// of a verdict line from the daemon.
#include "fuzz.h"
#include "goengine/fields.h"
#include "goengine/hard_blocks.h"
#include "hook/daemon_client.h"
#include "hook/hook.h"
#include "wire/wire.h"

namespace orv::fuzz {

void FuzzInit() {}

void FuzzOne(std::string_view data) {
  wire::EvalResult verdict, answered;
  const bool decoded = static_cast<bool>(verdict.UnmarshalJSON(data));
  // The hook's quick reader of the daemon's answer must read every line as
  // the full decoder does, or a verdict could change on the way.
  Check(static_cast<bool>(hook::decodeAnswer(data, &answered)) == decoded, "the answer readers disagree on a line");
  Check(answered == verdict && answered.DegradedKnown == verdict.DegradedKnown,
        "the answer readers read a line apart");
  if (decoded) {
    wire::EvalResult again;
    Check(static_cast<bool>(again.UnmarshalJSON(verdict.MarshalJSON(true))), "a verdict that does not round-trip");
  }
  auto req = wire::Normalize(data);
  if (!req) return;
  Check(!req->Tool.empty(), "a request without a tool");
  (void)hook::isBootstrapBypass(*req);
  auto line = req->MarshalJSON();
  if (line) {
    auto back = wire::Normalize(*line);
    Check(back.has_value() && back->Tool == req->Tool, "a request that does not round-trip");
  }
  const goengine::Fields f = goengine::ExtractFields(req->Tool, req->Input);
  (void)goengine::ExtractCustomFields(req->Input);
  for (std::string_view text : {std::string_view(f.Command), std::string_view(f.Path), data}) {
    if (!goengine::detail::needsNormalizing(text)) {
      Check(goengine::NormalizePathSpellings(text, "/home/u", "/h/.brindlecot/") == text,
            "a text said to need no normalising changed");
    }
  }
  for (bool enforce : {false, true}) {
    (void)goengine::detail::CheckHardBlocksWithAnchor("/h/.brindlecot/", req->Tool, f.Command, f.Path,
                                                      enforce);
  }
}

}  // namespace orv::fuzz
