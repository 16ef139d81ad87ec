// Log sinks: normalisation, the security check, the template language, and
// inside a real `orv serve` the sinks file with its credentials and the test
// deliveries to a fake HTTP server on loopback and to a file.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <thread>

#include "base/fs.h"
#include "config/paths.h"
#include "server/routes/audit_sinks.h"
#include "server/routes/no_file_override.h"
#include "testing/http_server.h"
#include "testing/serve.h"
#include "testing/testing.h"

namespace orv::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Parses the normalised text back so single fields can be probed; a refused sink (no value)
// becomes a null json, on which is_object() is false and contains() is false.
json norm(const std::string& text) {
  auto n = auditNormalizeSink(text);
  return n ? json::parse(*n) : json();
}

// The normaliser trims the id, copies it into a missing name, drops the unknown "x" and auth's
// "extra", and fills every default block.
TEST(LogSinkNormalisation, FillsDefaultsAndDropsWhatDoesNotBelong) {
  // The stored form: keys in order, nested objects sorted, defaults filled.
  auto text = auditNormalizeSink(R"({"type":"http-json","id":" s1 ","x":1,"endpoint":"http://127.0.0.1/",
      "auth":{"type":"bearer","token":"T","extra":"no"},"payload":{"template":null}})");
  ASSERT_TRUE(text);
  // Exact text, not parsed JSON, is compared, so the key order (id, name, type, enabled, auth,
  // batch, retry, filter, payload, then type-specific keys such as endpoint) and the sorted keys
  // inside auth ("token" before "type") are part of the check.
  EXPECT_EQ(*text,
            R"({"id":"s1","name":"s1","type":"http-json","enabled":true,"auth":{"token":"T","type":"bearer"},)"
            R"("batch":{"maxEvents":100,"maxBytes":1000000,"intervalMs":30000},)"
            R"("retry":{"maxAttempts":5,"baseMs":1000,"maxMs":60000},"filter":{},"payload":{"template":null},)"
            R"("endpoint":"http://127.0.0.1/"})");

  // Each case names one field by JSON pointer and the value normalisation must leave there.
  // Wrong-typed values fall back to defaults ("no" gives true, "50" gives 100). Numbers are
  // truncated (5.9 gives 5) and clamped (0 gives 1, 1e30 gives 10000, maxMs -1e30 gives 1000).
  // Filter lists keep only strings. An auth type must match exactly, so "Bearer" becomes none and
  // its token goes.
  const struct {
    const char* sink;
    // Uses JSON pointer syntax, so nested fields are written as "/batch/maxEvents".
    const char* pointer;
    json want;
  } cases[] = {
      {R"({"id":"a","type":"datadog","enabled":"no"})", "/enabled", true},
      {R"({"id":"a","type":"datadog","enabled":false})", "/enabled", false},
      {R"({"id":"a","type":"datadog","name":""})", "/name", ""},
      {R"({"id":"a","type":"datadog","batch":{"maxEvents":0}})", "/batch/maxEvents", 1},
      {R"({"id":"a","type":"datadog","batch":{"maxEvents":5.9}})", "/batch/maxEvents", 5},
      {R"({"id":"a","type":"datadog","batch":{"maxEvents":"50"}})", "/batch/maxEvents", 100},
      {R"({"id":"a","type":"datadog","batch":{"maxEvents":1e30}})", "/batch/maxEvents", 10000},
      {R"({"id":"a","type":"datadog","retry":{"maxMs":-1e30}})", "/retry/maxMs", 1000},
      {R"({"id":"a","type":"datadog","filter":{"tools":["Bash",3,null]}})", "/filter", json{{"tools", {"Bash"}}}},
      {R"({"id":"a","type":"datadog","filter":{"tools":"Bash","maxAgeSeconds":-4}})", "/filter",
       json{{"maxAgeSeconds", 0}}},
      {R"({"id":"a","type":"datadog","auth":{"type":"Bearer","token":"x"}})", "/auth", json{{"type", "none"}}},
      {R"({"id":"a","type":"datadog","auth":{"type":"basic","username":3}})", "/auth",
       json{{"type", "basic"}, {"username", ""}, {"password", ""}}},
      {R"({"id":"a","type":"file-jsonl","payload":{}})", "/payload/template/ts", "{{__ts_iso}}"},
      {R"({"id":"a","type":"file-jsonl","payload":7})", "/payload/template/tool", "{{tool}}"},
      {R"({"id":"a","type":"datadog","region":"","endpoint":5})", "/region", ""},
  };
  for (const auto& c : cases) {
    const json got = norm(c.sink);
    // A refused case must stop the test here, since at() with a pointer on a null value would
    // throw instead of failing cleanly.
    ASSERT_TRUE(got.is_object()) << c.sink;
    // at() throws when the pointer's path is missing, so a field that normalisation dropped fails
    // loudly instead of comparing against null.
    EXPECT_EQ(got.at(json::json_pointer(c.pointer)), c.want) << c.sink;
  }
  // A non-string endpoint is removed outright, while the region case above shows an empty string
  // region is kept.
  EXPECT_FALSE(norm(R"({"id":"a","type":"datadog","endpoint":5})").contains("endpoint"));
  // The file starter template fills ts and tool placeholders but carries no "id" entry.
  EXPECT_FALSE(norm(R"({"id":"a","type":"file-jsonl"})")["payload"]["template"].contains("id"));
  // Refused: non-object JSON, malformed text, an id of only spaces (empty once trimmed), a type in
  // the wrong case and a missing type.
  for (const char* refused : {"[]", "null", "{", R"({"id":"  ","type":"datadog"})", R"({"id":"a","type":"Datadog"})",
                              R"({"id":"a"})"}) {
    EXPECT_FALSE(auditNormalizeSink(refused)) << refused;
  }
}

