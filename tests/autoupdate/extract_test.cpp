#include <gtest/gtest.h>

#include <unistd.h>
#include <zlib.h>

#include "autoupdate/extract.h"
#include "fixture.h"

namespace drovik::autoupdate {
namespace {

using testing::make_tar;
using testing::read_file;
using testing::TempDir;

constexpr const char* kName = "drovik-linux.tar.gz";

class Unpack : public ::testing::Test {
 protected:
  Expected<std::filesystem::path> unpack(const std::string& entries,
                                         const std::string& format = "gnu", bool gzip = true) {
    auto created = WorkDir::create(temp_.path() / "tmp", static_cast<std::uint32_t>(::getpid()));
    EXPECT_TRUE(created);
    work_ = std::make_unique<WorkDir>(std::move(*created));
    testing::write_file(work_->path() / kName, make_tar(fixtures_, entries, format, gzip));
    return unpack_update_archive(*work_, kName, kName, limits_);
  }
  std::filesystem::path extract() const { return work_->path() / "extract"; }

  TempDir temp_;
  TempDir fixtures_;
  UpdateLimits limits_;
  std::unique_ptr<WorkDir> work_;
};

TEST_F(Unpack, RefusesUnsafePathsAndEntryTypesBeforeWritingThem) {
  struct Case {
    const char* entries;
    const char* inner;
  } cases[] = {
      {R"([["../x","file","a"]])", "unsafe archive path ../x"},
      {R"([["ok/../../x","file","a"]])", "unsafe archive path ok/../../x"},
      {R"([["/tmp/x","file","a"]])", "unsafe archive path /tmp/x"},
      {R"([["C:/x","file","a"]])", "unsafe archive path C:/x"},
      {R"([["a\\..\\..\\x","file","a"]])", "unsafe archive path a\\..\\..\\x"},
      {R"([["\\x","file","a"]])", "unsafe archive path \\x"},
      {R"([["x","2",""]])", "unsupported archive entry type Symlink for x"},
      {R"([["x","1",""]])", "unsupported archive entry type Link for x"},
      {R"([["x","6",""]])", "unsupported archive entry type Fifo for x"},
      {R"([["x","3",""]])", "unsupported archive entry type Char for x"},
      {R"([["x","4",""]])", "unsupported archive entry type Block for x"},
      {R"([["x","7",""]])", "unsupported archive entry type Continuous for x"},
      {R"([["x","Z",""]])", "unsupported archive entry type __Nonexhaustive(90) for x"},
      {R"([["x","S",""]])", "unsupported archive entry type GNUSparse for x"},
      {R"([["x","g",""]])", "unsupported archive entry type XGlobalHeader for x"},
  };
  for (const auto& c : cases) {
    auto result = unpack(c.entries);
    ASSERT_FALSE(result) << c.entries;
    EXPECT_EQ(fmt::format("failed to unpack update archive {}: {}", kName, c.inner),
              result.error().message);
    EXPECT_TRUE(std::filesystem::is_empty(extract())) << c.entries;
    EXPECT_FALSE(std::filesystem::exists(work_->path() / "x")) << c.entries;
    work_->remove();
  }
}

TEST_F(Unpack, LongNamesFromGnuPaxAndUstarPrefixExtract) {
  const std::string deep = std::string(90, 'd') + "/" + std::string(60, 'e') + "/file.txt";
  for (const char* format : {"gnu", "pax", "ustar"}) {
    auto result =
        unpack(fmt::format(R"([["{}","file","long"],["ünï/ç","file","utf"]])", deep), format);
    ASSERT_TRUE(result) << format << ": " << result.error().message;
    EXPECT_EQ("long", read_file(extract() / deep)) << format;
    EXPECT_EQ("utf", read_file(extract() / "ünï/ç")) << format;
    work_->remove();
  }
}

TEST_F(Unpack, FolderRulesDuplicatesAndDotPrefixes) {
  auto dots = unpack(R"([["./","dir",""],["./drovik","file","new"],["./lib/x.so","file","so"]])");
  ASSERT_TRUE(dots) << dots.error().message;
  EXPECT_EQ("new", read_file(extract() / "drovik"));
  EXPECT_EQ("so", read_file(extract() / "lib/x.so"));
  EXPECT_EQ(extract(), find_release_root(extract()).value());
  EXPECT_EQ(0644u,
            static_cast<unsigned>(std::filesystem::status(extract() / "drovik").permissions()));
  work_->remove();

  auto twice = unpack(R"([["a","file","first"],["a","file","second"]])");
  ASSERT_TRUE(twice) << twice.error().message;
  EXPECT_EQ("second", read_file(extract() / "a"));
  work_->remove();

  auto conflict = unpack(R"([["a","dir",""],["a","file","x"]])");
  ASSERT_FALSE(conflict);
  EXPECT_EQ(fmt::format("failed to unpack update archive {}: update archive file conflicts with "
                        "directory {}",
                        kName, (extract() / "a").string()),
            conflict.error().message);
  work_->remove();

  auto parents = unpack(R"([["x/y/z","file","deep"]])");
  ASSERT_TRUE(parents) << parents.error().message;
  EXPECT_EQ("deep", read_file(extract() / "x/y/z"));
  work_->remove();
}

TEST_F(Unpack, PlainTarBombsAndEntryCountsStop) {
  auto plain = unpack(R"([["drovik","file","x"]])", "gnu", false);
  ASSERT_FALSE(plain);
  EXPECT_EQ(fmt::format("failed to unpack update archive {}: gzip: incorrect header check", kName),
            plain.error().message);
  work_->remove();

  limits_.max_unpacked_bytes = 1 << 20;
  auto bomb = unpack(R"([["small","file","ok"],["big","zeros","8388608"]])");
  ASSERT_FALSE(bomb);
  EXPECT_EQ(fmt::format("failed to unpack update archive {}: archive unpacks to more than 1048576 "
                        "bytes",
                        kName),
            bomb.error().message);
  EXPECT_EQ(0u, std::filesystem::file_size(extract() / "big"));
  work_->remove();

  limits_.max_entries = 3;
  auto many = unpack(R"([["a","file",""],["b","file",""],["c","file",""],["d","file",""]])");
  ASSERT_FALSE(many);
  EXPECT_EQ(
      fmt::format("failed to unpack update archive {}: archive has more than 3 entries", kName),
      many.error().message);
  EXPECT_FALSE(std::filesystem::exists(extract() / "d"));
}

// Rewrites the size field of the first header of a plain tar in base-256,
// optionally spoils its checksum, and compresses the result.
std::string patched_gzip(std::string tar, bool spoil_checksum) {
  const std::uint64_t size = std::stoull(tar.substr(124, 11), nullptr, 8);
  tar[124] = static_cast<char>(0x80);
  // A u64 fills the low eight bytes; the three above it are zero.
  for (int i = 0; i < 11; ++i)
    tar[135 - i] = static_cast<char>(i < 8 ? (size >> (8 * i)) & 0xff : 0);
  unsigned sum = 0;
  for (int i = 0; i < 512; ++i)
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(tar[i]);
  const std::string field = fmt::format("{:06o}", sum + (spoil_checksum ? 1 : 0));
  tar.replace(148, 8, field + std::string("\0 ", 2));
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, tar.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(tar.data());
  zs.avail_in = static_cast<uInt>(tar.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST_F(Unpack, BaseTwoFiftySixSizesReadAndChecksumsAreChecked) {
  const std::string tar = make_tar(fixtures_, R"([["drovik","file","binary"]])", "gnu", false);
  for (const bool spoil : {false, true}) {
    auto created = WorkDir::create(temp_.path() / "tmp", static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(created);
    testing::write_file(created->path() / kName, patched_gzip(tar, spoil));
    auto result = unpack_update_archive(*created, kName, kName, limits_);
    if (spoil) {
      ASSERT_FALSE(result);
      EXPECT_EQ(fmt::format("failed to unpack update archive {}: archive header checksum mismatch",
                            kName),
                result.error().message);
    } else {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ("binary", read_file(*result / "drovik"));
    }
    created->remove();
  }
}

TEST_F(Unpack, LongRecordsAndPathsAreBounded) {
  const std::string long_name = std::string(150, 'n') + "/" + std::string(149, 'm');
  struct Case {
    const char* format;
    std::size_t max_record;
    std::size_t max_path;
    const char* inner;
  } cases[] = {
      {"gnu", 200, 4096, "archive extension record of 301 bytes exceeds 200 bytes"},
      {"pax", 200, 4096, "archive extension record of 310 bytes exceeds 200 bytes"},
      {"gnu", 65536, 299, "archive path longer than 299 bytes"},
      {"pax", 65536, 299, "archive path longer than 299 bytes"},
  };
  for (const auto& c : cases) {
    limits_.max_record_bytes = c.max_record;
    limits_.max_path_bytes = c.max_path;
    auto result = unpack(fmt::format(R"([["{}","file","x"]])", long_name), c.format);
    ASSERT_FALSE(result) << c.inner;
    EXPECT_EQ(fmt::format("failed to unpack update archive {}: {}", kName, c.inner),
              result.error().message);
    EXPECT_TRUE(std::filesystem::is_empty(extract()));
    work_->remove();
  }
  limits_.max_path_bytes = 300;
  auto fits = unpack(fmt::format(R"([["{}","file","x"]])", long_name), "gnu");
  EXPECT_TRUE(fits) << fits.error().message;
}

TEST(ReleaseRoot, TopLevelThenSingleSubFolder) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> folders;
    std::string expected;  // relative root, or "!error"
  } cases[] = {
      {{"drovik", "sub/drovik"}, {}, "."},
      {{"rel/drovik", "rel/lib.so"}, {}, "rel"},
      {{"a/drovik", "b/drovik"}, {}, "!update archive contains more than one release root"},
      {{"a/b/drovik"}, {}, "!update archive does not contain drovik"},
      {{"x"}, {"drovik"}, "!update archive does not contain drovik"},
      {{"a/x"}, {"a/drovik"}, "!update archive does not contain drovik"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& f : c.files) dir.write(f, "x");
    for (const auto& f : c.folders) std::filesystem::create_directories(dir / f);
    auto root = find_release_root(dir.path());
    if (c.expected.starts_with("!")) {
      ASSERT_FALSE(root) << c.expected;
      EXPECT_EQ(c.expected.substr(1), root.error().message);
    } else {
      ASSERT_TRUE(root) << root.error().message;
      EXPECT_EQ(c.expected == "." ? dir.path() : dir / c.expected, *root);
    }
  }
}

}  // namespace
}  // namespace drovik::autoupdate
