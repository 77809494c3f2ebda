#include <gtest/gtest.h>

#include "autoupdate/release.h"
#include "autoupdate/semver.h"

namespace drovik::autoupdate {
namespace {

TEST(SemVer, ParsesOnlyStrictVersions) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"1.0.92", true},        {"1.0.92-beta.1", true}, {"1.0.92+build.5", true},
      {"1.0.92-rc.1+b", true}, {"0.0.0", true},         {"v1.0.92", false},
      {"1.0", false},          {"1.0.92.1", false},     {"01.0.0", false},
      {"1.00.0", false},       {"1.0.92-01", false},    {"1.0.92-", false},
      {"1.0.92+", false},      {"1.0.92-a..b", false},  {"1.0.92+001", true},
      {" 1.0.92", false},      {"1.0.x", false},        {"99999999999999999999.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ok, parse_semver(c.text).has_value()) << c.text;
}

TEST(SemVer, PrecedenceIgnoresBuildMetadata) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"1.0.0", "2.0.0", -1},
      {"1.10.0", "1.9.0", 1},
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"1.0.0-1", "1.0.0-a", -1},
      {"1.0.91+x", "1.0.91", 0},
      {"1.0.95+build.2", "1.0.95+build.1", 0},
      {"1.0.91-rc.1", "1.0.91", -1},
  };
  for (const auto& c : cases) {
    auto a = parse_semver(c.a);
    auto b = parse_semver(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(c.order, compare_precedence(*a, *b)) << c.a << " vs " << c.b;
    EXPECT_EQ(-c.order, compare_precedence(*b, *a)) << c.b << " vs " << c.a;
  }
}

DownloadItem item(std::string filename, std::string version) {
  DownloadItem out;
  out.filename = std::move(filename);
  out.version = std::move(version);
  return out;
}

TEST(UpdatePlatformMatch, PackageThenNameAndLabelThenPlatformAtWordStarts) {
  struct Case {
    const char* filename;
    std::optional<std::string> label, package, platform;
    std::optional<UpdatePlatform> expected;
  } cases[] = {
      {"drovik-1.0.95.tar.gz", {}, {"WINDOWS zip"}, {}, UpdatePlatform::Windows},
      {"drovik-linux.tar.gz", {}, {"Windows"}, {}, UpdatePlatform::Windows},
      {"drovik-linux.tar.gz", {}, {"generic"}, {}, UpdatePlatform::Linux},
      {"drovik-1.0.95.tar.gz", {"hiveos build"}, {}, {}, UpdatePlatform::Hive},
      {"drovik-hiveos.tar.gz", {}, {}, {}, UpdatePlatform::Hive},
      {"drovik-mmpos.tar.gz", {}, {}, {}, UpdatePlatform::Mmp},
      {"drovik-linux64.tar.gz", {}, {}, {}, UpdatePlatform::Linux},
      // A keyword inside a word names nothing.
      {"drovik-archive-1.0.95.tar.gz", {}, {}, {}, std::nullopt},
      {"drovik-archive-1.0.95.tar.gz", {}, {}, {"linux"}, UpdatePlatform::Linux},
      {"drovik-1.0.95.tar.gz", {}, {}, {"Windows 10"}, UpdatePlatform::Windows},
      {"drovik-1.0.95.tar.gz", {}, {}, {"HiveOS"}, std::nullopt},
      {"drovik-1.0.95.tar.gz", {}, {}, {"mmpos"}, std::nullopt},
      {"drovik-1.0.95.tar.gz", {}, {}, {}, std::nullopt},
      {"drovik-1.0.95-linux.tar.gz", {}, {}, {"windows"}, UpdatePlatform::Linux},
  };
  const UpdatePlatform all[] = {UpdatePlatform::Windows, UpdatePlatform::Hive, UpdatePlatform::Mmp,
                                UpdatePlatform::Linux};
  for (const auto& c : cases) {
    DownloadItem i = item(c.filename, "1.0.95");
    i.label = c.label;
    i.package = c.package;
    i.platform = c.platform;
    for (auto p : all)
      EXPECT_EQ(c.expected == p, matches_update_platform(p, i))
          << c.filename << " " << static_cast<int>(p);
  }
}

