// The driver every fuzz target links with. Three ways to run a target:
//
//   orv_fuzz_<t> FILE|DIR...      replays each file (a folder's files in name
//                                 order): the regression run of the corpus,
//                                 and the form AFL++ runs with "@@"
//   orv_fuzz_<t>                  one input from standard input
//   orv_fuzz_<t> --mutate SECONDS CORPUS [CRASHES] [--dict FILE]
//                                 a plain mutation loop without coverage
//                                 feedback: random edits and splices of the
//                                 corpus and dictionary tokens, for SECONDS;
//                                 an input that crashes, aborts or runs past
//                                 kHangSeconds is written to CRASHES first
//
// The dictionary is AFL's format (name="value" lines, \xNN escapes), so one
// file serves both fuzzers.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz.h"

namespace {

namespace fs = std::filesystem;

constexpr unsigned kHangSeconds = 10;
constexpr size_t kMaxInputBytes = size_t{1} << 20;

// What the signal handlers write out: the input being run and where.
const char* g_current = nullptr;
size_t g_current_size = 0;
char g_crash_path[4096] = {0};

void writeCurrent(const char* path) {
  if (path[0] == '\0' || g_current == nullptr) return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  size_t done = 0;
  while (done < g_current_size) {
    const ssize_t n = ::write(fd, g_current + done, g_current_size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

void onFatal(int sig) {
  writeCurrent(g_crash_path);
  const char msg[] = "fuzz: input saved after a fatal signal\n";
  (void)!::write(STDERR_FILENO, msg, sizeof msg - 1);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void installHandlers() {
  // A stack overflow is one of the faults looked for: its handler needs a
  // stack of its own.
  static std::vector<char> alt(1 << 16);
  stack_t ss{};
  ss.ss_sp = alt.data();
  ss.ss_size = alt.size();
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa{};
  sa.sa_handler = onFatal;
  sa.sa_flags = SA_ONSTACK;
  for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL, SIGALRM}) ::sigaction(sig, &sa, nullptr);
}

bool readFile(const fs::path& p, std::string* out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

std::vector<fs::path> filesOf(const std::vector<std::string>& args) {
  std::vector<fs::path> files;
  for (const std::string& a : args) {
    std::error_code ec;
    if (fs::is_directory(a, ec)) {
      std::vector<fs::path> inside;
      for (const auto& e : fs::directory_iterator(a, ec)) {
        if (e.is_regular_file()) inside.push_back(e.path());
      }
      std::sort(inside.begin(), inside.end());
      files.insert(files.end(), inside.begin(), inside.end());
    } else {
      files.emplace_back(a);
    }
  }
  return files;
}

void runOne(const std::string& input) {
  g_current = input.data();
  g_current_size = input.size();
  orv::fuzz::FuzzOne(input);
  g_current = nullptr;
}

int replay(const std::vector<std::string>& args) {
  int n = 0;
  for (const fs::path& p : filesOf(args)) {
    std::string input;
    if (!readFile(p, &input)) {
      std::fprintf(stderr, "fuzz: cannot read %s\n", p.c_str());
      return 1;
    }
    runOne(input);
    ++n;
  }
  std::fprintf(stderr, "fuzz: replayed %d input(s)\n", n);
  return 0;
}

// AFL's dictionary lines: name="value" (or "value"), with \\, \" and \xNN.
std::vector<std::string> readDictionary(const std::string& path) {
  std::vector<std::string> tokens;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t open = line.find('"');
    const size_t close = line.rfind('"');
    if (line.empty() || line[0] == '#' || open == std::string::npos || close <= open) continue;
    std::string tok;
    for (size_t i = open + 1; i < close; ++i) {
      if (line[i] != '\\' || i + 1 >= close) {
        tok.push_back(line[i]);
      } else if (line[i + 1] == 'x' && i + 3 < close) {
        tok.push_back(static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16)));
        i += 3;
      } else {
        tok.push_back(line[++i]);
      }
    }
    tokens.push_back(std::move(tok));
  }
  return tokens;
}

class Mutator {
 public:
  Mutator(std::vector<std::string> corpus, std::vector<std::string> dict)
      : corpus_(std::move(corpus)), dict_(std::move(dict)), rng_(std::random_device{}()) {
    if (corpus_.empty()) corpus_.emplace_back();
  }

