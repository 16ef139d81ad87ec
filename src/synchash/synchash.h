// The policy-corpus hash: one SHA-256 over the .rules sources that HEAD
// commits under .brindlecot/rules, read from git's object store (never the
// working tree), after strict validation of the whole policy tree. Two
// machines that committed the same policy get the same value, whatever their
// checkout folders and line ends. git runs as bounded child processes with a
// sanitized environment. Each call is independent; safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::synchash {

inline constexpr std::string_view kHashPrefix = "orv-sync-source-v1-sha256:";
inline constexpr std::string_view kErrorPrefix = "orv-sync-error:";

// Failure codes.
namespace code {
inline constexpr std::string_view kGitUnavailable = "git_unavailable";
inline constexpr std::string_view kRepositoryUnavailable = "repository_unavailable";
inline constexpr std::string_view kPartialCloneUnsupported = "partial_clone_unsupported";
inline constexpr std::string_view kInvalidTree = "invalid_tree";
inline constexpr std::string_view kMissingRoot = "missing_root";
inline constexpr std::string_view kInvalidPath = "invalid_path";
inline constexpr std::string_view kUnsafeEntry = "unsafe_entry";
inline constexpr std::string_view kDuplicatePath = "duplicate_path";
inline constexpr std::string_view kInvalidUTF8 = "invalid_utf8";
inline constexpr std::string_view kSizeLimit = "size_limit";
inline constexpr std::string_view kEmptyCorpus = "empty_corpus";
inline constexpr std::string_view kDuplicateID = "duplicate_id";
inline constexpr std::string_view kInvalidSyntax = "invalid_syntax";
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kExecError = "exec_error";
inline constexpr std::string_view kUnreadable = "unreadable";
}  // namespace code

// The kind of every base::Error that carries a sync failure; its message is
// the failure's text form.
inline constexpr base::ErrorKind kSyncErrorKind{"orv-sync-error"};

struct Error {
  std::string Code;
  std::string Detail;

  // "orv-sync-error:<code>" and ": <detail>" when the detail is not empty.
  std::string Text() const;
  base::Error ToError() const;
  bool operator==(const Error&) const = default;
};

// The sync failure in err's chain, if there is one.
std::optional<Error> AsSyncError(const base::Error& err);

// The failure marker to print: the text of the sync failure in err's chain,
// else that of exec_error "sync source probe failed".
std::string Marker(const base::Error& err);

// The caller's bounds: an optional deadline and an optional cancel flag.
// The computation adds its own 20 s deadline. The flag is looked at before
// each git command and while the object reader waits; a running command
// is ended by the deadline.
struct Context {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  const std::atomic<bool>* cancel = nullptr;
};

inline constexpr std::chrono::seconds kComputeTimeout{20};

// "orv-sync-source-v1-sha256:" + 64 lower-case hex digits for the repository
// holding `folder`, or a sync failure (see Marker).
[[nodiscard]] base::Result<std::string> Compute(const Context& ctx, std::string_view folder);

}  // namespace orv::synchash