// auditSinkSecurityError returns "" for an accepted destination and a message otherwise; file
// paths are judged against ORV_AUDIT_SINK_DIR, pointed here at a fresh temporary folder so the
// expected message can name it.
TEST(LogSinkSecurity, RefusesUnsafeDestinations) {
  testing::TempDir dir;
  testing::ScopedEnv sinkDir("ORV_AUDIT_SINK_DIR", dir.path());
  // The file refusal message embeds the sink folder's own path.
  const std::string inside = "file-jsonl path must be inside " + dir.path();
  // The outcomes show that user info before the host is stripped, the scheme is matched
  // case-insensitively, IPv6 brackets are removed and the host lower-cased (FE80::1 reported as
  // fe80::1), and file-jsonl ignores its endpoint. A path climbing out with .. or an absolute path
  // elsewhere is refused.
  const struct {
    const char* type;
    const char* endpoint;
    const char* path;
    std::string want;
  } cases[] = {
      {"http-json", "http://u@169.254.1.2:80/x", "", "endpoint host '169.254.1.2' is blocked (link-local / cloud-metadata)"},
      {"http-json", "ftp://example.com/", "", "endpoint must be http(s), got 'ftp:'"},
      {"http-json", "HTTPS://Example.com/x", "", ""},
      {"http-json", "example.com/x", "", "invalid endpoint URL: example.com/x"},
      {"http-json", "", "", "sink endpoint required"},
      {"splunk-hec", "http://[fe80::1%25eth0]:8088/", "", "endpoint host 'fe80::1%25eth0' is blocked (link-local / cloud-metadata)"},
      {"splunk-hec", "http://[FE80::1]:8088/", "", "endpoint host 'fe80::1' is blocked (link-local / cloud-metadata)"},
      {"http-json", "http://metadata.google.internal/x", "", "endpoint host 'metadata.google.internal' is blocked (link-local / cloud-metadata)"},
      {"http-json", "http://[fd00:ec2::254]/", "", "endpoint host 'fd00:ec2::254' is blocked (link-local / cloud-metadata)"},
      {"http-json", "http://127.0.0.1:9/x", "", ""},
      {"http-json", "http://169.254.1/x", "", ""},  // not four parts: left to the connect-time check
      {"datadog", "", "", ""},
      {"file-jsonl", "ftp://ignored", "logs/a.jsonl", ""},
      {"file-jsonl", "", "../a.jsonl", inside},
      {"file-jsonl", "", "", "file-jsonl sink missing path"},
      {"file-jsonl", "", "/etc/a.jsonl", inside},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auditSinkSecurityError(c.type, c.endpoint, c.path), c.want) << c.type << " " << c.endpoint << c.path;
  }
  // An invalid 100-character endpoint is quoted only up to its first 80 characters.
  EXPECT_EQ(auditSinkSecurityError("http-json", std::string(100, 'x'), ""), "invalid endpoint URL: " + std::string(80, 'x'));
  // A relative path resolves under the sink folder, an absolute path already inside it is kept,
  // and "." resolves to the folder itself with no trailing slash.
  EXPECT_EQ(auditResolveSinkFilePath("logs/a.jsonl").first, dir.path() + "/logs/a.jsonl");
  EXPECT_EQ(auditResolveSinkFilePath(dir.path() + "/b.jsonl").first, dir.path() + "/b.jsonl");
  EXPECT_EQ(auditResolveSinkFilePath(".").first, dir.path());

  // At connect time the address itself is checked, whatever form named it.
  for (const char* a : {"169.254.169.254", "::ffff:169.254.169.254", "fe80::1", "febf::1", "fd00:ec2::254"}) {
    // Blocked: IPv4 link-local, its IPv4-mapped IPv6 form, and both ends of the fe80::/10
    // link-local range (fe80 and febf).
    EXPECT_EQ(auditBlockedAddressError(a), std::string("endpoint host '") + a + "' is blocked (link-local / cloud-metadata)")
        << a;
  }
  // Loopback and private addresses pass, including the mapped form; fec0::1 lies just past the
  // fe80::/10 range and passes too.
  for (const char* a : {"127.0.0.1", "10.0.0.1", "::1", "fec0::1", "::ffff:10.0.0.1"}) {
    EXPECT_EQ(auditBlockedAddressError(a), "") << a;
  }
}

