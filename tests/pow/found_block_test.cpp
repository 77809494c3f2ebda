#include "pow/found_block.h"

#include <gtest/gtest.h>

#include <fmt/chrono.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "common/text.h"
#include "pow/header_hash.h"
#include "support/capture_logger.h"
#include "support/node_header.h"

namespace drovik::pow {
namespace {

RpcBlockHeader simple_header() {
  return testing::vector_header_h1();
}

PoolJob sample_job() {
  PoolJob job;
  job.job_id = "job-1";
  job.pow_hash_hex = "stale";
  job.block_template = Shared<std::string>(std::string());
  job.timestamp = 1700000000;
  job.nonce = 7;
  job.difficulty = 3.5;
  job.target.limbs = {1, 2, 3, 4};
  job.nonce_mask = 0xFFFFFFFF;
  return job;
}

constexpr std::array<std::uint8_t, 32> kBytes = {0xde, 0xad, 0xbe, 0xef};

TEST(BuildFoundBlock, FlatJobGetsNonceDifficultyAndHashTextAndLeavesTheJobAlone) {
  const MiningBlock job = sample_job();
  const MiningBlock before = job;
  U256 hash{};
  hash.limbs[3] = 1;  // 2^192
  auto found = build_found_block(job, Algorithm::Capstash, 42, hash, std::span(kBytes));
  ASSERT_TRUE(found);
  EXPECT_EQ(before, job);
  const auto& share = std::get<PoolJob>(*found);
  EXPECT_EQ(42u, share.nonce);
  EXPECT_DOUBLE_EQ(65535.0 * std::ldexp(1.0, 209 - 192), share.difficulty);
  EXPECT_EQ("deadbeef" + std::string(56, '0'), share.pow_hash_hex.value());
  ASSERT_TRUE(share.block_template);  // an empty text stays present
  EXPECT_EQ("", *share.block_template);
  EXPECT_EQ(sample_job().target, share.target);
}

// A find costs no copy of the node's bytes: it holds the job's buffers.
TEST(BuildFoundBlock, SharesTheJobsBytesFromTheNode) {
  PoolJob xelis = sample_job();
  xelis.block_template = Shared<std::string>(std::string(1 << 20, 't'));
  PoolJob capstash = sample_job();
  capstash.capstash_work.emplace().block_suffix = CapstashBlockSuffix{
      {0x01, 0xab}, Shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(1 << 20, 0xcd))};
  RpcBlock node_block;
  *node_block.mutable_header() = simple_header();
  node_block.add_transactions()->set_payload(std::string(1 << 20, 'p'));
  const MiningBlock jobs[] = {xelis, capstash, Template(node_block)};
  for (const MiningBlock& job : jobs) {
    const auto found = build_found_block(job, Algorithm::Capstash, 42, U256{}, std::span(kBytes));
    ASSERT_TRUE(found);
    if (const auto* tmpl = std::get_if<Template>(&job)) {
      EXPECT_EQ(tmpl->block.get(), std::get<Template>(*found).block.get());
      continue;
    }
    const auto& from = std::get<PoolJob>(job);
    const auto& share = std::get<PoolJob>(*found);
    EXPECT_EQ(from.block_template.get(), share.block_template.get());
    if (from.capstash_work) {
      EXPECT_EQ(from.capstash_work->block_suffix->transactions.get(),
                share.capstash_work->block_suffix->transactions.get());
      EXPECT_EQ(from.capstash_work->block_suffix->head, share.capstash_work->block_suffix->head);
    }
  }
}

TEST(BuildFoundBlock, DifficultyRules) {
  const MiningBlock job = sample_job();
  U256 hash{};
  hash.limbs[2] = 1;
  const auto mem = std::get<PoolJob>(*build_found_block(job, Algorithm::Memhash, 1, hash, {}));
  const auto pearl = std::get<PoolJob>(*build_found_block(job, Algorithm::Pearl, 1, hash, {}));
  EXPECT_FALSE(mem.pow_hash_hex.has_value());  // memhash has no bytes: the old text goes
  EXPECT_DOUBLE_EQ(mem.difficulty * 268435456.0, pearl.difficulty);
  const auto zero = std::get<PoolJob>(*build_found_block(job, Algorithm::Memhash, 1, U256{}, {}));
  EXPECT_TRUE(std::isinf(zero.difficulty) && zero.difficulty > 0);
}

TEST(BuildFoundBlock, TemplateChangesOnlyTheHeaderNonce) {
  RpcBlock block;
  *block.mutable_header() = simple_header();
  const Template tmpl(block);
  const MiningBlock job = tmpl;
  auto found = build_found_block(job, Algorithm::Memhash, 99, U256{}, std::span(kBytes));
  ASSERT_TRUE(found);
  auto header = simple_header();
  header.set_nonce(99);
  Template expected(block);
  expected.nonce = 99;
  EXPECT_EQ(MiningBlock(expected), *found);
  EXPECT_EQ(header.SerializeAsString(),
            std::get<Template>(*found).submitted_header().SerializeAsString());
  EXPECT_EQ(MiningBlock(tmpl), job);
  EXPECT_EQ(simple_header().nonce(), std::get<Template>(job).submitted_header().nonce());
}

TEST(BuildFoundBlock, TemplateKeepsEverythingElseOfTheBlock) {
  RpcBlock block;
  *block.mutable_header() = simple_header();
  block.add_transactions()->set_payload("p");
  block.mutable_verbose_data()->set_difficulty(std::nan(""));
  block.mutable_header()
      ->GetReflection()
      ->MutableUnknownFields(block.mutable_header())
      ->AddVarint(2, 7);
  const Template tmpl(block);
  auto found = build_found_block(tmpl, Algorithm::Memhash, 99, U256{}, {});
  ASSERT_TRUE(found);
  Template expected(block);
  expected.nonce = 99;
  EXPECT_EQ(MiningBlock(expected), *found);
  const RpcBlockHeader submitted = std::get<Template>(*found).submitted_header();
  EXPECT_EQ(1, submitted.GetReflection()->GetUnknownFields(submitted).field_count());
}

class LogFoundBlock : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz) saved_tz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_tz_)
      setenv("TZ", saved_tz_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  testing::CaptureLogger logger_;
  std::optional<std::string> saved_tz_;
};

