#include "main/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "client/capstash_rpc/blocking_lane.h"
#include "client/grpc/client.h"
#include "client/grpc/transport.h"
#include "common/channel.h"
#include "common/outside_calls.h"
#include "log/console_logger.h"
#include "support/eventually.h"
#include "support/fake_grpc_node.h"
#include "support/node_header.h"

namespace drovik::startup {
namespace {

using namespace std::chrono_literals;

// A node request still running when the program ends posts its result into
// the run time: the run time must wait for it instead of going first (the
// request's thread then wrote into a freed io_context at exit).
TEST(Runtime, OutlivesANodeRequestStillRunningWhenItEnds) {
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  {
    // Only a call that never ends meets the limit on calls still running.
    auto runtime = Runtime::create(2, testing::kPatience);
    ASSERT_TRUE(runtime);
    boost::asio::co_spawn(
        (*runtime)->context(),
        [&]() -> boost::asio::awaitable<void> {
          auto lane = capstash::BlockingLane::create();
          if (!lane) co_return;
          std::function<int()> call = [&] {
            started = true;
            std::this_thread::sleep_for(300ms);
            finished = true;
            return 1;
          };
          co_await (*lane)->run<int>(std::move(call));
        },
        boost::asio::detached);
    ASSERT_TRUE(testing::eventually([&] { return started.load(); }));
  }
  EXPECT_TRUE(finished);
}

// A gRPC session dropped with its run time while a block it submitted waits
// for the node's verdict: the call ends (its end is posted to the run time)
// before the run time's context goes.
TEST(Runtime, EndsAGrpcCallStillOpenWhenItEnds) {
  namespace asio = boost::asio;
  using ::protowire::VecnodMessage;
  testing::FakeGrpcNode node;
  node.set_responder([](const VecnodMessage&) { return std::vector<testing::NodeReply>{}; });
  {
    auto runtime = Runtime::create(4, testing::kPatience);
    ASSERT_TRUE(runtime);
    auto strand = asio::make_strand((*runtime)->context());
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
          auto counter = std::make_shared<std::atomic<std::uint16_t>>(0);
          client::grpc::GrpcClientOptions options;
          options.stream.connect_timeout = testing::kPatience;
          auto client = co_await client::grpc::connect_grpc_client(node.url(), "vecnod:qpay",
                                                                   counter, false, false, options);
          if (!client) co_return;
          auto sender = (*client)->submit_sender();
          pow::MiningBlock found =
              pow::Template{pow::block_with_header(testing::vector_header_h1()), false};
          co_await sender.async_send(std::move(found));
          asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
          co_await forever.async_wait(asio::use_awaitable);
        },
        asio::detached);
    ASSERT_TRUE(node.wait_for([](const VecnodMessage& m) { return m.has_submit_block_request(); },
                              testing::kPatience));
  }
  EXPECT_EQ(0, client::grpc::live_node_calls());
}

