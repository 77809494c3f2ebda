// Real workers and real hashes against the fake pool, which checks every
// share with its own code.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>

#include "client/stratum/session_support.h"
#include "pow/memhash.h"
#include "support/capture_console.h"
#include "support/capture_logger.h"
#include "support/eventually.h"
#include "support/fake_pool.h"

namespace drovik::stratum {
namespace {

using namespace test;
using drovik::test::CapstashPoolJob;
using drovik::test::FakePool;
using drovik::test::PoolClock;
using pow::Algorithm;

using drovik::testing::Listening;

std::set<std::string> extranonce2s(const FakePool& pool) {
  std::set<std::string> out;
  for (const auto& line : pool.requests("mining.submit")) out.insert(line.json["params"][2]);
  return out;
}

// Polls `done` while the workers of `miner` hash: false when they stood still
// for the patience, or hashed 2^32 (thousands of times what any wait here
// needs) without it.
bool while_hashing(const miner::Miner& miner, const std::function<bool()>& done) {
  return drovik::testing::eventually_progressing(
      done, [&] { return miner.hash_counter->load(); }, std::uint64_t{1} << 32);
}

TEST(StratumMining, CapstashCpuWorkersAgainstThePool) {
  testing::CaptureConsole console(false);
  testing::CaptureLogger logger;
  FakePool pool;
  RunTime runtime;
  auto client = connect_to(runtime, pool.host_port(), Algorithm::Capstash, "cap:addr");
  ASSERT_TRUE(client);
  miner::MinerConfig config;
  config.algorithm = Algorithm::Capstash;
  config.cpu_worker_count = 2;
  auto miner = miner::create_miner(client->submit_sender(), std::move(config));

  ASSERT_TRUE(runtime.run(client->register_client()));
  ASSERT_TRUE(pool.wait_until([&] { return pool.requests("mining.authorize").size() == 1; }));
  CapstashPoolJob job;
  job.merkle_branch = {std::string(64, 'c')};
  pool.announce_capstash(job);
  ASSERT_NO_FATAL_FAILURE(sync_until_job(runtime, *client, miner));
  Listening listening(runtime, client->listen(miner));

  // Before the first difficulty the job waits: nothing is mined. The pause
  // gives a wrongly started worker the time to submit.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(0u, pool.shares().submitted);
  EXPECT_TRUE(
      logger.contains(log::Level::Debug,
                      "Deferring startup job for worker rig1 until pool difficulty is available"));

  pool.set_capstash_difficulty(std::ldexp(1.0, -14));
  ASSERT_TRUE(while_hashing(miner, [&] { return pool.shares().valid >= 4; }));
  const auto before_roll = extranonce2s(pool);
  ASSERT_EQ(1u, before_roll.size());

  // 3 * 2^30 hashes on this extranonce2: a new one follows.
  miner.hash_counter->fetch_add(3ULL << 30);
  ASSERT_TRUE(while_hashing(miner, [&] { return extranonce2s(pool).size() >= 2; }));
  ASSERT_TRUE(while_hashing(miner, [&] { return pool.shares().valid >= 6; }));

  (void)listening.stop();
  miner::close_miner(std::move(miner));
  ASSERT_TRUE(pool.wait_until([&] {
    const auto s = pool.shares();
    return s.submitted == s.valid + s.invalid + s.duplicate;
  }));
  const auto shares = pool.shares();
  EXPECT_EQ(0u, shares.invalid);
  EXPECT_EQ(0u, shares.duplicate);
  EXPECT_NE(std::string::npos, console.out().find(" Accepted "));
  client.reset();
}

// A pool difficulty that gives thousands of shares a second, the session on
// a strand of a run time with several threads, as the program runs it: the
// pool's answers, the poll timer and the submits all race for the session.
// Every share the workers find is submitted once and answered, or held back
// while the pool is behind with its answers.
TEST(StratumMining, CapstashShareFloodOnSeveralThreads) {
  testing::CaptureConsole console(false);
  testing::CaptureLogger logger;  // the workers' failed sends once forwarding stops
  FakePool pool;
  RunTime runtime(4);
  auto client = connect_to(runtime, pool.host_port(), Algorithm::Capstash, "cap:addr");
  ASSERT_TRUE(client);
  const auto stats = client::global_share_stats();
  const std::uint64_t accepted_before = stats->accepted.load();

  // The workers' shares pass through a counting thread on their way, until
  // it stops forwarding and closes its end.
  auto [found_tx, found_rx] = make_channel<pow::MiningBlock>(64);
  std::atomic<std::uint64_t> found{0};
  std::atomic<bool> forwarding{true};
  std::thread counter(
      [&found, &forwarding, rx = std::move(found_rx), to = client->submit_sender()]() mutable {
        while (forwarding.load()) {
          auto next = rx.receive_for(10ms);
          if (next.status == RecvStatus::Closed) return;
          if (next.status != RecvStatus::Item) continue;
          ++found;
          if (to.send(std::move(*next.item))) return;
        }
        rx.close();
      });
  miner::MinerConfig config;
  config.algorithm = Algorithm::Capstash;
  config.cpu_worker_count = 2;
  auto miner = miner::create_miner(std::move(found_tx), std::move(config));

  ASSERT_TRUE(runtime.run(client->register_client()));
  ASSERT_TRUE(pool.wait_until([&] { return pool.requests("mining.authorize").size() == 1; }));
  CapstashPoolJob job;
  job.merkle_branch = {std::string(64, 'c')};
  pool.announce_capstash(job);
  pool.set_capstash_difficulty(std::ldexp(1.0, -22));
  ASSERT_NO_FATAL_FAILURE(sync_until_job(runtime, *client, miner));
  Listening listening(runtime, client->listen(miner));

  // Several seconds of it; a sanitizer build hashes far slower, but still
  // races hundreds of shares.
  ASSERT_TRUE(pool.wait_while_mining([&] { return pool.shares().submitted > 0; }));
  const auto start = PoolClock::now();
  std::this_thread::sleep_for(4s);
  ASSERT_TRUE(pool.wait_while_mining([&] { return pool.shares().submitted >= 300; }));
  const double seconds = std::chrono::duration<double>(PoolClock::now() - start).count();
  forwarding = false;
  counter.join();

  // The last answers arrive while the session still listens. While 4096
  // shares await the pool's answer the session sends no more: those it
  // holds back meanwhile are counted, not sent.
  const auto& core = *client->core();
  const auto every_share_accounted = [&] {
    return pool.shares().submitted + core.held_back_total.load() == found.load() &&
           core.pending->size() == 0;
  };
  ASSERT_TRUE(pool.wait_until(every_share_accounted))
      << fmt::format("found {} != submitted {} + held back {}, or unanswered {} != 0", found.load(),
                     pool.shares().submitted, core.held_back_total.load(), core.pending->size());
  auto ended = listening.stop();
  miner::close_miner(std::move(miner));
  ASSERT_FALSE(ended);
  EXPECT_EQ("Stratum session cancelled", ended.error().message);
  const auto shares = pool.shares();
  EXPECT_EQ(shares.submitted, shares.valid);
  EXPECT_EQ(0u, shares.invalid);
  EXPECT_EQ(0u, shares.duplicate);
  EXPECT_EQ(shares.submitted, stats->accepted.load() - accepted_before);
  std::set<std::uint64_t> ids;
  for (const auto& line : pool.requests("mining.submit")) {
    ids.insert(line.json["id"].get<std::uint64_t>());
  }
  EXPECT_EQ(shares.submitted, ids.size()) << "a request id was used twice";
  RecordProperty("shares_per_second", static_cast<int>(shares.submitted / seconds));
  client.reset();
}

// A memhash session on `pool`, subscribed and authorized; null with a failure.
std::unique_ptr<StratumClient> registered_memhash_session(RunTime& runtime, FakePool& pool) {
  auto client = connect_to(runtime, pool.host_port(), Algorithm::Memhash, "addr");
  if (!client) return nullptr;
  if (auto registered = runtime.run(client->register_client()); !registered) {
    ADD_FAILURE() << registered.error().message;
    return nullptr;
  }
  // The pool drops lines sent before it has taken the connection: a lost
  // difficulty left the job at difficulty 1, where the search finds nothing.
  if (!pool.wait_until([&] { return pool.requests("mining.authorize").size() == 1; })) {
    ADD_FAILURE() << "no authorize at the pool";
    return nullptr;
  }
  return client;
}

// A memhash job's pre-PoW hash (byte i is i * step + offset) and the same
// bytes as the four words of its mining.notify.
struct MemhashHeader {
  std::array<std::uint8_t, 32> pre_pow_hash{};
  std::array<std::uint64_t, 4> words{};
};
MemhashHeader memhash_header(unsigned step, unsigned offset) {
  MemhashHeader header;
  for (std::size_t i = 0; i < 32; ++i)
    header.pre_pow_hash[i] = static_cast<std::uint8_t>(i * step + offset);
  std::memcpy(header.words.data(), header.pre_pow_hash.data(), 32);
  return header;
}

// A mining.notify of that header with the id written as `id`.
std::string memhash_notify(const MemhashHeader& header, std::string_view job_id,
                           std::string_view id) {
  const auto& words = header.words;
  return fmt::format(R"({{"id":{},"method":"mining.notify","params":["{}",[{},{},{},{}],1234]}})",
                     id, job_id, words[0], words[1], words[2], words[3]);
}

// A registered memhash session on its own pool, with a miner whose workers
// the test stands in for.
class StratumMemhashPool : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(client); }

