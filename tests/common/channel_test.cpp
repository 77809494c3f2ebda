#include "common/channel.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/patience.h"

namespace drovik {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Channel ends that a lambda uses are references into a named pair, not
// structured bindings: clang 14 lambdas cannot capture bindings.

TEST(Channel, FifoAndDrainAfterLastSenderGoes) {
  auto [tx, rx] = make_channel<int>(4);
  EXPECT_EQ(std::nullopt, tx.send(1));
  EXPECT_EQ(TrySendStatus::Sent, tx.try_send(2).status);
  {
    Sender<int> copy = tx;
    EXPECT_EQ(std::nullopt, copy.send(3));
  }
  tx.close();
  EXPECT_EQ(1, rx.receive());
  EXPECT_EQ(2, rx.try_receive());
  EXPECT_EQ(3, rx.receive_for(drovik::testing::kPatience).item);
  EXPECT_EQ(RecvStatus::Closed, rx.receive_for(drovik::testing::kPatience).status);
  EXPECT_EQ(std::nullopt, rx.receive());
}

TEST(Channel, ReceiverGoneHandsTheItemBack) {
  auto ends = make_channel<std::string>(1);
  auto& tx = ends.first;
  auto& rx = ends.second;
  EXPECT_EQ(std::nullopt, tx.send("queued"));
  EXPECT_EQ(TrySendStatus::Full, tx.try_send("second").status);
  // A sender blocked on a full channel is released by the receiver's close.
  auto blocked = std::async(std::launch::async, [&tx] { return tx.send("blocked"); });
  std::this_thread::sleep_for(20ms);
  rx.close();
  EXPECT_EQ("blocked", blocked.get());
  auto back = tx.try_send("late");
  EXPECT_EQ(TrySendStatus::Closed, back.status);
  EXPECT_EQ("late", back.item);
  EXPECT_TRUE(tx.receiver_closed());
}

TEST(Channel, ReceiveForTimesOut) {
  auto [tx, rx] = make_channel<int>(1);
  EXPECT_EQ(RecvStatus::Timeout, rx.receive_for(5ms).status);
}

TEST(Channel, BoundedUnderManyThreadsLosesNothing) {
  auto [tx, rx] = make_channel<int>(3);
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, s = tx]() mutable {
      for (int i = 0; i < kEach; ++i) ASSERT_EQ(std::nullopt, s.send(t * kEach + i));
    });
  }
  tx.close();
  std::set<int> seen;
  while (auto v = rx.receive()) EXPECT_TRUE(seen.insert(*v).second);
  for (auto& th : threads) th.join();
  EXPECT_EQ(static_cast<std::size_t>(kThreads * kEach), seen.size());
}

TEST(Channel, AsyncReceiveFromWorkerThreadsUntilClosed) {
  asio::io_context io;
  auto ends = make_channel<int>(2);
  auto& tx = ends.first;
  auto& rx = ends.second;
  std::vector<int> got;
  bool closed_seen = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto v = co_await rx.async_receive()) got.push_back(*v);
        closed_seen = true;
      },
      asio::detached);
  std::thread worker([s = std::move(tx)]() mutable {
    for (int i = 0; i < 100; ++i) s.send(i);
  });
  io.run();
  worker.join();
  ASSERT_EQ(100u, got.size());
  for (int i = 0; i < 100; ++i) EXPECT_EQ(i, got[i]);
  EXPECT_TRUE(closed_seen);
}

TEST(Channel, AsyncSendWaitsForRoomAndFailsWhenReceiverGoes) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(1);
  std::vector<std::optional<int>> results;
  asio::co_spawn(
      io,
      [&, s = tx]() mutable -> asio::awaitable<void> {
        results.push_back(co_await s.async_send(1));  // room
        results.push_back(co_await s.async_send(2));  // parks until the receive below
        results.push_back(co_await s.async_send(3));  // parks until the receiver closes
      },
      asio::detached);
  // poll: the coroutine runs until it parks, however slow the machine.
  io.poll();
  EXPECT_EQ(1u, results.size());
  EXPECT_EQ(1, rx.try_receive());
  io.restart();
  io.poll();
  EXPECT_EQ(2u, results.size());
  rx.close();
  io.restart();
  io.run();
  ASSERT_EQ(3u, results.size());
  EXPECT_EQ(std::nullopt, results[0]);
  EXPECT_EQ(std::nullopt, results[1]);
  EXPECT_EQ(3, results[2]);  // handed back
}

