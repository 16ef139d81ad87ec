// The single-page app's pieces: the token in the page, the terms gate, the
// embedded bundle and the media types of its files.
#include "server/spa.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace orv::server {
namespace {

// The expected pages show the tag going in right before the first "</head>", indented four spaces
// and followed by a line feed and two spaces. With no head at all, the tag and a line feed go in
// front of the page. A page already holding an orv-csrf meta, or an empty token, comes back
// unchanged. In the escaping case, the quote, angle brackets, ampersand and apostrophe each reach
// the attribute as an entity.
TEST(InjectCSRFMeta, PutsTheEscapedTokenBeforeTheHeadEnds) {
  struct Case {
    const char* name;
    std::string page, token, want;
  } cases[] = {
      {"before </head>", "<html><head><title>x</title></head><body></body></html>", "t1",
       "<html><head><title>x</title>    <meta name=\"orv-csrf\" content=\"t1\">\n  </head><body></body></html>"},
      {"only the first </head>", "<head></head></head>", "t",
       "<head>    <meta name=\"orv-csrf\" content=\"t\">\n  </head></head>"},
      {"no head: in front", "<p>hi</p>", "t", "<meta name=\"orv-csrf\" content=\"t\">\n<p>hi</p>"},
      {"escaped", "</head>", "a\"b<c>&'d",
       "    <meta name=\"orv-csrf\" content=\"a&#34;b&lt;c&gt;&amp;&#39;d\">\n  </head>"},
      {"already there", "<meta name=\"orv-csrf\" content=\"old\"></head>", "t",
       "<meta name=\"orv-csrf\" content=\"old\"></head>"},
      {"no token", "<head></head>", "", "<head></head>"},
  };
  for (const auto& c : cases) {
    // All cases share one assertion, so streaming the case name into the failure message shows
    // which one failed.
    EXPECT_EQ(injectCSRFMeta(c.page, c.token), c.want) << c.name;
  }
}

// Acceptance needs termsAccepted to be the JSON boolean true and termsVersion to match the current
// version exactly. Key order and extra keys don't matter. An older version, a trailing space, the
// string "true", a missing version, a non-object or truncated JSON all read as not accepted.
TEST(WizardTermsAccepted, OnlyTheCurrentVersionAccepted) {
  testing::TestHome home;
  // This check runs before anything is written, so a missing wizard file must read as not
  // accepted.
  EXPECT_FALSE(wizardTermsAccepted());  // no file
  struct Case {
    std::string json;
    bool accepted;
  } cases[] = {
      {R"({"termsAccepted":true,"termsVersion":"2026-06-13"})", true},
      {R"({"termsVersion":"2026-06-13","termsAccepted":true,"other":1})", true},
      {R"({"termsAccepted":true,"termsVersion":"2026-06-12"})", false},
      {R"({"termsAccepted":true,"termsVersion":"2026-06-13 "})", false},
      {R"({"termsAccepted":"true","termsVersion":"2026-06-13"})", false},
      {R"({"termsAccepted":false,"termsVersion":"2026-06-13"})", false},
      {R"({"termsAccepted":true})", false},
      {R"([true])", false},
      {R"({"termsAccepted":true,)", false},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file before asking, so every result depends only on its own
    // JSON and not on earlier cases.
    home.dir().Write(".brindlecot/wizard.json", c.json);
    EXPECT_EQ(wizardTermsAccepted(), c.accepted) << c.json;
  }
}

TEST(EmbeddedBundle, PlaceholderAndShortPagesAreNoApp) {
  // A page that starts with the placeholder marker is rejected even with 500 bytes of padding
  // after it. At the length bound, kMinIndexBytes - 1 bytes fails and exactly kMinIndexBytes
  // passes.
  EXPECT_FALSE(usableIndexHTML(std::string(kSpaPlaceholderMarker) + std::string(500, ' ')));
  EXPECT_FALSE(usableIndexHTML(std::string(kMinIndexBytes - 1, 'x')));
  EXPECT_TRUE(usableIndexHTML(std::string(kMinIndexBytes, 'x')));
  // Whatever this build embedded, its index page is there and the theme
  // script, which the policy's hash names, is known.
  EXPECT_TRUE(embeddedFile("spa/index.html"));
  EXPECT_FALSE(embeddedThemeScript().empty());
  // A path absent from the bundle converts to false, which is how callers tell a missing file.
  EXPECT_FALSE(embeddedFile("spa/nothing"));
}

TEST(MediaTypeByExtension, KnownTypesAndTheRest) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"app.js", "text/javascript; charset=utf-8"},
      {"app.css", "text/css; charset=utf-8"},
      {"LOGO.SVG", "image/svg+xml"},
      {"font.woff2", "font/woff2"},
      {"app.js.map", "application/json"},
      {"README", "application/octet-stream"},
      {"x.unknown", "application/octet-stream"},
      {"dir.d/file", "application/octet-stream"},
  };
  // Matching uses the last extension and ignores case, so "LOGO.SVG" is SVG and "app.js.map" is
  // JSON. A name without a dot, an unknown extension, or a dot only in a directory part falls back
  // to application/octet-stream.
  for (const auto& c : cases) EXPECT_EQ(mediaTypeByExtension(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace orv::server
