#include "client/grpc/transport.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "common/outside_calls.h"
#include "common/peer_text.h"
#include "common/receive_or.h"
#include "common/text.h"
#include "log/task_failure.h"

namespace drovik::client::grpc {
namespace {

namespace asio = boost::asio;
using ::protowire::VecnodMessage;

constexpr const char* kMethod = "/protowire.RPC/MessageStream";
constexpr int kOutOfRange = 11;
constexpr int kUnavailable = 14;

const char* code_name(int code) {
  static constexpr const char* kNames[] = {
      "Ok",       "Cancelled",      "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  if (code < 0 || code >= static_cast<int>(std::size(kNames))) return "Unknown";
  return kNames[code];
}

std::atomic<int> g_live_calls{0};
std::atomic<void (*)()> g_call_end_hook{nullptr};

enum class StartEvent { Headers, HeadersFailed, Done };

// Waits for one item of `rx`, at most `limit`; nullopt on time-out or close.
// An item that arrives as the time runs out is still returned.
template <typename T>
asio::awaitable<std::optional<T>> receive_within(Receiver<T>& rx, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto expiry = timer.async_wait(asio::deferred);
  auto raced = co_await receive_or(rx, std::move(expiry));
  if (raced.received) co_return std::move(*raced.received);
  co_return std::nullopt;
}

// The run time's count of one call: it ends when the call's last release
// has run on the owner's executor, or was dropped with its context.
class CallCount {
 public:
  explicit CallCount(std::uint64_t id) : id_(id) {}
  CallCount(CallCount&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  CallCount& operator=(CallCount&&) = delete;
  ~CallCount() {
    if (id_ != 0) OutsideCalls::process().end_cancellable(id_);
  }

 private:
  std::uint64_t id_;
};

// A completion queue that is shut down and drained however its owner's frame
// ends: gRPC aborts the process when a queue goes with an event still due.
// The drain waits for the last state watch, which ends within its short limit.
class DrainedQueue {
 public:
  DrainedQueue() = default;
  DrainedQueue(const DrainedQueue&) = delete;
  DrainedQueue& operator=(const DrainedQueue&) = delete;
  ~DrainedQueue() {
    queue_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue_.Next(&tag, &ok)) {
    }
  }

  ::grpc::CompletionQueue* get() { return &queue_; }

 private:
  ::grpc::CompletionQueue queue_;
};

std::string seconds_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  return ms % 1000 == 0 ? fmt::format("{}", ms / 1000) : fmt::format("{}", ms / 1000.0);
}

}  // namespace

int live_node_calls() {
  return g_live_calls.load();
}

void set_call_end_hook(void (*hook)()) {
  g_call_end_hook.store(hook);
}

std::string format_grpc_status(const protowire::GrpcStatus& status) {
  return fmt::format("status: {}, message: \"{}\"", code_name(status.code),
                     peer_text(status.message));
}

Expected<std::string> grpc_target_from_url(const std::string& url) {
  constexpr std::string_view kScheme = "http://";
  auto invalid = [&] { return make_error("invalid URI: {}", debug_quote(url.substr(0, 256))); };
  if (url.size() > 2048 || url.compare(0, kScheme.size(), kScheme) != 0) return invalid();
  std::string_view rest = std::string_view(url).substr(kScheme.size());
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos && rest.substr(slash) != "/") return invalid();
  if (authority.empty() || authority.find('@') != std::string_view::npos) return invalid();
  for (unsigned char c : authority) {
    if (c <= 0x20 || c >= 0x7f || c == '?' || c == '#' || c == '\\') return invalid();
  }
  // The port follows the last colon outside an IPv6 bracket.
  const auto close_bracket = authority.rfind(']');
  const auto colon = authority.rfind(':');
  const bool has_port = colon != std::string_view::npos &&
                        (close_bracket == std::string_view::npos || colon > close_bracket);
  if (authority.front() == '[' && close_bracket == std::string_view::npos) return invalid();
  if (!has_port) {
    if (authority.front() != '[' && colon != std::string_view::npos) return invalid();
    return std::string(authority) + ":80";
  }
  const auto port = authority.substr(colon + 1);
  if (port.empty() || port.size() > 5 || colon == 0) return invalid();
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return invalid();
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return invalid();
  return std::string(authority);
}