TEST(Channel, CancelledAsyncReceiveLosesNoItem) {
  asio::io_context io;
  auto ends = make_channel<int>(4);
  auto& tx = ends.first;
  auto& rx = ends.second;
  int timeouts = 0;
  std::optional<int> after;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io, 5ms);
        auto [order, ec, item, timer_ec] =
            co_await asio::experimental::make_parallel_group(
                rx.async_receive(asio::bind_executor(io, asio::deferred)),
                timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (order[0] == 1 && ec == asio::error::operation_aborted) ++timeouts;
        tx.send(42);
        after = co_await rx.async_receive();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(1, timeouts);
  EXPECT_EQ(42, after);
}

TEST(Channel, CancelledAsyncSendHandsItsItemBack) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_EQ(std::nullopt, tx.send(1));  // full
  std::optional<int> back;
  bool aborted = false;
  asio::co_spawn(
      io,
      [&, s = tx]() mutable -> asio::awaitable<void> {
        asio::steady_timer timer(io, 5ms);
        auto [order, ec, item, timer_ec] =
            co_await asio::experimental::make_parallel_group(
                s.async_send(2, asio::bind_executor(io, asio::deferred)),
                timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        aborted = order[0] == 1 && ec == asio::error::operation_aborted;
        back = std::move(item);
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(aborted);
  EXPECT_EQ(2, back);
  EXPECT_EQ(1, rx.try_receive());
  EXPECT_EQ(std::nullopt, rx.try_receive());  // the cancelled item was not queued as well
}

// A receive that completed keeps its slot armed until its completion runs; a
// cancellation through that slot must not reach the next parked receive,
// which may sit at the same address.
TEST(Channel, StaleCancellationSlotCancelsNoLaterWaiter) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(4);
  asio::cancellation_signal first_signal, second_signal;
  std::vector<std::pair<boost::system::error_code, std::optional<int>>> got(2);
  auto handler = [&](int i) {
    return [&got, i](boost::system::error_code ec, std::optional<int> item) {
      got[i] = {ec, item};
    };
  };
  auto executor = io.get_executor();
  rx.async_receive(
      asio::bind_cancellation_slot(first_signal.slot(), asio::bind_executor(executor, handler(0))));
  ASSERT_EQ(std::nullopt, tx.send(1));  // completes the first; its handler is only posted
  rx.async_receive(asio::bind_cancellation_slot(second_signal.slot(),
                                                asio::bind_executor(executor, handler(1))));
  first_signal.emit(asio::cancellation_type::terminal);
  ASSERT_EQ(std::nullopt, tx.send(2));
  io.run();
  EXPECT_FALSE(got[0].first);
  EXPECT_EQ(1, got[0].second);
  EXPECT_FALSE(got[1].first) << got[1].first.message();
  EXPECT_EQ(2, got[1].second);
}

// One wait for "the next item or the period", as a polling loop does it: the
// receive raced against a timer in a parallel group. The error code says
// whether the receive took an item, whichever finished first.
struct RacedReceive {
  bool timer_first = false;
  boost::system::error_code ec;
  std::optional<int> item;
};
asio::awaitable<RacedReceive> receive_or_period(Receiver<int>& r,
                                                std::chrono::microseconds period) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, period);
  auto [order, ec, item, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          r.async_receive(asio::bind_executor(executor, asio::deferred)),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return RacedReceive{order[0] == 1, ec, std::move(item)};
}

// Sends `item`, each try raced against a timer of `period`, until it is
// delivered; counts the tries that handed the item back.
asio::awaitable<boost::system::error_code> send_raced(Sender<int>& s, int item,
                                                      std::chrono::microseconds period,
                                                      std::atomic<int>& handed_back) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    asio::steady_timer timer(executor, period);
    auto [order, ec, back, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            s.async_send(item, asio::bind_executor(executor, asio::deferred)),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (ec == asio::error::operation_aborted && back == item) {
      ++handed_back;
      continue;
    }
    if (ec) co_return ec;
    if (back) co_return asio::error::invalid_argument;
    co_return boost::system::error_code{};
  }
}

// The way a loop waits for "the next item or the poll period": a receive
// raced against a timer in a parallel group, items sent from another thread,
// the sender gone at the end. Whichever operation wins a round, every item
// arrives once and in order, and the close is seen.
// A period only a hang outlasts: the receive wins every round, however
// seldom the sending thread is scheduled.
constexpr std::chrono::microseconds kOnlyAHang = drovik::testing::kPatience;

struct RaceCase {
  const char* name;
  std::chrono::microseconds period;
  int items;
  int pause_every;  // the sending thread sleeps after this many items; 0 never
};

class ChannelRace : public ::testing::TestWithParam<RaceCase> {};

