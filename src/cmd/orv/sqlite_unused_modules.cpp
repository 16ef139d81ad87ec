// The system's SQLite library registers its full-text (FTS3/4, FTS5) and
// R*Tree modules on every connection it opens. No table of the store uses
// them, and a hook call that opens the store paid for their set-up and for
// the pages of code they lie in on each call. Linked statically, these
// definitions stand in for the library's own, whose objects are then left
// out of the program: a table that named one of these modules would fail
// to open with "no such module", which the store never does.
//
// Only linked when the configure check below finds that the library keeps
// each module in an object of its own (src/cmd/orv/CMakeLists.txt).
struct sqlite3;

extern "C" int sqlite3Fts3Init(sqlite3*) { return 0; }
extern "C" int sqlite3Fts5Init(sqlite3*) { return 0; }
extern "C" int sqlite3RtreeInit(sqlite3*) { return 0; }