  testing::CaptureConsole console{false};
  FakePool pool;
  RunTime runtime;
  std::unique_ptr<StratumClient> client = registered_memhash_session(runtime, pool);
  miner::Miner miner =
      miner::create_miner(make_channel<pow::MiningBlock>(1).first, miner::MinerConfig{});
  miner::WorkerCommandReceiver commands = miner.command_cell.new_receiver();
};

// Searches the first 20000 nonces of a memhash job and sends the first
// `count` shares that meet its target; how many it sent.
int send_found_shares(const pow::PoolJob& job, int count, Sender<pow::MiningBlock> sender) {
  const auto prefix = pow::make_pow_prefix(job.pre_pow_hash.data(), job.timestamp);
  const auto hasher = pow::blake3_prefix_state(prefix);
  int found = 0;
  for (std::uint64_t nonce = 0; nonce < 20000 && found < count; ++nonce) {
    const auto hash = pow::mem_hash(hasher, job.timestamp, nonce);
    if (!pow::meets_target(pow::u256_from_le_bytes(hash.data()), job.target)) continue;
    auto share = job;
    share.nonce = nonce;
    share.worker_label = "search";
    if (sender.send(pow::MiningBlock{share})) return found;
    ++found;
  }
  return found;
}

TEST_F(StratumMemhashPool, MemhashSharesOfASmallSearchPassThePoolsCheck) {
  const auto header = memhash_header(7, 1);
  // Difficulty 2^-24: target 0xffff * 2^232, about one hash in 256.
  pool.register_memhash_job("m1", header.pre_pow_hash, 1234, {0, 0, 0, 0xffffULL << 40});
  pool.send(R"({"id":null,"method":"mining.set_difficulty","params":[5.9604644775390625e-08]})");
  pool.send(memhash_notify(header, "m1", "null"));
  ASSERT_NO_FATAL_FAILURE(sync_until_job(runtime, *client, miner));
  const auto job = std::get<pow::PoolJob>(*client->current_job());
  Listening listening(runtime, client->listen(miner));

  ASSERT_EQ(5, send_found_shares(job, 5, client->submit_sender()));
  ASSERT_TRUE(pool.wait_until([&] { return pool.shares().submitted == 5; }));
  EXPECT_EQ(5u, pool.shares().valid);
  EXPECT_EQ(0u, pool.shares().invalid);
  (void)listening.stop();
  miner::close_miner(std::move(miner));
}