// A template that is exactly one placeholder yields the field's own JSON type (number, null,
// string). Text around placeholders yields a string in which a missing value renders empty.
TEST(LogSinkTemplates, RenderPlaceholdersByTheirType) {
  auditEvent ev;
  ev.id = "e1";
  ev.tool = "Bash";
  ev.decision = "allow";
  // Seconds; the synthetic context derives __ts_iso with milliseconds and __ts_ms as a string of
  // seconds times 1000, so 1700000000 gives "1700000000000".
  ev.timestamp = 1700000000;
  ev.durationNS = 1234567;
  // The input is held as JSON text and renders as that string, not as a nested object.
  ev.input = R"({"command":"ls"})";
  // Round-trips through base::json::Write so the result can be compared as nlohmann json.
  const json synthetic = json::parse(base::json::Write(auditSyntheticContext("s1", ev)));
  EXPECT_EQ(synthetic["__ts_iso"], "2023-11-14T22:13:20.000Z");
  EXPECT_EQ(synthetic["__ts_ms"], "1700000000000");
  EXPECT_EQ(synthetic["__sink_id"], "s1");

  const auto render = [&](const char* text) {
    return json::parse(base::json::Write(auditRenderString(text, auditSyntheticContext("s1", ev), ev)));
  };
  // Placeholder syntax is strict: spaces inside the braces, empty braces, an unclosed pair and a
  // third opening brace all leave the text untouched. An unknown name renders empty. rule_id alone
  // gives null because the event has none, and inside text it adds nothing.
  const struct {
    const char* text;
    json want;
  } cases[] = {
      {"{{timestamp}}", 1700000000},
      {"t={{timestamp}}", "t=1700000000"},
      {"{{rule_id}}", nullptr},
      {"rule {{rule_id}}", "rule "},
      {"a{{nope}}b", "ab"},
      {"{{ tool }}", "{{ tool }}"},
      {"{{}}", "{{}}"},
      {"x {{ y", "x {{ y"},
      {"{{{tool}}", "{{{tool}}"},
      {"{{input}}", R"({"command":"ls"})"},
      {"{{tool}} \u2192 {{decision}}", "Bash \u2192 allow"},
      {"{{__sink_id}}:{{duration_ns}}", "s1:1234567"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.text), c.want) << c.text;

  // A starter template, with extra entries under the rendered ones.
  const json sink = norm(R"({"id":"s1","type":"http-json","payload":{"extra":{"env":"prod","source":"x"}}})");
  // auditRenderPayload takes base::json's parsed type, so the nlohmann value is passed across as
  // text.
  auto parsed = base::json::Parse(sink.dump());
  ASSERT_TRUE(parsed);
  const json out = json::parse(base::json::Write(auditRenderPayload(*parsed, ev)));
  EXPECT_EQ(out["env"], "prod");
  // On a clash, the starter's rendered "source" wins over the extra entry "x".
  EXPECT_EQ(out["source"], "orv");
  // The starter nests the event fields under "event", keeping their types.
  EXPECT_EQ(out["event"]["duration_ns"], 1234567);
  EXPECT_TRUE(out["event"]["rule_id"].is_null());
  EXPECT_EQ(out["event"]["input"], R"({"command":"ls"})");
  // An explicit null template renders an empty object instead of falling back to the starter.
  auto nullTemplate = base::json::Parse(norm(R"({"id":"s","type":"http-json","payload":{"template":null}})").dump());
  EXPECT_EQ(base::json::Write(auditRenderPayload(*nullTemplate, ev)), "{}");
}

