// orv's network helper. The orv program is linked statically, so that a
// hook process starts without the dynamic loader; such a program cannot
// load libcurl, which needs the system's C library. It carries this small
// dynamically linked program inside itself and runs it for its HTTP
// exchanges: requests arrive one at a time on standard input (a socket),
// libcurl carries each out in this process, and the answer goes back the
// same way. The address checks of a request stay with the caller: each one
// is asked for over the socket before curl connects. The helper ends when
// the caller closes its end, which its exit does.
#include <signal.h>
#include <sys/prctl.h>

#include <string>

#include "base/internal/http_transport.h"
#include "base/internal/netwire.h"

namespace {

using namespace orv::base;

constexpr int kIn = 0;
constexpr int kOut = 1;

// The caller's verdict on one address; a caller that cannot answer refuses.
std::string askCaller(const std::string& address) {
  const std::string unavailable = "refusing " + address + ": the address check is unavailable";
  if (!netwire::SendFrame(kOut, netwire::kCheck, netwire::Writer().Str(address).bytes())) {
    return unavailable;
  }
  char tag = 0;
  std::string payload, why;
  if (!netwire::RecvFrame(kIn, &tag, &payload) || tag != netwire::kAnswer) return unavailable;
  if (!netwire::Reader(payload).Str(&why)) return unavailable;
  return why;
}

// One request and its answer; false when the caller is gone or spoke out
// of turn, which ends the helper.
bool serveOne(char tag, std::string& payload) {
  if (tag == netwire::kParse) {
    std::string url;
    if (!netwire::Reader(payload).Str(&url)) return false;
    const auto parts = http::detail::CurlParseURL(url);
    return static_cast<bool>(netwire::SendFrame(kOut, netwire::kResult, netwire::EncodeURLParts(parts)));
  }
  if (tag != netwire::kDo) return false;
  http::Request req;
  bool check = false;
  if (!netwire::DecodeRequest(payload, &req, &check)) return false;
  payload = std::string();
  if (check) req.check_address = askCaller;
  const auto res = http::detail::CurlDo(req);
  return static_cast<bool>(netwire::SendFrame(kOut, netwire::kResult, netwire::EncodeResponse(res)));
}

}  // namespace

int main() {
  // Started from a memory file, the process would be named after its
  // descriptor's number.
  ::prctl(PR_SET_NAME, "orv-net");
  ::signal(SIGPIPE, SIG_IGN);
  for (;;) {
    char tag = 0;
    std::string payload;
    // The caller closed its end: the normal way to finish.
    if (!netwire::RecvFrame(kIn, &tag, &payload)) return 0;
    if (!serveOne(tag, payload)) return 2;
  }
}
