// SQLite's memory in a process that ends after one call (a hook process).
// This build of SQLite has no memory of its own for small objects, so each
// of the thousand or so that reading the schema and preparing a few
// statements makes is a call into the C library's heap, most of them on its
// slow path in a fresh process. Here small blocks come from a few large ones
// and are reused by size; nothing goes back to the system before the
// process ends. Safe from any thread.
#pragma once

struct sqlite3_mem_methods;

namespace orv::db::detail {

// The methods to install before the library starts; null in builds whose
// memory checker must see each block.
const sqlite3_mem_methods* CallMemoryMethods();

}  // namespace orv::db::detail
