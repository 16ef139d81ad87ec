// The runtime interception files that several installers share: a shell
// wrapper an AI client is given as SHELL (every `-c <command>` is evaluated
// with `orv hook eval` first and runs only when allowed), a Node.js module
// loaded through NODE_OPTIONS=--require and a Python sitecustomize.py found
// on PYTHONPATH (both evaluate the file opens of the programs they load
// into). One copy for all clients, in one folder; every install rewrites it.
// Single-threaded use.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orv::cli {

// ORV_HOOKS_DIR when set, else <home>/.brindlecot/hooks (the user's home:
// it does not move with BRINDLECOT_HOME).
std::string orvHooksDirGo();

struct runtimeHookPaths {
  std::string shellWrapper;  // <hooks>/shell/bash
  std::string nodeHook;      // <hooks>/hooks/orv-node-hook.cjs
  std::string pythonHook;    // <hooks>/hooks/python/sitecustomize.py
};

// Writes the three files; the wrapper's header names client as the last
// installer. Errors come back unwrapped for the installer to prefix.
[[nodiscard]] base::Result<runtimeHookPaths> installMultiClientRuntimeHooks(
    std::string_view client);
// Writes <folder>/bash (0755) and returns its path.
[[nodiscard]] base::Result<std::string> installShellWrapperFiles(const std::string& folder,
                                                                 std::string_view client);

// The wrapper's text: orvPath is the program `hook eval` runs (fixed at
// install), selfPath the wrapper's own path (never taken for the real bash).
std::string runtimeShellWrapperScript(std::string_view client, std::string_view orvPath,
                                      std::string_view selfPath);
std::string runtimeNodeHookJS();
std::string runtimePythonHookPy();

// Deletes every interception file this program ever installed, in the
// interception folder and in the legacy <project>/.orv, then extraPaths;
// each deletion is reported on err, everything else is passed over.
void removeMultiClientRuntimeHooks(const std::string& projectRoot,
                                   const std::vector<std::string>& extraPaths, std::ostream& err);

// The start lines of the installers that use the three files, each
// "[orv]   ...": NODE_OPTIONS, PYTHONPATH and SHELL ended by " \", then
// the client's command.
std::string runtimeHookStartLines(const runtimeHookPaths& paths, std::string_view command);

}  // namespace orv::cli
