// Unpacking of downloaded archives (release and bundle updates). Only what a
// release needs is accepted: regular files and folders whose names stay
// inside the destination. A symbolic or hard link, a device, a name with a
// ".." part or a leading "/" refuses the whole archive, so an archive can
// never write outside its folder or through a link. libarchive is loaded
// on first use (the hook never pays for it). Safe from any thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::base {

// How an archive is unpacked where a caller needs other rules than the
// release's strict ones.
struct ExtractOptions {
  // Gives the path, relative to dest ("" for dest itself), that an entry
  // named as stored is written to, or the error that refuses the archive.
  // Empty: no "." or ".." part and no leading "/" (see the header comment).
  std::function<Result<std::string>(std::string_view name)> entry_path;
  // Links, devices and other entries that are neither regular files nor
  // folders are skipped instead of refusing the archive.
  bool skip_other_kinds = false;
  // The permission bits files and folders keep at most.
  mode_t mode_mask = 0777;
};

// Unpacks the gzip-compressed tar archive held in data into the existing
// folder dest. Files keep their permission bits (without set-id and sticky
// bits); folders are made at least owner-writable. On an error dest may
// hold part of the archive: callers unpack into a scratch folder.
[[nodiscard]] Status ExtractTarGz(std::string_view data, const std::string& dest,
                                  const ExtractOptions& opts = {});

}  // namespace orv::base
