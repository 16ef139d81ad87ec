#include "base/stdstreams.h"

#include <ext/stdio_sync_filebuf.h>

#include <cstdio>
#include <istream>
#include <ostream>

namespace orv::base {

namespace {

struct Streams {
  __gnu_cxx::stdio_sync_filebuf<char> out_buf{stdout};
  __gnu_cxx::stdio_sync_filebuf<char> err_buf{stderr};
  __gnu_cxx::stdio_sync_filebuf<char> in_buf{stdin};
  std::ostream out{&out_buf};
  std::ostream err{&err_buf};
  std::istream in{&in_buf};

  Streams() {
    err.setf(std::ios_base::unitbuf);
    err.tie(&out);
    in.tie(&out);
  }
};

// Leaked on purpose: exit handlers and other static destructors may still
// write through them.
Streams& streams() {
  static Streams* s = new Streams();
  return *s;
}

}  // namespace

std::ostream& Stdout() { return streams().out; }
std::ostream& Stderr() { return streams().err; }
std::istream& Stdin() { return streams().in; }

}  // namespace orv::base
