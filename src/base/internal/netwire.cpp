/*
 * Encodes and decodes the frames that pass between a program and its HTTP helper process. Frame
 * and FrameHeader build and split the five-byte header, and SendFrame and RecvFrame move whole
 * frames over a blocking descriptor. The Encode and Decode pairs turn requests, responses and URL
 * parses into field sequences through Writer and Reader. Each decoder reads the fields in exactly
 * the order its encoder wrote them, and it fails unless the frame is used up exactly. Results
 * start with a success flag. A failure carries only an error, whose kind PutError reduces to a
 * small number and GetError restores.
 */
#include "base/internal/netwire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/cancel.h"

namespace orv::base::netwire {

namespace {

// Little-endian, lowest byte first: 0x00000102 becomes the bytes 02 01 00 00.
void putU32(std::string& out, uint32_t n) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}

// Reads the first four bytes of s, so the caller must pass at least four. Each byte is cast to
// unsigned char first, so a byte such as 0xff is not sign-extended into the higher bits.
uint32_t getU32(std::string_view s) {
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<unsigned char>(s[i])) << (8 * i);
  return n;
}

// The kinds that cross: a caller tells a time-out and a refused address
// from other failures. A cancellation never crosses: the program that asked
// for it ends the helper itself.
enum : int64_t { kNoKind = 0, kTimeoutKind = 1, kAddressKind = 2 };

// The failure side of an answer: its error and nothing after it.
template <typename T>
bool getFailure(Reader& r, Result<T>* res) {
  // On false, *res is left untouched, both when the error does not parse and when bytes follow it.
  Error err;
  if (!GetError(r, &err) || !r.done()) return false;
  *res = std::unexpected(std::move(err));
  return true;
}

}  // namespace