TEST_P(ChannelRace, EveryItemArrivesOnceWhicheverWins) {
  const RaceCase& c = GetParam();
  for (int round = 0; round < 20; ++round) {
    asio::io_context io(1);
    auto ends = make_channel<int>(8);
    auto& tx = ends.first;
    auto& rx = ends.second;
    std::vector<int> got;
    int timer_wins = 0;
    bool closed = false;
    boost::system::error_code unexpected;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (;;) {
            auto [timer_first, ec, item] = co_await receive_or_period(rx, c.period);
            if (timer_first) ++timer_wins;
            if (ec == asio::error::operation_aborted) continue;  // nothing was taken
            if (ec) {
              unexpected = ec;
              co_return;
            }
            if (!item) {
              closed = true;
              co_return;
            }
            got.push_back(*item);
          }
        },
        asio::detached);
    std::thread producer([&c, s = std::move(tx)]() mutable {
      for (int i = 0; i < c.items; ++i) {
        s.send(i);
        if (c.pause_every != 0 && i % c.pause_every == 0) std::this_thread::sleep_for(50us);
      }
    });
    io.run_for(drovik::testing::kPatience);  // ends with the tasks
    producer.join();
    ASSERT_FALSE(unexpected) << unexpected.message();
    ASSERT_TRUE(closed) << "round " << round;
    ASSERT_EQ(static_cast<std::size_t>(c.items), got.size()) << "round " << round;
    for (int i = 0; i < c.items; ++i) ASSERT_EQ(i, got[i]);
    if (c.period >= kOnlyAHang) {
      EXPECT_EQ(0, timer_wins);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Channel, ChannelRace,
                         ::testing::Values(RaceCase{"timer_due_at_once", 0us, 2000, 0},
                                           RaceCase{"timer_and_items_interleaved", 20us, 2000, 7},
                                           RaceCase{"receive_always_first", kOnlyAHang, 2000, 0},
                                           RaceCase{"closed_while_parked", kOnlyAHang, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The sending side of the same race: a send parked on a full channel either
// delivers its item or hands it back, never both, so a sender that retries
// what came back delivers every item once and in order.
TEST(Channel, SendRacedAgainstTimerDeliversOrHandsBack) {
  for (const auto period : {0us, 20us}) {
    asio::io_context io(1);
    auto [tx, rx] = make_channel<int>(1);
    constexpr int kItems = 3000;
    std::atomic<int> handed_back{0};
    boost::system::error_code unexpected;
    asio::co_spawn(
        io,
        [&, s = std::move(tx)]() mutable -> asio::awaitable<void> {
          for (int i = 0; i < kItems && !unexpected; ++i) {
            unexpected = co_await send_raced(s, i, period, handed_back);
          }
        },
        asio::detached);
    std::vector<int> got;
    std::thread consumer([&got, r = std::move(rx)]() mutable {
      while (auto v = r.receive()) got.push_back(*v);
    });
    io.run_for(drovik::testing::kPatience);  // ends with the tasks
    consumer.join();
    ASSERT_FALSE(unexpected) << unexpected.message();
    ASSERT_EQ(static_cast<std::size_t>(kItems), got.size()) << period.count() << " us";
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(i, got[i]);
    if (period == 0us) {
      EXPECT_GT(handed_back.load(), 0) << "the race was not run";
    }
  }
}

// The same races on a run time of several threads, as a session runs them:
// both coroutines on one strand, several OS threads sending and receiving on
// the other sides, so a parked operation is completed on one thread while
// its group cancels it on another. Nothing is lost, nothing arrives twice.
TEST(Channel, RacesOnAStrandOfSeveralThreadsLoseNothing) {
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 3000;
  constexpr int kSent = 4000;
  for (const auto period : {0us, 20us}) {
    asio::thread_pool pool(4);
    auto strand = asio::make_strand(pool.get_executor());
    auto [in_tx, in_rx] = make_channel<int>(4);
    auto [out_tx, out_rx] = make_channel<int>(1);
    std::vector<int> got;
    std::atomic<int> handed_back{0};
    std::promise<boost::system::error_code> received_all;
    std::promise<boost::system::error_code> sent_all;
    asio::co_spawn(
        strand,
        [&, r = std::move(in_rx)]() mutable -> asio::awaitable<void> {
          for (;;) {
            auto [timer_first, ec, item] = co_await receive_or_period(r, period);
            if (ec == asio::error::operation_aborted) continue;
            if (ec || !item) {
              received_all.set_value(ec);
              co_return;
            }
            got.push_back(*item);
          }
        },
        asio::detached);
    asio::co_spawn(
        strand,
        [&, s = std::move(out_tx)]() mutable -> asio::awaitable<void> {
          boost::system::error_code failed;
          for (int i = 0; i < kSent && !failed; ++i) {
            failed = co_await send_raced(s, i, period, handed_back);
          }
          sent_all.set_value(failed);
        },
        asio::detached);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([p, s = in_tx]() mutable {
        for (int i = 0; i < kPerProducer; ++i) {
          s.send(p * kPerProducer + i);
          if (i % 11 == 0) std::this_thread::sleep_for(20us);
        }
      });
    }
    in_tx.close();
    std::vector<int> drained;
    std::thread consumer([&drained, r = std::move(out_rx)]() mutable {
      while (auto v = r.receive()) {
        drained.push_back(*v);
        if (drained.size() % 13 == 0) std::this_thread::sleep_for(20us);
      }
    });
    auto received = received_all.get_future();
    auto sent = sent_all.get_future();
    ASSERT_EQ(std::future_status::ready, received.wait_for(drovik::testing::kPatience));
    ASSERT_EQ(std::future_status::ready, sent.wait_for(drovik::testing::kPatience));
    for (auto& t : producers) t.join();
    consumer.join();
    pool.join();
    EXPECT_FALSE(received.get());
    EXPECT_FALSE(sent.get());
    // Each producer's items in its order, all of them once.
    ASSERT_EQ(static_cast<std::size_t>(kProducers * kPerProducer), got.size());
    std::vector<int> next(kProducers, 0);
    for (int v : got) {
      const int p = v / kPerProducer;
      ASSERT_EQ(p * kPerProducer + next[p], v);
      ++next[p];
    }
    ASSERT_EQ(static_cast<std::size_t>(kSent), drained.size());
    for (int i = 0; i < kSent; ++i) ASSERT_EQ(i, drained[i]);
  }
}

// A receive still parked when its own receiver closes ends as "closed":
// nothing else would complete it while senders live.
TEST(Channel, ClosingTheReceiverEndsItsParkedReceive) {
  asio::io_context io(1);
  auto ends = make_channel<int>(1);
  auto& tx = ends.first;
  auto& rx = ends.second;
  std::optional<std::optional<int>> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await rx.async_receive(); }, asio::detached);
  io.poll();
  ASSERT_FALSE(result);
  rx.close();
  io.restart();
  io.poll();
  ASSERT_TRUE(result);
  EXPECT_EQ(std::nullopt, *result);
  EXPECT_TRUE(tx.receiver_closed());
}

