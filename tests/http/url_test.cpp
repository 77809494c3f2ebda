/*
 * Checks the URL rules with tables of text and expected result: normalising, resolving a reference
 * against a base, and deciding which URLs may be fetched at all.
 */
#include <gtest/gtest.h>

#include "http/url.h"

namespace drovik::http {
namespace {

// Scheme and host become lower case and an empty path becomes "/"; port, path and query stay as
// given.
TEST(Url, NormalisesAbsoluteUrls) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"https://Example.COM", "https://example.com/"},
      {"HTTPS://example.com/a/b.json", "https://example.com/a/b.json"},
      {"http://127.0.0.1:8080/x?y=1", "http://127.0.0.1:8080/x?y=1"},
  };
  for (const auto& c : cases) {
    auto got = normalise_url(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message;
    EXPECT_EQ(c.expected, *got) << c.text;
  }
}

TEST(Url, RefusesRelativeOrBrokenText) {
  for (const char* text : {"", "downloads.json", "/downloads/downloads.json", "://x"}) {
    auto got = normalise_url(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ("relative URL without a base", got.error().message) << text;
  }
  // A space in the host is refused too, but this URL has a scheme, so its message is not compared
  // with the one above.
  EXPECT_FALSE(normalise_url("https://exa mple.com/"));
}

// The base loses its last segment first, leaving /downloads/. From there "../up.so" climbs to
// /up.so, a leading slash replaces the whole path, and an absolute URL replaces the base.
TEST(Url, ResolvesAgainstTheManifestUrl) {
  const std::string base = "https://dl.example/downloads/downloads.json";
  struct Case {
    const char* reference;
    const char* expected;
  } cases[] = {
      {"plugin.so", "https://dl.example/downloads/plugin.so"},
      {"linux/x86/plugin.so", "https://dl.example/downloads/linux/x86/plugin.so"},
      {"/other/plugin.so", "https://dl.example/other/plugin.so"},
      {"../up.so", "https://dl.example/up.so"},
      {"https://cdn.example/p.so", "https://cdn.example/p.so"},
  };
  for (const auto& c : cases) {
    auto got = resolve_url(base, c.reference);
    ASSERT_TRUE(got) << c.reference;
    EXPECT_EQ(c.expected, *got) << c.reference;
  }
}

TEST(Url, TransportRuleAllowsHttpsAndLoopbackHttpOnly) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://example.com/x", true},
      {"http://127.0.0.1:1/x", true},
      {"http://127.200.3.4/x", true},
      {"http://localhost:9/x", true},
      {"http://[::1]:9/x", true},
      {"http://example.com/x", false},
      {"http://128.0.0.1/x", false},
      {"http://127.0.0.1.example.com/x", false},
      {"http://localhost.example.com/x", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.allowed, transport_allowed(c.url)) << c.url;
  EXPECT_EQ(
      "refusing to download http://a/: only https is allowed (http only to a loopback address)",
      transport_refused_text("http://a/"));
}

}  // namespace
}  // namespace drovik::http