// ---- routes ----

struct Reply {
  int status = 0;
  // Parsed without exceptions, so a body that is not JSON becomes a discarded value instead of
  // aborting the test.
  json body;
  // Kept as text for failure messages and for searching the reply for leaked secrets.
  std::string raw;
};

// One server process is shared by every test in the suite, started once with ORV_AUDIT_SINK_DIR
// under its test home; each test then starts from no sinks file.
class LogSinksServeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Raw pointers live for the whole suite; serve_ is deleted before home_, which it was started
    // against.
    home_ = new testing::TestHome();
    sinkDir_ = home_->path() + "/sinks";
    testing::ServeOptions opts;
    opts.env = {"ORV_AUDIT_SINK_DIR=" + sinkDir_};
    // release() hands ownership to the static pointer, freed in TearDownTestSuite.
    serve_ = testing::StartServe(*home_, opts).release();
  }
  static void TearDownTestSuite() {
    delete serve_;
    delete home_;
  }
  void SetUp() override {
    // If the server never came up, every test fails here and shows its stderr.
    ASSERT_TRUE(serve_->ready()) << serve_->Err();
    // Removing the file before each test keeps sinks saved by one test from showing up in another.
    ASSERT_TRUE(base::RemoveFile(sinksFile()));
  }
  static std::string sinksFile() { return serve_->dataHome() + "/log-sinks.json"; }

  // The 40 s timeout is above the 30 s delivery limit, so a slow test delivery shows up as the
  // route's own answer, not as a client timeout.
  static Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto res = serve_->Do({.method = method, .url = serve_->url() + path, .body = body, .timeout = 40s});
    Reply r;
    // A transport failure is recorded as a non-fatal failure and returns status 0, so the caller's
    // own checks still report.
    if (!res) {
      ADD_FAILURE() << path << ": " << res.error().message();
      return r;
    }
    r.status = res->status;
    r.raw = res->body;
    r.body = json::parse(res->body, nullptr, false);
    return r;
  }
  static Reply save(const json& sink) { return call("POST", "/api/json/audit-sinks", sink.dump()); }
  static Reply test(const json& sink) { return call("POST", "/api/json/audit-sinks/test", sink.dump()); }
  // Reads the file directly, bypassing the server, to see what is on disk, secrets included; with
  // no file it returns null.
  static json stored() {
    auto text = base::ReadFile(sinksFile());
    return text ? json::parse(*text, nullptr, false) : json();
  }

  inline static testing::TestHome* home_ = nullptr;
  inline static testing::ServeProcess* serve_ = nullptr;
  inline static std::string sinkDir_;
};

// Refused saves answer 400 and leave no file behind. An unknown type, or an endpoint of null, gets
// the generic invalid message; destination errors carry the same text as the unit-level security
// check.
TEST_F(LogSinksServeTest, SaveRefusesUnsafeDestinations) {
  const struct {
    json sink;
    std::string error;
  } cases[] = {
      {{{"id", "a"}, {"type", "http-json"}, {"endpoint", "http://u@169.254.1.2:80/x"}},
       "endpoint host '169.254.1.2' is blocked (link-local / cloud-metadata)"},
      {{{"id", "a"}, {"type", "http-json"}, {"endpoint", "ftp://example.com/"}}, "endpoint must be http(s), got 'ftp:'"},
      {{{"id", "a"}, {"type", "file-jsonl"}, {"path", "../a.jsonl"}}, "file-jsonl path must be inside " + sinkDir_},
      {{{"id", "a"}, {"type", "syslog"}}, "Invalid sink: missing id, name, or unknown type"},
      {{{"id", "a"}, {"type", "datadog"}, {"endpoint", nullptr}}, "Invalid sink: missing id, name, or unknown type"},
  };
  for (const auto& c : cases) {
    Reply r = save(c.sink);
    EXPECT_EQ(r.status, 400) << c.sink;
    EXPECT_EQ(r.body["error"], c.error) << c.sink;
  }
  // An empty body is not JSON; valid JSON that is not an object gets "Invalid sink" from the test
  // route.
  EXPECT_EQ(call("POST", "/api/json/audit-sinks", "").body["error"], "Invalid JSON");
  EXPECT_EQ(call("POST", "/api/json/audit-sinks/test", "[]").body["error"], "Invalid sink");
  EXPECT_FALSE(base::PathExists(sinksFile()));
}