TEST(ChooseUpdate, PicksNewestMatchingEntry) {
  const auto current = *parse_semver("1.0.91");
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;  // filename, version
    std::optional<std::size_t> chosen;
  } cases[] = {
      {{}, std::nullopt},
      {{{"drovik-linux.tar.gz", "1.0.91"}}, std::nullopt},
      {{{"drovik-linux.tar.gz", "1.0.92-beta.1"}}, 0},
      {{{"drovik-linux.tar.gz", "1.0.91-rc.1"}}, std::nullopt},
      {{{"drovik-linux.tar.gz", "v1.0.95"}, {"drovik-linux.tar.gz", "1.0"}}, std::nullopt},
      // An empty number is no version.
      {{{"drovik-linux.tar.gz", "1..95"}, {"drovik-linux.tar.gz", "1.0."}}, std::nullopt},
      {{{"drovik-linux.tar.gz", " 1.0.92 "}}, 0},
      {{{"drovik-linux-a.tar.gz", "1.0.95"}, {"drovik-linux-b.tar.gz", "1.0.95"}}, 1},
      // Build metadata does not make a release newer, wherever it stands.
      {{{"drovik-linux.tar.gz", "1.0.91+rebuild"}}, std::nullopt},
      {{{"drovik-linux-a.tar.gz", "1.0.95+build.2"}, {"drovik-linux-b.tar.gz", "1.0.95"}}, 1},
      {{{"drovik-linux-a.tar.gz", "1.0.95"}, {"drovik-linux-b.tar.gz", "1.0.95+build.2"}}, 1},
      {{{"drovik-linux.tar.gz", "1.0.93"}, {"drovik-linux.tar.gz", "1.0.92"}}, 0},
      {{{"DROVIK-LINUX.tar.gz", "1.0.92"}}, 0},
      {{{"my-drovik-linux.tar.gz", "1.0.92"}, {"drovi-linux", "1.0.92"}}, std::nullopt},
      {{{"drovik-windows.zip", "1.0.99"}, {"drovik-linux.tar.gz", "1.0.92"}}, 1},
      {{{"drovik-archive-linux.tar.gz", "1.0.92"}}, 0},
  };
  for (const auto& c : cases) {
    std::vector<DownloadItem> items;
    for (const auto& [f, v] : c.entries) items.push_back(item(f, v));
    EXPECT_EQ(c.chosen, choose_update(items, UpdatePlatform::Linux, current))
        << (c.entries.empty() ? "" : c.entries[0].second);
  }
}

TEST(DownloadItems, ReadsObjectAndArrayForms) {
  auto items = deserialize_download_items(R"({"assets":[],"items":[
      {"filename":"drovik-linux.tar.gz","version":"1.0.92","label":null,"size":12,"x":1},
      ["drovik-b.tar.gz","1.0.93",null,"linux",null,"files/b.tgz","ab",5,"ed25519","cd"]]})");
  ASSERT_TRUE(items) << items.error().message;
  ASSERT_EQ(2u, items->size());
  EXPECT_EQ("drovik-linux.tar.gz", (*items)[0].filename);
  EXPECT_EQ(12u, (*items)[0].size.value());
  EXPECT_FALSE((*items)[0].label);
  EXPECT_EQ("linux", (*items)[1].package.value());
  EXPECT_EQ("files/b.tgz", (*items)[1].href.value());
  EXPECT_EQ(5u, (*items)[1].size.value());
  EXPECT_EQ("cd", (*items)[1].signature.value());

  for (const char* empty : {"{}", "[]", R"({"items":[]})", "[[]]"}) {
    auto none = deserialize_download_items(empty);
    ASSERT_TRUE(none) << empty;
    EXPECT_TRUE(none->empty()) << empty;
  }
}

TEST(DownloadItems, MalformedManifestsFailWhole) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"items":[],"items":[]})", "duplicate field `items` at line 1 column 19"},
      {R"({"items":[{"version":"1"}]})", "missing field `filename` at line 1 column 25"},
      {R"({"items":[{"filename":"a"}]})", "missing field `version` at line 1 column 26"},
      {R"({"items":[{"filename":"a","version":"1","filename":"b"}]})",
       "duplicate field `filename` at line 1 column 50"},
      {R"({"items":[{"filename":"a","version":"1","size":-1}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 49"},
      {R"({"items":[{"filename":"a","version":"1","size":1.5}]})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 50"},
      {R"({"items":[{"filename":"a","version":"1","size":"1"}]})",
       "invalid type: string \"1\", expected u64 at line 1 column 50"},
      {R"({"items":[["a"]]})", "invalid length 1, expected struct DownloadItem with 10 elements"},
      {R"({"items":[["a","1",null,null,null,null,null,null,null,null,null]]})",
       "invalid length 11, expected struct DownloadItem with 10 elements"},
      {R"({"items":{}})", "invalid type: map, expected a sequence"},
      {R"({"items":[]} x)", "expected end of input"},
  };
  for (const auto& c : cases) {
    auto items = deserialize_download_items(c.text);
    ASSERT_FALSE(items) << c.text;
    EXPECT_NE(std::string::npos, items.error().message.find(c.error))
        << c.text << " -> " << items.error().message;
  }
}

TEST(ResolveUpdateArchiveUrl, HrefOrFilenameAgainstManifest) {
  const std::string manifest = "https://example.test/downloads/downloads.json";
  struct Case {
    std::optional<std::string> href;
    const char* expected;
  } cases[] = {
      {{}, "https://example.test/downloads/drovik-1.0.95.tar.gz"},
      {{"  "}, "https://example.test/downloads/drovik-1.0.95.tar.gz"},
      {{"files/x.tar.gz"}, "https://example.test/downloads/files/x.tar.gz"},
      {{"https://other.test/a/b.tgz"}, "https://other.test/a/b.tgz"},
      {{"/root.tgz"}, "https://example.test/root.tgz"},
  };
  for (const auto& c : cases) {
    DownloadItem i = item("drovik-1.0.95.tar.gz", "1.0.95");
    i.href = c.href;
    auto url = resolve_update_archive_url(i, manifest);
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(c.expected, *url);
  }
}

}  // namespace
}  // namespace drovik::autoupdate