// The call's state, shared by the stream, the write pump and gRPC's threads;
// it holds itself until gRPC reports the call done.
class CallState final : public ::grpc::ClientBidiReactor<::grpc::ByteBuffer, ::grpc::ByteBuffer>,
                        public std::enable_shared_from_this<CallState> {
 public:
  CallState(asio::any_io_executor executor, std::shared_ptr<::grpc::Channel> channel,
            Sender<StartEvent> events, Sender<bool> write_done, std::chrono::milliseconds end_wait)
      : work_(asio::prefer(executor, asio::execution::outstanding_work.tracked)),
        executor_(std::move(executor)),
        end_wait_(end_wait),
        end_timer_(executor_),
        channel_(std::move(channel)),
        stub_(channel_),
        events_(std::move(events)),
        write_done_(std::move(write_done)) {
    auto [tx, rx] = make_channel<bool>(0);
    stop_ = std::move(tx);
    stop_receiver = std::move(rx);
  }

  // Two holds keep gRPC from finishing the call while we may still start
  // operations: one for the stream's owner (reads), one for the write pump.
  void start() {
    self_ = shared_from_this();
    ++g_live_calls;
    count_id_ = OutsideCalls::process().begin_cancellable([weak = weak_from_this()] {
      if (auto call = weak.lock()) call->shut_down();
    });
    stub_.PrepareBidiStreamingCall(&context_, kMethod, ::grpc::StubOptions(), this);
    AddMultipleHolds(2);
    StartRead(&read_buffer_);
    StartCall();
  }

  void release_reader() { release(reader_released_); }
  void release_writer() { release(writer_released_); }

  void cancel() { context_.TryCancel(); }

  // The run time ends: the call ends now, whoever still holds the stream.
  // Its writer ends on the stop; a reader paused on a full queue has no read
  // that the cancel could fail, so its hold goes here.
  void shut_down() {
    context_.TryCancel();
    bool paused = false;
    {
      std::lock_guard lock(mutex_);
      shutting_down_ = true;
      paused = read_paused_;
      stop_.try_send(true);
    }
    if (paused) release_reader();
  }

  // The pump's write; completion arrives on the write-done channel.
  void write(const VecnodMessage& message) {
    std::string body;
    protowire::encode_vecnod_message(message, body);
    ::grpc::Slice slice(body);
    write_buffer_ = ::grpc::ByteBuffer(&slice, 1);
    StartWrite(&write_buffer_);
  }
  void writes_done() { StartWritesDone(); }

  ReadResult try_read() {
    bool restart = false;
    ReadResult result;
    {
      std::lock_guard lock(mutex_);
      if (!queue_.empty()) {
        result = std::move(queue_.front());
        queue_.pop_front();
        if (read_paused_ && !fault_ && !done_ && !shutting_down_) {
          read_paused_ = false;
          restart = true;
        }
      } else if (fault_) {
        result = *fault_;
      } else if (done_) {
        if (final_.code == 0)
          result = StreamEnd{};
        else
          result = final_;
      }
    }
    if (restart) StartRead(&read_buffer_);
    return result;
  }

  protowire::GrpcStatus final_status() {
    std::lock_guard lock(mutex_);
    return fault_ ? *fault_ : final_;
  }

  void OnReadInitialMetadataDone(bool ok) override {
    events_.try_send(ok ? StartEvent::Headers : StartEvent::HeadersFailed);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {  // the call is over; its status follows in OnDone
      send_stop();
      release_reader();
      // ...unless the node ended its side without one: gRPC then waits for
      // ever for a status, and the session would hear nothing again.
      asio::post(executor_, [weak = weak_from_this()] {
        if (auto call = weak.lock()) call->wait_for_end();
      });
      return;
    }
    const std::size_t size = read_buffer_.Length();
    std::optional<protowire::GrpcStatus> fault;
    bool again = false;
    bool paused_at_shutdown = false;
    // The buffer is emptied before the lock publishes a pause: once it is
    // published, another thread may resume reading into this buffer.
    if (size > kReceiveLimit) {
      read_buffer_.Clear();
      fault = protowire::GrpcStatus{
          kOutOfRange,
          fmt::format(
              "Error, decoded message length too large: found {} bytes, the limit is: {} bytes",
              size, kReceiveLimit)};
    } else {
      std::vector<::grpc::Slice> slices;
      (void)read_buffer_.Dump(&slices);
      read_buffer_.Clear();  // the slices keep their bytes
      // A body in one piece is read where it lies; only pieces are joined.
      std::vector<std::uint8_t> joined;
      std::span<const std::uint8_t> body;
      if (slices.size() == 1) {
        body = {slices[0].begin(), slices[0].size()};
      } else {
        joined.reserve(size);
        for (const auto& s : slices) joined.insert(joined.end(), s.begin(), s.end());
        body = joined;
      }
      auto decoded = protowire::decode_vecnod_message(body);
      std::lock_guard lock(mutex_);
      if (!decoded.ok()) {
        fault = decoded.status;
      } else {
        queue_.push_back(std::move(*decoded.message));
        again = queue_.size() < kReceiveQueue;
        read_paused_ = !again;
        paused_at_shutdown = read_paused_ && shutting_down_;
      }
    }
    if (fault) {
      {
        std::lock_guard lock(mutex_);
        fault_ = std::move(fault);
      }
      context_.TryCancel();
      send_stop();
      release_reader();
      return;
    }
    if (paused_at_shutdown) release_reader();
    if (again) StartRead(&read_buffer_);
  }

  // On the owner's executor: the status must come within the end wait.
  void wait_for_end() {
    end_timer_.expires_after(end_wait_);
    end_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      auto call = weak.lock();
      if (ec || !call) return;
      {
        std::lock_guard lock(call->mutex_);
        if (call->done_ || call->shutting_down_ || call->fault_) return;
        call->fault_ =
            protowire::GrpcStatus{kUnavailable, "the node ended its stream without a status"};
      }
      call->context_.TryCancel();
    });
  }

  void OnWriteDone(bool ok) override { write_done_.try_send(ok); }
  void OnWritesDoneDone(bool) override {}

  void OnDone(const ::grpc::Status& status) override {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
      final_ = protowire::GrpcStatus{static_cast<int>(status.error_code()), status.error_message()};
    }
    events_.try_send(StartEvent::Done);
    write_done_.try_send(false);
    events_.close();
    write_done_.close();
    {
      std::lock_guard lock(mutex_);
      stop_.close();
    }
    // The last release may destroy the channel, which must not happen on
    // gRPC's own callback thread; the owner's executor does it. The call's
    // work keeps that executor's run time from ending before. Once the
    // release may have run, the run time may end at any moment: this thread
    // lets go of its own copy of that work last, after post's copies of the
    // executor (a strand freed after its context is a use after free), and
    // counts as an outside call until then, since the run time's end stops
    // its context whatever work is left.
    const OutsideCall posting;
    auto work = work_;
    asio::post(work, [self = std::move(self_), count = CallCount(count_id_)]() mutable {
      self.reset();
      --g_live_calls;
    });
    if (auto hook = g_call_end_hook.load()) hook();
  }

 private:
  // The owner's executor counted as work; declared first, it goes last.
  asio::any_io_executor work_;
  asio::any_io_executor executor_;
  std::chrono::milliseconds end_wait_;
  asio::steady_timer end_timer_;  // on the owner's executor
  std::shared_ptr<::grpc::Channel> channel_;
  ::grpc::GenericStub stub_;
  ::grpc::ClientContext context_;
  Sender<StartEvent> events_;
  Sender<bool> write_done_;
  ::grpc::ByteBuffer read_buffer_;
  ::grpc::ByteBuffer write_buffer_;
  std::shared_ptr<CallState> self_;
  std::uint64_t count_id_ = 0;
  Sender<bool> stop_;  // under `mutex_`: the run time's shutdown sends too
  bool reader_released_ = false;
  bool writer_released_ = false;

  void send_stop() {
    std::lock_guard lock(mutex_);
    stop_.try_send(true);
  }

  void release(bool& flag) {
    {
      std::lock_guard lock(mutex_);
      if (flag) return;
      flag = true;
    }
    RemoveHold();
  }

 public:
  Receiver<bool> stop_receiver;

  std::mutex mutex_;
  std::deque<VecnodMessage> queue_;
  std::optional<protowire::GrpcStatus> fault_;
  protowire::GrpcStatus final_;
  bool read_paused_ = false;
  bool done_ = false;
  bool shutting_down_ = false;
};

