/*
 * Builds and inspects chains of wrapped errors. A wrapped error owns a shared copy of its cause,
 * and Is and ErrnoOf walk that chain outward to inward.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace orv::base {

// Only the outer message is set: the kind stays null and errno stays 0, so Is and ErrnoOf must
// reach the cause to find them.
Error Wrap(const Error& cause, std::string_view prefix) {
  Error e(fmt::format("{}: {}", prefix, cause.message()));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error WrapKind(const Error& cause, std::string_view prefix, const ErrorKind& kind) {
  Error e = Wrap(cause, prefix);
  e.kind_ = &kind;
  return e;
}

Error WrapText(const Error& cause, std::string message) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

bool Is(const Error& err, const ErrorKind& kind) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == &kind) return true;
  }
  return false;
}

// The last nonzero value seen wins, so in a chain like outer(0), middle(EACCES), inner(ENOENT) the
// result is ENOENT.
int ErrnoOf(const Error& err) {
  int found = 0;
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->sys_errno() != 0) found = e->sys_errno();
  }
  return found;
}

Error ErrnoError(std::string_view what, int err) {
  const ErrorKind* kind = nullptr;
  switch (err) {
    case ENOENT: kind = &kNotExist; break;
    case EEXIST: kind = &kExist; break;
    case EACCES:
    case EPERM: kind = &kPermission; break;
    case ETIMEDOUT: kind = &kTimeout; break;
    case EINVAL: kind = &kInvalid; break;
    default: break;
  }
  return Error(fmt::format("{}: {}", what, std::strerror(err)), kind, err);
}

// Reads errno at the moment of the call, so nothing that can change errno may run between the
// failing call and this one.
Error ErrnoError(std::string_view what) { return ErrnoError(what, errno); }

}  // namespace orv::base
