/*
 * Checks how a job becomes the state that workers hash from, and how that state behaves when it is
 * copied and changed. build_work_state lays the job's values out as bytes for one algorithm and
 * refuses a job lacking the data that algorithm needs. Copies share the job record and the nonce
 * cursor through pointers, so set_work_target must give a copy its new target without touching the
 * others. The remaining tests check where nonce searches start and how a counter maps onto the
 * nonce bits a job leaves free.
 */
#include "miner/work_state.h"

#include <gtest/gtest.h>

#include <thread>

#include "miner/nonce_space.h"
#include "support.h"

namespace drovik::miner {
namespace {

// The values are matched by position, so this order must follow the fields of JobValues: hash,
// timestamp, target, nonce mask, fixed nonce bits.
JobValues values_of(const pow::PoolJob& job) {
  return {job.pre_pow_hash, job.timestamp, job.target, job.nonce_mask, job.nonce_fixed};
}

TEST(WorkState, SetWorkTargetCopiesOnWrite) {
  auto job = test::capstash_job("a", 1, test::easy_target(16));
  auto built = build_work_state(values_of(job), 0, Algorithm::Capstash, job);
  ASSERT_TRUE(built);
  WorkState first = *built;
  WorkState second = first;  // shares the block
  // Remembers the address of the shared record, to show below that changing the target moved
  // second to a record of its own.
  const auto* shared_block = first.block.get();

  set_work_target(second, test::max_target());
  EXPECT_EQ(test::max_target(), second.target);
  EXPECT_EQ(test::max_target(), std::get<pow::PoolJob>(*second.block).target);
  EXPECT_NE(shared_block, second.block.get());
  EXPECT_EQ(job.target, first.target);
  EXPECT_EQ(job.target, std::get<pow::PoolJob>(*first.block).target);
  EXPECT_EQ(first.capstash_nonce_cursor, second.capstash_nonce_cursor);  // still shared
}

TEST(WorkState, TemplateTargetChangeKeepsTheSharedBlock) {
  const pow::MiningBlock block = pow::Template{pow::block_with_header(test::node_header()), false};
  auto built =
      build_work_state({{}, 0, test::easy_target(16), ~0ULL, 0}, 0, Algorithm::Memhash, block);
  ASSERT_TRUE(built);
  WorkState other = *built;
  // A pool job carries a target inside its record, but a template does not need one there. Only
  // the state's own target changes, so both states can go on sharing the block.
  set_work_target(*built, test::max_target());
  EXPECT_EQ(test::max_target(), built->target);
  EXPECT_EQ(other.block.get(), built->block.get());  // no copy of the template
  EXPECT_EQ(test::easy_target(16), other.target);
}

// Two workers apply a target to their copies of one job at the same moment,
// the copies being the record's only holders: neither may write the record
// the other is reading, and each ends with its own target.
TEST(WorkState, TargetsAppliedConcurrentlyToCopiesOfOneJob) {
  auto job = test::capstash_job("a", 1, test::easy_target(16));
  // Many rounds give the two threads a chance to overlap in different ways; a single round could
  // pass by luck of timing.
  for (int round = 0; round < 200; ++round) {
    auto built = build_work_state(values_of(job), 0, Algorithm::Capstash, job);
    ASSERT_TRUE(built);
    // Moving out of built releases its share of the record, leaving a and b as the only owners.
    WorkState a = std::move(*built);
    WorkState b = a;
    // A weak pointer does not count as an owner, so it can watch the record without changing the
    // ownership under test. If both workers replaced the record, lock returns null and there is
    // nothing left to compare.
    const std::weak_ptr<const MiningBlock> shared = a.block;
    const pow::U256 ta = test::easy_target(2), tb = test::easy_target(4);
    std::thread one([&] { set_work_target(a, ta); });
    std::thread two([&] { set_work_target(b, tb); });
    one.join();
    two.join();
    EXPECT_EQ(ta, std::get<pow::PoolJob>(*a.block).target);
    EXPECT_EQ(tb, std::get<pow::PoolJob>(*b.block).target);
    if (auto old = shared.lock()) {
      EXPECT_EQ(job.target, std::get<pow::PoolJob>(*old).target);
    }
  }
}

TEST(WorkState, LayoutsOfTheJobInputs) {
  auto job = test::capstash_job("a", 2, test::max_target());
  // Eight different bytes make the byte order visible: little-endian starts with 08, big-endian
  // with 01.
  job.timestamp = 0x0102030405060708;
  for (int i = 0; i < 32; ++i) job.pre_pow_hash[i] = static_cast<std::uint8_t>(0xA0 + i);
  std::array<std::uint8_t, 64> xelis{};
  xelis.fill(0x5C);
  job.xelis_job = xelis;

  auto capstash = build_work_state(values_of(job), 3, Algorithm::Capstash, job);
  ASSERT_TRUE(capstash);
  EXPECT_EQ(0xA0, capstash->pow_prefix[0]);
  EXPECT_EQ(0x08, capstash->pow_prefix[32]);  // little-endian timestamp
  EXPECT_EQ(0x01, capstash->pow_prefix[39]);
  EXPECT_EQ(0, capstash->pow_prefix[71]);
  EXPECT_EQ(job.capstash_work->header_prefix, capstash->capstash_header.value());
  EXPECT_TRUE(std::get<CapstashPrefix>(capstash->precomputed).job);
  EXPECT_EQ(0u, capstash->capstash_nonce_cursor->load());
  EXPECT_EQ(3u, capstash->state_id);

  auto xel = build_work_state(values_of(job), 0, Algorithm::Xelishash, job);
  ASSERT_TRUE(xel);
  // The hash fills bytes 0 to 31 and the timestamp 32 to 39; the job's own 64 bytes begin at 48.
  const auto& w = xel->xelis_work.value();
  EXPECT_EQ(0xA0, w[0]);
  EXPECT_EQ(0x01, w[32]);  // big-endian timestamp
  EXPECT_EQ(0x08, w[39]);
  EXPECT_EQ(0, w[40]);
  EXPECT_EQ(0x5C, w[48]);
  EXPECT_TRUE(std::holds_alternative<XelisWork>(xel->precomputed));
}

TEST(WorkState, JobsWithoutTheirAlgorithmsDataAreRefused) {
  const auto job = pow::PoolJob{};
  pow::Template tmpl;
  struct Case {
    Algorithm algorithm;
    pow::MiningBlock block;
    const char* error;
  } cases[] = {
      {Algorithm::Capstash, job, "CapStash stratum work is missing the 80-byte header prefix"},
      {Algorithm::Capstash, tmpl, "CapStash stratum work is missing the 80-byte header prefix"},
      {Algorithm::Xelishash, job, "XelisHash stratum work is missing extranonce/public key"},
      {Algorithm::Xelishash, tmpl, "XelisHash stratum work is missing extranonce/public key"},
  };
  for (const auto& c : cases) {
    auto built = build_work_state({}, 0, c.algorithm, c.block);
    ASSERT_FALSE(built);
    EXPECT_EQ(c.error, built.error().message);
  }
  EXPECT_TRUE(build_work_state({}, 0, Algorithm::Pearl, job));  // a Pearl header is optional
}

TEST(WorkState, PearlNonceStart) {
  EXPECT_EQ(0u, pearl_nonce_start(5, 0x3FF, 77, 123456789));
  // The clock only varies the choice of start, so its extremes are tried. 1024 holds two steps of
  // 512, which allows 0 or 512, and the wide case checks that all 512 nonces from the start fit.
  for (std::uint64_t clock : {0ULL, 1ULL, 999999999999ULL, ~0ULL}) {
    const auto two = pearl_nonce_start(9, 0x400, 3, clock);
    EXPECT_TRUE(two == 0 || two == 512) << two;
    const auto wide = pearl_nonce_start(9, 0xFFFFFFFF, 3, clock);
    EXPECT_EQ(0u, wide % 512);
    EXPECT_LE(wide + 511, 0xFFFFFFFFu);
  }
}

TEST(NonceSpace, SizesAndNonces) {
  struct Case {
    std::uint64_t mask, fixed, hashed;
    std::optional<std::uint64_t> size;
    std::uint64_t cursor, nonce;
  } cases[] = {
      {255, 256, ~0ULL, 256, 253, 509},
      {~0ULL, 0, ~0ULL, std::nullopt, 12345, 12345},
      {~0ULL, 0, 0xFFFFFFFF, 1ULL << 32, 7, 7},  // capstash: low 32 bits only
      {0xFFFFFFFFFF, 0, 0xFFFFFFFF, 1ULL << 32, 9, 9},
      {0xF0, 0x1, ~0ULL, 16, 0x5, 0x51},   // free bits spread out
      {0xFF, 0x0F, ~0ULL, 16, 0x3, 0x3F},  // fixed bits are not free
      {0, 0x42, ~0ULL, 1, 0, 0x42},
  };
  // Free bits are those in the mask and the hashed part but not fixed, and n of them give 2^n
  // nonces. All 64 free has no size, since 2^64 does not fit. The cursor's bits fill the free
  // positions from the lowest: with mask 0xF0, cursor 5 becomes 0x50, and the fixed 0x1 makes it
  // 0x51.
  for (const auto& c : cases) {
    NonceSpace space(c.mask, c.fixed, c.hashed);
    EXPECT_EQ(c.size, space.size()) << c.mask;
    EXPECT_EQ(c.nonce, space.nonce(c.cursor)) << c.mask;
  }
}

}  // namespace
}  // namespace drovik::miner
