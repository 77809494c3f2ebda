/*
 * Follows a downloads manifest from its address to the asset's own: which environment variable
 * names the manifest, how its text is parsed or rejected, which entry is selected for a plug-in,
 * and how that entry's download URL is formed. A last test covers the cache that fetches and
 * parses by URL. The parser cases are made by editing one complete sample entry, while the
 * selection cases start from a signed entry built by the fixture and change its fields.
 */
#include <gtest/gtest.h>

#include <map>

#include "asset_fixture.h"
#include "plugins/assets/manifest.h"

namespace drovik::plugins {
namespace {

// One entry with every field, as a publisher would write it.
constexpr std::string_view kEntry =
    R"({"kind":"plugin","version":"1.0.91","platform":"linux-x86_64","algo":"memhash",)"
    R"("backend":"opencl","arch":null,"label":"plugin:memhash:opencl",)"
    R"("filename":"vecnoopencl.so","href":null,"sha256":"ab","size":3,)"
    R"("signature_algorithm":"ed25519","signature":"cd"})";

// Changes the first occurrence only. If the searched text is absent the test is marked as failed
// and the input comes back unchanged, so an edit that no longer matches the sample entry does not
// go unnoticed.
std::string replace(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(std::string::npos, at) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The entry text is pasted in unchecked. Callers use this to place two entries separated by a
// comma, or something that is not an entry at all, such as 7.
std::string doc(std::string_view entry) {
  return R"({"items":[],"assets":[)" + std::string(entry) + "]}";
}

// Unknown keys are skipped both in the document and in an entry, and a document without assets
// reads as an empty list. Arrays may stand in for objects by position: in "[[entry]]" the outer
// array is the document and the inner one its single field, the asset list.
TEST(ManifestParse, DocumentsThatRead) {
  struct Case {
    std::string text;
    std::size_t assets;
  } cases[] = {
      {doc(kEntry), 1},
      {"  {}  \n", 0},
      {R"({"assets":[]})", 0},
      {R"({"items":[{"x":1}],"future":{"a":[1,2]},"assets":[]})", 0},
      {doc(replace(std::string(kEntry), R"("kind")", R"("extra":{"k":[1]},"kind")")), 1},
      {doc(replace(std::string(kEntry), R"("arch":null,)", "")), 1},
      {"[[" + std::string(kEntry) + "]]", 1},
      // The record's array form, optional fields left null.
      {R"([[["plugin","1.0.91","linux-x86_64","memhash","opencl",null,null,"f.so",null,"ab",3,"ed25519","cd"]]])",
       1},
  };
  for (const auto& c : cases) {
    auto got = parse_downloads_manifest(c.text);
    ASSERT_TRUE(got) << c.text << "\n" << got.error().message;
    EXPECT_EQ(c.assets, got->size()) << c.text;
  }
  // The count alone would not show that values land in the right fields, so the complete entry is
  // read once more. An explicit null for arch and href must come out as nullopt, not as an empty
  // string.
  auto full = parse_downloads_manifest(doc(kEntry));
  ASSERT_TRUE(full);
  const DownloadAsset& a = full->front();
  EXPECT_EQ("plugin", a.kind);
  EXPECT_EQ(std::nullopt, a.arch);
  EXPECT_EQ("plugin:memhash:opencl", a.label);
  EXPECT_EQ(std::nullopt, a.href);
  EXPECT_EQ(3u, a.size);
  EXPECT_EQ("cd", a.signature);
}

// A sound entry next to a bad one does not save the document: the whole parse fails. Reported
// columns point at the last character read: in {"assets":null} the null fills columns 11 to 14,
// hence column 14.
TEST(ManifestParse, OneBadEntryFailsTheDocument) {
  const std::string good = std::string(kEntry);
  struct Case {
    std::string text;
    // Compared as a prefix, so a case may leave out the position. An empty string matches any
    // message and asks only for a failure, as with two documents in a row or a size of
    // 18446744073709551616, which is 2^64 and one too large for 64 bits.
    std::string error;
  } cases[] = {
      {R"({"assets":null})", "invalid type: null, expected a sequence at line 1 column 14"},
      {R"({"assets":{}})", "invalid type: map, expected a sequence at line 1 column 12"},
      {"{\"assets\":[],\n \"assets\":[]}", "duplicate field `assets` at line 2 column 9"},
      {R"("x")",
       "invalid type: string \"x\", expected struct DownloadsManifest at line 1 column 3"},
      {doc(good) + doc(good), ""},
      {doc(good + "," + replace(good, R"(,"signature":"cd")", "")), "missing field `signature`"},
      {doc(replace(good, R"("kind":"plugin",)", R"("kind":"plugin","kind":"x",)")),
       "duplicate field `kind`"},
      {doc(replace(good, R"("kind":"plugin")", R"("kind":null)")),
       "invalid type: null, expected a string"},
      {doc(replace(good, R"("label":"plugin:memhash:opencl")", R"("label":7)")),
       "invalid type: integer `7`, expected a string"},
      {doc(replace(good, R"("size":3)", R"("size":-1)")),
       "invalid value: integer `-1`, expected u64"},
      {doc(replace(good, R"("size":3)", R"("size":1.5)")),
       "invalid type: floating point `1.5`, expected u64"},
      {doc(replace(good, R"("size":3)", R"("size":"3")")),
       "invalid type: string \"3\", expected u64"},
      {doc(replace(good, R"("size":3)", R"("size":18446744073709551616)")), ""},
      {doc("7"), "invalid type: integer `7`, expected struct DownloadAsset"},
      {"[]", "invalid length 0, expected struct DownloadsManifest with 1 element"},
      {R"([["plugin"]])", "invalid type: string \"plugin\", expected struct DownloadAsset"},
      {R"([[["plugin","1.0.91"]]])",
       "invalid length 2, expected struct DownloadAsset with 13 elements"},
  };
  for (const auto& c : cases) {
    auto got = parse_downloads_manifest(c.text);
    ASSERT_FALSE(got) << c.text;
    const auto& message = got.error().message;
    EXPECT_TRUE(message.starts_with(c.error)) << c.text << "\n" << message;
    // Checked for all cases, including those whose expected prefix gives no position: a parse
    // error has to say where it occurred.
    EXPECT_NE(std::string::npos, message.find(" at line ")) << message;
  }
}

TEST(ManifestUrl, EnvironmentOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;
  } cases[] = {
      {{}, "https://default/downloads/downloads.json"},
      {{{"DROVIK_AUTOUPDATE_MANIFEST_URL", "https://b/m.json"}}, "https://b/m.json"},
      {{{"DROVIK_ASSET_MANIFEST_URL", " https://a/m.json"},
        {"DROVIK_AUTOUPDATE_MANIFEST_URL", "https://b/m.json"}},
       " https://a/m.json"},
      // Set but empty is used (and later fails to parse); the second is not consulted.
      {{{"DROVIK_ASSET_MANIFEST_URL", ""}, {"DROVIK_AUTOUPDATE_MANIFEST_URL", "https://b/"}}, ""},
      // Not valid UTF-8 counts as unset.
      {{{"DROVIK_ASSET_MANIFEST_URL", "https://a/\xff"},
        {"DROVIK_AUTOUPDATE_MANIFEST_URL", "https://b/"}},
       "https://b/"},
  };
  for (const auto& c : cases) {
    auto get_env = testing::lookup_in(c.env);
    EXPECT_EQ(c.expected, manifest_url_text(get_env, "https://default/downloads/downloads.json"));
  }
}

// Holds the key and a base entry that matches the fixed request in select(). Selection is given no
// key, so tests can change a signed entry freely without the stale signature affecting the
// outcome.
class Selection : public ::testing::Test {
 protected:
  DownloadAsset base() const {
    return testing::plugin_asset(key_, "abc", "memhash", "opencl", "vecnoopencl.so");
  }
  Expected<DownloadAsset> select(const std::vector<DownloadAsset>& list) const {
    return select_plugin_asset(list,
                               {"memhash", "opencl", "linux-x86_64", "1.0.91", "vecnoopencl.so"});
  }
  testing::TestKey key_;
};

// An entry that differs in any one of these ways is treated as if it were not listed, so the error
// is the same as for an empty manifest. Comparison is exact: "Plugin" does not match "plugin".
TEST_F(Selection, EntriesPassedOver) {
  const auto kNone = "downloads manifest has no plugin asset for memhash/opencl";
  struct Case {
    const char* name;
    void (*mutate)(DownloadAsset&);
  } cases[] = {
      {"kind case", [](DownloadAsset& a) { a.kind = "Plugin"; }},
      {"other version", [](DownloadAsset& a) { a.version = "1.0.90"; }},
      {"other platform", [](DownloadAsset& a) { a.platform = "windows-x86_64"; }},
      {"other algo", [](DownloadAsset& a) { a.algo = "hoohash"; }},
      {"other backend", [](DownloadAsset& a) { a.backend = "cuda"; }},
      {"arch set", [](DownloadAsset& a) { a.arch = "x86_64"; }},
      {"label missing", [](DownloadAsset& a) { a.label.reset(); }},
      {"label other", [](DownloadAsset& a) { a.label = "plugin:memhash:cuda"; }},
      {"blank sha256", [](DownloadAsset& a) { a.sha256 = "   "; }},
  };
  for (const auto& c : cases) {
    // A new base for each case keeps exactly one field different, so a failure points to that
    // field.
    auto a = base();
    c.mutate(a);
    auto got = select({a});
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(kNone, got.error().message) << c.name;
  }
  EXPECT_EQ(kNone, select({}).error().message);

  // Empty arch counts as none.
  auto empty_arch = base();
  empty_arch.arch = "";
  EXPECT_TRUE(select({empty_arch}));
}

// The file name is not part of the matching. It is checked on the first entry that matches
// otherwise, and a wrong name there is an error, not a reason to look further.
TEST_F(Selection, FirstMatchOnlyAndFileNameCheck) {
  auto folder = base();
  // Only the last path component has to equal the requested name; the folders in front are allowed
  // and are kept in the result.
  folder.filename = "linux/x86_64/vecnoopencl.so";
  auto got = select({folder});
  ASSERT_TRUE(got);
  EXPECT_EQ("linux/x86_64/vecnoopencl.so", got->filename);

  auto wrong = base();
  wrong.filename = "linux/vecnocuda.so";
  auto second = base();
  // The second entry would be accepted on its own, so an error here proves that the search stops
  // at the first match.
  auto mismatch = select({wrong, second});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(
      "downloads manifest plugin filename mismatch for memhash/opencl: expected vecnoopencl.so, "
      "got linux/vecnocuda.so",
      mismatch.error().message);

  auto first = base();
  first.href = "first";
  auto later = base();
  later.href = "later";
  // Both entries are valid and differ only in href, which reveals which one was taken.
  EXPECT_EQ("first", select({first, later})->href);
}

// The reference, href or file name, replaces the last segment of the manifest address:
// "files/p.so" against /downloads/downloads.json gives /downloads/files/p.so. An absolute href is
// used as it stands, and a blank one counts as absent, so the file name is used.
TEST(AssetUrl, HrefOrFileNameAgainstTheManifest) {
  const std::string manifest = "https://dl.example/downloads/downloads.json";
  struct Case {
    std::optional<std::string> href;
    std::string filename;
    std::string expected;
  } cases[] = {
      {std::nullopt, "vecnoopencl.so", "https://dl.example/downloads/vecnoopencl.so"},
      {"  ", "linux/vecnoopencl.so", "https://dl.example/downloads/linux/vecnoopencl.so"},
      {"https://cdn.example/x/p.so", "vecnoopencl.so", "https://cdn.example/x/p.so"},
      {"files/p.so", "vecnoopencl.so", "https://dl.example/downloads/files/p.so"},
  };
  for (const auto& c : cases) {
    DownloadAsset a;
    a.href = c.href;
    a.filename = c.filename;
    auto got = runtime_asset_url(manifest, a);
    ASSERT_TRUE(got) << c.filename;
    EXPECT_EQ(c.expected, *got);
  }
}

// Neither a failed fetch nor a fetched text that does not parse is remembered, so the next call
// for the same URL tries again. The fetch error reaches the caller with its message unchanged.
TEST(ManifestCacheTest, StoresSuccessesOnly) {
  ManifestCache cache;
  int fetches = 0;
  auto failing = [&](const std::string&) -> Expected<std::string> {
    ++fetches;
    return make_error("down");
  };
  auto working = [&](const std::string&) -> Expected<std::string> {
    ++fetches;
    return std::string(R"({"assets":[]})");
  };
  EXPECT_EQ("down", cache.get("https://a/", failing).error().message);
  EXPECT_FALSE(cache.get("https://a/", [&](const std::string&) -> Expected<std::string> {
    ++fetches;
    return std::string("{bad");
  }));
  EXPECT_TRUE(cache.get("https://a/", working));
  EXPECT_TRUE(cache.get("https://a/", failing));  // stored: not fetched again
  // Three fetches for four calls: the failed one, the unparsable one and the successful one. The
  // fourth call was answered from the cache, or the failing fetcher would have raised the count.
  EXPECT_EQ(3, fetches);
}

}  // namespace
}  // namespace drovik::plugins
