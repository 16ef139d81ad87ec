// A file layer over SQLite's own for openings that rebuild the log's index
// themselves (a process that opens the store for one call): while the index
// is rebuilt, the log's frames are read from the file a run at a time
// instead of one system call each. Everything else passes through as it is.
// Registered once per process, on first use; safe from any thread.
#pragma once

namespace orv::db::detail {

// The name to open with; null when the layer could not be registered (the
// caller then opens with SQLite's default).
const char* LogReadVfsName();

}  // namespace orv::db::detail
