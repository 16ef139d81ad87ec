// The catalogs: the files each guard domain protects. "config" names the AI
// clients' settings, MCP, key-binding and hook files of the project and the
// home folder; "memory" names the agents' instruction and memory files.
// Builders never check that a file exists (a missing file is an entry too,
// its absence its baseline) and list at most three folders. Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "configguard/types.h"

namespace orv::configguard {

std::vector<ProtectedPath> ConfigPaths(const std::string& project, const std::string& home);
std::vector<ProtectedPath> MemoryPaths(const std::string& project, const std::string& home);
// The same for the current project root and the user's home folder, without
// the home folder's files in a store-managed install (ORV_MAS=1).
std::vector<ProtectedPath> LiveConfigPaths();
std::vector<ProtectedPath> LiveMemoryPaths();

std::vector<ProtectedPath> dropMASContainerPaths(std::vector<ProtectedPath> list,
                                                 const std::string& home);
// The folder name under which the agent keeps a project's memory files:
// /home/u/my.app gives -home-u-my-app.
std::string projectMemorySlug(const std::string& projectRoot);

// Every entry of the folder that is not itself a folder (by the entry's own
// type, so a link stays), in name order; empty when it cannot be listed.
std::vector<std::string> listHookFiles(const std::string& dir);
// The same, only names ending in ".md" in any letter case.
std::vector<std::string> listMarkdownFiles(const std::string& dir);

}  // namespace orv::configguard
