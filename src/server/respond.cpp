#include "server/respond.h"

#include <nlohmann/json.hpp>

#include "base/cancel.h"
#include "base/text.h"

namespace orv::server {

namespace {

void writeBody(Response& w, int status, std::string body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body);
}

// The first JSON value of s with the white space before it: up to the
// bracket that closes the first object or array, the quote that ends the
// first string, or the end of the first number or literal. All of s when
// the value does not end there (the parser then reports where it stops).
std::string_view firstValue(std::string_view s) {
  size_t i = s.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return s;
  const char c = s[i];
  if (c != '{' && c != '[' && c != '"') {
    const size_t end = s.find_first_of(" \t\r\n,]}", i);
    return end == std::string_view::npos ? s : s.substr(0, end);
  }
  int depth = 0;
  bool inString = false;
  for (; i < s.size(); ++i) {
    const char ch = s[i];
    if (inString) {
      if (ch == '\\') {
        ++i;
      } else if (ch == '"') {
        inString = false;
        if (depth == 0) return s.substr(0, i + 1);
      }
    } else if (ch == '"') {
      inString = true;
    } else if (ch == '{' || ch == '[') {
      ++depth;
    } else if ((ch == '}' || ch == ']') && --depth == 0) {
      return s.substr(0, i + 1);
    }
  }
  return s;
}

}  // namespace

void writeJSON(Response& w, int status, const base::json::OrderedJson& value) {
  writeBody(w, status, base::json::Write(value));
}

void writeJSON(Response& w, int status, const base::json::Json& value) {
  writeBody(w, status, base::json::Write(value));
}

void writeError(Response& w, int status, std::string_view message) {
  base::json::Json j = base::json::Json::object();
  j["error"] = std::string(message);
  writeJSON(w, status, j);
}

base::Result<base::json::OrderedJson> readJSONBody(const Request& r) {
  std::string_view body = r.body;
  if (body.size() > kMaxJSONBodyBytes) body = body.substr(0, kMaxJSONBodyBytes);
  if (base::TrimSpace(body).empty()) return base::Fail(base::Error(kEmptyBody.name, &kEmptyBody));
  return base::json::Parse(firstValue(body));
}

std::shared_ptr<base::Cancellation> requestCancellation(Response& w) {
  auto cancel = std::make_shared<base::Cancellation>();
  w.OnClientGone([cancel] { cancel->Cancel(); });
  w.WatchClientGone();
  return cancel;
}

}  // namespace orv::server
