#include <cstdio>
#include <cstring>

#include "cli/cli.h"
#include "orv/build_info.h"

namespace orv::cli {

int Execute(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s\n", build::kVersion);
    return 0;
  }
  std::fprintf(stderr, "orv: command tree not built yet\n");
  return 1;
}

}  // namespace orv::cli
