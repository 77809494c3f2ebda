#include "client/stratum/io_loop.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <mutex>
#include <optional>

#include "client/stratum/log_target.h"
#include "common/as_tuple.h"
#include "log/log.h"
#include "log/task_failure.h"
#include "platform/thread.h"

namespace drovik::stratum {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::size_t kBufferBytes = 8192;
// Least room offered to one socket read.
constexpr std::size_t kReadRoom = 2048;

struct Connection {
  tcp::socket socket;
  const std::string& worker;
  Receiver<StratumLine>& outgoing;
  Sender<StratumIncoming>& incoming;
  PendingShares* pending;
  LineClock clock;
  StratumCodec codec;
  ReadBuffer read_buffer{kBufferBytes};
  std::string write_buffer;
  bool read_ended = false;   // the pool ended the stream
  bool read_failed = false;  // an error was handed out; the stream counts as ended
};

bool is_submit(const StratumLine& line) {
  const auto* command = line.command();
  return command != nullptr && std::holds_alternative<MiningSubmit>(*command);
}

struct NextItem {
  DecodeResult item;
  std::size_t wire_bytes = 0;
};

// The reading half: the next line, an error, or end of stream (monostate).
asio::awaitable<NextItem> next_item(Connection& c) {
  if (c.read_failed) co_return NextItem{};
  for (;;) {
    const std::size_t before = c.read_buffer.size();
    DecodeResult item =
        c.read_ended ? c.codec.decode_eof(c.read_buffer) : c.codec.decode(c.read_buffer);
    if (!std::holds_alternative<std::monostate>(item) || c.read_ended) {
      c.read_failed = std::holds_alternative<StratumCodecError>(item);
      co_return NextItem{std::move(item), before - c.read_buffer.size()};
    }
    auto room = c.read_buffer.prepare(kReadRoom);
    auto [ec, n] =
        co_await c.socket.async_read_some(asio::buffer(room.data(), room.size()), kTuple);
    if (ec == asio::error::eof) {
      c.read_ended = true;
      continue;
    }
    if (ec == asio::error::operation_aborted) co_return NextItem{};
    if (ec) {
      c.read_failed = true;
      co_return NextItem{StratumCodecError::io()};
    }
    c.read_buffer.commit(n);
  }
}

asio::awaitable<void> reader(Connection& c) {
  for (;;) {
    auto [item, wire_bytes] = co_await next_item(c);
    if (std::holds_alternative<std::monostate>(item)) co_return;
    const bool is_error = std::holds_alternative<StratumCodecError>(item);
    StratumIncoming out = is_error
                              ? StratumIncoming{std::move(std::get<StratumCodecError>(item))}
                              : StratumIncoming{ReceivedLine{std::move(std::get<StratumLine>(item)),
                                                             c.clock(), wire_bytes}};
    auto [ec, returned] = co_await c.incoming.async_send(std::move(out), kTuple);
    if (ec) co_return;  // abandoned: the writer ended
    if (returned) {
      log::debug(kLogTarget, "Stratum receiver channel closed for worker {}", c.worker);
      co_return;
    }
    if (is_error) co_return;
  }
}

asio::awaitable<void> writer(Connection& c) {
  for (;;) {
    auto [ec, line] = co_await c.outgoing.async_receive(kTuple);
    if (ec || !line) co_return;  // abandoned, or the session closed every sender
    if (line->id && is_submit(*line) && c.pending != nullptr) {
      c.pending->stamp_sent(*line->id, c.clock());
    }
    if (auto error = c.codec.encode(*line, c.write_buffer)) {
      log::warn(kLogTarget, "Stratum sink closed for worker {}: {}", c.worker, error->display());
      co_return;
    }
    auto [write_ec, written] =
        co_await asio::async_write(c.socket, asio::buffer(c.write_buffer), kTuple);
    c.write_buffer.clear();
    if (write_ec == asio::error::operation_aborted) co_return;
    if (write_ec || written == 0) {
      log::warn(kLogTarget, "Stratum sink closed for worker {}: {}", c.worker,
                StratumCodecError::io().display());
      co_return;
    }
  }
}

}  // namespace

struct StratumIoThread::Control {
  std::mutex mutex;
  asio::io_context* context = nullptr;  // set while the loop runs
  bool stopping = false;
  asio::cancellation_signal cancel;  // emitted on the IO thread only
};

DetachedSocket& DetachedSocket::operator=(DetachedSocket&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(handle_);
    protocol_ = other.protocol_;
    handle_ = other.release();
  }
  return *this;
}

DetachedSocket::~DetachedSocket() {
  if (handle_ >= 0) ::close(handle_);
}

Expected<DetachedSocket> DetachedSocket::detach(tcp::socket& socket) {
  boost::system::error_code ec;
  const auto endpoint = socket.local_endpoint(ec);
  if (ec) return Error{ec.message()};
  const int handle = socket.release(ec);
  if (ec) return Error{ec.message()};
  return DetachedSocket(endpoint.protocol(), handle);
}