  std::string Next() {
    std::string s = corpus_[pick(corpus_.size())];
    const int edits = 1 + static_cast<int>(pick(8));
    for (int i = 0; i < edits; ++i) edit(s);
    if (s.size() > kMaxInputBytes) s.resize(kMaxInputBytes);
    return s;
  }

 private:
  size_t pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  void edit(std::string& s) {
    const size_t at = pick(s.size() + 1);
    switch (pick(9)) {
      case 0:  // flip a bit
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
        break;
      case 1:  // an interesting byte
        if (!s.empty()) {
          static const char kBytes[] = {'\0', '\n', '\r', '"', '\\', '{', '}', '[', ']', '(',
                                        ')',  '.',  '=',  '#', ' ',  ',', '\'', '\x7f', '\xff'};
          s[pick(s.size())] = kBytes[pick(sizeof kBytes)];
        }
        break;
      case 2:  // random bytes
        for (size_t n = 1 + pick(4); n > 0; --n) s.insert(s.begin() + at, static_cast<char>(pick(256)));
        break;
      case 3:  // cut a range
        if (!s.empty()) s.erase(at == s.size() ? s.size() - 1 : at, 1 + pick(16));
        break;
      case 4:  // repeat a range, sometimes many times
        if (!s.empty()) {
          const size_t from = pick(s.size());
          const std::string piece = s.substr(from, 1 + pick(32));
          const size_t times = pick(4) == 0 ? 1 + pick(2000) : 1 + pick(4);
          std::string rep;
          for (size_t k = 0; k < times && rep.size() < kMaxInputBytes / 2; ++k) rep += piece;
          s.insert(at, rep);
        }
        break;
      case 5:
      case 6:  // a dictionary token
        if (!dict_.empty()) s.insert(at, dict_[pick(dict_.size())]);
        break;
      case 7: {  // splice in part of another input
        const std::string& other = corpus_[pick(corpus_.size())];
        if (!other.empty()) {
          const size_t from = pick(other.size());
          s.insert(at, other.substr(from, 1 + pick(other.size() - from)));
        }
        break;
      }
      default:  // truncate
        if (!s.empty()) s.resize(pick(s.size()));
        break;
    }
  }

  std::vector<std::string> corpus_;
  std::vector<std::string> dict_;
  std::mt19937_64 rng_;
};

int mutate(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: --mutate SECONDS CORPUS [CRASHES] [--dict FILE]\n");
    return 1;
  }
  const long seconds = std::stol(args[0]);
  std::string crashes = "fuzz-crashes";
  std::string dict_path;
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--dict" && i + 1 < args.size()) {
      dict_path = args[++i];
    } else {
      crashes = args[i];
    }
  }
  std::vector<std::string> corpus;
  for (const fs::path& p : filesOf({args[1]})) {
    std::string s;
    if (readFile(p, &s)) corpus.push_back(std::move(s));
  }
  std::error_code ec;
  fs::create_directories(crashes, ec);
  std::snprintf(g_crash_path, sizeof g_crash_path, "%s/crash-%d", crashes.c_str(),
                static_cast<int>(::getpid()));
  installHandlers();

  Mutator m(std::move(corpus), dict_path.empty() ? std::vector<std::string>{} : readDictionary(dict_path));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    const std::string input = m.Next();
    ::alarm(kHangSeconds);
    runOne(input);
    ::alarm(0);
    if (++runs % 100000 == 0) std::fprintf(stderr, "fuzz: %llu runs\n", static_cast<unsigned long long>(runs));
  }
  std::fprintf(stderr, "fuzz: %llu runs in %ld s, no fault\n", static_cast<unsigned long long>(runs), seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  orv::fuzz::FuzzInit();
  if (!args.empty() && args[0] == "--mutate") return mutate({args.begin() + 1, args.end()});
  if (!args.empty()) return replay(args);
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  runOne(input);
  return 0;
}
