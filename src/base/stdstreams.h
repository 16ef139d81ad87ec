// The process's standard streams for code that writes through iostreams,
// built on first use. Including <iostream> would make every orv process set
// up the eight standard stream objects and the classic locale before main,
// a cost the hook would pay before every tool call without ever using them.
//
// Each stream goes through the C stdio stream of its descriptor with no
// buffer of its own, as std::cout and friends do, so output interleaves
// with printf and fputs in program order and is flushed with stdio at exit.
// Stderr flushes after every output operation; Stderr and Stdin flush
// Stdout first. The streams are never destroyed.
#pragma once

#include <iosfwd>

namespace orv::base {

std::ostream& Stdout();
std::ostream& Stderr();
std::istream& Stdin();

}  // namespace orv::base
