// Entry point. The hook fast path (`orv hook eval`) is decided here, before
// the command tree is built, because it runs before every tool call; every
// other invocation goes through the command tree.
#include "cli/cli.h"

int main(int argc, char** argv) {
  // The hook fast path looks at argv here and answers without the tree.
  return orv::cli::Execute(argc, argv);
}
