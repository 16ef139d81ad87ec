// How the running program was installed, told from its executable's path
// and the package managers' global folders, and the version an executable
// reports. Every package-manager query and probe is a child process with a
// time-out; nothing is cached. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace orv::cli {

// One of standalone, npm, pnpm, yarn, brew, pip, store, unknown.
std::string updateDetectInstallMethod(std::string_view exec_path);

// The global folders the package managers report (`npm prefix -g`,
// `pnpm bin -g`, `yarn global bin`), trimmed; empty when the manager is
// missing, fails or says nothing.
std::string updateResolveNpmGlobalBin();
std::string updateResolvePnpmGlobalBin();
std::string updateResolveYarnGlobalBin();

// True when path is folder, or lies below it ("/" or "\" after it); never
// for an empty folder.
bool updatePathStartsWith(std::string_view path, std::string_view folder);

// The manual update command printed for installs orv does not change itself.
std::string updateManualUpdateCommand(std::string_view method);

// Runs the executable with --version and gives the version it reports, or
// empty (standard error dropped, exit status ignored).
std::string updateReadBinaryVersion(const std::string& exec_path);
// The first x.y.z[-tail] on the last line of the trimmed output, or empty.
std::string updateParseVersionOutput(std::string_view output);

}  // namespace orv::cli
