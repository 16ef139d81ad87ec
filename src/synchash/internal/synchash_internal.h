// The parts of the corpus hash that tests replace or call one by one: the
// bounded git runner, the blob reader, the tree parsers, the validation and
// the framed hash.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "synchash/synchash.h"

namespace orv::synchash::detail {

// Limits.
inline constexpr size_t kStderrLimit = 8192;
inline constexpr size_t kToplevelOutLimit = 65536;
inline constexpr size_t kConfigOutLimit = 262144;
inline constexpr size_t kVerifyOutLimit = 256;
inline constexpr size_t kRootTreeOutLimit = 65536;
inline constexpr size_t kTreeOutLimit = 16777216;
inline constexpr size_t kMaxTreePathBytes = 16384;
inline constexpr size_t kMaxCorpusFiles = 4096;
inline constexpr uint64_t kMaxFileBytes = 8388608;
inline constexpr uint64_t kMaxRawTotalBytes = 134217728;
inline constexpr uint64_t kMaxHalvedTotal = 67108864;
inline constexpr uint64_t kMaxNormalizedBytes = 67108864;
inline constexpr size_t kMaxHeaderLine = 256;
inline constexpr size_t kReadChunk = 32768;
inline constexpr std::chrono::milliseconds kKillGrace{500};

inline constexpr std::string_view kPolicyRoot = ".brindlecot/rules";
inline constexpr std::string_view kHashLabel = "com.brindlecot.orv.allowlist.sync-source";

// The deadline of one computation: the earlier of the caller's and 20 s,
// plus the caller's cancel flag.
struct CallContext {
  std::chrono::steady_clock::time_point deadline;
  const std::atomic<bool>* cancel = nullptr;
  bool Ended() const;
};

struct treeEntry {
  std::string mode, typ, oid;
  uint64_t size = 0;
  std::string path;
};

struct blobData {
  uint64_t rawSize = 0;
  std::string source;  // normalized
};

struct corpusFile {
  std::string path;
  std::string source;
  bool operator==(const corpusFile&) const = default;
};

struct BoundedCommand {
  std::string git;  // absolute
  std::string dir;
  std::vector<std::string> args;
  std::vector<std::string> env;
  size_t stdoutLimit = 0;
  size_t stderrLimit = kStderrLimit;
};

struct CommandResult {
  std::string out, err;
  int exitCode = -1;
  bool overflow = false;
  std::optional<base::Error> runError;
};

using BlobReader = std::function<base::Result<std::vector<blobData>>(
    const CallContext& ctx, const std::vector<treeEntry>& entries, const std::string& git,
    const std::string& dir, const std::vector<std::string>& args, const std::vector<std::string>& env,
    size_t stderr_limit)>;

struct Dependencies {
  std::function<std::string(const std::string& name)> lookPath;
  std::function<std::vector<std::string>()> environment;
  std::function<CommandResult(const CallContext& ctx, const BoundedCommand& cmd)> run;
  BlobReader readBlobs;
};

Dependencies RealDependencies();

[[nodiscard]] base::Result<std::string> computeWithDependencies(const Context& ctx, std::string_view folder,
                                                                const Dependencies& deps);

CommandResult runBoundedCommand(const CallContext& ctx, const BoundedCommand& cmd);
[[nodiscard]] base::Result<std::vector<blobData>> readBlobBatch(const CallContext& ctx,
                                                                const std::vector<treeEntry>& entries,
                                                                const std::string& git, const std::string& dir,
                                                                const std::vector<std::string>& args,
                                                                const std::vector<std::string>& env,
                                                                size_t stderr_limit);

std::vector<std::string> sanitizedGitEnvironment(const std::vector<std::string>& environ);

// Parsers of git's listings; failures are sync errors.
[[nodiscard]] base::Status validatePolicyRoot(std::string_view out);
[[nodiscard]] base::Result<std::vector<treeEntry>> parseRecursiveTree(std::string_view out);

[[nodiscard]] base::Result<std::vector<corpusFile>> validateCorpusWithLimit(
    const std::vector<treeEntry>& entries, const std::vector<blobData>& blobs, uint64_t limit);

std::string hashCorpus(std::vector<corpusFile> files);

// Each character of a UTF-8 text replaced by the smallest code point of its
// simple case-folding orbit.
std::string simpleFoldKey(std::string_view s);

}  // namespace orv::synchash::detail