TEST_F(LogSinksServeTest, SecretsStayInTheFileAndFollowOnlyTheirEndpoint) {
  const json sink = {{"id", " s1 "}, {"type", "splunk-hec"}, {"endpoint", "http://127.0.0.1:9/hec"},
                     {"auth", {{"type", "bearer"}, {"token", "T"}}}};
  Reply saved = save(sink);
  ASSERT_EQ(saved.status, 200) << saved.raw;
  // The id comes back trimmed.
  EXPECT_EQ(saved.body["sinks"][0]["id"], "s1");
  // The answer keeps the auth key but blanks the token.
  EXPECT_EQ(saved.body["sinks"][0]["auth"], (json{{"token", ""}, {"type", "bearer"}}));
  // Searching the raw text for the quoted token proves it appears nowhere in the answer.
  EXPECT_EQ(saved.raw.find("\"T\""), std::string::npos);
  EXPECT_EQ(stored()["sinks"][0]["auth"]["token"], "T");
  // The sinks file holding the token is owner-only.
  EXPECT_EQ(base::StatPath(sinksFile()).mode & 0777, 0600u);

  Reply listed = call("GET", "/api/json/audit-sinks");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body["sinkTypes"], (json{"http-json", "splunk-hec", "datadog", "file-jsonl"}));
  // Each sink has a status row, zero or null before any delivery.
  EXPECT_EQ(listed.body["status"][0],
            (json{{"sink_id", "s1"}, {"last_rowid", 0}, {"last_sent_at", 0}, {"last_status", nullptr},
                  {"last_error", nullptr}, {"dropped_count", 0}}));
  EXPECT_TRUE(listed.body["starterTemplates"].contains("datadog"));
  const json back = listed.body["sinks"][0];
  EXPECT_EQ(back["auth"]["token"], "");

  // Sent back as listed: the stored token stays.
  ASSERT_EQ(save(back).status, 200);
  // The blank token sent back is not stored, because the endpoint is unchanged.
  EXPECT_EQ(stored()["sinks"][0]["auth"]["token"], "T");
  // Sent back pointing elsewhere: the empty token is what gets stored.
  json moved = back;
  moved["endpoint"] = "http://127.0.0.1:10/hec";
  ASSERT_EQ(save(moved).status, 200);
  // With the endpoint changed, the blank token sent is what is stored.
  EXPECT_EQ(stored()["sinks"][0]["auth"]["token"], "");
  // The same id replaces the entry instead of appending.
  EXPECT_EQ(stored()["sinks"].size(), 1u);

  // Replace in place, append, delete.
  ASSERT_EQ(save({{"id", "s2"}, {"type", "datadog"}}).status, 200);
  // Replacing s1 keeps it at its original position, ahead of s2.
  ASSERT_EQ(save({{"id", "s1"}, {"type", "datadog"}, {"name", "first"}}).status, 200);
  EXPECT_EQ(stored()["sinks"][0]["name"], "first");
  EXPECT_EQ(call("DELETE", "/api/json/audit-sinks").body["error"], "missing id");
  // Of the two id parameters, only s1 is removed and s2 remains.
  Reply del = call("DELETE", "/api/json/audit-sinks?id=s1&id=s2");
  EXPECT_EQ(del.body["sinks"].size(), 1u);
  EXPECT_EQ(del.body["sinks"][0]["id"], "s2");
}

// An unparsable file lists as an empty array. The next save moves it aside to ".bad" with its
// contents intact and writes a fresh file with version 1.
TEST_F(LogSinksServeTest, BrokenFileListsEmptyAndIsSetAside) {
  ASSERT_TRUE(base::WriteFile(sinksFile(), "{not json"));
  EXPECT_EQ(call("GET", "/api/json/audit-sinks").body["sinks"], json::array());
  ASSERT_EQ(save({{"id", "a"}, {"type", "datadog"}}).status, 200);
  auto aside = base::ReadFile(sinksFile() + ".bad");
  ASSERT_TRUE(aside);
  EXPECT_EQ(*aside, "{not json");
  EXPECT_EQ(stored()["version"], 1);
}

