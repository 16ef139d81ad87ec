// Unpacking of downloaded archives (release and bundle updates). Only what a
// release needs is accepted: regular files and folders whose names stay
// inside the destination. A symbolic or hard link, a device, a name with a
// ".." part or a leading "/" refuses the whole archive, so an archive can
// never write outside its folder or through a link. libarchive is loaded
// on first use (the hook never pays for it). Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::base {

// Unpacks the gzip-compressed tar archive held in data into the existing
// folder dest. Files keep their permission bits (without set-id and sticky
// bits); folders are made at least owner-writable. On an error dest may
// hold part of the archive: callers unpack into a scratch folder.
[[nodiscard]] Status ExtractTarGz(std::string_view data, const std::string& dest);

}  // namespace orv::base
