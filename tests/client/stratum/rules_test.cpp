#include "client/stratum/rules.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <functional>

#include "support/capture_logger.h"
#include "support/fake_pool.h"

namespace drovik::stratum {
namespace {

using pow::Algorithm;
using pow::U256;

U256 limbs(std::uint64_t l0, std::uint64_t l1, std::uint64_t l2, std::uint64_t l3) {
  U256 v;
  v.limbs = {l0, l1, l2, l3};
  return v;
}

TEST(PoolLabel, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"pool.example.com:3333", "pool"},
      {"eu1.pool.example.com:3333", "eu1"},
      {"127.0.0.1:3333", "127.0.0.1"},
      {"[::1]:3333", "::1"},
      {"[2001:db8::1]:4444", "2001:db8::1"},
      {"[::1", "::1"},
      {"drovik", "drovik"},
      {"drovik.io:443", "drovik"},
      {"  ", "pool"},
      {"", "pool"},
      {":3333", "pool"},
      {".hidden:3333", ".hidden"},
      {"pool.example.com.:3333", "pool"},
      {"host:abc", "host:abc"},
      {"host:", "host"},
      {"10.0.0.1", "10.0.0.1"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(expected, pool_label(input)) << input;
}

TEST(SplitServerText, WorkerAfterTheFirstSlash) {
  EXPECT_EQ("default_worker", split_server_text("host:1").worker);
  EXPECT_EQ("rig1", split_server_text("host:1/rig1").worker);
  EXPECT_EQ("a/b", split_server_text("host:1/a/b").worker);
  EXPECT_EQ("host:1", split_server_text("host:1/a/b").host_port);
  EXPECT_EQ("", split_server_text("host:1/").worker);
}

TEST(BuildAddressName, Table) {
  struct Case {
    Algorithm algorithm;
    const char* address;
    const char* worker;
    const char* expected;
  };
  const Case cases[] = {
      {Algorithm::Memhash, "addr", "default_worker", "addr.default_worker"},
      {Algorithm::Memhash, "cap:addr", "w", "cap:addr.w"},
      {Algorithm::Capstash, "cap:addr", "rig1", "addr.rig1"},
      {Algorithm::Capstash, "caps:addr", "rig1", "addr.rig1"},
      {Algorithm::Capstash, "cap:addr", "default_worker", "addr"},
      {Algorithm::Capstash, "cap:addr", "   ", "addr"},
      {Algorithm::Capstash, "abcd:addr", "w", "abcd:addr.w"},
      {Algorithm::Pearl, "prl:addr", "default_worker", "addr"},
      {Algorithm::Pearl, "prl:addr", " w ", "addr. w "},
      {Algorithm::Xelishash, "xel:addr", "w", "xel:addr.w"},
      {Algorithm::Hoohash, "addr", "", "addr."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, build_address_name(c.algorithm, c.address, c.worker)) << c.address;
  }
}

TEST(FormatShareDifficulty, OwnDifficultyElseFallback) {
  pow::PoolJob job;
  EXPECT_EQ("?", format_share_difficulty(Algorithm::Memhash, job, 0));
  EXPECT_EQ("2.5000", format_share_difficulty(Algorithm::Memhash, job, 2.5));
  job.difficulty = 1024;
  EXPECT_EQ("1024.0000", format_share_difficulty(Algorithm::Memhash, job, 2.5));
  EXPECT_EQ("2.5000", format_share_difficulty(Algorithm::Pearl, job, 2.5));
  EXPECT_EQ("?", format_share_difficulty(Algorithm::Pearl, job, 0));
}

struct TargetCase {
  Algorithm algorithm;
  float difficulty;
  const char* host_port;
  U256 expected;
};

TEST(PoolTarget, Table) {
  const std::uint64_t all = ~0ULL;
  const TargetCase cases[] = {
      {Algorithm::Memhash, 1, "h:1", limbs(0, 0, 0, 0xffffULL << 16)},
      {Algorithm::Memhash, 2, "h:1", limbs(0, 0, 0, 0xffffULL << 15)},
      // 1/3 rounds to 0xaaaaab * 2^-25: 0xffff * 0xaaaaab * 2^183
      {Algorithm::Memhash, 3, "h:1",
       limbs(0, 0, (0xffffULL * 0xaaaaabULL) << 55, (0xffffULL * 0xaaaaabULL) >> 9)},
      {Algorithm::Hoohash, 0x1p-32f, "h:1", limbs(0, 0, 0, 0xffffULL << 48)},
      {Algorithm::Capstash, 1, "h:3333", limbs(0, 0, 0, 0x1fffeULL << 16)},
      {Algorithm::Capstash, 1, "h:4333", limbs(0, 0, 0, 0xffffULL << 16)},
      {Algorithm::Capstash, 1, "h:5333", limbs(0, 0, 0, 0xffffULL << 16)},
      {Algorithm::Capstash, 1, "h:6333", limbs(0, 0, 0, 0xffffULL << 16)},
      {Algorithm::Capstash, 1, "h:6433", limbs(0, 0, 0, 0xffffULL << 16)},
      {Algorithm::Capstash, 1, "h:43330", limbs(0, 0, 0, 0x1fffeULL << 16)},
      {Algorithm::Capstash, 1, "h", limbs(0, 0, 0, 0x1fffeULL << 16)},
      {Algorithm::Cryptix, 1, "h:1", limbs(all, all, all, 0xffffffffULL)},
      {Algorithm::Xelishash, 0.5, "h:1", limbs(all, all, all, all)},
      {Algorithm::Xelishash, 1.9f, "h:1", limbs(all, all, all, all)},
      {Algorithm::Xelishash, 2.9f, "h:1", limbs(all, all, all, all >> 1)},
      {Algorithm::Pearl, 1, "h:1", limbs(all, all, all, 0xffffffffULL)},
      {Algorithm::Pearl, 16, "h:1", limbs(all, all, all >> 4 | (0xfULL << 60), 0x0fffffffULL)},
  };
  for (const auto& c : cases) {
    auto target = pool_target_for(c.algorithm, c.difficulty, c.host_port);
    ASSERT_TRUE(target) << c.difficulty << " " << target.error().message;
    EXPECT_EQ(u256_debug(c.expected), u256_debug(*target))
        << pow::algorithm_name(c.algorithm) << " " << c.difficulty << " " << c.host_port;
  }
}

TEST(PoolTarget, XelisThousandIsTheExactQuotient) {
  auto target = pool_target_for(Algorithm::Xelishash, 1000, "h:1");
  ASSERT_TRUE(target);
  // (2^256 - 1) / 1000 times 1000 plus the remainder gives back 2^256 - 1.
  unsigned __int128 carry = 0;
  std::array<std::uint64_t, 4> product{};
  for (int i = 0; i < 4; ++i) {
    const unsigned __int128 v = static_cast<unsigned __int128>(target->limbs[i]) * 1000 + carry;
    product[i] = static_cast<std::uint64_t>(v);
    carry = v >> 64;
  }
  EXPECT_EQ(0u, static_cast<std::uint64_t>(carry));
  EXPECT_EQ(~0ULL, product[3]);
  EXPECT_EQ(~0ULL - product[0], 935u);  // (2^256 - 1) mod 1000
}

TEST(PoolTarget, Refusals) {
  const std::tuple<Algorithm, float, const char*> cases[] = {
      {Algorithm::Capstash, 0x1p-32f, "Target is too big"},
      {Algorithm::Cryptix, 2e-10f, "Cryptix target overflow"},
      {Algorithm::Cryptix, 5e-11f, "Scaled Cryptix difficulty is too small"},
      {Algorithm::Xelishash, NAN, "Invalid XelisHash difficulty"},
      {Algorithm::Pearl, NAN, "Invalid Pearl difficulty"},
      {Algorithm::Memhash, 1e-45f, "Difficulty exponent too large"},
  };
  for (const auto& [algorithm, difficulty, text] : cases) {
    auto target = pool_target_for(algorithm, difficulty, "h:3333");
    ASSERT_FALSE(target) << text;
    EXPECT_EQ(text, target.error().message);
  }
}

TEST(PearlChallengeTarget, WordZeroFirstAsWritten) {
  const std::uint64_t all = ~0ULL;
  EXPECT_EQ(limbs(all, all, all, all), pearl_challenge_target(0));
  EXPECT_EQ(limbs(0, (1ULL << 58) - 1, all, all), pearl_challenge_target(70));
  EXPECT_EQ(limbs(0, 0, 0, 1), pearl_challenge_target(255));
  EXPECT_EQ(limbs(0, 0, 0, 0), pearl_challenge_target(256));
  EXPECT_EQ(limbs(0, 0, 0, 0), pearl_challenge_target(300));
}

struct NonceCase {
  Algorithm algorithm;
  const char* text;
  std::uint32_t size;
  std::uint64_t fixed;
  std::uint64_t mask;
};

TEST(NonceSpace, Table) {
  const NonceCase cases[] = {
      {Algorithm::Hoohash, "abcd", 2, 0xabcdULL << 48, (1ULL << 48) - 1},
      {Algorithm::Hoohash, "abcd", 4, 0xabcdULL << 32, (1ULL << 32) - 1},
      {Algorithm::Hoohash, "abcd", 0, 0xabcdULL << 48, (1ULL << 48) - 1},
      {Algorithm::Hoohash, "0123456789abcdef", 8, 0x0123456789abcdefULL, 0},
      {Algorithm::Hoohash, "", 0, 0, ~0ULL},
      {Algorithm::Cryptix, "abcd", 0, 0xabcdULL << 48, (1ULL << 48) - 1},
      {Algorithm::Cryptix, "abcd", 7, 0xabcdULL << 48, (1ULL << 48) - 1},
      {Algorithm::Cryptix, "abc", 0, 0xabcULL << 48, (1ULL << 48) - 1},
      {Algorithm::Cryptix, "", 0, 0, ~0ULL},
      {Algorithm::Cryptix, "0123456789abcdef", 0, 0x0123456789abcdefULL, 0},
      {Algorithm::Capstash, "01020304", 4, 0, 0xffffffffULL},
      {Algorithm::Capstash, "01020304", 32, 0, 0xffffffffULL},
      {Algorithm::Memhash, "zz", 0, 0, ~0ULL},
      {Algorithm::Pearl, "anything", 9, 0, ~0ULL},
  };
  for (const auto& c : cases) {
    auto space = nonce_space_for(c.algorithm, c.text, c.size, "w");
    ASSERT_TRUE(space) << c.text << " " << space.error().message;
    EXPECT_EQ(c.fixed, space->nonce_fixed) << c.text;
    EXPECT_EQ(c.mask, space->nonce_mask) << c.text;
  }
  auto capstash = nonce_space_for(Algorithm::Capstash, "01020304", 0, "w");
  ASSERT_TRUE(capstash);
  EXPECT_EQ(4u, capstash->extranonce2_size);
  auto xelis = nonce_space_for(Algorithm::Xelishash, std::string(64, 'a'), 0, "w");
  ASSERT_TRUE(xelis);
  EXPECT_EQ(0xaa, (*xelis->xelis_extranonce)[31]);
}

TEST(NonceSpace, Refusals) {
  testing::CaptureLogger logger;
  const std::tuple<Algorithm, std::string, std::uint32_t, std::string> cases[] = {
      {Algorithm::Hoohash, "abc", 0, "Extranonce exceeds nonce size"},
      {Algorithm::Hoohash, "ab", 9, "Extranonce size exceeds nonce width"},
      {Algorithm::Hoohash, "xyz", 0, "invalid digit found in string"},
      {Algorithm::Hoohash, "1" + std::string(16, '0'), 8, "number too large to fit in target type"},
      {Algorithm::Cryptix, std::string(17, '1'), 0, "number too large to fit in target type"},
      {Algorithm::Cryptix, "+" + std::string(16, '1'), 0, "Extranonce size exceeds nonce width"},
      {Algorithm::Xelishash, std::string(62, 'a'), 0,
       "XelisHash extranonce must be 32 bytes, got 31"},
      {Algorithm::Capstash, "f00g", 0,
       "Invalid CapStash extranonce1 'f00g': Invalid character \"g\" at position 3"},
      // Every job would carry an extranonce2 of the pool's size.
      {Algorithm::Capstash, "01020304", 33, "CapStash extranonce2 size 33 is more than 32 bytes"},
      {Algorithm::Capstash, "01020304", 50'000'000,
       "CapStash extranonce2 size 50000000 is more than 32 bytes"},
      {Algorithm::Capstash, "01020304", 4'294'967'295,
       "CapStash extranonce2 size 4294967295 is more than 32 bytes"},
      {Algorithm::Capstash, std::string(66, '0'), 0,
       "CapStash extranonce2 size 33 is more than 32 bytes"},
  };
  for (const auto& [algorithm, text, size, error] : cases) {
    auto space = nonce_space_for(algorithm, text, size, "w");
    ASSERT_FALSE(space) << text;
    EXPECT_EQ(error, space.error().message);
  }
  EXPECT_TRUE(
      logger.contains(log::Level::Warn, "Extranonce abc exceeds nonce_size 1 for worker w"));
  EXPECT_TRUE(logger.contains(log::Level::Warn,
                              "Extranonce size 9 exceeds 64-bit nonce width for worker w"));
}

TEST(Extranonce2Text, SizesZeroToTwelve) {
  const std::uint64_t r = 0x0123456789abcdefULL;
  EXPECT_EQ("", extranonce2_text(r, 0));
  EXPECT_EQ("89abcdef", extranonce2_text(r, 4));
  EXPECT_EQ("0123456789abcdef", extranonce2_text(r, 8));
  EXPECT_EQ("000000000123456789abcdef", extranonce2_text(r, 12));
}

TEST(CapstashNumbers, VersionForms) {
  const std::pair<const char*, std::uint32_t> ok[] = {{"20000000", 0x20000000},
                                                      {"0x20000000", 0x20000000},
                                                      {"+20000000", 0x20000000},
                                                      {"0X1", 1},
                                                      {"ffffffff", 0xffffffff}};
  for (const auto& [text, value] : ok) {
    auto parsed = parse_capstash_u32("CapStash block version", text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(value, *parsed);
  }
  const std::pair<const char*, const char*> bad[] = {
      {"2000000g", "Invalid CapStash block version '2000000g': invalid digit found in string"},
      {"", "Invalid CapStash block version '': cannot parse integer from empty string"},
      {"0x", "Invalid CapStash block version '0x': cannot parse integer from empty string"},
      {"+", "Invalid CapStash block version '+': invalid digit found in string"},
      {"-1", "Invalid CapStash block version '-1': invalid digit found in string"},
      {"100000000",
       "Invalid CapStash block version '100000000': number too large to fit in target type"}};
  for (const auto& [text, error] : bad) {
    auto parsed = parse_capstash_u32("CapStash block version", text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(error, parsed.error().message);
  }
}

test::CapstashPoolJob sample_job() {
  test::CapstashPoolJob job;
  job.prev_hash.clear();
  for (int i = 0; i < 8; ++i) job.prev_hash += "00000001";
  job.merkle_branch = {std::string(64, 'a'), std::string(64, 'b')};
  return job;
}

CapStashNotify as_notify(const test::CapstashPoolJob& job) {
  return {job.job_id,  job.prev_hash, job.coinbase1, job.coinbase2, job.merkle_branch,
          job.version, job.nbits,     job.ntime,     job.clean_jobs};
}

TEST(CapstashHeader, MatchesThePoolsIndependentHeader) {
  for (std::size_t branches = 0; branches <= 2; ++branches) {
    auto job = sample_job();
    job.merkle_branch.resize(branches);
    for (const char* e2 : {"", "89abcdef", "000000000123456789abcdef"}) {
      auto prefix = capstash_header_prefix(as_notify(job), "aabbccdd", e2);
      ASSERT_TRUE(prefix) << prefix.error().message;
      EXPECT_EQ(test::pool_capstash_prefix(job, "aabbccdd", e2), *prefix) << branches << e2;
    }
  }
}

TEST(CapstashHeader, LayoutOfTheFields) {
  auto job = sample_job();
  job.merkle_branch.clear();
  auto prefix = capstash_header_prefix(as_notify(job), "aabbccdd", "");
  ASSERT_TRUE(prefix);
  const std::array<std::uint8_t, 4> version{0x00, 0x00, 0x00, 0x20};
  EXPECT_TRUE(std::equal(version.begin(), version.end(), prefix->begin()));
  for (int group = 0; group < 8; ++group) {
    EXPECT_EQ(1, (*prefix)[4 + 4 * group]);
    EXPECT_EQ(0, (*prefix)[5 + 4 * group]);
  }
  // An empty branch: the root is the coinbase's double SHA-256.
  std::vector<std::uint8_t> coinbase;
  const std::string text = job.coinbase1 + "aabbccdd" + job.coinbase2;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    coinbase.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  std::array<std::uint8_t, 32> once{};
  std::array<std::uint8_t, 32> twice{};
  SHA256(coinbase.data(), coinbase.size(), once.data());
  SHA256(once.data(), once.size(), twice.data());
  EXPECT_TRUE(std::equal(twice.begin(), twice.end(), prefix->begin() + 36));
  EXPECT_EQ(0x00, (*prefix)[68]);
  EXPECT_EQ(0xf1, (*prefix)[69]);
  EXPECT_EQ(0xff, (*prefix)[72]);
  EXPECT_EQ(0x1d, (*prefix)[75]);
}

TEST(CapstashHeader, Errors) {
  struct Case {
    std::function<void(test::CapstashPoolJob&)> spoil;
    const char* error;
  };
  const Case cases[] = {
      {[](auto& j) { j.merkle_branch = {std::string(62, 'a')}; },
       "Invalid CapStash merkle branch 0 length: got 31 bytes, expected 32"},
      {[](auto& j) { j.coinbase1 = "zz"; },
       "Invalid CapStash coinbase hex for job j1: Invalid character \"z\" at position 0"},
      {[](auto& j) {
         j.merkle_branch = {std::string(64, 'a'), "xy"};
       },
       "Invalid CapStash merkle branch 1 hex 'xy': Invalid character \"x\" at position 0"},
      {[](auto& j) { j.prev_hash = "00"; },
       "Invalid CapStash previous block hash length: got 1 bytes, expected 32"},
      {[](auto& j) { j.ntime = "g"; }, "Invalid CapStash ntime 'g': invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto job = sample_job();
    c.spoil(job);
    auto prefix = capstash_header_prefix(as_notify(job), "aa", "");
    ASSERT_FALSE(prefix) << c.error;
    EXPECT_EQ(c.error, prefix.error().message);
  }
}

TEST(BaseJobId, DigitsAfterTheUnderscore) {
  EXPECT_EQ("abc", base_job_id("abc_17"));
  EXPECT_EQ("abc", base_job_id("abc_"));
  EXPECT_EQ("abc_x17", base_job_id("abc_x17"));
  EXPECT_EQ("abc", base_job_id("abc"));
}

}  // namespace
}  // namespace drovik::stratum
