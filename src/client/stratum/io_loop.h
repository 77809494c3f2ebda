// The socket loop of one stratum pool connection.
//
// The socket lives on an OS thread of its own with a single-threaded Asio
// run time; the pool session talks to it only through two bounded channels:
// lines to write go out on `outgoing`, decoded lines (with the instant they
// were decoded) or one codec error come back on `incoming`. How the
// connection ended reaches the session only through `incoming`: an error
// item, or the channel closing once the loop has ended and every item has
// been taken.
//
// Ending: the pool closing the stream (the unterminated rest is still
// delivered), a decode error or failed read (delivered, then closed), a failed
// write (logged, closed), the session closing every `outgoing` sender, or the
// session dropping the `incoming` receiver.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "client/pending_shares.h"
#include "client/stratum/codec.h"
#include "client/stratum/line.h"
#include "common/channel.h"
#include "common/status.h"
#include "common/task_fault.h"

namespace drovik::stratum {

inline constexpr std::size_t kStratumChannelCapacity = 100;
// Line bytes the incoming channel may hold besides its count: a pool sending
// long lines faster than the session takes them is read no further.
inline constexpr std::size_t kStratumIncomingBytes = 4 * 1024 * 1024;

struct ReceivedLine {
  StratumLine line;
  std::chrono::steady_clock::time_point received_at;
  std::size_t wire_bytes = 0;  // the line's length on the wire
};

using StratumIncoming = std::variant<ReceivedLine, StratumCodecError>;

// The clock the loop stamps lines with (a line's arrival, a share's send);
// the steady clock when empty.
using LineClock = std::function<std::chrono::steady_clock::time_point()>;

// A connected socket taken out of the run time that connected it; closed on
// destruction unless attached elsewhere.
class DetachedSocket {
 public:
  DetachedSocket() = default;
  DetachedSocket(boost::asio::ip::tcp protocol, int native_handle)
      : protocol_(protocol), handle_(native_handle) {}
  DetachedSocket(DetachedSocket&& other) noexcept
      : protocol_(other.protocol_), handle_(other.release()) {}
  DetachedSocket& operator=(DetachedSocket&& other) noexcept;
  DetachedSocket(const DetachedSocket&) = delete;
  DetachedSocket& operator=(const DetachedSocket&) = delete;
  ~DetachedSocket();

  // Detaches an open socket from its run time.
  static Expected<DetachedSocket> detach(boost::asio::ip::tcp::socket& socket);

  boost::asio::ip::tcp protocol() const { return protocol_; }
  int release() {
    const int h = handle_;
    handle_ = -1;
    return h;
  }

 private:
  boost::asio::ip::tcp protocol_ = boost::asio::ip::tcp::v4();
  int handle_ = -1;
};

// Runs until the connection's IO has ended (see the header comment).
boost::asio::awaitable<void> stratum_io_loop(DetachedSocket socket, std::string worker,
                                             Receiver<StratumLine> outgoing,
                                             Sender<StratumIncoming> incoming,
                                             std::shared_ptr<PendingShares> pending_shares,
                                             LineClock clock = {});

// The IO thread. On destruction the loop is cancelled wherever it waits (a
// pool that neither reads nor writes cannot hold it) and the thread joined.
class StratumIoThread {
 public:
  struct Control;

  StratumIoThread() = default;
  StratumIoThread(StratumIoThread&&) noexcept = default;
  StratumIoThread& operator=(StratumIoThread&&) noexcept;
  ~StratumIoThread();

  StratumIoThread(std::thread thread, std::shared_ptr<Control> control)
      : thread_(std::move(thread)), control_(std::move(control)) {}

  bool joinable() const { return thread_.joinable(); }

 private:
  void stop_and_join();

  std::thread thread_;
  std::shared_ptr<Control> control_;
};

// What the session keeps of a connection. Members are destroyed bottom-up:
// the channel ends go first, then the thread is stopped and joined.
struct StratumIo {
  StratumIoThread thread;
  Receiver<StratumIncoming> incoming;
  Sender<StratumLine> outgoing;
  // Fails when an exception ends the IO thread (logged at ERROR there).
  std::shared_ptr<TaskFault> fault;
};

// Detaches the connected socket, creates both channels and starts the IO
// thread. Fails only when the socket cannot be detached ("Failed to detach
// stratum socket for worker {}: {}"); a thread that cannot be started is
// logged and reported as one `Io` item on `incoming`.
Expected<StratumIo> start_stratum_io(boost::asio::ip::tcp::socket socket, const std::string& worker,
                                     std::shared_ptr<PendingShares> pending_shares,
                                     LineClock clock = {});

// The IO thread's body, for callers that start their own thread: builds a
// single-threaded run time and runs the loop to its end. An exception that
// escapes the loop or its run time is logged at ERROR, fails `fault` (when
// set) and ends the loop, which closes both channels as any end does.
void stratum_io_thread_main(DetachedSocket socket, std::string worker,
                            Receiver<StratumLine> outgoing, Sender<StratumIncoming> incoming,
                            std::shared_ptr<PendingShares> pending_shares,
                            std::shared_ptr<StratumIoThread::Control> control = nullptr,
                            std::shared_ptr<TaskFault> fault = nullptr,
                            LineClock clock = {});

}  // namespace drovik::stratum
