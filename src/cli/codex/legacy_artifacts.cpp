#include "cli/codex/legacy_artifacts.h"

#include <set>

#include "base/jsontree.h"
#include "base/text.h"

namespace orv::cli {

namespace {

// Deeper documents are refused rather than recursed into.
constexpr int kMaxJSONDepth = 512;

// A tokenizer over JSON text that knows just enough to tell keys apart:
// strings are decoded, numbers and literals checked for their form.
class JSONGuard {
 public:
  JSONGuard(std::string_view s, bool fold) : s_(s), fold_(fold) {}

  base::Status Run() {
    ORV_RETURN_IF_ERROR(value(0));
    skipSpace();
    if (pos_ != s_.size()) {
      ORV_ASSIGN_OR_RETURN(std::string tok, tokenText());
      return base::Failf("unexpected trailing JSON token {}", tok);
    }
    return base::Ok();
  }

 private:
  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  base::Error syntax(std::string_view what) const {
    if (pos_ >= s_.size()) return base::Errorf("unexpected end of JSON input");
    return base::Errorf("invalid character {} {} (offset {})", base::Quote(s_.substr(pos_, 1)),
                        what, pos_);
  }

  // The text of the token at pos_ for the trailing-token message.
  base::Result<std::string> tokenText() {
    const char c = s_[pos_];
    if (c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':') {
      return std::string(1, c);
    }
    const size_t start = pos_;
    if (c == '"') {
      ORV_ASSIGN_OR_RETURN(std::string str, string());
      return str;
    }
    if (auto st = scalar(); !st) return base::Fail(st.error());
    return std::string(s_.substr(start, pos_ - start));
  }

  base::Result<std::string> string() {
    ++pos_;  // opening quote
    std::string out;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20) return base::Fail(syntax("in string literal"));
      if (c == '\\') {
        if (pos_ + 1 >= s_.size()) break;
        const char e = s_[pos_ + 1];
        if (e == 'u') {
          if (pos_ + 6 > s_.size()) break;
          for (size_t i = pos_ + 2; i < pos_ + 6; ++i) {
            if (!std::isxdigit(static_cast<unsigned char>(s_[i]))) {
              pos_ = i;
              return base::Fail(syntax("in \\u hexadecimal character escape"));
            }
          }
          out.append(s_.substr(pos_, 6));  // kept escaped: only equality matters
          pos_ += 6;
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          ++pos_;
          return base::Fail(syntax("in string escape code"));
        }
        out += e;
        pos_ += 2;
        continue;
      }
      out += c;
      ++pos_;
    }
    return base::Failf("unexpected end of JSON input");
  }

  base::Status scalar() {
    const char c = s_[pos_];
    for (std::string_view lit : {"true", "false", "null"}) {
      if (c == lit[0]) {
        if (s_.substr(pos_, lit.size()) != lit) return base::Fail(syntax("in literal"));
        pos_ += lit.size();
        return base::Ok();
      }
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      auto digits = [&] {
        const size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        return pos_ > start;
      };
      if (s_[pos_] == '-') ++pos_;
      if (pos_ < s_.size() && s_[pos_] == '0') {
        ++pos_;
      } else if (!digits()) {
        return base::Fail(syntax("in numeric literal"));
      }
      if (pos_ < s_.size() && s_[pos_] == '.') {
        ++pos_;
        if (!digits()) return base::Fail(syntax("after decimal point in numeric literal"));
      }
      if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
        if (!digits()) return base::Fail(syntax("in exponent of numeric literal"));
      }
      return base::Ok();
    }
    return base::Fail(syntax("looking for beginning of value"));
  }

  base::Status value(int depth) {
    if (depth > kMaxJSONDepth) return base::Failf("JSON nested too deeply");
    skipSpace();
    if (pos_ >= s_.size()) return base::Failf("unexpected end of JSON input");
    const char c = s_[pos_];
    if (c == '"') {
      ORV_ASSIGN_OR_RETURN(std::string ignored, string());
      (void)ignored;
      return base::Ok();
    }
    if (c == '[') {
      ++pos_;
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return base::Ok();
      }
      for (;;) {
        ORV_RETURN_IF_ERROR(value(depth + 1));
        skipSpace();
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < s_.size() && s_[pos_] == ']') {
          ++pos_;
          return base::Ok();
        }
        if (pos_ >= s_.size() || s_[pos_] == '}') return base::Failf("malformed JSON array");
        return base::Fail(syntax("after array element"));
      }
    }
    if (c == '{') {
      ++pos_;
      std::set<std::string, std::less<>> seen;
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return base::Ok();
      }
      for (;;) {
        skipSpace();
        if (pos_ >= s_.size() || s_[pos_] == ']') return base::Failf("malformed JSON object");
        if (s_[pos_] != '"') return base::Failf("JSON object key is not a string");
        ORV_ASSIGN_OR_RETURN(std::string key, string());
        const std::string norm = fold_ ? base::ToLower(key) : key;
        if (!seen.insert(norm).second) return base::Failf("duplicate JSON key {}", base::Quote(key));
        skipSpace();
        if (pos_ >= s_.size() || s_[pos_] != ':') return base::Fail(syntax("after object key"));
        ++pos_;
        ORV_RETURN_IF_ERROR(value(depth + 1));
        skipSpace();
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < s_.size() && s_[pos_] == '}') {
          ++pos_;
          return base::Ok();
        }
        if (pos_ >= s_.size() || s_[pos_] == ']') return base::Failf("malformed JSON object");
        return base::Fail(syntax("after object key:value pair"));
      }
    }
    if (c == ']' || c == '}' || c == ',' || c == ':') {
      return base::Failf("unexpected JSON delimiter {}", base::Quote(std::string_view(&c, 1)));
    }
    return scalar();
  }

  std::string_view s_;
  bool fold_;
  size_t pos_ = 0;
};

}  // namespace

base::Status codexRejectDuplicateJSONKeys(std::string_view bytes, bool foldCase) {
  return JSONGuard(bytes, foldCase).Run();
}

}  // namespace orv::cli