// A sinks file that exists but cannot be read (left root-owned by a run
// under sudo) lists as no sinks; a save over it would drop every sink it
// holds, so the save fails and the file stays.
TEST(LogSinksFile, AFileThatCannotBeReadIsNeverReplaced) {
  testing::TestHome home;
  const std::string path = config::Path(kAuditSinksFile);
  const std::string text = R"({"version":1,"sinks":[{"id":"kept","type":"datadog"}]})";
  ASSERT_TRUE(base::MkdirAll(config::Dir()));
  // Mode 0 makes the file unreadable once the override is dropped below.
  ASSERT_TRUE(base::WriteFile(path, text, 0));
  {
    testutil::NoFileOverride unprivileged;
    if (!unprivileged.active()) GTEST_SKIP() << "cannot give up the file-permission override";
    // Reading fails, so the load gives no sinks.
    EXPECT_TRUE(auditLoadSinksFile().empty());
    EXPECT_FALSE(auditSaveSinksFile({*auditNormalizeSink(R"({"id":"new","type":"datadog"})")}));
  }
  // Gives the file a readable mode again before its contents are checked.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(base::ReadFile(path).value_or(""), text);
  // An unreadable file is not treated as broken, so nothing is moved aside.
  EXPECT_FALSE(base::PathExists(path + ".bad"));
}

// A write cut short (the disk full) leaves the file as it was: half a line
// left behind would swallow the next line appended, and readers of the
// file would lose both.
TEST(LogSinkFileDelivery, AWriteCutShortLeavesNoHalfLine) {
  testing::TestHome home;
  const std::string dir = home.path() + "/sinks";
  testing::ScopedEnv sinkDir("ORV_AUDIT_SINK_DIR", dir);
  ASSERT_TRUE(base::MkdirAll(dir));
  // 101 bytes of earlier content that must survive.
  const std::string earlier = std::string(100, 'x') + "\n";
  ASSERT_TRUE(base::WriteFile(dir + "/a.jsonl", earlier));
  auditDecodedSink d;
  d.id = "f";
  d.type = "file-jsonl";
  d.path = "a.jsonl";
  base::json::OrderedJson event = base::json::OrderedJson::object();
  // The line comes to 4013 bytes: 10 for {"input":", 4000, 2 for "}, and the newline.
  event["input"] = std::string(4000, 'y');

  // A file-size limit stands in for the full disk: the write stops part-way.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Lets the file grow by 1000 bytes, less than the 4013-byte line, so the append stops part-way.
  const struct rlimit low = {earlier.size() + 1000, saved.rlim_max};
  // With SIGXFSZ ignored, going past the limit makes the write fail with EFBIG instead of killing
  // the test process.
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  const auditOutcome cut = auditDispatchBatch(nullptr, base::json::OrderedJson::object(), {event}, d);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);

  EXPECT_FALSE(cut.ok);
  // "File too large" is the system's message for EFBIG, passed through in the outcome.
  EXPECT_NE(cut.error.find("File too large"), std::string::npos) << cut.error;
  EXPECT_EQ(base::ReadFile(dir + "/a.jsonl").value_or(""), earlier);
  // The same batch succeeds once the limit is lifted, appending compact JSON and a newline after
  // the earlier content.
  const auditOutcome whole = auditDispatchBatch(nullptr, base::json::OrderedJson::object(), {event}, d);
  EXPECT_TRUE(whole.ok) << whole.error;
  EXPECT_EQ(base::ReadFile(dir + "/a.jsonl").value_or(""),
            earlier + R"({"input":")" + std::string(4000, 'y') + "\"}\n");
}