// A pool that sends requests with ids between its jobs: the ones the client
// does not know are answered "Method not found", the known ones (the
// difficulty, the job, a ping) are handled as such, and the session stays on
// its one connection with its shares accepted.
TEST_F(StratumMemhashPool, PoolRequestsWithIdsBetweenJobsKeepTheSession) {
  testing::CaptureLogger logger;
  const auto header = memhash_header(5, 3);
  const auto notify = [&](std::string_view job_id, int id) {
    return memhash_notify(header, job_id, std::to_string(id));
  };
  for (const auto* job_id : {"m1", "m2"}) {
    pool.register_memhash_job(job_id, header.pre_pow_hash, 1234, {0, 0, 0, 0xffffULL << 40});
  }
  // Without this difficulty (sent with an id) the job's target finds nothing.
  pool.send(R"({"id":101,"method":"mining.set_difficulty","params":[5.9604644775390625e-08]})");
  pool.send(R"({"id":100,"method":"client.get_version","params":[]})");
  pool.send(notify("m1", 102));
  ASSERT_NO_FATAL_FAILURE(sync_until_job(runtime, *client, miner));
  auto job = std::get<pow::PoolJob>(*client->current_job());
  Listening listening(runtime, client->listen(miner));

  pool.send(R"({"id":103,"method":"client.get_version","params":[]})");
  pool.send(
      R"({"id":"r1","method":"client.reconnect","params":["127.0.0.1",1,0],"jsonrpc":"2.0"})");
  pool.send(notify("m2", 104));
  pool.send(R"({"id":105,"method":"mining.ping","params":null})");
  // Lines are handled in order: once the ping is answered, so are the others.
  ASSERT_TRUE(pool.wait_until([&] { return !pool.requests("mining.pong").empty(); }));

  job.job_id = "m2";
  ASSERT_EQ(3, send_found_shares(job, 3, client->submit_sender()));
  ASSERT_TRUE(pool.wait_until([&] { return pool.shares().submitted == 3; }));
  EXPECT_EQ(3u, pool.shares().valid);
  EXPECT_EQ(0u, pool.shares().invalid);

  std::vector<std::string> refusals;
  for (const auto& line : pool.lines()) {
    if (line.json.is_object() && line.json.contains("error") && !line.json["error"].is_null())
      refusals.push_back(line.text);
  }
  const std::vector<std::string> expected = {
      R"({"id":100,"result":null,"error":[-32601,"Method not found",null]})",
      R"({"id":103,"result":null,"error":[-32601,"Method not found",null]})",
      R"({"id":"r1","error":{"code":-32601,"message":"Method not found"},"jsonrpc":"2.0"})",
  };
  EXPECT_EQ(expected, refusals);
  EXPECT_EQ(1u, pool.connection_count());
  EXPECT_TRUE(
      logger.contains(log::Level::Warn,
                      "Refusing pool request client.get_version for worker rig1: unknown method"));
  (void)listening.stop();
  miner::close_miner(std::move(miner));
}