asio::awaitable<void> stratum_io_loop(DetachedSocket detached, std::string worker,
                                      Receiver<StratumLine> outgoing,
                                      Sender<StratumIncoming> incoming,
                                      std::shared_ptr<PendingShares> pending, LineClock clock) {
  // The session takes a closed `incoming` as the end of the loop, after which
  // its sends must fail: `outgoing` closes first, on every way out (the
  // parameters alone would go in reverse order).
  struct CloseEnds {
    Receiver<StratumLine>& outgoing;
    Sender<StratumIncoming>& incoming;
    ~CloseEnds() {
      outgoing.close();
      incoming.close();
    }
  } close_ends{outgoing, incoming};
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  boost::system::error_code ec;
  const int handle = detached.release();
  socket.assign(detached.protocol(), handle, ec);
  if (ec) {
    if (handle >= 0) ::close(handle);
    log::warn(kLogTarget, "Failed to attach stratum socket to IO runtime for worker {}: {}", worker,
              ec.message());
    co_await incoming.async_send(StratumCodecError::io(), kTuple);
    co_return;
  }

  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  Connection c{
      std::move(socket),        worker, outgoing, incoming, pending.get(), std::move(clock), {},
      ReadBuffer{kBufferBytes}, {}};
  c.write_buffer.reserve(kBufferBytes);
  // Both halves run inside this loop; when one finishes the other is
  // cancelled where it waits.
  auto [order, writer_failure, reader_failure] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, writer(c), asio::deferred),
          asio::co_spawn(executor, reader(c), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  boost::system::error_code ignored;
  c.socket.shutdown(tcp::socket::shutdown_both, ignored);
  c.socket.close(ignored);
  // The half that ended the loop may have thrown; the other one was
  // cancelled, which is no failure of its own.
  if (auto failure = order[0] == 0 ? writer_failure : reader_failure) {
    std::rethrow_exception(failure);
  }
}

void stratum_io_thread_main(DetachedSocket socket, std::string worker,
                            Receiver<StratumLine> outgoing, Sender<StratumIncoming> incoming,
                            std::shared_ptr<PendingShares> pending,
                            std::shared_ptr<StratumIoThread::Control> control,
                            std::shared_ptr<TaskFault> fault, LineClock clock) {
  std::optional<asio::io_context> context;
  try {
    context.emplace(1);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "Failed to start stratum IO runtime for worker {}: {}", worker, e.what());
    incoming.send(StratumCodecError::io());
    return;
  }
  std::optional<log::ReportFailure> report;
  try {
    report.emplace(kLogTarget, fmt::format("Stratum IO for worker {}", worker), fault);
    auto loop = stratum_io_loop(std::move(socket), worker, std::move(outgoing), std::move(incoming),
                                std::move(pending), std::move(clock));
    if (control) {
      std::lock_guard lock(control->mutex);
      if (control->stopping) return;
      asio::co_spawn(*context, std::move(loop),
                     asio::bind_cancellation_slot(control->cancel.slot(), *report));
      control->context = &*context;
    } else {
      asio::co_spawn(*context, std::move(loop), *report);
    }
    context->run();
  } catch (...) {
    // Not from the loop (its handler reports that): its start or the run time.
    if (report) {
      (*report)(std::current_exception());
    } else {
      auto text = log::report_task_failure(kLogTarget, "Stratum IO", std::current_exception());
      if (fault) fault->fail(std::move(text));
    }
  }
  if (control) {
    std::lock_guard lock(control->mutex);
    control->context = nullptr;
  }
}

StratumIoThread& StratumIoThread::operator=(StratumIoThread&& other) noexcept {
  if (this != &other) {
    stop_and_join();
    thread_ = std::move(other.thread_);
    control_ = std::move(other.control_);
  }
  return *this;
}

StratumIoThread::~StratumIoThread() {
  stop_and_join();
}

void StratumIoThread::stop_and_join() {
  if (control_) {
    std::lock_guard lock(control_->mutex);
    control_->stopping = true;
    if (control_->context != nullptr) {
      asio::post(*control_->context,
                 [control = control_] { control->cancel.emit(asio::cancellation_type::terminal); });
    }
  }
  if (thread_.joinable()) thread_.join();
}

Expected<StratumIo> start_stratum_io(tcp::socket socket, const std::string& worker,
                                     std::shared_ptr<PendingShares> pending, LineClock clock) {
  auto detached = DetachedSocket::detach(socket);
  if (!detached)
    return make_error("Failed to detach stratum socket for worker {}: {}", worker,
                      detached.error().message);
  auto [out_tx, out_rx] = make_channel<StratumLine>(kStratumChannelCapacity);
  auto [in_tx, in_rx] = make_channel<StratumIncoming>(
      kStratumChannelCapacity,
      ByteBudget<StratumIncoming>{kStratumIncomingBytes, [](const StratumIncoming& item) {
                                    const auto* line = std::get_if<ReceivedLine>(&item);
                                    return line != nullptr ? line->wire_bytes : std::size_t{0};
                                  }});
  auto control = std::make_shared<StratumIoThread::Control>();
  StratumIo io;
  io.outgoing = std::move(out_tx);
  io.incoming = std::move(in_rx);
  io.fault = std::make_shared<TaskFault>();
  Sender<StratumIncoming> failure_tx = in_tx;
  try {
    std::thread thread([name = fmt::format("stratum-io-{}", worker), socket = std::move(*detached),
                        worker, out_rx = std::move(out_rx), in_tx = std::move(in_tx),
                        pending = std::move(pending), control, fault = io.fault,
                        clock = std::move(clock)]() mutable {
      platform::set_current_thread_name(name);
      stratum_io_thread_main(std::move(socket), std::move(worker), std::move(out_rx),
                             std::move(in_tx), std::move(pending), std::move(control),
                             std::move(fault), std::move(clock));
    });
    io.thread = StratumIoThread(std::move(thread), std::move(control));
  } catch (const std::system_error& e) {
    log::warn(kLogTarget, "Failed to spawn stratum IO thread for worker: {}", e.what());
    failure_tx.send(StratumCodecError::io());
  }
  return io;
}

}  // namespace drovik::stratum