// For tag 'D' and a 3-byte payload this gives 'D', 03 00 00 00, then the 3 bytes: 8 bytes in all.
// The size is cast to 32 bits here, and SendFrame checks it against kMaxFrameBytes before calling.
std::string Frame(char tag, std::string_view payload) {
  std::string out;
  out.reserve(kFrameHeaderBytes + payload.size());
  out.push_back(tag);
  putU32(out, static_cast<uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

// The size check guarantees that bytes 1 to 4 exist for getU32. A length equal to kMaxFrameBytes
// is accepted. *tag and *length are written even when the answer is false.
bool FrameHeader(std::string_view header, char* tag, size_t* length) {
  if (header.size() < kFrameHeaderBytes) return false;
  *tag = header[0];
  *length = getU32(header.substr(1));
  return *length <= kMaxFrameBytes;
}

Status SendFrame(int fd, char tag, std::string_view payload) {
  // Checked before framing, so the 32-bit length field holds the true size; 2^31 still fits.
  if (payload.size() > kMaxFrameBytes) return Failf("netwire: frame of {} bytes", payload.size());
  const std::string frame = Frame(tag, payload);
  std::string_view rest = frame;
  while (!rest.empty()) {
    // With MSG_NOSIGNAL, a peer that has closed gives an EPIPE error instead of a SIGPIPE that
    // would end the process.
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 also counts as failure, so the loop cannot spin without making progress.
    if (n <= 0) return Fail(ErrnoError("netwire: send"));
    // After a partial send, the rest of the frame goes on the next pass.
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

namespace {

// Loops over short reads until exactly len bytes arrive. End of stream before that is an error, so
// a cut-off frame never looks complete. A len of 0 succeeds without reading.
Status recvExactly(int fd, char* buf, size_t len) {
  while (len > 0) {
    const ssize_t n = ::read(fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("netwire: read"));
    if (n == 0) return Failf("netwire: the other end closed");
    buf += n;
    len -= static_cast<size_t>(n);
  }
  return Ok();
}

}  // namespace

Status RecvFrame(int fd, char* tag, std::string* payload) {
  char header[kFrameHeaderBytes];
  ORV_RETURN_IF_ERROR(recvExactly(fd, header, sizeof header));
  size_t len = 0;
  // The length is checked before the resize below, so an oversized length is refused before any
  // memory is allocated for it.
  if (!FrameHeader(std::string_view(header, sizeof header), tag, &len)) {
    return Failf("netwire: frame too large");
  }
  payload->resize(len);
  return recvExactly(fd, payload->data(), len);
}

// Only these two kinds survive the trip. Any other error arrives with the same message and no
// kind.
void PutError(Writer& w, const Error& err) {
  int64_t kind = kNoKind;
  if (Is(err, kTimeout)) {
    kind = kTimeoutKind;
  } else if (Is(err, http::kAddressRefused)) {
    kind = kAddressKind;
  }
  w.Str(err.message()).Num(kind);
}

bool GetError(Reader& r, Error* err) {
  std::string message;
  int64_t kind = 0;
  if (!r.Str(&message) || !r.Num(&kind)) return false;
  // An unknown number decodes to an error with no kind rather than failing.
  const ErrorKind* k = kind == kTimeoutKind ? &kTimeout : kind == kAddressKind ? &http::kAddressRefused : nullptr;
  *err = Error(std::move(message), k);
  return true;
}

// The field order must match DecodeRequest exactly. Booleans travel as 0 or 1. The check_address
// callback cannot cross, only whether one is set.
std::string EncodeRequest(const http::Request& req) {
  Writer w;
  w.Str(req.method).Str(req.url).Num(static_cast<int64_t>(req.headers.size()));
  for (const http::Header& h : req.headers) w.Str(h.name).Str(h.value);
  w.Str(req.body)
      .Num(req.timeout.count())
      .Num(static_cast<int64_t>(req.max_body))
      .Num(req.stop_at_max_body)
      .Num(req.bare)
      .Num(static_cast<bool>(req.check_address));
  return w.bytes();
}

// On false, *req may be partly filled. A negative header count or max_body is refused.
bool DecodeRequest(std::string_view frame, http::Request* req, bool* check) {
  Reader r(frame);
  int64_t headers = 0, timeout = 0, max_body = 0, stop = 0, bare = 0, has_check = 0;
  if (!r.Str(&req->method) || !r.Str(&req->url) || !r.Num(&headers) || headers < 0) return false;
  // Cleared first, so decoding into a Request that is being reused does not append to its old
  // headers.
  req->headers.clear();
  for (int64_t i = 0; i < headers; ++i) {
    http::Header h;
    if (!r.Str(&h.name) || !r.Str(&h.value)) return false;
    req->headers.push_back(std::move(h));
  }
  if (!r.Str(&req->body) || !r.Num(&timeout) || !r.Num(&max_body) || max_body < 0 || !r.Num(&stop) ||
      !r.Num(&bare) || !r.Num(&has_check) || !r.done()) {
    return false;
  }
  req->timeout = std::chrono::milliseconds(timeout);
  req->max_body = static_cast<size_t>(max_body);
  req->stop_at_max_body = stop != 0;
  req->bare = bare != 0;
  *check = has_check != 0;
  return true;
}

std::string EncodeResponse(const Result<http::Response>& res) {
  Writer w;
  w.Num(res.has_value());
  // The failure form holds the flag and the error, which is the layout getFailure expects.
  if (!res) {
    PutError(w, res.error());
    return w.bytes();
  }
  w.Num(res->status).Num(res->body_truncated).Num(static_cast<int64_t>(res->headers.size()));
  for (const http::Header& h : res->headers) w.Str(h.name).Str(h.value);
  w.Str(res->body);
  return w.bytes();
}

bool DecodeResponse(std::string_view frame, Result<http::Response>* res) {
  Reader r(frame);
  int64_t ok = 0;
  if (!r.Num(&ok)) return false;
  // Any nonzero flag counts as success.
  if (ok == 0) return getFailure(r, res);
  http::Response resp;
  int64_t status = 0, truncated = 0, headers = 0;
  if (!r.Num(&status) || !r.Num(&truncated) || !r.Num(&headers) || headers < 0) return false;
  for (int64_t i = 0; i < headers; ++i) {
    http::Header h;
    if (!r.Str(&h.name) || !r.Str(&h.value)) return false;
    resp.headers.push_back(std::move(h));
  }
  if (!r.Str(&resp.body) || !r.done()) return false;
  // Narrowed to int by a plain cast, with no range check.
  resp.status = static_cast<int>(status);
  resp.body_truncated = truncated != 0;
  *res = std::move(resp);
  return true;
}

// Uses the same flag-then-fields layout as EncodeResponse.
std::string EncodeURLParts(const Result<http::URLParts>& res) {
  Writer w;
  w.Num(res.has_value());
  if (res) {
    w.Str(res->scheme).Str(res->host).Num(res->port);
  } else {
    PutError(w, res.error());
  }
  return w.bytes();
}

bool DecodeURLParts(std::string_view frame, Result<http::URLParts>* res) {
  Reader r(frame);
  int64_t ok = 0;
  if (!r.Num(&ok)) return false;
  if (ok == 0) return getFailure(r, res);
  http::URLParts p;
  int64_t port = 0;
  if (!r.Str(&p.scheme) || !r.Str(&p.host) || !r.Num(&port) || !r.done()) return false;
  p.port = static_cast<int>(port);
  *res = std::move(p);
  return true;
}

}  // namespace orv::base::netwire