// JSON-RPC ids are strings or numbers: a pool whose own requests carry ids
// this client never uses still has them handled, on its one connection.
TEST_F(StratumMemhashPool, KnownPoolRequestsWithIdsOfAnyTypeTakeEffect) {
  const auto header = memhash_header(9, 2);
  // Difficulty 2^-24, then 2^-23: the target halves.
  pool.register_memhash_job("m1", header.pre_pow_hash, 1234, {0, 0, 0, 0xffffULL << 40});
  pool.register_memhash_job("m2", header.pre_pow_hash, 1234, {0, 0, 0, 0xffffULL << 39});
  pool.send(R"({"id":"s1","method":"mining.set_difficulty","params":[5.9604644775390625e-08]})");
  pool.send(memhash_notify(header, "m1", "1.5"));
  ASSERT_NO_FATAL_FAILURE(sync_until_job(runtime, *client, miner));
  EXPECT_EQ(std::ldexp(1.0, -24), client->session_difficulty());
  auto job = std::get<pow::PoolJob>(*client->current_job());
  Listening listening(runtime, client->listen(miner));

  pool.send(R"({"id":-1,"method":"mining.set_difficulty","params":[1.1920928955078125e-07]})");
  pool.send(memhash_notify(header, "m2", "99999999999"));
  pool.send(R"({"id":"","method":"mining.ping","params":null})");
  // Lines are handled in order: once the ping is answered, so are the others.
  ASSERT_TRUE(pool.wait_until([&] { return !pool.requests("mining.pong").empty(); }));
  EXPECT_EQ(std::ldexp(1.0, -23), client->session_difficulty());

  job.job_id = "m2";
  job.target = {0, 0, 0, 0xffffULL << 39};
  ASSERT_EQ(3, send_found_shares(job, 3, client->submit_sender()));
  ASSERT_TRUE(pool.wait_until([&] { return pool.shares().submitted == 3; }));
  EXPECT_EQ(3u, pool.shares().valid);
  EXPECT_EQ(1u, pool.connection_count());
  (void)listening.stop();
  miner::close_miner(std::move(miner));
}

