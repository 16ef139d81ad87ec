// Ask handling of the eval command: turns an "ask" verdict into "allow" or
// "block" by asking a person on the controlling terminal (/dev/tty) or
// through the dashboard's pending-approval API, and by the configured ask
// fallback when no channel reaches anyone. A client that answers asks itself
// (grok) gets the ask unchanged. The channels are reached through
// evalAskChannels so tests can put substitutes in their place. One call at a
// time; the terminal read runs on a background thread so a time-out can win.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "wire/wire.h"

namespace orv::cli {

inline constexpr int64_t kEvalAskDefaultTimeoutMs = 60000;
inline constexpr std::string_view kEvalDefaultDashboard = "http://127.0.0.1:5599";
inline constexpr size_t kEvalAskDetailInputBytes = 120;
inline constexpr size_t kEvalTtyReadBuffer = 4096;

// The four ask flags of the eval command, as given (empty: not given).
struct evalAskFlags {
  std::string mode;
  std::string fallback;
  std::string timeout;
  std::string dashboard;
};

// The controlling terminal, opened for one prompt. Closing it (destruction)
// leaves a read still blocked on a background thread to end with the process.
class evalTerminal {
 public:
  virtual ~evalTerminal() = default;
  virtual void Write(std::string_view text) = 0;
  // A descriptor to read the answer from; the reader works on its own copy.
  virtual int ReadFd() const = 0;
};

// The ask settings resolved once per call.
struct evalAskSettings {
  std::string mode;      // "dashboard" or the terminal channel
  std::string fallback;  // "allow" or "block"
  int64_t timeoutMs = kEvalAskDefaultTimeoutMs;
  std::string dashboard;
};

struct evalAskCall {
  const wire::Request& req;
  const wire::EvalResult& verdict;
  const evalAskSettings& settings;
  bool verbose;
  std::ostream& err;
};

// The replaceable parts: the channel selector and the terminal opener.
struct evalAskChannels {
  std::function<wire::EvalResult(const evalAskCall&)> handleAsk;
  std::function<base::Result<std::unique_ptr<evalTerminal>>()> openTTY;
};
// The real channels: /dev/tty and the dashboard.
evalAskChannels evalDefaultAskChannels();

// A verdict that is not "ask" comes back unchanged.
wire::EvalResult evalDispatchAsk(const wire::Request& req, const wire::EvalResult& verdict,
                                 bool verbose, const evalAskFlags& flags, std::ostream& err,
                                 const evalAskChannels& channels = evalDefaultAskChannels());

// True for "grok" in any case, blanks around it ignored (a client given by ORV_CLIENT).
bool evalORVClientOwnsAsk(std::string_view client);

// The channel selector: "dashboard" goes to the dashboard, anything else to the terminal.
wire::EvalResult evalHandleAsk(const evalAskCall& call, const evalAskChannels& channels);
wire::EvalResult evalHandleAskTty(const evalAskCall& call, const evalAskChannels& channels);
wire::EvalResult evalAskTtyUnavailableFallback(const evalAskCall& call);
wire::EvalResult evalHandleAskDashboard(const evalAskCall& call);
base::Result<std::unique_ptr<evalTerminal>> evalOpenTTYReal();

// The verdict used when no person decided: decision "allow" or "block", the
// rule id and an explanatory reason; "allow" also warns that governance was bypassed.
wire::EvalResult evalAskFallback(const std::string& fallback, const std::string& label,
                                 const std::string& rule_id, const std::string& why,
                                 const std::string& hint, std::ostream& err);

// --ask_timeout when it is a decimal integer above 0, else kEvalAskDefaultTimeoutMs.
int64_t evalAskTimeout(std::string_view flag);

struct evalAskDetailText {
  std::string label;
  std::string text;
};
// "Command" and input.command, else "Path" and input.file_path, else
// "Input" and the first kEvalAskDetailInputBytes bytes of the raw input.
evalAskDetailText evalAskDetail(std::string_view input);

// One line (up to and including its line feed) from fd within timeout_ms.
// Errors: "TTY prompt timed out", or "TTY unavailable: <read error>" when
// nothing was read.
[[nodiscard]] base::Result<std::string> evalReadTtyLine(int fd, int64_t timeout_ms);

inline constexpr base::ErrorKind kTtyUnavailable{"TTY unavailable"};
inline constexpr base::ErrorKind kTtyTimedOut{"TTY prompt timed out"};

}  // namespace orv::cli
