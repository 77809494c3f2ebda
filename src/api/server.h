// The monitoring API's HTTP server: binds the listener, serves the route
// table on Boost.Beast, and stops gracefully on the shutdown notification.
//
// Every request is bounded (head size and field count, body size, time to
// arrive, time to write) and so is the number of open connections; the
// limits live in `ApiServerOptions` so tests can shorten them. Paths match
// exactly (query ignored, no percent-decoding); any other path is 404 with an
// empty body and any method but GET and HEAD on a listed path is 405, both
// before a handler runs. HEAD answers as GET without the body.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/refusal_brake.h"
#include "api/router.h"
#include "api/settings.h"
#include "common/channel.h"
#include "common/loop_clock.h"
#include "common/shutdown.h"
#include "common/status.h"

namespace drovik::api {

struct ApiServerOptions {
  std::size_t max_head_bytes = 8 * 1024;  // over: 431 and close
  std::size_t max_head_fields = 64;       // over: 431 and close
  std::size_t max_body_bytes = 1024;      // over: 413 and close
  // A whole request must arrive within this time of the accept or of the
  // previous reply (idle keep-alive included); each reply must be written
  // within `write_timeout`. Either passing closes the connection.
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(10);
  // After the shutdown notification: connections still open this long are closed.
  std::chrono::steady_clock::duration drain_timeout = std::chrono::seconds(5);
  // Open connections at most, and from one peer (an IPv4 address or an IPv6
  // /64) at most, so that one client cannot hold every slot. A connection
  // beyond either closes the one (of all, or of that peer) that has waited
  // longest without sending a whole request (head and body); with no such
  // one, the newcomer is closed.
  std::size_t max_connections = 64;
  std::size_t max_connections_per_address = 16;
  // Beyond `max_connections`, slots only for a peer that showed the right
  // token in the last `trusted_for`, so that connections held by refused
  // guesses do not lock monitors out. A peer here is its address together
  // with, when it connects from this host, the user id owning its socket:
  // any local process may take any loopback address, but not another user's id.
  std::size_t reserved_connections = 4;
  std::chrono::steady_clock::duration trusted_for = std::chrono::minutes(10);
  // How refused bearer tokens are held back and reported; what is left
  // unreported is looked at this often and logged once a report is due.
  RefusalLimits refusal;
  std::chrono::steady_clock::duration report_check = std::chrono::seconds(5);
  // The time the refusal brake and the trusted peers go by; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // What a refused token's answer is held back on; empty: the steady clock.
  // Tests pass one they move by hand, so that each hold's length is seen
  // exactly whatever the machine's load.
  std::shared_ptr<LoopClock> hold_clock;
};

// How the server task ended: its result, or a crash (an exception escaped it).
struct ApiTaskOutcome {
  Status result;
  std::optional<std::string> crash;  // set: the task ended abnormally
};

// The handle of the running server task; `wait` completes when it has ended.
class ApiTask {
 public:
  explicit ApiTask(Receiver<ApiTaskOutcome> done) : done_(std::move(done)) {}
  boost::asio::awaitable<ApiTaskOutcome> wait();

 private:
  Receiver<ApiTaskOutcome> done_;
};

// Serves on `listener` until `shutdown` fires (also when it fired before),
// then stops accepting, closes idle connections, lets requests in flight
// finish, closes whatever is still open after the drain time and returns.
// An accept error other than the shutdown's own ends it with that error.
boost::asio::awaitable<Status> serve_api(boost::asio::ip::tcp::acceptor listener,
                                         ApiRouterState router,
                                         std::shared_ptr<ShutdownSignal> shutdown,
                                         ApiServerOptions options = {});

// Binds the listener for `settings` (a literal address, else the resolver's
// addresses in order, the first that binds and listens wins; "localhost"
// without a token only binds resolved loopback addresses), logs "HTTP stats
// API listening on http://{}" with the bound address, and spawns `serve_api`
// on `executor`. Fails with the system's text of the last bind error, "could
// not resolve to any address", or the resolver's error.
boost::asio::awaitable<Expected<std::unique_ptr<ApiTask>>> start_api_server(
    ApiSettings settings, std::shared_ptr<ApiState> state, std::shared_ptr<ShutdownSignal> shutdown,
    ApiServerOptions options = {});

// The resolved addresses `start_api_server` may bind, in order: for
// "localhost" without a token only the loopback ones (none: the not-loopback
// error of the settings).
Expected<std::vector<boost::asio::ip::tcp::endpoint>> bind_candidates(
    const ApiSettings& settings, std::vector<boost::asio::ip::tcp::endpoint> resolved);

// "127.0.0.1:42330"; an IPv6 address in square brackets.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace drovik::api
