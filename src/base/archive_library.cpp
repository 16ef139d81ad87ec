// libarchive loaded on first use. Kept in a file of its own, so that a
// program that links the library in and defines ArchiveLibrary itself never
// links this: the linker takes a library member only for a symbol still
// undefined.
#include <dlfcn.h>

#include "base/internal/archive_api.h"
#include "base/internal/dynload.h"

namespace orv::base::detail {

namespace {

template <typename Fn>
void resolve(void* lib, const char* name, Fn* out, std::string* error) {
  ResolveSymbol(lib, "libarchive", name, out, error);
}

}  // namespace

const ArchiveAPI& ArchiveLibrary() {
  static const ArchiveAPI api = [] {
    ArchiveAPI a;
    void* lib = ::dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      a.error = std::string("libarchive unavailable: ") + (why != nullptr ? why : "dlopen failed");
      return a;
    }
    resolve(lib, "archive_read_new", &a.read_new, &a.error);
    resolve(lib, "archive_read_support_filter_gzip", &a.support_gzip, &a.error);
    resolve(lib, "archive_read_support_format_tar", &a.support_tar, &a.error);
    resolve(lib, "archive_read_open_memory", &a.open_memory, &a.error);
    resolve(lib, "archive_read_next_header", &a.next_header, &a.error);
    resolve(lib, "archive_read_data", &a.read_data, &a.error);
    resolve(lib, "archive_read_free", &a.read_free, &a.error);
    resolve(lib, "archive_error_string", &a.error_string, &a.error);
    resolve(lib, "archive_entry_pathname", &a.entry_pathname, &a.error);
    resolve(lib, "archive_entry_filetype", &a.entry_filetype, &a.error);
    resolve(lib, "archive_entry_hardlink", &a.entry_hardlink, &a.error);
    resolve(lib, "archive_entry_perm", &a.entry_perm, &a.error);
    return a;
  }();
  return api;
}

}  // namespace orv::base::detail
