// The messages between a program that cannot load libcurl itself (the
// statically linked orv) and the helper process that makes its HTTP
// exchanges. Internal to base and the two programs; both ends are built
// from the same source, so the format has no version.
//
// A frame is one tag byte, a 32-bit little-endian length and that many
// bytes. A frame's bytes are fields (base/bytes.h): texts as a length and
// their bytes, numbers as 64-bit integers. Every byte of a URL, header or
// body passes unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/http.h"

namespace orv::base::netwire {

// Tags. The program sends kDo or kParse, then answers each kCheck the
// helper sends with kAnswer; the helper ends with one kResult.
inline constexpr char kDo = 'D';
inline constexpr char kParse = 'P';
inline constexpr char kCheck = 'C';
inline constexpr char kAnswer = 'A';
inline constexpr char kResult = 'R';

// No frame is larger: a body above it could not be held in memory anyway.
inline constexpr size_t kMaxFrameBytes = size_t{1} << 31;

// The fields of one frame, in base's byte records: texts as their length
// and bytes, numbers as 64-bit integers.
class Writer {
 public:
  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  Writer& Str(std::string_view s) {
    w_.Text(s);
    return *this;
  }
  Writer& Num(int64_t n) {
    w_.I64(n);
    return *this;
  }
  const std::string& bytes() const { return buf_; }

 private:
  std::string buf_;
  base::ByteWriter w_{buf_};
};

// Reads the fields of one frame in order; every read fails once the frame
// is used up or malformed.
class Reader {
 public:
  explicit Reader(std::string_view frame) : r_(frame) {}
  bool Str(std::string* out) {
    const std::string_view s = r_.Text();
    if (!r_.ok()) return false;
    out->assign(s);
    return true;
  }
  bool Num(int64_t* out) {
    *out = r_.I64();
    return r_.ok();
  }
  bool done() const { return r_.ok() && r_.left() == 0; }

 private:
  base::ByteReader r_;
};

// The frame as it travels: tag, length, payload.
std::string Frame(char tag, std::string_view payload);
// Splits the header of a frame: its tag and payload length; false when
// header holds fewer than 5 bytes or the length is above kMaxFrameBytes.
bool FrameHeader(std::string_view header, char* tag, size_t* length);
inline constexpr size_t kFrameHeaderBytes = 5;

// Blocking ends, for the helper: the whole frame or an error.
[[nodiscard]] Status SendFrame(int fd, char tag, std::string_view payload);
[[nodiscard]] Status RecvFrame(int fd, char* tag, std::string* payload);

// An error as it travels: its text and, as a small number, the one kind a
// caller of http::Do tests for (a time-out, a refused address).
void PutError(Writer& w, const Error& err);
bool GetError(Reader& r, Error* err);

std::string EncodeRequest(const http::Request& req);
// The request's fields; check_address is left empty, and *check tells
// whether the sender has one.
bool DecodeRequest(std::string_view frame, http::Request* req, bool* check);

std::string EncodeResponse(const Result<http::Response>& res);
bool DecodeResponse(std::string_view frame, Result<http::Response>* res);

std::string EncodeURLParts(const Result<http::URLParts>& res);
bool DecodeURLParts(std::string_view frame, Result<http::URLParts>* res);

}  // namespace orv::base::netwire