TEST_F(LogFoundBlock, TemplateShowsTheHashItsNodesShow) {
  RpcBlock block;
  *block.mutable_header() = simple_header();
  Template tmpl(block);
  tmpl.nonce = 5;  // as found
  log_found_block(tmpl, Algorithm::Cryptix);
  log_found_block(tmpl, Algorithm::Memhash);
  const auto lines = logger_.lines();
  ASSERT_EQ(2u, lines.size());
  auto header = simple_header();
  header.set_nonce(5);
  const auto blake2b = block_hash(header, Algorithm::Cryptix);
  const auto blake3 = block_hash(header, Algorithm::Memhash);
  EXPECT_EQ("Block found: " + to_hex(blake2b->data(), 32), lines[0].message);
  EXPECT_EQ("Block found: " + to_hex(blake3->data(), 32), lines[1].message);
  EXPECT_EQ("drovik::pow", lines[0].target);
  EXPECT_EQ(log::Level::Info, lines[0].level);
}

TEST_F(LogFoundBlock, FlatJobWithBlockHash) {
  auto job = sample_job();
  log_found_block(job, Algorithm::Capstash);  // no block hash: nothing
  job.block_hash = "00ab\x1b[2J";
  log_found_block(job, Algorithm::Capstash);
  job.devfee = true;
  log_found_block(job, Algorithm::Capstash);
  RpcBlock node_block;
  *node_block.mutable_header() = simple_header();
  Template tmpl(node_block, true);
  log_found_block(tmpl, Algorithm::Memhash);
  const auto lines = logger_.lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("Block found: 00ab\\x1b[2J (Timestamp: 2023-11-14 22:13:20)", lines[0].message);
}

// A node that accepts every block of an easy target: the first few of a
// period in full, the rest counted once a period has passed or when the
// count is drained; dev fee blocks are neither.
TEST_F(LogFoundBlock, CountedPastTheFirstFewOfAPeriod) {
  const auto block = [](std::string hash, bool devfee) {
    auto job = sample_job();
    job.block_hash = std::move(hash);
    job.devfee = devfee;
    return MiningBlock{job};
  };
  const std::string when = " (Timestamp: 2023-11-14 22:13:20)";
  const struct {
    int at;  // seconds
    std::string hash;
    bool devfee;
    std::vector<std::string> lines;
  } steps[] = {
      {0, "a1", false, {"Block found: a1" + when}},
      {0, "a2", false, {"Block found: a2" + when}},
      {1, "dev", true, {}},
      {2, "a3", false, {"Block found: a3" + when}},
      {3, "a4", false, {"Block found: a4" + when}},
      {4, "a5", false, {"Block found: a5" + when}},
      {5, "a6", false, {}},
      {29, "a7", false, {}},
      {30, "a8", false, {"Blocks found: 3 more in the last 30s; the last: a8" + when}},
      {31, "a9", false, {}},
  };
  log::RepeatedLine line(log::kRepeatPeriod, kFoundLinesPerPeriod);
  const auto start = log::RepeatedLine::Clock::now();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.hash);
    logger_.clear();
    log_found_block(block(step.hash, step.devfee), Algorithm::Capstash, line,
                    start + std::chrono::seconds(step.at));
    std::vector<std::string> messages;
    for (const auto& l : logger_.lines()) {
      EXPECT_EQ(log::Level::Info, l.level);
      EXPECT_EQ("drovik::pow", l.target);
      messages.push_back(l.message);
    }
    EXPECT_EQ(step.lines, messages);
  }
  logger_.clear();
  write_held_found_blocks(line.drain(start + std::chrono::seconds(32)));
  ASSERT_EQ(1u, logger_.lines().size());
  EXPECT_EQ("Blocks found: 1 more in the last 2s; the last: a9" + when, logger_.lines()[0].message);
}

TEST_F(LogFoundBlock, TimeTextFallsBackToNowOutsideSeconds) {
  // The texts sort like the instants they show: "now" lies between two clock
  // reads taken around it, whatever the date. The reads use the same clock as
  // the code: glibc's time() is the coarse clock, a tick behind it.
  const auto clock_text = [] {
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::localtime(now));
  };
  for (std::uint64_t outside : {std::uint64_t{0}, std::uint64_t{1700000000123456}}) {
    const auto before = clock_text();
    const auto now = found_block_time_text(outside);
    const auto after = clock_text();
    EXPECT_EQ(19u, now.size());
    EXPECT_LE(before, now) << outside;
    EXPECT_LE(now, after) << outside;
  }
  EXPECT_EQ("2023-11-14 22:13:20", found_block_time_text(1700000000));
}

}  // namespace
}  // namespace drovik::pow
