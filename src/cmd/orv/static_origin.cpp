// A statically linked program's start-up asks the kernel where the program
// lies (a read of /proc/self/exe, about 50 us in a fresh process) for the
// "$ORIGIN" that a library loaded at run time could name in its search
// paths. The program loads no library of its own; the C library's name
// services, which may, look their modules up in the system's folders. This
// definition stands in for the C library's: the origin is unknown, as it is
// where /proc is not mounted, and "$ORIGIN" then expands to nothing usable.
//
// Only linked when the configure check below finds that the C library keeps
// the function in an object of its own (src/cmd/orv/CMakeLists.txt).
extern "C" const char* _dl_get_origin() { return reinterpret_cast<const char*>(-1); }