// An io_context executor whose copies are counted, plain and tracked (work),
// and which notes a plain copy let go of by the watched thread while no
// tracked copy is left: past that moment the context may already be gone.
struct ExecutorCopies {
  std::atomic<int> tracked{0};
  std::atomic<std::thread::id> watched{};
  std::atomic<bool> plain_after_work{false};
};

template <bool Tracked>
class WatchedExecutor {
 public:
  WatchedExecutor(asio::io_context& context, ExecutorCopies& copies)
      : context_(&context), copies_(&copies) {
    take();
  }
  WatchedExecutor(const WatchedExecutor& other) noexcept
      : context_(other.context_), copies_(other.copies_) {
    take();
  }
  WatchedExecutor(WatchedExecutor&& other) noexcept
      : context_(other.context_), copies_(std::exchange(other.copies_, nullptr)) {}
  WatchedExecutor& operator=(const WatchedExecutor&) = delete;
  ~WatchedExecutor() {
    if (!copies_) return;
    if constexpr (Tracked) {
      if (--copies_->tracked == 0) context_->get_executor().on_work_finished();
    } else if (std::this_thread::get_id() == copies_->watched.load() && copies_->tracked == 0) {
      copies_->plain_after_work = true;
    }
  }

  asio::execution_context& query(asio::execution::context_t) const noexcept { return *context_; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  WatchedExecutor<true> require(asio::execution::outstanding_work_t::tracked_t) const {
    return {*context_, *copies_};
  }
  WatchedExecutor<false> require(asio::execution::outstanding_work_t::untracked_t) const {
    return {*context_, *copies_};
  }
  template <typename F>
  void execute(F&& f) const {
    asio::post(*context_, std::forward<F>(f));
  }
  bool operator==(const WatchedExecutor& other) const noexcept {
    return context_ == other.context_;
  }
  bool operator!=(const WatchedExecutor& other) const noexcept { return !(*this == other); }

 private:
  void take() noexcept {
    if constexpr (Tracked) {
      if (copies_->tracked++ == 0) context_->get_executor().on_work_started();
    }
  }

  asio::io_context* context_;
  ExecutorCopies* copies_;
};

// A sender on a thread the run time does not wait for (gRPC's, a worker's)
// completes a parked receive: once the handler may have run, that thread
// holds nothing of the executor but its work, and lets go of the work last.
TEST(Channel, ASenderOnAThreadOfItsOwnLetsGoOfTheWorkLast) {
  for (const bool by_close : {false, true}) {
    SCOPED_TRACE(by_close ? "the last sender closes" : "an item");
    asio::io_context io(1);
    ExecutorCopies copies;
    auto ends = make_channel<int>(1);
    std::optional<std::optional<int>> result;
    {
      WatchedExecutor<false> executor(io, copies);
      ends.second.async_receive(asio::bind_executor(
          executor, [&](boost::system::error_code, std::optional<int> item) { result = item; }));
    }
    std::thread sender([&copies, tx = std::move(ends.first), by_close]() mutable {
      copies.watched = std::this_thread::get_id();
      if (by_close)
        tx.close();
      else
        (void)tx.try_send(7);
    });
    sender.join();
    io.run();
    ASSERT_TRUE(result);
    EXPECT_EQ(by_close ? std::nullopt : std::optional<int>(7), *result);
    EXPECT_FALSE(copies.plain_after_work);
    EXPECT_EQ(0, copies.tracked.load());
  }
}

TEST(Channel, BlockedSendGivesUpOnStop) {
  auto ends = make_channel<int>(1);
  auto& tx = ends.first;
  auto& rx = ends.second;
  ASSERT_EQ(std::nullopt, tx.send(1));
  std::stop_source stop;
  auto blocked = std::async(std::launch::async, [&] { return tx.send(2, stop.get_token()); });
  EXPECT_EQ(std::future_status::timeout, blocked.wait_for(20ms));
  stop.request_stop();
  ASSERT_EQ(std::future_status::ready, blocked.wait_for(drovik::testing::kPatience));
  EXPECT_EQ(2, blocked.get());
  EXPECT_EQ(1, rx.try_receive());
  EXPECT_EQ(std::nullopt, tx.send(3, stop.get_token())) << "room: a stop does not refuse it";
}

TEST(Channel, ByteBudgetBoundsHeavyItems) {
  auto [tx, rx] = make_channel<std::string>(
      100, ByteBudget<std::string>{10, [](const std::string& s) { return s.size(); }});
  EXPECT_EQ(TrySendStatus::Sent, tx.try_send(std::string(6, 'a')).status);
  EXPECT_EQ(TrySendStatus::Sent, tx.try_send(std::string(6, 'b')).status);  // 12: now full
  EXPECT_EQ(TrySendStatus::Full, tx.try_send("c").status);
  EXPECT_EQ(std::string(6, 'a'), rx.try_receive());
  EXPECT_EQ(TrySendStatus::Sent, tx.try_send("c").status);    // 7
  EXPECT_EQ(TrySendStatus::Sent, tx.try_send("ddd").status);  // 10: full again
  EXPECT_EQ(TrySendStatus::Full, tx.try_send("").status);
  EXPECT_EQ(std::string(6, 'b'), rx.try_receive());
  EXPECT_EQ("c", rx.try_receive());
  EXPECT_EQ("ddd", rx.try_receive());
  // An item heavier than the budget still passes through an empty queue.
  EXPECT_EQ(TrySendStatus::Sent, tx.try_send(std::string(50, 'e')).status);
  EXPECT_EQ(TrySendStatus::Full, tx.try_send("f").status);
  // A parked async send is let in once the weight leaves.
  asio::io_context io;
  std::optional<std::optional<std::string>> sent;
  tx.async_send(
      "g", asio::bind_executor(io, [&](boost::system::error_code, std::optional<std::string> back) {
        sent = std::move(back);
      }));
  EXPECT_EQ(std::string(50, 'e'), rx.try_receive());
  io.run();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(std::nullopt, *sent);
  EXPECT_EQ("g", rx.try_receive());
}

TEST(Channel, AsyncReceiveOnThreadPool) {
  asio::thread_pool pool(3);
  auto [tx, rx] = make_channel<int>(8);
  std::promise<long> sum;
  asio::co_spawn(
      pool,
      [&, r = std::move(rx)]() mutable -> asio::awaitable<void> {
        long total = 0;
        while (auto v = co_await r.async_receive()) total += *v;
        sum.set_value(total);
      },
      asio::detached);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([s = tx]() mutable {
      for (int i = 1; i <= 1000; ++i) s.send(i);
    });
  }
  tx.close();
  for (auto& th : threads) th.join();
  EXPECT_EQ(3 * 500500L, sum.get_future().get());
  pool.join();
}

}  // namespace
}  // namespace drovik