TEST_F(LogSinksServeTest, TestDeliveryToAFakeServer) {
  // Three paths: a redirect, to check it is not followed; a 500 with a 600-byte body, to check
  // truncation; and success for anything else.
  testing::LocalHttpServer hec([](const testing::HttpExchange& ex) {
    if (ex.target == "/moved") return testing::HttpReply{.status = 301, .headers = {{"Location", "http://x.example/new"}}};
    if (ex.target == "/broken") return testing::HttpReply{.status = 500, .body = std::string(600, 'e')};
    return testing::HttpReply{.status = 200, .body = R"({"text":"Success"})"};
  });
  // The stored token is used for a test of the same sink sent back with its
  // emptied secret.
  ASSERT_EQ(save({{"id", "hec"}, {"type", "splunk-hec"}, {"endpoint", hec.url() + "/services/collector"},
                  {"auth", {{"type", "bearer"}, {"token", "T"}}}})
                .status,
            200);
  // Same id and endpoint as the saved sink, so the empty token is replaced by the stored "T".
  Reply r = test({{"id", "hec"}, {"type", "splunk-hec"}, {"endpoint", hec.url() + "/services/collector"},
                  {"auth", {{"type", "bearer"}, {"token", ""}}}});
  ASSERT_EQ(r.status, 200) << r.raw;
  // On success the result carries only ok and status.
  EXPECT_EQ(r.body["result"], (json{{"ok", true}, {"status", 200}})) << r.raw;
  EXPECT_TRUE(r.body["rendered"]["time"].is_string());
  auto seen = hec.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The fake server's header names are lower-case; this sink type sends bearer auth under its own
  // scheme word.
  EXPECT_EQ(seen[0].headers["authorization"], "Splunk T");
  EXPECT_EQ(seen[0].headers["user-agent"], "brindlecot-orv-forwarder");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  const json body = json::parse(seen[0].body);
  // The sample event has the session id "test-session", and the starter template leaves out the
  // event id.
  EXPECT_EQ(body["event"]["session_id"], "test-session");
  EXPECT_FALSE(body["event"].contains("id"));

  // The stored token does not follow a test aimed elsewhere.
  r = test({{"id", "hec"}, {"type", "splunk-hec"}, {"endpoint", hec.url() + "/other"},
            {"auth", {{"type", "bearer"}, {"token", ""}}}});
  EXPECT_EQ(r.body["result"]["ok"], true);
  // A different endpoint gets the blank token, not the stored one.
  EXPECT_NE(hec.requests().back().headers["authorization"], "Splunk T");

  r = test({{"id", "m"}, {"type", "http-json"}, {"endpoint", hec.url() + "/moved"}});
  // The 301 is reported with its status and target and is not followed.
  EXPECT_EQ(r.body["result"], (json{{"ok", false}, {"status", 301},
                                    {"error", "refusing to follow redirect to 'http://x.example/new'"}}));
  r = test({{"id", "b"}, {"type", "http-json"}, {"endpoint", hec.url() + "/broken"},
            {"auth", {{"type", "header"}, {"name", "X-Key"}, {"value", "v"}}}});
  EXPECT_EQ(r.body["result"]["status"], 500);
  // The error quotes at most the first 512 of the 600 body bytes.
  EXPECT_EQ(r.body["result"]["error"], "HTTP 500: " + std::string(512, 'e'));
  EXPECT_EQ(hec.requests().back().headers["x-key"], "v");

  r = test({{"id", "d"}, {"type", "datadog"}, {"auth", {{"type", "bearer"}, {"token", "k"}}}});
  // The endpoint is only required at delivery time, which fails with status 0; the rendered sample
  // is still returned.
  EXPECT_EQ(r.body["result"], (json{{"ok", false}, {"status", 0}, {"error", "sink missing endpoint"}}));
  EXPECT_EQ(r.body["rendered"]["message"], "Bash \u2192 allow");
}

TEST_F(LogSinksServeTest, DeliveriesCheckTheAddressTheyConnectTo) {
  // Numeric forms the text check cannot read as link-local still reach
  // 169.254.169.254: the connection is refused before it is made.
  for (const char* endpoint : {"http://2852039166/latest", "http://[::ffff:169.254.169.254]/latest",
                               "http://0xa9fea9fe/latest"}) {
    Reply r = test({{"id", "x"}, {"type", "http-json"}, {"endpoint", endpoint}});
    // The route itself succeeds; the failed delivery is reported inside "result".
    ASSERT_EQ(r.status, 200) << endpoint << r.raw;
    EXPECT_EQ(r.body["result"]["ok"], false) << endpoint;
    // Status 0: no HTTP exchange took place.
    EXPECT_EQ(r.body["result"]["status"], 0);
    const std::string error = r.body["result"]["error"];
    // Only the prefix and suffix are checked, so the host's wording in the message is not fixed.
    EXPECT_TRUE(error.starts_with("endpoint host '") && error.ends_with("' is blocked (link-local / cloud-metadata)"))
        << endpoint << ": " << error;
  }
}