// A thread the run time does not wait for (gRPC's, a worker's) posts into
// the run time and then lets go of its own copy of the run time's work. The
// run time may meanwhile run what was posted and end; it stopped its context
// whatever work was left and destroyed it, and that copy then ended its work
// on the freed context (a heap use after free under AddressSanitizer). The
// thread is held between its post and letting go, so the end comes first;
// the run time must wait for it.
class HeldPoster {
 public:
  static HeldPoster& instance() {
    static HeldPoster held;
    return held;
  }
  // Runs on the posting thread: holds it until released.
  static void hold() {
    HeldPoster& h = instance();
    std::unique_lock lock(h.mutex_);
    h.held_ = true;
    h.changed_.notify_all();
    h.changed_.wait(lock, [&h] { return h.released_; });
  }
  bool held() {
    std::lock_guard lock(mutex_);
    return held_;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  void reset() {
    std::lock_guard lock(mutex_);
    held_ = released_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

// Ends `runtime` on a thread of its own while the poster is held, and lets
// the poster go once the end is over or waits for it.
void end_while_the_poster_is_held(std::unique_ptr<Runtime>& runtime) {
  std::atomic<bool> ended{false};
  std::thread ending([&] {
    runtime.reset();
    ended = true;
  });
  EXPECT_TRUE(
      testing::eventually([&] { return ended.load() || OutsideCalls::process().idle_awaited(); }));
  HeldPoster::instance().release();
  ending.join();
}

TEST(Runtime, WaitsForTheGrpcThreadThatPostedACallsEnd) {
  namespace asio = boost::asio;
  using ::protowire::VecnodMessage;
  testing::FakeGrpcNode node;
  node.set_responder([](const VecnodMessage&) {
    return std::vector<testing::NodeReply>{testing::FinishCall{::grpc::Status::OK}};
  });
  HeldPoster::instance().reset();
  client::grpc::set_call_end_hook(&HeldPoster::hold);
  auto runtime = Runtime::create(2, testing::kPatience);
  ASSERT_TRUE(runtime);
  asio::co_spawn(
      asio::make_strand((*runtime)->context()),
      [url = node.url()]() -> asio::awaitable<void> {
        auto [tx, rx] = make_channel<VecnodMessage>(1);
        client::grpc::StreamOptions options;
        options.connect_timeout = testing::kPatience;
        auto stream = co_await client::grpc::open_node_stream(url, std::move(rx), options);
        if (!stream) co_return;
        VecnodMessage hello;
        hello.mutable_get_info_request();
        (void)co_await tx.async_send(std::move(hello));
        asio::steady_timer pause(co_await asio::this_coro::executor);
        while (std::holds_alternative<std::monostate>((*stream)->try_read())) {
          pause.expires_after(1ms);
          co_await pause.async_wait(asio::use_awaitable);
        }
      },
      asio::detached);
  const bool held = testing::eventually([] { return HeldPoster::instance().held(); });
  if (!held) HeldPoster::instance().release();
  ASSERT_TRUE(held);
  end_while_the_poster_is_held(*runtime);
  client::grpc::set_call_end_hook(nullptr);
  EXPECT_EQ(0, client::grpc::live_node_calls());
}

// The run time's executor, whose copies that count as work end it through
// HeldPoster::hold when the last one goes on another thread than the one
// that made the first: the poster is held before it lets go of the work.
struct ExecutorCopies {
  std::atomic<int> tracked{0};
  std::thread::id owner = std::this_thread::get_id();
};

template <bool Tracked>
class HoldingExecutor {
 public:
  using Copies = ExecutorCopies;
  HoldingExecutor(boost::asio::io_context& context, Copies& copies)
      : context_(&context), copies_(&copies) {
    take();
  }
  HoldingExecutor(const HoldingExecutor& other) noexcept
      : context_(other.context_), copies_(other.copies_) {
    take();
  }
  HoldingExecutor(HoldingExecutor&& other) noexcept
      : context_(other.context_), copies_(std::exchange(other.copies_, nullptr)) {}
  HoldingExecutor& operator=(const HoldingExecutor&) = delete;
  ~HoldingExecutor() {
    if (!copies_ || !Tracked || --copies_->tracked != 0) return;
    if (std::this_thread::get_id() != copies_->owner) HeldPoster::hold();
    context_->get_executor().on_work_finished();
  }

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return *context_;
  }
  static constexpr boost::asio::execution::blocking_t query(
      boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  HoldingExecutor<true> require(boost::asio::execution::outstanding_work_t::tracked_t) const {
    return {*context_, *copies_};
  }
  HoldingExecutor<false> require(boost::asio::execution::outstanding_work_t::untracked_t) const {
    return {*context_, *copies_};
  }
  template <typename F>
  void execute(F&& f) const {
    boost::asio::post(*context_, std::forward<F>(f));
  }
  bool operator==(const HoldingExecutor& other) const noexcept {
    return context_ == other.context_;
  }
  bool operator!=(const HoldingExecutor& other) const noexcept { return !(*this == other); }

 private:
  void take() noexcept {
    if (Tracked && copies_->tracked++ == 0) context_->get_executor().on_work_started();
  }

  boost::asio::io_context* context_;
  Copies* copies_;
};

// The same for a channel's sender on such a thread completing a receive
// parked on the run time.
TEST(Runtime, WaitsForTheThreadThatCompletedAChannelOperation) {
  HeldPoster::instance().reset();
  ExecutorCopies copies;
  auto runtime = Runtime::create(2, testing::kPatience);
  ASSERT_TRUE(runtime);
  auto [tx, rx] = make_channel<int>(1);
  std::atomic<bool> received{false};
  rx.async_receive(boost::asio::bind_executor(
      HoldingExecutor<false>((*runtime)->context(), copies),
      [&received](boost::system::error_code, std::optional<int>) { received = true; }));
  std::thread sender([tx = std::move(tx)]() mutable { (void)tx.try_send(7); });
  const bool held = testing::eventually([] { return HeldPoster::instance().held(); });
  if (held) {
    EXPECT_TRUE(testing::eventually([&] { return received.load(); }));
    end_while_the_poster_is_held(*runtime);
  } else {
    HeldPoster::instance().release();
  }
  sender.join();
  EXPECT_TRUE(held);
}

// A call still running after the limit may post into the run time's context
// or touch what its task owns: the process ends with an ERROR line instead of
// destroying them under the call (the context went regardless).
TEST(RuntimeDeathTest, CallStillRunningAfterTheLimitEndsTheProcessWithAnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*start_call)();  // one that never ends
  };
  const Case cases[] = {
      {"cancellable", [] { (void)OutsideCalls::process().begin_cancellable([] {}); }},
      {"blocking", [] { OutsideCalls::process().begin(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          log::ConsoleLogger logger;
          log::testing::replace_logger(&logger, log::Level::Info);
          auto runtime = Runtime::create(2, 50ms);
          if (runtime) {
            c.start_call();
            runtime->reset();
          }
        },
        ::testing::ExitedWithCode(1),
        "\\[ERROR\\] Node calls still running 0.05 s after shutdown began; exiting without them");
  }
}

}  // namespace
}  // namespace drovik::startup