NodeStream::NodeStream(std::shared_ptr<CallState> call, std::shared_ptr<TaskFault> fault)
    : call_(std::move(call)), fault_(std::move(fault)) {}
NodeStream::~NodeStream() {
  if (!call_) return;
  call_->cancel();
  call_->release_reader();
}
ReadResult NodeStream::try_read() {
  return call_->try_read();
}

namespace {

// One of the call's two holds (reader, writer), released however its owner
// ends: a cancelled coroutine throws at its next await, and a frame may go
// before it ran. A hold left behind keeps gRPC from ever reporting the call
// done, and the run time's end waits for that.
class CallHold {
 public:
  using Release = void (CallState::*)();
  CallHold(std::shared_ptr<CallState> call, Release release)
      : call_(std::move(call)), release_(release) {}
  CallHold(CallHold&& other) noexcept : call_(std::move(other.call_)), release_(other.release_) {}
  CallHold& operator=(CallHold&&) = delete;
  ~CallHold() { release(); }

  void release() {
    if (auto call = std::exchange(call_, nullptr)) ((*call).*release_)();
  }
  CallState& call() const { return *call_; }

 private:
  std::shared_ptr<CallState> call_;
  Release release_;
};

// Feeds the outbound channel into the call, one write at a time.
asio::awaitable<void> write_pump(CallHold writer, Receiver<VecnodMessage> outbound,
                                 Receiver<bool> write_done) {
  CallState* call = &writer.call();
  auto stop = std::move(call->stop_receiver);
  auto executor = co_await asio::this_coro::executor;
  std::exception_ptr failure;
  try {
    for (;;) {
      auto stopped = stop.async_receive(asio::bind_executor(executor, asio::deferred));
      auto next = co_await receive_or(outbound, std::move(stopped));
      if (!next.received) break;  // the call is over
      auto& message = *next.received;
      if (!message) {
        call->writes_done();
        break;
      }
      // Taken even if the call ended meanwhile: gRPC fails its write then.
      call->write(*message);
      auto ok = co_await write_done.async_receive();
      if (!ok || !*ok || next.other_done) break;
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  outbound.close();  // later sends fail: the stream is over
  writer.release();
  if (failure) std::rethrow_exception(failure);  // for the task's completion handler
}

}  // namespace

asio::awaitable<Expected<std::unique_ptr<NodeStream>>> open_node_stream(
    std::string url, Receiver<VecnodMessage> outbound, StreamOptions options) {
  auto target = grpc_target_from_url(url);
  if (!target) co_return target.error();

  ::grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(static_cast<int>(kTransportReceiveLimit));
  // The session retries by reconnecting. The library's own retries would
  // only repeat the call on the same node, and their code aborts the process
  // on an answer whose trailers carry no status.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  auto channel = ::grpc::CreateCustomChannel(*target, ::grpc::InsecureChannelCredentials(), args);

  // Connect at once: ready, or the first failure, within the time limit.
  // Before a call exists nothing of gRPC's polls the channel's sockets, and
  // only its 5 s backup poll would move the connect on: a short state watch
  // on a queue of our own, polled without blocking on each tick, does.
  //
  // The channel is asked to connect once. Back at idle after that, it made a
  // connection and lost it (a peer answering junk after its SETTINGS): the
  // call then reports why. Asking again at every tick reconnected to such a
  // peer hundreds of times per open; a connect never seen to begin is asked
  // for again only after a pause.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;
  constexpr auto kTick = std::chrono::milliseconds(5);
  constexpr auto kKickPause = std::chrono::seconds(1);
  bool timed_out = false;
  {
    // Drained on every way out of this block, before the channel goes: a
    // cancelled wait leaves with a watch still due.
    DrainedQueue watch_queue;
    bool watching = false;
    auto watched = GRPC_CHANNEL_IDLE;
    bool began = false;  // the channel left idle once
    auto watch = [&](grpc_connectivity_state state) {
      channel->NotifyOnStateChange(state, std::chrono::system_clock::now() + kTick,
                                   watch_queue.get(), watch_queue.get());
      watched = state;
      watching = true;
    };
    std::optional<std::chrono::steady_clock::time_point> kicked;
    for (;;) {
      auto state = channel->GetState(false);
      if (state == GRPC_CHANNEL_IDLE && !began &&
          (!kicked || std::chrono::steady_clock::now() - *kicked >= kKickPause)) {
        // Watched first, so that a connect made and lost at once is seen.
        if (!watching) watch(state);
        state = channel->GetState(true);
        kicked = std::chrono::steady_clock::now();
      }
      if (state == GRPC_CHANNEL_READY || state == GRPC_CHANNEL_TRANSIENT_FAILURE ||
          state == GRPC_CHANNEL_SHUTDOWN)
        break;
      if (state != GRPC_CHANNEL_IDLE) {
        began = true;
      } else if (began) {
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        timed_out = true;
        break;
      }
      if (!watching) watch(state);
      void* tag = nullptr;
      bool changed = false;
      if (watch_queue.get()->AsyncNext(&tag, &changed, gpr_time_0(GPR_CLOCK_MONOTONIC)) ==
          ::grpc::CompletionQueue::GOT_EVENT) {
        watching = false;
        if (changed && watched == GRPC_CHANNEL_IDLE) began = true;
      }
      timer.expires_after(kTick);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  if (timed_out)
    co_return make_error("gRPC connect to {} timed out after {} s", *target,
                         seconds_text(options.connect_timeout));

  if (channel->GetState(false) == GRPC_CHANNEL_READY && options.on_connected)
    options.on_connected();

  auto [events_tx, events_rx] = make_channel<StartEvent>(0);
  auto [done_tx, done_rx] = make_channel<bool>(0);
  auto call =
      std::make_shared<CallState>(co_await asio::this_coro::executor, channel, std::move(events_tx),
                                  std::move(done_tx), options.end_wait);
  call->start();
  // From here every way out of this frame, the throw of an await after a
  // cancel included, ends the call and lets go of both holds: the stream's
  // end does the reader's, the writer's goes with the pump or this frame.
  auto fault = std::make_shared<TaskFault>();
  auto stream = std::make_unique<NodeStream>(call, fault);
  CallHold writer(call, &CallState::release_writer);

  auto event = co_await receive_within(events_rx, options.header_timeout);
  if (!event || *event != StartEvent::Headers) {
    writer.release();
    call->release_reader();
  }
  if (!event) {
    call->cancel();
    co_return make_error("gRPC response headers from {} timed out after {} s", *target,
                         seconds_text(options.header_timeout));
  }
  if (*event != StartEvent::Headers) {
    // The call failed before the node answered; its status follows at once.
    while (event && *event != StartEvent::Done)
      event = co_await receive_within(events_rx, options.header_timeout);
    call->cancel();
    auto status = call->final_status();
    if (status.code == 0) status = {2, "the node ended the call before answering"};
    co_return Error{format_grpc_status(status)};
  }

  asio::co_spawn(co_await asio::this_coro::executor,
                 write_pump(std::move(writer), std::move(outbound), std::move(done_rx)),
                 log::ReportFailure("drovik::client::grpc",
                                    fmt::format("gRPC request stream to {}", *target), fault));
  co_return std::move(stream);
}

}  // namespace drovik::client::grpc