TEST_F(LogSinksServeTest, FileTestAppendsOneLineInsideTheSinkFolder) {
  // A relative path under the sink folder; the file and its logs folder need not exist beforehand.
  Reply r = test({{"id", "f"}, {"type", "file-jsonl"}, {"path", "logs/out.jsonl"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  // A file delivery also reports status 200, compared as dumped text so the key order is fixed.
  EXPECT_EQ(r.body["result"].dump(), R"({"ok":true,"status":200})");
  auto text = base::ReadFile(sinkDir_ + "/logs/out.jsonl");
  ASSERT_TRUE(text);
  ASSERT_EQ(std::count(text->begin(), text->end(), '\n'), 1);
  EXPECT_TRUE(text->ends_with("\n"));
  // The whole file parses as one JSON value, confirming the single line is complete.
  const json line = json::parse(*text);
  EXPECT_EQ(line["tool"], "Bash");
  EXPECT_EQ(line["duration_ns"], 1234567);

  // A link inside the folder that leads out of it is refused.
  testing::TempDir outside;
  // Makes sure the folder exists before links are placed in it.
  ASSERT_TRUE(base::MkdirAll(sinkDir_));
  std::filesystem::create_directory_symlink(outside.path(), sinkDir_ + "/escape");
  r = test({{"id", "f"}, {"type", "file-jsonl"}, {"path", "escape/out.jsonl"}});
  // The path is checked after following links, giving the same message as the textual check.
  EXPECT_EQ(r.body["result"], (json{{"ok", false}, {"status", 0},
                                    {"error", "file-jsonl path must be inside " + sinkDir_}}));
  EXPECT_FALSE(base::PathExists(outside.path() + "/out.jsonl"));
  // A file link to a target that does not exist outside the folder; the delivery must not create
  // it.
  std::filesystem::create_symlink(outside.path() + "/target.jsonl", sinkDir_ + "/link.jsonl");
  r = test({{"id", "f"}, {"type", "file-jsonl"}, {"path", "link.jsonl"}});
  EXPECT_EQ(r.body["result"]["ok"], false);
  EXPECT_FALSE(base::PathExists(outside.path() + "/target.jsonl"));
  // A FIFO in the file's place fails at once instead of holding the
  // handler until something reads it.
  ASSERT_EQ(::mkfifo((sinkDir_ + "/fifo.jsonl").c_str(), 0600), 0);
  r = test({{"id", "f"}, {"type", "file-jsonl"}, {"path", "fifo.jsonl"}});
  // The error names the resolved full path.
  EXPECT_EQ(r.body["result"], (json{{"ok", false}, {"status", 0},
                                    {"error", sinkDir_ + "/fifo.jsonl: not a regular file"}}))
      << r.raw;
}

// A peer that reads the request and then says nothing: the test route's
// delivery must end when the dashboard's own client goes away, not after
// the 30 s delivery limit.
TEST_F(LogSinksServeTest, DeliveryEndsWhenTheAskingClientGoesAway) {
  // Listening on loopback with port 0, so the kernel picks a free port, read back through
  // getsockname.
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  const std::string body = json{{"id", "h"}, {"type", "http-json"},
                                {"endpoint", "http://127.0.0.1:" + std::to_string(port) + "/"}}
                               .dump();
  // The request is written by hand rather than through serve_->Do, so the test decides when the
  // client connection closes; it carries the server's token header.
  const std::string request = "POST /api/json/audit-sinks/test HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(serve_->port()) + "\r\nX-Brindlecot-Token: " + serve_->token() +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  const int cfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in srv{};
  srv.sin_family = AF_INET;
  srv.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  srv.sin_port = htons(static_cast<uint16_t>(serve_->port()));
  ASSERT_EQ(::connect(cfd, reinterpret_cast<sockaddr*>(&srv), sizeof srv), 0);
  ASSERT_EQ(::write(cfd, request.data(), request.size()), static_cast<ssize_t>(request.size()));

  pollfd p{lfd, POLLIN, 0};
  // Waits up to 10 s for the server's delivery to connect to the silent listener.
  ASSERT_EQ(::poll(&p, 1, 10'000), 1) << "the delivery never connected";
  const int peer = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  char buf[4096];
  // Reads the delivery's request and never answers it.
  ASSERT_GT(::read(peer, buf, sizeof buf), 0);

  ::close(cfd);  // the page goes away
  const auto start = std::chrono::steady_clock::now();
  pollfd q{peer, POLLIN, 0};
  bool closed = false;
  // Polls in 200 ms steps for up to 10 s; read returning 0 (orderly close) or -1 (reset) means the
  // server dropped the delivery.
  while (!closed && std::chrono::steady_clock::now() - start < 10s) {
    if (::poll(&q, 1, 200) == 1) closed = ::read(peer, buf, sizeof buf) <= 0;
  }
  EXPECT_TRUE(closed);
  // Well under the 30 s delivery limit, so only the client's departure can have ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ::close(peer);
  ::close(lfd);
}

}  // namespace
}  // namespace orv::server