// CapStash listening waits for the next line or the poll period, whichever
// comes first. With a period shorter than the gaps between lines the timer
// often wins while a line is being handed over: every line is still handled
// once. A pool gone silent still gets the extranonce2 roll.
// On one thread and on a strand of several, as the program runs it.
class StratumCapstashListen : public ::testing::TestWithParam<unsigned> {};

TEST_P(StratumCapstashListen, HandlesEveryLineAndRollsWhileThePoolIsSilent) {
  StratumTiming timing;
  timing.capstash_poll = 50us;
  ChannelSession session(Algorithm::Capstash, "pool.example.com:3333/rig1", "cap:addr", "pw",
                         timing, GetParam());
  ASSERT_TRUE(session.feed_capstash_job());
  const auto first = session.published_job();
  ASSERT_TRUE(first);
  Listening listening(session.runtime, session.client->listen(*session.miner));

  constexpr int kPings = 2000;
  std::thread pool_thread([&] {
    for (int i = 0; i < kPings; ++i) {
      auto ping = read_stratum_line(
          fmt::format(R"({{"id":{},"method":"mining.ping","params":null}})", 1000 + i));
      ASSERT_TRUE(ping);
      ASSERT_FALSE(session.pool_in.send(ReceivedLine{std::move(*ping), Clock::now()}));
      if (i % 3 == 0) std::this_thread::sleep_for(150us);
    }
  });
  int pongs = 0;
  while (pongs < kPings) {
    auto sent = session.sent();
    if (!sent) break;
    const auto* command = sent->command();
    if (command != nullptr && std::holds_alternative<MiningPong>(*command)) ++pongs;
  }
  pool_thread.join();
  EXPECT_EQ(kPings, pongs);

  // No line comes now; the hashes on this extranonce2 run out all the same.
  session.miner->hash_counter->store(3ULL << 30);
  std::optional<pow::PoolJob> rolled;
  ASSERT_TRUE(drovik::testing::eventually(
      [&] { return (rolled = session.published_job()) != std::nullopt; }));
  EXPECT_EQ("c1", rolled->job_id);
  EXPECT_NE(first->capstash_work->extranonce2, rolled->capstash_work->extranonce2);

  auto ended = listening.stop();
  ASSERT_FALSE(ended);
  EXPECT_EQ("Stratum session cancelled", ended.error().message);
}

INSTANTIATE_TEST_SUITE_P(Threads, StratumCapstashListen, ::testing::Values(1u, 4u),
                         [](const auto& info) { return std::to_string(info.param) + "_threads"; });

}  // namespace
}  // namespace drovik::stratum
