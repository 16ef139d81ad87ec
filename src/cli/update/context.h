// What every step of self-update, rollback and the dashboard restart needs
// of the process it runs in: its two output streams, the running executable
// (read once, before the update moves it) and version, and the proof that
// the serve PID file names the dashboard service, taken before the first
// change. Commands build it with updateProcessContext; tests point it at
// folders of their own. One command thread uses a context.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cmdline/command.h"

namespace orv::cli {

// A running dashboard service as its owner record proves it: the PID file's
// process, with the start token servd.owner.json recorded for it.
struct ServeProof {
  int64_t pid = 0;
  std::string start_token;
  // The service's working folder, which names the project it serves; empty
  // when it cannot be read.
  std::string dir;
};

struct UpdateContext {
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  std::string exec_path;        // the running executable
  std::string running_version;  // the program's own version
  // Set by updateNoteServe before anything changes; read by the restart.
  bool serve_noted = false;
  std::optional<ServeProof> serve;
  int64_t serve_unconfirmed_pid = 0;  // a live PID the owner record does not prove

  void Out(std::string_view text) const;
  void Err(std::string_view text) const;
};

// The context of the real process, writing to cmd's streams.
UpdateContext updateProcessContext(const cmdline::Command& cmd);

// The running executable as the system reports it; ORVBinary when it cannot.
std::string updateExecPath();

// The first n bytes of text.
std::string updateClip(std::string_view text, size_t n);
// text, or "(unknown)" when it is empty.
std::string updateOrUnknownParen(std::string_view text);

// Where a broken install is repaired by hand: the installer site's address
// (never a command that pipes a download into a shell).
std::string updateReinstallHint();

}  // namespace orv::cli
